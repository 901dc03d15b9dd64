// KestroBridge: engine handle, event pump, friend and conversation model,
// the user's actions, and when the transfer records (TransferRecords) are
// rebuilt, all on the GUI thread.
#include "shell/kestro_bridge.h"

#include "engine/kestro.hpp"
#include "shell/local_path.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QOperatingSystemVersion>
#include <QPointer>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <thread>
#include <limits>
#include <utility>

namespace {

// KESTRO_EVENT_QUESTION_CLOSED's value1 for a friend request (0: a comparison).
constexpr qint64 kClosedFriendRequest = 1;

// Start value of cryptoSuite_, shown until adoptEngine has asked an engine for the suite in use.
const QString kInternationalSuite = QStringLiteral("X25519 + HKDF-SHA256 + AES-256-GCM");
const QString kSasMismatchAlarm = QStringLiteral(
    "两块屏幕上的数字不一致，连接已中止。这通常意味着网络中有人在中间冒充对端，请换一个可信网络后重试。");
const QString kPolicySender = QStringLiteral("策略");
// A shared constant because stopScan compares the current status with it to find out whether the
// scan's own message is still showing.
const QString kScanningStatus = QStringLiteral("正在搜索附近设备…");

bool onWindows() { return QOperatingSystemVersion::currentType() == QOperatingSystemVersion::Windows; }

// The title the engine gives its suite, without the parenthesised details.
QString suiteTitle(const QString& description) {
    // Looks for the full-width parenthesis, so "A（B）" gives "A". A title with an ASCII "(" or with
    // no parenthesis stays whole apart from the trimming.
    const qsizetype cut = description.indexOf(QStringLiteral("（"));
    return (cut < 0 ? description : description.left(cut)).trimmed();
}

// Local paths of the chosen items, kept alive for one engine call.
struct PathArgs {
    explicit PathArgs(const QVariantList& urls) {
        bytes.reserve(urls.size());
        for (const QVariant& u : urls) bytes.push_back(toLocalPath(u).toUtf8());
        // The pointers lead into the buffers held by bytes, so bytes is filled first and must not
        // change afterwards. They are good for as long as this object lives; the send methods keep
        // it in a local variable across the engine call.
        pointers.reserve(bytes.size());
        for (const QByteArray& b : bytes) pointers.push_back(b.constData());
    }
    std::vector<QByteArray> bytes;
    std::vector<const char*> pointers;
    std::int32_t count() const { return static_cast<std::int32_t>(pointers.size()); }
};

}  // namespace

// Decides from the text alone, without touching the disk, and takes the platform as a parameter.
// Drive C is refused under both rule sets, in either case and also behind the "\\?\" prefix.
// "D:/x" passes, "c:/x" does not, and "/home/x" passes only when windowsRules is false.
bool isAcceptableDataRootText(const QString& path, bool windowsRules) {
    if (path.isEmpty()) return false;
    const QString upper = path.toUpper();
    if (upper.startsWith(QLatin1String("C:"))) return false;
    if (upper.startsWith(QLatin1String("\\\\?\\C:"))) return false;
    if (windowsRules && upper.startsWith(QLatin1Char('/'))) return false;
    return true;
}

// ---- construction ----------------------------------------------------------

KestroBridge::KestroBridge(QObject* parent)
    : QObject(parent),
      version_(QString::fromUtf8(kestro_version())),
      cryptoSuite_(kInternationalSuite),
      statusText_(QStringLiteral("未启动")) {
    // openReceivedFile and showInFolder both open things through this member, so replacing it
    // changes how either of them reaches the desktop.
    urlOpener_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    // engine_ is read when the function is called, not when it is stored, so the same source keeps
    // working after a change of data root. rebuildTimeline checks for a null engine before it
    // hands the source on.
    recordSource_.friendsJson = [this] { return takeOwnedBytes(kestro_gui_friends_json(engine_)); };
    recordSource_.chatJson = [this](const QString& id) {
        return takeOwnedBytes(kestro_gui_chat_json(engine_, id.toUtf8().constData()));
    };
}

KestroBridge::~KestroBridge() {
    // The timer goes first so that no tick can poll an engine that is being freed. No signals are
    // sent here, unlike in detachEngine.
    if (pumpTimer_ != nullptr) {
        pumpTimer_->stop();
        delete pumpTimer_;
        pumpTimer_ = nullptr;
    }
    if (engine_ != nullptr) {
        kestro_gui_engine_free(engine_);
        engine_ = nullptr;
    }
}

void KestroBridge::setStatus(const QString& text) {
    if (text == statusText_) return;
    statusText_ = text;
    emit statusTextChanged();
}

// Stores the text without a signal; reportEngineFailure and reportFailure are the variants that
// also tell the window.
void KestroBridge::setLastError(const QString& text) { lastError_ = text; }

// Call this directly after the engine call that failed and on the same thread, because the engine
// keeps its last error per thread. Callers that build a status from lastError_ rely on it being
// set here first.
void KestroBridge::reportEngineFailure() {
    setLastError(takeOwned(kestro_last_error()));
    emit errorOccurred(lastError_);
}

void KestroBridge::reportFailure(const QString& text) {
    setLastError(text);
    emit errorOccurred(lastError_);
}

