// TransferRecords against a stand-in of the engine's conversation log.
// The records equal a fresh reading after every change, conversations are
// read only when they changed, and the full log's drops are followed.
#include "engine/kestro.h"
#include "shell/transfer_records.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace {

// The engine's log as its C interface shows it: one log over all friends,
// in the order of appending, that drops its oldest entries beyond its
// capacity; each friend's conversation and the friend list's "last" entry
// as the same JSON texts.
class FakeLog {
public:
    struct Msg {
        QString peer;
        QString side;  // "me" or "peer"
        QString kind;  // "file", "text", "notice"
        QString text;
        QString state;
        qint64 ts = 0;
        QString path;  // empty: none (a file of the peer's then names its folder)
    };

    explicit FakeLog(std::size_t capacity, QStringList friends) : capacity_(capacity), friends_(std::move(friends)) {}

    void append(Msg m) {
        log_.push_back(std::move(m));
        while (log_.size() > capacity_) log_.pop_front();
    }
    void clear(const QString& peer) {
        std::erase_if(log_, [&](const Msg& m) { return m.peer == peer; });
    }
    std::size_t size() const { return log_.size(); }

    QByteArray chatJson(const QString& id) {
        reads.append(id);
        QByteArray out = "[";
        for (const Msg& m : log_) {
            if (m.peer != id) continue;
            QJsonObject o{{"side", m.side}, {"kind", m.kind}, {"text", m.text}, {"state", m.state}, {"ts", m.ts}};
            if (!m.path.isEmpty()) {
                o.insert("path", m.path);
            } else if (m.kind == "file" && m.side == "peer") {
                o.insert("folder", QStringLiteral("/root/文档"));
            }
            if (out.size() > 1) out += ',';
            out += QJsonDocument(o).toJson(QJsonDocument::Compact);
        }
        return out + ']';
    }

    QByteArray friendsJson() const {
        QByteArray out = "[";
        for (const QString& id : friends_) {
            QJsonObject last{{"text", ""}, {"ts", 0}, {"kind", ""}};
            for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
                if (it->peer != id) continue;
                last = QJsonObject{{"text", it->text}, {"ts", it->ts}, {"kind", it->kind}};
                break;
            }
            if (out.size() > 1) out += ',';
            out += QJsonDocument(QJsonObject{{"device_id", id}, {"name", id}, {"last", last}})
                       .toJson(QJsonDocument::Compact);
        }
        return out + ']';
    }

    TransferRecords::Source source() {
        return {[this] { return friendsJson(); }, [this](const QString& id) { return chatJson(id); }};
    }

    // The friend list as the window shows it.
    QVariantList shown() const {
        QVariantList out;
        for (const QString& id : friends_) out.append(QVariantMap{{"device_id", id}});
        return out;
    }

    // What reading every conversation afresh gives, merged by time with
    // `session` (already in the order added).
    QVariantList expected(const QVariantList& session = {}) const {
        struct Keyed {
            qint64 ts;
            QVariant record;
        };
        std::vector<Keyed> keyed;
        for (const QString& id : friends_) {
            for (const Msg& m : log_) {
                if (m.peer != id || m.kind != "file") continue;
                QVariantMap r{{"kind", "file"},
                              {"sender", m.side == "me" ? "me" : "peer"},
                              {"text", m.text},
                              {"state", m.state},
                              {"ts", m.ts}};
                if (!m.path.isEmpty()) {
                    r.insert("path", m.path);
                } else if (m.side == "peer") {
                    r.insert("folder", QStringLiteral("/root/文档"));
                }
                keyed.push_back({m.ts, r});
            }
        }
        for (const QVariant& r : session) keyed.push_back({r.toMap().value("ts").toLongLong(), r});
        std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.ts < b.ts; });
        QVariantList out;
        for (const Keyed& k : keyed) out.append(k.record);
        return out;
    }

    QStringList reads;  // the conversations asked for, in order

private:
    std::size_t capacity_;
    QStringList friends_;
    std::deque<Msg> log_;
};

// Records as readable lines, so that a failure says which record differs.
std::vector<std::string> lines(const QVariantList& records) {
    std::vector<std::string> out;
    for (const QVariant& v : records) {
        const QVariantMap r = v.toMap();
        out.push_back(QStringLiteral("%1 %2 %3 %4 %5 %6")
                          .arg(r.value("ts").toLongLong())
                          .arg(r.value("kind").toString(), r.value("sender").toString(), r.value("text").toString(),
                               r.value("state").toString(), r.value("path").toString() + r.value("folder").toString())
                          .toStdString());
    }
    return out;
}

#define EXPECT_RECORDS(actual, wanted)               \
    do {                                             \
        EXPECT_EQ(lines(actual), lines(wanted));     \
        EXPECT_TRUE((actual) == (wanted));           \
    } while (0)

FakeLog::Msg file(const QString& peer, const QString& text, qint64 ts, const QString& side = "peer") {
    return {peer, side, "file", text, "delivered", ts, {}};
}
FakeLog::Msg text(const QString& peer, const QString& body, qint64 ts) {
    return {peer, "peer", "text", body, "delivered", ts, {}};
}

