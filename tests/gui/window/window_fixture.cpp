// The test side of the main window's suite (see window_fixture.h).
#include "window_fixture.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QRandomGenerator>
#include <QUrl>

namespace {

// Indexed by the peer number. Both the addresses given out and the listen command read from here,
// so they cannot drift apart.
constexpr int kPeerPorts[2] = {47900, 47902};
// Written to friends.txt and to each chat.log row; the shared id is what ties the messages to the
// seeded friend.
constexpr const char* kFriendId = "0123456789abcdef0123456789abcdef";

// Encodes the UTF-8 bytes as hex digits, so a tab or line break in a text cannot split a
// tab-separated record. "Ann" becomes 416e6e.
QString hex(const QString& text) { return QString::fromLatin1(text.toUtf8().toHex()); }

// Takes the hour and minute as local time, so the expected clock texts hold in whatever time zone
// the test runs.
qint64 msAt(const QDate& day, int hour, int minute) {
    return QDateTime(day, QTime(hour, minute)).toMSecsSinceEpoch();
}

}  // namespace

WindowFixture::WindowFixture(QString scratch, QObject* parent) : QObject(parent), scratch_(std::move(scratch)) {}

// Stopping a peer that was never started does nothing, so both can be stopped unconditionally.
WindowFixture::~WindowFixture() {
    stopPeer(0);
    stopPeer(1);
}

bool WindowFixture::seed(const QString& root) {
    const QString social = root + QStringLiteral("/.kestro/social");
    if (!QDir().mkpath(social)) return false;
    QFile friends(social + QStringLiteral("/friends.txt"));
    QFile chat(social + QStringLiteral("/chat.log"));
    // Opening for writing empties existing files, so seeding the same root again replaces the
    // records instead of adding to them.
    if (!friends.open(QIODevice::WriteOnly) || !chat.open(QIODevice::WriteOnly)) return false;
    friends.write(QStringLiteral("%1\t%2\t%3\t%4\t1700000000000\n")
                      .arg(QLatin1String(kFriendId), hex(QStringLiteral("Ann")), hex(QStringLiteral("127.0.0.1:1")),
                           QString(64, QLatin1Char('0')))
                      .toUtf8());

    // Times and the texts they must read as, written out by hand here rather
    // than by the page's own formatting.
    const QDate today = QDate::currentDate();
    // On 1 January that date would be today and no longer test the month-and-day form, so 2
    // January is used. On 10 March the row reads "01-01 10:05", on 1 January "01-02 10:05".
    const QDate otherDayThisYear = today.dayOfYear() == 1 ? today.addDays(1) : QDate(today.year(), 1, 1);
    const QDate lastYear(today.year() - 1, 6, 15);
    // The first four fields go into chat.log; the last three are the texts the page must show for
    // them.
    struct Row {
        const char* side;
        const char* state;
        QString text;
        qint64 ts;
        QString time, direction, stateText;
    };
    // One row for each form of time: today shows the clock only, another day this year adds month
    // and day, an earlier year adds the year, and a time of 0 shows nothing. Side "me" reads as
    // sent, "peer" as received.
    const Row rows[] = {
        {"me", "ok", QStringLiteral("今天的报告.pdf"), msAt(today, 0, 1), QStringLiteral("00:01"),
         QStringLiteral("发送"), QStringLiteral("完成")},
        {"peer", "ok", QStringLiteral("photo.jpg"), msAt(otherDayThisYear, 10, 5),
         otherDayThisYear.toString(QStringLiteral("MM-dd")) + QStringLiteral(" 10:05"), QStringLiteral("接收"),
         QStringLiteral("完成")},
        {"me", "failed", QStringLiteral("old.zip"), msAt(lastYear, 8, 30),
         QStringLiteral("%1-06-15 08:30").arg(lastYear.year()), QStringLiteral("发送"), QStringLiteral("失败")},
        {"peer", "delivered", QStringLiteral("notes.txt"), 0, QString(), QStringLiteral("接收"),
         QStringLiteral("已送达")},
    };
    for (const Row& r : rows) {
        // The first arg call fills %1 to %4 in one pass, and the second puts the time into the
        // remaining %5.
        chat.write(QStringLiteral("%1\t%2\tfile\t%3\t%4\t%5\n")
                       .arg(QLatin1String(kFriendId), QLatin1String(r.side), QLatin1String(r.state), hex(r.text))
                       .arg(r.ts)
                       .toUtf8());
        // Keyed by the row's text, so the texts must differ; a repeated one would replace the
        // earlier expectation.
        expectedRows_.insert(r.text, QVariantMap{{QStringLiteral("time"), r.time},
                                                 {QStringLiteral("direction"), r.direction},
                                                 {QStringLiteral("state"), r.stateText}});
    }
    // A text message: a conversation entry that is not a transfer record.
    chat.write(QStringLiteral("%1\tpeer\ttext\tok\t%2\t%3\n")
                   .arg(QLatin1String(kFriendId), hex(QStringLiteral("不是文件")))
                   .arg(msAt(today, 0, 2))
                   .toUtf8());
    // Both files are flushed and closed as the function returns, so the caller can start the
    // bridge on them straight away.
    return true;
}

