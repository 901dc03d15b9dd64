// HubBridge account and session: server URL, register, sign in, the saved
// session and where its token rests, sign out, and every failure text of
// the request layer.
#include "testkit.h"

#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUuid>

using namespace hubtest;

namespace {

// An in-memory credential store that answers on the next turn of the event
// loop, as a real one does; `answers` false makes it refuse everything.
struct StoreData {
    QMap<QString, QString> entries;
    bool answers = true;
};

class MemoryStore final : public HubCredentialStore {
public:
    explicit MemoryStore(std::shared_ptr<StoreData> data) : data_(std::move(data)) {}
    void read(const QString& key, ReadDone done) override {
        QTimer::singleShot(0, this, [this, key, done] {
            done(data_->answers && data_->entries.contains(key), data_->entries.value(key));
        });
    }
    void write(const QString& key, const QString& value, Done done) override {
        QTimer::singleShot(0, this, [this, key, value, done] {
            if (data_->answers) data_->entries.insert(key, value);
            done(data_->answers);
        });
    }
    void remove(const QString& key, Done done) override {
        QTimer::singleShot(0, this, [this, key, done] {
            if (data_->answers) data_->entries.remove(key);
            done(data_->answers);
        });
    }

private:
    std::shared_ptr<StoreData> data_;
};

QVariant setting(const QString& file, const QString& key) {
    return QSettings(file, QSettings::IniFormat).value(key);
}

bool ownerOnly(const QString& file) {
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                        QFileDevice::WriteOther;
    return QFile::exists(file) && (QFile::permissions(file) & others) == 0;
}

// An HTTP server that gives every request the same canned answer: for the
// reply shapes a well-behaved Hub never sends.
class CannedServer {
public:
    explicit CannedServer(QByteArray response) : response_(std::move(response)) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
                    *buffer += s->readAll();
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0) return;
                    const auto m = QRegularExpression("(?i)content-length:\\s*(\\d+)")
                                       .match(QString::fromLatin1(buffer->left(end)));
                    const qsizetype length = m.hasMatch() ? m.captured(1).toLongLong() : 0;
                    if (buffer->size() < end + 4 + length) return;
                    s->write(response_);
                    s->disconnectFromHost();
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }

private:
    QByteArray response_;
    QTcpServer server_;
};

QStringList g_messages;
void captureMessage(QtMsgType, const QMessageLogContext&, const QString& text) { g_messages.append(text); }

}  // namespace

class TestHubSession : public QObject {
    Q_OBJECT

    Standin hub_;
    QTemporaryDir dir_;
    int files_ = 0;

    QString freshSettings() { return dir_.filePath(QStringLiteral("settings-%1.ini").arg(++files_)); }

private slots:
    void initTestCase() { QVERIFY(hub_.start()); }

    void serverUrlSources_data() {
        QTest::addColumn<QString>("env");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("expected");
        QTest::newRow("env, trailing slashes") << "http://10.0.0.5:9000///" << QString() << "http://10.0.0.5:9000";
        QTest::newRow("nothing set") << QString() << QString() << "http://127.0.0.1:47812";
        QTest::newRow("setting") << QString() << "http://hub.example:8080/" << "http://hub.example:8080";
        QTest::newRow("env wins") << "http://10.0.0.7:1" << "http://hub.example:8080" << "http://10.0.0.7:1";
    }
    void serverUrlSources() {
        QFETCH(QString, env);
        QFETCH(QString, setting);
        QFETCH(QString, expected);
        const QString file = freshSettings();
        if (!setting.isNull()) QSettings(file, QSettings::IniFormat).setValue("hub/url", setting);
        if (!env.isNull()) qputenv("KESTRO_HUB_URL", env.toUtf8());
        HubBridge bridge(HubStorage{file, nullptr});
        qunsetenv("KESTRO_HUB_URL");
        QCOMPARE(bridge.serverUrl(), expected);
        QVERIFY(!bridge.signedIn());
    }

