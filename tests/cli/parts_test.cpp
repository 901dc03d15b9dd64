// The small parts of kestro-cli in process: the JSON reader and escaper, the
// friend look-up, argument parsing and the progress line.
#include <gtest/gtest.h>

#include "cli/args.h"
#include "cli/friend_list.h"
#include "cli/json.h"
#include "cli/output.h"

using namespace kestro::cli;

TEST(JsonReader, ReadsWhatTheEngineWrites) {
    // Shaped like kestro_gui_friends_json with one friend.
    auto v = parse_json(
        R"([{"device_id":"3fa90c1d","name":"a\"b\tc\u0001\\","addr":"10.0.0.2:47811","fingerprint":"3fa9-0c1d",)"
        R"("paired_ms":1765500000123,"last":{"text":"你好/\n","ts":0,"kind":"text"}}])");
    ASSERT_TRUE(v) << v.error();
    ASSERT_EQ(v->array().size(), 1u);
    const JsonValue& f = v->array()[0];
    EXPECT_EQ(f.text("name"), std::string("a\"b\tc\x01\\"));
    EXPECT_EQ(f.integer("paired_ms"), 1765500000123);
    EXPECT_EQ(f["last"].text("text"), "你好/\n");
    EXPECT_EQ(f["last"].integer("ts"), 0);
    EXPECT_TRUE(f["missing"].is_null());
    EXPECT_EQ(f.text("missing"), "");
}

TEST(JsonReader, ScalarsEscapesAndBlanks) {
    struct Case {
        const char* text;
        std::string expected_string;
    };
    const Case strings[] = {
        {R"("\u00e9\u4e2d")", "\xc3\xa9\xe4\xb8\xad"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // a surrogate pair is one character
        {R"(  "\/\b\f\r"  )", "/\b\f\r"},
        {R"("")", ""},
    };
    for (const auto& c : strings) {
        auto v = parse_json(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error();
        EXPECT_EQ(v->str(), c.expected_string) << c.text;
    }
    auto nums = parse_json("[0,-1,2.5,1e3,4294967296,true,false,null,{},[]]");
    ASSERT_TRUE(nums) << nums.error();
    const auto& a = nums->array();
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(a[0].num(), 0);
    EXPECT_EQ(a[1].num(), -1);
    EXPECT_EQ(a[2].num(), 2.5);
    EXPECT_EQ(a[3].num(), 1000);
    EXPECT_EQ(a[4].num(), 4294967296.0);
    EXPECT_TRUE(a[5].boolean());
    EXPECT_TRUE(a[6].is_bool() && !a[6].boolean());
    EXPECT_TRUE(a[7].is_null());
    EXPECT_TRUE(a[8].is_object() && a[8].object().empty());
    EXPECT_TRUE(a[9].is_array() && a[9].array().empty());
}

TEST(JsonReader, RefusesMalformedText) {
    const char* bad[] = {
        "",           "[",          "[1,]",        "{\"a\"}",    "{\"a\":1,}",  "{a:1}",
        "\"abc",      "\"a\nb\"",   "\"\\x\"",     "\"\\u12\"",  "\"\\ud800\"", "\"\\udc00\"",
        "01",         "1.",         "-",           "1e",         "tru",         "[1] 2",
        "nul",        "{\"a\":1 \"b\":2}",
    };
    for (const char* text : bad) EXPECT_FALSE(parse_json(text)) << text;
    // Deep nesting is refused instead of exhausting the stack.
    EXPECT_FALSE(parse_json(std::string(100000, '[')));
    EXPECT_TRUE(parse_json(std::string(60, '[') + std::string(60, ']')));
}

TEST(JsonQuote, EscapesControlsAndReadsBack) {
    EXPECT_EQ(json_quote("a\"b\\c\n\t\r\x01/é"), "\"a\\\"b\\\\c\\n\\t\\r\\u0001/é\"");
    const std::string samples[] = {"", "plain", "引号\"与\\反斜杠", std::string("nul\0mid", 7), "\x1f\x7f"};
    for (const auto& s : samples) {
        auto v = parse_json(json_quote(s));
        ASSERT_TRUE(v) << v.error();
        EXPECT_EQ(v->str(), s);
    }
}

TEST(FindFriend, ByIdFingerprintOrUniqueName) {
    auto list = parse_friends(
        R"([{"device_id":"aaaa1111bbbb2222cccc3333dddd4444","name":"甲","addr":"","fingerprint":"aaaa-1111","paired_ms":1,"last":{"text":"","ts":0,"kind":""}},)"
        R"({"device_id":"eeee5555ffff6666aaaa7777bbbb8888","name":"乙","addr":"10.0.0.3:47811","fingerprint":"eeee-5555","paired_ms":2,"last":{"text":"hi","ts":5,"kind":"text"}},)"
        R"({"device_id":"12345678123456781234567812345678","name":"乙","addr":"","fingerprint":"1234-5678","paired_ms":3,"last":{"text":"","ts":0,"kind":""}}])");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[1].addr, "10.0.0.3:47811");
    EXPECT_EQ((*list)[1].last_text, "hi");
    EXPECT_EQ((*list)[1].last_ts, 5);

    EXPECT_EQ(find_friend(*list, "甲")->device_id, "aaaa1111bbbb2222cccc3333dddd4444");
    EXPECT_EQ(find_friend(*list, "EEEE5555FFFF6666AAAA7777BBBB8888")->name, "乙");
    EXPECT_EQ(find_friend(*list, "1234-5678")->device_id, "12345678123456781234567812345678");
    auto twice = find_friend(*list, "乙");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "有 2 位好友符合「乙」，请改用设备 ID 或指纹");
    auto none = find_friend(*list, "丙");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "找不到这位好友：丙");
    EXPECT_FALSE(find_friend(*list, ""));
    EXPECT_FALSE(parse_friends("{}"));
}

