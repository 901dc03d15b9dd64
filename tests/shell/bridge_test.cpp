// KestroBridge against real engines: each test makes its bridges on fresh
// data roots and, where it needs a peer, a second bridge in this process over
// loopback. Everything is driven through the bridge's own operations and the
// Qt event loop that runs its pump.
#include "engine/kestro.h"
#include "shell/kestro_bridge.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {

// An upper limit for one wait, not a pause: the QTRY macros and retry() go on as soon as their
// condition holds, so a larger value costs time only in a run that fails.
constexpr int kNetTimeoutMs = 30000;

// Runs an operation until the engine takes it (one background operation at
// a time: the previous one may still be ending).
template <class F>
bool retry(F operation) {
    // The operation is tried before the deadline is looked at, so it runs at least once, and
    // possibly many times: pass only one that returns false when it was not taken. The pause must
    // be qWait, which runs the event loop. A plain sleep would stop the pump that reports the end
    // of the previous operation, and the retry could then never succeed.
    QDeadlineTimer deadline(kNetTimeoutMs);
    while (!operation()) {
        if (deadline.hasExpired()) return false;
        QTest::qWait(20);
    }
    return true;
}

// Only the exact text "1" counts; an unset variable reads as an empty array and means no.
bool inNetns() { return qgetenv("KESTRO_IN_NETNS") == "1"; }

// QSKIP returns from the function it stands in, so this belongs in the test slot itself, ahead of
// the first socket. Inside a helper it would leave the helper alone and the slot would go on.
#define REQUIRE_NETNS() \
    if (!inNetns()) QSKIP("opens sockets: run it under scripts/netns-run")

// One device: a data root of its own and the bridge on it.
struct Device {
    // Declared before the bridge, so destroyed after it: the bridge is gone before the temporary
    // folder is removed from under its data root.
    QTemporaryDir dir;
    KestroBridge bridge;
    // A folder below the temporary one, not the temporary folder itself. Tests can fill it before
    // the first start, or put a second root beside it.
    QString root() const { return dir.path() + QStringLiteral("/root"); }
    // Empty until listen() fills it in; pair() dials the second device through it.
    QString address;

    // May be called again on the same device: the second call opens the same root and finds the
    // identity stored there.
    bool start() { return bridge.initializeWithDataRoot(root()); }
};

// Names and message texts stand in friends.txt and chat.log in this form, so a tab or line break
// inside a text cannot split a field or a line. The text "0" becomes "30".
QString hex(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

// An index past the end gives an empty map instead of a crash, and its fields then read as empty
// text or 0. Check the size of the list first where empty or 0 is the expected value.
QVariantMap friendOf(const KestroBridge& b, int i = 0) { return b.friends().value(i).toMap(); }

// Counts exact matches of the three fields instead of answering yes or no, so a record entered
// twice fails a comparison with 1. The state and time of a record play no part.
int countRecords(const QVariantList& timeline, const QString& kind, const QString& sender, const QString& text) {
    int n = 0;
    for (const QVariant& v : timeline) {
        const QVariantMap r = v.toMap();
        if (r.value("kind").toString() == kind && r.value("sender").toString() == sender &&
            r.value("text").toString() == text)
            ++n;
    }
    return n;
}

// Makes the parent folders too, which lets a test lay down .kestro/social before an engine has
// ever run on that root. An existing file is emptied first, and a short write gives false. The
// file is closed as f leaves scope, so a bridge started afterwards reads the whole content.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Received files under a data root (the engine's own folder aside).
int landedFiles(const QString& root) {
    // Walks every subfolder, so the count does not depend on how received files are sorted into
    // folders. Names ending in .part are passed over as unfinished. Callers compare with a count
    // taken before the transfer, not with zero.
    int n = 0;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        if (!p.contains(QStringLiteral("/.kestro/")) && !p.endsWith(QStringLiteral(".part"))) ++n;
    }
    return n;
}

}  // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data supplies the rows
// for the slot named before it. Helpers stand in the plain private section so that they are not
// run as tests. A failing QVERIFY or QCOMPARE in a helper returns from that helper only, so a slot
// asks currentTestFailed() before it builds on the result. The slots share no state: each makes
// its own devices.
class BridgeTest : public QObject {
    Q_OBJECT

private:
    // Starts receiving on a free port and remembers the loopback address.
    void listen(Device& d) {
        // Port 0 lets the system pick a free port, so several devices can listen in one process.
        // Listening is reported through the event loop, hence the wait before the address is read.
        d.bridge.startReceiving(0);
        QTRY_VERIFY_WITH_TIMEOUT(d.bridge.receiving(), kNetTimeoutMs);
        const QString local = d.bridge.localAddress();
        d.address = QStringLiteral("127.0.0.1:") + local.mid(local.lastIndexOf(':') + 1);
        QCOMPARE(d.bridge.statusText(), QStringLiteral("已就绪，等待对方连接"));
    }

