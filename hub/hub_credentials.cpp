// The saved Hub session and the QtKeychain-backed credential store.
#include "hub/hub_credentials.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <qt6keychain/keychain.h>

namespace {

// These strings are the on-disk names, so changing one leaves values saved by earlier runs unread.
// The token key serves twice: as the settings key and as the entry key in the credential store.
const QString kUrlKey = QStringLiteral("hub/url");
const QString kTokenKey = QStringLiteral("hub/token");
const QString kNumberKey = QStringLiteral("hub/number");
const QString kServerKey = QStringLiteral("hub/session-url");

// Each call starts one QtKeychain job and reports from its finished signal; jobs delete themselves
// after finishing. The store is the connection's context object, so destroying it drops pending
// callbacks. HubSessionStore depends on that, because its callbacks capture its own pointer and it
// owns the store.
class KeychainStore final : public HubCredentialStore {
public:
    explicit KeychainStore(QString service) : service_(std::move(service)) {}

    void read(const QString& key, ReadDone done) override {
        auto* job = new QKeychain::ReadPasswordJob(service_);
        job->setKey(key);
        connect(job, &QKeychain::Job::finished, this, [done](QKeychain::Job* j) {
            const bool ok = j->error() == QKeychain::NoError;
            done(ok, ok ? static_cast<QKeychain::ReadPasswordJob*>(j)->textData() : QString());
        });
        job->start();
    }

    void write(const QString& key, const QString& value, Done done) override {
        auto* job = new QKeychain::WritePasswordJob(service_);
        job->setKey(key);
        job->setTextData(value);
        connect(job, &QKeychain::Job::finished, this,
                [done](QKeychain::Job* j) { done(j->error() == QKeychain::NoError); });
        job->start();
    }

    void remove(const QString& key, Done done) override {
        auto* job = new QKeychain::DeletePasswordJob(service_);
        job->setKey(key);
        connect(job, &QKeychain::Job::finished, this, [done](QKeychain::Job* j) {
            // An entry that is already absent counts as removed, so removing twice still reports
            // success.
            done(j->error() == QKeychain::NoError || j->error() == QKeychain::EntryNotFound);
        });
        job->start();
    }

private:
    QString service_;
};

}  // namespace

std::unique_ptr<HubCredentialStore> make_keychain_store(const QString& service) {
    return std::make_unique<KeychainStore>(service);
}

HubSessionStore::HubSessionStore(std::unique_ptr<QSettings> settings,
                                 std::unique_ptr<HubCredentialStore> credentials, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), credentials_(std::move(credentials)) {}

// Defined here because the header only forward-declares QSettings, and unique_ptr needs the
// complete type to delete it.
HubSessionStore::~HubSessionStore() = default;

QString HubSessionStore::url(const QString& fallback) const {
    return settings_->value(kUrlKey, fallback).toString();
}

// Leaves the session's server key alone: with a session saved for server A, storing B here makes
// url() return B while server() still returns A.
void HubSessionStore::saveUrl(const QString& url) {
    settings_->setValue(kUrlKey, url);
    settings_->sync();
}

QString HubSessionStore::number() const { return settings_->value(kNumberKey).toString(); }

QString HubSessionStore::server(const QString& fallback) const {
    return settings_->contains(kServerKey) ? settings_->value(kServerKey).toString() : url(fallback);
}

QString HubSessionStore::settingsLocation() const { return settings_->fileName(); }

// The callback runs before this returns when the settings hold a token, but later, from the job's
// answer, when the credential store supplies it. Callers must cope with both.
void HubSessionStore::restore(const std::function<void(const QString&)>& found) {
    const QString kept = settings_->value(kTokenKey).toString();
    if (!kept.isEmpty()) {
        restrictSettingsFile();
        place_ = TokenPlace::SettingsFile;
        found(kept);
        if (!credentials_) return;
        // Move it into the credential store; the file copy goes only once
        // the store has taken it.
        const quint64 gen = generation_;
        credentials_->write(kTokenKey, kept, [this, gen, kept](bool ok) {
            // The file copy goes only if the write succeeded, no save or clear came in between,
            // and the file still holds this same token. Otherwise it stays, and the next restore
            // tries the move again.
            if (ok && gen == generation_ && settings_->value(kTokenKey).toString() == kept) {
                dropTokenFromSettings();
                place_ = TokenPlace::CredentialStore;
            }
        });
        return;
    }
    if (!credentials_) return;
    const quint64 gen = generation_;
    credentials_->read(kTokenKey, [this, gen, found](bool ok, const QString& value) {
        // An empty value is treated like a missing entry: the callback is not run and the place
        // stays as it was.
        if (ok && gen == generation_ && !value.isEmpty()) {
            place_ = TokenPlace::CredentialStore;
            found(value);
        }
    });
}

void HubSessionStore::save(const QString& token, const QString& number, const QString& server) {
    // Bumped before anything else, so answers still pending for the previous session no longer
    // match.
    ++generation_;
    settings_->setValue(kNumberKey, number);
    settings_->setValue(kServerKey, server);
    if (!credentials_) {
        putTokenInSettings(token);
        place_ = TokenPlace::SettingsFile;
        return;
    }
    // Removes any older token from the file; the sync inside also writes out the number and server
    // set above.
    dropTokenFromSettings();
    place_ = TokenPlace::None;  // until the credential store answers
    const quint64 gen = generation_;
    credentials_->write(kTokenKey, token, [this, gen, token](bool ok) {
        // Must come before both branches. If save makes the generation 1 and clear makes it 2, a
        // late failure carrying 1 would otherwise put the signed-out token back into the settings
        // file.
        if (gen != generation_) return;
        if (ok) {
            place_ = TokenPlace::CredentialStore;
        } else {
            putTokenInSettings(token);
            place_ = TokenPlace::SettingsFile;
        }
    });
}

void HubSessionStore::clear() {
    ++generation_;
    place_ = TokenPlace::None;
    settings_->remove(kNumberKey);
    settings_->remove(kServerKey);
    dropTokenFromSettings();
    if (credentials_) credentials_->remove(kTokenKey, [](bool) {});
}

void HubSessionStore::dropTokenFromSettings() {
    settings_->remove(kTokenKey);
    settings_->sync();
}

void HubSessionStore::putTokenInSettings(const QString& token) {
    // Create the file owner-only before the token is written: the settings
    // writer keeps the permissions of an existing file, so the token is
    // never readable by others, not even for a moment.
    QString path = settings_->fileName();
#ifdef Q_OS_WIN
    if (settings_->format() == QSettings::NativeFormat) path.clear();  // the registry is per user
#endif
    // Only a missing file is created here, since opening an existing one with WriteOnly would
    // truncate it and lose the other settings.
    if (!path.isEmpty() && !QFileInfo::exists(path)) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) file.close();
    }
    restrictSettingsFile();
    settings_->setValue(kTokenKey, token);
    settings_->sync();
    // Repeated because the first call does nothing when the file could not be created beforehand;
    // the sync may then have created it with default permissions.
    restrictSettingsFile();
}

void HubSessionStore::restrictSettingsFile() {
#ifdef Q_OS_WIN
    if (settings_->format() == QSettings::NativeFormat) return;
#endif
    const QString path = settings_->fileName();
    // Replaces the whole permission set, so group and other access is removed; a missing file is
    // left alone.
    if (QFileInfo::exists(path)) QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}
