// TransferRecords: the window's transfer records, kept in step with the engine's log.
// The file messages of every conversation and this session's own records,
// by time.
#pragma once

#include "engine/kestro.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <cstddef>
#include <deque>
#include <functional>

// Reading every conversation again for each event would cost the whole
// history per event, so each friend's file records are kept and read again
// only when the friend list's "last" entry of that friend changed (an append
// or a clear); a conversation that only grew is parsed from where the
// previous read ended. Entries that the engine's full log drops from friends
// whose newest entry stays are followed without reading (followLogCapacity).
class TransferRecords {
public:
    // Where the records are read from: the engine's friend list and one
    // friend's conversation, as the UTF-8 JSON texts the engine gives.
    struct Source {
        std::function<QByteArray()> friendsJson;
        std::function<QByteArray(const QString& deviceId)> chatJson;
    };

    // This session's own records (notices, errors, texts kept only here):
    // the newest this many are kept.
    static constexpr qsizetype kSessionRecordLimit = 200;

    // `logCapacity`: the entries the engine's conversation log keeps over
    // all friends (tests give a small log).
    explicit TransferRecords(std::size_t logCapacity = KESTRO_CHAT_LOG_CAPACITY);

    // Reads what changed in the conversations since the last call and merges
    // their file records with the session's records by time. `shown` is the
    // friend list the window shows: a friend contributes once per time it is
    // listed there. True when the records changed.
    bool rebuild(const Source& source, const QVariantList& shown);
    const QVariantList& records() const { return records_; }

    // A record of this session, time-stamped `ts` (ms since the epoch); it
    // joins the records at the next rebuild.
    void addSessionRecord(const QString& kind, const QString& sender, const QString& text, const QString& state,
                          qint64 ts);
    bool hasSessionRecords() const { return !sessionRecords_.isEmpty(); }
    void clearSessionRecords() { sessionRecords_.clear(); }

    // Forgets what was read of the conversations (another engine in use):
    // the next rebuild reads them all.
    void forgetConversations() { caches_.clear(); }

private:
    // What is kept of one friend's conversation: its file messages as
    // records, and every message's time stamp and kind in log order (the
    // engine's log drops its oldest entries when full, across all friends).
    struct ChatCache {
        struct Entry {
            qint64 ts;
            bool file;
        };
        QVariantMap last;            // the friend list's "last" when this was read
        QByteArray raw;              // the conversation's JSON as read; empty once trimmed here
        std::deque<Entry> entries;   // every message, in order
        QVariantList fileRecords;    // the transfer records of its file messages
        std::deque<qint64> fileTs;   // their "ts" as numbers
        bool read = false;
    };

    void readChat(const Source& source, const QString& id, ChatCache& cache);
    void syncCaches(const Source& source, const QVariantList& shown);
    void followLogCapacity(const Source& source, const QStringList& bookIds, QSet<QString>& reread);

    std::size_t logCapacity_;
    QHash<QString, ChatCache> caches_;
    QVariantList sessionRecords_;
    QVariantList records_;
};
