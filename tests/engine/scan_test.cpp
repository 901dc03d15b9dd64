// The LAN scan, the typed-address peer description and the probe engine.
#include <gtest/gtest.h>

#include <regex>

#include "engine_harness.h"
#include "tests/support/netns.h"

using namespace kestro::test;

namespace {

// Drives LAN discovery through the GUI calls, then the peer text built from a typed address, then
// the engine handle that reports identity, suite and index size. Scan results arrive as engine
// events, so the scan tests count event kinds or wait for one. The two scan tests need network
// namespaces; the other two run without them. Where a failed call's reason matters, the test reads
// last_error() straight after that call.
std::size_t count_kind(TestEngine& e, uint32_t kind) {
    std::size_t n = 0;
    for (const auto& ev : e.all_events()) n += ev.kind == kind;
    return n;
}

}  // namespace

TEST(EngineScan, OneScanForTwoStartsAndNeverItself) {
    KESTRO_REQUIRE_NETNS();
    TempDir t;
    TestEngine e(t.path());
    ASSERT_EQ(kestro_gui_scan(e.h(), 1), 0);
    // Starting again while a scan runs succeeds without opening a second one, which would show up
    // below as a second end event.
    ASSERT_EQ(kestro_gui_scan(e.h(), 1), 0);
    // Its own beacons come back over the looped-back multicast route.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(kestro_gui_scan(e.h(), 0), 0);
    ASSERT_EQ(kestro_gui_scan(e.h(), 0), 0);
    // Nothing waits here, so the end event must already be recorded when the stop calls return.
    EXPECT_EQ(count_kind(e, KESTRO_EVENT_SCAN_ENDED), 1u);
    EXPECT_EQ(count_kind(e, KESTRO_EVENT_PEER_FOUND), 0u);
    EXPECT_EQ(kestro_gui_scan(nullptr, 1), -1);
    EXPECT_EQ(last_error(), "引擎句柄为空");
}

TEST(EngineScan, TwoEnginesOnALanSeeEachOther) {
    KESTRO_REQUIRE_NETNS();
    struct Side {
        std::string name, ip, dev;
        std::string found;  // the kind-10 text it saw
        std::string own_id;
        std::string log;
        uint16_t port = 0;
        bool configured = false;
    };
    Side sides[2] = {{"东边", "10.73.0.1", "ksa", "", "", "", 0, false}, {"西边", "10.73.0.2", "ksb", "", "", "", 0, false}};
    // Counts the sides that have found their peer; atomic because both threads raise and poll it.
    std::atomic<int> heard{0};
    auto body = [&](Side& s) {
        // The returned closure works on the caller's Side and counter by reference, so both must
        // outlive the thread that runs it.
        return [&] {
            s.configured = configure_veth_end(s.dev, s.ip + "/24");
            TempDir root;
            TestEngine e(root.path());
            kestro_gui_set_name(e.h(), s.name.c_str());
            s.own_id = e.device_id();
            s.port = e.listen();
            // A failed assertion in here leaves only this closure. The side's found text then
            // stays empty, and the checks after the joins report it.
            ASSERT_EQ(kestro_gui_scan(e.h(), 1), 0);
            if (auto ev = e.wait_for(KESTRO_EVENT_PEER_FOUND, std::chrono::seconds(15))) s.found = ev->text;
            for (const auto& ev : e.all_events()) s.log += std::to_string(ev.kind) + ":" + ev.text + "\n";
            // Keep announcing until the other side has heard us too.
            if (!s.found.empty()) ++heard;
            // The second wait has its own limit, so a side whose partner never hears anything
            // still stops its scan and returns.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (heard < 2 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            kestro_gui_scan(e.h(), 0);
        };
    };
    NamespaceThread east(body(sides[0]));
    NamespaceThread west(body(sides[1]));
    int tid_a = east.tid(), tid_b = west.tid();
    if (tid_a < 0 || tid_b < 0) GTEST_SKIP() << "cannot create network namespaces here";
    // The link must exist before either thread starts, because each body first configures its own
    // end. The thread ids tell ip which namespace gets which end.
    ASSERT_TRUE(run_quiet("ip link add ksa netns " + std::to_string(tid_a) + " type veth peer name ksb netns " +
                          std::to_string(tid_b)));
    east.start();
    west.start();
    east.join();
    west.join();
    // Both threads have been joined, so the sides can be read without locking.
    for (int i = 0; i < 2; ++i) {
        const Side& me = sides[i];
        const Side& other = sides[1 - i];
        ASSERT_TRUE(me.configured);
        ASSERT_FALSE(me.found.empty()) << me.name << " heard nobody:\n" << me.log << "\nother:\n" << other.log;
        // The whole text must match. For i = 0 that means the id, name and listening port of the
        // second side, at 10.73.0.2.
        EXPECT_EQ(me.found, "{\"device_id\":\"" + other.own_id + "\",\"name\":\"" + other.name + "\",\"addr\":\"" +
                            other.ip + ":" + std::to_string(other.port) + "\",\"platform\":\"Linux\"}");
    }
}

