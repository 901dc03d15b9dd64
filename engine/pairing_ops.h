// Making friends: the comparison step both sides run, and the outgoing pairing.
#pragma once

#include <functional>
#include <string>

#include "core/friends.h"
#include "engine/connect.h"

namespace kestro::engine {

// For a wait on the user: whether the peer of `session` hung up meanwhile.
std::function<bool()> peer_gone(SecureSession& session);

Status sas_round(SecureSession& session, Shared& shared, const HandshakeOutcome& outcome, bool initiator);
Friend friend_from(const PeerIdent& peer, const std::string& addr);
// Stores the friend and saves the book; true when it was new.
Result<bool> remember_friend(Shared& shared, const Friend& f);
// Pairs with the device at `address`; one already a friend (its pinned key
// proven there) only has its address brought up to date. `pairing_notice`,
// when given, is said once it is clear that a pairing starts.
Status add_friend_at(Shared& shared, const platform::SocketAddr& address, const std::string& pairing_notice = {});

}  // namespace kestro::engine
