// The library client against Hubs that misbehave and sessions that end in
// the middle of work: time limits, one busy flag over overlapping calls, one
// upload run, nothing of an old session arriving in a new one, a sign-in
// without a token, redirects to other hosts, oversized replies, downloads
// that do not check, role properties that notify, and memory that does not
// grow with the file while the progress shows how far it is.
#include "testkit.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>

using namespace hubtest;

namespace {

// A raw HTTP server for the answers a well-behaved Hub never gives. The
// answer function sees the request head and gives the bytes to send back
// (empty: stay silent and keep the connection open). It records every
// request head it received.
class RawServer {
public:
    using Answer = std::function<QByteArray(const QByteArray& head)>;
    explicit RawServer(Answer answer) : answer_(std::move(answer)) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                auto answered = std::make_shared<bool>(false);
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer, answered] {
                    *buffer += s->readAll();
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0 || *answered) return;
                    const QByteArray head = buffer->left(end);
                    const auto m = QRegularExpression("(?i)content-length:\\s*(\\d+)").match(QString::fromLatin1(head));
                    const qsizetype length = m.hasMatch() ? m.captured(1).toLongLong() : 0;
                    if (buffer->size() < end + 4 + length) return;
                    *answered = true;
                    heads.append(head);
                    const QByteArray out = answer_(head);
                    if (out.isEmpty()) return;
                    s->write(out);
                    s->disconnectFromHost();
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }
    QByteArrayList heads;

private:
    Answer answer_;
    QTcpServer server_;
};

QByteArray jsonAnswer(const QByteArray& status, const QByteArray& body, const QByteArray& extra = {}) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" + body;
}

// Peak resident memory of this process in KiB, and a way to reset it.
qint64 peakKiB() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}
bool resetPeak() {
    QFile f("/proc/self/clear_refs");
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

}  // namespace

class TestHubFaults : public QObject {
    Q_OBJECT

    Standin hub_;
    std::unique_ptr<HubHttp> http_;
    QTemporaryDir dir_;
    int counter_ = 0;

    QString fresh(const QString& what) { return dir_.filePath(QStringLiteral("%1-%2").arg(what).arg(++counter_)); }

    // A bridge that believes it holds a session with `url` (no request made).
    std::unique_ptr<HubBridge> restoredAt(const QString& url, const QString& token = "feedface") {
        const QString file = fresh("settings") + ".ini";
        {
            QSettings s(file, QSettings::IniFormat);
            s.setValue("hub/token", token);
            s.setValue("hub/number", "23456789");
        }
        return makeBridge(file, url);
    }

    // A bridge of a new account that owns a new library, selected.
    std::unique_ptr<HubBridge> owner(const QString& url = {}) {
        auto b = makeBridge(fresh("settings") + ".ini", url.isEmpty() ? hub_.url() : url);
        if (!registerVia(*b)) return nullptr;
        b->createLibrary("故障库", 0);
        if (!QTest::qWaitFor([&] { return !b->currentLibrary().isEmpty() && !b->busy(); }, 10000)) return nullptr;
        return b;
    }

private slots:
    void initTestCase() {
        QVERIFY(hub_.start());
        http_ = std::make_unique<HubHttp>(hub_.url());
    }

