// Beacon text form, the announcer and browser on loopback, and one real
// multicast round trip between two network namespaces over a veth pair.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "tests/support/netns.h"
#include "transport/beacon.h"

namespace kestro {
namespace platform {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// SocketAddr; in the anonymous namespace below it would not be found, and failed address
// comparisons would not print as readable text.
void PrintTo(const SocketAddr& a, std::ostream* os) { *os << a.to_string(); }
}  // namespace platform
namespace {

using namespace std::chrono_literals;
using platform::IpAddr;
using platform::SocketAddr;

Beacon sample() {
    Beacon b;
    b.display_name = "小王的电脑";
    b.host_name = "desk-01";
    // The bytes run from 0xA0 to 0xAF, which in hex is exactly kId; the CRLF test compares the
    // two, so change them together.
    for (std::size_t i = 0; i < 16; ++i) b.device_id.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    b.port = 47811;
    b.platform = Platform::Linux;
    b.protocol_version = 1;
    return b;
}

std::optional<Beacon> decode(std::string_view s) { return Beacon::decode(as_bytes(s)); }

const std::string kId = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// A valid beacon text with `extra` spliced in before the last line.
std::string text_with(std::string_view extra, std::string_view id = kId, bool with_platform = true,
                      std::string_view proto = "proto=1\n") {
    // The base text already holds one valid value for id, name, host and port, so an `extra` line
    // with one of these keys is a repeated key, not a first one.
    std::string t = "KESTRO1\nid=" + std::string(id) + "\nname=n\nhost=h\nport=47811\n";
    if (with_platform) t += "platform=linux\n";
    t += extra;
    t += proto;
    return t;
}

TEST(Beacon, EncodesTheDocumentedLines) {
    Beacon b = sample();
    // The line feed becomes a backslash and an n, and the backslash is doubled, so the name stays
    // on one line.
    b.display_name = "a\nb\\c";
    EXPECT_EQ(b.encode(),
              "KESTRO1\nid=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\nname=a\\nb\\\\c\nhost=desk-01\nport=47811\n"
              "platform=linux\nproto=1\n");
}

TEST(Beacon, HostileNamesSurviveARoundTrip) {
    // Without escaping, the names with line feeds would add lines of their own to the text, such
    // as a second port or id.
    const std::string names[] = {
        "a\nb\\c",          "\\n",        "\\",           "\n\n\n",        "end with \\",
        "name=evil\nport=1", "KESTRO1\nid=00", "制表\t符 和 空格", "", "\\\\n\\",
    };
    for (const auto& name : names) {
        Beacon b = sample();
        b.display_name = name;
        // The suffix puts each awkward ending in the middle of the host line as well, while the
        // display name has it right at the line's end.
        b.host_name = name + "-host";
        const std::string text = b.encode();
        auto back = Beacon::decode(as_bytes(text));
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, b) << text;
    }
}

TEST(Beacon, UnescapeRules) {
    // An unknown escape loses its backslash and keeps the character; a lone backslash at the end
    // is dropped.
    EXPECT_EQ(beacon_unescape("a\\tb"), "atb");
    EXPECT_EQ(beacon_unescape("end\\"), "end");
    EXPECT_EQ(beacon_unescape("x\\ny"), "x\ny");
    // Escapes are taken in pairs from the left: the doubled backslash gives one backslash and the
    // n stays a letter. Replacing backslash-n first would wrongly give a line feed.
    EXPECT_EQ(beacon_unescape("\\\\n"), "\\n");
    // A line feed's new backslash must not be doubled again, so backslashes are escaped before
    // line feeds or in the same pass.
    EXPECT_EQ(beacon_escape("a\\\nb"), "a\\\\\\nb");
}

TEST(Beacon, DecodeRejections) {
    struct Case {
        const char* why;
        std::string text;
    };
    // Each text has one defect. The cases with a missing line also lack proto, but that line is
    // optional, so the named one is what causes the rejection. The port cases and the last case
    // follow a valid value of the same key: a bad repeat rejects the whole beacon instead of
    // leaving the earlier value.
    const Case cases[] = {
        {"not UTF-8", text_with("x=\xff\xfe\n")},
        {"wrong magic", "KESTRO2" + text_with("").substr(7)},
        {"blank before magic", " " + text_with("")},
        {"empty datagram", ""},
        {"line without =", text_with("garbage\n")},
        {"empty line", text_with("\n")},
        {"id of 31", text_with("", kId.substr(0, 31))},
        {"id of 33", text_with("", kId + "0")},
        {"id not hex", text_with("", "g0a1a2a3a4a5a6a7a8a9aaabacadaeaf")},
        {"no platform", text_with("", kId, false)},
        {"port too big", text_with("port=65536\n")},
        {"port negative", text_with("port=-1\n")},
        {"port empty", text_with("port=\n")},
        {"port with blank", text_with("port=1 \n")},
        {"no id", "KESTRO1\nname=n\nhost=h\nport=1\nplatform=linux\n"},
        {"no name", "KESTRO1\nid=" + kId + "\nhost=h\nport=1\nplatform=linux\n"},
        {"no host", "KESTRO1\nid=" + kId + "\nname=n\nport=1\nplatform=linux\n"},
        {"no port", "KESTRO1\nid=" + kId + "\nname=n\nhost=h\nplatform=linux\n"},
        {"a later bad id", text_with("id=zz\n")},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(decode(c.text).has_value()) << c.why;
    }
}

TEST(Beacon, LenientParts) {
    // Unknown keys are ignored; repeated keys overwrite; CRLF line ends work;
    // upper-case id digits are accepted.
    auto b = decode(text_with("colour=blue\nname=second\n"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->display_name, "second");

    auto crlf = decode("KESTRO1\r\nid=A0A1A2A3A4A5A6A7A8A9AAABACADAEAF\r\nname=n\r\nhost=h\r\nport=0\r\nplatform=bsd\r\n");
    ASSERT_TRUE(crlf);
    EXPECT_EQ(crlf->device_id, sample().device_id);
    EXPECT_EQ(crlf->display_name, "n");
    EXPECT_EQ(crlf->port, 0);  // accepted here; peer validation refuses it
    EXPECT_EQ(crlf->platform, Platform::Other);
    EXPECT_EQ(crlf->protocol_version, 1);

    // The last line need not end with a line feed.
    EXPECT_TRUE(decode("KESTRO1\nid=" + kId + "\nname=n\nhost=h\nport=1\nplatform=ios"));

    struct Proto {
        const char* line;
        std::uint8_t want;
    };
    // Unlike a bad port, a bad version does not reject the beacon but falls back to 1. 300 does
    // not fit in eight bits and must give 1, not the wrapped 44; 255 is the largest value kept.
    for (const Proto& p : {Proto{"proto=300\n", 1}, Proto{"proto=7\n", 7}, Proto{"proto=x\n", 1},
                           Proto{"proto=255\n", 255}, Proto{"", 1}}) {
        auto d = decode(text_with("", kId, true, p.line));
        ASSERT_TRUE(d) << p.line;
        EXPECT_EQ(d->protocol_version, p.want) << p.line;
    }
}

TEST(Discovery, ManualAddressBecomesAPeer) {
    const auto addr = SocketAddr::parse("192.168.1.9:47800").value();
    const PeerInfo p = peer_from_manual_address(addr);
    EXPECT_EQ(p.display_name, "192.168.1.9");
    EXPECT_EQ(p.host_name, "192.168.1.9");
    EXPECT_EQ(p.port, 47800);
    ASSERT_EQ(p.addresses.size(), 1u);
    EXPECT_EQ(p.addresses[0], addr);
    // An address alone says nothing about the device, so the id stays zero, and validate() must
    // still accept such a peer.
    EXPECT_TRUE(p.device_id.is_zero());
    EXPECT_EQ(p.platform, Platform::Other);
    EXPECT_EQ(p.protocol_version, 1);
    EXPECT_TRUE(p.manual);
    EXPECT_TRUE(p.validate());
}

TEST(DiscoverySockets, BrowserHearsAnnouncementsAndIgnoresNoise) {
    KESTRO_REQUIRE_NETNS();
    auto browser = Browser::bind();
    ASSERT_TRUE(browser) << browser.error().display();
    ASSERT_TRUE(browser->set_timeout(100ms));

    // The port is not shared: a second browser cannot bind.
    auto second = Browser::bind();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::Io);

    // Nothing arrives: nothing, not an error.
    auto idle = browser->next_peer();
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->has_value());

