// The friend book and the chat log: file formats, damaged files, capacity, saving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "core/friends.h"
#include "core/hex.h"
#include "tests/support/temp_dir.h"

using namespace kestro;
using kestro::test::read_file;
using kestro::test::TempDir;
using kestro::test::write_file;

namespace {

const std::string kHeader = "# Kestro 好友簿：设备标识 / 显示名 / 最近地址 / 身份公钥 / 配对时间\n";

Friend make_friend(std::string id, std::string name, std::uint64_t paired = 1) {
    return Friend{.device_id = std::move(id), .name = std::move(name), .addr = "10.0.0.2:47811",
                  .public_key = "ab01", .paired_ms = paired};
}

ChatMsg make_msg(std::string peer, std::string text, std::uint64_t ts, ChatSide side = ChatSide::Me,
                 ChatKind kind = ChatKind::Text) {
    return ChatMsg{.peer = std::move(peer), .side = side, .kind = kind, .text = std::move(text),
                   .state = "sent", .ts = ts};
}

std::string hex(const std::string& s) { return to_hex(as_bytes(s)); }

}  // namespace

TEST(FriendBook, SaveWritesTheExactFormatAndRoundTripsHostileTexts) {
    TempDir dir;
    fs::path path = dir.path() / ".kestro" / "social" / "friends.txt";  // folders are created
    FriendBook book;
    Friend tricky{.device_id = "00112233445566778899aabbccddeeff",
                  .name = "小\t王\n办公室\r 🙂 ",
                  .addr = "192.168.1.20:47811",
                  .public_key = "0123abcd",
                  .paired_ms = 1700000000123};
    book.upsert(tricky);
    book.upsert(make_friend("b", ""));
    ASSERT_TRUE(book.save(path));

    EXPECT_EQ(read_file(path), kHeader + "00112233445566778899aabbccddeeff\t" + hex(tricky.name) + "\t" +
                                   hex("192.168.1.20:47811") + "\t0123abcd\t1700000000123\n" + "b\t\t" +
                                   hex("10.0.0.2:47811") + "\tab01\t1\n");
    FriendBook loaded = FriendBook::load(path);
    EXPECT_EQ(loaded.friends(), book.friends());
    EXPECT_FALSE(fs::exists(fs::path(path) += ".tmp"));
}

TEST(FriendBook, LoaderSkipsMalformedLinesAndKeepsTheRest) {
    TempDir dir;
    fs::path path = dir.path() / "friends.txt";
    write_file(path, kHeader +
                         "four\t" + hex("n") + "\t" + hex("a") + "\tkey\n" +                  // 4 fields
                         "alpha\t" + hex("A") + "\t" + hex("x") + "\tk1\t12x\n" +              // bad number
                         "neg\t" + hex("N") + "\t\tk\t-5\n" +                                 // sign
                         "\n   \n# a comment line\n" +                                         // ignored
                         "plus\t" + hex("P") + "\t\tk\t+42\textra\tfields\r\n" +               // accepted
                         "badhex\tzz\t" + hex("a\xff") + "\tk\t7   \n" +                       // not hex; bad byte
                         "broken\xff\t" + hex("B") + "\t\tk\t1\n" +                           // raw bad byte
                         "dup\t" + hex("first") + "\t\tk\t1\n" + "dup\t" + hex("second") + "\t\tk\t2");
    FriendBook book = FriendBook::load(path);
    ASSERT_EQ(book.size(), 5u);
    EXPECT_EQ(book.friends()[0], (Friend{"plus", "P", "", "k", 42}));
    // A field that is not hex is emptied; an invalid UTF-8 byte costs only
    // itself (replaced by U+FFFD), never the friend.
    EXPECT_EQ(book.friends()[1], (Friend{"badhex", "", "a\uFFFD", "k", 7}));
    EXPECT_EQ(book.friends()[2], (Friend{"broken\uFFFD", "B", "", "k", 1}));
    EXPECT_EQ(book.get("dup")->name, "first");
    EXPECT_EQ(book.friends()[4].name, "second");
    EXPECT_FALSE(book.get("alpha"));

    EXPECT_TRUE(FriendBook::load(dir.path() / "missing.txt").empty());
}

