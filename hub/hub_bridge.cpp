// HubBridge: account and session, library operations, upload and download.
// Runs on the interface thread; replies arrive as events of its loop.
#include "hub/hub_bridge.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>

namespace {

const QString kDefaultUrl = QStringLiteral("http://127.0.0.1:47812");
const QString kAdminOnly = QStringLiteral("只有管理员可以调整成员");

QString withoutTrailingSlashes(QString url) {
    while (url.endsWith('/')) url.chop(1);
    return url;
}

// Exactly JSON true: a text "true" or a number is not an answer of success.
bool isTrue(const QVariant& v) { return v.typeId() == QMetaType::Bool && v.toBool(); }

QString encodeQuery(const QList<QPair<QString, QString>>& items) {
    QStringList parts;
    for (const auto& [key, value] : items) {
        parts.append(key + '=' + QString::fromLatin1(QUrl::toPercentEncoding(value)));
    }
    return parts.join('&');
}

QString localPathOf(const QString& entry) {
    return entry.startsWith(QStringLiteral("file:")) ? QUrl(entry).toLocalFile() : entry;
}

// A name that the Hub gives is only a label: it must not lead out of the
// chosen folder nor name something the file system treats specially.
QString safeLocalName(const QString& name) {
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        bool bad = c == '/' || c == '\\' || c.unicode() < 0x20;
#ifdef Q_OS_WIN
        bad = bad || QStringLiteral(":*?\"<>|").contains(c);
#endif
        out.append(bad ? QChar('_') : c);
    }
    bool onlyDots = true;
    for (const QChar c : out) onlyDots = onlyDots && (c == '.' || c == ' ');
    return onlyDots ? QString() : out;
}

// Something already sits at the path, even a dangling link.
bool occupied(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// "a.pdf", then "a (1).pdf", "a (2).pdf", …: the first name not taken.
QString freeTarget(const QString& folder, const QString& name) {
    const QDir dir(folder);
    const QString target = dir.filePath(name);
    if (!occupied(target)) return target;
    const QFileInfo info(target);
    const QString base = info.completeBaseName();
    const QString ext = info.suffix().isEmpty() ? QString() : '.' + info.suffix();
    for (int n = 1;; ++n) {
        const QString candidate = dir.filePath(QStringLiteral("%1 (%2)%3").arg(base, QString::number(n), ext));
        if (!occupied(candidate)) return candidate;
    }
}

}  // namespace

// One download in flight. Its bytes go to a part file beside the target;
// the part file is renamed to a free name once the body is complete and
// removed on every other outcome, so a failed download leaves nothing.
struct HubBridge::Download : QObject {
    QString displayName;
    QString folder;
    QString localName;
    QString plannedTarget;
    QFile part;
    qint64 written = 0;
    bool committed = false;
    QString writeError;

    ~Download() override { discard(); }

    void discard() {
        if (committed || part.fileName().isEmpty()) return;
        part.close();
        QFile::remove(part.fileName());
        part.setFileName(QString());
    }

    bool openPart() {
        for (int attempt = 0; attempt < 16; ++attempt) {
            const QString tag = QString::number(QRandomGenerator::global()->generate64(), 16);
            part.setFileName(QDir(folder).filePath(QStringLiteral(".kestro-%1.part").arg(tag)));
            if (part.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return true;
            if (!occupied(part.fileName())) break;
        }
        writeError = part.errorString();
        part.setFileName(QString());
        return false;
    }
};

HubBridge::HubBridge(QObject* parent)
    : HubBridge(HubStorage{QString(), make_keychain_store(QString::fromLatin1(kCredentialService))}, parent) {}

HubBridge::HubBridge(HubStorage storage, QObject* parent) : QObject(parent) {
    auto settings = storage.settingsFile.isEmpty()
                        ? std::make_unique<QSettings>()
                        : std::make_unique<QSettings>(storage.settingsFile, QSettings::IniFormat);
    session_ = std::make_unique<HubSessionStore>(std::move(settings), std::move(storage.credentials));
    net_ = new QNetworkAccessManager(this);

    QString url = qEnvironmentVariable("KESTRO_HUB_URL");
    if (url.isEmpty()) url = session_->url(kDefaultUrl);
    serverUrl_ = withoutTrailingSlashes(url);

    // No request at start-up: whether the token still holds is learnt from
    // the next reply. The credential store may answer a moment later.
    session_->restore([this](const QString& token) {
        if (!token_.isEmpty()) return;
        token_ = token;
        number_ = session_->number();
        setStatus(QStringLiteral("已登录 %1").arg(number_));
        emit accountChanged();
    });
}

HubBridge::~HubBridge() = default;

// ---- shared reporting -------------------------------------------------------

void HubBridge::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    emit busyChanged();
}

