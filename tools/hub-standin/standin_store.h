// The Hub stand-in's state: accounts, tokens, libraries with their members,
// files and audit entries, kept in one folder. Every operation answers with
// an HTTP status and the JSON envelope {"ok": …, "error": …}.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace standin {

struct Answer {
    int status = 200;
    QJsonObject body;  // always holds "ok"; "error" when it is false
};

struct StoreOptions {
    QString folder;
    qint64 token_ttl_seconds = 7 * 24 * 3600;
    int pbkdf2_iterations = 200000;
};

struct Account {
    QString salt;  // hex
    QString hash;  // hex PBKDF2-HMAC-SHA256
    int iterations = 0;
    qint64 created_at = 0;
};

struct Session {
    QString number;
    qint64 expires_at = 0;
};

struct Member {
    QString number;
    QString role;  // "admin", "write" or "read"
    qint64 added_at = 0;
};

struct StoredFile {
    QString id;
    QString name;
    QString dir;
    QString sha256;
    QString owner;
    qint64 size = 0;
    qint64 created_at = 0;
};

struct AuditEntry {
    qint64 ts = 0;
    QString actor;
    QString action;
    QString target;
};

struct Library {
    QString id;
    QString name;
    qint64 quota_bytes = 0;  // 0: no limit
    qint64 created_at = 0;
    QList<Member> members;
    QList<StoredFile> files;
    QList<AuditEntry> audit;

    qint64 used_bytes() const;
    QString role_of(const QString& number) const;
    int admin_count() const;
};

// Where a download's bytes are, once access was granted.
struct DownloadSource {
    QString path;
    qint64 size = 0;
};

class HubStore {
public:
    explicit HubStore(StoreOptions options);

    // Reads the state folder, creating it owner-only when missing.
    bool load(QString* error);

    Answer register_account(const QJsonObject& body);
    Answer login(const QJsonObject& body);

    // The account number a bearer header belongs to; nothing for a missing,
    // unknown or expired token (an expired one is forgotten).
    std::optional<QString> authenticate(const QByteArray& authorization);

    Answer list_libraries(const QString& me) const;
    Answer create_library(const QString& me, const QJsonObject& body);
    Answer list_files(const QString& me, const QString& lib_id) const;
    Answer delete_file(const QString& me, const QJsonObject& body);
    Answer list_members(const QString& me, const QString& lib_id) const;
    Answer set_member(const QString& me, const QJsonObject& body);
    Answer remove_member(const QString& me, const QJsonObject& body);
    Answer read_audit(const QString& me, const QString& lib_id, const QString& limit) const;
    Answer verify(const QString& me, const QJsonObject& body) const;
    Answer upload(const QString& me, const QString& lib_id, const QString& name, const QString& dir,
                  const QByteArray& content);
    // Either where the file's bytes are, or the refusal.
    std::optional<DownloadSource> download(const QString& me, const QString& lib_id,
                                           const QString& file_id, Answer* refusal) const;

private:
    enum class Need { Member, Write, Admin };

    const Library* find_library(const QString& id) const;
    Library* find_library(const QString& id);
    // The library when `me` may do what `need` asks, else the refusal.
    std::optional<Answer> refuse_access(const Library* lib, const QString& me, Need need) const;
    QString issue_number() const;
    QString issue_token(const QString& number);
    QString unique_id(int bytes) const;
    QString blob_path(const QString& lib_id, const QString& file_id) const;
    void add_audit(Library& lib, const QString& actor, const QString& action, const QString& target);
    void drop_expired_sessions();
    bool save();

    StoreOptions options_;
    QMap<QString, Account> accounts_;  // by number
    QMap<QString, Session> sessions_;  // by SHA-256 of the token
    QList<Library> libraries_;
};

}  // namespace standin
