// Receiving a batch of files from a friend who passed the key confirmation.
#pragma once

#include <cstdint>
#include <string>

#include "engine/shared_state.h"
#include "transport/session.h"

namespace kestro::engine {

// Receives `count` files; the number received or the error that ended the batch.
Result<std::uint32_t> receive_file_batch(Shared& shared, const fs::path& data_root, SecureSession& session,
                                         std::uint32_t count, const std::string& peer_id);

}  // namespace kestro::engine