void HubBridge::setStatus(const QString& text) {
    if (status_ == text) return;
    status_ = text;
    emit statusChanged();
}

void HubBridge::fail(const QString& text) {
    lastError_ = text;
    emit lastErrorChanged();
    setStatus(text);
    emit failed(text);
}

// ---- request layer ----------------------------------------------------------

QNetworkReply* HubBridge::request(const QString& path, const QByteArray& method, const QJsonObject& body) {
    QNetworkRequest req(QUrl(serverUrl_ + path));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (!token_.isEmpty()) req.setRawHeader("Authorization", "Bearer " + token_.toUtf8());
    if (method == "GET") return net_->get(req);
    return net_->sendCustomRequest(req, method, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

bool HubBridge::handleReply(QNetworkReply* reply, const QString& action, QVariantMap* out) {
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    if (reply->error() != QNetworkReply::NoError && status == 0) {
        fail(QStringLiteral("%1：连接不上服务端 %2（%3）").arg(action, serverUrl_, reply->errorString()));
        return false;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    const QVariantMap map = doc.isObject() ? doc.object().toVariantMap() : QVariantMap();
    if (status < 400 && isTrue(map.value("ok"))) {
        if (out) *out = map;
        return true;
    }
    QString error = map.value("error").toString();
    if (error.isEmpty()) error = QStringLiteral("HTTP %1").arg(status);
    if (status == 401 && !token_.isEmpty()) {
        signOut();
        fail(QStringLiteral("%1：登录已失效，请重新登录").arg(action));
    } else {
        fail(QStringLiteral("%1：%2").arg(action, error));
    }
    return false;
}

// ---- account and session ----------------------------------------------------

void HubBridge::setServerUrl(const QString& url) {
    const QString cleaned = withoutTrailingSlashes(url.trimmed());
    if (cleaned == serverUrl_) return;
    serverUrl_ = cleaned;
    session_->saveUrl(cleaned);
    signOut();
    emit serverUrlChanged();
}

void HubBridge::acceptSession(const QVariantMap& reply) {
    token_ = reply.value("token").toString();
    number_ = reply.value("kestroNumber").toString();
    session_->save(token_, number_);
}

void HubBridge::signIn(const QString& number, const QString& password) {
    const QJsonObject body{{"kestroNumber", number.trimmed()}, {"password", password}};
    setBusy(true);
    setStatus(QStringLiteral("正在登录…"));
    QNetworkReply* reply = request("/api/account/login", "POST", body);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        QVariantMap map;
        if (!handleReply(reply, QStringLiteral("登录"), &map)) {
            setBusy(false);
            return;
        }
        acceptSession(map);
        setBusy(false);
        setStatus(QStringLiteral("已登录 %1").arg(number_));
        emit accountChanged();
        refreshLibraries();
    });
}

void HubBridge::registerAccount(const QString& password) {
    const QJsonObject body{{"password", password}};
    setBusy(true);
    setStatus(QStringLiteral("正在创建号码…"));
    QNetworkReply* reply = request("/api/account/register", "POST", body);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        QVariantMap map;
        if (!handleReply(reply, QStringLiteral("注册"), &map)) {
            setBusy(false);
            return;
        }
        acceptSession(map);
        setBusy(false);
        setStatus(QStringLiteral("已创建号码 %1").arg(number_));
        emit accountChanged();
        emit notice(QStringLiteral("你的岚石号是 %1，请记下来 —— 好友要靠它找到你。").arg(number_));
        refreshLibraries();
    });
}