    auto announcer = Announcer::bind();
    ASSERT_TRUE(announcer) << announcer.error().display();
    // Foreign traffic on the port is dropped silently.
    auto noise = platform::UdpSocket::bind({IpAddr::unspecified_v4(), 0});
    ASSERT_TRUE(noise);
    ASSERT_TRUE(noise->send_to(as_bytes("HELLO WORLD"), {kDiscoveryGroup, kDiscoveryPort}));
    ASSERT_TRUE(browser->set_timeout(2s));
    // Foreign data gives the same answer as silence, a success holding an empty optional. This
    // call also takes the noise off the socket before the real announcement is sent.
    auto dropped = browser->next_peer();
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->has_value());

    Beacon b = sample();
    // Differs from the port in sample(), so the checks below show that the announced value was
    // carried through.
    b.port = 51234;
    ASSERT_TRUE(announcer->announce(b));
    auto heard = browser->next_peer();
    ASSERT_TRUE(heard) << heard.error().display();
    ASSERT_TRUE(heard->has_value());
    const PeerInfo& p = **heard;
    EXPECT_EQ(p.display_name, b.display_name);
    EXPECT_EQ(p.host_name, b.host_name);
    EXPECT_EQ(p.device_id, b.device_id);
    EXPECT_EQ(p.platform, Platform::Linux);
    EXPECT_EQ(p.port, 51234);
    EXPECT_FALSE(p.manual);
    ASSERT_EQ(p.addresses.size(), 1u);
    // The source address of a datagram looped back on lo is not fixed; the
    // port is the announced one either way.
    EXPECT_EQ(p.addresses[0].port, 51234);
}

