// UTF-8 validation, whose ASCII fast path skips eight bytes at a time: a bad
// or multi-byte sequence must be judged the same wherever it falls relative
// to those eight-byte steps.
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro {
namespace {

TEST(Utf8, ValidityDoesNotDependOnWhereTheSequenceFalls) {
    struct Case {
        const char* what;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"two-byte", "\xC3\xA9", true},
        {"three-byte", "\xE4\xBD\xA0", true},
        {"four-byte", "\xF0\x9F\x98\x80", true},
        {"lone continuation", "\x80", false},
        {"cut three-byte", "\xE4\xBD", false},
        {"overlong slash", "\xC0\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"byte FF", "\xFF", false},
    };
    for (const auto& c : cases) {
        for (std::size_t before = 0; before <= 17; ++before) {
            for (std::size_t after : {0u, 1u, 9u}) {
                std::string s = std::string(before, 'a') + c.bytes + std::string(after, 'b');
                EXPECT_EQ(is_valid_utf8(s), c.valid) << c.what << " after " << before << " bytes";
                // Cut at the end of the text, a sequence is incomplete.
                if (c.valid && c.bytes.size() > 1 && after == 0) {
                    EXPECT_FALSE(is_valid_utf8(s.substr(0, s.size() - 1))) << c.what << " cut, " << before;
                }
            }
        }
    }
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8(std::string(1000, 'x') + "你好" + std::string(1000, 'y')));
}

}  // namespace
}  // namespace kestro