    void serverUrlChangeSignsOutButSameUrlDoesNot() {
        const QString file = freshSettings();
        {
            QSettings s(file, QSettings::IniFormat);
            s.setValue("hub/url", "http://127.0.0.1:1");
            s.setValue("hub/token", "saved-token");
            s.setValue("hub/number", "23456789");
        }
        HubBridge bridge(HubStorage{file, nullptr});
        QVERIFY(bridge.signedIn());
        QCOMPARE(bridge.kestroNumber(), QStringLiteral("23456789"));
        QCOMPARE(bridge.status(), QStringLiteral("已登录 23456789"));

        QSignalSpy urlChanged(&bridge, &HubBridge::serverUrlChanged);
        bridge.setServerUrl("  http://127.0.0.1:1/ ");
        QCOMPARE(urlChanged.count(), 0);
        QVERIFY(bridge.signedIn());

        bridge.setServerUrl("http://127.0.0.1:2//");
        QCOMPARE(urlChanged.count(), 1);
        QCOMPARE(bridge.serverUrl(), QStringLiteral("http://127.0.0.1:2"));
        QVERIFY(!bridge.signedIn());
        QCOMPARE(bridge.kestroNumber(), QString());
        QCOMPARE(bridge.status(), QStringLiteral("未登录"));
        QCOMPARE(setting(file, "hub/url").toString(), QStringLiteral("http://127.0.0.1:2"));
        QVERIFY(!setting(file, "hub/token").isValid());
        QVERIFY(!setting(file, "hub/number").isValid());
    }

    // A session belongs to the server that issued its token: when
    // KESTRO_HUB_URL names another server the saved session ends before any
    // request, and a session opened under the variable does not follow the
    // settings' server once the variable is gone.
    void serverFromTheEnvironmentEndsASessionOfAnotherServer() {
        struct EnvGuard {
            ~EnvGuard() { qunsetenv("KESTRO_HUB_URL"); }
        } guard;
        const QString file = freshSettings();
        {
            QSettings s(file, QSettings::IniFormat);
            s.setValue("hub/url", "http://127.0.0.1:1");
            s.setValue("hub/token", "saved-token");
            s.setValue("hub/number", "23456789");
        }
        qputenv("KESTRO_HUB_URL", hub_.url().toUtf8());
        auto moved = std::make_unique<HubBridge>(HubStorage{file, nullptr});
        QCOMPARE(moved->serverUrl(), hub_.url());
        QVERIFY2(!moved->signedIn(), "the token of another server was kept");
        QCOMPARE(moved->kestroNumber(), QString());
        QVERIFY(!setting(file, "hub/token").isValid());
        QVERIFY(!setting(file, "hub/number").isValid());

        QVERIFY(registerVia(*moved));
        const QString number = moved->kestroNumber();
        moved.reset();
        {
            HubBridge same(HubStorage{file, nullptr});
            QVERIFY2(same.signedIn(), "a session of this very server was ended");
            QCOMPARE(same.kestroNumber(), number);
        }

        qunsetenv("KESTRO_HUB_URL");
        HubBridge back(HubStorage{file, nullptr});
        QCOMPARE(back.serverUrl(), QStringLiteral("http://127.0.0.1:1"));
        QVERIFY2(!back.signedIn(), "the stand-in's token would go to the settings' server");
        QVERIFY(!setting(file, "hub/token").isValid());
    }