void KestroBridge::setBusy(bool on) {
    // Done before the comparison below, because sendFilesTo sets transferPeer_ without setting
    // busy_. If a transfer fails before its first file starts, busy_ is still false and the peer
    // must be cleared all the same.
    if (!on && !transferPeer_.isEmpty()) {
        transferPeer_.clear();
        emit transferPeerChanged();
    }
    if (busy_ == on) return;
    busy_ = on;
    emit busyChanged();
}

void KestroBridge::setReceiving(bool on) {
    if (receiving_ == on) return;
    receiving_ = on;
    emit receivingChanged();
}

void KestroBridge::setProgressAndNotify(double value) {
    progress_ = value;
    emit progressChanged();
}

void KestroBridge::questionClosed(qint64 kind, const QString& subject, const QString& reason) {
    if (kind == kClosedFriendRequest) {
        // A request from another device may have taken the place of the closed one; that newer
        // request must stay open.
        if (pendingFriendRequest_.value(QStringLiteral("device_id")).toString() == subject) {
            pendingFriendRequest_.clear();
            emit pendingFriendRequestChanged();
        }
        setStatus(QStringLiteral("好友申请已撤回：") + reason);
        emit friendRequestClosed(subject, reason);
        return;
    }
    setStatus(QStringLiteral("比对已结束：") + reason);
    emit sasClosed(subject, reason);
    dropSas(subject);
}

// Takes one comparison off the list; when it was the one on screen, the
// newest one still open (another pairing running at the same time) is shown
// next, under its own code.
void KestroBridge::dropSas(const QString& code) {
    openSas_.removeAll(code);
    if (pendingSas_ != code) return;
    // With A and B open and B on screen, dropping B shows A next. Dropping A instead ends at the
    // check above and leaves B on screen.
    setPendingSas(openSas_.isEmpty() ? QString() : openSas_.constLast());
    if (!pendingSas_.isEmpty()) emit sasReady(pendingSas_);
}

void KestroBridge::setPendingSas(const QString& code) {
    if (pendingSas_ == code) return;
    pendingSas_ = code;
    emit pendingSasChanged();
}

// Freeing the engine ends its listener, scan and questions: the properties
// that describe them must not keep saying otherwise.
void KestroBridge::freeEngine() {
    if (KestroGuiEngine* old = detachEngine()) kestro_gui_engine_free(old);
}

// Forgets the engine without freeing it, and everything that described it;
// the caller frees the handle it gets back.
KestroGuiEngine* KestroBridge::detachEngine() {
    if (engine_ == nullptr) return nullptr;
    // The member is cleared before any signal goes out, so a slot that calls back into the bridge
    // finds no engine instead of one about to be freed. The pump timer may keep running, since
    // pumpEvents returns at once without an engine.
    KestroGuiEngine* old = std::exchange(engine_, nullptr);
    records_.forgetConversations();
    setReceiving(false);
    setBusy(false);
    if (scanning_) {
        scanning_ = false;
        emit scanningChanged();
    }
    // Emptied before the shown code is cleared, so slots of pendingSasChanged find no comparison
    // left over from the old engine.
    openSas_.clear();
    setPendingSas(QString());
    if (!pendingFriendRequest_.isEmpty()) {
        pendingFriendRequest_.clear();
        emit pendingFriendRequestChanged();
    }
    return old;
}

// ---- initialisation ----------------------------------------------------------

bool KestroBridge::initialize() {
    QString candidate = QStringLiteral("D:/KestroData");
    // Only Windows has drive letters; elsewhere "D:/" would be a relative path.
    if (!onWindows() || !QFileInfo::exists(QStringLiteral("D:/"))) {
        candidate = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + QStringLiteral("/KestroData");
    }
    return initializeWithDataRoot(candidate);
}

// Opens the engine on the calling thread and frees the current one first, so a failure leaves the
// bridge without any engine. changeDataRoot is the variant that keeps the old engine when the new
// one cannot be opened.
bool KestroBridge::initializeWithDataRoot(const QString& path) {
    // Read before freeEngine, which drops the engine. On failure the window is told about
    // readiness only if there was an engine to lose.
    const bool wasReady = ready();
    freeEngine();
    KestroGuiEngine* fresh = kestro_gui_engine_new(path.toUtf8().constData());
    if (fresh == nullptr) {
        lastError_ = takeOwned(kestro_last_error());
        if (lastError_.isEmpty()) lastError_ = QStringLiteral("初始化失败");
        emit errorOccurred(lastError_);
        setStatus(QStringLiteral("数据目录不可用：") + lastError_);
        if (wasReady) emit readyChanged();
        return false;
    }
    adoptEngine(fresh, path, wasReady);
    return true;
}