    // Both sides compare the same code and say yes; b accepts the request.
    void pair(Device& a, Device& b) {
        // A spy records only what is emitted after it is made, so all of them are set up before
        // addFriend starts the exchange. b must be listening already, since its address is what a
        // dials.
        QSignalSpy sasA(&a.bridge, &KestroBridge::sasReady);
        QSignalSpy sasB(&b.bridge, &KestroBridge::sasReady);
        QSignalSpy requestB(&b.bridge, &KestroBridge::friendRequestReceived);
        QSignalSpy pairedA(&a.bridge, &KestroBridge::paired);
        // The spaces around the address are deliberate: the status line checked next must show it
        // without them.
        QVERIFY(a.bridge.addFriend(QStringLiteral("  ") + b.address + QStringLiteral(" ")));
        QCOMPARE(a.bridge.statusText(), QStringLiteral("正在连接 %1，请留意两端的比对码…").arg(b.address));
        QTRY_COMPARE_WITH_TIMEOUT(sasA.count(), 1, kNetTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(sasB.count(), 1, kNetTimeoutMs);
        // The first index picks the emission, the second the argument: this is the code carried by
        // the first sasReady.
        const QString code = sasA.at(0).at(0).toString();
        QCOMPARE(sasB.at(0).at(0).toString(), code);
        QCOMPARE(a.bridge.pendingSas(), code);
        QCOMPARE(a.bridge.statusText(), QStringLiteral("请比对两块屏幕上的数字"));
        // With no code given, the answer goes to the comparison on screen. The checks that follow
        // do not wait, so paired has to be emitted, and the pending code cleared, before a's call
        // returns.
        a.bridge.confirmSas(true);
        b.bridge.confirmSas(true);
        QCOMPARE(pairedA.count(), 1);
        QCOMPARE(pairedA.at(0).at(0).toString(), QString());
        QVERIFY(a.bridge.pendingSas().isEmpty());
        // The request has to travel from a to b and through b's pump, so it is waited for. Once it
        // is there, the signal's map and the pending request must be the same.
        QTRY_COMPARE_WITH_TIMEOUT(requestB.count(), 1, kNetTimeoutMs);
        QCOMPARE(b.bridge.pendingFriendRequest(), requestB.at(0).at(0).toMap());
        b.bridge.answerFriendRequest(true);
        QCOMPARE(b.bridge.statusText(), QStringLiteral("已同意好友申请"));
        QVERIFY(b.bridge.pendingFriendRequest().isEmpty());
        // The friend lists fill only after b's answer has crossed the connection, so both sides
        // are waited for. Tests that read a friend's device_id right after pairing depend on this.
        QTRY_COMPARE_WITH_TIMEOUT(a.bridge.friends().size(), 1, kNetTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(b.bridge.friends().size(), 1, kNetTimeoutMs);
    }

    // Both devices listen although pairing dials only b, so either can be reached later. Each step
    // stops on failure; otherwise pair() would dial an empty address and sit out its time limits.
    // Callers need the same check after this returns.
    void pairListening(Device& a, Device& b) {
        listen(a);
        if (QTest::currentTestFailed()) return;
        listen(b);
        if (QTest::currentTestFailed()) return;
        pair(a, b);
    }

private slots:
    // A bridge that was never initialized still answers its getters. The suite it names is the
    // default one, which cryptoSuiteFollowsIdentity later sees replaced by the identity's own.
    void startsWithoutEngine() {
        KestroBridge b;
        QCOMPARE(b.statusText(), QStringLiteral("未启动"));
        QVERIFY(!b.ready());
        QCOMPARE(b.cryptoSuite(), QStringLiteral("X25519 + HKDF-SHA256 + AES-256-GCM"));
        // Compared with a literal, so a change of the version has to be made here as well.
        QCOMPARE(b.version(), QStringLiteral("0.1.0-alpha.1"));
        // Operations that require an engine do nothing at all without one.
        QSignalSpy status(&b, &KestroBridge::statusTextChanged);
        // The spies are made ahead of the three calls and must stay at zero: an operation without
        // an engine may not even announce a status it did not change.
        QSignalSpy receiving(&b, &KestroBridge::receivingChanged);
        b.stopReceiving();
        b.stopScan();
        b.confirmSas(true);
        QCOMPARE(status.count(), 0);
        QCOMPARE(receiving.count(), 0);
        QCOMPARE(b.statusText(), QStringLiteral("未启动"));
    }

    // The path rule is a parameter, not the platform the test runs on, so both rules are checked
    // on every system. Ten paths under two rules plus the two "/home" rows make 22 rows.
    void dataRootText_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("windows");
        QTest::addColumn<bool>("accepted");
        // These paths get the same answer under either rule. Drive C is refused in either case,
        // with or without a folder, and behind the extended prefix, while other drives and network
        // shares pass. The rule's name opens each row's name, which keeps the names distinct.
        for (bool windows : {true, false}) {
            const char* rule = windows ? "windows" : "posix";
            QTest::addRow("%s empty", rule) << QString() << windows << false;
            QTest::addRow("%s c:/data", rule) << QStringLiteral("c:/data") << windows << false;
            QTest::addRow("%s C:", rule) << QStringLiteral("C:") << windows << false;
            QTest::addRow("%s extended c:", rule) << QStringLiteral("\\\\?\\c:\\data") << windows << false;
            QTest::addRow("%s D:/KestroData", rule) << QStringLiteral("D:/KestroData") << windows << true;
            QTest::addRow("%s E:", rule) << QStringLiteral("E:") << windows << true;
            QTest::addRow("%s unc", rule) << QStringLiteral("\\\\server\\share\\x") << windows << true;
            QTest::addRow("%s single backslash", rule) << QStringLiteral("\\data") << windows << true;
            QTest::addRow("%s drive-relative", rule) << QStringLiteral("D:folder") << windows << true;
            QTest::addRow("%s extended d:", rule) << QStringLiteral("\\\\?\\D:\\data") << windows << true;
        }
        // A leading "/" is drive-relative on Windows, the absolute form elsewhere.
        QTest::addRow("windows /home") << QStringLiteral("/home") << true << false;
        QTest::addRow("posix /home") << QStringLiteral("/home") << false << true;
    }

    // Only the text is judged here. No folder is created, so drives that do not exist on the test
    // machine can be used in the rows.
    void dataRootText() {
        QFETCH(QString, path);
        QFETCH(bool, windows);
        QFETCH(bool, accepted);
        QCOMPARE(isAcceptableDataRootText(path, windows), accepted);
    }

    // initializeWithDataRoot gives up the running engine even when the new root is refused.
    // changeDataRoot, tested next, keeps it.
    void refusedRootLeavesNoEngine() {
        Device d;
        QVERIFY(d.start());
        QVERIFY(d.bridge.ready());
        QCOMPARE(d.bridge.statusText(), QStringLiteral("就绪"));
        QVERIFY(!d.bridge.deviceId().isEmpty());
        QSignalSpy errors(&d.bridge, &KestroBridge::errorOccurred);
        QSignalSpy ready(&d.bridge, &KestroBridge::readyChanged);
        // A path on drive C is refused under both rules of dataRootText, so this step fails in the
        // same way on every platform.
        QVERIFY(!d.bridge.initializeWithDataRoot(QStringLiteral("C:/KestroData")));
        QCOMPARE(errors.count(), 1);
        const QString why = errors.at(0).at(0).toString();
        QVERIFY(!why.isEmpty());
        QCOMPARE(d.bridge.lastError(), why);
        QCOMPARE(d.bridge.statusText(), QStringLiteral("数据目录不可用：") + why);
        // The earlier engine is gone: the documents must learn it.
        QVERIFY(!d.bridge.ready());
        // The spy was made after the successful start, so the one signal counted is the fall from
        // ready to not ready.
        QCOMPARE(ready.count(), 1);
    }

    // Changing the root from the window: a refused root keeps the engine in
    // use working; an accepted one replaces it, and listening resumes there.
    void changeDataRootKeepsTheOldOneOnFailure() {
        REQUIRE_NETNS();
        Device d;
        QVERIFY(d.start());
        listen(d);
        const QString root = d.bridge.dataRoot();
        const QString device = d.bridge.deviceId();
        QSignalSpy finished(&d.bridge, &KestroBridge::dataRootChangeFinished);
        QSignalSpy errors(&d.bridge, &KestroBridge::errorOccurred);

        // The call returns before the change is decided: changingDataRoot() is true at once, and
        // the result arrives as the argument of dataRootChangeFinished. Ready and receiving are
        // checked after that signal, when a refused change must have left both as they were.
        d.bridge.changeDataRoot(QStringLiteral("C:/KestroData"));
        QVERIFY(d.bridge.changingDataRoot());
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kNetTimeoutMs);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        QVERIFY(!d.bridge.changingDataRoot());
        QCOMPARE(errors.count(), 1);
        QVERIFY(d.bridge.ready());
        QVERIFY(d.bridge.receiving());
        QCOMPARE(d.bridge.dataRoot(), root);
        QVERIFY2(d.bridge.statusText().startsWith(QStringLiteral("数据目录未更改：")), qPrintable(d.bridge.statusText()));
        QVERIFY(d.bridge.setDisplayName(QStringLiteral("仍可使用")));  // the old engine answers

        // Beside the first root inside the same temporary folder, so it is empty at first and is
        // removed with it.
        const QString other = d.dir.path() + QStringLiteral("/other");
        d.bridge.changeDataRoot(other);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, kNetTimeoutMs);
        QCOMPARE(finished.at(1).at(0).toBool(), true);
        QCOMPARE(d.bridge.dataRoot(), other);
        // An identity belongs to its root, so a fresh root brings another device id.
        QVERIFY(d.bridge.deviceId() != device);
        // Nothing here calls startReceiving again: the bridge itself has to resume listening on
        // the new root, and that takes a turn of the event loop.
        QTRY_VERIFY_WITH_TIMEOUT(d.bridge.receiving(), kNetTimeoutMs);
    }

    // Both variables point into a temporary folder while initialize() looks for Documents, so the
    // real home folder is not touched. They are put back before the first QVERIFY, because a
    // failing check returns at once and would leave the changed values to the tests that follow.
    void defaultRootIsInDocuments() {
        QTemporaryDir home;
        const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
        KestroBridge b;
        const bool ok = b.initialize();
        qputenv("HOME", oldHome);
        qputenv("XDG_CONFIG_HOME", oldConfig);
        QVERIFY(ok);
        // Canonical paths are compared because the temporary folder may itself be reached through
        // a symbolic link, which would make equal folders differ as text.
        QCOMPARE(QFileInfo(b.dataRoot()).canonicalFilePath(),
                 QFileInfo(home.path() + "/Documents/KestroData").canonicalFilePath());
    }

    // The suite shown is the one the identity uses.
    void cryptoSuiteFollowsIdentity() {
        Device intl;
        QVERIFY(intl.start());
        QCOMPARE(intl.bridge.cryptoSuite(), QStringLiteral("X25519 + HKDF-SHA256 + AES-256-GCM"));

        // The variable is set only around the first start, when the identity is created, and is
        // removed before the result is checked so that a failure cannot pass it on to later tests.
        // The second start runs without it, so the suite it shows can only come from the stored
        // identity.
        Device gm;
        QSignalSpy changed(&gm.bridge, &KestroBridge::cryptoSuiteChanged);
        qputenv("KESTRO_CRYPTO_SUITE", "gm");
        const bool ok = gm.start();
        qunsetenv("KESTRO_CRYPTO_SUITE");
        QVERIFY(ok);
        QCOMPARE(gm.bridge.cryptoSuite(), QStringLiteral("SM2 + SM3 + SM4-GCM"));
        // One signal, for the step from the default suite to the one of the new identity.
        QCOMPARE(changed.count(), 1);
        // A second start on the same root keeps the identity and its suite.
        QVERIFY(gm.start());
        QCOMPARE(gm.bridge.cryptoSuite(), QStringLiteral("SM2 + SM3 + SM4-GCM"));
    }

    // A new friend's first entry also pushes the oldest entry of a full log
    // out, here the file of a friend that stays quiet.
    void recordsFollowTheLogWhenAFriendArrives() {
        REQUIRE_NETNS();
        Device a, b;
        // The files are written before the first start, since the engine reads them when it opens
        // the root. The quiet friend's line has an empty address field, and that friend never
        // sends anything in this test.
        const QString social = a.root() + QStringLiteral("/.kestro/social/");
        const QString quiet = QString(32, 'a');
        QVERIFY(writeFile(social + "friends.txt",
                          "# header\n" + (quiet + '\t' + hex("老朋友") + "\t\t" + QString(64, '1') + "\t1\n").toUtf8()));
        QByteArray log;
        constexpr int kFull = KESTRO_CHAT_LOG_CAPACITY;
        for (int i = 0; i < kFull; ++i) {
            // Only the first and last entries are files, so the full log yields two transfer
            // records and the texts between them yield none. Entry 0 has the text "0", written as
            // "30", and the time 1000, which makes it the oldest.
            const bool file = i == 0 || i == kFull - 1;
            log += (quiet + "\tpeer\t" + (file ? "file" : "text") + "\tdelivered\t" + hex(QString::number(i).toUtf8()) +
                    '\t' + QString::number(1000 + i) + '\n')
                       .toUtf8();
        }
        QVERIFY(writeFile(social + "chat.log", log));
        QVERIFY(a.start() && b.start());
        QCOMPARE(a.bridge.timeline().size(), 2);
        pairListening(a, b);
        if (QTest::currentTestFailed()) return;
        // The log is at its capacity, so the entry that comes with the new friend removes entry 0.
        // The newest file must stay, which shows that one record was dropped and the list was not
        // simply emptied.
        QTRY_COMPARE_WITH_TIMEOUT(countRecords(a.bridge.timeline(), "file", "peer", QStringLiteral("0")), 0, kNetTimeoutMs);
        QCOMPARE(countRecords(a.bridge.timeline(), "file", "peer", QString::number(kFull - 1)), 1);
    }

    void localRecordsNamesAndAddresses() {
        Device d;
        QVERIFY(d.start());
        QSignalSpy timeline(&d.bridge, &KestroBridge::timelineChanged);
        // A text of nothing but white space is dropped without a record, a signal or a new status.
        d.bridge.sendText(QStringLiteral(" \t "));
        QCOMPARE(timeline.count(), 0);
        QCOMPARE(d.bridge.statusText(), QStringLiteral("就绪"));

        // Session records keep the newest 200.
        for (int i = 0; i < 205; ++i) d.bridge.sendText(QStringLiteral(" 记录 %1").arg(i));
        QCOMPARE(d.bridge.statusText(), QStringLiteral("文字消息仅在本地记录：当前版本尚未接入会话通道"));
        QCOMPARE(d.bridge.timeline().size(), 200);
        // Of the texts numbered 0 to 204, the first five (0 to 4) must have gone. The set is
        // searched for whole strings, so " 记录 40" cannot pass for " 记录 4".
        QSet<QString> texts;
        for (const QVariant& r : d.bridge.timeline()) {
            const QVariantMap m = r.toMap();
            QCOMPARE(m.value("kind").toString(), QStringLiteral("text"));
            QCOMPARE(m.value("sender").toString(), QStringLiteral("本机"));
            QCOMPARE(m.value("state").toString(), QStringLiteral("local"));
            texts.insert(m.value("text").toString());
        }
        QVERIFY(!texts.contains(QStringLiteral(" 记录 4")));
        QVERIFY(texts.contains(QStringLiteral(" 记录 5")));  // as typed, untrimmed
        QVERIFY(texts.contains(QStringLiteral(" 记录 204")));

        // Typed addresses: trimmed, unique, in the order added.
        QSignalSpy devices(&d.bridge, &KestroBridge::devicesChanged);
        // The device is stored under the trimmed address, while the status line shows the text as
        // it was given. That is why the expected status has two spaces before the address.
        d.bridge.beginPairing(QStringLiteral(" 10.0.0.7:47811 "));
        QCOMPARE(d.bridge.statusText(), QStringLiteral("已选择  10.0.0.7:47811 ，选择文件后开始发送"));
        d.bridge.addPeerByAddress(QStringLiteral("10.0.0.7:47811"));
        d.bridge.addPeerByAddress(QStringLiteral("   "));
        d.bridge.addPeerByAddress(QStringLiteral("10.0.0.8:47811"));
        // Four calls, two signals: the repeated address and the blank one must neither change the
        // list nor announce a change.
        QCOMPARE(devices.count(), 2);
        QCOMPARE(d.bridge.devices().size(), 2);
        const QVariantMap first = d.bridge.devices().at(0).toMap();
        // For a typed address nothing else is known about the device, so the address also serves
        // as its id and its name.
        QCOMPARE(first.value("address").toString(), QStringLiteral("10.0.0.7:47811"));
        QCOMPARE(first.value("deviceId").toString(), QStringLiteral("10.0.0.7:47811"));
        QCOMPARE(first.value("displayName").toString(), QStringLiteral("10.0.0.7:47811"));

        // Renaming: trimmed, shown in the own record.
        QSignalSpy self(&d.bridge, &KestroBridge::selfChanged);
        QVERIFY(d.bridge.setDisplayName(QStringLiteral("  前台电脑 ")));
        QCOMPARE(d.bridge.statusText(), QStringLiteral("本机名称已更新为「前台电脑」"));
        QCOMPARE(d.bridge.self().value("name").toString(), QStringLiteral("前台电脑"));
        QCOMPARE(self.count(), 1);
        QSignalSpy errors(&d.bridge, &KestroBridge::errorOccurred);
        // A blank name is reported as an error only. The status line and the stored name keep the
        // values of the last successful change.
        QVERIFY(!d.bridge.setDisplayName(QStringLiteral("   ")));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(d.bridge.lastError(), errors.at(0).at(0).toString());
        QCOMPARE(d.bridge.statusText(), QStringLiteral("本机名称已更新为「前台电脑」"));
        QCOMPARE(d.bridge.self().value("name").toString(), QStringLiteral("前台电脑"));
    }

    // Discovery itself needs two network namespaces (the engine's own tests
    // cover it); here the bridge's side of starting and stopping a scan.
    void scanStartsAndStops() {
        REQUIRE_NETNS();
        Device a;
        QVERIFY(a.start());
        QSignalSpy peers(&a.bridge, &KestroBridge::peersChanged);
        QSignalSpy scanning(&a.bridge, &KestroBridge::scanningChanged);
        // Starting and stopping take effect within the call, so the flag, the signals and the
        // status are compared without waiting.
        a.bridge.startScan();
        QVERIFY(a.bridge.scanning());
        QCOMPARE(a.bridge.statusText(), QStringLiteral("正在搜索附近设备…"));
        QCOMPARE(peers.count(), 1);  // emptied, even when it was empty
        QCOMPARE(scanning.count(), 1);
        a.bridge.stopScan();
        QVERIFY(!a.bridge.scanning());
        QCOMPARE(scanning.count(), 2);
        QCOMPARE(a.bridge.statusText(), QStringLiteral("已停止搜索"));
        // The scan's end event that follows finds it already off.
        QTest::qWait(3 * KestroBridge::kPumpIntervalMs);
        QCOMPARE(scanning.count(), 2);

        // Adding a friend closes the dialog, which stops the scan: the
        // person's own action keeps the status line.
        a.bridge.startScan();
        // Nobody needs to answer at this address. The test looks only at the status line, which
        // the stopScan() below must not replace with its own text.
        QVERIFY(a.bridge.addFriend(QStringLiteral("127.0.0.1:9")));
        const QString connecting = a.bridge.statusText();
        QVERIFY2(connecting.startsWith(QStringLiteral("正在连接 127.0.0.1:9")), qPrintable(connecting));
        a.bridge.stopScan();
        QCOMPARE(a.bridge.statusText(), connecting);
    }

    void pairingThroughBridges() {
        REQUIRE_NETNS();
        Device a, b;
        QVERIFY(a.start() && b.start());
        pairListening(a, b);
        if (QTest::currentTestFailed()) return;
        // The fingerprint stored for a friend is the other device's own id, checked in both
        // directions: each side really stored the other and not itself.
        QCOMPARE(friendOf(a.bridge).value("fingerprint").toString(), b.bridge.deviceId());
        QCOMPARE(friendOf(b.bridge).value("fingerprint").toString(), a.bridge.deviceId());
        QCOMPARE(friendOf(a.bridge).value("unread").toInt(), 0);
        // Only the beginning is compared, because the friend's name follows the opening bracket.
        // The status may arrive after the friend lists have filled, so it is waited for.
        QTRY_VERIFY_WITH_TIMEOUT(a.bridge.statusText().startsWith(QStringLiteral("已与「")), kNetTimeoutMs);
    }

    // A stranger's comparison is open on b when b's own pairing with a
    // shows its code: the yes b's person gives goes to the code on screen,
    // and the stranger's comparison is shown next, under its own code.
    void answersGoToTheComparisonOnScreen() {
        // pairListening() is not used here: it answers both comparisons at once, and this test
        // needs two of them open on b at the same time.
        REQUIRE_NETNS();
        Device a, b, stranger;
        QVERIFY(a.start() && b.start() && stranger.start());
        listen(a);
        listen(b);
        QSignalSpy sasB(&b.bridge, &KestroBridge::sasReady);
        QSignalSpy requestA(&a.bridge, &KestroBridge::friendRequestReceived);
        QSignalSpy requestB(&b.bridge, &KestroBridge::friendRequestReceived);
        QVERIFY(stranger.bridge.addFriend(b.address));
        QTRY_COMPARE_WITH_TIMEOUT(sasB.count(), 1, kNetTimeoutMs);
        const QString strangerCode = sasB.at(0).at(0).toString();
        // b's own pairing takes the screen although the stranger's comparison is still open, so b
        // has announced two codes by now.
        QVERIFY(b.bridge.addFriend(a.address));
        QTRY_COMPARE_WITH_TIMEOUT(sasB.count(), 2, kNetTimeoutMs);
        const QString shown = sasB.at(1).at(0).toString();
        // With equal codes the test could not tell which comparison an answer reached.
        if (shown == strangerCode) QSKIP("both comparisons drew the same code");
        QCOMPARE(b.bridge.pendingSas(), shown);
        // Passing the code ties the answer to the comparison the person read, whatever has come on
        // screen since. The third sasReady is checked without a wait, so the stranger's comparison
        // must be shown again within this call.
        b.bridge.confirmSas(true, shown);
        // The stranger's comparison comes back on screen, not answered.
        QCOMPARE(sasB.count(), 3);
        QCOMPARE(b.bridge.pendingSas(), strangerCode);
        QTRY_VERIFY_WITH_TIMEOUT(!a.bridge.pendingSas().isEmpty(), kNetTimeoutMs);
        a.bridge.confirmSas(true);
        QTRY_COMPARE_WITH_TIMEOUT(requestA.count(), 1, kNetTimeoutMs);
        // The request that reaches a carries b's identity, which proves that the yes went to b's
        // own pairing and not to the stranger's.
        QCOMPARE(requestA.at(0).at(0).toMap().value("fingerprint").toString(), b.bridge.deviceId());
        a.bridge.answerFriendRequest(true);
        QTRY_COMPARE_WITH_TIMEOUT(b.bridge.friends().size(), 1, kNetTimeoutMs);
        QCOMPARE(friendOf(b.bridge).value("fingerprint").toString(), a.bridge.deviceId());

        // The stranger's side says yes; b's person says no to its code.
        QTRY_VERIFY_WITH_TIMEOUT(!stranger.bridge.pendingSas().isEmpty(), kNetTimeoutMs);
        stranger.bridge.confirmSas(true);
        b.bridge.confirmSas(false, strangerCode);
        QVERIFY(b.bridge.pendingSas().isEmpty());
        // An absence has no signal to wait for, so the stranger gets a short while in which a
        // request could still arrive.
        QTest::qWait(300);
        QCOMPARE(requestB.count(), 0);
        // Reads the list again, so a friend stored without a signal would show up too. The one
        // expected is a.
        b.bridge.refreshFriends();
        QCOMPARE(b.bridge.friends().size(), 1);
    }

    void refusedCodeStoresNothing() {
        REQUIRE_NETNS();
        Device a, b;
        QVERIFY(a.start() && b.start());
        listen(b);
        QSignalSpy sasA(&a.bridge, &KestroBridge::sasReady);
        QSignalSpy sasB(&b.bridge, &KestroBridge::sasReady);
        QSignalSpy alarm(&a.bridge, &KestroBridge::securityAlarm);
        QSignalSpy pairedA(&a.bridge, &KestroBridge::paired);
        QSignalSpy errorsA(&a.bridge, &KestroBridge::errorOccurred);
        QSignalSpy errorsB(&b.bridge, &KestroBridge::errorOccurred);
        QVERIFY(a.bridge.addFriend(b.address));
        QTRY_COMPARE_WITH_TIMEOUT(sasA.count(), 1, kNetTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(sasB.count(), 1, kNetTimeoutMs);
        // The alarm has to be raised within the call: it is counted right away, with no turn of
        // the event loop between.
        a.bridge.confirmSas(false);
        QCOMPARE(alarm.count(), 1);
        QCOMPARE(alarm.at(0).at(0).toString(),
                 QStringLiteral("两块屏幕上的数字不一致，连接已中止。这通常意味着网络中有人在中间冒充对端，请换一个可信网络后重试。"));
        QCOMPARE(pairedA.count(), 0);
        QCOMPARE(a.bridge.statusText(), QStringLiteral("已取消（比对码不一致）"));
        // A yes from one side alone must not be enough: b agrees after a has refused, and still
        // both friend lists have to end up empty.
        b.bridge.confirmSas(true);
        // a's pairing ends with the refusal; b's then fails waiting for the token.
        QTRY_VERIFY_WITH_TIMEOUT(errorsA.count() >= 1, kNetTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(errorsB.count() >= 1, kNetTimeoutMs);
        QVERIFY(a.bridge.statusText().startsWith(QStringLiteral("出错：")));
        // An error is also kept as a notice in the transfer records, with the same text as the
        // signal and entered once.
        QCOMPARE(countRecords(a.bridge.timeline(), "notice", QStringLiteral("错误"), errorsA.at(0).at(0).toString()), 1);
        a.bridge.refreshFriends();
        b.bridge.refreshFriends();
        QVERIFY(a.bridge.friends().isEmpty());
        QVERIFY(b.bridge.friends().isEmpty());
    }

    void textsAndUnreadCounts() {
        REQUIRE_NETNS();
        Device a, b;
        QVERIFY(a.start() && b.start());
        pairListening(a, b);
        if (QTest::currentTestFailed()) return;
        // Each id is read from the other device's friend list: aId is how b knows a, and bId is
        // how a knows b.
        const QString aId = friendOf(b.bridge).value("device_id").toString();
        const QString bId = friendOf(a.bridge).value("device_id").toString();

        QSignalSpy receivedB(&b.bridge, &KestroBridge::messageReceived);
        // Each text is waited for before the next is sent, so the unread count can be compared
        // with i each time. The send goes through retry() because the sender's previous operation
        // may not have ended when the receiver already has its text.
        for (int i = 1; i <= 3; ++i) {
            QVERIFY2(retry([&] { return a.bridge.sendMessageTo(bId, QStringLiteral("第 %1 条").arg(i)); }),
                     qPrintable(a.bridge.lastError()));
            QCOMPARE(a.bridge.statusText(), QStringLiteral("正在发送消息…"));
            QTRY_COMPARE_WITH_TIMEOUT(receivedB.count(), i, kNetTimeoutMs);
            QCOMPARE(friendOf(b.bridge).value("unread").toInt(), i);
        }
        QCOMPARE(receivedB.at(2).at(0).toMap().value("content").toString(), QStringLiteral("第 3 条"));
        QCOMPARE(receivedB.at(2).at(0).toMap().value("device_id").toString(), aId);

        QSignalSpy friendsB(&b.bridge, &KestroBridge::friendsChanged);
        QSignalSpy activeB(&b.bridge, &KestroBridge::activePeerChanged);
        // Opening a conversation clears its unread count, which changes the friend list, and makes
        // it the active one: one signal each. Opening it a second time must give neither.
        b.bridge.openChat(aId);
        QCOMPARE(friendsB.count(), 1);
        QCOMPARE(activeB.count(), 1);
        QCOMPARE(friendOf(b.bridge).value("unread").toInt(), 0);
        QCOMPARE(b.bridge.activePeer(), aId);
        int texts = 0;
        // The comparison adds 1 for a match and 0 otherwise, so entries of other kinds in the
        // conversation are left out of the count.
        for (const QVariant& m : b.bridge.chat()) texts += m.toMap().value("kind").toString() == "text";
        QCOMPARE(texts, 3);
        b.bridge.openChat(aId);  // again: nothing changes
        QCOMPARE(friendsB.count(), 1);
        QCOMPARE(activeB.count(), 1);

        // The open conversation refreshes instead of counting.
        const int before = b.bridge.chat().size();
        // The conversation is open on b now, so the new text has to appear in chat() by itself
        // while the unread count stays at 0.
        QVERIFY(retry([&] { return a.bridge.sendMessageTo(bId, QStringLiteral("第 4 条")); }));
        QTRY_COMPARE_WITH_TIMEOUT(receivedB.count(), 4, kNetTimeoutMs);
        QCOMPARE(b.bridge.chat().size(), before + 1);
        QCOMPARE(b.bridge.chat().constLast().toMap().value("text").toString(), QStringLiteral("第 4 条"));
        QCOMPARE(friendOf(b.bridge).value("unread").toInt(), 0);

        // And back the other way.
        QSignalSpy receivedA(&a.bridge, &KestroBridge::messageReceived);
        QVERIFY(retry([&] { return b.bridge.sendMessageTo(aId, QStringLiteral("收到 👍")); }));
        QTRY_COMPARE_WITH_TIMEOUT(receivedA.count(), 1, kNetTimeoutMs);
        QCOMPARE(receivedA.at(0).at(0).toMap().value("content").toString(), QStringLiteral("收到 👍"));
        QCOMPARE(friendOf(a.bridge).value("unread").toInt(), 1);
        // Texts never become transfer records.
        QCOMPARE(countRecords(a.bridge.timeline(), "file", "me", QStringLiteral("第 1 条")), 0);

        // Removing the open conversation's friend closes it.
        QSignalSpy chatB(&b.bridge, &KestroBridge::chatChanged);
        // The checks below do not wait, so the signals must come within the call.
        // activePeerChanged now stands at two, once for opening and once for closing, while the
        // chat spy is new and sees the removal alone.
        QVERIFY(b.bridge.removeFriend(aId));
        QCOMPARE(activeB.count(), 2);
        QCOMPARE(chatB.count(), 1);
        QVERIFY(b.bridge.activePeer().isEmpty());
        QVERIFY(b.bridge.chat().isEmpty());
        QVERIFY(b.bridge.friends().isEmpty());
        QCOMPARE(b.bridge.statusText(), QStringLiteral("已删除好友"));
    }

    void filesToFriendAndInstantRepeat() {
        REQUIRE_NETNS();
        Device a, b;
        QVERIFY(a.start() && b.start());
        pairListening(a, b);
        if (QTest::currentTestFailed()) return;
        const QString bId = friendOf(a.bridge).value("device_id").toString();
        QTemporaryDir src;
        QByteArray content;
        // Multiples of 7919 separated by commas ("0,7919,15838,"), so the content hardly repeats
        // and a block that is lost or misplaced shows in the comparison. The largest product,
        // 19999 * 7919 = 158372081, still fits an int.
        for (int i = 0; i < 20000; ++i) content += QByteArray::number(i * 7919) + ',';
        const QString path = src.path() + QStringLiteral("/季度报告.pdf");
        QVERIFY(writeFile(path, content));

        // Stores the value read at every signal instead of a mere count. The expected list, true
        // and then false, also catches a flag that flickers during the transfer.
        QList<bool> busyValues;
        connect(&a.bridge, &KestroBridge::busyChanged, this, [&] { busyValues.append(a.bridge.busy()); });
        // Each side names the friend at the other end while the transfer runs.
        const QString aId = friendOf(b.bridge).value("device_id").toString();
        // Expected to end as the friend's id followed by an empty text on both sides: set once
        // when the transfer begins and cleared once when it ends.
        QStringList peersA, peersB;
        connect(&a.bridge, &KestroBridge::transferPeerChanged, this, [&] { peersA.append(a.bridge.transferPeer()); });
        connect(&b.bridge, &KestroBridge::transferPeerChanged, this, [&] { peersB.append(b.bridge.transferPeer()); });
        QSignalSpy finishedA(&a.bridge, &KestroBridge::transferFinished);
        QSignalSpy progressA(&a.bridge, &KestroBridge::transferProgress);
        QSignalSpy finishedB(&b.bridge, &KestroBridge::transferFinished);
        // The file is given as a URL here and as a plain path in the repeat further down; both
        // forms must be taken.
        QVERIFY(a.bridge.sendFilesTo(bId, {QUrl::fromLocalFile(path)}));
        QCOMPARE(a.bridge.statusText(), QStringLiteral("正在发送 1 个文件…"));
        QTRY_COMPARE_WITH_TIMEOUT(finishedA.count(), 1, kNetTimeoutMs);
        QCOMPARE(a.bridge.currentFile(), QStringLiteral("季度报告.pdf"));
        QCOMPARE(finishedA.at(0).at(0).toString(), QStringLiteral("季度报告.pdf"));
        // On the sending side the path is that of the source file, since nothing is saved there.
        // The third argument tells whether the content was already present at the other end: false
        // now, true for the repeat.
        QCOMPARE(finishedA.at(0).at(1).toString(), path);
        QCOMPARE(finishedA.at(0).at(2).toBool(), false);
        QCOMPARE(a.bridge.lastSavedPath(), path);
        QVERIFY(!progressA.isEmpty());
        // Arguments 1 and 2 are the amount done and the total, so the last report has to be
        // complete.
        QCOMPARE(progressA.constLast().at(1).toLongLong(), progressA.constLast().at(2).toLongLong());
        QTRY_VERIFY_WITH_TIMEOUT(!a.bridge.busy(), kNetTimeoutMs);
        QCOMPARE(busyValues, (QList<bool>{true, false}));
        QCOMPARE(a.bridge.progress(), 0.0);
        QTRY_COMPARE_WITH_TIMEOUT(countRecords(a.bridge.timeline(), "file", "me", QStringLiteral("季度报告.pdf")), 1,
                                  kNetTimeoutMs);

        // The receiver saved it and lists it as the peer's.
        QTRY_COMPARE_WITH_TIMEOUT(finishedB.count(), 1, kNetTimeoutMs);
        QFile saved(b.bridge.lastSavedPath());
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), content);
        // The end of the transfer follows the saved file with a status of its own. Either text may
        // be showing, depending on how far the pump has got.
        QVERIFY(b.bridge.statusText().startsWith(QStringLiteral("已保存到 ")) ||
                b.bridge.statusText().startsWith(QStringLiteral("本次传输结束")));
        QTRY_COMPARE_WITH_TIMEOUT(countRecords(b.bridge.timeline(), "file", "peer", QStringLiteral("季度报告.pdf")), 1,
                                  kNetTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(!b.bridge.busy(), kNetTimeoutMs);
        QCOMPARE(peersA, (QStringList{bId, QString()}));
        QCOMPARE(peersB, (QStringList{aId, QString()}));

        // The same content again moves no data.
        QVERIFY(retry([&] { return a.bridge.sendFilesTo(bId, {path}); }));
        QTRY_COMPARE_WITH_TIMEOUT(finishedA.count(), 2, kNetTimeoutMs);
        QCOMPARE(finishedA.at(1).at(2).toBool(), true);
        // The repeat leaves two traces on the sender: a record under another sender saying that no
        // data was moved, and a second ordinary "me" record, which is why that count goes to 2.
        QTRY_COMPARE_WITH_TIMEOUT(
            countRecords(a.bridge.timeline(), "file", QStringLiteral("对端"), QStringLiteral("季度报告.pdf（秒传，未传输数据）")),
            1, kNetTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(countRecords(a.bridge.timeline(), "file", "me", QStringLiteral("季度报告.pdf")), 2,
                                  kNetTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(finishedB.count(), 2, kNetTimeoutMs);
        QCOMPARE(finishedB.at(1).at(2).toBool(), true);
    }

    void sendToAddressRefusals() {
        Device a;
        QVERIFY(a.start());
        QTemporaryDir src;
        const QString file = src.path() + QStringLiteral("/a.txt");
        QVERIFY(writeFile(file, "hello"));
        QSignalSpy errors(&a.bridge, &KestroBridge::errorOccurred);
        QSignalSpy timeline(&a.bridge, &KestroBridge::timelineChanged);
        const QString status = a.bridge.statusText();

        // One refused call: what is passed in, and the exact error the person is shown.
        struct Case {
            QString address;
            QVariantList urls;
            QString error;
        };
        // Each row is refused by a different check: a blank address, no files, a folder among the
        // files, a missing file. In the third row the first entry is readable, so one bad entry is
        // enough to refuse the whole send, and the error names that entry.
        const QList<Case> cases = {
            {QStringLiteral("   "), {file}, QStringLiteral("请填写对端地址，例如 192.168.1.20:47811")},
            {QStringLiteral("192.168.1.20:47811"), {}, QStringLiteral("请先选择要发送的文件")},
            {QStringLiteral("  192.168.1.20:47811 "), {QUrl::fromLocalFile(file), src.path()},
             QStringLiteral("不是可读取的文件：") + src.path()},
            {QStringLiteral("192.168.1.20:47811"), {src.path() + QStringLiteral("/missing.txt")},
             QStringLiteral("不是可读取的文件：") + src.path() + QStringLiteral("/missing.txt")},
        };
        for (const Case& c : cases) {
            // A note goes along every time, yet the records stay empty: these checks come before
            // anything is recorded, remembered or shown in the status line.
            QVERIFY(!a.bridge.sendToAddress(c.address, c.urls, QStringLiteral("附言")));
            QCOMPARE(errors.constLast().at(0).toString(), c.error);
            QCOMPARE(a.bridge.lastError(), c.error);
        }
        // One error for each refusal, four in all.
        QCOMPARE(errors.count(), cases.size());
        QCOMPARE(timeline.count(), 0);
        QVERIFY(a.bridge.timeline().isEmpty());
        QVERIFY(a.bridge.devices().isEmpty());
        QCOMPARE(a.bridge.statusText(), status);

        // The note is recorded before the engine refuses the address.
        QVERIFY(!a.bridge.sendToAddress(QStringLiteral("not-an-address"), {file}, QStringLiteral("附言")));
        QVERIFY(!a.bridge.lastError().isEmpty());
        QCOMPARE(a.bridge.statusText(), QStringLiteral("发送失败：") + a.bridge.lastError());
        QCOMPARE(a.bridge.timeline().size(), 1);
        const QVariantMap note = a.bridge.timeline().at(0).toMap();
        QCOMPARE(note.value("kind").toString(), QStringLiteral("text"));
        QCOMPARE(note.value("sender").toString(), QStringLiteral("本机"));
        QCOMPARE(note.value("text").toString(), QStringLiteral("附言"));
        QCOMPARE(note.value("state").toString(), QStringLiteral("sent"));
        // An address the engine refused is not added to the devices, although the note sent with
        // it was recorded.
        QVERIFY(a.bridge.devices().isEmpty());

        // The empty list of files is reported first, so it does not matter that no friend has this
        // id.
        QVERIFY(!a.bridge.sendFilesTo(QStringLiteral("00"), {}));
        QCOMPARE(a.bridge.lastError(), QStringLiteral("没有选择任何文件"));
        a.bridge.sendFiles({file}, QString());
        QCOMPARE(a.bridge.lastError(), QStringLiteral("请先填写或选择对端地址"));
    }

    void sendToAddressRecordsAndRemembers() {
        REQUIRE_NETNS();
        Device a;
        QVERIFY(a.start());
        QTemporaryDir src;
        const QString file = src.path() + QStringLiteral("/a.txt");
        QVERIFY(writeFile(file, "hello"));
        // Nobody listens there: the engine accepts the send and fails later.
        QSignalSpy errors(&a.bridge, &KestroBridge::errorOccurred);
        // The call returns true because the send was only started; the failure follows as
        // errorOccurred. Hence the wait for an error before the bridge is expected to be idle.
        QVERIFY(a.bridge.sendToAddress(QStringLiteral(" 127.0.0.1:9 "), {file}));
        QCOMPARE(a.bridge.statusText(), QStringLiteral("正在连接 127.0.0.1:9 …"));
        QCOMPARE(countRecords(a.bridge.timeline(), "file", QStringLiteral("本机"), QStringLiteral("准备发送 1 个文件")), 1);
        QTRY_VERIFY_WITH_TIMEOUT(errors.count() >= 1, kNetTimeoutMs);
        QVERIFY(!a.bridge.busy());
        // The second send uses the same address without the spaces. One remembered device shows
        // that both spellings were stored as one entry.
        QVERIFY(retry([&] { return a.bridge.sendToAddress(QStringLiteral("127.0.0.1:9"), {file}); }));
        QCOMPARE(a.bridge.devices().size(), 1);
        const QVariantMap d = a.bridge.devices().at(0).toMap();
        QCOMPARE(d.value("address").toString(), QStringLiteral("127.0.0.1:9"));
        QCOMPARE(d.value("platform").toString(), QStringLiteral("手动地址"));
        QCOMPARE(d.value("ambiguous").toBool(), false);
    }

    // A batch of 300 small files queues far more than one tick's worth of
    // events: every tick takes 256 until the queue runs dry.
    void pumpTakesAtMost256PerTick() {
        REQUIRE_NETNS();
        Device a, b;
        QVERIFY(a.start() && b.start());
        pairListening(a, b);
        if (QTest::currentTestFailed()) return;
        const QString bId = friendOf(a.bridge).value("device_id").toString();
        QTemporaryDir src;
        QVariantList urls;
        for (int i = 0; i < 300; ++i) {
            const QString p = src.path() + QStringLiteral("/f%1.dat").arg(i);
            QVERIFY(writeFile(p, QByteArray("file number ") + QByteArray::number(i)));
            urls.append(QUrl::fromLocalFile(p));
        }
        const int before = landedFiles(b.root());
        // Takes the first QTimer below the bridge, which has to be the one driving the pump. With
        // another timer added to the bridge, this lookup would need a name to go by.
        auto* timer = b.bridge.findChild<QTimer*>();
        QVERIFY(timer != nullptr);
        // With its timer stopped, b's engine goes on receiving while its events pile up unseen.
        // a's pump keeps running, so the sender's signals still arrive.
        timer->stop();
        QSignalSpy finishedB(&b.bridge, &KestroBridge::transferFinished);
        QSignalSpy finishedA(&a.bridge, &KestroBridge::transferFinished);
        QVERIFY(retry([&] { return a.bridge.sendFilesTo(bId, urls); }));
        // Three hundred files get a longer limit of their own, two minutes instead of thirty
        // seconds.
        QTRY_COMPARE_WITH_TIMEOUT(finishedA.count(), 300, 120000);
        // b sends no signals while its pump stands still, so the files on disk are the only sign
        // that it has received them.
        QTRY_COMPARE_WITH_TIMEOUT(landedFiles(b.root()) - before, 300, kNetTimeoutMs);
        QTest::qWait(500);  // the receive loop's closing events
        QCOMPARE(finishedB.count(), 0);

        QList<int> ticks;
        // pumpEvents() returns how many events it took, and 0 once the queue is empty. A queue of
        // 600 would give the ticks 256, 256 and 88.
        for (int n = b.bridge.pumpEvents(); n > 0; n = b.bridge.pumpEvents()) ticks.append(n);
        QVERIFY2(ticks.size() >= 2, "a batch of 300 files queues more than one tick");
        // The last tick is left out because it takes whatever remains. The check on at least two
        // ticks above makes sure this loop compares something.
        for (int i = 0; i + 1 < ticks.size(); ++i) QCOMPARE(ticks.at(i), 256);
        QVERIFY(ticks.constLast() <= 256);
        // Nothing may be lost by the queue having grown: every file still gets its own signal.
        QCOMPARE(finishedB.count(), 300);
        QCOMPARE(b.bridge.progress(), 0.0);  // the batch's end came last
        QVERIFY(b.bridge.statusText().startsWith(QStringLiteral("本次传输结束")));
    }

    // The engine's log keeps KESTRO_CHAT_LOG_CAPACITY entries over all
    // friends (the log written here is that long). An append at
    // that size drops the oldest entry, which may belong to a friend whose
    // newest entry stays the same: a file's record must then leave the
    // transfer records, and only that one.
    void recordsFollowTheLogsCapacity_data() {
        // The column tie puts a third friend's text with the same time stamp ahead of the oldest
        // file. The other column lists the file records expected to be left after one more entry,
        // oldest first.
        QTest::addColumn<bool>("tie");
        QTest::addColumn<QStringList>("filesLeft");
        QTest::addRow("oldest is a quiet friend's file") << false << QStringList{QStringLiteral("最新.bin")};
        // A third friend's text has the same time stamp and comes first in
        // the log: it goes, the file stays.
        QTest::addRow("same time stamp, the log's order decides")
            << true << QStringList{QStringLiteral("最早.bin"), QStringLiteral("最新.bin")};
    }

    void recordsFollowTheLogsCapacity() {
        QFETCH(bool, tie);
        QFETCH(QStringList, filesLeft);
        Device d;
        const QString social = d.root() + QStringLiteral("/.kestro/social/");
        // Ids of 32 characters and a key of 64, the widths of the book's fields. The address field
        // stays empty for all three, and the failing send below relies on that.
        const QString f1 = QString(32, 'a'), f2 = QString(32, 'b'), f3 = QString(32, 'c');
        const QString key = QString(64, '1');
        QByteArray friends = "# Kestro 好友簿：设备标识 / 显示名 / 最近地址 / 身份公钥 / 配对时间\n";
        for (const QString& id : {f1, f2, f3}) friends += (id + '\t' + hex(id.left(4).toUtf8()) + "\t\t" + key + "\t1\n").toUtf8();
        QVERIFY(writeFile(social + "friends.txt", friends));
        QByteArray log;
        int lines = 0;
        // Appends one entry and counts it. The count, not the loop index, decides when the log is
        // full, so both rows end up with the same number of lines.
        auto line = [&](const QString& peer, const char* kind, const QString& text, qint64 ts) {
            log += (peer + "\tpeer\t" + kind + "\tdelivered\t" + hex(text.toUtf8()) + '\t' + QString::number(ts) + '\n')
                       .toUtf8();
            ++lines;
        };
        if (tie) line(f3, "text", QStringLiteral("同一时刻"), 1000);
        line(f1, "file", QStringLiteral("最早.bin"), 1000);
        // Fills up to two short of the capacity, which leaves room for exactly the two entries
        // below. Even turns go to the second friend and odd ones to the first. The times start at
        // 2000 and stay in order as long as i is below 6000, since the next entry has the time
        // 8000.
        for (int i = 0; lines < KESTRO_CHAT_LOG_CAPACITY - 2; ++i) line(i % 2 ? f1 : f2, "text", QStringLiteral("t%1").arg(i), 2000 + i);
        line(f3, "text", QStringLiteral("稍后"), 8000);  // so the third friend's newest entry stays
        line(f1, "file", QStringLiteral("最新.bin"), 9000);
        QVERIFY(writeFile(social + "chat.log", log));

        QVERIFY(d.start());
        QCOMPARE(d.bridge.friends().size(), 3);
        QCOMPARE(d.bridge.timeline().size(), 2);
        QCOMPARE(d.bridge.timeline().at(0).toMap().value("text").toString(), QStringLiteral("最早.bin"));
        QCOMPARE(d.bridge.timeline().at(0).toMap().value("ts").toLongLong(), 1000);

        // A text to the second friend fails (no address known) and is logged
        // all the same, which pushes the oldest entry out.
        QSignalSpy errors(&d.bridge, &KestroBridge::errorOccurred);
        // Accepted at first and failed later, so the error is waited for. The log was full, so
        // this text removes one entry: the file with the time 1000, or, in the row with the tie,
        // the text that stands before it.
        QVERIFY(d.bridge.sendMessageTo(f2, QStringLiteral("你好")));
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, kNetTimeoutMs);
        QStringList files;
        for (const QVariant& r : d.bridge.timeline()) {
            const QVariantMap m = r.toMap();
            // The failed send has left a notice among the records; only files are compared with
            // the expected list.
            if (m.value("kind").toString() != "file") continue;
            files.append(m.value("text").toString());
            QCOMPARE(m.value("sender").toString(), QStringLiteral("peer"));
            QCOMPARE(m.value("state").toString(), QStringLiteral("delivered"));
        }
        QCOMPARE(files, filesLeft);
        QCOMPARE(d.bridge.timeline().size(), filesLeft.size() + 1);  // and the error's notice
        // The rest counts on a single file record and one notice being left, which holds only for
        // the row without the tie.
        if (tie) return;

        // Clearing a conversation takes its file records with it; an empty
        // clear of the session records signals nothing.
        QSignalSpy timeline(&d.bridge, &KestroBridge::timelineChanged);
        // The file record goes with the first friend's conversation, while the error's notice
        // belongs to the session and stays: one record is left. clearTimeline() then removes that
        // one, and the second call finds nothing to remove, so the signal count stays at 2.
        d.bridge.clearChat(f1);
        QCOMPARE(d.bridge.statusText(), QStringLiteral("已清空本机会话记录"));
        QTRY_COMPARE_WITH_TIMEOUT(timeline.count(), 1, kNetTimeoutMs);
        QCOMPARE(countRecords(d.bridge.timeline(), "file", "peer", QStringLiteral("最新.bin")), 0);
        QCOMPARE(d.bridge.timeline().size(), 1);
        d.bridge.clearTimeline();
        QCOMPARE(timeline.count(), 2);
        QVERIFY(d.bridge.timeline().isEmpty());
        d.bridge.clearTimeline();
        QCOMPARE(timeline.count(), 2);
    }
};

// Runs the tests under a QCoreApplication: there is an event loop for the pump's timer and the
// waits, and no display is needed. The class is declared in a .cpp file, so its moc output has to
// be included after it.
QTEST_GUILESS_MAIN(BridgeTest)
#include "bridge_test.moc"
