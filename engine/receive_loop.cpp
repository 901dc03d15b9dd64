// The receive loop: accepts connections and serves each on a thread of its
// own: a friend request, or a known friend's text or file batch. Setting up a
// connection has a deadline and runs beside the others, so a stranger cannot
// hold up a friend; friend requests and file batches go one at a time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/text.h"
#include "engine/addresses.h"
#include "engine/batch_receiver.h"
#include "engine/connect.h"
#include "engine/json.h"
#include "engine/engine.h"
#include "engine/pairing_ops.h"
#include "transport/transfer.h"

namespace kestro::engine {

namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(60);
// Connections that may be setting up at once (handshake to a confirmed
// friend or a friend request). Beyond it new peers wait in the backlog, for
// at most one setup deadline.
constexpr std::size_t kMaxSetups = 8;
// Connections served at once in any phase.
constexpr std::size_t kMaxConnections = 32;

using Clock = std::chrono::steady_clock;

// One incoming connection as the loop sees it: the deadline of its setup and
// a descriptor to cut it with when that passes.
struct Incoming {
    explicit Incoming(Clock::time_point until) : deadline(until.time_since_epoch().count()) {}
    std::optional<platform::TcpStream> cut_handle;
    std::atomic<Clock::rep> deadline;  // 0 once set up
    std::atomic<bool> expired{false};
    std::atomic<bool> finished{false};