void HubBridge::signOut() {
    token_.clear();
    number_.clear();
    session_->clear();
    clearLibraryState();
    setStatus(QStringLiteral("未登录"));
    emit accountChanged();
}

// ---- libraries --------------------------------------------------------------

QString HubBridge::myRole() const { return currentLibrary_.value("role").toString(); }

bool HubBridge::isAdmin() const { return myRole() == QLatin1String("admin"); }

bool HubBridge::canWrite() const {
    const QString role = myRole();
    return role == QLatin1String("admin") || role == QLatin1String("write");
}

QString HubBridge::libraryQuery(const QString& path, const QList<QPair<QString, QString>>& extra) const {
    QList<QPair<QString, QString>> items{{"libId", currentLibId_}};
    items.append(extra);
    return path + '?' + encodeQuery(items);
}

void HubBridge::refreshLibraries() {
    if (!signedIn()) return;
    setBusy(true);
    QNetworkReply* reply = request("/api/library/list", "GET");
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        QVariantMap map;
        if (!handleReply(reply, QStringLiteral("读取库列表"), &map)) {
            setBusy(false);
            return;
        }
        setBusy(false);
        applyLibraries(map.value("libraries").toList());
        if (currentLibId_.isEmpty() && !libraries_.isEmpty()) {
            selectLibrary(libraries_.first().toMap().value("id").toString());
        }
    });
}

void HubBridge::applyLibraries(const QVariantList& list) {
    libraries_ = list;
    emit librariesChanged();
    if (currentLibId_.isEmpty()) return;
    for (const QVariant& entry : libraries_) {
        const QVariantMap lib = entry.toMap();
        if (lib.value("id").toString() == currentLibId_) {
            currentLibrary_ = lib;
            emit currentLibChanged();
            return;
        }
    }
    currentLibId_.clear();
    currentLibrary_.clear();
    files_.clear();
    members_.clear();
    audit_.clear();
    emit filesChanged();
    emit membersChanged();
    emit auditChanged();
    emit currentLibChanged();
}

void HubBridge::selectLibrary(const QString& libId) {
    currentLibId_ = libId;
    currentLibrary_.clear();
    for (const QVariant& entry : libraries_) {
        const QVariantMap lib = entry.toMap();
        if (lib.value("id").toString() == libId) {
            currentLibrary_ = lib;
            break;
        }
    }
    emit currentLibChanged();
    refreshFiles();
    refreshMembers();
    refreshAudit();
}

void HubBridge::clearLibraryState() {
    libraries_.clear();
    currentLibId_.clear();
    currentLibrary_.clear();
    files_.clear();
    members_.clear();
    audit_.clear();
    emit librariesChanged();
    emit currentLibChanged();
    emit filesChanged();
    emit membersChanged();
    emit auditChanged();
}

void HubBridge::createLibrary(const QString& name, qint64 quotaMB) {
    const QJsonObject body{{"name", name}, {"quotaMB", quotaMB}};
    setBusy(true);
    QNetworkReply* reply = request("/api/library/create", "POST", body);
    connect(reply, &QNetworkReply::finished, this, [this, reply, name] {
        QVariantMap map;
        if (!handleReply(reply, QStringLiteral("创建库"), &map)) {
            setBusy(false);
            return;
        }
        setBusy(false);
        emit notice(QStringLiteral("已创建库「%1」").arg(name));
        refreshLibraries();
        const QString id = map.value("library").toMap().value("id").toString();
        if (!id.isEmpty()) selectLibrary(id);
    });
}