using kestro::test::NamespaceThread;
constexpr auto run = kestro::test::run_quiet;

TEST(DiscoverySockets, MulticastRoundTripBetweenTwoNamespacesOverVeth) {
    KESTRO_REQUIRE_NETNS();
    // The thread bodies use these by reference. They are declared before the threads, so they are
    // destroyed only after the threads' destructors have joined.
    std::atomic<bool> stop{false};
    std::atomic<bool> configured_a{false}, configured_b{false};
    std::promise<Result<std::optional<PeerInfo>>> heard;
    Beacon beacon = sample();
    beacon.port = 51234;

    NamespaceThread announcer_ns([&] {
        // The result is kept for the main thread to check, because an ASSERT here would only leave
        // the lambda. The order matters: the route can be added only once the link is up.
        configured_a = run("ip link set lo up") && run("ip addr add 10.72.0.1/24 dev kva") &&
                       run("ip link set kva up") && run("ip route add 224.0.0.0/4 dev kva");
        auto a = Announcer::bind();
        if (!a) return;
        // Keep announcing until the browser has heard one (links take a
        // moment to come up).
        while (!stop) {
            (void)a->announce(beacon);
            std::this_thread::sleep_for(50ms);
        }
    });
    NamespaceThread browser_ns([&] {
        configured_b = run("ip link set lo up") && run("ip addr add 10.72.0.2/24 dev kvb") &&
                       run("ip link set kvb up") && run("ip route add 224.0.0.0/4 dev kvb");
        auto b = Browser::bind();
        if (!b) {
            // The main thread waits on this promise without a time limit, so each way out of this
            // body has to set it, and only once.
            heard.set_value(fail(b.error()));
            return;
        }
        (void)b->set_timeout(200ms);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        Result<std::optional<PeerInfo>> last = std::optional<PeerInfo>();
        while (std::chrono::steady_clock::now() < deadline) {
            // An empty result means another try, each waiting up to 200 ms until the 10 s
            // deadline; an error or a peer ends the loop. If time runs out, the last empty success
            // is handed over.
            last = b->next_peer();
            if (!last || last->has_value()) break;
        }
        heard.set_value(std::move(last));
    });

    // tid() blocks until the thread has tried unshare, so both namespaces exist before the veth
    // pair is made.
    const int tid_a = announcer_ns.tid(), tid_b = browser_ns.tid();
    if (tid_a < 0 || tid_b < 0) {
        // A failed thread reports minus its errno, so the smaller value is always a failure: with
        // -1 and 4321, the message is the one for errno 1.
        GTEST_SKIP() << "cannot create network namespaces here (unshare: "
                     << std::generic_category().message(-std::min(tid_a, tid_b)) << ")";
    }
    ASSERT_TRUE(run("ip link add kva netns " + std::to_string(tid_a) + " type veth peer name kvb netns " +
                    std::to_string(tid_b)))
        << "veth pair could not be created";
    // The bodies configure kva and kvb at once, so they may start only after the pair exists.
    announcer_ns.start();
    browser_ns.start();

    auto result = heard.get_future().get();
    // Has to come before the assertions, which return on failure: the announcer loops until it
    // sees this, and its destructor joins the thread.
    stop = true;
    // Checked ahead of the result, so that a failed setup is reported as such and not as a missing
    // beacon.
    ASSERT_TRUE(configured_a && configured_b) << "addresses or routes could not be set up";
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_TRUE(result->has_value()) << "no beacon arrived over the veth pair";
    const PeerInfo& p = **result;
    EXPECT_EQ(p.device_id, beacon.device_id);
    EXPECT_EQ(p.display_name, beacon.display_name);
    // The sender's veth address with the announced port, not the source port.
    ASSERT_EQ(p.addresses.size(), 1u);
    // The beacon text holds no address, so this one comes from the datagram's source. The outer
    // parentheses keep the macro from splitting its argument at the comma inside the braces.
    EXPECT_EQ(p.addresses[0], (SocketAddr{IpAddr::v4(10, 72, 0, 1), 51234}));
}

}  // namespace
}  // namespace kestro
