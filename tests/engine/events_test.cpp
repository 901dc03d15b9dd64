#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core/text.h"
#include "engine/events.h"
#include "engine/json.h"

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

TEST(EngineEvents, AnAnswerSettlesOnlyTheQuestionItNames) {
    std::condition_variable_any signal;
    std::atomic<bool> stop{false};
    const auto slice = std::chrono::milliseconds(200);
    const auto brief = std::chrono::milliseconds(50);
    Questions q;
    // Nothing is on display: an answer has nothing to answer.
    EXPECT_EQ(q.answer(std::nullopt, true, signal), Answered::NoneOpen);
    EXPECT_EQ(q.answer("111 111", true, signal), Answered::NoneOpen);

    // A stranger's comparison opened first; the person looks at the newer
    // code and says yes to it. The yes reaches that one only.
    auto stranger = q.ask("111 111");
    auto shown = q.ask("222 222");
    EXPECT_EQ(q.answer(std::nullopt, true, signal), Answered::Ambiguous);
    EXPECT_EQ(q.answer("222222", true, signal), Answered::Taken);
    EXPECT_EQ(q.wait(shown, signal, stop, std::chrono::seconds(1), slice), Verdict::Yes);
    EXPECT_EQ(q.wait(stranger, signal, stop, brief, slice), Verdict::TimedOut);
    // Both are closed now; a late answer is refused, not kept for the next.
    auto third = q.ask("333 333");
    EXPECT_EQ(q.answer("222 222", true, signal), Answered::NotOpen);
    EXPECT_EQ(q.wait(third, signal, stop, brief, slice), Verdict::TimedOut);

    // With one question open an unnamed answer still works.
    auto fourth = q.ask("444 444");
    std::thread answerer([&] {
        std::this_thread::sleep_for(brief);
        q.answer(std::nullopt, false, signal);
    });
    EXPECT_EQ(q.wait(fourth, signal, stop, std::chrono::seconds(10), slice), Verdict::No);
    answerer.join();

    // The peer hanging up ends the wait without an answer.
    auto fifth = q.ask("555 555");
    EXPECT_EQ(q.wait(fifth, signal, stop, std::chrono::seconds(600), slice, [] { return true; }), Verdict::PeerLeft);
    EXPECT_EQ(q.answer("555 555", true, signal), Answered::NoneOpen);

    auto sixth = q.ask("666 666");
    std::thread stopper([&] {
        std::this_thread::sleep_for(brief);
        stop = true;  // no notify: the 200 ms slice must notice it
    });
    EXPECT_EQ(q.wait(sixth, signal, stop, std::chrono::seconds(600), slice), Verdict::Stopped);
    stopper.join();
}

namespace {

// A JSON text is valid when it parses as one object whose strings hold
// only whole UTF-8 characters; a small checker is enough for these shapes.
bool valid_flat_object(const std::string& s) {
    if (!kestro::is_valid_utf8(s) || s.size() < 2 || s.front() != '{' || s.back() != '}') return false;
    bool in_string = false;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        char c = s[i];
        if (in_string) {
            if (c == '\\') {
                if (++i >= s.size() - 1) return false;
                if (std::string_view("\"\\/bfnrtu").find(s[i]) == std::string_view::npos) return false;
            } else if (c == '"') {
                in_string = false;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
        } else if (c == '"') {
            in_string = true;
        }
    }
    return !in_string;
}

}  // namespace

TEST(EngineEvents, JsonInEventsIsShortenedInsideItsStrings) {
    std::string chinese;
    for (int i = 0; i < 160; ++i) chinese += "中";
    struct Case {
        std::string name;
        std::string content;
    } cases[] = {
        {"小王", chinese},                                   // 480 bytes of text alone
        {std::string(300, 'n'), std::string(300, '"')},       // escapes double the content
        {std::string(700, 'x'), "hi"},                        // a peer's over-long name
        {"名\n字", std::string(2000, '\x01')},               // six bytes per escaped control
    };
    for (const auto& c : cases) {
        std::string json = text_json(std::string(32, 'a'), c.name, c.content);
        SCOPED_TRACE(json.substr(0, 80));
        EXPECT_LE(json.size(), kEventTextMax);
        EXPECT_TRUE(valid_flat_object(json));
        EXPECT_EQ(json.rfind("{\"device_id\":\"" + std::string(32, 'a') + "\",\"name\":\"", 0), 0u);
        EXPECT_NE(json.find("\",\"ts\":"), std::string::npos);
        // What goes through the event record arrives whole.
        auto ev = make_event(EventKind::MessageReceived, json, "", 0, 0);
        EXPECT_EQ(std::string(ev.text), json);
    }
    // Short enough: untouched, no ellipsis.
    std::string small = peer_json(std::string(32, 'b'), "乙机", "10.0.0.2:47811");
    EXPECT_EQ(small, "{\"device_id\":\"" + std::string(32, 'b') +
                         "\",\"name\":\"乙机\",\"addr\":\"10.0.0.2:47811\",\"fingerprint\":\"bbbb-bbbb\"}");
    // The message keeps as much of itself as fits and says it was cut.
    std::string cut = text_json(std::string(32, 'a'), "小王", chinese);
    auto start = cut.find("\"content\":\"") + 11;
    auto end = cut.find("\",\"ts\"");
    std::string kept = cut.substr(start, end - start);
    EXPECT_TRUE(kept.ends_with("…"));
    EXPECT_TRUE(chinese.starts_with(kept.substr(0, kept.size() - 3)));
    EXPECT_GT(kept.size(), 400u);
}