// Shared end of both ways to open an engine. The caller must have released or detached the
// previous one, since engine_ is overwritten here, and passes in whether the bridge was ready
// before that.
void KestroBridge::adoptEngine(KestroGuiEngine* fresh, const QString& path, bool wasReady) {
    engine_ = fresh;
    // The engine's own answer wins over the requested path, which serves only when the engine
    // names no root.
    QString root = takeOwned(kestro_gui_data_root(engine_));
    if (root.isEmpty()) root = path;
    if (root != dataRoot_) {
        dataRoot_ = root;
        emit dataRootChanged();
    }
    refreshSelf();
    // Taken from self_, so refreshSelf has to run first. An empty fingerprint leaves the previous
    // device id in place.
    const QString fingerprint = self_.value(QStringLiteral("fingerprint")).toString();
    if (!fingerprint.isEmpty() && fingerprint != deviceId_) {
        deviceId_ = fingerprint;
        emit deviceIdChanged();
    }
    // Friends come before the records because rebuildTimeline hands friends_ to the rebuild.
    refreshFriendsInternal();
    rebuildTimeline();

    // Created once and started again for later engines; a second timer would poll the same queue
    // twice per interval.
    if (pumpTimer_ == nullptr) {
        pumpTimer_ = new QTimer(this);
        pumpTimer_->setInterval(kPumpIntervalMs);
        connect(pumpTimer_, &QTimer::timeout, this, &KestroBridge::pumpEvents);
    }
    pumpTimer_->start();

    setStatus(QStringLiteral("就绪"));
    // Skipped when one engine replaces another, since readiness as the window sees it has not
    // changed.
    if (!wasReady) emit readyChanged();
    // Show the suite this identity really uses, not a fixed name.
    const QString suite = suiteTitle(takeOwned(kestro_gui_crypto_suite(engine_)));
    if (!suite.isEmpty() && suite != cryptoSuite_) {
        cryptoSuite_ = suite;
        emit cryptoSuiteChanged();
    }
}

// Opening an engine on another root reads (and may move) a whole data root:
// it runs on a thread of its own, and the engine in use keeps working until
// the new one is ready. Freeing the old one waits for its threads, so that
// happens off the GUI thread too; listening resumes once its port is free.
void KestroBridge::changeDataRoot(const QString& pathOrUrl) {
    // One change at a time: a second request is dropped, not queued. The flag is lifted by
    // finishDataRootChange, whether the new engine opened or not.
    if (changingDataRoot_) return;
    const QString path = toLocalPath(pathOrUrl);
    changingDataRoot_ = true;
    emit changingDataRootChanged();
    setStatus(QStringLiteral("正在切换数据目录…"));
    const QPointer<KestroBridge> self(this);
    std::thread([self, path] {
        KestroGuiEngine* fresh = kestro_gui_engine_new(path.toUtf8().constData());
        // The last error belongs to this thread: read it here.
        const QString error = fresh == nullptr ? takeOwned(kestro_last_error()) : QString();
        // Posted to the application object, not to the bridge, so it runs on the GUI thread even
        // if the bridge is gone by then. In that case nobody else owns the new engine and it is
        // freed here. self is examined only inside this call, never on the worker thread.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, fresh, path, error] {
            if (self.isNull()) {
                if (fresh != nullptr) kestro_gui_engine_free(fresh);
                return;
            }
            self->finishDataRootChange(fresh, path, error);
        });
    }).detach();
}

void KestroBridge::finishDataRootChange(KestroGuiEngine* fresh, const QString& path, const QString& error) {
    changingDataRoot_ = false;
    emit changingDataRootChanged();
    // The engine in use has not been touched yet, so a failure needs nothing undone and the person
    // goes on with the old root.
    if (fresh == nullptr) {
        setLastError(error.isEmpty() ? QStringLiteral("初始化失败") : error);
        emit errorOccurred(lastError_);
        setStatus(QStringLiteral("数据目录未更改：") + lastError_);
        emit dataRootChangeFinished(false);
        return;
    }
    const bool wasReady = ready();
    // Both flags are read before detachEngine, which drops the engine and sets receiving_ to
    // false.
    const bool wasReceiving = receiving_;
    KestroGuiEngine* old = detachEngine();
    adoptEngine(fresh, path, wasReady);
    emit dataRootChangeFinished(true);
    const QPointer<KestroBridge> self(this);
    std::thread([self, old, wasReceiving] {
        if (old != nullptr) kestro_gui_engine_free(old);
        // Back on the GUI thread once the old engine is gone. The state is checked again because,
        // while the old engine was being freed, the person may have started receiving or the new
        // engine may have been dropped.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, wasReceiving] {
            if (!self.isNull() && wasReceiving && self->ready() && !self->receiving()) self->startReceiving(kDefaultPort);
        });
    }).detach();
}

// Lets the first action open an engine on the default root. When that fails, initialize has
// already reported the reason, so callers simply return.
bool KestroBridge::ensureEngine() { return engine_ != nullptr || initialize(); }

bool KestroBridge::isAcceptableDataRoot(const QString& path) const {
    return isAcceptableDataRootText(toLocalPath(path), onWindows());
}

// ---- event pump ----------------------------------------------------------------

int KestroBridge::pumpEvents() {
    // pumping_ stops a second run from inside the first, for example when a slot opens a dialog
    // with its own event loop and the timer fires there. Events are then still handled one after
    // another.
    if (engine_ == nullptr || pumping_) return 0;
    pumping_ = true;
    int handled = 0;
    // The limit gives the GUI thread back after a burst of events; whatever is left stays queued
    // for the next tick.
    for (; handled < kEventsPerTick; ++handled) {
        // Checked on every round because a slot run by the previous event may have dropped the
        // engine.
        if (engine_ == nullptr) break;
        KestroEvent raw{};
        if (kestro_gui_poll(engine_, &raw) != 1) break;
        const kestro::Event ev = kestro::to_event(raw);
        // Every event text ends up on screen (names, file names, addresses,
        // error texts that quote them).
        handleEvent(ev.kind, ev.value1, ev.value2, withoutBidiControls(QString::fromStdString(ev.text)),
                    withoutBidiControls(QString::fromStdString(ev.detail)));
    }
    // Must be cleared before the rebuild below; with it still set, rebuildTimeline would just mark
    // the records dirty again. Twenty finished files in one tick thus cost one rebuild.
    pumping_ = false;
    if (timelineDirty_) {
        timelineDirty_ = false;
        rebuildTimeline();
    }
    return handled;
}

