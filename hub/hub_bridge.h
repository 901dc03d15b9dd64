// HubBridge: the application's client of the Hub, the team library server.
// Published to the interface documents as "Hub". It keeps the session and
// the selected library; every call goes through the request layer
// (HubRequests), uploads and downloads through HubTransfers, and the lists
// are also offered as list models for views.
#pragma once

#include "hub/hub_credentials.h"
#include "hub/hub_list_model.h"
#include "hub/hub_requests.h"
#include "hub/hub_transfers.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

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
    // `canWrite()` and `isAdmin()` as properties, so bindings follow the role.
    Q_PROPERTY(bool writable READ canWrite NOTIFY currentLibChanged)
    Q_PROPERTY(bool admin READ isAdmin NOTIFY currentLibChanged)
    Q_PROPERTY(HubListModel* libraryModel READ libraryModel CONSTANT)
    Q_PROPERTY(HubListModel* fileModel READ fileModel CONSTANT)
    Q_PROPERTY(HubListModel* memberModel READ memberModel CONSTANT)
    Q_PROPERTY(HubListModel* auditModel READ auditModel CONSTANT)
    Q_PROPERTY(HubTransfers* transfers READ transfers CONSTANT)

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
    QVariantList libraries() const { return libraries_->items(); }
    QString currentLibId() const { return currentLibId_; }
    QVariantMap currentLibrary() const { return currentLibrary_; }
    QString myRole() const;
    QVariantList files() const { return files_->items(); }
    QVariantList members() const { return members_->items(); }
    QVariantList auditLog() const { return audit_->items(); }
    bool busy() const { return busy_; }
    QString status() const { return status_; }
    QString lastError() const { return lastError_; }
    QString lastSavedPath() const { return lastSavedPath_; }
    HubListModel* libraryModel() const { return libraries_; }
    HubListModel* fileModel() const { return files_; }
    HubListModel* memberModel() const { return members_; }
    HubListModel* auditModel() const { return audit_; }
    HubTransfers* transfers() const { return transfers_; }

    // The request layer, for its time limit and reply bound.
    HubRequests* requests() const { return requests_; }
    // Where the session's token rests right now.
    HubSessionStore::TokenPlace tokenPlace() const { return session_->tokenPlace(); }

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
    void setBusy(bool busy);
    void updateBusy();
    void setStatus(const QString& text);
    void fail(const QString& text);

    // A JSON call through the request layer; see HubRequests::call.
    void call(const QString& pathAndQuery, const QByteArray& method, const QJsonObject& body, const QString& action,
              HubRequests::Busy busy, HubRequests::Done done, HubRequests::Failed failed = {});
    bool acceptSession(const QVariantMap& reply, const QString& action);
    // Ends the session: calls in flight, the upload run and the library
    // state of the old session go, nothing of it arrives later.
    void endSession();
    void applyLibraries(const QVariantList& list);
    void setCurrent(const QString& libId, const QVariantMap& lib);
    void clearLibraryState();
    bool libraryReady() const { return signedIn() && !currentLibId_.isEmpty(); }
    QString libraryQuery(const QString& path, const QList<QPair<QString, QString>>& extra = {}) const;

    std::unique_ptr<HubSessionStore> session_;
    HubRequests* requests_ = nullptr;
    HubTransfers* transfers_ = nullptr;
    HubListModel* libraries_ = nullptr;
    HubListModel* files_ = nullptr;
    HubListModel* members_ = nullptr;
    HubListModel* audit_ = nullptr;

    QString serverUrl_;
    QString token_;
    QString number_;
    QString currentLibId_;
    QVariantMap currentLibrary_;
    bool busy_ = false;
    QString status_;
    QString lastError_;
    QString lastSavedPath_;
};