TEST(ParseArgs, OptionsAnywhereAndTheirValues) {
    auto o = parse_args({"send", "--yes", "bob", "--data-root=/d", "a.txt", "--json", "b.txt"});
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->command, Command::Send);
    EXPECT_EQ(o->operands, (std::vector<std::string>{"bob", "a.txt", "b.txt"}));
    EXPECT_EQ(o->data_root, "/d");
    EXPECT_TRUE(o->yes && o->json);

    auto l = parse_args({"listen"});
    ASSERT_TRUE(l);
    EXPECT_EQ(l->port, 47811);
    EXPECT_EQ(parse_args({"listen", "--port=0"})->port, 0);
    EXPECT_EQ(parse_args({"scan"})->seconds, 10);
    EXPECT_EQ(parse_args({"scan", "--seconds", "3"})->seconds, 3);

    // After "--" a text may start with a dash.
    auto m = parse_args({"msg", "bob", "--", "-5", "--json"});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->operands, (std::vector<std::string>{"bob", "-5", "--json"}));
    EXPECT_FALSE(m->json);

    EXPECT_EQ(parse_args({"id", "--help"})->command, Command::Help);
}

TEST(Output, SizesDurationsAndProgressLine) {
    EXPECT_EQ(human_bytes(0), "0 B");
    EXPECT_EQ(human_bytes(1023), "1023 B");
    EXPECT_EQ(human_bytes(1536), "1.5 KiB");
    EXPECT_EQ(human_bytes(5 * 1024 * 1024), "5.0 MiB");
    EXPECT_EQ(human_duration(5), "0:05");
    EXPECT_EQ(human_duration(3725), "1:02:05");
    EXPECT_EQ(progress_line("big.bin", 5 << 20, 10 << 20, 5.0),
              "big.bin  50% [############............] 1.0 MiB/s 剩余 0:05");
    // Nothing moved yet: no rate, no estimate, no division by zero.
    EXPECT_EQ(progress_line("x", 0, 100, 0.0), "x   0% [........................] 0 B/s 剩余 --:--");
    EXPECT_EQ(progress_line("empty", 0, 0, 1.0), "empty 100% [########################] 0 B/s 剩余 --:--");
}

TEST(Output, EventAsJsonLine) {
    Event ev{KESTRO_EVENT_FILE_DONE, 12, 1, "名\"字", "/d/x\n"};
    EXPECT_EQ(event_json_line(ev),
              R"({"kind":5,"name":"FileDone","value1":12,"value2":1,"text":"名\"字","detail":"/d/x\n"})");
    auto back = parse_json(event_json_line(Event{99, 0, 0, "", ""}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->text("name"), "Unknown");
}

TEST(ShownOnTerminal, ControlsBecomeVisibleEscapes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"普通 text\twith tab \\ backslash", "普通 text\twith tab \\ backslash"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"line\r\nfake line", "line\\r\\nfake line"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"c1 \xc2\x9b" "31m and \xc2\x85", "c1 \\u009b31m and \\u0085"},
        {"\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},  // no-break space and (c) are text
        {"abc\xe2\x80\xaetxt.exe \xe2\x81\xa6x\xe2\x81\xa9", "abc\\u202etxt.exe \\u2066x\\u2069"},
        {"\xe2\x80\x9c" "quoted" "\xe2\x80\x9d", "\xe2\x80\x9c" "quoted" "\xe2\x80\x9d"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(c.in), c.out) << c.in;
}
