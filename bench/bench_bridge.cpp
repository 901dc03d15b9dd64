// The desktop bridge's event pump while a friend sends a batch of 1,000
// files of 16 KiB, with 50 friends whose conversations hold 4,000 entries
// each: the longest single pumpEvents call and the pump's total time on the
// GUI thread, in wall time and in the thread's own CPU time (the machine may
// be shared). Two bridges in this process over loopback on port 47811, so
// run it inside scripts/netns-run.
//
// The engine's log keeps 4,000 entries over all friends and cuts a longer
// file at its first append; 4,000 entries for each of 50 friends exist only
// in a hand-written file. The second case is the largest history the engine
// itself keeps: a full log, 80 entries for each of the 50.
#include "engine/kestro.h"
#include "shell/kestro_bridge.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>

namespace {

constexpr int kFriends = 50;
constexpr int kFiles = 1000;
constexpr int kFileSize = 16 * 1024;
constexpr quint16 kPort = 47811;

// Runs the event loop until `done` holds or the time is up.
template <class F>
bool waitFor(F done, int ms) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

bool fail(benchmark::State& state, const char* why) {
    state.SkipWithError(why);
    return false;
}

QByteArray hex(const QString& text) { return text.toUtf8().toHex(); }

qint64 threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Pairs the sender with the receiver the way the users would.
bool pair(KestroBridge& sender, KestroBridge& receiver) {
    int codes = 0, requests = 0;
    QObject::connect(&sender, &KestroBridge::sasReady, [&] { ++codes; });
    QObject::connect(&receiver, &KestroBridge::sasReady, [&] { ++codes; });
    QObject::connect(&receiver, &KestroBridge::friendRequestReceived, [&] { ++requests; });
    if (!sender.addFriend(QStringLiteral("127.0.0.1:%1").arg(kPort))) return false;
    if (!waitFor([&] { return codes == 2; }, 30000)) return false;
    sender.confirmSas(true);
    receiver.confirmSas(true);
    if (!waitFor([&] { return requests == 1; }, 30000)) return false;
    receiver.answerFriendRequest(true);
    return waitFor([&] { return sender.friends().size() == 1 && receiver.friends().size() == 1; }, 30000);
}

// 49 more friends, and the given number of entries for each of the 50 (one
// in four a file), interleaved in time as conversations are.
void seedHistory(const QString& root, const QString& senderId, int entriesPerFriend) {
    const QString social = root + QStringLiteral("/.kestro/social/");
    QFile friends(social + QStringLiteral("friends.txt"));
    friends.open(QIODevice::Append);
    QStringList ids{senderId};
    for (int i = 1; i < kFriends; ++i) {
        const QString id = QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0'));
        ids.append(id);
        friends.write(id.toUtf8() + '\t' + hex(QStringLiteral("同事 %1").arg(i)) + '\t' +
                      hex(QStringLiteral("10.0.0.%1:47811").arg(i)) + '\t' + QByteArray(64, 'a') + "\t1\n");
    }
    friends.close();

    QByteArray log;
    log.reserve(kFriends * entriesPerFriend * 90);
    const qint64 start = QDateTime::currentMSecsSinceEpoch() - qint64(kFriends) * entriesPerFriend * 1000;
    for (int n = 0; n < entriesPerFriend; ++n) {
        for (int f = 0; f < kFriends; ++f) {
            const int seq = n * kFriends + f;
            const bool file = seq % 4 == 0;
            const QString text = file ? QStringLiteral("资料 %1.pdf").arg(seq) : QStringLiteral("消息 %1").arg(seq);
            log += ids[f].toUtf8() + (seq % 2 ? "\tme\t" : "\tpeer\t") + (file ? "file" : "text") + '\t' +
                   (seq % 2 ? "sent" : "delivered") + '\t' + hex(text) + '\t' +
                   QByteArray::number(start + qint64(seq) * 1000) + '\n';
        }
    }
    QFile chat(social + QStringLiteral("chat.log"));
    chat.open(QIODevice::WriteOnly | QIODevice::Truncate);
    chat.write(log);
}

void BM_PumpWhileReceivingBatch(benchmark::State& state) {
    if (qgetenv("KESTRO_IN_NETNS") != "1") {
        state.SkipWithError("opens sockets: run it under scripts/netns-run");
        return;
    }
    for (auto _ : state) {
        QTemporaryDir dir;
        const QString senderRoot = dir.path() + QStringLiteral("/sender");
        const QString receiverRoot = dir.path() + QStringLiteral("/receiver");
        KestroBridge sender, receiver;
        if (!sender.initializeWithDataRoot(senderRoot) || !receiver.initializeWithDataRoot(receiverRoot)) {
            fail(state, "engine start failed");
            return;
        }
        receiver.startReceiving(kPort);
        if (!waitFor([&] { return receiver.receiving(); }, 30000) || !pair(sender, receiver)) {
            fail(state, "pairing failed");
            return;
        }
        const QString senderId = receiver.friends().at(0).toMap().value(QStringLiteral("device_id")).toString();
        const QString receiverId = sender.friends().at(0).toMap().value(QStringLiteral("device_id")).toString();

        // Restart the receiver on its data root with the seeded history (the
        // running engine writes nothing while nothing happens).
        receiver.stopReceiving();
        seedHistory(receiverRoot, senderId, static_cast<int>(state.range(0)));
        QElapsedTimer initTimer;
        initTimer.start();
        if (!receiver.initializeWithDataRoot(receiverRoot)) {
            fail(state, "restart failed");
            return;
        }
        const double initMs = initTimer.nsecsElapsed() / 1e6;
        const qsizetype recordsAtStart = receiver.timeline().size();
        receiver.startReceiving(kPort);
        if (!waitFor([&] { return receiver.receiving(); }, 30000)) {
            fail(state, "listen failed");
            return;
        }

        // What one event cost when every conversation was read and parsed
        // again for each rebuild: one such pass, timed on its own engine.
        double naivePassMs = 0;
        {
            QTemporaryDir copy;
            QDir().mkpath(copy.path() + QStringLiteral("/.kestro/social"));
            for (const char* name : {"friends.txt", "chat.log"}) {
                QFile::copy(receiverRoot + QStringLiteral("/.kestro/social/") + name,
                            copy.path() + QStringLiteral("/.kestro/social/") + name);
            }
            KestroGuiEngine* e = kestro_gui_engine_new(copy.path().toUtf8().constData());
            QElapsedTimer t;
            t.start();
            std::size_t files = 0;
            for (const QVariant& f : parseArray(takeOwned(kestro_gui_friends_json(e)))) {
                const QByteArray id = f.toMap().value(QStringLiteral("device_id")).toString().toUtf8();
                for (const QVariant& m : parseArray(takeOwned(kestro_gui_chat_json(e, id.constData())))) {
                    files += m.toMap().value(QStringLiteral("kind")).toString() == QLatin1String("file");
                }
            }
            naivePassMs = t.nsecsElapsed() / 1e6;
            benchmark::DoNotOptimize(files);
            kestro_gui_engine_free(e);
        }

        QTemporaryDir src;
        QVariantList urls;
        QByteArray bytes(kFileSize, Qt::Uninitialized);
        for (int i = 0; i < kFiles; ++i) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), kFileSize / 4);
            const QString p = src.path() + QStringLiteral("/part-%1.bin").arg(i, 4, 10, QLatin1Char('0'));
            QFile f(p);
            f.open(QIODevice::WriteOnly);
            f.write(bytes);
            urls.append(QUrl::fromLocalFile(p));
        }

        // The receiver's pump runs on a timer of ours, at the bridge's own
        // interval, so that every call can be timed.
        receiver.findChild<QTimer*>()->stop();
        int received = 0;
        QObject::connect(&receiver, &KestroBridge::transferFinished, [&] { ++received; });
        qint64 longest = 0, total = 0, longestCpu = 0, totalCpu = 0, first = -1, longestLater = 0;
        int calls = 0, events = 0;
        QTimer pump;
        pump.setInterval(KestroBridge::kPumpIntervalMs);
        QObject::connect(&pump, &QTimer::timeout, [&] {
            QElapsedTimer t;
            t.start();
            const qint64 cpu0 = threadCpuNs();
            const int n = receiver.pumpEvents();
            const qint64 cpu = threadCpuNs() - cpu0;
            const qint64 ns = t.nsecsElapsed();
            if (n == 0) return;  // an idle tick is a poll of an empty queue
            if (first < 0) {
                first = ns;
            } else {
                longestLater = std::max(longestLater, ns);
            }
            longest = std::max(longest, ns);
            longestCpu = std::max(longestCpu, cpu);
            total += ns;
            totalCpu += cpu;
            ++calls;
            events += n;
        });
        pump.start();
        QElapsedTimer wall;
        wall.start();
        if (!waitFor([&] { return sender.sendFilesTo(receiverId, urls); }, 30000)) {
            fail(state, "send refused");
            return;
        }
        const bool done = waitFor([&] { return received == kFiles && !receiver.busy(); }, 300000);
        const double wallMs = wall.nsecsElapsed() / 1e6;
        pump.stop();
        if (!done) {
            fail(state, "batch did not arrive");
            return;
        }
        state.SetIterationTime(total / 1e9);
        state.counters["longest_call_ms"] = longest / 1e6;
        state.counters["longest_call_cpu_ms"] = longestCpu / 1e6;
        state.counters["first_call_ms"] = first / 1e6;
        state.counters["longest_later_call_ms"] = longestLater / 1e6;
        state.counters["pump_total_ms"] = total / 1e6;
        state.counters["pump_total_cpu_ms"] = totalCpu / 1e6;
        state.counters["pump_calls"] = calls;
        state.counters["events"] = events;
        state.counters["batch_wall_ms"] = wallMs;
        state.counters["start_ms"] = initMs;
        state.counters["records_at_start"] = static_cast<double>(recordsAtStart);
        state.counters["records_at_end"] = static_cast<double>(receiver.timeline().size());
        state.counters["naive_rebuild_ms"] = naivePassMs;
    }
}
BENCHMARK(BM_PumpWhileReceivingBatch)
    ->ArgName("entries_per_friend")
    ->Arg(4000)
    ->Arg(80)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