// Books written before protocol versions existed have five fields and mean
// version 1; a friend held to 2 gets a sixth field, which older loaders
// ignore, and a friend at 1 is written exactly as before.
TEST(FriendBook, ProtocolVersionIsAnOptionalSixthField) {
    TempDir dir;
    fs::path path = dir.path() / "friends.txt";
    write_file(path, kHeader + "old\t" + hex("O") + "\t\tk\t5\n" + "new\t" + hex("N") + "\t\tk\t6\t2\n" +
                         "junk\t" + hex("J") + "\t\tk\t7\tzwei\n" + "zero\t" + hex("Z") + "\t\tk\t8\t0\n");
    FriendBook book = FriendBook::load(path);
    ASSERT_EQ(book.size(), 4u);
    EXPECT_EQ(book.get("old")->proto, 1);
    EXPECT_EQ(book.get("new")->proto, 2);
    EXPECT_EQ(book.get("junk")->proto, 1);
    EXPECT_EQ(book.get("zero")->proto, 1);

    ASSERT_TRUE(book.save(path));
    EXPECT_EQ(read_file(path), kHeader + "old\t" + hex("O") + "\t\tk\t5\n" + "new\t" + hex("N") +
                                   "\t\tk\t6\t2\n" + "junk\t" + hex("J") + "\t\tk\t7\n" + "zero\t" + hex("Z") +
                                   "\t\tk\t8\n");
    EXPECT_EQ(FriendBook::load(path).friends(), book.friends());
}

TEST(FriendBook, UpsertKeepsPositionAndRemoveTakesEveryCopy) {
    FriendBook book;
    EXPECT_TRUE(book.upsert(make_friend("a", "A")));
    EXPECT_TRUE(book.upsert(make_friend("b", "B")));
    EXPECT_TRUE(book.upsert(make_friend("c", "C")));
    EXPECT_FALSE(book.upsert(make_friend("a", "A2", 9)));
    ASSERT_EQ(book.size(), 3u);
    EXPECT_EQ(book.friends()[0].name, "A2");
    EXPECT_EQ(book.friends()[0].paired_ms, 9u);

    EXPECT_FALSE(book.remove("zzz"));
    EXPECT_TRUE(book.remove("b"));
    ASSERT_EQ(book.size(), 2u);
    EXPECT_EQ(book.friends()[1].device_id, "c");
}

TEST(FriendBook, EmptyBookSavesTheHeaderOnly) {
    TempDir dir;
    ASSERT_TRUE(FriendBook().save(dir.path() / "friends.txt"));
    EXPECT_EQ(read_file(dir.path() / "friends.txt"), kHeader);
}

TEST(ChatLog, SaveFormatAndRoundTrip) {
    TempDir dir;
    fs::path path = dir.path() / "chat.log";
    ChatLog log;
    log.append(make_msg("p1", "你好\tworld\n第二行", 10));
    log.append(ChatMsg{"p2", ChatSide::Peer, ChatKind::File, "报告.pdf", "delivered", 11});
    log.append(ChatMsg{"p1", ChatSide::Peer, ChatKind::Notice, "已成为好友（0a0b0c0d）", "ok", 12});
    // A received file keeps where it landed in a seventh field; lines
    // without a path keep the six fields older versions wrote and read.
    log.append(ChatMsg{"p2", ChatSide::Peer, ChatKind::File, "图.png", "delivered", 13, "/数据/图片/图.png"});
    ASSERT_TRUE(log.save(path));
    EXPECT_EQ(read_file(path), "p1\tme\ttext\tsent\t" + hex("你好\tworld\n第二行") + "\t10\n" +
                                   "p2\tpeer\tfile\tdelivered\t" + hex("报告.pdf") + "\t11\n" +
                                   "p1\tpeer\tnotice\tok\t" + hex("已成为好友（0a0b0c0d）") + "\t12\n" +
                                   "p2\tpeer\tfile\tdelivered\t" + hex("图.png") + "\t13\t" +
                                   hex("/数据/图片/图.png") + "\n");
    ChatLog loaded = ChatLog::load(path);
    EXPECT_EQ(loaded.messages(), log.messages());
    // Loaded entries are saved in their canonical form again.
    EXPECT_EQ(loaded.serialize(), log.serialize());

    ASSERT_TRUE(ChatLog().save(path));
    EXPECT_EQ(read_file(path), "");
}

