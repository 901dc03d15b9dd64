// The state the engine's threads share: identity and name, friend book and
// chat log, events and questions to the user, and the open connections a
// stop must reach.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <map>
#include <utility>

#include "core/crypto_port.h"
#include "core/error.h"
#include "core/frame.h"
#include "engine/events.h"
#include "engine/peer_versions.h"
#include "engine/identity_file.h"
#include "engine/social.h"
#include "platform/socket.h"

namespace kestro::engine {

// Which thread's connections a cut reaches: `kestro_gui_stop` ends the
// receive loop's connection only; freeing the engine ends them all.
enum class Lane { Receive, Worker };

class Shared;
class DigestCache;
class PartialFiles;

// Keeps one open connection where `Shared::cut` can reach it, for as long as
// it lives. Dropping it forgets the connection.
class SocketWatch {
public:
    SocketWatch() = default;
    SocketWatch(SocketWatch&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(o.id_) {}
    SocketWatch& operator=(SocketWatch&& o) noexcept;
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;
    ~SocketWatch() { release(); }

private:
    friend class Shared;
    SocketWatch(Shared* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    void release();
    Shared* owner_ = nullptr;
    std::uint64_t id_ = 0;
};

class Shared {
public:
    Shared(LocalIdentity identity, std::string display_name, Social social);

    const std::string& device_id() const { return identity_.device_id; }
    const LocalIdentity& identity() const { return identity_; }

    std::string display_name() const;
    void set_display_name(std::string name);

    // Runs `fn` with the friend book and chat log under their lock, up to
    // date with their files and with the other processes of the data root
    // kept out until it returns.
    template <class Fn>
    decltype(auto) with_social(Fn&& fn) {
        std::lock_guard lock(social_mu_);
        SocialTurn turn(social_);
        return fn(social_);
    }

    void emit(EventKind kind, std::string_view text = {}, std::string_view detail = {},
              std::int64_t value1 = 0, std::int64_t value2 = 0);
    // Policy errors as kind 17, everything else as kind 7.
    void fail_err(const KestroError& err);
    bool poll(KestroEvent& out) { return events_.pop(out); }
    std::size_t pending_events() const { return events_.size(); }

    // A comparison code or a friend request is shown: open the question
    // under the subject the user sees (the grouped code, the requester's
    // device id) just before emitting it, then wait for its one answer.
    // `gone` tells whether the peer hung up meanwhile. A question that ends
    // without the user's answer (time, hang-up, stop) is announced as
    // closed, so that the host takes it off the screen.
    Questions::Ticket ask_sas(std::string code) { return sas_questions_.ask(std::move(code)); }
    Questions::Ticket ask_friend(std::string device_id) { return friend_questions_.ask(std::move(device_id)); }
    Verdict wait_sas_answer(Questions::Ticket t, std::string_view code, const std::function<bool()>& gone = {});
    Verdict wait_friend_answer(Questions::Ticket t, std::string_view device_id,
                               const std::function<bool()>& gone = {});
    Answered submit_answer(std::optional<std::string_view> code, bool yes) {
        return sas_questions_.answer(code, yes, answer_signal_);
    }
    Answered submit_friend_answer(std::optional<std::string_view> device_id, bool yes) {
        return friend_questions_.answer(device_id, yes, answer_signal_);
    }
    void decline_questions();

    // Makes `stream` reachable by `cut(lane)`. When that lane is already
    // being stopped the connection is shut down at once, so a connection
    // opened during a stop cannot escape it.
    SocketWatch watch(platform::TcpStream& stream, Lane lane);
    // Shuts down every watched connection of `lane`: blocked reads and
    // writes on them fail at once.
    void cut(Lane lane);

    std::atomic<std::uint16_t> listen_port{0};
    // Ends the receive loop and the waits for the user; a batch being sent
    // ends at its next file.
    std::atomic<bool> stop{false};
    // The engine is being freed: everything ends now, mid-file included.
    std::atomic<bool> closing{false};
    // Connections that carry something of the user's: a friend's text or
    // batch, a friend request before the user. A stranger still setting up
    // does not count, and each connection counts only itself, so one ending
    // never hides another, nor the user's own background operation.
    std::atomic<int> serving{0};
    // The highest protocol version this engine speaks and announces; tests
    // set 1 to stand in for an engine that knows only protocol 1.
    std::atomic<std::uint8_t> protocol{Frame::kVersion};

    // How long a question to the user stays open; tests shorten it.
    std::chrono::milliseconds answer_timeout{std::chrono::seconds(600)};
    // How long a text or file exchange tolerates a silent peer; tests
    // shorten it.
    std::chrono::milliseconds exchange_timeout{std::chrono::seconds(120)};
    // How long an incoming connection may take, in all, from its accept to
    // a confirmed friend or a friend request; tests shorten it.
    std::chrono::milliseconds setup_deadline{std::chrono::seconds(20)};

    // Addresses that answered only in protocol 1 lately.
    PeerVersions peer_versions;

    // The sender's remembered digests in the data root; none for a device
    // that has no data root of its own (tests drive such devices).
    std::shared_ptr<DigestCache> digests;
    // Part files kept for resuming, in the same data root; none likewise.
    std::shared_ptr<PartialFiles> partials;

private:
    friend class SocketWatch;
    void forget(std::uint64_t id);
    bool lane_stopping(Lane lane) const { return closing.load() || (lane == Lane::Receive && stop.load()); }

    const LocalIdentity identity_;
    mutable std::mutex name_mu_;
    std::string display_name_;
    std::mutex social_mu_;
    Social social_;
    EventQueue events_;
    Questions sas_questions_;
    Questions friend_questions_;
    std::condition_variable_any answer_signal_;
    struct Watched {
        Lane lane;
        platform::TcpStream clone;
    };
    std::mutex sockets_mu_;
    std::map<std::uint64_t, Watched> sockets_;
    std::uint64_t next_socket_ = 0;
};

std::uint64_t now_ms();

}  // namespace kestro::engine
