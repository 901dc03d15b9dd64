// A Digest and Hasher over an OpenSSL message digest with 32-byte output,
// shared by SHA-256 and SM3.
#pragma once

#include <memory>
#include <string>

#include "core/crypto_port.h"

namespace kestro {

// `algorithm` is the library's name ("SHA2-256", "SM3"); `name` is what the
// port reports.
std::unique_ptr<Digest> make_evp_digest(const char* algorithm, std::string name);

}  // namespace kestro
