// HubBridge: account and session, the selected library and its lists, and
// the hand-over of uploads and downloads. Runs on the interface thread;
// replies arrive as events of its loop.
#include "hub/hub_bridge.h"

#include "shell/local_path.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>

namespace {

const QString kDefaultUrl = QStringLiteral("http://127.0.0.1:47812");
const QString kAdminOnly = QStringLiteral("只有管理员可以调整成员");

QString withoutTrailingSlashes(QString url) {
    while (url.endsWith('/')) url.chop(1);
    return url;
}

// Exactly JSON true: a text "true" or a number is not an answer of success.
bool isTrue(const QVariant& v) { return v.typeId() == QMetaType::Bool && v.toBool(); }

QVariantMap entryWithId(const QVariantList& list, const QString& id) {
    for (const QVariant& entry : list) {
        const QVariantMap map = entry.toMap();
        if (map.value("id").toString() == id) return map;
    }
    return {};
}

}  // namespace

HubBridge::HubBridge(QObject* parent)
    : HubBridge(HubStorage{QString(), make_keychain_store(QString::fromLatin1(kCredentialService))}, parent) {}

HubBridge::HubBridge(HubStorage storage, QObject* parent) : QObject(parent) {
    auto settings = storage.settingsFile.isEmpty()
                        ? std::make_unique<QSettings>()
                        : std::make_unique<QSettings>(storage.settingsFile, QSettings::IniFormat);
    session_ = std::make_unique<HubSessionStore>(std::move(settings), std::move(storage.credentials));
    requests_ = new HubRequests(this);
    transfers_ = new HubTransfers(requests_, this);
    libraries_ = new HubListModel({"id", "name", "role", "members", "usedBytes", "quotaBytes"}, this);
    files_ = new HubListModel({"id", "name", "size", "createdAt", "owner"}, this);
    members_ = new HubListModel({"number", "role", "addedAt"}, this);
    audit_ = new HubListModel({"ts", "actor", "action", "target"}, this);

    connect(requests_, &HubRequests::inFlightChanged, this, &HubBridge::updateBusy);
    connect(requests_, &HubRequests::failure, this, &HubBridge::fail);
    connect(requests_, &HubRequests::expired, this, [this](const QString& action) {
        signOut();
        fail(QStringLiteral("%1：登录已失效，请重新登录").arg(action));
    });
    connect(transfers_, &HubTransfers::activeChanged, this, &HubBridge::updateBusy);
    connect(transfers_, &HubTransfers::status, this, &HubBridge::setStatus);
    connect(transfers_, &HubTransfers::notice, this, &HubBridge::notice);
    connect(transfers_, &HubTransfers::failure, this, &HubBridge::fail);
    connect(transfers_, &HubTransfers::uploadsFinished, this, [this](const QString& libId) {
        if (libId != currentLibId_) return;
        refreshFiles();
        refreshAudit();
    });
    connect(transfers_, &HubTransfers::saved, this, [this](const QString& path) {
        lastSavedPath_ = path;
        emit lastSavedPathChanged();
        setStatus(QStringLiteral("已保存 %1").arg(path));
        emit notice(QStringLiteral("已下载到 %1").arg(path));
    });

    QString url = qEnvironmentVariable("KESTRO_HUB_URL");
    if (url.isEmpty()) url = session_->url(kDefaultUrl);
    serverUrl_ = withoutTrailingSlashes(url);
    requests_->setServerUrl(serverUrl_);

    // A saved session whose server is not this one (KESTRO_HUB_URL points
    // elsewhere, or the settings changed outside the options) ends here, as
    // a change in the options ends it: its token goes to no other host.
    if (withoutTrailingSlashes(session_->server(kDefaultUrl)) != serverUrl_) {
        if (!session_->number().isEmpty()) session_->clear();
        return;
    }
    // Whether the token still holds is learnt from the first reply: the
    // library list, which a signed-in page needs anyway. The credential
    // store may answer a moment later.
    session_->restore([this](const QString& token) {
        if (!token_.isEmpty()) return;
        token_ = token;
        number_ = session_->number();
        requests_->setToken(token_);
        setStatus(QStringLiteral("已登录 %1").arg(number_));
        emit accountChanged();
        refreshLibraries();
    });
}

HubBridge::~HubBridge() {
    // The replies still open must not call back into a half-destroyed bridge.
    requests_->endSession();
    transfers_->stop();
}

// ---- shared reporting -------------------------------------------------------

void HubBridge::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    emit busyChanged();
}

// Busy while any counted call is unanswered or a transfer moves: one flag
// over overlapping operations, so no reply of one turns it off for another.
void HubBridge::updateBusy() { setBusy(requests_->inFlight() > 0 || transfers_->active()); }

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

