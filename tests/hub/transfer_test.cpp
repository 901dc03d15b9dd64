// HubBridge upload and download against the stand-in: streamed uploads in
// order with progress, a run that stops at a file it cannot read, refusals,
// numbered names on repeated downloads, and downloads that fail half-way
// or carry a name that would lead out of the chosen folder.
#include "testkit.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

using namespace hubtest;

class TestHubTransfer : public QObject {
    Q_OBJECT

    Standin hub_;
    std::unique_ptr<HubHttp> http_;
    QTemporaryDir dir_;
    int counter_ = 0;

    QString fresh(const QString& what) { return dir_.filePath(QStringLiteral("%1-%2").arg(what).arg(++counter_)); }

    // A bridge of a new account that owns a new library, selected.
    std::unique_ptr<HubBridge> owner(qint64 quotaMB = 0, HubHttp* http = nullptr, const QString& url = {}) {
        auto b = makeBridge(fresh("settings") + ".ini", url.isEmpty() ? hub_.url() : url);
        Q_UNUSED(http);
        if (!registerVia(*b)) return nullptr;
        b->createLibrary("传输库", quotaMB);
        if (!QTest::qWaitFor([&] { return !b->currentLibrary().isEmpty() && !b->busy(); }, 10000)) return nullptr;
        return b;
    }

    // The library's files as the Hub lists them, by name.
    QMap<QString, QString> hubFiles(const QString& token, const QString& libId) {
        QMap<QString, QString> out;
        for (const auto& v : http_->get("/api/library/files?libId=" + libId, token).body["files"].toArray()) {
            out.insert(v.toObject()["name"].toString(), v.toObject()["id"].toString());
        }
        return out;
    }

    // Signs a plain HTTP client in as the bridge's account.
    QString tokenOf(const QString& settingsPassword, const QString& number) {
        return http_->post("/api/account/login", {{"kestroNumber", number}, {"password", settingsPassword}})
            .body["token"]
            .toString();
    }

    bool refreshed(HubBridge& b) {
        return waitFor(&b, &HubBridge::filesChanged, 1, [&] { b.refreshFiles(); }) &&
               QTest::qWaitFor([&] { return !b.busy(); }, 10000);
    }

private slots:
    void initTestCase() {
        QVERIFY(hub_.start());
        http_ = std::make_unique<HubHttp>(hub_.url());
    }

    void uploadSeveralThenDownloadTheLargeOne() {
        auto b = owner();
        QVERIFY(b);
        const QString src = fresh("src");
        const QByteArray small = "第一份";
        const QByteArray big = patternBytes(6 * 1024 * 1024, 7);
        const QByteArray odd = "name with reserved characters";
        QVERIFY(writeFile(src + "/一.txt", small));
        QVERIFY(writeFile(src + "/big.bin", big));
        QVERIFY(writeFile(src + "/报告 a+b&c=d%.txt", odd));
        QDir().mkpath(src + "/folder");

        QStringList statuses;
        connect(b.get(), &HubBridge::statusChanged, this, [&] { statuses.append(b->status()); });
        QSignalSpy notices(b.get(), &HubBridge::notice);
        b->uploadFiles({src + "/一.txt", src + "/folder", src + "/missing.txt", src + "/big.bin",
                        QUrl::fromLocalFile(src + "/报告 a+b&c=d%.txt").toString()});
        QTRY_VERIFY_WITH_TIMEOUT(!notices.isEmpty() && b->files().size() == 3 && !b->busy(), 30000);
        QCOMPARE(notices.last().at(0).toString(), QStringLiteral("已上传 3 个文件"));

        const QStringList expectedOrder{QStringLiteral("正在上传 一.txt（1/3）"), QStringLiteral("正在上传 big.bin（2/3）"),
                                        QStringLiteral("正在上传 报告 a+b&c=d%.txt（3/3）"),
                                        QStringLiteral("上传完成：3 个文件")};
        qsizetype at = -1;
        for (const QString& s : expectedOrder) {
            const qsizetype next = statuses.indexOf(s, at + 1);
            QVERIFY2(next > at, qPrintable("missing or out of order: " + s + " in " + statuses.join(" | ")));
            at = next;
        }
        // The large file reports its progress while its bytes go out.
        const qsizetype bigStart = statuses.indexOf(QStringLiteral("正在上传 big.bin（2/3）"));
        const qsizetype bigEnd = statuses.indexOf(QStringLiteral("正在上传 报告 a+b&c=d%.txt（3/3）"));
        int last = -1;
        bool between = false;
        for (qsizetype i = bigStart + 1; i < bigEnd; ++i) {
            const auto m = QRegularExpression("^正在上传… (\\d+)%$").match(statuses[i]);
            QVERIFY2(m.hasMatch(), qPrintable(statuses[i]));
            const int pct = m.captured(1).toInt();
            QVERIFY2(pct >= last && pct <= 100, qPrintable(statuses.join(" | ")));
            between = between || (pct > 0 && pct < 100);
            last = pct;
        }
        QVERIFY2(between, qPrintable(statuses.join(" | ")));

        // The Hub holds exactly the bytes under exactly the names.
        const QString token = tokenOf("password-1", b->kestroNumber());
        const auto onHub = hubFiles(token, b->currentLibId());
        QCOMPARE(onHub.keys(), (QStringList{"big.bin", "一.txt", "报告 a+b&c=d%.txt"}));
        QCOMPARE(http_->download(token, b->currentLibId(), onHub["一.txt"]).raw, small);
        QCOMPARE(http_->download(token, b->currentLibId(), onHub["报告 a+b&c=d%.txt"]).raw, odd);
        QTRY_VERIFY_WITH_TIMEOUT(b->auditLog().size() >= 4, 10000);
        QCOMPARE(b->auditLog().first().toMap().value("action").toString(), QStringLiteral("上传"));

        const QString out = fresh("out");
        b->downloadFile(onHub["big.bin"], out);
        QTRY_VERIFY_WITH_TIMEOUT(!b->lastSavedPath().isEmpty() && !b->busy(), 30000);
        QCOMPARE(b->lastSavedPath(), QDir(out).filePath("big.bin"));
        QVERIFY(readAll(b->lastSavedPath()) == big);
        QCOMPARE(entriesOf(out), QStringList{"big.bin"});
    }