// The lists below belong to one library. A reply that arrives after another
// library was selected is still checked and reported, but its list is not
// shown: it would put one library's files under another's name.

void HubBridge::refreshFiles() {
    if (!libraryReady()) return;
    setBusy(true);
    const QString libId = currentLibId_;
    QNetworkReply* reply = request(libraryQuery("/api/library/files"), "GET");
    connect(reply, &QNetworkReply::finished, this, [this, reply, libId] {
        QVariantMap map;
        if (!handleReply(reply, QStringLiteral("读取文件列表"), &map)) {
            setBusy(false);
            return;
        }
        setBusy(false);
        if (libId != currentLibId_) return;
        files_ = map.value("files").toList();
        emit filesChanged();
        setStatus(QStringLiteral("共 %1 个文件").arg(files_.size()));
    });
}

void HubBridge::deleteFile(const QString& fileId) {
    if (!libraryReady()) return;
    const QJsonObject body{{"libId", currentLibId_}, {"fileId", fileId}};
    setBusy(true);
    QNetworkReply* reply = request("/api/library/delete", "POST", body);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        const bool ok = handleReply(reply, QStringLiteral("删除文件"));
        setBusy(false);
        if (!ok) return;
        refreshFiles();
        refreshAudit();
    });
}

void HubBridge::refreshMembers() {
    if (!libraryReady()) return;
    const QString libId = currentLibId_;
    QNetworkReply* reply = request(libraryQuery("/api/library/members"), "GET");
    connect(reply, &QNetworkReply::finished, this, [this, reply, libId] {
        QVariantMap map;
        if (!handleReply(reply, QStringLiteral("读取成员"), &map) || libId != currentLibId_) return;
        members_ = map.value("members").toList();
        emit membersChanged();
    });
}

void HubBridge::addMember(const QString& number, const QString& role) {
    if (!isAdmin()) {
        fail(kAdminOnly);
        return;
    }
    const QJsonObject body{{"libId", currentLibId_}, {"number", number.trimmed()}, {"role", role}};
    setBusy(true);
    QNetworkReply* reply = request("/api/library/member", "POST", body);
    connect(reply, &QNetworkReply::finished, this, [this, reply, number] {
        setBusy(false);
        if (!handleReply(reply, QStringLiteral("添加成员"))) return;
        emit notice(QStringLiteral("%1 已加入").arg(number));
        refreshMembers();
        refreshLibraries();
    });
}

void HubBridge::removeMember(const QString& number) {
    if (!isAdmin()) {
        fail(kAdminOnly);
        return;
    }
    const QJsonObject body{{"libId", currentLibId_}, {"number", number}};
    setBusy(true);
    QNetworkReply* reply = request("/api/library/member/remove", "POST", body);
    connect(reply, &QNetworkReply::finished, this, [this, reply, number] {
        setBusy(false);
        if (!handleReply(reply, QStringLiteral("移除成员"))) return;
        emit notice(QStringLiteral("%1 已移出").arg(number));
        refreshMembers();
        refreshLibraries();
    });
}

void HubBridge::refreshAudit() {
    if (!libraryReady()) return;
    const QString libId = currentLibId_;
    QNetworkReply* reply = request(libraryQuery("/api/library/audit", {{"limit", "100"}}), "GET");
    connect(reply, &QNetworkReply::finished, this, [this, reply, libId] {
        QVariantMap map;
        const bool ok = handleReply(reply, QStringLiteral("读取审计"), &map);
        if (libId != currentLibId_) return;
        audit_ = ok ? map.value("audit").toList() : QVariantList();
        emit auditChanged();
    });
}