QString WindowFixture::peerAddress() const { return QStringLiteral("127.0.0.1:%1").arg(kPeerPorts[0]); }

QString WindowFixture::secondPeerAddress() const { return QStringLiteral("127.0.0.1:%1").arg(kPeerPorts[1]); }

bool WindowFixture::inNetns() const { return qEnvironmentVariable("KESTRO_IN_NETNS") == QLatin1String("1"); }

bool WindowFixture::startPeer(int which) {
    if (which < 0 || which > 1) return false;
    auto& peer = peers_[which];
    if (peer) return true;
    peer = std::make_unique<QProcess>();
    // Only the error channel is passed through to the test's own output; standard output stays
    // readable here for the JSON events.
    peer->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Each peer gets a data root of its own, so the two share no stored state.
    const QString root = scratch_ + QStringLiteral("/peer-root-%1").arg(which);
    QDir().mkpath(root);
    peer->start(QStringLiteral(KESTRO_CLI_PATH),
                 {QStringLiteral("--yes"), QStringLiteral("--json"), QStringLiteral("--data-root"), root,
                  QStringLiteral("listen"), QStringLiteral("--port"), QString::number(kPeerPorts[which])});
    if (!peer->waitForStarted(10000)) return false;
    // Ready once it reports listening (event kind 1); its later output is
    // read and dropped so that it never blocks on a full pipe.
    QElapsedTimer waited;
    waited.start();
    QByteArray out;
    while (waited.elapsed() < 15000 && peer->waitForReadyRead(500)) {
        // Output is gathered over all reads, so an event cut in two by one read is whole after the
        // next. Half a line does not parse, gives kind 0 and is passed over.
        out += peer->readAllStandardOutput();
        for (const QByteArray& line : out.split('\n')) {
            if (QJsonDocument::fromJson(line).object().value(QStringLiteral("kind")).toInt() == 1) {
                // The process is also the context object, so the connection ends with it and the
                // captured pointer cannot outlive it.
                connect(peer.get(), &QProcess::readyReadStandardOutput, peer.get(),
                        [p = peer.get()] { p->readAllStandardOutput(); });
                return true;
            }
        }
    }
    return false;
}

void WindowFixture::stopPeer(int which) {
    if (which < 0 || which > 1) return;
    auto& peer = peers_[which];
    if (!peer) return;
    peer->terminate();
    // Asks politely first and kills only after ten seconds. The wait that follows gives a killed
    // process two more seconds to be collected, and returns at once if it has already ended.
    if (!peer->waitForFinished(10000)) peer->kill();
    peer->waitForFinished(2000);
    peer.reset();
}

QString WindowFixture::makeFile(const QString& name, int megabytes) const {
    const QString path = scratch_ + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    // The fixed seed makes every call write the same bytes, so a 2 MiB file is the beginning of a
    // 3 MiB one.
    QRandomGenerator random(42);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < megabytes; ++i) {
        // Refills the whole block, 262144 numbers of 4 bytes, on each pass, so the blocks of a
        // file differ from each other. It also covers the uninitialised memory before the first
        // write.
        random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        file.write(block);
    }
    return QUrl::fromLocalFile(path).toString();
}

QString WindowFixture::folderUrl(const QString& name) const {
    const QString path = scratch_ + QLatin1Char('/') + name;
    QDir().mkpath(path);
    // The encoded form is plain ASCII: a folder named "a b" ends in a%20b, where the toString()
    // used by makeFile would keep the space.
    return QString::fromLatin1(QUrl::fromLocalFile(path).toEncoded());
}

QString WindowFixture::fileUrl(const QString& name) const {
    const QString path = scratch_ + QLatin1Char('/') + name;
    QFile file(path);
    // Replaces any earlier content with a single byte. The URL is returned even when the file
    // cannot be opened.
    if (file.open(QIODevice::WriteOnly)) file.write("x");
    return QString::fromLatin1(QUrl::fromLocalFile(path).toEncoded());
}