    bool setting_up() const { return deadline.load() != 0; }
    void set_up() { deadline = 0; }
    Clock::time_point until() const { return Clock::time_point(Clock::duration(deadline.load())); }
    // Whether the setup ran out of time by `now`. The deadline is read once:
    // read twice, a connection set up in between would see a deadline of 0,
    // long past, and a just-confirmed friend would be cut.
    bool overdue(Clock::time_point now) const {
        const Clock::rep d = deadline.load();
        return d != 0 && now >= Clock::time_point(Clock::duration(d));
    }
};

// A turn that one connection holds at a time. A flag under a condition
// variable rather than std::timed_mutex: a timed lock of the latter is
// invisible to ThreadSanitizer (it calls pthread_mutex_clocklock), and the
// wait has to look at the stop flag and a deadline between pauses anyway.
class Gate {
public:
    // Holds the gate unless the loop stops or `until` passes first.
    bool acquire(const Shared& shared, std::optional<Clock::time_point> until) {
        std::unique_lock lock(mutex_);
        while (held_) {
            if (shared.stop.load() || (until && Clock::now() >= *until)) return false;
            freed_.wait_for(lock, kAcceptPause);
        }
        held_ = true;
        return true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        freed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    bool held_ = false;
};

// Releases its gate when it goes out of scope.
class Turn {
public:
    explicit Turn(Gate* gate) : gate_(gate) {}
    Turn(Turn&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
        if (gate_ != nullptr) gate_->release();
    }
    bool owns_lock() const { return gate_ != nullptr; }

private:
    Gate* gate_;
};

// What the connections of one loop take turns at: one friend request before
// the user at a time, one batch landing at a time (free names, dedup index).
struct Gates {
    Gate pairing;
    Gate batch;
};

Turn take(Gate& gate, const Shared& shared, std::optional<Clock::time_point> until) {
    return Turn(gate.acquire(shared, until) ? &gate : nullptr);
}

// Counts one connection as carrying something of the user's for as long as
// it lives.
class Serving {
public:
    explicit Serving(Shared& shared) : shared_(shared) { ++shared_.serving; }
    ~Serving() { --shared_.serving; }
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

private:
    Shared& shared_;
};

struct Served {
    Shared& shared;
    const fs::path& root;
    Gates& gates;
    Incoming& incoming;
};

std::string kind_name(FrameKind kind) { return std::string(frame_kind_name(kind)); }

Result<std::uint32_t> friend_request_branch(Served& served, OpenedSession& opened, const PeerIdent& peer,
                                            const std::string& addr, const Frame& request) {
    Shared& shared = served.shared;
    // The wait for the user has no deadline of its own beyond the answer
    // timeout; it holds only the pairing gate, never the friends' way in.
    auto turn = take(served.gates.pairing, shared, served.incoming.until());
    if (!turn.owns_lock()) {
        if (shared.stop.load()) return fail(KestroError::policy("已被用户取消"));
        return fail(KestroError::policy("另一个好友申请正在等待确认，请稍后再试"));
    }
    served.incoming.set_up();
    Serving serving(shared);
    std::string greeting = decode_friend_request(request.payload);
    if (!trim_unicode_space(greeting).empty()) shared.emit(EventKind::Notice, greeting);
    SecureSession& session = opened.session;
    if (auto r = sas_round(session, shared, opened.outcome, false); !r) return fail(r.error());
    std::string json = peer_json(peer.device_id, peer.name, addr);
    auto question = shared.ask_friend(peer.device_id);
    shared.emit(EventKind::IncomingFriendRequest, json);
    bool yes = shared.wait_friend_answer(question, peer.device_id, peer_gone(session)) == Verdict::Yes;
    if (auto r = session.send(FrameKind::FriendReply, kControlStream, encode_friend_reply(yes)); !r) {
        return fail(r.error());
    }
    if (yes) {
        auto added = remember_friend(shared, friend_from(peer, addr));
        if (!added) return fail(added.error());
        push_chat(shared, peer.device_id, ChatSide::Peer, ChatKind::Notice,
                  "已成为好友（" + grouped_fingerprint(peer.device_id) + "）", "ok");
        shared.emit(EventKind::FriendAdded, json, {}, *added ? 1 : 0);
    } else {
        shared.emit(EventKind::Notice, "已拒绝对方的好友申请");
    }
    shared.emit(EventKind::Refresh);
    session.close();
    return 0u;
}

Result<std::uint32_t> known_friend_branch(Served& served, OpenedSession& opened, const PeerIdent& peer,
                                          const std::string& addr, const Frame& confirm) {
    Shared& shared = served.shared;
    SecureSession& session = opened.session;
    if (auto r = key_confirm_as_responder(shared, session, opened.outcome, peer, confirm.payload); !r) {
        return fail(r.error());
    }
    served.incoming.set_up();
    Serving serving(shared);
    refresh_address(shared, peer.device_id, addr);
    (void)session.set_read_timeout(shared.exchange_timeout);
    (void)session.set_write_timeout(shared.exchange_timeout);
    auto frame = session.recv();
    if (!frame) return fail(frame.error());
    if (frame->kind == FrameKind::SessionText) {
        std::string text = to_valid_utf8(as_text(frame->payload));
        push_chat(shared, peer.device_id, ChatSide::Peer, ChatKind::Text, text, "delivered");
        shared.emit(EventKind::MessageReceived, text_json(peer.device_id, peer.name, text));
        shared.emit(EventKind::Refresh);
        (void)session.send(FrameKind::Close, kControlStream, {});
        session.close();
        return 0u;
    }
    if (frame->kind == FrameKind::BatchStart) {
        auto count = decode_batch_start(frame->payload);
        if (!count) return fail(count.error());
        shared.emit(EventKind::Notice, "对端将发送 " + std::to_string(*count) + " 个文件");
        auto turn = take(served.gates.batch, shared, std::nullopt);
        if (!turn.owns_lock()) return fail(KestroError::policy("已被用户取消"));
        auto n = receive_file_batch(shared, served.root, session, *count, peer.device_id);
        shared.emit(EventKind::Refresh);
        return n;
    }
    return fail(KestroError::protocol("期望文字消息或文件清单帧，实际收到 " + kind_name(frame->kind)));
}

Result<std::uint32_t> serve_session(Served& served, platform::TcpStream stream, const std::string& remote) {
    Shared& shared = served.shared;
    auto opened = open_session(shared.identity().suite, std::move(stream), false, shared.protocol.load());
    if (!opened) return fail(opened.error());
    auto peer = exchange_intro(shared, opened->session);
    if (!peer) return fail(peer.error());
    if (downgraded(shared, *peer)) {
        return fail(KestroError::protocol("对方以协议 1 连接，但双方都支持协议 2：已中止这次连接，未收发任何内容"));
    }
    shared.emit(EventKind::Notice, "对端身份：" + peer->name + "（" + grouped_fingerprint(peer->device_id) + "）");
    std::string addr = peer_address(remote, peer->port);
    // Both kinds of initiator send their first frame right after the
    // introductions, so the setup timeout still applies here.
    auto frame = opened->session.recv();
    if (!frame) return fail(frame.error());
    if (frame->kind == FrameKind::FriendRequest) return friend_request_branch(served, *opened, *peer, addr, *frame);
    if (frame->kind == FrameKind::KeyConfirm) return known_friend_branch(served, *opened, *peer, addr, *frame);
    return fail(KestroError::protocol("期望好友申请或身份确认帧，实际收到 " + kind_name(frame->kind)));
}

void serve_connection(Served& served, platform::TcpStream stream) {
    Shared& shared = served.shared;
    // Reachable by kestro_gui_stop for as long as the connection is served;
    // the session itself may close the socket earlier, the watch's own
    // descriptor keeps it valid until here.
    SocketWatch watch = shared.watch(stream, Lane::Receive);
    auto peer = stream.peer_addr();
    std::string remote = peer ? peer->to_string() : std::string();
    shared.emit(EventKind::PeerConnected, remote);
    shared.emit(EventKind::Notice, "已连接，正在进行加密握手…");
    auto n = serve_session(served, std::move(stream), remote);
    if (!n) {
        // A connection cut by a stop fails on its socket; say what happened
        // instead. Refusals (a comparison that a stop ended) keep their text.
        if (shared.stop.load() && n.error().kind != ErrorKind::Policy) {
            shared.emit(EventKind::Error, KestroError::policy("已被用户取消").display());
        } else if (served.incoming.expired.load()) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(shared.setup_deadline).count();
            shared.emit(EventKind::Error, KestroError::policy("对端未在 " + std::to_string(secs) +
                                                              " 秒内完成握手与身份确认，已断开")
                                              .display());
        } else {
            shared.emit(EventKind::Error, n.error().display());
        }
    } else if (*n > 0) {
        shared.emit(EventKind::BatchDone, {}, {}, *n);
        shared.emit(EventKind::Notice, "本次接收完成，共 " + std::to_string(*n) + " 个文件");
    } else {
        shared.emit(EventKind::Notice, "本次连接只完成了身份配对，未接收文件");
    }
    shared.emit(EventKind::Notice, "已回到等待状态");
}

struct Handler {
    std::shared_ptr<Incoming> incoming;
    std::thread thread;
};

// Cuts the connections whose setup ran out of time and joins the threads of
// those that ended.
void tend(std::vector<Handler>& handlers) {
    auto now = Clock::now();
    for (auto& h : handlers) {
        Incoming& in = *h.incoming;
        if (in.overdue(now) && !in.expired.exchange(true) && in.cut_handle) {
            (void)in.cut_handle->shutdown();
        }
    }
    std::erase_if(handlers, [](Handler& h) {
        if (!h.incoming->finished.load()) return false;
        h.thread.join();
        return true;
    });
}

std::size_t setting_up(const std::vector<Handler>& handlers) {
    return static_cast<std::size_t>(
        std::count_if(handlers.begin(), handlers.end(), [](const Handler& h) { return h.incoming->setting_up(); }));
}

}  // namespace