TEST(EngineAddresses, PeerFromAddress) {
    std::string json = take_string(kestro_peer_from_address("192.168.1.20:47811"));
    EXPECT_EQ(json,
              "{\"deviceId\":\"00000000000000000000000000000000\",\"displayName\":\"192.168.1.20\",\"hostname\":"
              "\"192.168.1.20\",\"port\":47811,\"platform\":\"other\",\"source\":\"manual\",\"addresses\":["
              "\"192.168.1.20:47811\"]}");
    EXPECT_EQ(last_error(), "");
    // A leading space is not trimmed but makes the address invalid, and the message repeats the
    // input with its space.
    EXPECT_EQ(kestro_peer_from_address(" 192.168.1.20:47811"), nullptr);
    EXPECT_EQ(last_error(), "地址无法解析： 192.168.1.20:47811");
    EXPECT_EQ(kestro_peer_from_address(nullptr), nullptr);
    EXPECT_EQ(last_error(), "地址参数为空或非法 UTF-8");
}

TEST(ProbeEngine, ReportsSuiteIdAndIndex) {
    TempDir t;
    KestroEngine* a = kestro_engine_new(t.path().string().c_str(), nullptr, 0);
    ASSERT_NE(a, nullptr);
    // A null name gives the engine this default name.
    EXPECT_EQ(take_string(kestro_engine_display_name(a)), "Kestro 设备");
    EXPECT_EQ(take_string(kestro_engine_crypto_suite(a)),
              "X25519 + HKDF-SHA256 + AES-256-GCM（SHA-256 / HKDF-SHA256 / AES-256-GCM）");
    std::string id = take_string(kestro_engine_device_id(a));
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(take_string(kestro_engine_data_root(a)), t.path().string());
    EXPECT_EQ(kestro_engine_indexed_objects(a), 0u);
    kestro_engine_free(a);

    // Passing the default name explicitly must give the same id as passing null, and changing the
    // suite from 0 to 1 must not alter it.
    KestroEngine* b = kestro_engine_new(t.path().string().c_str(), "Kestro 设备", 1);
    EXPECT_EQ(take_string(kestro_engine_device_id(b)), id);  // same root and name, same id
    EXPECT_EQ(take_string(kestro_engine_crypto_suite(b)), "SM2 + SM3 + SM4-GCM（SM3 / SM3-KDF / SM4-GCM）");
    kestro_engine_free_v2(b);
    // The root is unchanged, so a different id can only come from the new name.
    KestroEngine* c = kestro_engine_new(t.path().string().c_str(), "别的名字", 0);
    EXPECT_NE(take_string(kestro_engine_device_id(c)), id);
    kestro_engine_free(c);

    EXPECT_EQ(kestro_engine_new("C:\\Data", nullptr, 0), nullptr);
    EXPECT_EQ(last_error(), "策略拒绝：Kestro 禁止将数据目录或去重索引放在系统盘（C:）。请在首次运行时另选数据目录。");
    EXPECT_EQ(kestro_engine_new(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(last_error(), "数据目录参数为空或非法 UTF-8");
    // With a null handle the counters answer 0, while the text getter returns null and sets the
    // error.
    EXPECT_EQ(kestro_engine_indexed_objects(nullptr), 0u);
    EXPECT_EQ(kestro_engine_unique_chunks(nullptr), 0u);
    EXPECT_EQ(kestro_engine_device_id(nullptr), nullptr);
    EXPECT_EQ(last_error(), "引擎句柄为空");
}