    void registerSignInRestoreSignOut() {
        g_messages.clear();
        const auto previous = qInstallMessageHandler(captureMessage);
        const QString password = QStringLiteral("correct horse 42");
        const QString file = freshSettings();

        auto first = makeBridge(file, hub_.url());
        QSignalSpy notices(first.get(), &HubBridge::notice);
        QVERIFY(registerVia(*first, password));
        const QString number = first->kestroNumber();
        QVERIFY2(QRegularExpression("^\\d{8}$").match(number).hasMatch(), qPrintable(number));
        QCOMPARE(first->status(), QStringLiteral("已创建号码 %1").arg(number));
        QCOMPARE(notices.count(), 1);
        QCOMPARE(notices.at(0).at(0).toString(),
                 QStringLiteral("你的岚石号是 %1，请记下来 —— 好友要靠它找到你。").arg(number));
        const QString token = setting(file, "hub/token").toString();
        QVERIFY(!token.isEmpty());
        QCOMPARE(setting(file, "hub/number").toString(), number);
        QVERIFY2(ownerOnly(file), "a settings file that holds the token must be owner-only");

        first->signOut();
        QVERIFY(!first->signedIn());
        QCOMPARE(first->status(), QStringLiteral("未登录"));
        QVERIFY(!setting(file, "hub/token").isValid());
        QVERIFY(!setting(file, "hub/number").isValid());

        // Blanks around the number are the dialog's business, not the Hub's.
        QVERIFY(signInVia(*first, "  " + number + " ", password));
        QCOMPARE(first->kestroNumber(), number);
        QCOMPARE(first->status(), QStringLiteral("已登录 %1").arg(number));
        const QString newToken = setting(file, "hub/token").toString();
        QVERIFY(!newToken.isEmpty());
        first.reset();

        // A new bridge on the same settings is signed in at once, and the
        // restored token is accepted by the Hub.
        auto second = std::make_unique<HubBridge>(HubStorage{file, nullptr});
        QVERIFY(second->signedIn());
        QCOMPARE(second->kestroNumber(), number);
        QCOMPARE(second->status(), QStringLiteral("已登录 %1").arg(number));
        QSignalSpy failed(second.get(), &HubBridge::failed);
        QVERIFY(waitFor(second.get(), &HubBridge::librariesChanged, 1, [&] { second->refreshLibraries(); }));
        QCOMPARE(failed.count(), 0);
        QVERIFY(second->signedIn());

        second->signOut();
        HubBridge third(HubStorage{file, nullptr});
        QVERIFY(!third.signedIn());
        QCOMPARE(third.kestroNumber(), QString());

        qInstallMessageHandler(previous);
        for (const QString& m : std::as_const(g_messages)) {
            QVERIFY2(!m.contains(password) && !m.contains(token) && !m.contains(newToken),
                     "a log message carries a secret");
        }
    }

    void wrongPasswordShowsHubText() {
        HubHttp http(hub_.url());
        const Account account = http.registerAccount("right-password");
        for (const auto& [number, password] : {std::pair{account.number, QStringLiteral("wrong-password")},
                                               std::pair{QStringLiteral("98765432"), QStringLiteral("x")}}) {
            auto bridge = makeBridge(freshSettings(), hub_.url());
            QSignalSpy failed(bridge.get(), &HubBridge::failed);
            QVERIFY(waitFor(bridge.get(), &HubBridge::failed, 1, [&] { bridge->signIn(number, password); }));
            const QString expected = QStringLiteral("登录：岚石号或密码不正确");
            QCOMPARE(failed.at(0).at(0).toString(), expected);
            QCOMPARE(bridge->status(), expected);
            QCOMPARE(bridge->lastError(), expected);
            QVERIFY(!bridge->busy());
            QVERIFY(!bridge->signedIn());
        }
    }

