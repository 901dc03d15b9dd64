// The transfer records: conversations read once, then followed as they change.
// They are followed as they grow and as the full log drops entries, and
// merged with the session's records.
#include "shell/transfer_records.h"

#include "shell/engine_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace {

// "ts" read as a 64-bit integer; missing or non-numeric counts as 0.
qint64 tsOf(const QVariant& value) {
    bool ok = false;
    const qint64 v = value.toLongLong(&ok);
    return ok ? v : 0;
}

}  // namespace

TransferRecords::TransferRecords(std::size_t logCapacity) : logCapacity_(logCapacity) {}

void TransferRecords::addSessionRecord(const QString& kind, const QString& sender, const QString& text,
                                       const QString& state, qint64 ts) {
    QVariantMap record;
    record.insert(QStringLiteral("kind"), kind);
    record.insert(QStringLiteral("sender"), sender);
    record.insert(QStringLiteral("text"), text);
    record.insert(QStringLiteral("state"), state);
    record.insert(QStringLiteral("ts"), ts);
    sessionRecords_.append(record);
    while (sessionRecords_.size() > kSessionRecordLimit) sessionRecords_.removeFirst();
}

void TransferRecords::readChat(const Source& source, const QString& id, ChatCache& cache) {
    QByteArray raw = source.chatJson(id);
    // Grown only: the new text is the old one without its "]", then ",", the
    // new objects and "]".
    const bool grown = cache.read && cache.raw.size() > 2 && raw.size() > cache.raw.size() &&
                       raw.startsWith(QByteArrayView(cache.raw).chopped(1)) &&
                       raw.at(cache.raw.size() - 1) == ',';
    QJsonDocument doc;
    if (grown) {
        doc = QJsonDocument::fromJson('[' + raw.mid(cache.raw.size()));
        if (!doc.isArray()) {
            // Not the shape the engine promises: read it whole after all.
            cache.read = false;
            cache.raw.clear();
            readChat(source, id, cache);
            return;
        }
    } else {
        cache.entries.clear();
        cache.fileRecords.clear();
        cache.fileTs.clear();
        doc = QJsonDocument::fromJson(raw);
    }
    const QJsonArray array = doc.array();
    for (const QJsonValue& v : array) {
        if (!v.isObject()) continue;
        const QJsonObject m = v.toObject();
        const QVariant ts = m.value(QLatin1String("ts")).toVariant();
        const bool file = m.value(QLatin1String("kind")).toVariant().toString() == QLatin1String("file");
        cache.entries.push_back({tsOf(ts), file});
        if (!file) continue;
        const bool mine = m.value(QLatin1String("side")).toVariant().toString() == QLatin1String("me");
        QVariantMap record;
        record.insert(QStringLiteral("kind"), QStringLiteral("file"));
        record.insert(QStringLiteral("sender"), mine ? QStringLiteral("me") : QStringLiteral("peer"));
        record.insert(QStringLiteral("text"), withoutBidiControls(m.value(QLatin1String("text")).toString()));
        record.insert(QStringLiteral("state"), m.value(QLatin1String("state")).toVariant());
        record.insert(QStringLiteral("ts"), ts);
        // Where a received file landed, or for an older entry its folder.
        if (m.contains(QLatin1String("path"))) record.insert(QStringLiteral("path"), m.value(QLatin1String("path")).toString());
        if (m.contains(QLatin1String("folder")))
            record.insert(QStringLiteral("folder"), m.value(QLatin1String("folder")).toString());
        cache.fileRecords.append(record);
        cache.fileTs.push_back(tsOf(ts));
    }
    cache.raw = std::move(raw);
    cache.read = true;
}

void TransferRecords::syncCaches(const Source& source, const QVariantList& shown) {
    const QVariantList book = parseArray(QString::fromUtf8(source.friendsJson()));
    QHash<QString, QVariantMap> lastOf;
    QStringList bookIds;
    for (const QVariant& entry : book) {
        const QVariantMap f = entry.toMap();
        const QString id = f.value(QStringLiteral("device_id")).toString();
        bookIds.append(id);
        lastOf.insert(id, f.value(QStringLiteral("last")).toMap());
    }
    QStringList ids = bookIds;
    for (const QVariant& entry : shown) {
        const QString id = entry.toMap().value(QStringLiteral("device_id")).toString();
        if (!lastOf.contains(id)) ids.append(id);
    }

    // A newest entry that changed to another entry means an append, which
    // may have pushed other entries out (at the first reading nothing is
    // known to have changed).
    const bool firstReading = caches_.isEmpty();
    QSet<QString> reread;
    bool appended = false;
    for (const QString& id : std::as_const(ids)) {
        ChatCache& cache = caches_[id];
        const QVariantMap last = lastOf.value(id);
        if (cache.read && cache.last == last) continue;
        appended = appended || (!firstReading && !last.isEmpty());
        cache.last = last;
        readChat(source, id, cache);
        reread.insert(id);
    }
    // Forget conversations nobody can ask for any more.
    for (auto it = caches_.begin(); it != caches_.end();) {
        it = ids.contains(it.key()) ? std::next(it) : caches_.erase(it);
    }
    if (appended) followLogCapacity(source, bookIds, reread);
}