TEST(ChatLog, LoaderSkipsMalformedLines) {
    TempDir dir;
    fs::path path = dir.path() / "chat.log";
    std::string t = hex("hi");
    write_file(path, "a\tMe\ttext\tsent\t" + t + "\t1\n" +        // side is case-sensitive
                         "a\tme\timage\tsent\t" + t + "\t2\n" +     // unknown kind
                         "a\tme\ttext\tsent\t" + t + "\n" +         // five fields
                         "a\tme\ttext\tsent\t" + t + "\t3 \n" +     // trailing blank is not trimmed
                         "a\tme\ttext\tsent\t" + t + "\tx\n" +      // bad number
                         "\n" +
                         "b\tpeer\tfile\t\tnot-hex\t4\textra\r\n" + // kept, text emptied
                         "c\tme\tnotice\tok\t" + t + "\t+5\n" +    // a leading plus is a number
                         "d\tme\ttext\tok\t" + t + "\t6");          // no final line feed: torn
    ChatLog log = ChatLog::load(path);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log.messages()[0], (ChatMsg{"b", ChatSide::Peer, ChatKind::File, "", "", 4}));
    EXPECT_EQ(log.messages()[1], (ChatMsg{"c", ChatSide::Me, ChatKind::Notice, "hi", "ok", 5}));
    EXPECT_EQ(ChatLog::load(dir.path() / "none.log").size(), 0u);
}

TEST(ChatLog, CapKeepsTheNewest4000) {
    TempDir dir;
    ChatLog log;
    for (std::uint64_t i = 1; i <= 4001; ++i) log.append(make_msg(i % 2 ? "odd" : "even", "m", i));
    ASSERT_EQ(log.size(), 4000u);
    EXPECT_EQ(log.messages().front().ts, 2u);
    EXPECT_EQ(log.messages().back().ts, 4001u);
    ASSERT_TRUE(log.save(dir.path() / "chat.log"));
    ChatLog loaded = ChatLog::load(dir.path() / "chat.log");
    EXPECT_EQ(loaded.size(), 4000u);
    EXPECT_EQ(loaded.messages().front().ts, 2u);
}

// A file longer than the capacity (written by hand, or by an older version)
// costs no more memory than a full log: the newest kCapacity entries load,
// and the next save writes exactly those.
TEST(ChatLog, LoadKeepsTheNewestCapacity) {
    TempDir dir;
    fs::path path = dir.path() / "chat.log";
    std::string content;
    const std::size_t total = 3 * ChatLog::kCapacity + 5;
    for (std::size_t i = 0; i < total; ++i) {
        content += "p\tme\ttext\tsent\t" + hex("x" + std::to_string(i)) + "\t" + std::to_string(i) + "\n";
    }
    write_file(path, content);
    ChatLog log = ChatLog::load(path);
    ASSERT_EQ(log.size(), ChatLog::kCapacity);
    EXPECT_EQ(log.messages().front().ts, total - ChatLog::kCapacity);
    EXPECT_EQ(log.messages().back().text, "x" + std::to_string(total - 1));
    log.append(make_msg("p", "y", 99999));
    EXPECT_EQ(log.size(), ChatLog::kCapacity);
    ASSERT_TRUE(log.save(path));
    EXPECT_EQ(read_file(path), log.serialize());
}

// A line longer than any this program writes is skipped without being held
// whole; the lines around it load.
TEST(ChatLog, OverlongLineIsSkipped) {
    TempDir dir;
    fs::path path = dir.path() / "chat.log";
    const std::string before = "p\tme\ttext\tsent\t" + hex("a") + "\t1\n";
    const std::string after = "p\tme\ttext\tsent\t" + hex("b") + "\t2\n";
    const std::string huge = "p\tme\ttext\tsent\t" + std::string(40u << 20, '6') + "\t3\n";
    write_file(path, before + huge + after);
    ChatLog log = ChatLog::load(path);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log.messages()[0].text, "a");
    EXPECT_EQ(log.messages()[1].text, "b");
}

// One bad byte in a message (inside its hex text, or raw in the line) keeps
// the message, with that byte replaced.
TEST(ChatLog, InvalidUtf8KeepsTheRecord) {
    TempDir dir;
    fs::path path = dir.path() / "chat.log";
    write_file(path, "p\tpeer\ttext\tdelivered\t" + hex("你好\xff!") + "\t5\n" +
                         "q\xfe\tme\tfile\tsent\t" + hex("f.txt") + "\t6\n");
    ChatLog log = ChatLog::load(path);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log.messages()[0], (ChatMsg{"p", ChatSide::Peer, ChatKind::Text, "你好\uFFFD!", "delivered", 5}));
    EXPECT_EQ(log.messages()[1], (ChatMsg{"q\uFFFD", ChatSide::Me, ChatKind::File, "f.txt", "sent", 6}));
    // Saved and loaded again, the records are stable.
    ASSERT_TRUE(log.save(path));
    EXPECT_EQ(ChatLog::load(path).messages(), log.messages());
}

