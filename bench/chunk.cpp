// Throughput of the chunker on 256 MiB of random bytes: whole-buffer split,
// chunk counting, and the streaming chunker over a source in memory and over
// a file (page-cached after the first pass).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "core/chunk.h"

using namespace kestro;

namespace {

constexpr std::size_t kDataSize = std::size_t{256} << 20;

const Bytes& random_data() {
    static const Bytes data = [] {
        Bytes d(kDataSize);
        std::mt19937_64 rng(0x5eed);
        for (std::size_t i = 0; i < d.size(); i += 8) {
            std::uint64_t v = rng();
            std::memcpy(d.data() + i, &v, 8);
        }
        return d;
    }();
    return data;
}

void BM_Split(benchmark::State& state) {
    const Bytes& data = random_data();
    auto cfg = ChunkerConfig::standard();
    for (auto _ : state) {
        auto ranges = split(data, cfg);
        benchmark::DoNotOptimize(ranges.data());
        state.counters["chunks"] = static_cast<double>(ranges.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_CountChunks(benchmark::State& state) {
    const Bytes& data = random_data();
    auto cfg = ChunkerConfig::standard();
    for (auto _ : state) benchmark::DoNotOptimize(count_chunks(data, cfg));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_StreamChunkerMemory(benchmark::State& state) {
    const Bytes& data = random_data();
    auto cfg = ChunkerConfig::standard();
    for (auto _ : state) {
        std::size_t pos = 0;
        StreamChunker chunker(
            [&](std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::error_code> {
                std::size_t n = std::min(buf.size(), data.size() - pos);
                std::memcpy(buf.data(), data.data() + pos, n);
                pos += n;
                return n;
            },
            cfg);
        std::size_t chunks = 0;
        while (auto c = chunker.next()) {
            if (!*c) break;
            ++chunks;
        }
        benchmark::DoNotOptimize(chunks);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_StreamChunkerFile(benchmark::State& state) {
    const Bytes& data = random_data();
    auto path = std::filesystem::temp_directory_path() / "kestro-bench-chunk.bin";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    auto cfg = ChunkerConfig::standard();
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        auto chunker = StreamChunker::over_file(f, cfg);
        std::size_t chunks = 0;
        while (auto c = chunker.next()) {
            if (!*c) break;
            ++chunks;
        }
        std::fclose(f);
        benchmark::DoNotOptimize(chunks);
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(BM_Split)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CountChunks)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StreamChunkerMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StreamChunkerFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
