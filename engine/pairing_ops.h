// Making friends: the comparison step both sides run, and the outgoing pairing.
#pragma once

#include <string>

#include "core/friends.h"
#include "engine/connect.h"

namespace kestro::engine {

Status sas_round(SecureSession& session, Shared& shared, const HandshakeOutcome& outcome, bool initiator);
Friend friend_from(const PeerIdent& peer, const std::string& addr);
// Stores the friend and saves the book; true when it was new.
Result<bool> remember_friend(Shared& shared, const Friend& f);
Status add_friend_at(Shared& shared, const platform::SocketAddr& address);

// Appends a chat entry and saves the log; a failed save is only a notice.
void push_chat(Shared& shared, const std::string& peer, ChatSide side, ChatKind kind, const std::string& text,
               const std::string& state);

}  // namespace kestro::engine
