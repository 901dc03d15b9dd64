// The suite registry: builds fresh, stateless implementations of the port
// for a suite id. It keeps nothing between calls.
#include "crypto/registry.h"

#include "crypto/gm.h"
#include "crypto/international.h"

namespace kestro {

CryptoProvider provider_for(CryptoSuiteId suite) {
    if (suite == CryptoSuiteId::Gm) return {gm::make_digest(), gm::make_kdf(), gm::make_aead()};
    return {international::make_digest(), international::make_kdf(), international::make_aead()};
}

Result<std::unique_ptr<KeyExchange>> key_exchange_for(CryptoSuiteId suite) {
    if (suite == CryptoSuiteId::Gm) return gm::make_key_exchange();
    return international::make_key_exchange();
}

std::vector<CryptoSuiteId> supported_suites() { return {CryptoSuiteId::International, CryptoSuiteId::Gm}; }

}  // namespace kestro