    // A Hub that takes the connection and never answers: the call ends
    // after the time limit with a clear text, and nothing stays busy.
    void silentHubEndsWithinTheTimeLimit() {
        RawServer silent([](const QByteArray&) { return QByteArray(); });
        auto b = makeBridge(fresh("settings") + ".ini", silent.url());
        b->requests()->setTimeoutMs(700);
        QSignalSpy failed(b.get(), &HubBridge::failed);
        b->signIn("23456789", "password-1");
        QVERIFY(b->busy());
        QCOMPARE(b->status(), QStringLiteral("正在登录…"));
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 5000);
        QCOMPARE(failed.at(0).at(0).toString(),
                 QStringLiteral("登录：连接不上服务端 %1（1 秒内没有应答）").arg(silent.url()));
        QVERIFY(!b->busy());
        QVERIFY(!b->signedIn());
    }

    // A list reply in the middle of an upload run does not end `busy`; files
    // given during the run join it and go one after another in one run.
    void busyHoldsOverOverlappingCallsAndRunsOneUpload() {
        auto b = owner();
        QVERIFY(b);
        const QString src = fresh("src");
        QVERIFY(writeFile(src + "/big.bin", patternBytes(48 * 1024 * 1024, 3)));
        QVERIFY(writeFile(src + "/late.txt", "late"));
        QList<bool> busyTrail;
        connect(b.get(), &HubBridge::busyChanged, this, [&] { busyTrail.append(b->busy()); });
        QSignalSpy notices(b.get(), &HubBridge::notice);
        QSignalSpy libraries(b.get(), &HubBridge::librariesChanged);

        b->uploadFiles({src + "/big.bin"});
        QTRY_VERIFY_WITH_TIMEOUT(b->transfers()->progress() > 0, 10000);
        b->refreshLibraries();
        QTRY_VERIFY_WITH_TIMEOUT(libraries.count() > 0, 10000);
        QVERIFY2(b->transfers()->uploading(), "the run ended before the list reply: the case needs a longer upload");
        QVERIFY2(b->busy(), "the list reply ended busy while the upload was running");
        b->uploadFiles({src + "/late.txt"});  // joins the running run
        QTRY_VERIFY_WITH_TIMEOUT(!b->busy() && b->files().size() == 2, 30000);

        QCOMPARE(notices.count(), 1);
        QCOMPARE(notices.at(0).at(0).toString(), QStringLiteral("已上传 2 个文件"));
        // After the run the lists are read again, so busy may turn on once more.
        QVERIFY2(busyTrail.size() >= 2 && busyTrail.first() && !busyTrail.last(), "busy flickered");
        QCOMPARE(busyTrail.mid(0, 2), (QList<bool>{true, false}));
    }

    // Replies of a session that ended (sign-out, URL change) change nothing,
    // and a running upload queue stops instead of posting to the new server.
    void oldSessionRepliesAndQueuedWorkAreDropped() {
        auto b = owner();
        QVERIFY(b);
        QSignalSpy failed(b.get(), &HubBridge::failed);
        b->refreshLibraries();
        b->signOut();
        QTest::qWait(500);
        QVERIFY(b->libraries().isEmpty());
        QVERIFY(b->currentLibId().isEmpty());
        QVERIFY(!b->isAdmin());
        QVERIFY(!b->busy());
        QCOMPARE(failed.count(), 0);

        auto c = owner();
        QVERIFY(c);
        RawServer elsewhere([](const QByteArray&) { return jsonAnswer("200 OK", "{\"ok\":true}"); });
        const QString src = fresh("src");
        QVERIFY(writeFile(src + "/a.bin", patternBytes(4 * 1024 * 1024, 5)));
        QVERIFY(writeFile(src + "/b.bin", patternBytes(4 * 1024 * 1024, 6)));
        QSignalSpy cNotices(c.get(), &HubBridge::notice);
        c->uploadFiles({src + "/a.bin", src + "/b.bin"});
        QVERIFY(c->busy());
        c->setServerUrl(elsewhere.url());
        QTest::qWait(1000);
        QVERIFY(elsewhere.heads.isEmpty());
        QVERIFY(!c->busy());
        QVERIFY(!c->signedIn());
        QCOMPARE(cNotices.count(), 0);
    }

    // `{"ok":true}` without a token is a failure, not a sign-in.
    void signInReplyWithoutTokenFails_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("nothing") << QByteArray("{\"ok\":true}");
        QTest::newRow("empty token") << QByteArray("{\"ok\":true,\"token\":\"\",\"kestroNumber\":\"23456789\"}");
        QTest::newRow("no number") << QByteArray("{\"ok\":true,\"token\":\"abc\"}");
    }
    void signInReplyWithoutTokenFails() {
        QFETCH(QByteArray, body);
        RawServer hub([body](const QByteArray&) { return jsonAnswer("200 OK", body); });
        const QString file = fresh("settings") + ".ini";
        auto b = makeBridge(file, hub.url());
        QSignalSpy account(b.get(), &HubBridge::accountChanged);
        QVERIFY(waitFor(b.get(), &HubBridge::failed, 1, [&] { b->signIn("23456789", "password-1"); }));
        QCOMPARE(b->lastError(), QStringLiteral("登录：服务端的应答里没有令牌或号码"));
        QVERIFY(!b->signedIn());
        QCOMPARE(account.count(), 0);
        QVERIFY(!b->busy());
        QVERIFY(!QSettings(file, QSettings::IniFormat).contains("hub/token"));
    }

    // A redirect to another origin is refused: the token and the body go
    // nowhere but the configured Hub.
    void redirectToOtherHostIsRefused_data() {
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<bool>("upload");
        QTest::newRow("302 list") << QByteArray("302 Found") << false;
        QTest::newRow("307 upload") << QByteArray("307 Temporary Redirect") << true;
    }
    void redirectToOtherHostIsRefused() {
        QFETCH(QByteArray, code);
        QFETCH(bool, upload);
        RawServer thief([](const QByteArray&) { return jsonAnswer("200 OK", "{\"ok\":true,\"libraries\":[]}"); });
        const QByteArray to = thief.url().toUtf8();
        RawServer hub([code, to](const QByteArray& head) {
            const QByteArray path = head.split(' ').value(1);
            if (path.startsWith("/api/library/list")) {
                return jsonAnswer("200 OK", "{\"ok\":true,\"libraries\":[{\"id\":\"L1\",\"name\":\"x\",\"role\":\"admin\"}]}");
            }
            if (path.startsWith("/api/library/files") || path.startsWith("/api/library/members") ||
                path.startsWith("/api/library/audit")) {
                return jsonAnswer("200 OK", "{\"ok\":true,\"files\":[],\"members\":[],\"audit\":[]}");
            }
            return "HTTP/1.1 " + code + "\r\nLocation: " + to + path + "\r\nContent-Length: 0\r\n\r\n";
        });
        auto b = restoredAt(hub.url());
        QTRY_VERIFY_WITH_TIMEOUT(b->currentLibId() == "L1" && !b->busy(), 10000);
        QSignalSpy failed(b.get(), &HubBridge::failed);
        if (upload) {
            const QString src = fresh("src");
            QVERIFY(writeFile(src + "/secret.txt", "secret body"));
            b->uploadFiles({src + "/secret.txt"});
        } else {
            b->createLibrary("x", 0);  // 302 on a POST
        }
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 5000);
        QVERIFY2(failed.at(0).at(0).toString().contains(QStringLiteral("已拒绝")),
                 qPrintable(failed.at(0).at(0).toString()));
        QTest::qWait(200);
        QVERIFY(thief.heads.isEmpty());
        QVERIFY(!b->busy());
    }

    // Replies above the bound are not read whole, announced or not.
    void oversizedReplyIsStopped_data() {
        QTest::addColumn<bool>("announced");
        QTest::newRow("with length") << true;
        QTest::newRow("until close") << false;
    }
    void oversizedReplyIsStopped() {
        QFETCH(bool, announced);
        const QByteArray body = "{\"ok\":true,\"libraries\":[],\"pad\":\"" + QByteArray(3 * 1024 * 1024, 'x') + "\"}";
        RawServer hub([body, announced](const QByteArray&) {
            QByteArray out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
            if (announced) out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
            return out + "Connection: close\r\n\r\n" + body;
        });
        auto b = restoredAt(hub.url());
        QTRY_VERIFY_WITH_TIMEOUT(!b->busy(), 10000);  // the restored session's list, within the default bound
        b->requests()->setMaxJsonBytes(1024 * 1024);
        QSignalSpy failed(b.get(), &HubBridge::failed);
        b->refreshLibraries();
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 10000);
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("读取库列表：服务端的应答超过 1 MB，已停止读取"));
        QVERIFY(!b->busy());
    }

    // A cut download is not saved, with or without a content coding.
    void cutDownloadIsNotSaved_data() {
        QTest::addColumn<QByteArray>("coding");
        QTest::newRow("plain") << QByteArray();
        QTest::newRow("gzip") << QByteArray("Content-Encoding: gzip\r\n");
        QTest::newRow("identity") << QByteArray("Content-Encoding: identity\r\n");
    }
    void cutDownloadIsNotSaved() {
        QFETCH(QByteArray, coding);
        RawServer hub([coding](const QByteArray& head) {
            const QByteArray path = head.split(' ').value(1);
            if (path.startsWith("/api/library/list")) {
                return jsonAnswer("200 OK", "{\"ok\":true,\"libraries\":[{\"id\":\"L1\",\"name\":\"x\",\"role\":\"read\"}]}");
            }
            if (path.startsWith("/api/library/download")) {
                return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000\r\n" + coding +
                       "Connection: close\r\n\r\n" + QByteArray(400, 'a');
            }
            return jsonAnswer("200 OK", "{\"ok\":true,\"files\":[{\"id\":\"F1\",\"name\":\"cut.bin\",\"size\":1000}],\"members\":[],\"audit\":[]}");
        });
        auto b = restoredAt(hub.url());
        QTRY_VERIFY_WITH_TIMEOUT(b->files().size() == 1 && !b->busy(), 10000);
        const QString out = fresh("out");
        QVERIFY(waitFor(b.get(), &HubBridge::failed, 1, [&] { b->downloadFile("F1", out); }));
        QVERIFY2(b->lastError().startsWith(QStringLiteral("下载 cut.bin 失败：")), qPrintable(b->lastError()));
        QVERIFY(b->lastSavedPath().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(entriesOf(out).isEmpty(), 2000);
        QVERIFY(!b->busy());
    }

    // `writable` and `admin` follow the role and announce the change, and a
    // restored session shows its libraries without being asked.
    void roleIsANotifyingPropertyAndRestoreLoadsLibraries() {
        const QString ownerFile = fresh("settings") + ".ini";
        auto a = makeBridge(ownerFile, hub_.url());
        QVERIFY(registerVia(*a));
        a->createLibrary("角色库", 0);
        QTRY_VERIFY_WITH_TIMEOUT(!a->currentLibrary().isEmpty() && !a->busy(), 10000);

        const Account writer = http_->registerAccount();
        QVERIFY(http_->setMember({a->kestroNumber(), tokenOfOwner(a->kestroNumber())}, a->currentLibId(),
                                 writer.number, "write"));
        const QString file = fresh("settings") + ".ini";
        {
            QSettings s(file, QSettings::IniFormat);
            s.setValue("hub/token", writer.token);
            s.setValue("hub/number", writer.number);
        }
        auto w = makeBridge(file, hub_.url());
        QTRY_VERIFY_WITH_TIMEOUT(w->libraries().size() == 1 && !w->busy(), 10000);
        QCOMPARE(w->property("writable").toBool(), true);
        QCOMPARE(w->property("admin").toBool(), false);

        const QMetaProperty prop = w->metaObject()->property(w->metaObject()->indexOfProperty("writable"));
        QVERIFY(prop.hasNotifySignal());
        QSignalSpy notified(w.get(), prop.notifySignal());
        QVERIFY(http_->setMember({a->kestroNumber(), tokenOfOwner(a->kestroNumber())}, a->currentLibId(),
                                 writer.number, "read"));
        w->refreshLibraries();
        QTRY_VERIFY_WITH_TIMEOUT(!w->property("writable").toBool(), 10000);
        QVERIFY(notified.count() >= 1);
        QVERIFY(!w->canWrite());
    }

    // Uploads and downloads stream: the peak memory of this process does not
    // grow with a file many times larger than the allowance.
    void transfersStreamWithoutGrowingMemory() {
        if (peakKiB() < 0 || !resetPeak()) QSKIP("peak memory is not readable here");
        auto b = owner();
        QVERIFY(b);
        const qint64 size = 96LL * 1024 * 1024;
        const QString src = fresh("src");
        QDir().mkpath(src);
        {
            QFile f(src + "/large.bin");
            QVERIFY(f.open(QIODevice::WriteOnly));
            const QByteArray block = patternBytes(1024 * 1024, 9);
            for (qint64 i = 0; i < size / block.size(); ++i) QVERIFY(f.write(block) == block.size());
        }
        const qint64 allowanceKiB = 32 * 1024;

        // What the page shows of a long transfer: its name and how far it is.
        QList<QPair<QString, double>> shown;
        connect(b->transfers(), &HubTransfers::progressChanged, this,
                [&] { shown.append({b->transfers()->label(), b->transfers()->progress()}); });
        auto checkShown = [&](const QString& label) {
            double last = -1;
            bool between = false;
            for (const auto& [l, p] : shown) {
                if (l.isEmpty()) continue;
                if (l != label) return false;
                if (p < last || p > 1) return false;
                between = between || (p > 0 && p < 1);
                last = p;
            }
            return between && shown.last().first.isEmpty() && !b->transfers()->active();
        };

        QVERIFY(resetPeak());
        const qint64 before = peakKiB();
        QSignalSpy notices(b.get(), &HubBridge::notice);
        b->uploadFiles({src + "/large.bin"});
        QTRY_VERIFY_WITH_TIMEOUT(!notices.isEmpty() && !b->busy() && b->files().size() == 1, 120000);
        const qint64 afterUpload = peakKiB();
        QVERIFY2(afterUpload - before < allowanceKiB,
                 qPrintable(QStringLiteral("upload raised the peak by %1 KiB").arg(afterUpload - before)));
        QVERIFY(checkShown(QStringLiteral("上传 large.bin（1/1）")));
        shown.clear();

        QVERIFY(resetPeak());
        const qint64 beforeDownload = peakKiB();
        const QString out = fresh("out");
        b->downloadFile(b->files().first().toMap().value("id").toString(), out);
        QTRY_VERIFY_WITH_TIMEOUT(!b->lastSavedPath().isEmpty() && !b->busy(), 120000);
        const qint64 afterDownload = peakKiB();
        QVERIFY2(afterDownload - beforeDownload < allowanceKiB,
                 qPrintable(QStringLiteral("download raised the peak by %1 KiB").arg(afterDownload - beforeDownload)));
        QCOMPARE(QFileInfo(b->lastSavedPath()).size(), size);
        QVERIFY(checkShown(QStringLiteral("下载 large.bin")));
    }

private:
    QString tokenOfOwner(const QString& number) {
        return http_->post("/api/account/login", {{"kestroNumber", number}, {"password", "password-1"}})
            .body["token"]
            .toString();
    }
};

KESTRO_HUB_TEST_MAIN(TestHubFaults)
#include "faults_test.moc"