// A state file that is there but cannot be read is an error that names it,
// never an exception; the empty book or log that `load` gives instead never
// replaces it, so the friends in it are not lost to the next pairing.
TEST(StateFiles, UnreadableFilesAreErrorsAndAreNeverWrittenOver) {
    TempDir dir;
#if defined(_WIN32)
    const int folder_errno = EACCES;  // Windows refuses to open a folder as a file
#else
    const int folder_errno = EISDIR;
#endif
    {
        SCOPED_TRACE("a folder where the file should be");
        fs::path book_path = dir.path() / "friends.txt";
        fs::path log_path = dir.path() / "chat.log";
        fs::create_directories(book_path / "inside");
        fs::create_directories(log_path / "inside");
        auto book = FriendBook::load_checked(book_path);
        ASSERT_FALSE(book);
        EXPECT_EQ(book.error(), KestroError::io("读取好友簿失败（" + book_path.string() + "）：" +
                                                KestroError::from_errno(folder_errno).detail));
        auto log = ChatLog::load_checked(log_path);
        ASSERT_FALSE(log);
        EXPECT_EQ(log.error(), KestroError::io("读取聊天记录失败（" + log_path.string() + "）：" +
                                               KestroError::from_errno(folder_errno).detail));

        FriendBook fallback = FriendBook::load(book_path);
        EXPECT_TRUE(fallback.empty());
        fallback.upsert(make_friend("new", "N"));
        EXPECT_EQ(fallback.save(book_path).error(), book.error());
        EXPECT_TRUE(fs::is_directory(book_path / "inside"));
        ChatLog fallback_log = ChatLog::load(log_path);
        fallback_log.append(make_msg("p", "m", 1));
        EXPECT_EQ(fallback_log.save(log_path).error(), log.error());
        EXPECT_TRUE(fs::is_directory(log_path / "inside"));
        // Elsewhere the contents can still be written out.
        EXPECT_TRUE(fallback.save(dir.path() / "copy.txt"));
    }
#if !defined(_WIN32)
    // Windows has no permission bits to take away; its owner-only ACLs are
    // tested with the platform's files.
    if (::geteuid() != 0) {
        SCOPED_TRACE("no permission to read");
        fs::path book_path = dir.path() / "locked.txt";
        FriendBook three;
        for (const char* id : {"a", "b", "c"}) three.upsert(make_friend(id, id));
        ASSERT_TRUE(three.save(book_path));
        const std::string before = read_file(book_path);
        fs::permissions(book_path, fs::perms::none);
        auto refused = FriendBook::load_checked(book_path);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::Io);
        FriendBook fallback = FriendBook::load(book_path);
        fallback.upsert(make_friend("d", "d"));
        EXPECT_FALSE(fallback.save(book_path));
        fs::permissions(book_path, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(read_file(book_path), before);
    }
#endif
    // Missing files are simply empty.
    EXPECT_TRUE(FriendBook::load_checked(dir.path() / "none.txt").value().empty());
    EXPECT_EQ(ChatLog::load_checked(dir.path() / "none.log").value().size(), 0u);
}