    void uploadRunStopsAtFileThatCannotBeRead() {
        auto b = owner();
        QVERIFY(b);
        const QString src = fresh("src");
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) QVERIFY(writeFile(src + "/" + name, name));
        QSignalSpy failed(b.get(), &HubBridge::failed);
        QSignalSpy notices(b.get(), &HubBridge::notice);
        b->uploadFiles({src + "/a.txt", src + "/b.txt", src + "/c.txt"});
        // a.txt is on its way; b.txt disappears before its turn.
        QVERIFY(b->busy());
        QVERIFY(QFile::remove(src + "/b.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty(), 10000);
        const QString text = failed.at(0).at(0).toString();
        QVERIFY2(text.startsWith(QStringLiteral("无法读取 b.txt：")) && text.size() > 12, qPrintable(text));
        QCOMPARE(b->lastError(), text);
        QVERIFY(!b->busy());
        QVERIFY(notices.isEmpty());
        QTest::qWait(300);
        const QString token = tokenOf("password-1", b->kestroNumber());
        QCOMPARE(hubFiles(token, b->currentLibId()).keys(), QStringList{"a.txt"});

        // The next run starts afresh.
        b->uploadFiles({src + "/c.txt"});
        QTRY_VERIFY_WITH_TIMEOUT(!notices.isEmpty() && !b->busy(), 10000);
        QCOMPARE(notices.last().at(0).toString(), QStringLiteral("已上传 1 个文件"));
        QCOMPARE(hubFiles(token, b->currentLibId()).keys(), (QStringList{"a.txt", "c.txt"}));
    }

    void uploadRefusals() {
        const QString src = fresh("src");
        QVERIFY(writeFile(src + "/f.txt", "f"));
        auto check = [&](HubBridge& b, const QStringList& urls, const QString& expected) {
            QSignalSpy failed(&b, &HubBridge::failed);
            b.uploadFiles(urls);
            QCOMPARE(failed.count(), 1);
            QCOMPARE(failed.at(0).at(0).toString(), expected);
            QCOMPARE(b.status(), expected);
            QVERIFY(!b.busy());
        };
        {
            auto signedOut = makeBridge(fresh("settings") + ".ini", hub_.url());
            check(*signedOut, {src + "/f.txt"}, QStringLiteral("请先登录并选择一个库"));
            QVERIFY(registerVia(*signedOut));  // signed in, but no library yet
            check(*signedOut, {src + "/f.txt"}, QStringLiteral("请先登录并选择一个库"));
        }
        {
            auto b = owner();
            QVERIFY(b);
            check(*b, {src, src + "/nothing-here.txt", QString()}, QStringLiteral("没有可上传的文件"));

            const Account reader = http_->registerAccount("reader-pass");
            const QString token = tokenOf("password-1", b->kestroNumber());
            QVERIFY(http_->setMember({b->kestroNumber(), token}, b->currentLibId(), reader.number, "read"));
            auto r = makeBridge(fresh("settings") + ".ini", hub_.url());
            QVERIFY(signInVia(*r, reader.number, "reader-pass"));
            QCOMPARE(r->myRole(), QStringLiteral("read"));
            check(*r, {src + "/f.txt"}, QStringLiteral("你在该库中的角色是只读，不能上传"));
        }
    }

    void uploadRefusedByHubDropsTheRest() {
        auto b = owner(1);  // 1 MiB quota
        QVERIFY(b);
        const QString src = fresh("src");
        QVERIFY(writeFile(src + "/large.bin", patternBytes(2 * 1024 * 1024, 3)));
        QVERIFY(writeFile(src + "/small.txt", "s"));
        QSignalSpy failed(b.get(), &HubBridge::failed);
        b->uploadFiles({src + "/large.bin", src + "/small.txt"});
        QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty() && !b->busy(), 20000);
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("上传 large.bin：超出库的容量上限"));
        QTest::qWait(300);
        QCOMPARE(failed.count(), 1);
        QVERIFY(hubFiles(tokenOf("password-1", b->kestroNumber()), b->currentLibId()).isEmpty());
    }

    void repeatedDownloadsGetNumberedNames() {
        auto b = owner();
        QVERIFY(b);
        const QString token = tokenOf("password-1", b->kestroNumber());
        const QString lib = b->currentLibId();
        const QString report = http_->uploadFile({b->kestroNumber(), token}, lib, "report.pdf", "REPORT");
        const QString archive = http_->uploadFile({b->kestroNumber(), token}, lib, "a.tar.gz", "ARCHIVE");
        QVERIFY(refreshed(*b));
        const QString out = fresh("out");
        QVERIFY(writeFile(out + "/report (2).pdf", "someone else's"));

        QSignalSpy notices(b.get(), &HubBridge::notice);
        auto download = [&](const QString& id) {
            QSignalSpy saved(b.get(), &HubBridge::lastSavedPathChanged);
            b->downloadFile(id, out);
            if (!QTest::qWaitFor([&] { return saved.count() > 0 && !b->busy(); }, 10000)) return QString();
            return QFileInfo(b->lastSavedPath()).fileName();
        };
        QCOMPARE(download(report), QStringLiteral("report.pdf"));
        QCOMPARE(b->status(), QStringLiteral("已保存 %1").arg(QDir(out).filePath("report.pdf")));
        QCOMPARE(notices.last().at(0).toString(), QStringLiteral("已下载到 %1").arg(QDir(out).filePath("report.pdf")));
        QCOMPARE(download(report), QStringLiteral("report (1).pdf"));
        QCOMPARE(download(report), QStringLiteral("report (3).pdf"));
        QCOMPARE(download(archive), QStringLiteral("a.tar.gz"));
        QCOMPARE(download(archive), QStringLiteral("a.tar (1).gz"));

        QCOMPARE(entriesOf(out), (QStringList{"a.tar (1).gz", "a.tar.gz", "report (1).pdf", "report (2).pdf",
                                              "report (3).pdf", "report.pdf"}));
        QCOMPARE(readAll(out + "/report (2).pdf"), QByteArray("someone else's"));
        QCOMPARE(readAll(out + "/report (3).pdf"), QByteArray("REPORT"));
        QCOMPARE(readAll(out + "/a.tar (1).gz"), QByteArray("ARCHIVE"));
    }

    void emptyFolderMeansDownloadFolder() {
        auto b = owner();
        QVERIFY(b);
        const QString token = tokenOf("password-1", b->kestroNumber());
        const QString id = http_->uploadFile({b->kestroNumber(), token}, b->currentLibId(), "默认.txt", "x");
        QVERIFY(refreshed(*b));
        const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        QVERIFY(downloads.startsWith(QDir::homePath()));  // the tests' private home
        b->downloadFile(id, QString());
        QTRY_VERIFY_WITH_TIMEOUT(!b->lastSavedPath().isEmpty() && !b->busy(), 10000);
        QCOMPARE(QFileInfo(b->lastSavedPath()).absolutePath(), QDir(downloads).absolutePath());
        QCOMPARE(readAll(b->lastSavedPath()), QByteArray("x"));
    }

    void failedDownloadLeavesNoFile_data() {
        QTest::addColumn<bool>("cut");
        QTest::newRow("connection dropped half-way") << true;
        QTest::newRow("unknown file") << false;
    }
    void failedDownloadLeavesNoFile() {
        QFETCH(bool, cut);
        Standin dropping;
        QVERIFY(dropping.start({"--cut-downloads-at", "65536"}));
        HubHttp http(dropping.url());
        auto b = owner(0, &http, dropping.url());
        QVERIFY(b);
        const QString token = http.post("/api/account/login", {{"kestroNumber", b->kestroNumber()},
                                                               {"password", "password-1"}})
                                  .body["token"]
                                  .toString();
        const QString id = http.uploadFile({b->kestroNumber(), token}, b->currentLibId(), "half.bin",
                                           patternBytes(1024 * 1024, 9));
        QVERIFY(!id.isEmpty());
        QVERIFY(refreshed(*b));

        const QString out = fresh("out");
        QSignalSpy failed(b.get(), &HubBridge::failed);
        QSignalSpy saved(b.get(), &HubBridge::lastSavedPathChanged);
        const QString fileId = cut ? id : QStringLiteral("no-such-file");
        // Nothing may be left in the folder by the time the failure is told.
        QStringList atFailure{"not reported"};
        connect(b.get(), &HubBridge::failed, this, [&] { atFailure = entriesOf(out); });
        b->downloadFile(fileId, out);
        QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty() && !b->busy(), 10000);
        const QString text = failed.at(0).at(0).toString();
        const QString prefix = QStringLiteral("下载 %1 失败：").arg(cut ? QStringLiteral("half.bin") : fileId);
        QVERIFY2(text.startsWith(prefix) && text.size() > prefix.size(), qPrintable(text));
        QCOMPARE(saved.count(), 0);
        QVERIFY(b->signedIn());  // a download's 401 or 404 is not a session matter
        QCOMPARE(atFailure, QStringList());
        QCOMPARE(entriesOf(out), QStringList());
    }

    void unwritableFolderFailsBeforeAsking() {
        auto b = owner();
        QVERIFY(b);
        const QString token = tokenOf("password-1", b->kestroNumber());
        const QString id = http_->uploadFile({b->kestroNumber(), token}, b->currentLibId(), "w.txt", "w");
        QVERIFY(refreshed(*b));
        const QString notAFolder = fresh("plain-file");
        QVERIFY(writeFile(notAFolder, "I am a file"));
        QSignalSpy failed(b.get(), &HubBridge::failed);
        QSignalSpy busy(b.get(), &HubBridge::busyChanged);
        b->downloadFile(id, notAFolder);
        QCOMPARE(failed.count(), 1);
        const QString text = failed.at(0).at(0).toString();
        const QString prefix = QStringLiteral("无法写入 %1：").arg(QDir(notAFolder).filePath("w.txt"));
        QVERIFY2(text.startsWith(prefix) && text.size() > prefix.size(), qPrintable(text));
        QCOMPARE(busy.count(), 0);
        QCOMPARE(readAll(notAFolder), QByteArray("I am a file"));
    }

    void hubNamesStayInsideTheFolder_data() {
        QTest::addColumn<QString>("hubName");
        QTest::addColumn<QString>("localName");
        QTest::newRow("parent") << "../逃出.txt" << ".._逃出.txt";
        QTest::newRow("separators") << "a/b\\c.txt" << "a_b_c.txt";
        QTest::newRow("dots only") << ".." << QString();  // falls back to the file id
    }
    void hubNamesStayInsideTheFolder() {
        QFETCH(QString, hubName);
        QFETCH(QString, localName);
        auto b = owner();
        QVERIFY(b);
        const QString token = tokenOf("password-1", b->kestroNumber());
        const QString id = http_->uploadFile({b->kestroNumber(), token}, b->currentLibId(), hubName, "inside");
        QVERIFY(!id.isEmpty());
        QVERIFY(refreshed(*b));
        const QString parent = fresh("out");
        const QString out = parent + "/inner";
        b->downloadFile(id, out);
        QTRY_VERIFY_WITH_TIMEOUT(!b->lastSavedPath().isEmpty() && !b->busy(), 10000);
        const QString expected = localName.isEmpty() ? id : localName;
        QCOMPARE(b->lastSavedPath(), QDir(out).filePath(expected));
        QCOMPARE(entriesOf(out), QStringList{expected});
        QCOMPARE(entriesOf(parent), QStringList{"inner"});
        QCOMPARE(readAll(b->lastSavedPath()), QByteArray("inside"));
    }
};

KESTRO_HUB_TEST_MAIN(TestHubTransfer)
#include "transfer_test.moc"
