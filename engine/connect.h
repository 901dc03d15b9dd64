// Every engine-to-engine connection starts here: the secure session, the
// introductions, and the proof that a friend holds its pinned identity key.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "engine/setup_messages.h"
#include "engine/shared_state.h"
#include "platform/socket.h"
#include "transport/session.h"

namespace kestro::engine {

// Bounds on a peer's silence, so that no connection holds the receive loop
// or a worker for good.
inline constexpr std::chrono::seconds kSetupTimeout{30};
inline constexpr std::chrono::seconds kExchangeTimeout{120};
// The other side may be waiting for its user for up to 600 s.
inline constexpr std::chrono::seconds kUserWaitTimeout{660};

struct OpenedSession {
    SecureSession session;
    HandshakeOutcome outcome;
};

// `version`: what an initiator offers, or the highest a responder accepts
// (see SecureSession::negotiated).
Result<OpenedSession> open_session(CryptoSuiteId suite, platform::TcpStream stream, bool initiator,
                                   std::uint8_t version = Frame::kVersion);

// This engine's introduction, as sent (see engine/setup_messages.h).
PeerIdent own_intro(const Shared& shared);
Result<PeerIdent> exchange_intro(Shared& shared, SecureSession& session);

// Both sides speak 2, yet this session is a protocol-1 one. Nothing may move
// over it, whoever the peer claims to be. Only the dialler can tell an
// attack from its own choice: it got here by retrying after a protocol-1
// answer (someone on the path answered its first attempt; it refuses with
// `refuse_downgrade`'s alarm), or it dialled 1 from memory of an older peer
// (it tries again in 2). The answering side sends its own introduction
// before it ends the connection, so that the dialler learns the truth.
bool downgraded(const Shared& shared, const PeerIdent& peer);
Status refuse_downgrade(Shared& shared, const PeerIdent& peer);

// Protocol 1: one tag for both roles.
Result<ConfirmTag> my_tag(const Shared& shared, ByteView peer_public, const SessionKey& session_key);
// Protocol 2: the tag that the given role sends. Both sides compute both:
// each sends its own role's tag and expects the other role's, so a tag
// echoed back to its sender never passes.
enum class Role { Initiator, Responder };
Result<ConfirmTag> role_tag(const Shared& shared, ByteView peer_public, const SessionKey& session_key, Role role);

std::optional<std::string> pinned_pub_hex(Shared& shared, const std::string& device_id);
bool pub_matches_pinned(Shared& shared, const PeerIdent& peer);
Status require_known_friend(Shared& shared, const PeerIdent& peer);
// A friend last confirmed over protocol 2 is not accepted over 1 again.
Status require_pinned_version(Shared& shared, const PeerIdent& peer);

Status key_confirm_as_initiator(Shared& shared, SecureSession& session, const HandshakeOutcome& outcome,
                                const PeerIdent& peer);
// The receive loop has already read the initiator's KeyConfirm payload.
Status key_confirm_as_responder(Shared& shared, SecureSession& session, const HandshakeOutcome& outcome,
                                const PeerIdent& peer, ByteView received_tag);

// "host:port" where the host is that of `remote` and the port the peer's
// announced one; empty when the port is 0 or `remote` has no colon.
std::string peer_address(const std::string& remote, std::uint16_t announced_port);

}  // namespace kestro::engine