// A log that only gained entries appends their lines to the file it loaded or
// wrote; every other case replaces the file with exactly the log.
TEST(ChatLog, SaveAppendsOnlyToItsOwnFile) {
    TempDir dir;
    fs::path path = dir.path() / "chat.log";
    auto lines_in = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    {
        SCOPED_TRACE("appended");
        ChatLog log;
        for (std::uint64_t i = 1; i <= 3; ++i) log.append(make_msg("p", "m", i));
        ASSERT_TRUE(log.save(path));
        std::string before = read_file(path);
        log.append(make_msg("p", "n", 4));
        ASSERT_TRUE(log.save(path));
        log.append(make_msg("q", "o", 5));
        ASSERT_TRUE(log.save(path));
        EXPECT_EQ(read_file(path), log.serialize());
        EXPECT_EQ(read_file(path).rfind(before, 0), 0u);
        EXPECT_EQ(ChatLog::load(path).messages(), log.messages());
    }
    {
        SCOPED_TRACE("at the capacity the file still holds exactly the log");
        ChatLog log;
        for (std::uint64_t i = 1; i <= 4000; ++i) log.append(make_msg("p", "m", i));
        ASSERT_TRUE(log.save(path));
        for (std::uint64_t i = 4001; i <= 4010; ++i) {
            log.append(make_msg("p", "m", i));
            ASSERT_TRUE(log.save(path));
        }
        EXPECT_EQ(lines_in(read_file(path)), 4000);
        EXPECT_EQ(read_file(path), log.serialize());
        ChatLog loaded = ChatLog::load(path);
        ASSERT_EQ(loaded.size(), 4000u);
        EXPECT_EQ(loaded.messages().front().ts, 11u);
        EXPECT_EQ(loaded.messages().back().ts, 4010u);
    }
    {
        SCOPED_TRACE("replaced by someone else, cleared, or loaded without a final line feed");
        ChatLog log;
        log.append(make_msg("a", "1", 1));
        ASSERT_TRUE(log.save(path));
        write_file(path, "b\tme\ttext\tsent\t" + hex("longer") + "\t7\n");  // another size
        log.append(make_msg("a", "2", 2));
        ASSERT_TRUE(log.save(path));
        EXPECT_EQ(read_file(path), log.serialize());

        log.append(make_msg("b", "3", 3));
        ASSERT_TRUE(log.save(path));
        log.clear_peer("a");
        ASSERT_TRUE(log.save(path));
        EXPECT_EQ(read_file(path), log.serialize());

        write_file(path, "c\tme\ttext\tsent\t" + hex("y") + "\t8\nc\tme\ttext\tsent\t" + hex("w") + "\t9");
        ChatLog unterminated = ChatLog::load(path);
        ASSERT_EQ(unterminated.size(), 1u);
        unterminated.append(make_msg("c", "z", 9));
        ASSERT_TRUE(unterminated.save(path));
        EXPECT_EQ(read_file(path), unterminated.serialize());
        EXPECT_EQ(ChatLog::load(path).size(), 2u);
    }
}

// A whole rewrite swaps the new version in: the file is exactly the log and,
// where the system can swap two files, the sibling keeps the version before
// it, whatever was there.
TEST(ChatLog, RewriteExchangesWithTheSibling) {
    TempDir dir;
    fs::path path = dir.path() / "chat.log";
    fs::path tmp = dir.path() / "chat.log.tmp";
    write_file(tmp, std::string(100000, 'x'));  // a stale, longer leftover
    ChatLog log;
    log.append(make_msg("a", "1", 1));
    log.append(make_msg("b", "2", 2));
    ASSERT_TRUE(log.save(path));  // nothing at the path yet: renamed
    EXPECT_EQ(read_file(path), log.serialize());
    EXPECT_FALSE(fs::exists(tmp));
    const std::string first = log.serialize();

    // Someone else wrote the file: the next save rewrites it whole.
    write_file(path, "b\tme\ttext\tsent\t" + hex("other") + "\t7\n");
    const std::string foreign = read_file(path);
    log.append(make_msg("c", "3", 3));
    ASSERT_TRUE(log.save(path));
    EXPECT_EQ(read_file(path), log.serialize());
#if defined(_WIN32)
    // Windows has no rename that swaps two files: the previous version is
    // replaced, and the sibling is gone.
    (void)first;
    EXPECT_FALSE(fs::exists(tmp));
#else
    EXPECT_EQ(read_file(tmp), foreign);
    EXPECT_NE(read_file(tmp), first);
#endif
    EXPECT_EQ(ChatLog::load(path).messages(), log.messages());
}

// Every byte of every file under the folder, as one text per file.
static std::vector<std::pair<fs::path, std::string>> all_files(const fs::path& root) {
    std::vector<std::pair<fs::path, std::string>> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out.emplace_back(e.path(), read_file(e.path()));
    }
    return out;
}

