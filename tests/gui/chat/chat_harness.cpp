/*
 * Gives chat tests other devices to talk to, and plays the clipboard and drag gestures of a user.
 * One peer is the command-line program on loopback: a listener process whose JSON lines become
 * state announced by peerChanged, and single commands run on the same data root. The other is a
 * thread with its own bridge in its own network namespace, joined to this one by a veth pair. Its
 * start is a handshake under one lock: the thread reports its id, the harness moves the interface
 * over, then the thread is told to go on or give up.
 */
#include "chat_harness.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QUrl>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "shell/kestro_bridge.h"

namespace {

constexpr int kPeerPort = 47900;
constexpr int kLanPeerPort = 47901;

// Blocks until the command ends and is true only for exit status 0. The text goes to a shell
// unquoted; callers pass fixed words and a number.
bool runQuiet(const QString& cmd) {
    return std::system((cmd + QStringLiteral(" >/dev/null 2>&1")).toUtf8().constData()) == 0;
}

}  // namespace

// ---- LanPeerThread ---------------------------------------------------------

LanPeerThread::LanPeerThread(QString root, QString name, QObject* parent)
    : QThread(parent), root_(std::move(root)), name_(std::move(name)) {}

// Releases a run() that still waits for its answer; if one was given already, this changes
// nothing.
LanPeerThread::~LanPeerThread() {
    configureAndGo(false);
    // quit() before the loop runs does nothing; ask until the thread is gone.
    do {
        // wait() is also true for a thread that was never started, so the loop ends then as well.
        quit();
    } while (!wait(100));
}

// Blocks without a time limit until run() has reported, so call it only after start(). A negative
// result is the errno of the failed unshare, such as -1 for EPERM.
int LanPeerThread::waitForTid() {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return tid_ != 0; });
    return tid_;
}

void LanPeerThread::configureAndGo(bool ok) {
    std::lock_guard lock(lock_);
    // -1 means undecided, 1 go on, 0 give up. The first answer stands, so the destructor's false
    // cannot overturn an earlier true.
    if (go_ == -1) go_ = ok ? 1 : 0;
    changed_.notify_all();
}

QString LanPeerThread::deviceId() const {
    std::lock_guard lock(lock_);
    return deviceId_;
}

void LanPeerThread::run() {
    // unshare moves only the calling thread; the rest of the process stays where it was. Hence the
    // thread's own id is reported: the process id would name the main thread's namespace.
    const int tid = ::unshare(CLONE_NEWNET) == 0 ? static_cast<int>(::syscall(SYS_gettid)) : -errno;
    {
        std::unique_lock lock(lock_);
        // Reported before waiting, since the harness needs the id to move kcb in here. Waiting
        // first would leave both sides blocked.
        tid_ = tid;
        changed_.notify_all();
        changed_.wait(lock, [&] { return go_ != -1; });
        if (go_ != 1 || tid < 0) return;
    }
    // Commands started from this thread run in its namespace.
    const bool up = runQuiet("ip link set lo up") && runQuiet("ip addr add 10.77.0.2/24 dev kcb") &&
                    runQuiet("ip link set kcb up") && runQuiet("ip route add 224.0.0.0/4 dev kcb");
    if (!up) return;
    // Made on this thread after the unshare: its slots run in exec() below, and threads started
    // from here inherit the namespace.
    KestroBridge bridge;
    if (!bridge.initializeWithDataRoot(root_)) return;
    bridge.setDisplayName(name_);
    // Nobody sits at this side: it agrees to every code and request.
    QObject::connect(&bridge, &KestroBridge::sasReady, &bridge, [&bridge] { bridge.confirmSas(true); });
    QObject::connect(&bridge, &KestroBridge::friendRequestReceived, &bridge,
                     [&bridge] { bridge.answerFriendRequest(true); });
    // Both handlers are connected by now, so no code or request can come in unanswered.
    bridge.startReceiving(kLanPeerPort);
    bridge.startScan();
    {
        // Set last, so a non-empty id tells the other thread that the setup above has been gone
        // through.
        std::lock_guard lock(lock_);
        deviceId_ = bridge.self().value(QStringLiteral("device_id")).toString();
    }
    exec();
}

// ---- ChatHarness -----------------------------------------------------------

ChatHarness::ChatHarness(KestroBridge* bridge, QString scratch, QObject* parent)
    : QObject(parent), bridge_(bridge), scratch_(std::move(scratch)) {
    bridge_->setUrlOpener([this](const QUrl& url) {
        openedUrls_.append(url.toString());
        emit openedUrlsChanged();
        return true;
    });
}