    void replyEnvelope_data() {
        QTest::addColumn<QByteArray>("statusLine");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ok false") << QByteArray("200 OK") << QByteArray(R"({"ok":false,"error":"号码已停用"})")
                                  << "登录：号码已停用";
        QTest::newRow("ok missing") << QByteArray("200 OK") << QByteArray(R"({"error":"号码已停用"})")
                                    << "登录：号码已停用";
        QTest::newRow("500 empty") << QByteArray("500 Internal Server Error") << QByteArray() << "登录：HTTP 500";
        QTest::newRow("ok as text") << QByteArray("200 OK")
                                    << QByteArray(R"({"ok":"true","token":"t","kestroNumber":"23456789"})")
                                    << "登录：HTTP 200";
        QTest::newRow("not json") << QByteArray("200 OK") << QByteArray("<html>hello</html>") << "登录：HTTP 200";
        QTest::newRow("error beats status") << QByteArray("503 Service Unavailable")
                                            << QByteArray(R"({"ok":true,"error":"维护中"})") << "登录：维护中";
    }
    void replyEnvelope() {
        QFETCH(QByteArray, statusLine);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        CannedServer server("HTTP/1.1 " + statusLine + "\r\nContent-Type: application/json\r\nContent-Length: " +
                            QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        auto bridge = makeBridge(freshSettings(), server.url());
        QSignalSpy failed(bridge.get(), &HubBridge::failed);
        QVERIFY(waitFor(bridge.get(), &HubBridge::failed, 1, [&] { bridge->signIn("23456789", "password"); }));
        QCOMPARE(failed.at(0).at(0).toString(), expected);
        QCOMPARE(bridge->lastError(), expected);
        QCOMPARE(bridge->status(), expected);
        QVERIFY(!bridge->signedIn());
        QVERIFY(!bridge->busy());
    }

    void expiredTokenSignsOutAndClearsLibraries() {
        Standin shortLived;
        QVERIFY(shortLived.start({"--token-ttl", "3"}));
        const QString file = freshSettings();
        auto bridge = makeBridge(file, shortLived.url());
        QVERIFY(registerVia(*bridge));
        QVERIFY(waitFor(bridge.get(), &HubBridge::auditChanged, 1, [&] { bridge->createLibrary("短命库", 0); }));
        QTRY_VERIFY_WITH_TIMEOUT(!bridge->currentLibrary().isEmpty() && !bridge->busy(), 10000);

        QTest::qWait(3500);  // the token's lifetime on this stand-in
        QSignalSpy failed(bridge.get(), &HubBridge::failed);
        QSignalSpy account(bridge.get(), &HubBridge::accountChanged);
        QVERIFY(waitFor(bridge.get(), &HubBridge::failed, 1, [&] { bridge->refreshLibraries(); }));
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("读取库列表：登录已失效，请重新登录"));
        QCOMPARE(bridge->status(), QStringLiteral("读取库列表：登录已失效，请重新登录"));
        QVERIFY(!bridge->signedIn());
        QVERIFY(account.count() >= 1);
        QVERIFY(bridge->libraries().isEmpty());
        QVERIFY(bridge->currentLibId().isEmpty());
        QVERIFY(bridge->files().isEmpty() && bridge->members().isEmpty() && bridge->auditLog().isEmpty());
        QVERIFY(!bridge->busy());
        QVERIFY(!setting(file, "hub/token").isValid());
    }

    void unreachableServerGivesConnectionText() {
        QString url;
        {
            Standin gone;
            QVERIFY(gone.start());
            url = gone.url();
        }  // stopped: nothing listens on its port any more
        auto bridge = makeBridge(freshSettings(), url);
        QSignalSpy failed(bridge.get(), &HubBridge::failed);
        QVERIFY(waitFor(bridge.get(), &HubBridge::failed, 1, [&] { bridge->signIn("23456789", "password"); }));
        const QString text = failed.at(0).at(0).toString();
        const QString prefix = QStringLiteral("登录：连接不上服务端 %1（").arg(url);
        QVERIFY2(text.startsWith(prefix) && text.endsWith(QStringLiteral("）")) && text.size() > prefix.size() + 1,
                 qPrintable(text));
        QCOMPARE(bridge->lastError(), text);
        QVERIFY(!bridge->busy());
    }

    void credentialStoreHoldsTheToken() {
        const QString file = freshSettings();
        auto data = std::make_shared<StoreData>();
        auto first = makeBridge(file, hub_.url(), std::make_unique<MemoryStore>(data));
        QVERIFY(registerVia(*first));
        const QString number = first->kestroNumber();
        QTRY_VERIFY(!data->entries.value("hub/token").isEmpty());
        QCOMPARE(first->tokenPlace(), HubSessionStore::TokenPlace::CredentialStore);
        QVERIFY(!setting(file, "hub/token").isValid());
        QCOMPARE(setting(file, "hub/number").toString(), number);
        first.reset();

        // The store answers a moment after start; the session follows.
        HubBridge second(HubStorage{file, std::make_unique<MemoryStore>(data)});
        QSignalSpy account(&second, &HubBridge::accountChanged);
        QTRY_VERIFY(second.signedIn());
        QCOMPARE(account.count(), 1);
        QCOMPARE(second.kestroNumber(), number);
        QCOMPARE(second.status(), QStringLiteral("已登录 %1").arg(number));
        QSignalSpy failed(&second, &HubBridge::failed);
        QVERIFY(waitFor(&second, &HubBridge::librariesChanged, 1, [&] { second.refreshLibraries(); }));
        QCOMPARE(failed.count(), 0);

        second.signOut();
        QTRY_VERIFY(!data->entries.contains("hub/token"));
    }