// Clearing a conversation, or removing the friend (which clears it too),
// must leave its text in no file: neither the log nor the sibling that a
// rewrite swaps the previous version into.
TEST(ChatLog, ClearedTextIsInNoFileAfterTheSave) {
    const std::string secret = "只给你看的秘密 secret";
    for (bool at_capacity : {false, true}) {
        SCOPED_TRACE(at_capacity ? "log at its capacity (rewritten after every entry)" : "short log");
        TempDir dir;
        fs::path social = dir.path() / ".kestro" / "social";
        FriendBook book;
        book.upsert(make_friend("a", secret));
        book.upsert(make_friend("b", "Bob"));
        ASSERT_TRUE(book.save(social / "friends.txt"));
        ChatLog log;
        if (at_capacity) {
            for (std::uint64_t i = 0; i < ChatLog::kCapacity; ++i) log.append(make_msg("b", "filler", i));
        }
        ASSERT_TRUE(log.save(social / "chat.log"));
        for (std::uint64_t i = 0; i < 3; ++i) {
            log.append(make_msg("a", secret, 10000 + i));
            ASSERT_TRUE(log.save(social / "chat.log"));
            log.append(make_msg("b", "reply", 20000 + i));
            ASSERT_TRUE(log.save(social / "chat.log"));
        }
        // Something holds the secret before the clear, or the check below
        // would prove nothing.
        auto holds_secret = [&](const std::string& text) {
            return text.find(hex(secret)) != std::string::npos;
        };
        ASSERT_TRUE(holds_secret(read_file(social / "chat.log")));

        ASSERT_TRUE(book.remove("a"));
        ASSERT_TRUE(book.save(social / "friends.txt"));
        log.clear_peer("a");
        ASSERT_TRUE(log.save(social / "chat.log"));
        for (const auto& [path, text] : all_files(dir.path())) {
            EXPECT_FALSE(holds_secret(text)) << path;
        }
        EXPECT_EQ(ChatLog::load(social / "chat.log").messages(), log.messages());
        EXPECT_FALSE(FriendBook::load(social / "friends.txt").get("a"));

        // Later saves go back to the cheap forms and still hold exactly the log.
        log.append(make_msg("b", "after", 30000));
        ASSERT_TRUE(log.save(social / "chat.log"));
        EXPECT_EQ(read_file(social / "chat.log"), log.serialize());
    }
}

// A line whose end was never written (a crash while appending) is dropped:
// cut inside its time field it would load with another time, cut inside its
// text with another text.
TEST(ChatLog, TornLastLineIsDropped) {
    TempDir dir;
    fs::path path = dir.path() / "chat.log";
    ChatLog log;
    log.append(make_msg("a", "first", 1700000000123));
    log.append(make_msg("a", "second", 1700000000456));
    ASSERT_TRUE(log.save(path));
    const std::string whole = read_file(path);
    const std::size_t second_line = whole.find('\n') + 1;
    for (std::size_t cut = second_line; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        write_file(path, whole.substr(0, cut));
        ChatLog loaded = ChatLog::load(path);
        ASSERT_EQ(loaded.size(), 1u);
        EXPECT_EQ(loaded.messages()[0], log.messages()[0]);
        // The next save leaves a whole file again.
        loaded.append(make_msg("a", "third", 1700000000789));
        ASSERT_TRUE(loaded.save(path));
        EXPECT_EQ(read_file(path), loaded.serialize());
        EXPECT_EQ(ChatLog::load(path).size(), 2u);
    }
    write_file(path, whole);
    EXPECT_EQ(ChatLog::load(path).messages(), log.messages());
}

TEST(ChatLog, PeerQueriesAndClear) {
    ChatLog log;
    log.append(make_msg("a", "1", 1));
    log.append(make_msg("b", "2", 2));
    log.append(make_msg("a", "3", 3));
    log.append(make_msg("c", "4", 4));

    auto of_a = log.with_peer("a");
    ASSERT_EQ(of_a.size(), 2u);
    EXPECT_EQ(of_a[0].get().text, "1");
    EXPECT_EQ(of_a[1].get().text, "3");
    EXPECT_EQ(log.last_with_peer("a")->ts, 3u);
    EXPECT_TRUE(log.with_peer("zzz").empty());
    EXPECT_FALSE(log.last_with_peer("zzz"));

    log.clear_peer("a");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log.messages()[0].peer, "b");
    EXPECT_EQ(log.messages()[1].peer, "c");
    EXPECT_EQ(log.serialize(), "b\tme\ttext\tsent\t32\t2\nc\tme\ttext\tsent\t34\t4\n");
}
