// Dedup index load and save at 25,000 to 100,000 entries (1 to 16 chunks
// each, with landing paths and lengths), to show time per entry stays flat.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "dedup/store.h"

using namespace kestro;

namespace {

Digest32 random_digest(std::mt19937_64& rng) {
    Digest32 d;
    for (std::size_t i = 0; i < d.size(); i += 8) {
        std::uint64_t v = rng();
        std::memcpy(d.data() + i, &v, 8);
    }
    return d;
}

struct Fixture {
    std::filesystem::path root;
    ObjectStore store;
    std::uintmax_t file_size = 0;
};

Fixture make_fixture(std::size_t entries) {
    auto root = std::filesystem::temp_directory_path() / ("kestro-bench-dedup-" + std::to_string(entries));
    std::filesystem::remove_all(root);
    auto store = ObjectStore::open(root).value();
    std::mt19937_64 rng(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        ObjectEntry e;
        e.digest = random_digest(rng);
        e.name = "文件-" + std::to_string(i) + ".bin";
        e.landing_path = (root / "其他" / e.name).string();
        std::size_t chunks = 1 + rng() % 16;
        for (std::size_t k = 0; k < chunks; ++k) {
            e.chunk_digests.push_back(random_digest(rng));
            e.chunk_lengths.push_back(16384 + static_cast<std::uint32_t>(rng() % 245760));
            e.size += e.chunk_lengths.back();
        }
        store.insert(std::move(e));
    }
    (void)store.save();
    auto size = std::filesystem::file_size(store.index_file());
    return Fixture{root, std::move(store), size};
}

void BM_Load(benchmark::State& state) {
    auto fx = make_fixture(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto store = ObjectStore::open(fx.root).value();
        auto n = store.load();
        benchmark::DoNotOptimize(n);
        state.PauseTiming();  // freeing the maps is not part of loading
        store = ObjectStore::open(fx.root).value();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.file_size));
    state.counters["index_MB"] = static_cast<double>(fx.file_size) / 1e6;
    std::filesystem::remove_all(fx.root);
}

void BM_Save(benchmark::State& state) {
    auto fx = make_fixture(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto st = fx.store.save();
        benchmark::DoNotOptimize(st);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.file_size));
    state.counters["index_MB"] = static_cast<double>(fx.file_size) / 1e6;
    std::filesystem::remove_all(fx.root);
}

}  // namespace

BENCHMARK(BM_Load)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_Save)->Arg(25000)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