// An append beyond the log's capacity dropped its oldest entries, perhaps of
// friends whose newest entry stayed the same. How many is known from the
// sizes (the conversations read just now are exact, the others can only have
// lost entries): the log keeps its capacity, so the excess is what went.
// Whose they were, the time stamps tell, because the log is kept in the order
// of appending; where two friends' oldest entries share a time stamp, both
// are read again instead of guessing.
void TransferRecords::followLogCapacity(const Source& source, const QStringList& bookIds, QSet<QString>& reread) {
    const auto capacity = static_cast<qint64>(logCapacity_);
    for (;;) {
        qint64 total = 0;
        QList<ChatCache*> candidates;
        QStringList candidateIds;
        for (const QString& id : bookIds) {
            ChatCache& c = caches_[id];
            total += static_cast<qint64>(c.entries.size());
            if (!reread.contains(id) && !c.entries.empty()) {
                candidates.append(&c);
                candidateIds.append(id);
            }
        }
        qint64 excess = total - capacity;
        if (excess <= 0 || candidates.isEmpty()) return;
        if (excess > capacity) {
            // A log loaded beyond its capacity lost most of it at once.
            for (qsizetype i = 0; i < candidates.size(); ++i) {
                readChat(source, candidateIds[i], *candidates[i]);
                reread.insert(candidateIds[i]);
            }
            continue;
        }
        while (excess > 0) {
            qsizetype oldest = -1;
            bool tie = false;
            for (qsizetype i = 0; i < candidates.size(); ++i) {
                if (candidates[i]->entries.empty()) continue;
                const qint64 ts = candidates[i]->entries.front().ts;
                if (oldest < 0 || ts < candidates[oldest]->entries.front().ts) {
                    oldest = i;
                    tie = false;
                } else if (ts == candidates[oldest]->entries.front().ts) {
                    tie = true;
                }
            }
            if (oldest < 0) return;
            if (tie) {
                const qint64 ts = candidates[oldest]->entries.front().ts;
                for (qsizetype i = 0; i < candidates.size(); ++i) {
                    if (candidates[i]->entries.empty() || candidates[i]->entries.front().ts != ts) continue;
                    readChat(source, candidateIds[i], *candidates[i]);
                    reread.insert(candidateIds[i]);
                }
                break;  // count again with what was read
            }
            ChatCache& c = *candidates[oldest];
            if (c.entries.front().file) {
                c.fileRecords.removeFirst();
                c.fileTs.pop_front();
            }
            c.entries.pop_front();
            c.raw.clear();  // no longer the text the engine gives: the next read is whole
            --excess;
        }
    }
}

bool TransferRecords::rebuild(const Source& source, const QVariantList& shown) {
    syncCaches(source, shown);

    struct Keyed {
        qint64 ts;
        const QVariant* record;
    };
    std::vector<Keyed> keyed;
    for (const QVariant& entry : shown) {
        const QString id = entry.toMap().value(QStringLiteral("device_id")).toString();
        // A friend listed twice contributes twice, as reading it twice would.
        const auto it = caches_.constFind(id);
        if (it == caches_.cend()) continue;
        for (qsizetype i = 0; i < it->fileRecords.size(); ++i) {
            keyed.push_back({it->fileTs[static_cast<std::size_t>(i)], &it->fileRecords.at(i)});
        }
    }
    for (const QVariant& r : std::as_const(sessionRecords_)) {
        keyed.push_back({tsOf(r.toMap().value(QStringLiteral("ts"))), &r});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.ts < b.ts; });

    QVariantList r;
    r.reserve(static_cast<qsizetype>(keyed.size()));
    for (const Keyed& k : keyed) r.append(*k.record);
    if (r == records_) return false;
    records_ = std::move(r);
    return true;
}
