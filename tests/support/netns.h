// Test support for code that opens sockets: the guard that keeps such tests
// inside the private namespace of scripts/netns-run, and threads that live
// in network namespaces of their own (joined by veth pairs the test makes).
#pragma once

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#define KESTRO_REQUIRE_NETNS()                                                   \
    do {                                                                         \
        const char* in_ns = std::getenv("KESTRO_IN_NETNS");                      \
        if (in_ns == nullptr || std::string_view(in_ns) != "1") {                \
            GTEST_SKIP() << "opens sockets: run it under scripts/netns-run";     \
        }                                                                        \
    } while (0)

// Namespaces are Linux's: a Windows test program runs whole inside the
// namespace that scripts/netns-run gave Wine, and has only the guard above.
#if !defined(_WIN32)
namespace kestro::test {

// A thread in a network namespace of its own. Sockets it opens, threads it
// starts and commands it runs belong to that namespace; the namespace (and
// a veth end moved into it) disappears when the thread ends.
class NamespaceThread {
public:
    template <class F>
    explicit NamespaceThread(F body) {
        thread_ = std::thread([this, body = std::move(body)]() mutable {
            if (::unshare(CLONE_NEWNET) != 0) {
                tid_.set_value(-errno);
                return;
            }
            tid_.set_value(static_cast<int>(::syscall(SYS_gettid)));
            go_.get_future().wait();
            body();
        });
    }
    ~NamespaceThread() {
        if (!started_) go_.set_value();
        if (thread_.joinable()) thread_.join();
    }
    NamespaceThread(const NamespaceThread&) = delete;
    NamespaceThread& operator=(const NamespaceThread&) = delete;

    // The thread's id (for "ip link ... netns <tid>"), or minus the errno of a failed unshare.
    int tid() { return tid_future_.get(); }
    void start() {
        started_ = true;
        go_.set_value();
    }
    void join() {
        if (!started_) start();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::promise<int> tid_;
    std::shared_future<int> tid_future_ = tid_.get_future().share();
    std::promise<void> go_;
    bool started_ = false;
    std::thread thread_;
};

inline bool run_quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Inside the calling namespace thread: lo up, the veth end addressed and up,
// multicast routed over it.
inline bool configure_veth_end(const std::string& dev, const std::string& cidr) {
    return run_quiet("ip link set lo up") && run_quiet("ip addr add " + cidr + " dev " + dev) &&
           run_quiet("ip link set " + dev + " up") && run_quiet("ip route add 224.0.0.0/4 dev " + dev);
}

}  // namespace kestro::test
#endif