bool ChatHarness::removeFile(const QString& path) { return QFile::remove(path); }

ChatHarness::~ChatHarness() {
    stopPeer();
    if (command_) {
        command_->kill();
        command_->waitForFinished(5000);
    }
    // Blocks until the LAN thread has ended.
    lan_.reset();
}

bool ChatHarness::inNetns() const { return qEnvironmentVariable("KESTRO_IN_NETNS") == QLatin1String("1"); }

QString ChatHarness::peerAddress() const { return QStringLiteral("127.0.0.1:%1").arg(kPeerPort); }

QString ChatHarness::cli() const { return QStringLiteral(KESTRO_CLI_PATH); }

QString ChatHarness::peerRoot() const { return scratch_ + QStringLiteral("/peer-root"); }

// True means that the process runs, not that it listens yet: peerListening_ follows when its event
// of kind 1 is read.
bool ChatHarness::startPeer() {
    if (listener_) return true;
    QDir().mkpath(peerRoot());
    // Name the peer once; the listener then keeps the data root to itself.
    QProcess naming;
    naming.start(cli(), {QStringLiteral("name"), peerName(), QStringLiteral("--data-root"), peerRoot()});
    if (!naming.waitForFinished(15000) || naming.exitCode() != 0) return false;

    listener_ = std::make_unique<QProcess>();
    // Only standard output is parsed, so errors go to the test's own error stream.
    listener_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(listener_.get(), &QProcess::readyReadStandardOutput, this, &ChatHarness::readPeer);
    listener_->start(cli(), {QStringLiteral("listen"), QStringLiteral("--port"), QString::number(kPeerPort),
                             QStringLiteral("--yes"), QStringLiteral("--json"), QStringLiteral("--data-root"),
                             peerRoot()});
    return listener_->waitForStarted(10000);
}

// A read may end inside a line. Of {"kind":1}, a line feed and {"ki, the first part is handled and
// {"ki stays in pending_ for the next read. A line that is not a JSON object yields kind 0 and is
// skipped.
void ChatHarness::readPeer() {
    pending_ += listener_->readAllStandardOutput();
    bool changed = false;
    for (qsizetype nl = pending_.indexOf('\n'); nl >= 0; nl = pending_.indexOf('\n')) {
        const QByteArray line = pending_.left(nl);
        pending_.remove(0, nl + 1);
        const QJsonObject ev = QJsonDocument::fromJson(line).object();
        const int kind = ev.value(QStringLiteral("kind")).toInt();
        if (kind == 1) {
            peerListening_ = true;
            changed = true;
        } else if (kind == 3) {
            peerSasCode_ = ev.value(QStringLiteral("text")).toString();
            changed = true;
        }
    }
    if (changed) emit peerChanged();
}

void ChatHarness::stopPeer() {
    if (!listener_) return;
    listener_->terminate();
    if (!listener_->waitForFinished(10000)) listener_->kill();
    listener_->waitForFinished(2000);
    listener_.reset();
    // Half a line left over would spoil the first event of the next listener.
    pending_.clear();
    peerListening_ = false;
    emit peerChanged();
}

// Returns at once. The exit code stays -1 until the command has finished, and peerChanged is
// emitted for the reset and again for the result.
void ChatHarness::runPeer(const QStringList& args) {
    peerCommandExit_ = -1;
    peerOutput_.clear();
    emit peerChanged();
    command_ = std::make_unique<QProcess>();
    command_->setProcessChannelMode(QProcess::MergedChannels);
    connect(command_.get(), &QProcess::finished, this, [this](int code) {
        peerOutput_ = QString::fromUtf8(command_->readAll());
        peerCommandExit_ = code;
        emit peerChanged();
    });
    command_->start(cli(), args + QStringList{QStringLiteral("--yes"), QStringLiteral("--data-root"), peerRoot()});
}