const QString kA = QString(32, 'a'), kB = QString(32, 'b'), kC = QString(32, 'c');

// A log that changes in every way it can: appends to any friend, several at
// a time (some beyond twice the capacity), equal time stamps across friends,
// and clears. After each change the kept records equal a fresh reading,
// both for the records kept all along and for new ones.
TEST(TransferRecords, EqualAFreshReadingAfterEveryChange) {
    for (const std::size_t capacity : {std::size_t{1}, std::size_t{7}, std::size_t{25}}) {
        for (quint32 seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE("capacity " + std::to_string(capacity) + ", seed " + std::to_string(seed));
            QRandomGenerator random(seed);
            FakeLog log(capacity, {kA, kB, kC});
            TransferRecords kept(capacity);
            qint64 ts = 1000;
            int n = 0;
            for (int step = 0; step < 120; ++step) {
                const int roll = random.bounded(20);
                if (roll == 0) {
                    log.clear(QStringList{kA, kB, kC}.at(random.bounded(3)));
                } else {
                    const int batch = roll == 1 ? random.bounded(int(3 * capacity) + 2) : 1 + random.bounded(3);
                    for (int i = 0; i < batch; ++i) {
                        if (random.bounded(3) != 0) ts += 1 + random.bounded(5);  // else the same time stamp
                        const QString peer = QStringList{kA, kB, kC}.at(random.bounded(3));
                        const QString what = QStringLiteral("m%1").arg(++n);
                        if (random.bounded(2) == 0) {
                            log.append(text(peer, what, ts));
                        } else {
                            FakeLog::Msg m = file(peer, what + ".bin", ts, random.bounded(2) ? "me" : "peer");
                            if (random.bounded(2)) m.path = QStringLiteral("/root/文档/") + m.text;
                            log.append(m);
                        }
                    }
                }
                kept.rebuild(log.source(), log.shown());
                ASSERT_TRUE(kept.records() == log.expected()) << "step " << step;
            }
            TransferRecords fresh(capacity);
            fresh.rebuild(log.source(), log.shown());
            EXPECT_RECORDS(fresh.records(), log.expected());
        }
    }
}

// Nothing changed: nothing is read and nothing is announced. An append
// reads only the conversation it went to.
TEST(TransferRecords, ReadConversationsOnlyWhenTheyChanged) {
    FakeLog log(100, {kA, kB, kC});
    log.append(file(kA, "a1.bin", 10));
    log.append(file(kB, "b1.bin", 20));
    TransferRecords records(100);
    EXPECT_TRUE(records.rebuild(log.source(), log.shown()));
    EXPECT_EQ(log.reads.size(), 3);
    EXPECT_RECORDS(records.records(), log.expected());

    log.reads.clear();
    EXPECT_FALSE(records.rebuild(log.source(), log.shown()));
    EXPECT_TRUE(log.reads.isEmpty()) << log.reads.join(',').toStdString();

    log.append(file(kB, "b2.bin", 30));
    EXPECT_TRUE(records.rebuild(log.source(), log.shown()));
    EXPECT_EQ(log.reads, QStringList{kB});
    EXPECT_RECORDS(records.records(), log.expected());

    // A text changes the conversation but not the records.
    log.reads.clear();
    log.append(text(kC, "hello", 40));
    EXPECT_FALSE(records.rebuild(log.source(), log.shown()));
    EXPECT_EQ(log.reads, QStringList{kC});

    // Another engine: everything is read again.
    log.reads.clear();
    records.forgetConversations();
    EXPECT_FALSE(records.rebuild(log.source(), log.shown()));
    EXPECT_EQ(log.reads.size(), 3);
}

