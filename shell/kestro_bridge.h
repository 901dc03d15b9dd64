// KestroBridge: the one object through which the interface documents reach
// the transfer engine (published to them as "Kestro"). It owns the engine
// handle, drains the engine's event queue on a GUI-thread timer and turns
// every event into properties, signals, a status line and transfer records.
#pragma once

// The engine's texts as the window reads them; hosts of the bridge (the
// benchmark of its pump) read the engine's lists with these too.
#include "shell/engine_text.h"
#include "shell/transfer_records.h"

#include <QHash>
#include <QObject>
#include <QStringList>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <vector>

class QTimer;
class QUrl;
struct KestroGuiEngine;

// The data-root text rule. On Windows a leading "/" is drive-relative and is
// refused; on POSIX it is the normal absolute form. Both rules refuse drive C:.
bool isAcceptableDataRootText(const QString& path, bool windowsRules);

class KestroBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString cryptoSuite READ cryptoSuite NOTIFY cryptoSuiteChanged)
    Q_PROPERTY(QString dataRoot READ dataRoot NOTIFY dataRootChanged)
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY deviceIdChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    // The addresses typed through addPeerByAddress; the window does not show them.
    Q_PROPERTY(QVariantList devices READ devices NOTIFY devicesChanged)
    Q_PROPERTY(QVariantList timeline READ timeline NOTIFY timelineChanged)
    // Whether clearTimeline would remove anything (records of this session,
    // not the files of conversations).
    Q_PROPERTY(bool hasSessionRecords READ hasSessionRecords NOTIFY timelineChanged)
    Q_PROPERTY(QVariantMap self READ self NOTIFY selfChanged)
    Q_PROPERTY(QVariantList friends READ friends NOTIFY friendsChanged)
    Q_PROPERTY(QVariantList peers READ peers NOTIFY peersChanged)
    Q_PROPERTY(bool scanning READ scanning NOTIFY scanningChanged)
    Q_PROPERTY(QString activePeer READ activePeer NOTIFY activePeerChanged)
    Q_PROPERTY(QVariantList chat READ chat NOTIFY chatChanged)
    Q_PROPERTY(QVariantMap pendingFriendRequest READ pendingFriendRequest NOTIFY pendingFriendRequestChanged)
    Q_PROPERTY(QString localAddress READ localAddress NOTIFY localAddressChanged)
    Q_PROPERTY(bool receiving READ receiving NOTIFY receivingChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString currentFile READ currentFile NOTIFY currentFileChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusTextChanged)
    Q_PROPERTY(QString pendingSas READ pendingSas NOTIFY pendingSasChanged)
    Q_PROPERTY(QString lastSavedPath READ lastSavedPath NOTIFY lastSavedPathChanged)
    // Whether the person has the window in front (the window sets it). While
    // it is not, arrivals are notified and the open conversation counts them
    // unread too, until the window is in front again.
    Q_PROPERTY(bool changingDataRoot READ changingDataRoot NOTIFY changingDataRootChanged)
    Q_PROPERTY(bool windowActive READ windowActive WRITE setWindowActive NOTIFY windowActiveChanged)
    // The friend whose conversation the running transfer belongs to, the
    // one files go to or come from; empty when none runs or it is not known
    // whose (before the first file of a batch to an address that pairs first).
    Q_PROPERTY(QString transferPeer READ transferPeer NOTIFY transferPeerChanged)
    // The unread messages of all conversations together (tray, title).
    Q_PROPERTY(int unreadTotal READ unreadTotal NOTIFY friendsChanged)