void HubBridge::verifyLibrary() {
    if (!libraryReady()) return;
    const QJsonObject body{{"libId", currentLibId_}};
    setBusy(true);
    QNetworkReply* reply = request("/api/library/verify", "POST", body);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        setBusy(false);
        QVariantMap map;
        if (!handleReply(reply, QStringLiteral("一致性自检"), &map)) return;
        const QVariantMap result = map.value("result").toMap();
        if (isTrue(result.value("ok"))) {
            emit verifyFinished(true, QStringLiteral("库内密文与索引一致，未发现损坏。"));
            return;
        }
        QStringList problems;
        for (const QVariant& p : result.value("problems").toList()) problems.append(p.toString());
        emit verifyFinished(false, problems.join('\n'));
    });
}

// ---- upload -----------------------------------------------------------------

void HubBridge::uploadFiles(const QStringList& urls) {
    if (!libraryReady()) {
        fail(QStringLiteral("请先登录并选择一个库"));
        return;
    }
    if (!canWrite()) {
        fail(QStringLiteral("你在该库中的角色是只读，不能上传"));
        return;
    }
    uploadQueue_.clear();
    for (const QString& entry : urls) {
        const QString path = localPathOf(entry);
        if (path.isEmpty()) continue;
        const QFileInfo info(path);
        if (info.exists() && info.isFile()) uploadQueue_.append(info.absoluteFilePath());
    }
    if (uploadQueue_.isEmpty()) {
        fail(QStringLiteral("没有可上传的文件"));
        return;
    }
    uploadTotal_ = static_cast<int>(uploadQueue_.size());
    uploadedCount_ = 0;
    uploadNext();
}

void HubBridge::uploadNext() {
    if (uploadQueue_.isEmpty()) {
        setBusy(false);
        setStatus(QStringLiteral("上传完成：%1 个文件").arg(uploadedCount_));
        emit notice(QStringLiteral("已上传 %1 个文件").arg(uploadedCount_));
        refreshFiles();
        refreshAudit();
        return;
    }
    const QString path = uploadQueue_.takeFirst();
    const QString name = QFileInfo(path).fileName();
    auto* file = new QFile(path);
    if (!file->open(QIODevice::ReadOnly)) {
        const QString why = file->errorString();
        delete file;
        fail(QStringLiteral("无法读取 %1：%2").arg(name, why));
        uploadQueue_.clear();
        setBusy(false);
        return;
    }
    const qint64 size = file->size();
    const QString query = encodeQuery({{"libId", currentLibId_}, {"name", name}, {"dir", QString()}});
    QNetworkRequest req(QUrl(serverUrl_ + "/api/library/upload?" + query));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    req.setRawHeader("Authorization", "Bearer " + token_.toUtf8());
    setBusy(true);
    setStatus(QStringLiteral("正在上传 %1（%2/%3）")
                  .arg(name, QString::number(uploadedCount_ + 1), QString::number(uploadTotal_)));

    // The open file is the request body: it is read piece by piece as the
    // bytes go out, never whole, and it closes with the reply.
    QNetworkReply* reply = net_->post(req, file);
    file->setParent(reply);
    // The network layer closes a request with a report of 0 of 0 bytes; that
    // says nothing about this file and would flash "0%" after "100%".
    connect(reply, &QNetworkReply::uploadProgress, this, [this, size](qint64 sent, qint64 total) {
        if (size > 0 && total > 0) setStatus(QStringLiteral("正在上传… %1%").arg(sent * 100 / size));
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, name] {
        if (handleReply(reply, QStringLiteral("上传 %1").arg(name))) {
            ++uploadedCount_;
            uploadNext();
            return;
        }
        uploadQueue_.clear();
        uploadTotal_ = 0;
        setBusy(false);
    });
}

// ---- download ---------------------------------------------------------------

