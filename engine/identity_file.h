// The device's identity file: its long-term key pair, read or made once per
// data root, and the device id and cipher-suite text derived from it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/crypto_port.h"
#include "core/error.h"

namespace kestro::engine {

namespace fs = std::filesystem;

// The device's long-term key pair; made once per data root, then only read.
struct LocalIdentity {
    CryptoSuiteId suite = CryptoSuiteId::International;
    std::shared_ptr<const SecretBytes> secret;
    PublicKey public_key;
    std::string device_id;  // 32 lowercase hex digits
};

// Loads identity.txt, or makes a new identity when it is missing or broken.
Result<LocalIdentity> load_or_create_identity(const fs::path& root);
std::string device_id_of(const PublicKey& key);
// "X25519 + HKDF-SHA256 + AES-256-GCM（SHA-256 / HKDF-SHA256 / AES-256-GCM）"
std::string suite_description(CryptoSuiteId suite);

}  // namespace kestro::engine
