// Received file names at and beyond the file system's 255-byte limit.
// They land (shortened only when they must be), and never through a part
// file name the system refuses.
#include <gtest/gtest.h>

#include "core/classify.h"
#include "core/storage.h"
#include "core/text.h"
#include "scripted_peer.h"
#include "tests/support/netns.h"

using namespace kestro;
using namespace kestro::test;

namespace {

// `bytes` long: a CJK run (3 bytes each) padded with ASCII, then ".txt".
std::string name_of(std::size_t bytes, char pad) {
    std::string stem;
    while (stem.size() + 3 + 4 <= bytes && stem.size() < 120) stem += "文";
    while (stem.size() + 4 < bytes) stem += pad;
    return stem + ".txt";
}

}  // namespace

TEST(LongNames, PartFileNamesStayWithinTheLimitAndApart) {
    for (std::size_t n : {240u, 244u, 245u, 250u, 255u}) {
        fs::path a = fs::path("/r") / path_from_utf8(name_of(n, 'a'));
        fs::path b = fs::path("/r") / path_from_utf8(name_of(n, 'b'));
        fs::path part = part_path_for(a);
        EXPECT_LE(path_to_utf8(part.filename()).size(), kMaxNameBytes) << n;
        EXPECT_EQ(part.parent_path(), a.parent_path());
        EXPECT_NE(part, a);
        EXPECT_NE(part, part_path_for(b)) << n;
        EXPECT_EQ(part, part_path_for(a));
    }
}

TEST(LongNames, NumberedNamesAreShortenedAtACharacterBoundary) {
    const std::string long_one = name_of(255, 'x');
    fs::path taken = fs::path("/r") / path_from_utf8(long_one);
    fs::path next = unique_within(taken, [&](const fs::path& p) { return p == taken; });
    std::string name = path_to_utf8(next.filename());
    EXPECT_LE(name.size(), kMaxNameBytes);
    EXPECT_TRUE(name.ends_with(" (1).txt")) << name;
    // A name that fits keeps its extension when its stem is cut.
    std::string foreign;
    for (int i = 0; i < 200; ++i) foreign += "长";
    std::string fitted = fit_name(foreign + ".pdf");
    EXPECT_LE(fitted.size(), kMaxNameBytes);
    EXPECT_TRUE(fitted.ends_with("长.pdf")) << fitted;
    EXPECT_EQ(fitted, to_valid_utf8(fitted));
}

TEST(LongNames, AFriendsFilesWithNamesUpToTheLimitLand) {
    KESTRO_REQUIRE_NETNS();
    TempDir t;
    fs::path root = t.path() / "b";
    ScriptedPeer peer{"长名字"};
    { TestEngine first(root); }
    peer.write_into_book(root, "");
    TestEngine b(root);
    peer.trust(b.device_id(), root, "");
    uint16_t port = b.listen();

    const std::vector<std::string> names = {name_of(245, 'a'), name_of(250, 'b'), name_of(255, 'c'),
                                            name_of(255, 'c')};
    auto opened = connect_as_friend(peer, port);
    ASSERT_TRUE(opened) << opened.error().display();
    ASSERT_TRUE(send_batch_start(opened->session, static_cast<std::uint32_t>(names.size())));
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(send_file_part(opened->session, names[i], "content " + std::to_string(i)));
    }
    auto done = b.wait_for(KESTRO_EVENT_BATCH_DONE);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->value1, static_cast<std::int64_t>(names.size()));
    fs::path docs = root / path_from_utf8("文档");
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(read_file(docs / path_from_utf8(names[i])), "content " + std::to_string(i)) << names[i].size();
    }
    // The second file of the longest name lands beside the first, numbered.
    auto landed = landed_files(root);
    EXPECT_EQ(landed.size(), names.size());
    for (const auto& p : landed) EXPECT_LE(path_to_utf8(p.filename()).size(), kMaxNameBytes);
}
