// The documents folder kestro-cli takes its default root from must be the one
// the window gets from Qt, or the two hosts open different roots.
#include <gtest/gtest.h>

#include "cli/default_root.h"

namespace kestro::cli {
namespace {

TEST(DefaultRoot, DocumentsFolderFromTheUserDirsFile) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n", "/home/u/文档"},
        {"# comment\r\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\r\n", "/srv/docs"},
        {"XDG_DOCUMENTS_DIR=$HOME/Docs", "/home/u/Docs"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", ""},
        {"  XDG_DOCUMENTS_DIR=\"$HOME/x\"\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(documents_dir_from_user_dirs(c.text, "/home/u"), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace kestro::cli