void KestroBridge::handleEvent(std::uint32_t kind, qint64 value1, qint64 value2, const QString& text,
                               const QString& detail) {
    switch (kind) {
        case KESTRO_EVENT_LISTENING:
            if (localAddress_ != text) {
                localAddress_ = text;
                emit localAddressChanged();
            }
            // This event is what turns receiving_ on; startReceiving merely asks for it.
            setReceiving(true);
            setStatus(QStringLiteral("已就绪，等待对方连接"));
            refreshSelf();
            break;
        case KESTRO_EVENT_PEER_CONNECTED:
            setStatus(QStringLiteral("对端已接入：%1，正在进行加密握手…").arg(text));
            appendTimeline(QStringLiteral("notice"), QStringLiteral("系统"), QStringLiteral("对端已接入：%1").arg(text),
                           QStringLiteral("ok"));
            break;
        case KESTRO_EVENT_SAS_CODE:
            // Every open code is kept, though one is shown at a time, so that dropSas can return
            // to an earlier one when this one is settled.
            openSas_.append(text);
            setPendingSas(text);
            setStatus(QStringLiteral("请比对两块屏幕上的数字"));
            emit sasReady(pendingSas_);
            break;
        case KESTRO_EVENT_PROGRESS:
            // A total of zero would divide by zero, so the last fraction stays. 25 of 100 gives
            // 0.25; the raw numbers go out with transferProgress in either case.
            if (value2 > 0) progress_ = static_cast<double>(value1) / static_cast<double>(value2);
            emit progressChanged();
            emit transferProgress(currentFile_, value1, value2);
            break;
        case KESTRO_EVENT_FILE_DONE: {
            const bool instant = value2 == 1;
            if (!detail.isEmpty() && detail != lastSavedPath_) {
                lastSavedPath_ = detail;
                emit lastSavedPathChanged();
            }
            setProgressAndNotify(1.0);
            appendTimeline(QStringLiteral("file"), QStringLiteral("对端"),
                           instant ? QStringLiteral("%1（秒传，未传输数据）").arg(text) : text, QStringLiteral("done"));
            emit transferFinished(text, detail, instant);
            if (!detail.isEmpty()) setStatus(QStringLiteral("已保存到 ") + detail);
            // A saved path means this side received it; the batch's end
            // tells the person once, not once per file.
            if (!detail.isEmpty() && !windowActive_) arrivedUnseen_.append(text);
            break;
        }
        case KESTRO_EVENT_BATCH_DONE:
            // Runs at the end of a batch and also on an error, so files that did arrive before a
            // failure are still announced.
            notifyArrivedFiles();
            setBusy(false);
            setProgressAndNotify(0.0);
            appendTimeline(QStringLiteral("notice"), QStringLiteral("系统"),
                           QStringLiteral("本次传输结束，共 %1 个文件").arg(value1), QStringLiteral("ok"));
            setStatus(receiving_ ? QStringLiteral("本次传输结束，继续等待对端") : QStringLiteral("传输结束"));
            break;
        case KESTRO_EVENT_ERROR:
            notifyArrivedFiles();
            setBusy(false);
            lastError_ = text;
            emit errorOccurred(text);
            appendTimeline(QStringLiteral("notice"), QStringLiteral("错误"), text, QStringLiteral("failed"));
            setStatus(QStringLiteral("出错：") + text);
            break;
        case KESTRO_EVENT_NOTICE:
            appendTimeline(QStringLiteral("notice"), QStringLiteral("系统"), text, QStringLiteral("ok"));
            break;
        case KESTRO_EVENT_FILE_STARTED: {
            // The friend at the other end, sending or receiving: only that
            // conversation shows the transfer.
            if (!detail.isEmpty() && detail != transferPeer_) {
                transferPeer_ = detail;
                emit transferPeerChanged();
            }
            setBusy(true);
            const bool nameChanged = currentFile_ != text;
            // Both fields are set before either signal, so a slot that reads the progress when the
            // file name changes finds 0 and not the end of the previous file.
            currentFile_ = text;
            progress_ = 0.0;
            if (nameChanged) emit currentFileChanged();
            emit progressChanged();
            break;
        }
        case KESTRO_EVENT_PEER_FOUND:
            handleJsonEvent(KESTRO_EVENT_PEER_FOUND, text);
            break;
        case KESTRO_EVENT_SCAN_ENDED:
            if (scanning_) {
                scanning_ = false;
                emit scanningChanged();
            }
            break;
        case KESTRO_EVENT_INCOMING_FRIEND_REQUEST:
            // There is room for one request; a later one replaces it. questionClosed therefore
            // compares device ids before it clears anything.
            pendingFriendRequest_ = parseObject(text);
            emit pendingFriendRequestChanged();
            setStatus(QStringLiteral("「%1」请求添加你为好友")
                          .arg(pendingFriendRequest_.value(QStringLiteral("name")).toString()));
            emit friendRequestReceived(pendingFriendRequest_);
            break;
        case KESTRO_EVENT_FRIEND_ADDED: {
            const QVariantMap f = parseObject(text);
            refreshFriendsInternal();
            setStatus(QStringLiteral("已与「%1」成为好友").arg(f.value(QStringLiteral("name")).toString()));
            break;
        }
        case KESTRO_EVENT_MESSAGE_RECEIVED: {
            const QVariantMap m = parseObject(text);
            const QString id = m.value(QStringLiteral("device_id")).toString();
            if (id == activePeer_) refreshChat();
            // The open conversation is read only while the person looks at it.
            if (!id.isEmpty() && (id != activePeer_ || !windowActive_)) ++unread_[id];
            // Has to follow the count above, because the refresh copies the unread numbers into
            // the friend list.
            refreshFriendsInternal();
            emit messageReceived(m);
            if (!windowActive_) {
                const QString name = m.value(QStringLiteral("name")).toString();
                // A notification shows the first line: "a\nb" becomes "a".
                const QString body = m.value(QStringLiteral("content")).toString().section(QLatin1Char('\n'), 0, 0);
                emit notificationRequested(name.isEmpty() ? QStringLiteral("新消息") : name, body);
            }
            break;
        }
        case KESTRO_EVENT_REFRESH:
            refreshFriendsInternal();
            if (!activePeer_.isEmpty()) refreshChat();
            rebuildTimeline();
            break;
        case KESTRO_EVENT_QUESTION_CLOSED:
            questionClosed(value1, text, detail);
            break;
        case KESTRO_EVENT_POLICY_REFUSED:
            // A refusal by policy ends the transfer like an error does, but it is announced
            // through policyBlocked instead of errorOccurred.
            setBusy(false);
            lastError_ = text;
            appendTimeline(QStringLiteral("notice"), kPolicySender, text, QStringLiteral("failed"));
            setStatus(text);
            emit policyBlocked(text);
            break;
        default:
            break;  // reserved or unknown kinds are taken off the queue and dropped
    }
}

