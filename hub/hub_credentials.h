// Where the Hub bearer token rests between runs: the platform credential
// store when one answers, otherwise the settings file made owner-only.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QSettings;

// An asynchronous secret store keyed by text. Every call answers exactly once
// through its callback, on the thread that made it.
class HubCredentialStore : public QObject {
public:
    using ReadDone = std::function<void(bool ok, const QString& value)>;
    using Done = std::function<void(bool ok)>;

    using QObject::QObject;
    ~HubCredentialStore() override = default;

    virtual void read(const QString& key, ReadDone done) = 0;
    virtual void write(const QString& key, const QString& value, Done done) = 0;
    virtual void remove(const QString& key, Done done) = 0;
};

// The platform credential store through QtKeychain (Windows Credential
// Manager, macOS Keychain, Secret Service or KWallet).
std::unique_ptr<HubCredentialStore> make_keychain_store(const QString& service);

// The saved session: "hub/url" and "hub/number" in the settings store, the
// token in the credential store when it answers, else as "hub/token" in the
// settings file with owner-only permissions. "hub/session-url" names the
// server that issued the token, which the token is never sent past.
class HubSessionStore : public QObject {
public:
    // Where the token rests: nowhere, the credential store, or the
    // owner-only settings file.
    enum class TokenPlace { None, CredentialStore, SettingsFile };

    // `credentials` may be null: then the settings file is the only store.
    HubSessionStore(std::unique_ptr<QSettings> settings,
                    std::unique_ptr<HubCredentialStore> credentials, QObject* parent = nullptr);
    ~HubSessionStore() override;

    QString url(const QString& fallback) const;
    void saveUrl(const QString& url);
    QString number() const;
    // The server the saved session belongs to, as it was written. A session
    // saved before the server was kept with it came from the settings'
    // server (`fallback` when none is set).
    QString server(const QString& fallback) const;

    // Finds the saved token. A token left in the settings file is handed back
    // at once and moved into the credential store; otherwise the credential
    // store is asked and `found` is called when it answers (not at all when
    // it holds nothing or the session changed in between).
    void restore(const std::function<void(const QString& token)>& found);

    void save(const QString& token, const QString& number, const QString& server);
    void clear();

    TokenPlace tokenPlace() const { return place_; }

    // Where the settings live (a file path, or a registry path on Windows).
    QString settingsLocation() const;

private:
    void putTokenInSettings(const QString& token);
    void dropTokenFromSettings();
    void restrictSettingsFile();

    std::unique_ptr<QSettings> settings_;
    std::unique_ptr<HubCredentialStore> credentials_;
    // Bumped by every save and clear so that a late answer of the credential
    // store about an older session changes nothing.
    quint64 generation_ = 0;
    TokenPlace place_ = TokenPlace::None;
};