void receive_loop(std::shared_ptr<Shared> shared, fs::path root, std::shared_ptr<platform::TcpListener> listener) {
    Gates gates;
    std::vector<Handler> handlers;
    while (!shared->stop) {
        tend(handlers);
        if (setting_up(handlers) >= kMaxSetups || handlers.size() >= kMaxConnections) {
            std::this_thread::sleep_for(kAcceptPause);
            continue;
        }
        auto accepted = listener->accept();
        if (!accepted) {
            shared->emit(EventKind::Error, "监听失败：" + accepted.error().detail);
            break;
        }
        if (!*accepted) {
            std::this_thread::sleep_for(kAcceptPause);
            continue;
        }
        if (shared->stop) break;
        // Accepted sockets come back blocking from the socket layer.
        platform::TcpStream stream = std::move(**accepted);
        auto incoming = std::make_shared<Incoming>(Clock::now() + shared->setup_deadline);
        if (auto clone = stream.try_clone()) incoming->cut_handle = std::move(*clone);
        auto thread = start_thread([&gates, sh = shared.get(), root_ref = &root, incoming,
                                    s = std::make_shared<platform::TcpStream>(std::move(stream))]() mutable {
            Served served{*sh, *root_ref, gates, *incoming};
            serve_connection(served, std::move(*s));
            incoming->finished = true;
        });
        if (!thread) {
            shared->emit(EventKind::Error, "无法启动接收线程：" + thread.error().detail);
            continue;
        }
        handlers.push_back(Handler{std::move(incoming), std::move(*thread)});
    }
    // A stop has cut every connection of this loop; after an accept failure
    // the ones still running end by themselves, their deadlines still kept.
    while (!handlers.empty()) {
        tend(handlers);
        if (!handlers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kestro::engine
