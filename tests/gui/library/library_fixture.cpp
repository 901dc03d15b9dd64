// The library page tests' arrangements on the Hub stand-in and on disk.
#include "library_fixture.h"

#include "hub/hub_bridge.h"
#include "testkit.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QCoreApplication>
#include <QDropEvent>
#include <QJsonArray>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

using namespace hubtest;

LibraryFixture::LibraryFixture(Standin* hub, HubBridge* bridge, QString scratch, QObject* parent)
    : QObject(parent), hub_(hub), bridge_(bridge), http_(std::make_unique<HubHttp>(hub->url())), scratch_(std::move(scratch)) {}

// Defaulted here and not in the header, because unique_ptr needs the complete HubHttp type to
// delete it.
LibraryFixture::~LibraryFixture() = default;

QString LibraryFixture::hubUrl() const { return hub_->url(); }

QVariantMap LibraryFixture::registerAccount(const QString& password) {
    const Account a = http_->registerAccount(password);
    return {{"number", a.number}, {"token", a.token}};
}

// An answer without a token string gives an empty text, which is how a refused login shows.
QString LibraryFixture::login(const QString& number, const QString& password) {
    return http_->post("/api/account/login", {{"kestroNumber", number}, {"password", password}})
        .body["token"]
        .toString();
}

QString LibraryFixture::createLibrary(const QString& token, const QString& name, int quotaMB) {
    // Only the token identifies the caller here; the account number is left empty.
    return http_->createLibrary({QString(), token}, name, quotaMB);
}

bool LibraryFixture::setMember(const QString& adminToken, const QString& libId, const QString& number,
                               const QString& role) {
    return http_->setMember({QString(), adminToken}, libId, number, role);
}

QString LibraryFixture::uploadText(const QString& token, const QString& libId, const QString& name,
                                   const QString& text) {
    return http_->uploadFile({QString(), token}, libId, name, text.toUtf8());
}

double LibraryFixture::quotaMB(const QString& token, const QString& libId) {
    const HttpAnswer a = http_->get("/api/library/list", token);
    for (const auto& v : a.body["libraries"].toArray()) {
        const QJsonObject lib = v.toObject();
        // For example, 10485760 bytes come back as 10.0.
        if (lib["id"].toString() == libId) return lib["quotaBytes"].toDouble() / (1024.0 * 1024.0);
    }
    return -1;
}

QString LibraryFixture::makeDir() {
    // Counted up before use, so the first folder is dir-1 and no two calls share one.
    const QString path = QDir(scratch_).filePath(QStringLiteral("dir-%1").arg(++dirs_));
    QDir().mkpath(path);
    return path;
}

bool LibraryFixture::writePattern(const QString& path, int size, int seed) {
    return writeFile(path, patternBytes(size, static_cast<quint32>(seed)));
}

bool LibraryFixture::sameFile(const QString& a, const QString& b) {
    const QByteArray x = readAll(a);
    // Existence is checked besides the bytes, so a missing file never equals an empty one.
    return QFile::exists(a) && QFile::exists(b) && x == readAll(b);
}

QString LibraryFixture::downloadDir() {
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

QStringList LibraryFixture::entries(const QString& folder) { return entriesOf(folder); }

QString LibraryFixture::fileUrl(const QString& path) { return QUrl::fromLocalFile(path).toString(); }

bool LibraryFixture::dropFiles(QQuickItem* item, const QStringList& paths) {
    if (!item || !item->window()) return false;
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& p : paths) urls.append(QUrl::fromLocalFile(p));
    data.setUrls(urls);
    // Window coordinates: an unscaled 200 x 100 item at (10, 20) gives (110, 70).
    const QPoint at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QQuickWindow* window = item->window();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &move);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &drop);
    // Acceptance alone is not enough: a target may accept the event and still set the action to
    // ignore.
    return drop.isAccepted() && drop.dropAction() != Qt::IgnoreAction;
}

QString LibraryFixture::silentServer() {
    if (!silent_) {
        silent_ = new QTcpServer(this);
        // Port 0 lets the system pick a free port, which serverPort reports below.
        silent_->listen(QHostAddress::LocalHost, 0);
        // Connections are taken and kept, and nothing is ever written back.
        connect(silent_, &QTcpServer::newConnection, silent_, [this] {
            while (QTcpSocket* s = silent_->nextPendingConnection()) s->setParent(silent_);
        });
    }
    return QStringLiteral("http://127.0.0.1:%1").arg(silent_->serverPort());
}

void LibraryFixture::setRequestTimeout(int ms) { bridge_->requests()->setTimeoutMs(ms); }