// A full log drops the oldest entry, here a file of a friend who stays
// quiet: its record goes without that conversation being read again. Where
// two friends' oldest entries share a time stamp it cannot be told whose
// went, and both are read again.
TEST(TransferRecords, FollowTheFullLogsDrops) {
    struct Case {
        const char* name;
        bool tie;
        QStringList reread;
    } cases[] = {
        {"a quiet friend's file goes", false, {kB}},
        {"equal time stamps are read again", true, {kB, kA, kC}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLog log(6, {kA, kB, kC});
        if (c.tie) log.append(text(kC, "same moment", 10));
        log.append(file(kA, "oldest.bin", 10));
        while (log.size() < 4) log.append(text(kB, QStringLiteral("t%1").arg(log.size()), 20 + qint64(log.size())));
        log.append(text(kC, "later", 50));  // the third friend's newest entry stays
        log.append(file(kA, "newest.bin", 90));
        TransferRecords records(6);
        records.rebuild(log.source(), log.shown());
        ASSERT_EQ(records.records().size(), 2);

        log.reads.clear();
        log.append(text(kB, "pushes one out", 100));
        EXPECT_TRUE(records.rebuild(log.source(), log.shown()) != c.tie);
        EXPECT_EQ(log.reads, c.reread) << log.reads.join(',').toStdString();
        EXPECT_RECORDS(records.records(), log.expected());
    }
}

// The records follow a log of the engine's own size when none is named.
TEST(TransferRecords, TheEnginesCapacityIsTheDefault) {
    FakeLog log(KESTRO_CHAT_LOG_CAPACITY, {kA, kB});
    log.append(file(kA, "oldest.bin", 1));
    for (int i = 2; i < KESTRO_CHAT_LOG_CAPACITY; ++i) log.append(text(kB, QStringLiteral("t%1").arg(i), i));
    log.append(text(kA, "the newest stays", KESTRO_CHAT_LOG_CAPACITY));
    TransferRecords records;
    records.rebuild(log.source(), log.shown());
    ASSERT_EQ(records.records().size(), 1);

    log.reads.clear();
    log.append(text(kB, "the one too many", 1'000'000));
    EXPECT_TRUE(records.rebuild(log.source(), log.shown()));
    EXPECT_TRUE(records.records().isEmpty());
    EXPECT_EQ(log.reads, QStringList{kB});
}

// What a record holds: who sent the file, its name without bidirectional
// controls, and where it landed (or for an older entry its folder).
TEST(TransferRecords, RecordFields) {
    FakeLog log(10, {kA});
    FakeLog::Msg landed = file(kA, QStringLiteral("invoice\u2067\u202Efdp.exe"), 5);
    landed.path = QStringLiteral("/root/文档/invoicefdp.exe");
    log.append(landed);
    log.append(file(kA, "old.bin", 6));
    log.append(file(kA, "mine.bin", 7, "me"));
    TransferRecords records(10);
    records.rebuild(log.source(), log.shown());
    const QVariantList r = records.records();
    ASSERT_EQ(r.size(), 3);
    const QVariantMap first = r.at(0).toMap(), second = r.at(1).toMap(), third = r.at(2).toMap();
    EXPECT_EQ(first.value("text").toString(), QStringLiteral("invoicefdp.exe"));
    EXPECT_EQ(first.value("sender").toString(), QStringLiteral("peer"));
    EXPECT_EQ(first.value("path").toString(), QStringLiteral("/root/文档/invoicefdp.exe"));
    EXPECT_FALSE(first.contains("folder"));
    EXPECT_EQ(second.value("folder").toString(), QStringLiteral("/root/文档"));
    EXPECT_FALSE(second.contains("path"));
    EXPECT_EQ(third.value("sender").toString(), QStringLiteral("me"));
    EXPECT_FALSE(third.contains("path") || third.contains("folder"));
    for (const QVariant& v : r) {
        EXPECT_EQ(v.toMap().value("kind").toString(), QStringLiteral("file"));
        EXPECT_EQ(v.toMap().value("state").toString(), QStringLiteral("delivered"));
    }
}

// Session records: the newest 200, between the conversations' records by
// time (a conversation's record first at the same time); clearing them
// leaves the conversations' records.
TEST(TransferRecords, SessionRecords) {
    FakeLog log(10, {kA});
    log.append(file(kA, "early.bin", 100));
    log.append(file(kA, "late.bin", 400));
    TransferRecords records(10);
    EXPECT_FALSE(records.hasSessionRecords());
    QVariantList session;
    for (int i = 0; i < 205; ++i) {
        const qint64 ts = i < 200 ? 100 + i : 500 + i;
        const QString text = QStringLiteral("记录 %1").arg(i);
        records.addSessionRecord("notice", "系统", text, "ok", ts);
        session.append(QVariantMap{{"kind", "notice"}, {"sender", "系统"}, {"text", text}, {"state", "ok"}, {"ts", ts}});
    }
    EXPECT_TRUE(records.hasSessionRecords());
    EXPECT_TRUE(records.rebuild(log.source(), log.shown()));
    EXPECT_RECORDS(records.records(), log.expected(session.mid(5)));
    EXPECT_EQ(records.records().at(0).toMap().value("text").toString(), QStringLiteral("early.bin"));
    EXPECT_EQ(records.records().at(1).toMap().value("text").toString(), QStringLiteral("记录 5"));

    records.clearSessionRecords();
    EXPECT_FALSE(records.hasSessionRecords());
    EXPECT_TRUE(records.rebuild(log.source(), log.shown()));
    EXPECT_RECORDS(records.records(), log.expected());
}

// The list the window shows decides whose records appear and how often: a
// friend listed twice gives its records twice, one the engine no longer
// lists is still read, one not shown gives none.
TEST(TransferRecords, TheShownListDecidesWhoseRecords) {
    FakeLog log(10, {kA, kB});
    log.append(file(kA, "a.bin", 1));
    log.append(file(kB, "b.bin", 2));
    log.append(file(kC, "c.bin", 3));  // the engine lists no such friend
    const QVariantList shown{QVariantMap{{"device_id", kA}}, QVariantMap{{"device_id", kC}},
                             QVariantMap{{"device_id", kA}}};
    TransferRecords records(10);
    records.rebuild(log.source(), shown);
    std::vector<std::string> texts;
    for (const QVariant& v : records.records()) texts.push_back(v.toMap().value("text").toString().toStdString());
    EXPECT_EQ(texts, (std::vector<std::string>{"a.bin", "a.bin", "c.bin"}));
}

}  // namespace