QString ChatHarness::peerPathOf(const QString& sourceUrl) const {
    QFile source(QUrl(sourceUrl).toLocalFile());
    if (!source.open(QIODevice::ReadOnly)) return {};
    const QByteArray want = source.readAll();
    // The peer's copy may have been renamed, so the start of the name and the whole content
    // decide: photo.jpg is found as "photo (1).jpg".
    const QString base = QFileInfo(source.fileName()).completeBaseName();
    const QDir root(peerRoot());
    QDirIterator it(peerRoot(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // A part file holds the content before it lands: not yet held.
        if (path.contains(QStringLiteral("/.kestro/")) || path.endsWith(QStringLiteral(".kestropart")) ||
            !QFileInfo(path).fileName().startsWith(base)) {
            continue;
        }
        QFile f(path);
        if (f.open(QIODevice::ReadOnly) && f.readAll() == want) return root.relativeFilePath(path);
    }
    return {};
}

bool ChatHarness::peerHolds(const QString& sourceUrl) const { return !peerPathOf(sourceUrl).isEmpty(); }

int ChatHarness::peerFileCount() const {
    int n = 0;
    QDirIterator it(peerRoot(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) n += !it.next().contains(QStringLiteral("/.kestro/"));
    return n;
}

QString ChatHarness::clipboardText() const { return QGuiApplication::clipboard()->text(); }

void ChatHarness::copyFiles(const QStringList& urls) {
    auto* data = new QMimeData;
    QList<QUrl> list;
    for (const QString& u : urls) list.append(QUrl(u));
    data->setUrls(list);
    // The clipboard takes ownership of data.
    QGuiApplication::clipboard()->setMimeData(data);
}

// The same seed and size give the same bytes; different seeds keep files apart for peerPathOf.
// Returns a file URL, or an empty string if writing failed.
QString ChatHarness::makeFile(const QString& name, int size, int seed) {
    const QString dir = scratch_ + QStringLiteral("/outbox");
    QDir().mkpath(dir);
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator gen(static_cast<quint32>(seed));
    for (auto& b : bytes) b = static_cast<char>(gen.generate() & 0xff);
    QFile f(dir + QLatin1Char('/') + name);
    // A name with folders in it ("相册/2024/a.jpg") makes them.
    QDir().mkpath(QFileInfo(f.fileName()).absolutePath());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != size) return {};
    return QUrl::fromLocalFile(f.fileName()).toString();
}

void ChatHarness::sendDrag(QQuickItem* item, int type) {
    if (!item || !item->window()) return;
    // The event goes to the window, which finds the item by position, so the item's centre is
    // turned into scene coordinates.
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QQuickWindow* window = item->window();
    if (type == QEvent::DragLeave) {
        QDragLeaveEvent ev;
        QCoreApplication::sendEvent(window, &ev);
        return;
    }
    if (type == QEvent::DragEnter) {
        QDragEnterEvent ev(at.toPoint(), Qt::CopyAction, drag_.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &ev);
        QDragMoveEvent move(at.toPoint(), Qt::CopyAction, drag_.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &move);
    }
}

void ChatHarness::dragUrlsOver(QQuickItem* item, const QStringList& urls) {
    // The events carry only a pointer, so the data is kept in the harness from entering until the
    // drop.
    drag_ = std::make_unique<QMimeData>();
    QList<QUrl> list;
    for (const auto& u : urls) list << QUrl(u);
    drag_->setUrls(list);
    sendDrag(item, QEvent::DragEnter);
}

void ChatHarness::dragTextOver(QQuickItem* item, const QString& text) {
    drag_ = std::make_unique<QMimeData>();
    drag_->setText(text);
    sendDrag(item, QEvent::DragEnter);
}

// Needs an earlier dragUrlsOver or dragTextOver, whose data it drops. True only if the event was
// accepted with a real action.
bool ChatHarness::dropHere(QQuickItem* item) {
    if (!item || !item->window() || !drag_) return false;
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QDropEvent ev(at, Qt::CopyAction, drag_.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(item->window(), &ev);
    return ev.isAccepted() && ev.dropAction() != Qt::IgnoreAction;
}

void ChatHarness::leave(QQuickItem* item) { sendDrag(item, QEvent::DragLeave); }

bool ChatHarness::startLanPeer(const QString& name) {
    if (lan_) return true;
    lan_ = std::make_unique<LanPeerThread>(scratch_ + QStringLiteral("/lan-root"), name);
    lan_->start();
    const int tid = lan_->waitForTid();
    // The thread must be waiting in its namespace here, as kcb is created straight into it. The
    // chain stops at the first command that fails.
    bool ok = tid > 0 && runQuiet(QStringLiteral("ip link add kca type veth peer name kcb netns %1").arg(tid)) &&
              runQuiet(QStringLiteral("ip addr add 10.77.0.1/24 dev kca")) &&
              runQuiet(QStringLiteral("ip link set kca up")) &&
              // Beacons of this namespace (and the scan's group membership) go over the veth from now on.
              runQuiet(QStringLiteral("ip route replace 224.0.0.0/4 dev kca"));
    // Called on failure too, or run() would go on waiting. After true the peer still sets itself
    // up; lanPeerDeviceId() is empty until it has.
    lan_->configureAndGo(ok);
    return ok;
}

QString ChatHarness::lanPeerDeviceId() const { return lan_ ? lan_->deviceId() : QString(); }