void KestroBridge::handleJsonEvent(int kind, const QString& json) {
    if (kind != KESTRO_EVENT_PEER_FOUND) return;
    const QVariantMap d = parseObject(json);
    const QString id = d.value(QStringLiteral("device_id")).toString();
    // Devices are matched by this id, so an entry without one could be neither updated nor told
    // apart and is dropped.
    if (id.isEmpty()) return;
    for (QVariant& entry : peers_) {
        if (entry.toMap().value(QStringLiteral("device_id")).toString() != id) continue;
        // A device found again with the same data causes no signal; changed data replaces the
        // entry in place, which keeps the order of the list.
        if (entry.toMap() == d) return;
        entry = d;
        emit peersChanged();
        return;
    }
    peers_.append(d);
    emit peersChanged();
}

// ---- friends, conversations -----------------------------------------------------

void KestroBridge::refreshSelf() {
    if (engine_ == nullptr) return;
    const QVariantMap m = parseObject(takeOwned(kestro_gui_self_json(engine_)));
    // With equal data the address below is not looked at either. setDisplayName empties self_
    // beforehand to get past this check.
    if (m == self_) return;
    self_ = m;
    emit selfChanged();
    const QString a = m.value(QStringLiteral("addr")).toString();
    if (!a.isEmpty() && a != localAddress_) {
        localAddress_ = a;
        emit localAddressChanged();
    }
}

void KestroBridge::refreshFriends() { refreshFriendsInternal(); }

void KestroBridge::refreshFriendsInternal() {
    if (engine_ == nullptr) return;
    QVariantList list = parseArray(takeOwned(kestro_gui_friends_json(engine_)));
    for (QVariant& entry : list) {
        QVariantMap f = entry.toMap();
        // The engine's list does not supply this number; it comes from unread_. Adding it before
        // the comparison below means that a changed count alone is enough to signal
        // friendsChanged.
        f.insert(QStringLiteral("unread"), unread_.value(f.value(QStringLiteral("device_id")).toString(), 0));
        entry = f;
    }
    if (list == friends_) return;
    friends_ = std::move(list);
    emit friendsChanged();
}

void KestroBridge::markPeerRead(const QString& deviceId) {
    if (deviceId.isEmpty()) return;
    const auto it = unread_.constFind(deviceId);
    // With nothing unread the friend list would come out the same, so the round trip to the engine
    // is spared.
    if (it == unread_.cend() || it.value() == 0) return;
    unread_.remove(deviceId);
    refreshFriendsInternal();
}

void KestroBridge::openChat(const QString& deviceId) {
    if (deviceId != activePeer_) {
        activePeer_ = deviceId;
        // Emptied before the signal, so the messages of the previous conversation are not seen
        // under the new peer.
        chat_.clear();
        emit activePeerChanged();
        refreshChat();
    }
    markPeerRead(deviceId);
}

void KestroBridge::refreshChat() {
    if (engine_ == nullptr || activePeer_.isEmpty()) return;
    chat_ = parseArray(takeOwned(kestro_gui_chat_json(engine_, activePeer_.toUtf8().constData())));
    emit chatChanged();
}

