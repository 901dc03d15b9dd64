// The per-byte kernels of a transfer on 128 MiB of random bytes: the
// library's SHA-256, our SHA-256 in one and two lanes, and chunking plus
// hashing done one after the other or side by side in one loop (the
// sender's first pass: file digest, or file and chunk digests; the
// streaming sender's pass: chunk digests; the receiver's read-back: file
// and chunk digests).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/chunk.h"
#include "crypto/registry.h"
#include "crypto/sha256_lanes.h"

using namespace kestro;

namespace {

const Bytes& data() {
    static const Bytes d = [] {
        Bytes b(std::size_t{128} << 20);
        std::mt19937_64 rng(0x5eed);
        for (std::size_t i = 0; i < b.size(); i += 8) {
            std::uint64_t v = rng();
            std::memcpy(b.data() + i, &v, 8);
        }
        return b;
    }();
    return d;
}

// Made before any timing starts.
[[maybe_unused]] const bool kDataReady = !data().empty();

void bytes_done(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data().size()));
}

void BM_LibrarySha256(benchmark::State& state) {
    const CryptoProvider p = provider_for(CryptoSuiteId::International);
    for (auto _ : state) benchmark::DoNotOptimize(p.digest->digest(data()));
    bytes_done(state);
}

void BM_Sha256OneLane(benchmark::State& state) {
    sha256::Stream s;
    for (auto _ : state) {
        s.update(data());
        benchmark::DoNotOptimize(s.finish());
    }
    bytes_done(state);
}

// Both digests of every byte: throughput counts the input once.
void BM_Sha256TwoLanes(benchmark::State& state) {
    sha256::Stream a, b;
    for (auto _ : state) {
        sha256::update_both(a, b, data());
        benchmark::DoNotOptimize(a.finish());
        benchmark::DoNotOptimize(b.finish());
    }
    bytes_done(state);
}

// First pass of the sender: chunk lengths and the file's digest.
void BM_FirstPass(benchmark::State& state) {
    const bool fused = state.range(0) != 0;
    const ChunkerConfig config = ChunkerConfig::standard();
    sha256::Stream s;
    for (auto _ : state) {
        ByteView rest(data());
        while (!rest.empty()) {
            std::size_t len = 0;
            if (fused) {
                len = sha256::hash_first_chunk(s, rest, config);
            } else {
                len = first_chunk_len(rest, config);
                s.update(rest.first(len));
            }
            rest = rest.subspan(len);
        }
        benchmark::DoNotOptimize(s.finish());
    }
    state.SetLabel(fused ? "scan and hash side by side" : "cut, then hash");
    bytes_done(state);
}

// The sender's pass with chunk digests: chunk lengths and every chunk's
// digest, kept in a list, in one loop over the bytes; with `whole`, the
// file's digest too on a second lane (a file read before it is sent),
// without it one lane (the streaming sender, which names the content by its
// identity). Compare with BM_FirstPass/1 (the pass without chunk digests).
void sender_pass(benchmark::State& state, bool whole) {
    const ChunkerConfig config = ChunkerConfig::standard();
    sha256::Stream file, chunk;
    std::vector<std::uint32_t> lens;
    std::vector<Digest32> digests;
    lens.reserve(data().size() / config.min());
    digests.reserve(data().size() / config.min());
    for (auto _ : state) {
        lens.clear();
        digests.clear();
        ByteView rest(data());
        while (!rest.empty()) {
            const std::size_t len = whole ? sha256::hash2_first_chunk(file, chunk, rest, config)
                                          : sha256::hash_first_chunk(chunk, rest, config);
            lens.push_back(static_cast<std::uint32_t>(len));
            digests.push_back(chunk.finish());
            rest = rest.subspan(len);
        }
        if (whole) benchmark::DoNotOptimize(file.finish());
        benchmark::DoNotOptimize(digests.data());
    }
    state.SetLabel(whole ? "sender: scan, file and chunk digests side by side"
                         : "streaming sender: scan and chunk digests side by side");
    bytes_done(state);
}

void BM_FirstPassWithChunkDigests(benchmark::State& state) { sender_pass(state, true); }
void BM_StreamedPass(benchmark::State& state) { sender_pass(state, false); }

// Read-back of the receiver: chunk lengths, each chunk's digest and the
// file's digest.
void BM_ReadBack(benchmark::State& state) {
    const bool fused = state.range(0) != 0;
    const ChunkerConfig config = ChunkerConfig::standard();
    sha256::Stream file, chunk;
    for (auto _ : state) {
        ByteView rest(data());
        while (!rest.empty()) {
            std::size_t len = 0;
            if (fused) {
                len = sha256::hash2_first_chunk(file, chunk, rest, config);
            } else {
                len = first_chunk_len(rest, config);
                sha256::update_both(file, chunk, rest.first(len));
            }
            benchmark::DoNotOptimize(chunk.finish());
            rest = rest.subspan(len);
        }
        benchmark::DoNotOptimize(file.finish());
    }
    state.SetLabel(fused ? "scan and both digests side by side" : "cut, then both digests");
    bytes_done(state);
}

}  // namespace

BENCHMARK(BM_LibrarySha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256OneLane)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256TwoLanes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPassWithChunkDigests)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
