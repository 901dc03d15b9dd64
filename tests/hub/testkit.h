// Shared pieces of the Hub tests: the stand-in as a child process, a plain
// HTTP client for setting up accounts and libraries behind the bridge's
// back, bridges on throwaway settings files, and the test entry point that
// keeps the real user's home, settings and downloads out of reach.
#pragma once

#include "hub/hub_bridge.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>

#include <functional>

#include <memory>

namespace hubtest {

class Standin {
public:
    Standin();
    ~Standin();

    // Starts on a free port with a fresh state folder (or `stateDir`).
    bool start(const QStringList& extraArgs = {}, const QString& stateDir = {});
    void stop();
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    quint16 port() const { return port_; }
    QString stateDir() const { return stateDir_; }
    // Where the stand-in keeps the bytes of a file.
    QString blobPath(const QString& libId, const QString& fileId) const;

private:
    QTemporaryDir scratch_;
    QString stateDir_;
    QProcess process_;
    quint16 port_ = 0;
};

struct HttpAnswer {
    int status = 0;
    QJsonObject body;
    QByteArray raw;
};

struct Account {
    QString number;
    QString token;
};

// Synchronous calls straight to the stand-in, for test set-up and for the
// stand-in's own tests.
class HubHttp {
public:
    explicit HubHttp(QString baseUrl) : base_(std::move(baseUrl)) {}

    HttpAnswer get(const QString& pathAndQuery, const QString& token = {});
    HttpAnswer post(const QString& path, const QJsonObject& body, const QString& token = {});
    HttpAnswer upload(const QString& token, const QString& libId, const QString& name, const QByteArray& data);
    HttpAnswer download(const QString& token, const QString& libId, const QString& fileId);

    Account registerAccount(const QString& password = QStringLiteral("password-1"));
    QString createLibrary(const Account& owner, const QString& name, qint64 quotaMB = 0);
    bool setMember(const Account& admin, const QString& libId, const QString& number, const QString& role);
    QString uploadFile(const Account& who, const QString& libId, const QString& name, const QByteArray& data);

private:
    HttpAnswer finish(class QNetworkReply* reply);

    QString base_;
    QNetworkAccessManager net_;
};

// A bridge whose settings live in `settingsFile`, pointed at `url`.
std::unique_ptr<HubBridge> makeBridge(const QString& settingsFile, const QString& url,
                                      std::unique_ptr<HubCredentialStore> credentials = nullptr);

// Registers through the bridge and waits until the library list arrived.
bool registerVia(HubBridge& bridge, const QString& password = QStringLiteral("password-1"));
// Signs in through the bridge and waits until the library list arrived.
bool signInVia(HubBridge& bridge, const QString& number, const QString& password);
// Selects a library and waits for its files, members and audit log.
bool selectVia(HubBridge& bridge, const QString& libId);
// Runs `act`, then waits until `signal` of `sender` fired `count` times.
template <typename Sender, typename Signal>
bool waitFor(Sender* sender, Signal signal, int count, const std::function<void()>& act,
             int timeoutMs = 15000) {
    QSignalSpy spy(sender, signal);
    act();
    return QTest::qWaitFor([&] { return spy.count() >= count; }, timeoutMs);
}

QByteArray patternBytes(qint64 size, quint32 seed);
QByteArray readAll(const QString& path);
bool writeFile(const QString& path, const QByteArray& data);
QStringList entriesOf(const QString& folder);

// Prepares a private home (settings, downloads) and runs the test object.
int runTests(QObject* test, int argc, char** argv);

}  // namespace hubtest

#define KESTRO_HUB_TEST_MAIN(TestClass)                                     \
    int main(int argc, char** argv) {                                       \
        TestClass test;                                                     \
        return hubtest::runTests(&test, argc, argv);                        \
    }