public:
    static constexpr int kDefaultPort = 47811;
    static constexpr int kPumpIntervalMs = 60;
    static constexpr int kEventsPerTick = 256;
    static constexpr int kSessionRecordLimit = static_cast<int>(TransferRecords::kSessionRecordLimit);

    explicit KestroBridge(QObject* parent = nullptr);
    ~KestroBridge() override;
    KestroBridge(const KestroBridge&) = delete;
    KestroBridge& operator=(const KestroBridge&) = delete;

    QString version() const { return version_; }
    QString cryptoSuite() const { return cryptoSuite_; }
    QString dataRoot() const { return dataRoot_; }
    QString deviceId() const { return deviceId_; }
    bool ready() const { return engine_ != nullptr; }
    QVariantList devices() const { return devices_; }
    QVariantList timeline() const { return records_.records(); }
    bool hasSessionRecords() const { return records_.hasSessionRecords(); }
    QVariantMap self() const { return self_; }
    QVariantList friends() const { return friends_; }
    QVariantList peers() const { return peers_; }
    bool scanning() const { return scanning_; }
    QString activePeer() const { return activePeer_; }
    QVariantList chat() const { return chat_; }
    QVariantMap pendingFriendRequest() const { return pendingFriendRequest_; }
    QString localAddress() const { return localAddress_; }
    bool receiving() const { return receiving_; }
    bool busy() const { return busy_; }
    double progress() const { return progress_; }
    QString currentFile() const { return currentFile_; }
    QString statusText() const { return statusText_; }
    QString pendingSas() const { return pendingSas_; }
    QString lastSavedPath() const { return lastSavedPath_; }
    bool windowActive() const { return windowActive_; }
    bool changingDataRoot() const { return changingDataRoot_; }
    QString transferPeer() const { return transferPeer_; }
    void setWindowActive(bool active);
    int unreadTotal() const;
    // The text of the last failure; it has no change signal (errorOccurred
    // carries it) and keeps its value until the next failure.
    QString lastError() const { return lastError_; }

    // -- the data root --
    // Both take a folder's path or its file URL (what a folder picker gives).
    Q_INVOKABLE bool isAcceptableDataRoot(const QString& path) const;
    // Moves to an engine on another data root without blocking the window:
    // changingDataRoot is true meanwhile, dataRootChangeFinished tells the
    // outcome. A root that cannot be used leaves the engine in use as it was
    // (errorOccurred says why); listening resumes on the new one.
    Q_INVOKABLE void changeDataRoot(const QString& path);

    // -- friends, conversations, transfer records --
    Q_INVOKABLE void openChat(const QString& deviceId);
    Q_INVOKABLE void clearChat(const QString& deviceId);
    Q_INVOKABLE void clearTimeline();

    // -- actions --
    Q_INVOKABLE void startReceiving(int port = kDefaultPort);
    Q_INVOKABLE void stopReceiving();
    Q_INVOKABLE void startScan();
    Q_INVOKABLE void stopScan();
    Q_INVOKABLE bool addFriend(const QString& address);
    // Each answer names the question the person saw: the requester's device
    // id, the comparison code on screen. Empty: the one the bridge shows.
    Q_INVOKABLE void answerFriendRequest(bool accept, const QString& deviceId = QString());
    Q_INVOKABLE void confirmSas(bool matches, const QString& code = QString());
    Q_INVOKABLE bool removeFriend(const QString& deviceId);
    Q_INVOKABLE bool setDisplayName(const QString& name);
    Q_INVOKABLE bool sendMessageTo(const QString& deviceId, const QString& text);
    Q_INVOKABLE bool sendFilesTo(const QString& deviceId, const QVariantList& urls);
    Q_INVOKABLE bool sendToAddress(const QString& address, const QVariantList& urls, const QString& note = QString());

    // -- what arrived --
    // Opens a received file with the program the desktop chooses. A file
    // that was moved or deleted since is reported (errorOccurred), not opened.
    Q_INVOKABLE bool openReceivedFile(const QString& path);
    // Shows the file in its folder, selected where the platform can (the
    // Windows file manager); elsewhere opens the folder. Without a path (an
    // entry recorded before paths were kept) opens `folder` instead.
    Q_INVOKABLE bool showInFolder(const QString& path, const QString& folder = QString());

    // The local files the clipboard holds (copied in a file manager), as
    // file URLs; empty when it holds none.
    Q_INVOKABLE QVariantList clipboardFiles() const;

    // ---- not used by the window ------------------------------------------
    // No document of the window calls these: the program, the tests and
    // other hosts of the bridge do.

    // The program opens the engine with these before the documents load.
    Q_INVOKABLE bool initialize();
    Q_INVOKABLE bool initializeWithDataRoot(const QString& path);
    // The engine's events keep the friend list current by themselves.
    Q_INVOKABLE void refreshFriends();
    // Other names of startReceiving(kDefaultPort) and stopReceiving: they
    // start and stop receiving, not the LAN scan (startScan, stopScan).
    Q_INVOKABLE void startDiscovery();
    Q_INVOKABLE void stopDiscovery();
    // Typed addresses (the devices property) and what goes to the last one
    // typed; sendText keeps a text in this session's records only.
    Q_INVOKABLE void sendFiles(const QVariantList& urls, const QString& note);
    Q_INVOKABLE void sendText(const QString& text);
    Q_INVOKABLE void addPeerByAddress(const QString& address);
    Q_INVOKABLE void beginPairing(const QString& address);

    // What opens URLs on the desktop; tests put a recorder in its place.
    using UrlOpener = std::function<bool(const QUrl&)>;
    void setUrlOpener(UrlOpener opener) { urlOpener_ = std::move(opener); }

