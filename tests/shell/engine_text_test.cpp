// The engine's texts as the window reads them, and file URLs made local paths.
// Bidirectional controls, owned strings, JSON objects and lists.
#include "engine/kestro.h"
#include "shell/engine_text.h"
#include "shell/local_path.h"

#include <QUrl>

#include <gtest/gtest.h>

#include <ostream>

void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace {

// Every explicit embedding, override and isolate goes; the implicit marks
// (LRM, RLM, ALM) and their neighbours in the table stay, as do all others.
TEST(EngineText, BidiControlsAreRemovedAndNothingElse) {
    struct Case {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"", u""},
        {u"plain 文字", u"plain 文字"},
        {u"a\u202Ab\u202Bc\u202Cd\u202De\u202Ef", u"abcdef"},
        {u"a\u2066b\u2067c\u2068d\u2069e", u"abcde"},
        {u"invoice\u2067\u202Efdp.exe", u"invoicefdp.exe"},
        {u"\u200E\u200F\u061C\u2029\u202F\u2065\u206A", u"\u200E\u200F\u061C\u2029\u202F\u2065\u206A"},
        {u"\u202E\u202E\u202E", u""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(withoutBidiControls(QString::fromUtf16(c.in)), QString::fromUtf16(c.out))
            << "input " << QString::fromUtf16(c.in).toStdString();
    }
}

// Strings from the C interface are taken whole (UTF-8 included) and null
// is the empty text; the JSON the engine gives reads as the map it is.
TEST(EngineText, OwnedStringsFromTheEngine) {
    EXPECT_EQ(takeOwned(nullptr), QString());
    EXPECT_EQ(takeOwnedBytes(nullptr), QByteArray());

    const QString peer = takeOwned(kestro_peer_from_address("192.168.1.20:47811"));
    const QVariantMap described = parseObject(peer);
    ASSERT_FALSE(described.isEmpty()) << peer.toStdString();
    EXPECT_EQ(described.value("hostname").toString(), QStringLiteral("192.168.1.20"));
    EXPECT_EQ(described.value("port").toInt(), 47811);

    // A refusal leaves its reason, in Chinese, as the thread's last error.
    ASSERT_NE(kestro_check_data_root("C:/KestroData"), 0);
    const QByteArray bytes = takeOwnedBytes(kestro_last_error());
    ASSERT_FALSE(bytes.isEmpty());
    EXPECT_EQ(QString::fromUtf8(bytes), takeOwned(kestro_last_error()));
    EXPECT_FALSE(takeOwned(kestro_last_error()).contains(QChar::ReplacementCharacter));
}

TEST(EngineText, ObjectsAndArrays) {
    struct Case {
        const char* json;
        qsizetype objectKeys;    // parseObject's map size
        qsizetype arrayObjects;  // parseArray's list size
    } cases[] = {
        {"", 0, 0},
        {"not json", 0, 0},
        {"{\"a\":1,\"b\":\"x\"}", 2, 0},
        {"{\"a\":1,", 0, 0},
        {"[]", 0, 0},
        {"[{\"a\":1},2,\"s\",null,[],{\"b\":{\"c\":3}}]", 0, 2},
        {"[{\"a\":1}", 0, 0},
        {"\"text\"", 0, 0},
    };
    for (const Case& c : cases) {
        const QString json = QString::fromUtf8(c.json);
        EXPECT_EQ(parseObject(json).size(), c.objectKeys) << c.json;
        EXPECT_EQ(parseArray(json).size(), c.arrayObjects) << c.json;
    }
    const QVariantList list = parseArray(QStringLiteral("[{\"a\":1},2,{\"b\":{\"c\":3}}]"));
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list.at(0).toMap().value("a").toInt(), 1);
    EXPECT_EQ(list.at(1).toMap().value("b").toMap().value("c").toInt(), 3);
}

// A name that carries overrides reads, in every value and at every depth,
// as the characters it is written with.
TEST(EngineText, ParsedTextsLoseTheirBidiControls) {
    const QString name = QStringLiteral("abc\u202Efdp.exe");
    const QString object = QStringLiteral("{\"name\":\"%1\",\"last\":{\"text\":\"%1\"}}").arg(name);
    const QVariantMap m = parseObject(object);
    EXPECT_EQ(m.value("name").toString(), QStringLiteral("abcfdp.exe"));
    EXPECT_EQ(m.value("last").toMap().value("text").toString(), QStringLiteral("abcfdp.exe"));
    const QVariantList l = parseArray(QLatin1Char('[') + object + QLatin1Char(']'));
    ASSERT_EQ(l.size(), 1);
    EXPECT_EQ(l.at(0).toMap(), m);
}

// A drive's URL names that drive on every system, so that the rule against
// the system drive sees it wherever the URL is read.
TEST(LocalPath, FileUrlsBecomePathsAndOtherTextsStay) {
    struct Case {
        QVariant in;
        QString out;
    } cases[] = {
        {QStringLiteral("file:///tmp/a%20b/%E4%B8%AD.txt"), QStringLiteral("/tmp/a b/中.txt")},
        {QUrl::fromLocalFile(QStringLiteral("/home/x/新 数据")), QStringLiteral("/home/x/新 数据")},
        {QStringLiteral("/home/x/100%"), QStringLiteral("/home/x/100%")},
        {QStringLiteral("/home/x/a%20b"), QStringLiteral("/home/x/a%20b")},
        {QStringLiteral("relative/name"), QStringLiteral("relative/name")},
        {QStringLiteral("D:/KestroData"), QStringLiteral("D:/KestroData")},
        {QStringLiteral("file:///D:/KestroData"), QStringLiteral("D:/KestroData")},
        {QStringLiteral("file:///c:/Users/x/%E6%95%B0%E6%8D%AE"), QStringLiteral("c:/Users/x/数据")},
        {QStringLiteral("file:///E:"), QStringLiteral("E:")},
        {QStringLiteral("FILE:///D:/x"), QStringLiteral("D:/x")},
        {QStringLiteral("file:///De/x"), QStringLiteral("/De/x")},
        {QStringLiteral("file:///1:/x"), QStringLiteral("/1:/x")},
        {QStringLiteral("file:///tmp/D:/x"), QStringLiteral("/tmp/D:/x")},
        {QStringLiteral("http://127.0.0.1/x"), QStringLiteral("http://127.0.0.1/x")},
        {QString(), QString()},
    };
    for (const Case& c : cases) EXPECT_EQ(toLocalPath(c.in), c.out) << c.in.toString().toStdString();
}

}  // namespace
