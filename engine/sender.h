// Outgoing connections and what the worker thread sends over them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/connect.h"

namespace kestro::engine {

struct Outgoing {
    OpenedSession opened;
    PeerIdent peer;
    SocketWatch watch;  // lets freeing the engine cut the connection
};

Result<Outgoing> begin_outgoing(Shared& shared, const platform::SocketAddr& address);
Status send_files_to(Shared& shared, const std::vector<std::string>& paths, const platform::SocketAddr& address,
                     const Friend& f);

}  // namespace kestro::engine
