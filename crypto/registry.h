// Maps a suite id to its implementations of the crypto port.
#pragma once

#include <memory>
#include <vector>

#include "core/crypto_port.h"

namespace kestro {

CryptoProvider provider_for(CryptoSuiteId suite);
Result<std::unique_ptr<KeyExchange>> key_exchange_for(CryptoSuiteId suite);
std::vector<CryptoSuiteId> supported_suites();

}  // namespace kestro