void KestroBridge::clearChat(const QString& deviceId) {
    if (engine_ == nullptr || deviceId.isEmpty()) return;
    if (kestro_gui_clear_chat(engine_, deviceId.toUtf8().constData()) != 0) {
        reportEngineFailure();
        return;
    }
    // Reloads the conversation that is open, which need not be the one just cleared.
    refreshChat();
    refreshFriendsInternal();
    setStatus(QStringLiteral("已清空本机会话记录"));
}

// ---- transfer records --------------------------------------------------------------
//
// The file messages of every friend's conversation plus the session records,
// by time (TransferRecords). Inside a pump tick the records are rebuilt once,
// at its end, whatever number of events asked for it.

void KestroBridge::rebuildTimeline() {
    if (engine_ == nullptr) return;
    if (pumping_) {
        // pumpEvents picks this up at the end of its run. Calls from outside the pump rebuild at
        // once.
        timelineDirty_ = true;
        return;
    }
    if (records_.rebuild(recordSource_, friends_)) emit timelineChanged();
}

void KestroBridge::appendTimeline(const QString& kind, const QString& sender, const QString& text,
                                  const QString& state) {
    // Session records are stamped with the time of this call, in milliseconds, which gives them
    // their place among the file messages.
    records_.addSessionRecord(kind, sender, text, state, QDateTime::currentMSecsSinceEpoch());
    rebuildTimeline();
}

void KestroBridge::clearTimeline() {
    if (!records_.hasSessionRecords()) return;
    records_.clearSessionRecords();
    rebuildTimeline();
}

// ---- actions ------------------------------------------------------------------------

void KestroBridge::startReceiving(int port) {
    if (!ensureEngine()) return;
    // Success means that the engine took the request. That it is really listening comes later as
    // KESTRO_EVENT_LISTENING, which sets receiving_ and the address.
    if (kestro_gui_listen(engine_, static_cast<std::uint16_t>(port)) != 0) {
        reportEngineFailure();
        setStatus(QStringLiteral("无法开始接收：") + lastError_);
        return;
    }
    setStatus(QStringLiteral("正在等待对端连接…"));
}

void KestroBridge::stopReceiving() {
    if (engine_ == nullptr) return;
    (void)kestro_gui_stop(engine_);
    // Set here without waiting for an event, whatever kestro_gui_stop returned, so the window does
    // not go on showing a listener the person has stopped.
    setReceiving(false);
    setBusy(false);
    openSas_.clear();
    setPendingSas(QString());
    refreshSelf();
    setStatus(QStringLiteral("已停止"));
}

void KestroBridge::startDiscovery() { startReceiving(kDefaultPort); }

void KestroBridge::stopDiscovery() { stopReceiving(); }

void KestroBridge::startScan() {
    if (!ensureEngine()) return;
    if (kestro_gui_scan(engine_, 1) != 0) {
        reportEngineFailure();
        return;
    }
    // Emptied after the engine has accepted the scan; a scan that cannot start leaves the earlier
    // results on screen.
    peers_.clear();
    emit peersChanged();
    if (!scanning_) {
        scanning_ = true;
        emit scanningChanged();
    }
    setStatus(kScanningStatus);
}

void KestroBridge::stopScan() {
    if (engine_ == nullptr) return;
    (void)kestro_gui_scan(engine_, 0);
    if (scanning_) {
        scanning_ = false;
        emit scanningChanged();
    }
    // Stopping the scan is a side effect of closing the add-friend dialog:
    // it must not cover what the person's own action just said ("正在连接…").
    if (statusText_ == kScanningStatus) setStatus(QStringLiteral("已停止搜索"));
}

bool KestroBridge::addFriend(const QString& address) {
    if (!ensureEngine()) return false;
    const QString a = address.trimmed();
    if (kestro_gui_add_friend(engine_, a.toUtf8().constData()) != 0) {
        reportEngineFailure();
        return false;
    }
    // True tells the caller that the attempt has begun, not that the friend was added. The outcome
    // arrives as events: a code to compare, then the added friend or an error.
    setStatus(QStringLiteral("正在连接 %1，请留意两端的比对码…").arg(a));
    return true;
}

void KestroBridge::answerFriendRequest(bool accept, const QString& deviceId) {
    if (engine_ == nullptr) return;
    // An empty id stands for the request on display. The id goes to the engine with the answer, so
    // the answer belongs to one device even if several have asked.
    const QString asked =
        deviceId.isEmpty() ? pendingFriendRequest_.value(QStringLiteral("device_id")).toString() : deviceId;
    if (kestro_gui_answer_friend_request_from(engine_, asked.toUtf8().constData(), accept ? 1 : 0) != 0) {
        reportEngineFailure();
        return;
    }
    if (!pendingFriendRequest_.isEmpty()) {
        pendingFriendRequest_.clear();
        emit pendingFriendRequestChanged();
    }
    setStatus(accept ? QStringLiteral("已同意好友申请") : QStringLiteral("已拒绝好友申请"));
}

