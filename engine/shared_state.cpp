// The state the engine's threads share: the user's questions, events, and
// the open connections a stop cuts.
#include "engine/shared_state.h"

#include <chrono>

namespace kestro::engine {

Shared::Shared(LocalIdentity identity, std::string display_name, Social social)
    : identity_(std::move(identity)), display_name_(std::move(display_name)), social_(std::move(social)) {}

std::string Shared::display_name() const {
    std::lock_guard lock(name_mu_);
    return display_name_;
}

void Shared::set_display_name(std::string name) {
    std::lock_guard lock(name_mu_);
    display_name_ = std::move(name);
}

void Shared::emit(EventKind kind, std::string_view text, std::string_view detail, std::int64_t value1,
                  std::int64_t value2) {
    events_.push(make_event(kind, text, detail, value1, value2));
}

void Shared::fail_err(const KestroError& err) {
    emit(err.kind == ErrorKind::Policy ? EventKind::PolicyRefused : EventKind::Error, err.display());
}

namespace {
// Why a question left the screen without the user's answer; empty when the
// user answered.
std::string_view closed_reason(Verdict v) {
    switch (v) {
        case Verdict::TimedOut: return "等待确认超时，已取消";
        case Verdict::PeerLeft: return "对方已断开，已取消";
        case Verdict::Stopped: return "已停止接收，已取消";
        case Verdict::Yes:
        case Verdict::No: break;
    }
    return {};
}

constexpr std::int64_t kClosedComparison = 0;
constexpr std::int64_t kClosedFriendRequest = 1;
}  // namespace

Verdict Shared::wait_sas_answer(Questions::Ticket t, std::string_view code, const std::function<bool()>& gone) {
    Verdict v = sas_questions_.wait(t, answer_signal_, stop, answer_timeout, std::chrono::milliseconds(200), gone);
    if (auto why = closed_reason(v); !why.empty()) emit(EventKind::QuestionClosed, code, why, kClosedComparison);
    return v;
}

Verdict Shared::wait_friend_answer(Questions::Ticket t, std::string_view device_id,
                                   const std::function<bool()>& gone) {
    Verdict v =
        friend_questions_.wait(t, answer_signal_, stop, answer_timeout, std::chrono::milliseconds(200), gone);
    if (auto why = closed_reason(v); !why.empty()) {
        emit(EventKind::QuestionClosed, device_id, why, kClosedFriendRequest);
    }
    return v;
}

void Shared::decline_questions() {
    sas_questions_.decline_all(answer_signal_);
    friend_questions_.decline_all(answer_signal_);
}

SocketWatch& SocketWatch::operator=(SocketWatch&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
        id_ = o.id_;
    }
    return *this;
}

void SocketWatch::release() {
    if (owner_ != nullptr) owner_->forget(id_);
    owner_ = nullptr;
}

SocketWatch Shared::watch(platform::TcpStream& stream, Lane lane) {
    auto clone = stream.try_clone();
    std::lock_guard lock(sockets_mu_);
    if (!clone) {
        // Without a second descriptor nobody can cut this connection; a
        // lane that is stopping must not let it go on, one that is not
        // still has its socket timeouts.
        if (lane_stopping(lane)) (void)stream.shutdown();
        return {};
    }
    // Checked under the lock that cut takes, after the flag was set by the
    // stopping side: either cut sees this connection or it is cut here.
    if (lane_stopping(lane)) (void)clone->shutdown();
    const std::uint64_t id = next_socket_++;
    sockets_.emplace(id, Watched{lane, std::move(*clone)});
    return SocketWatch(this, id);
}

void Shared::cut(Lane lane) {
    std::lock_guard lock(sockets_mu_);
    for (auto& [id, w] : sockets_) {
        if (w.lane == lane) (void)w.clone.shutdown();
    }
}

void Shared::forget(std::uint64_t id) {
    std::lock_guard lock(sockets_mu_);
    sockets_.erase(id);
}

std::uint64_t now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace kestro::engine