void HubBridge::downloadFile(const QString& fileId, const QString& dir) {
    if (!libraryReady()) return;
    QString display;
    for (const QVariant& entry : files_) {
        const QVariantMap f = entry.toMap();
        if (f.value("id").toString() == fileId) {
            display = f.value("name").toString();
            break;
        }
    }
    if (display.isEmpty()) display = fileId;

    QString folder = localPathOf(dir);
    if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty()) folder = QDir::homePath();
    QDir().mkpath(folder);

    auto download = std::make_unique<Download>();
    download->displayName = display;
    download->folder = folder;
    download->localName = safeLocalName(display);
    if (download->localName.isEmpty()) download->localName = safeLocalName(fileId);
    if (download->localName.isEmpty()) download->localName = QStringLiteral("download");
    download->plannedTarget = freeTarget(folder, download->localName);
    if (!download->openPart()) {
        fail(QStringLiteral("无法写入 %1：%2").arg(download->plannedTarget, download->writeError));
        return;
    }

    QNetworkRequest req(QUrl(serverUrl_ + "/api/library/download?" +
                             encodeQuery({{"libId", currentLibId_}, {"fileId", fileId}})));
    req.setRawHeader("Authorization", "Bearer " + token_.toUtf8());
    setBusy(true);
    setStatus(QStringLiteral("正在下载 %1…").arg(display));
    QNetworkReply* reply = net_->get(req);
    Download* d = download.release();
    d->setParent(reply);  // the part file goes with the reply unless committed

    // Bytes go to disk as they arrive; memory holds only what is in flight.
    connect(reply, &QNetworkReply::readyRead, this, [reply, d] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray chunk = reply->readAll();
        if (status >= 400 || !d->writeError.isEmpty()) return;
        if (d->part.write(chunk) == chunk.size()) {
            d->written += chunk.size();
        } else {
            d->writeError = d->part.errorString();
            QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, d] {
        reply->deleteLater();
        setBusy(false);
        finishDownload(d, reply);
    });
}

void HubBridge::finishDownload(Download* d, QNetworkReply* reply) {
    // Whatever goes wrong below, the part file is gone before the failure
    // is reported.
    auto failWith = [this, d](const QString& text) {
        d->discard();
        fail(text);
    };
    if (d->writeError.isEmpty() && reply->error() == QNetworkReply::NoError) {
        const QByteArray rest = reply->readAll();
        if (d->part.write(rest) != rest.size() || !d->part.flush()) d->writeError = d->part.errorString();
        d->written += rest.size();
    }
    if (!d->writeError.isEmpty()) {
        failWith(QStringLiteral("无法写入 %1：%2").arg(d->plannedTarget, d->writeError));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        failWith(QStringLiteral("下载 %1 失败：%2").arg(d->displayName, reply->errorString()));
        return;
    }
    // A server that hangs up early on a "Connection: close" reply can be
    // taken by the network layer for a complete answer; the promised length
    // tells the difference, and a short file must not land under the name.
    const QVariant promised = reply->header(QNetworkRequest::ContentLengthHeader);
    if (promised.isValid() && reply->rawHeader("Content-Encoding").isEmpty() &&
        promised.toLongLong() != d->written) {
        failWith(QStringLiteral("下载 %1 失败：%2")
                 .arg(d->displayName, QStringLiteral("连接提前断开，只收到 %1 / %2 字节")
                                          .arg(d->written)
                                          .arg(promised.toLongLong())));
        return;
    }
    d->part.close();
    // The rename never replaces a file; if another file took the name since
    // the download began, the next free name is used.
    QString target;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const QString candidate = freeTarget(d->folder, d->localName);
        if (d->part.rename(candidate)) {
            target = candidate;
            break;
        }
        if (!occupied(candidate)) {
            failWith(QStringLiteral("无法写入 %1：%2").arg(candidate, d->part.errorString()));
            return;
        }
    }
    if (target.isEmpty()) {
        failWith(QStringLiteral("无法写入 %1：%2").arg(d->plannedTarget, d->part.errorString()));
        return;
    }
    d->committed = true;
    lastSavedPath_ = target;
    emit lastSavedPathChanged();
    setStatus(QStringLiteral("已保存 %1").arg(target));
    emit notice(QStringLiteral("已下载到 %1").arg(target));
}