void HubBridge::call(const QString& pathAndQuery, const QByteArray& method, const QJsonObject& body,
                     const QString& action, HubRequests::Busy busy, HubRequests::Done done,
                     HubRequests::Failed failed) {
    HubRequests::Payload payload;
    payload.json = body;
    requests_->call(pathAndQuery, method, payload, action, busy, std::move(done), std::move(failed));
}

// ---- account and session ----------------------------------------------------

void HubBridge::setServerUrl(const QString& url) {
    const QString cleaned = withoutTrailingSlashes(url.trimmed());
    if (cleaned == serverUrl_) return;
    serverUrl_ = cleaned;
    session_->saveUrl(cleaned);
    signOut();
    requests_->setServerUrl(cleaned);
    emit serverUrlChanged();
}

// A success without a token is no sign-in: the session would look open
// here while every later call went out without authorisation.
bool HubBridge::acceptSession(const QVariantMap& reply, const QString& action) {
    const QString token = reply.value("token").toString();
    const QString number = reply.value("kestroNumber").toString();
    if (token.isEmpty() || number.isEmpty()) {
        fail(QStringLiteral("%1：服务端的应答里没有令牌或号码").arg(action));
        return false;
    }
    // Whatever an earlier session still had in flight goes now.
    endSession();
    token_ = token;
    number_ = number;
    requests_->setToken(token_);
    session_->save(token_, number_, serverUrl_);
    return true;
}

void HubBridge::signIn(const QString& number, const QString& password) {
    const QJsonObject body{{"kestroNumber", number.trimmed()}, {"password", password}};
    setStatus(QStringLiteral("正在登录…"));
    const QString action = QStringLiteral("登录");
    call("/api/account/login", "POST", body, action, HubRequests::Busy::Counted, [this, action](const QVariantMap& map) {
        if (!acceptSession(map, action)) return;
        setStatus(QStringLiteral("已登录 %1").arg(number_));
        emit accountChanged();
        refreshLibraries();
    });
}

void HubBridge::registerAccount(const QString& password) {
    const QJsonObject body{{"password", password}};
    setStatus(QStringLiteral("正在创建号码…"));
    const QString action = QStringLiteral("注册");
    call("/api/account/register", "POST", body, action, HubRequests::Busy::Counted,
         [this, action](const QVariantMap& map) {
             if (!acceptSession(map, action)) return;
             setStatus(QStringLiteral("已创建号码 %1").arg(number_));
             emit accountChanged();
             emit notice(QStringLiteral("你的岚石号是 %1，请记下来 —— 好友要靠它找到你。").arg(number_));
             refreshLibraries();
         });
}

void HubBridge::endSession() {
    requests_->endSession();
    transfers_->stop();
}

void HubBridge::signOut() {
    endSession();
    token_.clear();
    number_.clear();
    requests_->setToken(QString());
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
    return path + '?' + HubRequests::encodeQuery(items);
}

void HubBridge::refreshLibraries() {
    if (!signedIn()) return;
    call("/api/library/list", "GET", {}, QStringLiteral("读取库列表"), HubRequests::Busy::Counted,
         [this](const QVariantMap& map) {
             applyLibraries(map.value("libraries").toList());
             if (currentLibId_.isEmpty() && !libraries_->items().isEmpty()) {
                 selectLibrary(libraries_->items().first().toMap().value("id").toString());
             }
         });
}

void HubBridge::setCurrent(const QString& libId, const QVariantMap& lib) {
    if (currentLibId_ == libId && currentLibrary_ == lib) return;
    currentLibId_ = libId;
    currentLibrary_ = lib;
    emit currentLibChanged();
}

void HubBridge::applyLibraries(const QVariantList& list) {
    // Every list reply is announced, even an unchanged one: the dialogs take
    // it as "the list was read again".
    libraries_->setItems(list);
    emit librariesChanged();
    if (currentLibId_.isEmpty()) return;
    const QVariantMap lib = entryWithId(list, currentLibId_);
    if (!lib.isEmpty()) {
        setCurrent(currentLibId_, lib);
        return;
    }
    files_->setItems({});
    members_->setItems({});
    audit_->setItems({});
    emit filesChanged();
    emit membersChanged();
    emit auditChanged();
    setCurrent(QString(), {});
}

void HubBridge::selectLibrary(const QString& libId) {
    currentLibId_ = libId;
    currentLibrary_ = entryWithId(libraries_->items(), libId);
    emit currentLibChanged();
    refreshFiles();
    refreshMembers();
    refreshAudit();
}

