#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "dedup/chunk_refs.h"

using namespace kestro;

namespace {

Digest32 random_digest(std::mt19937_64& rng) {
    Digest32 d;
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    return d;
}

}  // namespace

TEST(ChunkRefTable, ProbeRunsThatWrapAroundSurviveRemovals) {
    const DigestHash hash{1, 2};
    // Keys whose home is the last of 16 slots and keys whose home is the
    // first: one probe run that wraps around the end of the table.
    std::mt19937_64 rng(5);
    std::vector<Digest32> keys, at_zero;
    while (keys.size() < 5 || at_zero.size() < 3) {
        Digest32 d = random_digest(rng);
        std::size_t home = hash(d) & 15;
        if (home == 15 && keys.size() < 5) keys.push_back(d);
        if (home == 0 && at_zero.size() < 3) at_zero.push_back(d);
    }
    keys.insert(keys.end(), at_zero.begin(), at_zero.end());
    for (int order = 0; order < 20; ++order) {
        std::shuffle(keys.begin(), keys.end(), rng);
        for (std::size_t removed = 0; removed < keys.size(); ++removed) {
            ChunkRefTable t(hash);
            for (const auto& k : keys) t.increment(k);
            ASSERT_EQ(t.size(), 8u);
            EXPECT_TRUE(t.decrement(keys[removed]));
            EXPECT_EQ(t.get(keys[removed]), 0u);
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (i != removed) {
                    EXPECT_EQ(t.get(keys[i]), 1u) << order << " " << removed << " " << i;
                }
            }
        }
    }
}

TEST(ChunkRefTable, BehavesLikeACountingMap) {
    std::mt19937_64 rng(11);
    ChunkRefTable t(DigestHash{rng(), rng()});
    std::map<Digest32, std::uint32_t> model;
    std::vector<Digest32> pool;
    for (int i = 0; i < 3000; ++i) pool.push_back(random_digest(rng));
    for (int step = 0; step < 200000; ++step) {
        const Digest32& k = pool[rng() % pool.size()];
        if (rng() % 3 != 0) {
            t.increment(k);
            ++model[k];
        } else {
            auto it = model.find(k);
            bool expect_removed = it != model.end() && it->second <= 1;
            if (it != model.end() && --it->second == 0) model.erase(it);
            ASSERT_EQ(t.decrement(k), expect_removed) << step;
        }
        if (step % 1000 == 0) {
            ASSERT_EQ(t.size(), model.size());
            for (const auto& p : pool) {
                auto it = model.find(p);
                ASSERT_EQ(t.get(p), it == model.end() ? 0u : it->second);
            }
        }
    }
    t.reserve(100000);  // growing keeps every count
    for (const auto& [k, v] : model) EXPECT_EQ(t.get(k), v);
}