public slots:
    // Drains up to kEventsPerTick engine events; run by the pump timer.
    // Gives the number of events handled.
    int pumpEvents();

signals:
    void cryptoSuiteChanged();
    void dataRootChanged();
    void deviceIdChanged();
    void readyChanged();
    void devicesChanged();
    void timelineChanged();
    void selfChanged();
    void friendsChanged();
    void peersChanged();
    void scanningChanged();
    void activePeerChanged();
    void chatChanged();
    void pendingFriendRequestChanged();
    void localAddressChanged();
    void receivingChanged();
    void busyChanged();
    void progressChanged();
    void currentFileChanged();
    void statusTextChanged();
    void pendingSasChanged();
    void lastSavedPathChanged();
    void windowActiveChanged();
    void changingDataRootChanged();
    void dataRootChangeFinished(bool changed);
    void transferPeerChanged();

    void friendRequestReceived(const QVariantMap& request);
    void policyBlocked(const QString& message);
    void messageReceived(const QVariantMap& message);
    void sasReady(const QString& groupedCode);
    // The engine gave a question up before the person answered it (the
    // peer left, the time ran out, receiving stopped): `subject` is the
    // code or the requester's device id, `reason` says why, for the person.
    void sasClosed(const QString& groupedCode, const QString& reason);
    void friendRequestClosed(const QString& deviceId, const QString& reason);
    void paired(const QString& deviceId);
    void pairingFailed(const QString& reason);
    void securityAlarm(const QString& message);
    void transferProgress(const QString& name, qint64 done, qint64 total);
    void transferFinished(const QString& name, const QString& path, bool instant);
    void errorOccurred(const QString& message);
    void notice(const QString& message);
    // Something arrived while the window was not in front: the desktop
    // shows `title` (who sent it, or what) over `body` (its first line, or
    // the file's name).
    void notificationRequested(const QString& title, const QString& body);

private:
    bool ensureEngine();
    void handleEvent(std::uint32_t kind, qint64 value1, qint64 value2, const QString& text, const QString& detail);
    void handleJsonEvent(int kind, const QString& json);
    void setStatus(const QString& text);
    void setLastError(const QString& text);
    void reportEngineFailure();
    void reportFailure(const QString& text);
    void notifyArrivedFiles();

    void refreshSelf();
    void refreshFriendsInternal();
    void markPeerRead(const QString& deviceId);
    void refreshChat();
    void rebuildTimeline();
    void appendTimeline(const QString& kind, const QString& sender, const QString& text, const QString& state);

    void setBusy(bool on);
    void setReceiving(bool on);
    void setProgressAndNotify(double value);
    void setPendingSas(const QString& code);
    void dropSas(const QString& code);
    void questionClosed(qint64 kind, const QString& subject, const QString& reason);
    void freeEngine();
    KestroGuiEngine* detachEngine();
    void adoptEngine(KestroGuiEngine* fresh, const QString& path, bool wasReady);
    void finishDataRootChange(KestroGuiEngine* fresh, const QString& path, const QString& error);

    KestroGuiEngine* engine_ = nullptr;
    QTimer* pumpTimer_ = nullptr;
    UrlOpener urlOpener_;

    QString version_;
    QString cryptoSuite_;
    QString dataRoot_;
    QString deviceId_;
    QVariantList devices_;
    QVariantMap self_;
    QVariantList friends_;
    QVariantList peers_;
    bool scanning_ = false;
    QString activePeer_;
    QVariantList chat_;
    QVariantMap pendingFriendRequest_;
    QString localAddress_;
    bool receiving_ = false;
    bool busy_ = false;
    double progress_ = 0.0;
    QString currentFile_;
    QString statusText_;
    QString pendingSas_;
    // Comparisons still open in the engine, oldest first; the newest is the
    // one on screen (pendingSas_).
    QStringList openSas_;
    QString lastSavedPath_;
    QString lastError_;
    bool windowActive_ = true;
    bool changingDataRoot_ = false;
    QString transferPeer_;
    QStringList arrivedUnseen_;  // files received in this batch while the window was not in front

    QHash<QString, std::uint32_t> unread_;

    TransferRecords records_;
    // The engine in use, as the records read it.
    TransferRecords::Source recordSource_;
    // Inside a pump tick the transfer records are rebuilt once, at its end.
    bool pumping_ = false;
    bool timelineDirty_ = false;
};
