// The test side of the conversation page's suite: a private network
// namespace, real peers (a kestro-cli process on loopback, a second bridge
// across a veth pair), temporary files and platform drag-and-drop events.
#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QVariantList>
#include <QVariantMap>

#include <condition_variable>
#include <memory>
#include <mutex>

class KestroBridge;
class QMimeData;
class QQuickItem;

// A second bridge, announcing itself on a LAN of its own and agreeing to
// every pairing: its thread lives in a network namespace joined to ours by a
// veth pair.
class LanPeerThread : public QThread {
    Q_OBJECT
public:
    LanPeerThread(QString root, QString name, QObject* parent = nullptr);
    ~LanPeerThread() override;
    // The thread's id for "ip link ... netns", or minus the errno of a failed unshare.
    int waitForTid();
    void configureAndGo(bool ok);
    QString deviceId() const;

protected:
    void run() override;

private:
    QString root_, name_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    int tid_ = 0;   // 0 until known
    int go_ = -1;   // -1 waiting, 0 abort, 1 go
    QString deviceId_;
};

class ChatHarness : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool inNetns READ inNetns CONSTANT)
    Q_PROPERTY(QString peerAddress READ peerAddress CONSTANT)
    Q_PROPERTY(bool peerListening READ peerListening NOTIFY peerChanged)
    Q_PROPERTY(QString peerSasCode READ peerSasCode NOTIFY peerChanged)
    Q_PROPERTY(QString peerName READ peerName CONSTANT)
    Q_PROPERTY(int peerCommandExit READ peerCommandExit NOTIFY peerChanged)
    Q_PROPERTY(QString peerOutput READ peerOutput NOTIFY peerChanged)
    // What the bridge asked the desktop to open, in order (a recorder
    // stands in for the desktop).
    Q_PROPERTY(QStringList openedUrls READ openedUrls NOTIFY openedUrlsChanged)

public:
    ChatHarness(KestroBridge* bridge, QString scratch, QObject* parent = nullptr);
    ~ChatHarness() override;

    bool inNetns() const;
    QString peerAddress() const;
    bool peerListening() const { return peerListening_; }
    QString peerSasCode() const { return peerSasCode_; }
    QString peerName() const { return QStringLiteral("对面的电脑"); }
    int peerCommandExit() const { return peerCommandExit_; }
    QString peerOutput() const { return peerOutput_; }
    QStringList openedUrls() const { return openedUrls_; }
    // Removes a local file (a received file that the person deleted since).
    Q_INVOKABLE bool removeFile(const QString& path);

    // The kestro-cli peer: listening (answering yes to codes and requests),
    // stopped, or running one command on its data root.
    Q_INVOKABLE bool startPeer();
    Q_INVOKABLE void stopPeer();
    Q_INVOKABLE void runPeer(const QStringList& args);
    // Whether the peer's data root holds a received file with exactly these bytes.
    Q_INVOKABLE bool peerHolds(const QString& sourceUrl) const;
    // Where the peer landed that file's content, relative to its data root;
    // empty while it holds none.
    Q_INVOKABLE QString peerPathOf(const QString& sourceUrl) const;
    Q_INVOKABLE int peerFileCount() const;

    // What the clipboard holds as plain text.
    Q_INVOKABLE QString clipboardText() const;
    // Puts files on the clipboard as a file manager's copy does (URL texts).
    Q_INVOKABLE void copyFiles(const QStringList& urls);

    // A file of `size` pseudo-random bytes in the scratch folder (in folders
    // of its own when `name` has any), as a URL text.
    Q_INVOKABLE QString makeFile(const QString& name, int size, int seed);

    // Platform drag-and-drop on the window of `item`, at its centre: enter and
    // move, then drop (returns whether the drop was accepted) or leave.
    Q_INVOKABLE void dragUrlsOver(QQuickItem* item, const QStringList& urls);
    Q_INVOKABLE void dragTextOver(QQuickItem* item, const QString& text);
    Q_INVOKABLE bool dropHere(QQuickItem* item);
    Q_INVOKABLE void leave(QQuickItem* item);

    // The LAN case: a second bridge named `name` in a namespace of its own,
    // reached over a veth pair; multicast of this namespace goes over it.
    Q_INVOKABLE bool startLanPeer(const QString& name);
    Q_INVOKABLE QString lanPeerDeviceId() const;

signals:
    void peerChanged();
    void openedUrlsChanged();

private:
    void readPeer();
    QString cli() const;
    QString peerRoot() const;
    void sendDrag(QQuickItem* item, int type);

    KestroBridge* bridge_;
    QString scratch_;
    std::unique_ptr<QProcess> listener_;
    std::unique_ptr<QProcess> command_;
    QByteArray pending_;
    bool peerListening_ = false;
    QString peerSasCode_;
    int peerCommandExit_ = -1;
    QString peerOutput_;
    std::unique_ptr<QMimeData> drag_;
    std::unique_ptr<LanPeerThread> lan_;
    QStringList openedUrls_;
};