void HubBridge::clearLibraryState() {
    libraries_->setItems({});
    currentLibId_.clear();
    currentLibrary_.clear();
    files_->setItems({});
    members_->setItems({});
    audit_->setItems({});
    emit librariesChanged();
    emit currentLibChanged();
    emit filesChanged();
    emit membersChanged();
    emit auditChanged();
}

void HubBridge::createLibrary(const QString& name, qint64 quotaMB) {
    if (!signedIn()) return;
    const QJsonObject body{{"name", name}, {"quotaMB", quotaMB}};
    call("/api/library/create", "POST", body, QStringLiteral("创建库"), HubRequests::Busy::Counted,
         [this, name](const QVariantMap& map) {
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
    const QString libId = currentLibId_;
    call(libraryQuery("/api/library/files"), "GET", {}, QStringLiteral("读取文件列表"), HubRequests::Busy::Counted,
         [this, libId](const QVariantMap& map) {
             if (libId != currentLibId_) return;
             files_->setItems(map.value("files").toList());
             emit filesChanged();
             setStatus(QStringLiteral("共 %1 个文件").arg(files_->count()));
         });
}

void HubBridge::deleteFile(const QString& fileId) {
    if (!libraryReady()) return;
    const QJsonObject body{{"libId", currentLibId_}, {"fileId", fileId}};
    call("/api/library/delete", "POST", body, QStringLiteral("删除文件"), HubRequests::Busy::Counted,
         [this](const QVariantMap&) {
             refreshFiles();
             refreshAudit();
         });
}

void HubBridge::refreshMembers() {
    if (!libraryReady()) return;
    const QString libId = currentLibId_;
    call(libraryQuery("/api/library/members"), "GET", {}, QStringLiteral("读取成员"), HubRequests::Busy::Quiet,
         [this, libId](const QVariantMap& map) {
             if (libId != currentLibId_) return;
             members_->setItems(map.value("members").toList());
             emit membersChanged();
         });
}

void HubBridge::addMember(const QString& number, const QString& role) {
    if (!isAdmin()) {
        fail(kAdminOnly);
        return;
    }
    const QJsonObject body{{"libId", currentLibId_}, {"number", number.trimmed()}, {"role", role}};
    call("/api/library/member", "POST", body, QStringLiteral("添加成员"), HubRequests::Busy::Counted,
         [this, number](const QVariantMap&) {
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
    call("/api/library/member/remove", "POST", body, QStringLiteral("移除成员"), HubRequests::Busy::Counted,
         [this, number](const QVariantMap&) {
             emit notice(QStringLiteral("%1 已移出").arg(number));
             refreshMembers();
             refreshLibraries();
         });
}

void HubBridge::refreshAudit() {
    if (!libraryReady()) return;
    const QString libId = currentLibId_;
    auto show = [this, libId](const QVariantList& list) {
        if (libId != currentLibId_) return;
        audit_->setItems(list);
        emit auditChanged();
    };
    call(libraryQuery("/api/library/audit", {{"limit", "100"}}), "GET", {}, QStringLiteral("读取审计"),
         HubRequests::Busy::Quiet, [show](const QVariantMap& map) { show(map.value("audit").toList()); },
         [show] { show({}); });
}

void HubBridge::verifyLibrary() {
    if (!libraryReady()) return;
    const QJsonObject body{{"libId", currentLibId_}};
    call("/api/library/verify", "POST", body, QStringLiteral("一致性自检"), HubRequests::Busy::Counted,
         [this](const QVariantMap& map) {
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

// ---- upload and download ----------------------------------------------------

void HubBridge::uploadFiles(const QStringList& urls) {
    if (!libraryReady()) {
        fail(QStringLiteral("请先登录并选择一个库"));
        return;
    }
    if (!canWrite()) {
        fail(QStringLiteral("你在该库中的角色是只读，不能上传"));
        return;
    }
    QStringList paths;
    for (const QString& entry : urls) {
        const QString path = toLocalPath(entry);
        if (path.isEmpty()) continue;
        const QFileInfo info(path);
        if (info.exists() && info.isFile()) paths.append(info.absoluteFilePath());
    }
    if (paths.isEmpty()) {
        fail(QStringLiteral("没有可上传的文件"));
        return;
    }
    // One run at a time: files given while one goes join its end.
    transfers_->upload(currentLibId_, paths);
}

void HubBridge::downloadFile(const QString& fileId, const QString& dir) {
    if (!libraryReady()) return;
    QString display = entryWithId(files_->items(), fileId).value("name").toString();
    if (display.isEmpty()) display = fileId;

    QString folder = toLocalPath(dir);
    if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty()) folder = QDir::homePath();
    QDir().mkpath(folder);
    transfers_->download(currentLibId_, fileId, display, folder);
}
