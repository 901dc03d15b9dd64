// HubBridge: the application's client of the Hub, the team library server.
// Published to the interface documents as "Hub"; every call goes through
// `request` and every JSON reply through `handleReply`.
#pragma once

#include "hub/hub_credentials.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

// Where the bridge keeps its session. The defaults are the platform's
// per-user settings store and credential store; tests point both elsewhere.
struct HubStorage {
    QString settingsFile;  // empty: the per-user application settings store
    std::unique_ptr<HubCredentialStore> credentials;  // null: settings file only
};

class HubBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString serverUrl READ serverUrl WRITE setServerUrl NOTIFY serverUrlChanged)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY accountChanged)
    Q_PROPERTY(QString kestroNumber READ kestroNumber NOTIFY accountChanged)
    Q_PROPERTY(QVariantList libraries READ libraries NOTIFY librariesChanged)
    Q_PROPERTY(QString currentLibId READ currentLibId NOTIFY currentLibChanged)
    Q_PROPERTY(QVariantMap currentLibrary READ currentLibrary NOTIFY currentLibChanged)
    Q_PROPERTY(QString myRole READ myRole NOTIFY currentLibChanged)
    Q_PROPERTY(QVariantList files READ files NOTIFY filesChanged)
    Q_PROPERTY(QVariantList members READ members NOTIFY membersChanged)
    Q_PROPERTY(QVariantList auditLog READ auditLog NOTIFY auditChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
    Q_PROPERTY(QString lastSavedPath READ lastSavedPath NOTIFY lastSavedPathChanged)

public:
    // The service name under which the token is kept in the credential store.
    static constexpr const char* kCredentialService = "Kestro Hub";

    explicit HubBridge(QObject* parent = nullptr);
    HubBridge(HubStorage storage, QObject* parent = nullptr);
    ~HubBridge() override;

    QString serverUrl() const { return serverUrl_; }
    void setServerUrl(const QString& url);
    bool signedIn() const { return !token_.isEmpty(); }
    QString kestroNumber() const { return number_; }
    QVariantList libraries() const { return libraries_; }
    QString currentLibId() const { return currentLibId_; }
    QVariantMap currentLibrary() const { return currentLibrary_; }
    QString myRole() const;
    QVariantList files() const { return files_; }
    QVariantList members() const { return members_; }
    QVariantList auditLog() const { return audit_; }
    bool busy() const { return busy_; }
    QString status() const { return status_; }
    QString lastError() const { return lastError_; }
    QString lastSavedPath() const { return lastSavedPath_; }

    Q_INVOKABLE bool canWrite() const;
    Q_INVOKABLE bool isAdmin() const;
    Q_INVOKABLE void signIn(const QString& number, const QString& password);
    Q_INVOKABLE void registerAccount(const QString& password);
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void refreshLibraries();
    Q_INVOKABLE void selectLibrary(const QString& libId);
    Q_INVOKABLE void createLibrary(const QString& name, qint64 quotaMB);
    Q_INVOKABLE void refreshFiles();
    Q_INVOKABLE void uploadFiles(const QStringList& urls);
    Q_INVOKABLE void downloadFile(const QString& fileId, const QString& dir);
    Q_INVOKABLE void deleteFile(const QString& fileId);
    Q_INVOKABLE void refreshMembers();
    Q_INVOKABLE void addMember(const QString& number, const QString& role);
    Q_INVOKABLE void removeMember(const QString& number);
    Q_INVOKABLE void refreshAudit();
    Q_INVOKABLE void verifyLibrary();

signals:
    void serverUrlChanged();
    void accountChanged();
    void librariesChanged();
    void currentLibChanged();
    void filesChanged();
    void membersChanged();
    void auditChanged();
    void busyChanged();
    void statusChanged();
    void lastErrorChanged();
    void lastSavedPathChanged();
    void notice(const QString& text);
    void failed(const QString& text);
    void verifyFinished(bool ok, const QString& detail);

private:
    struct Download;

    // The one request path of every JSON call.
    QNetworkReply* request(const QString& path, const QByteArray& method, const QJsonObject& body = {});
    // The one reply check of every JSON call; gives the reply's object in
    // `out` (when asked) on success and reports every failure.
    bool handleReply(QNetworkReply* reply, const QString& action, QVariantMap* out = nullptr);

    void setBusy(bool busy);
    void setStatus(const QString& text);
    void fail(const QString& text);

    void acceptSession(const QVariantMap& reply);
    void applyLibraries(const QVariantList& list);
    void clearLibraryState();
    bool libraryReady() const { return signedIn() && !currentLibId_.isEmpty(); }
    QString libraryQuery(const QString& path, const QList<QPair<QString, QString>>& extra = {}) const;

    void uploadNext();
    void finishDownload(Download* d, QNetworkReply* reply);

    std::unique_ptr<HubSessionStore> session_;
    QNetworkAccessManager* net_ = nullptr;

    QString serverUrl_;
    QString token_;
    QString number_;
    QVariantList libraries_;
    QString currentLibId_;
    QVariantMap currentLibrary_;
    QVariantList files_;
    QVariantList members_;
    QVariantList audit_;
    QStringList uploadQueue_;
    int uploadTotal_ = 0;
    int uploadedCount_ = 0;
    bool busy_ = false;
    QString status_;
    QString lastError_;
    QString lastSavedPath_;
};
