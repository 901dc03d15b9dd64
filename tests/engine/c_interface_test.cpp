/*
 * Checks, across the C boundary, that a failed call leaves its error text with the calling thread
 * alone, and that data root paths map to fixed result codes.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "engine/kestro.h"

namespace {
std::string last_error_text() {
    char* e = kestro_last_error();
    std::string s = e ? e : "<none>";
    kestro_string_free(e);
    return s;
}
}  // namespace

TEST(CInterface, LastErrorIsPerThreadAndSurvivesReads) {
    EXPECT_EQ(kestro_check_data_root("relative"), -3);
    std::string mine = last_error_text();
    EXPECT_EQ(mine, "策略拒绝：数据目录必须使用绝对路径，且不得位于系统盘。");
    std::string theirs;
    // The new thread has made no failing call itself, and join makes theirs ready to read.
    std::thread([&] { theirs = last_error_text(); }).join();
    EXPECT_EQ(theirs, "<none>");
    EXPECT_EQ(last_error_text(), mine);
}

// An absolute root off the system drive, in the form of the system the test runs on.
#if defined(_WIN32)
constexpr const char* kGoodRoot = "D:\\KestroData";
#else
constexpr const char* kGoodRoot = "/home/u/KestroData";
#endif

TEST(CInterface, CheckDataRootCodes) {
    struct Case {
        const char* path;
        int code;
    } cases[] = {
        {nullptr, -2}, {"\xc3\x28", -2}, {"C:\\x", -3}, {"\\\\?\\c:\\x", -3}, {"D:x", -3},
        {kGoodRoot, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(kestro_check_data_root(c.path), c.code) << (c.path ? c.path : "null");
}