void KestroBridge::confirmSas(bool matches, const QString& code) {
    if (engine_ == nullptr) return;
    // A copy, since dropSas changes pendingSas_. An empty code stands for the one on screen.
    const QString shown = code.isEmpty() ? pendingSas_ : code;
    if (kestro_gui_confirm_code(engine_, shown.toUtf8().constData(), matches ? 1 : 0) != 0) {
        // The question stays on the list and errorOccurred is not sent; the text can be read from
        // the last error.
        setLastError(takeOwned(kestro_last_error()));
        return;
    }
    if (matches) {
        emit paired(QString());
        setStatus(QStringLiteral("已确认，开始传输…"));
    } else {
        emit securityAlarm(kSasMismatchAlarm);
        setStatus(QStringLiteral("已取消（比对码不一致）"));
    }
    // Comes last because it may bring up the next open comparison with sasReady, which should
    // follow the result of this one.
    dropSas(shown);
}

bool KestroBridge::removeFriend(const QString& deviceId) {
    if (!ensureEngine()) return false;
    if (kestro_gui_remove_friend(engine_, deviceId.toUtf8().constData()) != 0) {
        reportEngineFailure();
        return false;
    }
    // The open conversation belonged to this friend, so it is closed too; otherwise refreshChat
    // would go on asking for a friend who is gone.
    if (deviceId == activePeer_) {
        activePeer_.clear();
        chat_.clear();
        emit activePeerChanged();
        emit chatChanged();
    }
    refreshFriendsInternal();
    setStatus(QStringLiteral("已删除好友"));
    return true;
}

bool KestroBridge::setDisplayName(const QString& name) {
    if (!ensureEngine()) return false;
    const QString n = name.trimmed();
    if (kestro_gui_set_name(engine_, n.toUtf8().constData()) != 0) {
        reportEngineFailure();
        return false;
    }
    // refreshSelf returns early on equal data.
    self_.clear();  // so that the refresh signals even if nothing else changed
    refreshSelf();
    setStatus(QStringLiteral("本机名称已更新为「%1」").arg(n));
    return true;
}

bool KestroBridge::sendMessageTo(const QString& deviceId, const QString& text) {
    if (!ensureEngine()) return false;
    if (kestro_gui_send_text(engine_, deviceId.toUtf8().constData(), text.toUtf8().constData()) != 0) {
        reportEngineFailure();
        return false;
    }
    setStatus(QStringLiteral("正在发送消息…"));
    return true;
}

bool KestroBridge::sendFilesTo(const QString& deviceId, const QVariantList& urls) {
    if (!ensureEngine()) return false;
    if (urls.isEmpty()) {
        lastError_ = QStringLiteral("没有选择任何文件");
        emit errorOccurred(lastError_);
        return false;
    }
    const PathArgs paths(urls);
    // A folder goes as the files inside it, each landing under the folder's
    // name; the engine walks it on its own thread.
    if (kestro_gui_send_files(engine_, deviceId.toUtf8().constData(), paths.pointers.data(), paths.count()) != 0) {
        reportEngineFailure();
        return false;
    }
    // Set once the engine has accepted the files, so the conversation can show the transfer before
    // the first file starts. KESTRO_EVENT_FILE_STARTED then finds the same peer and sends no
    // second signal.
    if (transferPeer_ != deviceId) {
        transferPeer_ = deviceId;
        emit transferPeerChanged();
    }
    setStatus(QStringLiteral("正在发送 %1 个文件…").arg(urls.size()));
    return true;
}

bool KestroBridge::sendToAddress(const QString& address, const QVariantList& urls, const QString& note) {
    if (!ensureEngine()) return false;
    const QString a = address.trimmed();
    if (a.isEmpty()) {
        lastError_ = QStringLiteral("请填写对端地址，例如 192.168.1.20:47811");
        emit errorOccurred(lastError_);
        return false;
    }
    if (urls.isEmpty()) {
        lastError_ = QStringLiteral("请先选择要发送的文件");
        emit errorOccurred(lastError_);
        return false;
    }
    const PathArgs paths(urls);
    // All paths are checked before anything is recorded or sent, so one bad path stops the whole
    // batch with nothing started. Folders fail here, whereas sendFilesTo accepts them.
    for (const QByteArray& p : paths.bytes) {
        const QString path = QString::fromUtf8(p);
        if (!QFileInfo(path).isFile()) {
            lastError_ = QStringLiteral("不是可读取的文件：") + path;
            emit errorOccurred(lastError_);
            return false;
        }
    }
    // The note becomes a session record on this side; the engine call below is given the address
    // and the paths.
    if (!note.isEmpty()) appendTimeline(QStringLiteral("text"), QStringLiteral("本机"), note, QStringLiteral("sent"));
    if (kestro_gui_send(engine_, a.toUtf8().constData(), paths.pointers.data(), paths.count()) != 0) {
        reportEngineFailure();
        setStatus(QStringLiteral("发送失败：") + lastError_);
        return false;
    }
    // The address joins the device list after the engine has accepted the send, so one it refuses
    // at once is not remembered.
    addPeerByAddress(a);
    appendTimeline(QStringLiteral("file"), QStringLiteral("本机"), QStringLiteral("准备发送 %1 个文件").arg(urls.size()),
                   QStringLiteral("pending"));
    setStatus(QStringLiteral("正在连接 ") + a + QStringLiteral(" …"));
    return true;
}