    void savedSettingsTokenMovesIntoCredentialStore() {
        HubHttp http(hub_.url());
        const Account account = http.registerAccount();
        const QString file = freshSettings();
        {
            QSettings s(file, QSettings::IniFormat);
            s.setValue("hub/url", hub_.url());
            s.setValue("hub/token", account.token);
            s.setValue("hub/number", account.number);
        }
        auto data = std::make_shared<StoreData>();
        HubBridge bridge(HubStorage{file, std::make_unique<MemoryStore>(data)});
        QVERIFY(bridge.signedIn());
        QCOMPARE(bridge.kestroNumber(), account.number);
        QTRY_COMPARE(data->entries.value("hub/token"), account.token);
        QTRY_VERIFY(!setting(file, "hub/token").isValid());
        QCOMPARE(setting(file, "hub/number").toString(), account.number);
    }

    void refusingCredentialStoreFallsBackToOwnerOnlyFile() {
        const QString file = freshSettings();
        auto data = std::make_shared<StoreData>();
        data->answers = false;
        auto first = makeBridge(file, hub_.url(), std::make_unique<MemoryStore>(data));
        QVERIFY(registerVia(*first));
        const QString number = first->kestroNumber();
        QTRY_VERIFY(!setting(file, "hub/token").toString().isEmpty());
        QCOMPARE(first->tokenPlace(), HubSessionStore::TokenPlace::SettingsFile);
        QVERIFY(ownerOnly(file));
        QVERIFY(data->entries.isEmpty());
        first.reset();

        HubBridge second(HubStorage{file, std::make_unique<MemoryStore>(data)});
        QVERIFY(second.signedIn());
        QCOMPARE(second.kestroNumber(), number);
        // A later attempt to move it into the store fails too: it stays.
        QTest::qWait(50);
        QVERIFY(!setting(file, "hub/token").toString().isEmpty());
        QVERIFY(ownerOnly(file));
    }

    // The platform store through QtKeychain: wherever it put the token (the
    // store, or the owner-only file when no store answers), a new bridge
    // finds the session again.
    void platformCredentialStoreRoundTrip() {
        const QString service = "kestro-hub-test-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString file = freshSettings();
        auto first = makeBridge(file, hub_.url(), make_keychain_store(service));
        QVERIFY(registerVia(*first));
        const QString number = first->kestroNumber();

        auto inKeychain = [&] {
            auto probe = make_keychain_store(service);
            std::optional<bool> found;
            probe->read("hub/token", [&](bool ok, const QString& v) { found = ok && !v.isEmpty(); });
            (void)QTest::qWaitFor([&] { return found.has_value(); }, 10000);
            return found.value_or(false);
        };
        QTRY_VERIFY_WITH_TIMEOUT(first->tokenPlace() != HubSessionStore::TokenPlace::None, 10000);
        // The bridge says where the token went, and it is there and only there.
        const bool inStore = first->tokenPlace() == HubSessionStore::TokenPlace::CredentialStore;
        qInfo("the token rests in %s", inStore ? "the platform credential store" : "the owner-only settings file");
        QCOMPARE(inKeychain(), inStore);
        QCOMPARE(setting(file, "hub/token").isValid(), !inStore);
        if (!inStore) QVERIFY(ownerOnly(file));
        first.reset();

        HubBridge second(HubStorage{file, make_keychain_store(service)});
        QTRY_VERIFY_WITH_TIMEOUT(second.signedIn(), 10000);
        QCOMPARE(second.kestroNumber(), number);
        second.signOut();
        QTRY_VERIFY_WITH_TIMEOUT(!inKeychain(), 10000);
        QVERIFY(!setting(file, "hub/token").isValid());
    }
};

KESTRO_HUB_TEST_MAIN(TestHubSession)
#include "session_test.moc"
