// The test side of the main window's suite: a data root seeded with one
// friend and file messages at chosen times, the texts those times must show,
// and a kestro-cli peer to send to.
#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QVariantMap>

#include <memory>

class WindowFixture : public QObject {
    Q_OBJECT
    // Row content -> {time, direction, state} that the transfer page must show.
    Q_PROPERTY(QVariantMap expectedRows READ expectedRows CONSTANT)
    Q_PROPERTY(QString peerAddress READ peerAddress CONSTANT)
    Q_PROPERTY(QString secondPeerAddress READ secondPeerAddress CONSTANT)
    Q_PROPERTY(bool inNetns READ inNetns CONSTANT)

public:
    explicit WindowFixture(QString scratch, QObject* parent = nullptr);
    ~WindowFixture() override;

    // Writes friends.txt and chat.log under `root` before the bridge reads them.
    bool seed(const QString& root);

    QVariantMap expectedRows() const { return expectedRows_; }
    QString peerAddress() const;
    QString secondPeerAddress() const;
    bool inNetns() const;

    // kestro-cli peers listening on loopback that answer yes to everything:
    // the first at peerAddress, the second (a stranger) at secondPeerAddress.
    Q_INVOKABLE bool startPeer(int which = 0);
    Q_INVOKABLE void stopPeer(int which = 0);
    // A file of `megabytes` MiB of varied bytes in the scratch folder, as a URL text.
    Q_INVOKABLE QString makeFile(const QString& name, int megabytes) const;
    // A folder under the scratch folder, as a file URL text (percent-encoded).
    Q_INVOKABLE QString folderUrl(const QString& name) const;
    // A small file under the scratch folder, as a file URL text.
    Q_INVOKABLE QString fileUrl(const QString& name) const;

private:
    QString scratch_;
    QVariantMap expectedRows_;
    std::unique_ptr<QProcess> peers_[2];
};
