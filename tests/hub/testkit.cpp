// Shared pieces of the Hub tests.
#include "testkit.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <csignal>
#include <sys/prctl.h>

namespace hubtest {

Standin::Standin() = default;

// Stopping here means that a test which returns early on a failed check still ends its process.
Standin::~Standin() { stop(); }

// Starts the process on a port the system picks (port 0) and learns the number from its standard
// output. Returns false if the process does not start, or if no address is printed within the time
// limit.
bool Standin::start(const QStringList& extraArgs, const QString& stateDir) {
    // Without a folder from the caller, the state lives in this object's scratch folder. Pass one
    // to let a later instance continue from the same state.
    stateDir_ = stateDir.isEmpty() ? scratch_.filePath("state") : stateDir;
    process_.setProgram(QStringLiteral(KESTRO_HUB_STANDIN_PATH));
    // Few PBKDF2 rounds keep the many sign-ins of the tests quick; the
    // stand-in's own tests read the count back from its state.
    process_.setArguments(QStringList{"--port", "0", "--state", stateDir_, "--pbkdf2-iterations", "1000"} +
                          extraArgs);
    // Error output goes straight to the test's own, so the standard output read below holds only
    // what the address is searched in.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test program killed by its time limit takes the stand-in with it.
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process_.start();
    if (!process_.waitForStarted(10000)) return false;
    QByteArray out;
    QDeadlineTimer deadline(15000);
    // Output may arrive in pieces, so it is collected until a full line is there; matching earlier
    // could cut the port short. The deadline covers all the reads together, and a process that
    // exits early ends the loop.
    while (!out.contains('\n') && !deadline.hasExpired()) {
        if (!process_.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) break;
        out += process_.readAllStandardOutput();
    }
    const auto match = QRegularExpression("127\\.0\\.0\\.1:(\\d+)").match(QString::fromUtf8(out));
    if (!match.hasMatch()) return false;
    port_ = static_cast<quint16>(match.captured(1).toUInt());
    return port_ != 0;
}

// Asks the process to end and kills it only if it is still running after 5 seconds. Calling it
// again, or without a started process, does nothing, so the destructor can follow an explicit
// stop.
void Standin::stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

QString Standin::blobPath(const QString& libId, const QString& fileId) const {
    // Passing both ids in one arg() call replaces them together, so a percent sign in the first
    // cannot be taken for a placeholder.
    return QDir(stateDir_).filePath(QStringLiteral("blobs/%1/%2").arg(libId, fileId));
}

// Turns an asynchronous reply into a blocking call by running a local event loop for at most 30
// seconds. Without an HTTP response the status is 0, and a body that is not a JSON object leaves
// "body" empty while "raw" keeps the bytes.
HttpAnswer HubHttp::finish(QNetworkReply* reply) {
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The loop is also the timer's context object, so a timer still pending when this function
    // returns is dropped with it.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) loop.exec();
    HttpAnswer a;
    a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    a.raw = reply->readAll();
    a.body = QJsonDocument::fromJson(a.raw).object();
    reply->deleteLater();
    return a;
}

namespace {
QNetworkRequest makeRequest(const QString& url, const QString& token) {
    QNetworkRequest req{QUrl(url)};
    // An empty token sends no Authorization header at all, which is how tests make an anonymous
    // request.
    if (!token.isEmpty()) req.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    return req;
}
// Needed for values placed in a query string: "a&b" becomes "a%26b" and stays one value. Non-ASCII
// names are sent as percent-encoded UTF-8.
QString enc(const QString& v) { return QString::fromLatin1(QUrl::toPercentEncoding(v)); }
}  // namespace

// The path is used as given, so callers must encode the query values themselves.
HttpAnswer HubHttp::get(const QString& pathAndQuery, const QString& token) {
    return finish(net_.get(makeRequest(base_ + pathAndQuery, token)));
}

HttpAnswer HubHttp::post(const QString& path, const QJsonObject& body, const QString& token) {
    QNetworkRequest req = makeRequest(base_ + path, token);
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    return finish(net_.post(req, QJsonDocument(body).toJson(QJsonDocument::Compact)));
}

HttpAnswer HubHttp::upload(const QString& token, const QString& libId, const QString& name,
                           const QByteArray& data) {
    // The body carries nothing but the file's bytes, so the library and the name travel in the
    // query.
    QNetworkRequest req = makeRequest(
        base_ + QStringLiteral("/api/library/upload?libId=%1&name=%2&dir=").arg(enc(libId), enc(name)), token);
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
    return finish(net_.post(req, data));
}

HttpAnswer HubHttp::download(const QString& token, const QString& libId, const QString& fileId) {
    return get(QStringLiteral("/api/library/download?libId=%1&fileId=%2").arg(enc(libId), enc(fileId)), token);
}

// A refused registration gives an Account with empty fields, not an error, so callers check the
// token or number if it matters.
Account HubHttp::registerAccount(const QString& password) {
    const HttpAnswer a = post("/api/account/register", {{"password", password}});
    return {a.body["kestroNumber"].toString(), a.body["token"].toString()};
}

// Returns an empty id when the library was not created.
QString HubHttp::createLibrary(const Account& owner, const QString& name, qint64 quotaMB) {
    const HttpAnswer a = post("/api/library/create", {{"name", name}, {"quotaMB", quotaMB}}, owner.token);
    return a.body["library"].toObject()["id"].toString();
}

bool HubHttp::setMember(const Account& admin, const QString& libId, const QString& number, const QString& role) {
    const HttpAnswer a =
        post("/api/library/member", {{"libId", libId}, {"number", number}, {"role", role}}, admin.token);
    return a.status == 200 && a.body["ok"].toBool();
}

QString HubHttp::uploadFile(const Account& who, const QString& libId, const QString& name, const QByteArray& data) {
    return upload(who.token, libId, name, data).body["file"].toObject()["id"].toString();
}

std::unique_ptr<HubBridge> makeBridge(const QString& settingsFile, const QString& url,
                                      std::unique_ptr<HubCredentialStore> credentials) {
    {
        // The scope closes this QSettings object after the sync, so the URL is in the file before
        // the bridge is created with the same path.
        QSettings settings(settingsFile, QSettings::IniFormat);
        settings.setValue("hub/url", url);
        settings.sync();
    }
    return std::make_unique<HubBridge>(HubStorage{settingsFile, std::move(credentials)});
}

namespace {
// The spies are attached before act() runs, so signals sent during the call itself are counted
// too. Waiting for a failure as well ends the wait early instead of using up the 15 seconds.
bool waitForListAfter(HubBridge& bridge, const std::function<void()>& act) {
    QSignalSpy listed(&bridge, &HubBridge::librariesChanged);
    QSignalSpy failed(&bridge, &HubBridge::failed);
    act();
    (void)QTest::qWaitFor([&] { return listed.count() > 0 || failed.count() > 0; }, 15000);
    // A first library is selected at once and its lists load after.
    (void)QTest::qWaitFor([&] { return !bridge.busy(); }, 15000);
    // The results of both waits are ignored because this line checks the final state again: a list
    // arrived, the bridge is signed in and nothing is still loading.
    return listed.count() > 0 && bridge.signedIn() && !bridge.busy();
}
}  // namespace

bool registerVia(HubBridge& bridge, const QString& password) {
    return waitForListAfter(bridge, [&] { bridge.registerAccount(password); });
}

bool signInVia(HubBridge& bridge, const QString& number, const QString& password) {
    return waitForListAfter(bridge, [&] { bridge.signIn(number, password); });
}

// Selecting a library loads three lists, in no assumed order. This returns true once each has been
// reported and the bridge is idle, or false after 15 seconds.
bool selectVia(HubBridge& bridge, const QString& libId) {
    QSignalSpy files(&bridge, &HubBridge::filesChanged);
    QSignalSpy members(&bridge, &HubBridge::membersChanged);
    QSignalSpy audit(&bridge, &HubBridge::auditChanged);
    bridge.selectLibrary(libId);
    return QTest::qWaitFor(
        [&] { return files.count() > 0 && members.count() > 0 && audit.count() > 0 && !bridge.busy(); },
        15000);
}

// Generates repeatable bytes with a 32-bit xorshift: the same size and seed give the same data.
// With seed 1 the first state is 0x42021, so the first byte is 0x21.
QByteArray patternBytes(qint64 size, quint32 seed) {
    QByteArray out(size, '\0');
    // Setting the lowest bit keeps the state from being zero, which the shifts would never leave.
    // It also means that an even seed and the next odd one, such as 2 and 3, produce the same
    // bytes.
    quint32 x = seed | 1u;
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xff);
    }
    return out;
}

// A file that cannot be opened and an empty file both give an empty array, so callers who care
// must check for content.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates missing parent folders first, and replaces the content of an existing file.
bool writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// Hidden and system entries are included so that leftover temporary files show up. Sorting makes
// the result comparable with a fixed list.
QStringList entriesOf(const QString& folder) {
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

int runTests(QObject* test, int argc, char** argv) {
    // Everything a bridge might touch by default (settings, downloads) is
    // redirected into a throwaway home before the application exists.
    QTemporaryDir home;
    if (!home.isValid()) return 1;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home.filePath(".config").toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath(".local/share").toUtf8());
    qputenv("XDG_CACHE_HOME", home.filePath(".cache").toUtf8());
    for (const char* name : {"KESTRO_HUB_URL", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY"}) {
        qunsetenv(name);
    }
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("KestroTest");
    QCoreApplication::setApplicationName("hub-tests");
    // QtTest returns the number of failed tests, so the result is 0 only when everything passed.
    return QTest::qExec(test, argc, argv);
}

}  // namespace hubtest
