/*
 * Checks, mostly through tables of cases, how errors become text, which numbers KestroNumber
 * accepts, and how hex text turns into bytes and back. The expected strings are compared whole, so
 * a change of wording, punctuation or digits in a message fails here. Errors made from system
 * codes are compared by their detail, which carries no kind prefix; the number and factory cases
 * use display(), which puts that prefix in front.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/hex.h"
#include "core/identity.h"

using namespace kestro;

TEST(KestroError, DisplayTexts) {
    struct Case {
        KestroError err;
        const char* shown;
    } cases[] = {
        {KestroError::protocol("x"), "协议错误：x"},
        {KestroError::chunk("x"), "分块错误：x"},
        {KestroError::resume("x"), "续传错误：x"},
        {KestroError::pairing("x"), "配对错误：x"},
        {KestroError::sas_mismatch(), "安全告警：数值比对不一致，连接可能被中间人劫持，已中止配对"},
        {KestroError::discovery("x"), "发现错误：x"},
        {KestroError::session("x"), "会话错误：x"},
        {KestroError::policy("x"), "策略拒绝：x"},
        {KestroError::invalid_argument("x"), "参数非法：x"},
        {KestroError::io("x"), "I/O 错误：x"},
    };
    // sas_mismatch() takes no detail, so its whole text is fixed; the other kinds show a prefix
    // followed by the caller's "x".
    for (const auto& c : cases) EXPECT_EQ(c.err.display(), c.shown);
}

// Common causes read in Chinese with their number; others keep the system's
// own text and number.
TEST(KestroError, FromOsErrorIsIoWithSystemText) {
    struct Case {
        int err;
        const char* text;
    } cases[] = {
        {ENOENT, "文件或文件夹不存在"},
        {ECONNREFUSED, "对方拒绝连接（对方没有在这个端口接收）"},
        {ENOSPC, "磁盘空间不足"},
        {EROFS, "磁盘是只读的"},
    };
    // The number is the C library's own (ECONNREFUSED is 111 on Linux, 107
    // in the Windows C runtime).
    for (const auto& c : cases) {
        // The errno names differ in value between platforms, so the expected detail is built from
        // c.err at run time. On Linux ENOENT is 2, and its detail ends in "（错误码 2）".
        auto e = KestroError::from_errno(c.err);
        EXPECT_EQ(e.kind, ErrorKind::Io);
        EXPECT_EQ(e.detail, std::string(c.text) + "（错误码 " + std::to_string(c.err) + "）");
    }
    // EDOM stands for the codes without a Chinese text. The suffix differs too: " (os error N)" in
    // place of the Chinese one.
    auto other = KestroError::from_errno(EDOM);
    EXPECT_EQ(other.detail, std::generic_category().message(EDOM) + " (os error " + std::to_string(EDOM) + ")");
#if defined(_WIN32)
    // Windows' system category holds Win32 and Winsock codes: WSAETIMEDOUT.
    const int timed_out = 10060;
#else
    // The system category holds the same numbers on POSIX.
    const int timed_out = ETIMEDOUT;
#endif
    EXPECT_EQ(KestroError::from_error_code(std::error_code(timed_out, std::system_category())).detail,
              "连接超时，对方没有回应（错误码 " + std::to_string(timed_out) + "）");
}

// Two checks with separate messages: first the eight-digit range, then the reserved numbers.
// 10009999 is still reserved and 10010000 is accepted, which pins the upper edge of the low block.
// 33333333 and 99999999 are refused while 99999998, right beside the latter, passes.
TEST(KestroNumber, RangeAndReservedValues) {
    struct Case {
        std::uint32_t value;
        bool ok;
        const char* message;
    } cases[] = {
        {10000000, false, "参数非法：数字号 10000000 位于保留号段，不可分配"},
        {10009999, false, "参数非法：数字号 10009999 位于保留号段，不可分配"},
        {10010000, true, ""},
        {99999999, false, "参数非法：数字号 99999999 位于保留号段，不可分配"},
        {99999998, true, ""},
        {12345678, false, "参数非法：数字号 12345678 位于保留号段，不可分配"},
        {33333333, false, "参数非法：数字号 33333333 位于保留号段，不可分配"},
        {9999999, false, "参数非法：数字号必须为 10000000 ~ 99999999 之间的 8 位整数，实际 9999999"},
        {100000000, false, "参数非法：数字号必须为 10000000 ~ 99999999 之间的 8 位整数，实际 100000000"},
        {0, false, "参数非法：数字号必须为 10000000 ~ 99999999 之间的 8 位整数，实际 0"},
    };
    for (const auto& c : cases) {
        auto n = KestroNumber::make(c.value);
        EXPECT_EQ(n.has_value(), c.ok) << c.value;
        // Reads the error or the value only when the outcome was the expected one; a wrong outcome
        // has already been reported by the check above, and the loop goes on to the next case.
        if (!c.ok && !n) {
            EXPECT_EQ(n.error().display(), c.message);
        }
        if (c.ok && n) {
            EXPECT_EQ(n->value(), c.value);
        }
    }
}

// Blanks and hyphens may stand between digits, but underscores and letters may not. "00000001" has
// eight digits, so it passes the format check and then fails on range as the integer 1, which is
// why that message shows 1 without the zeros. The ideographic space is a separate literal because
// a hex escape would otherwise swallow the digits after it.
TEST(KestroNumber, ParseTable) {
    struct Case {
        const char* text;
        std::uint32_t value;  // 0: fails
        const char* message;
    } cases[] = {
        {"23456789", 23456789, ""},
        {"\t23-45 6789\n", 23456789, ""},
        {" 23 456 789 ", 23456789, ""},
        {"23-456 789", 23456789, ""},
        {"\xE3\x80\x80" "23456789", 23456789, ""},  // ideographic space trims
        {"1234567", 0, "参数非法：数字号格式非法：应为 8 位数字，实际 \"1234567\""},
        {"1234567a", 0, "参数非法：数字号格式非法：应为 8 位数字，实际 \"1234567a\""},
        {"23_456_789", 0, "参数非法：数字号格式非法：应为 8 位数字，实际 \"23_456_789\""},
        {"00000001", 0, "参数非法：数字号必须为 10000000 ~ 99999999 之间的 8 位整数，实际 1"},
        {"", 0, "参数非法：数字号格式非法：应为 8 位数字，实际 \"\""},
    };
    for (const auto& c : cases) {
        auto n = KestroNumber::parse(c.text);
        if (c.value != 0) {
            ASSERT_TRUE(n.has_value()) << c.text;
            EXPECT_EQ(n->value(), c.value);
        } else {
            ASSERT_FALSE(n.has_value()) << c.text;
            EXPECT_EQ(n.error().display(), c.message);
        }
    }
}

TEST(KestroNumber, Formatting) {
    auto n = KestroNumber::make(23456789).value();
    EXPECT_EQ(n.as_str(), "23456789");
    EXPECT_EQ(n.display(), "23456789");
    EXPECT_EQ(n.grouped(), "23 456 789");
}

TEST(Hex, RoundTripAndRejections) {
    Bytes b = {0x00, 0xAB, 0x10};
    EXPECT_EQ(to_hex(b), "00ab10");
    EXPECT_EQ(to_hex({}), "");
    EXPECT_EQ(from_hex("00AB10"), b);
    EXPECT_EQ(from_hex(" 00ab10 "), b);
    EXPECT_EQ(from_hex("00aB10"), b);
    // Empty text is a success with no bytes, distinct from the nullopt that an odd digit count or
    // a non-hex character gives.
    EXPECT_EQ(from_hex(""), Bytes{});
    EXPECT_EQ(from_hex("abc"), std::nullopt);
    EXPECT_EQ(from_hex("zz"), std::nullopt);
    EXPECT_EQ(from_hex("0g"), std::nullopt);
}
