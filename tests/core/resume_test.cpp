#include <gtest/gtest.h>

#include "core/resume.h"

using namespace kestro;

namespace {

using Runs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// "1" = present, "0" = missing, chunk 0 first.
TransferBitmap bitmap_of(const std::string& bits) {
    TransferBitmap b(static_cast<std::uint32_t>(bits.size()));
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == '1') {
            EXPECT_TRUE(b.set(static_cast<std::uint32_t>(i)));
        }
    }
    return b;
}

}  // namespace

TEST(TransferBitmap, FreshSetAndBytes) {
    TransferBitmap empty(0);
    EXPECT_TRUE(empty.to_bytes().empty());
    EXPECT_TRUE(empty.is_complete());
    EXPECT_TRUE(empty.missing_ranges().empty());

    TransferBitmap b(9);
    EXPECT_EQ(b.to_bytes(), (Bytes{0, 0}));
    EXPECT_EQ(b.set(9).error(), KestroError::resume("块索引 9 越界（总数 9）"));
    ASSERT_TRUE(b.set(0));
    ASSERT_TRUE(b.set(8));
    EXPECT_EQ(b.to_bytes(), (Bytes{0x01, 0x01}));
    EXPECT_EQ(b.missing_ranges(), (Runs{{1, 7}}));
    EXPECT_EQ(b.count_set(), 2u);
    EXPECT_FALSE(b.is_complete());
    for (std::uint32_t i = 1; i < 8; ++i) ASSERT_TRUE(b.set(i));
    EXPECT_TRUE(b.is_complete());
    EXPECT_EQ(b.to_bytes(), (Bytes{0xFF, 0x01}));
}

TEST(TransferBitmap, MissingRuns) {
    struct Case {
        const char* bits;
        Runs runs;
    } cases[] = {
        {"000", {{0, 3}}},
        {"111", {}},
        {"1010011", {{1, 1}, {3, 2}}},
        {"0111111110", {{0, 1}, {9, 1}}},
        {"11111111" "00000000" "1", {{8, 8}}},
    };
    for (const auto& c : cases) EXPECT_EQ(bitmap_of(c.bits).missing_ranges(), c.runs) << c.bits;
}

TEST(TransferBitmap, FromBytes) {
    auto wrong = TransferBitmap::from_bytes(Bytes{0, 0}, 17);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), KestroError::resume("位图长度不匹配：期望 3 字节，实际 2"));
    EXPECT_FALSE(TransferBitmap::from_bytes(Bytes{0}, 0));
    EXPECT_TRUE(TransferBitmap::from_bytes({}, 0));

    auto b = TransferBitmap::from_bytes(Bytes{0x05, 0x01}, 9);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, bitmap_of("101000001"));

    // A peer's padding bits are carried and counted but never stand in for a
    // missing chunk.
    auto padded = TransferBitmap::from_bytes(Bytes{0x05}, 2);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->to_bytes(), (Bytes{0x05}));
    EXPECT_EQ(padded->count_set(), 2u);
    EXPECT_FALSE(padded->is_complete());
    EXPECT_EQ(padded->missing_ranges(), (Runs{{1, 1}}));
}

TEST(PlanResume, RunsBytesAndProgress) {
    std::vector<std::uint32_t> lens{10, 20, 30};
    auto none = plan_resume(bitmap_of("000"), lens).value();
    EXPECT_EQ(none.missing, (Runs{{0, 3}}));
    EXPECT_EQ(none.missing_bytes, 60u);
    EXPECT_EQ(none.done_bytes, 0u);
    EXPECT_EQ(none.missing_chunks, 3u);
    EXPECT_EQ(none.total_chunks, 3u);
    EXPECT_EQ(none.progress_bp, 0u);

    auto all = plan_resume(bitmap_of("111"), lens).value();
    EXPECT_TRUE(all.missing.empty());
    EXPECT_EQ(all.done_bytes, 60u);
    EXPECT_EQ(all.progress_bp, 10000u);

    auto some = plan_resume(bitmap_of("101"), lens).value();
    EXPECT_EQ(some.missing, (Runs{{1, 1}}));
    EXPECT_EQ(some.missing_bytes, 20u);
    EXPECT_EQ(some.done_bytes, 40u);
    EXPECT_EQ(some.missing_chunks, 1u);
    EXPECT_EQ(some.progress_bp, 6666u);

    auto zero_bytes = plan_resume(bitmap_of("0"), {0}).value();
    EXPECT_EQ(zero_bytes.progress_bp, 10000u);
    EXPECT_EQ(plan_resume(TransferBitmap(0), {}).value().progress_bp, 10000u);

    EXPECT_EQ(plan_resume(bitmap_of("000"), {1, 2}).error(),
              KestroError::resume("块长度表长度 2 与位图块总数 3 不一致"));
}

TEST(PlanResume, ProgressOfAHugeFileDoesNotOverflow) {
    // 2^22 chunks of 2^32-1 bytes: done*10000 is far beyond 64 bits.
    const std::uint32_t total = 1u << 22;
    std::vector<std::uint32_t> lens(total, 0xFFFFFFFFu);
    TransferBitmap b(total);
    for (std::uint32_t i = 0; i < total / 4; ++i) ASSERT_TRUE(b.set(i));
    auto plan = plan_resume(b, lens).value();
    EXPECT_EQ(plan.progress_bp, 2500u);
    EXPECT_EQ(plan.done_bytes, std::uint64_t{total / 4} * 0xFFFFFFFFu);
}

TEST(DedupVerdict, NeededAndPresent) {
    auto v = dedup_verdict(bitmap_of("1010"), {5, 6, 7, 8}).value();
    EXPECT_EQ(v.needed, (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(v.present_chunks, 2u);
    EXPECT_EQ(v.present_bytes, 12u);
    EXPECT_FALSE(v.complete);

    auto full = dedup_verdict(bitmap_of("11"), {5, 6}).value();
    EXPECT_TRUE(full.needed.empty());
    EXPECT_TRUE(full.complete);
    EXPECT_EQ(full.present_bytes, 11u);
    EXPECT_TRUE(dedup_verdict(TransferBitmap(0), {}).value().complete);

    EXPECT_EQ(dedup_verdict(bitmap_of("11"), {5}).error(), KestroError::resume("块长度表与位图不一致"));
}
