// Throughput of both suites' ciphers and digests at 256 KiB, the library's
// AES-256-GCM and SM4-CTR used directly for comparison, GHASH alone, and key
// agreements per second.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>

#include "crypto/gcm.h"
#include "crypto/registry.h"

namespace {

using namespace kestro;

constexpr std::size_t kSize = 256 * 1024;

Bytes random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

const Bytes kKey = random_bytes(32, 1);
const Bytes kNonce = random_bytes(12, 2);
const Bytes kAad = random_bytes(48, 3);  // a frame header's size

CryptoSuiteId suite_arg(const benchmark::State& state) { return static_cast<CryptoSuiteId>(state.range(0)); }

void label(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetLabel(provider_for(suite_arg(state)).aead->name());
}

void BM_Seal(benchmark::State& state) {
    const CryptoProvider p = provider_for(suite_arg(state));
    const std::size_t n = static_cast<std::size_t>(state.range(1));
    const Bytes plain = random_bytes(n, 4);
    Bytes out;
    out.reserve(n + 16);
    for (auto _ : state) {
        out.clear();
        if (!p.aead->seal(kKey, kNonce, kAad, plain, out)) state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(out.data());
    }
    label(state, n);
}

void BM_Open(benchmark::State& state) {
    const CryptoProvider p = provider_for(suite_arg(state));
    const std::size_t n = static_cast<std::size_t>(state.range(1));
    Bytes sealed;
    (void)p.aead->seal(kKey, kNonce, kAad, random_bytes(n, 4), sealed);
    for (auto _ : state) {
        auto plain = p.aead->open(kKey, kNonce, kAad, sealed);
        if (!plain) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(plain->data());
    }
    label(state, n);
}

// The library's AES-256-GCM with one context reused and the output buffer
// allocated once: the floor that the suite's seal and open are held to.
void BM_EvpAes256Gcm(benchmark::State& state) {
    const bool encrypt = state.range(0) == 1;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const Bytes plain = random_bytes(kSize, 4);
    Bytes sealed;
    (void)provider_for(CryptoSuiteId::International).aead->seal(kKey, kNonce, kAad, plain, sealed);
    Bytes out(kSize + 16);
    for (auto _ : state) {
        int len = 0;
        bool ok;
        if (encrypt) {
            ok = EVP_EncryptInit_ex2(ctx, cipher, kKey.data(), kNonce.data(), nullptr) == 1 &&
                 EVP_EncryptUpdate(ctx, nullptr, &len, kAad.data(), static_cast<int>(kAad.size())) == 1 &&
                 EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(kSize)) == 1 &&
                 EVP_EncryptFinal_ex(ctx, out.data() + kSize, &len) == 1 &&
                 EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kSize) == 1;
        } else {
            ok = EVP_DecryptInit_ex2(ctx, cipher, kKey.data(), kNonce.data(), nullptr) == 1 &&
                 EVP_DecryptUpdate(ctx, nullptr, &len, kAad.data(), static_cast<int>(kAad.size())) == 1 &&
                 EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(kSize)) == 1 &&
                 EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + kSize) == 1 &&
                 EVP_DecryptFinal_ex(ctx, out.data() + kSize, &len) == 1;
        }
        if (!ok) state.SkipWithError("EVP failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
    state.SetLabel(encrypt ? "encrypt" : "decrypt");
}

// SM4 in counter mode alone: the ceiling for SM4-GCM.
void BM_Sm4Ctr(benchmark::State& state) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "SM4-CTR", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const Bytes plain = random_bytes(kSize, 4);
    Bytes out(kSize);
    std::uint8_t iv[16] = {};
    for (auto _ : state) {
        int len = 0;
        if (EVP_EncryptInit_ex2(ctx, cipher, kKey.data(), iv, nullptr) != 1 ||
            EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(kSize)) != 1)
            state.SkipWithError("EVP failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_Ghash(benchmark::State& state) {
    const auto impl = static_cast<gcm::GhashImpl>(state.range(0));
    if (impl == gcm::GhashImpl::Clmul && !gcm::clmul_available()) {
        state.SkipWithError("no carry-less multiplication");
        return;
    }
    const Bytes data = random_bytes(kSize, 5);
    const Bytes h = random_bytes(16, 6);
    for (auto _ : state) {
        gcm::Ghash g(h.data(), impl);
        g.update(data.data(), data.size());
        std::uint8_t tag[16];
        g.finish(0, data.size(), tag);
        benchmark::DoNotOptimize(tag);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
    state.SetLabel(impl == gcm::GhashImpl::Clmul ? "clmul" : "portable");
}

void BM_Digest(benchmark::State& state) {
    const CryptoProvider p = provider_for(suite_arg(state));
    const Bytes data = random_bytes(kSize, 7);
    for (auto _ : state) benchmark::DoNotOptimize(p.digest->digest(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
    state.SetLabel(p.digest->name());
}

// One side's share of a handshake: a fresh key pair and one agreement.
void BM_KeyAgreement(benchmark::State& state) {
    auto kx = *key_exchange_for(suite_arg(state));
    auto peer = kx->generate_ephemeral();
    for (auto _ : state) {
        auto own = kx->generate_ephemeral();
        auto shared = kx->agree(own->secret.view(), peer->public_key);
        if (!shared) state.SkipWithError("agree failed");
        benchmark::DoNotOptimize(shared->data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(suite_arg(state) == CryptoSuiteId::Gm ? "SM2" : "X25519");
}

constexpr int kIntl = 0, kGm = 1;
constexpr std::int64_t kSmall = 64;

BENCHMARK(BM_Seal)->Args({kIntl, kSize})->Args({kGm, kSize})->Args({kIntl, kSmall})->Args({kGm, kSmall});
BENCHMARK(BM_Open)->Args({kIntl, kSize})->Args({kGm, kSize})->Args({kIntl, kSmall})->Args({kGm, kSmall});
BENCHMARK(BM_EvpAes256Gcm)->Arg(1)->Arg(0);
BENCHMARK(BM_Sm4Ctr);
BENCHMARK(BM_Ghash)
    ->Arg(static_cast<int>(kestro::gcm::GhashImpl::Clmul))
    ->Arg(static_cast<int>(kestro::gcm::GhashImpl::Portable));
BENCHMARK(BM_Digest)->Arg(kIntl)->Arg(kGm);
BENCHMARK(BM_KeyAgreement)->Arg(kIntl)->Arg(kGm);

}  // namespace