void KestroBridge::sendFiles(const QVariantList& urls, const QString& note) {
    // The target is the last entry of devices_, which is the address added most recently. An empty
    // list gives an empty address and the message below.
    const QString address =
        devices_.isEmpty() ? QString() : devices_.constLast().toMap().value(QStringLiteral("address")).toString();
    if (address.isEmpty()) {
        lastError_ = QStringLiteral("请先填写或选择对端地址");
        emit errorOccurred(lastError_);
        return;
    }
    sendToAddress(address, urls, note);
}

void KestroBridge::sendText(const QString& text) {
    if (text.trimmed().isEmpty()) return;
    appendTimeline(QStringLiteral("text"), QStringLiteral("本机"), text, QStringLiteral("local"));
    setStatus(QStringLiteral("文字消息仅在本地记录：当前版本尚未接入会话通道"));
}

void KestroBridge::addPeerByAddress(const QString& address) {
    // Trimmed before the comparison, so " a " and "a" count as one device.
    const QString a = address.trimmed();
    if (a.isEmpty()) return;
    for (const QVariant& d : devices_) {
        if (d.toMap().value(QStringLiteral("address")).toString() == a) return;
    }
    QVariantMap entry;
    // For an address entered by hand nothing else is known, so it serves as id, name and address
    // at once.
    entry.insert(QStringLiteral("deviceId"), a);
    entry.insert(QStringLiteral("displayName"), a);
    entry.insert(QStringLiteral("address"), a);
    entry.insert(QStringLiteral("platform"), QStringLiteral("手动地址"));
    entry.insert(QStringLiteral("ambiguous"), false);
    devices_.append(entry);
    emit devicesChanged();
}

void KestroBridge::beginPairing(const QString& address) {
    addPeerByAddress(address);
    setStatus(QStringLiteral("已选择 ") + address + QStringLiteral("，选择文件后开始发送"));
}

// ---- what arrived ---------------------------------------------------------------

bool KestroBridge::openReceivedFile(const QString& path) {
    if (path.isEmpty()) return false;
    // Tested first so that a missing file gets its own message and is not reported as having no
    // program to open it.
    if (!QFileInfo(path).isFile()) {
        reportFailure(QStringLiteral("文件已被移动或删除：") + path);
        return false;
    }
    if (!urlOpener_(QUrl::fromLocalFile(path))) {
        reportFailure(QStringLiteral("没有可以打开这个文件的程序：") + path);
        return false;
    }
    return true;
}

bool KestroBridge::showInFolder(const QString& path, const QString& folder) {
    // Without a file path the folder itself is opened. If both are empty there is nothing to name
    // in a message, so the call fails silently.
    if (path.isEmpty()) {
        if (folder.isEmpty()) return false;
        if (!QFileInfo(folder).isDir()) {
            reportFailure(QStringLiteral("文件夹已不存在：") + folder);
            return false;
        }
        if (!urlOpener_(QUrl::fromLocalFile(folder))) {
            reportFailure(QStringLiteral("无法打开文件夹：") + folder);
            return false;
        }
        return true;
    }
    const QFileInfo file(path);
    // A missing file is reported even if its folder still exists; the folder is not opened in its
    // place.
    if (!file.isFile()) {
        reportFailure(QStringLiteral("文件已被移动或删除：") + path);
        return false;
    }
    // The Windows file manager selects the file it is asked to show; other
    // desktops have no one way to ask for that, so they get the folder.
    if (onWindows() && QProcess::startDetached(QStringLiteral("explorer.exe"),
                                               {QStringLiteral("/select,"), QDir::toNativeSeparators(path)}))
        return true;
    // Also reached on Windows when the file manager could not be started.
    if (!urlOpener_(QUrl::fromLocalFile(file.absolutePath()))) {
        reportFailure(QStringLiteral("无法打开文件夹：") + file.absolutePath());
        return false;
    }
    return true;
}

// ---- the window in front --------------------------------------------------------

void KestroBridge::setWindowActive(bool active) {
    if (windowActive_ == active) return;
    windowActive_ = active;
    emit windowActiveChanged();
    // Back in front: what the open conversation showed meanwhile is read.
    if (active) markPeerRead(activePeer_);
}

int KestroBridge::unreadTotal() const {
    // Summed in 64 bits and then capped at the largest int, so very large counts cannot turn into
    // a negative number.
    qint64 total = 0;
    for (const std::uint32_t n : unread_) total += n;
    return static_cast<int>(std::min<qint64>(total, std::numeric_limits<int>::max()));
}

void KestroBridge::notifyArrivedFiles() {
    if (arrivedUnseen_.isEmpty()) return;
    const QString body = arrivedUnseen_.size() == 1
                             ? arrivedUnseen_.first()
                             : QStringLiteral("%1 等 %2 个文件").arg(arrivedUnseen_.first()).arg(arrivedUnseen_.size());
    // Emptied before the signal, so a slot that leads back here does not announce the same files
    // twice.
    arrivedUnseen_.clear();
    emit notificationRequested(QStringLiteral("收到文件"), body);
}

QVariantList KestroBridge::clipboardFiles() const {
    QVariantList files;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (data == nullptr || !data->hasUrls()) return files;
    for (const QUrl& url : data->urls()) {
        // Copied web links are left out. The entries stay in URL form, which PathArgs turns into
        // local paths when they are sent.
        if (url.isLocalFile()) files.append(url.toString());
    }
    return files;
}
