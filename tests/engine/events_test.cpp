#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "engine/events.h"

using namespace kestro::engine;

TEST(EngineEvents, TextsAreCutAtCharacterBoundaries) {
    std::string ascii(600, 'a');
    auto ev = make_event(EventKind::Notice, ascii, "", 0, 0);
    EXPECT_EQ(std::strlen(ev.text), 511u);
    // 510 ASCII bytes then a three-byte character straddling the limit.
    std::string cjk = std::string(510, 'a') + "汉";
    ev = make_event(EventKind::Notice, cjk, std::string(2000, 'd'), 1, 2);
    EXPECT_EQ(std::string(ev.text), std::string(510, 'a'));
    EXPECT_EQ(std::strlen(ev.detail), 1023u);
    for (std::size_t i = 511; i < sizeof ev.text; ++i) ASSERT_EQ(ev.text[i], '\0');
    EXPECT_EQ(ev.value1, 1);
    EXPECT_EQ(ev.value2, 2);
}

TEST(EngineEvents, QueueKeepsNewest4096) {
    EventQueue q;
    for (int i = 0; i < 4097; ++i) q.push(make_event(EventKind::Progress, "", "", i, 0));
    EXPECT_EQ(q.size(), 4096u);
    KestroEvent ev;
    ASSERT_TRUE(q.pop(ev));
    EXPECT_EQ(ev.value1, 1);
}

TEST(EngineEvents, AnswerSlotRecordsOnceAndWaitEndsOnStop) {
    std::condition_variable_any signal;
    std::atomic<bool> stop{false};
    AnswerSlot slot;
    EXPECT_TRUE(slot.submit(true, signal));
    EXPECT_FALSE(slot.submit(false, signal));
    EXPECT_EQ(slot.wait(signal, stop, std::chrono::seconds(1), std::chrono::milliseconds(200)), 1);

    slot.reset();
    std::thread answerer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        slot.submit(false, signal);
    });
    EXPECT_EQ(slot.wait(signal, stop, std::chrono::seconds(10), std::chrono::milliseconds(200)), 0);
    answerer.join();

    slot.reset();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;  // no notify: the 200 ms slice must notice it
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(slot.wait(signal, stop, std::chrono::seconds(600), std::chrono::milliseconds(200)), kNoAnswer);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    stopper.join();
}
