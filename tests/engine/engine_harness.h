// Engines over the C interface for tests, and the two-engine fixture NamedPair.
// Their events, waiting for them, and what landed on their data roots.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/kestro.hpp"
#include "tests/support/temp_dir.h"

namespace kestro::test {

namespace fs = std::filesystem;
using kestro::EngineHandle;

inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Regular files under a data root outside its metadata folder, relative to
// the root and sorted: what a peer landed there.
inline std::vector<fs::path> landed_files(const fs::path& root) {
#if defined(_WIN32)
    // Through the "\\?\" form: a hostile manifest's folders may reach past
    // Windows' 260-character limit.
    const fs::path from(L"\\\\?\\" + fs::absolute(root).wstring());
#else
    const fs::path& from = root;
#endif
    std::vector<fs::path> out;
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".kestro") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) {
            // The iterator's paths begin with `from` as given: cut it off
            // (fs::relative cannot read the "\\?\" form).
            out.push_back(fs::path(it->path().native().substr(from.native().size() + 1)));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

using kestro::Event;
using kestro::last_error;
using kestro::take_string;

// One engine on its own data root, with every event it emitted kept.
class TestEngine {
public:
    explicit TestEngine(fs::path root) : root_(std::move(root)) {
        auto opened = EngineHandle::open(root_.string());
        if (!opened) ADD_FAILURE() << "engine_new failed: " << opened.error();
        else handle_ = std::move(*opened);
    }
    ~TestEngine() { close(); }
    TestEngine(const TestEngine&) = delete;
    TestEngine& operator=(const TestEngine&) = delete;

    void close() { handle_.reset(); }
    KestroGuiEngine* h() const { return handle_.get(); }
    const fs::path& root() const { return root_; }

    void drain() {
        Event ev;
        while (handle_.poll(ev)) events_.push_back(std::move(ev));
    }

    // Waits until an event of `kind` (after the ones already consumed) arrives.
    std::optional<Event> wait_for(std::uint32_t kind, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            drain();
            for (; cursor_ < events_.size(); ++cursor_) {
                if (events_[cursor_].kind == kind) return events_[cursor_++];
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Waits for the first of several kinds.
    std::optional<Event> wait_for_any(std::vector<std::uint32_t> kinds,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            drain();
            for (; cursor_ < events_.size(); ++cursor_) {
                for (auto k : kinds) {
                    if (events_[cursor_].kind == k) return events_[cursor_++];
                }
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (kestro_gui_is_busy(handle_.get())) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Waits until an event of `kind` with exactly `text` has arrived (at any
    // point, consumed or not).
    bool wait_for_text(std::uint32_t kind, const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!saw(kind, text)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    const std::vector<Event>& all_events() {
        drain();
        return events_;
    }
    bool saw(std::uint32_t kind, const std::string& text) {
        drain();
        for (const auto& e : events_) {
            if (e.kind == kind && e.text == text) return true;
        }
        return false;
    }

    uint16_t listen(uint16_t port = 0) {
        EXPECT_EQ(kestro_gui_listen(handle_.get(), port), 0) << last_error();
        auto ev = wait_for(KESTRO_EVENT_LISTENING);
        EXPECT_TRUE(ev.has_value());
        return ev ? static_cast<uint16_t>(ev->value1) : 0;
    }

    std::string device_id() {
        std::string j = take_string(kestro_gui_identity_json(handle_.get()));
        auto p = j.find("\"device_id\":\"");
        return p == std::string::npos ? "" : j.substr(p + 13, 32);
    }

private:
    fs::path root_;
    EngineHandle handle_;
    std::vector<Event> events_;
    std::size_t cursor_ = 0;
};

inline std::string loopback_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Engine A on data root ra/a and engine B on rb/b, named "甲机" and "乙机"
// unless a fixture names them otherwise. The host's own name is blanked
// first, so the names set here are the ones a peer sees. Neither listens yet;
// fixtures that open sockets check for the namespace first.
class NamedPair : public ::testing::Test {
protected:
    explicit NamedPair(std::string name_a = "甲机", std::string name_b = "乙机")
        : name_a_(std::move(name_a)), name_b_(std::move(name_b)) {}

    void SetUp() override {
        setenv("COMPUTERNAME", "", 1);
        setenv("HOSTNAME", "", 1);
        a = std::make_unique<TestEngine>(ra.path() / "a");
        b = std::make_unique<TestEngine>(rb.path() / "b");
        ASSERT_EQ(kestro_gui_set_name(a->h(), name_a_.c_str()), 0);
        ASSERT_EQ(kestro_gui_set_name(b->h(), name_b_.c_str()), 0);
    }

    TempDir ra, rb;
    std::unique_ptr<TestEngine> a, b;

private:
    std::string name_a_, name_b_;
};

}  // namespace kestro::test
