// The conversation timeline: limits, delivery states and the offline queue.
#include <gtest/gtest.h>

#include <string>

#include "core/conversation.h"

using namespace kestro;

namespace {

// The tests tell devices apart by this first id byte, so equal arguments stand for the same
// device.
Participant participant(std::uint8_t first) {
    Participant p;
    p.device_id.bytes[0] = first;
    return p;
}

// The result is dereferenced unchecked, which holds because ids 1 and 2 differ. Participant 1 is
// the local side and appears as the sender of pushed text.
Conversation conversation() { return *Conversation::make(participant(1), participant(2)); }

// n counts units, not bytes: 2000 copies of a three-byte character make 6000 bytes but 2000
// scalars.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

}  // namespace

TEST(Conversation, RefusesTalkingToItself) {
    auto c = Conversation::make(participant(7), participant(7));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().display(), "会话错误：会话两端不可为同一台设备（本产品不支持与自己会话）");
}

TEST(Conversation, TextLimitsCountScalarsNotBytes) {
    struct Case {
        std::string text;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {repeat("字", 2000), nullptr},
        {repeat("字", 2001), "会话错误：文字消息超过 2000 字符上限"},
        {repeat("🙂", 2000), nullptr},
        {"  " + repeat("a", 2000) + "\n\t", nullptr},  // surrounding white space does not count
        {repeat("a", 2001), "会话错误：文字消息超过 2000 字符上限"},
        {"", "会话错误：文字消息不可为空"},
        {" \t\n　", "会话错误：文字消息不可为空"},
    };
    for (const auto& c : cases) {
        Conversation conv = conversation();
        auto seq = conv.push_text(c.text, 5);
        if (c.error) {
            ASSERT_FALSE(seq);
            EXPECT_EQ(seq.error().display(), c.error);
            // A refused text must leave no trace in the timeline.
            EXPECT_TRUE(conv.timeline().empty());
        } else {
            ASSERT_TRUE(seq) << seq.error().display();
        }
    }
}

TEST(Conversation, SequenceNumbersSkipNothingOnRefusal) {
    Conversation conv = conversation();
    EXPECT_EQ(*conv.push_text("  hi  ", 100), 1u);
    // None of the refusals from here on uses up a number, so the next accepted file gets 2. Text,
    // files and notices share one counter.
    EXPECT_FALSE(conv.push_text("", 101));
    EXPECT_FALSE(conv.push_file(FileOffer{"  ", 1, 1}, 102));
    auto zero_chunks = conv.push_file(FileOffer{"a.bin", 0, 0}, 103);
    ASSERT_FALSE(zero_chunks);
    EXPECT_EQ(zero_chunks.error().display(), "会话错误：文件块数不可为 0");
    EXPECT_EQ(conv.push_file(FileOffer{"  ", 1, 1}, 0).error().display(), "会话错误：文件名不可为空");
    EXPECT_EQ(*conv.push_file(FileOffer{"a.bin", 10, 1}, 104), 2u);
    EXPECT_EQ(conv.push_notice(3, 105), 3u);

    const auto& items = conv.timeline();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(std::get<TextContent>(items[0].content).text, "hi");
    EXPECT_EQ(items[0].sender, participant(1).device_id);
    EXPECT_EQ(items[0].ts, 100u);
    EXPECT_EQ(items[1].state, ItemState::pending());
    // A notice is done as soon as it is added, while a file waits as pending.
    EXPECT_EQ(items[2].state, ItemState::done());
    EXPECT_EQ(conv.file_count(), 1u);
}

TEST(Conversation, OfflineQueueAndOutstandingCount) {
    Conversation conv = conversation();
    auto a = *conv.push_text("a", 1);
    conv.push_notice(1, 2);
    auto f = *conv.push_file(FileOffer{"f", 1, 1}, 3);
    auto b = *conv.push_text("b", 4);
    ASSERT_TRUE(conv.set_state(b, ItemState::in_flight()));
    EXPECT_EQ(conv.outstanding_count(), 3u);  // the notice never counts

    // Only pending items are queued, in timeline order: b is already in flight and the notice is
    // done. A second call therefore finds nothing.
    EXPECT_EQ(conv.queue_offline(), (std::vector<std::uint64_t>{a, f}));
    EXPECT_TRUE(conv.queue_offline().empty());
    auto queued = conv.pending_offline();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].get().seq, a);
    EXPECT_EQ(queued[1].get().seq, f);
    // Queued items still count as outstanding: a and f are offline and b is in flight, which makes
    // 3.
    EXPECT_EQ(conv.outstanding_count(), 3u);

    ASSERT_TRUE(conv.set_state(a, ItemState::done()));
    ASSERT_TRUE(conv.set_state(f, ItemState::failed("对端离线")));
    ASSERT_TRUE(conv.set_state(b, ItemState::done()));
    // A failed item is settled just like a delivered one and leaves the count.
    EXPECT_EQ(conv.outstanding_count(), 0u);
    // Index 2 is f, because the notice takes index 1.
    EXPECT_EQ(conv.timeline()[2].state.reason, "对端离线");

    auto missing = conv.set_state(99, ItemState::done());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "会话错误：消息 99 不存在");
}
