// State and rules of the Hub stand-in. Passwords are kept only as salted
// PBKDF2 hashes and tokens only as their SHA-256, so the state folder holds
// no secret a reader could replay.
#include "standin_store.h"

#include "standin_crypto.h"

#include "core/identity.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <cstring>
#include <limits>

namespace standin {

namespace {

constexpr auto kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr auto kOwnerOnlyDir = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr int kMinPasswordLength = 8;
constexpr int kMaxLibraryNameLength = 64;

qint64 now_ms() { return QDateTime::currentMSecsSinceEpoch(); }

Answer ok(QJsonObject body = {}) {
    body.insert("ok", true);
    return {200, body};
}

Answer refuse(int status, const QString& error) {
    return {status, QJsonObject{{"ok", false}, {"error", error}}};
}

Answer cannot_save() { return refuse(500, QStringLiteral("服务端无法保存状态")); }

bool valid_role(const QString& role) {
    return role == "admin" || role == "write" || role == "read";
}

// JSON numbers arrive as doubles; a quota must be a whole, non-negative count.
std::optional<qint64> whole_number(const QJsonValue& v) {
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    if (d < 0 || d > 9.0e15 || d != static_cast<double>(static_cast<qint64>(d))) return std::nullopt;
    return static_cast<qint64>(d);
}

QJsonObject member_json(const Member& m) {
    return {{"number", m.number}, {"role", m.role}, {"addedAt", m.added_at}};
}

QJsonObject file_json(const StoredFile& f) {
    return {{"id", f.id},         {"name", f.name},   {"dir", f.dir},
            {"size", f.size},     {"sha256", f.sha256}, {"owner", f.owner},
            {"createdAt", f.created_at}};
}

QJsonObject audit_json(const AuditEntry& a) {
    return {{"ts", a.ts}, {"actor", a.actor}, {"action", a.action}, {"target", a.target}};
}

QJsonObject library_json(const Library& lib, const QString& me) {
    return {{"id", lib.id},
            {"name", lib.name},
            {"role", lib.role_of(me)},
            {"members", static_cast<int>(lib.members.size())},
            {"usedBytes", lib.used_bytes()},
            {"quotaBytes", lib.quota_bytes},
            {"createdAt", lib.created_at}};
}

Library library_from_json(const QJsonObject& o) {
    Library lib;
    lib.id = o["id"].toString();
    lib.name = o["name"].toString();
    lib.quota_bytes = o["quotaBytes"].toInteger();
    lib.created_at = o["createdAt"].toInteger();
    for (const auto& v : o["members"].toArray()) {
        const QJsonObject m = v.toObject();
        lib.members.append({m["number"].toString(), m["role"].toString(), m["addedAt"].toInteger()});
    }
    for (const auto& v : o["files"].toArray()) {
        const QJsonObject f = v.toObject();
        lib.files.append({f["id"].toString(), f["name"].toString(), f["dir"].toString(),
                          f["sha256"].toString(), f["owner"].toString(), f["size"].toInteger(),
                          f["createdAt"].toInteger()});
    }
    for (const auto& v : o["audit"].toArray()) {
        const QJsonObject a = v.toObject();
        lib.audit.append({a["ts"].toInteger(), a["actor"].toString(), a["action"].toString(),
                          a["target"].toString()});
    }
    return lib;
}

QJsonObject library_to_json(const Library& lib) {
    QJsonArray members, files, audit;
    for (const auto& m : lib.members) members.append(member_json(m));
    for (const auto& f : lib.files) files.append(file_json(f));
    for (const auto& a : lib.audit) audit.append(audit_json(a));
    return {{"id", lib.id},
            {"name", lib.name},
            {"quotaBytes", lib.quota_bytes},
            {"createdAt", lib.created_at},
            {"members", members},
            {"files", files},
            {"audit", audit}};
}

}  // namespace

qint64 Library::used_bytes() const {
    qint64 sum = 0;
    for (const auto& f : files) sum += f.size;
    return sum;
}

QString Library::role_of(const QString& number) const {
    for (const auto& m : members) {
        if (m.number == number) return m.role;
    }
    return {};
}

int Library::admin_count() const {
    int n = 0;
    for (const auto& m : members) n += m.role == "admin" ? 1 : 0;
    return n;
}

HubStore::HubStore(StoreOptions options) : options_(std::move(options)) {}

bool HubStore::load(QString* error) {
    QDir dir(options_.folder);
    if (!dir.exists() && !dir.mkpath(".")) {
        *error = QStringLiteral("cannot create state folder %1").arg(options_.folder);
        return false;
    }
    QFile::setPermissions(options_.folder, kOwnerOnlyDir);
    QFile file(dir.filePath("state.json"));
    if (!file.exists()) {
        if (save()) return true;
        *error = QStringLiteral("cannot write %1").arg(file.fileName());
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &perr);
    if (!doc.isObject()) {
        *error = QStringLiteral("state.json is not a JSON object: %1").arg(perr.errorString());
        return false;
    }
    const QJsonObject root = doc.object();
    const QJsonObject accounts = root["accounts"].toObject();
    for (auto it = accounts.begin(); it != accounts.end(); ++it) {
        const QJsonObject a = it.value().toObject();
        accounts_.insert(it.key(), {a["salt"].toString(), a["hash"].toString(),
                                    a["iterations"].toInt(), a["createdAt"].toInteger()});
    }
    const QJsonObject sessions = root["sessions"].toObject();
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        const QJsonObject s = it.value().toObject();
        sessions_.insert(it.key(), {s["number"].toString(), s["expiresAt"].toInteger()});
    }
    for (const auto& v : root["libraries"].toArray()) libraries_.append(library_from_json(v.toObject()));
    return true;
}

bool HubStore::save() {
    QJsonObject accounts;
    for (auto it = accounts_.cbegin(); it != accounts_.cend(); ++it) {
        accounts.insert(it.key(), QJsonObject{{"salt", it->salt},
                                              {"hash", it->hash},
                                              {"iterations", it->iterations},
                                              {"createdAt", it->created_at}});
    }
    QJsonObject sessions;
    for (auto it = sessions_.cbegin(); it != sessions_.cend(); ++it) {
        sessions.insert(it.key(), QJsonObject{{"number", it->number}, {"expiresAt", it->expires_at}});
    }
    QJsonArray libraries;
    for (const auto& lib : libraries_) libraries.append(library_to_json(lib));
    const QJsonObject root{{"accounts", accounts}, {"sessions", sessions}, {"libraries", libraries}};

    QSaveFile file(QDir(options_.folder).filePath("state.json"));
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.setPermissions(kOwnerOnly);
    file.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
    return file.commit();
}

QString HubStore::unique_id(int bytes) const {
    return QString::fromLatin1(random_bytes(bytes).toHex());
}

QString HubStore::issue_number() const {
    // Numbers are drawn at random over the whole 8-digit range so that a
    // number says nothing about when or by whom it was requested.
    for (;;) {
        const QByteArray r = random_bytes(4);
        if (r.size() != 4) return {};
        quint32 v = 0;
        std::memcpy(&v, r.constData(), 4);
        v = 10000000u + v % 90000000u;
        auto number = kestro::KestroNumber::make(v);
        if (!number) continue;  // reserved
        const QString text = QString::fromStdString(number->as_str());
        if (!accounts_.contains(text)) return text;
    }
}

QString HubStore::issue_token(const QString& number) {
    const QByteArray raw = random_bytes(32);
    if (raw.isEmpty()) return {};
    const QString token = QString::fromLatin1(raw.toHex());
    drop_expired_sessions();
    sessions_.insert(sha256_hex(token.toUtf8()),
                     {number, now_ms() + options_.token_ttl_seconds * 1000});
    return token;
}

void HubStore::drop_expired_sessions() {
    const qint64 now = now_ms();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        it = it->expires_at <= now ? sessions_.erase(it) : std::next(it);
    }
}

std::optional<QString> HubStore::authenticate(const QByteArray& authorization) {
    static const QByteArray prefix = "Bearer ";
    if (!authorization.startsWith(prefix)) return std::nullopt;
    const QByteArray token = authorization.mid(prefix.size()).trimmed();
    if (token.isEmpty()) return std::nullopt;
    const auto it = sessions_.find(sha256_hex(token));
    if (it == sessions_.end()) return std::nullopt;
    if (it->expires_at <= now_ms()) {
        sessions_.erase(it);
        save();
        return std::nullopt;
    }
    return it->number;
}

Answer HubStore::register_account(const QJsonObject& body) {
    const QString password = body["password"].toString();
    if (password.size() < kMinPasswordLength) return refuse(400, QStringLiteral("密码至少 8 位"));
    const QString number = issue_number();
    const QByteArray salt = random_bytes(16);
    if (number.isEmpty() || salt.isEmpty()) return refuse(500, QStringLiteral("服务端无法生成随机数"));
    const QString hash = pbkdf2_hex(password, salt, options_.pbkdf2_iterations);
    accounts_.insert(number, {QString::fromLatin1(salt.toHex()), hash, options_.pbkdf2_iterations, now_ms()});
    const QString token = issue_token(number);
    if (token.isEmpty() || !save()) return cannot_save();
    return ok({{"token", token}, {"kestroNumber", number}});
}

Answer HubStore::login(const QJsonObject& body) {
    const QString number = body["kestroNumber"].toString().trimmed();
    const QString password = body["password"].toString();
    const auto it = accounts_.constFind(number);
    // One answer for an unknown number and a wrong password, so the reply
    // does not tell which numbers exist.
    const Answer wrong = refuse(401, QStringLiteral("岚石号或密码不正确"));
    if (it == accounts_.constEnd()) return wrong;
    const QString hash = pbkdf2_hex(password, QByteArray::fromHex(it->salt.toLatin1()), it->iterations);
    if (!equal_constant_time(hash, it->hash)) return wrong;
    const QString token = issue_token(number);
    if (token.isEmpty() || !save()) return cannot_save();
    return ok({{"token", token}, {"kestroNumber", number}});
}

const Library* HubStore::find_library(const QString& id) const {
    for (const auto& lib : libraries_) {
        if (lib.id == id) return &lib;
    }
    return nullptr;
}

Library* HubStore::find_library(const QString& id) {
    return const_cast<Library*>(std::as_const(*this).find_library(id));
}

std::optional<Answer> HubStore::refuse_access(const Library* lib, const QString& me, Need need) const {
    const QString role = lib ? lib->role_of(me) : QString();
    if (role.isEmpty()) return refuse(404, QStringLiteral("没有这个库，或你不是它的成员"));
    if (need == Need::Write && role == "read") return refuse(403, QStringLiteral("只读成员不能修改库内文件"));
    if (need == Need::Admin && role != "admin") return refuse(403, QStringLiteral("只有管理员可以执行此操作"));
    return std::nullopt;
}

QString HubStore::blob_path(const QString& lib_id, const QString& file_id) const {
    return QDir(options_.folder).filePath(QStringLiteral("blobs/%1/%2").arg(lib_id, file_id));
}

void HubStore::add_audit(Library& lib, const QString& actor, const QString& action, const QString& target) {
    lib.audit.append({now_ms(), actor, action, target});
}

Answer HubStore::list_libraries(const QString& me) const {
    QJsonArray list;
    for (const auto& lib : libraries_) {
        if (!lib.role_of(me).isEmpty()) list.append(library_json(lib, me));
    }
    return ok({{"libraries", list}});
}

Answer HubStore::create_library(const QString& me, const QJsonObject& body) {
    const QString name = body["name"].toString().trimmed();
    if (name.isEmpty()) return refuse(400, QStringLiteral("库名称不能为空"));
    if (name.size() > kMaxLibraryNameLength) return refuse(400, QStringLiteral("库名称最多 64 个字符"));
    const auto quota_mb = whole_number(body["quotaMB"]);
    if (!quota_mb) return refuse(400, QStringLiteral("容量上限必须是非负整数"));
    // Kept in bytes as a signed 64-bit count: 2^43 MB and above would wrap.
    if (*quota_mb > (std::numeric_limits<qint64>::max() >> 20)) {
        return refuse(400, QStringLiteral("容量上限过大"));
    }
    Library lib;
    lib.id = unique_id(6);
    lib.name = name;
    lib.quota_bytes = *quota_mb * 1024 * 1024;
    lib.created_at = now_ms();
    lib.members.append({me, "admin", lib.created_at});
    add_audit(lib, me, QStringLiteral("创建库"), name);
    libraries_.append(lib);
    if (!save()) return cannot_save();
    return ok({{"library", library_json(lib, me)}});
}

Answer HubStore::list_files(const QString& me, const QString& lib_id) const {
    const Library* lib = find_library(lib_id);
    if (auto no = refuse_access(lib, me, Need::Member)) return *no;
    QJsonArray list;
    for (const auto& f : lib->files) list.append(file_json(f));
    return ok({{"files", list}});
}

Answer HubStore::delete_file(const QString& me, const QJsonObject& body) {
    Library* lib = find_library(body["libId"].toString());
    if (auto no = refuse_access(lib, me, Need::Write)) return *no;
    const QString file_id = body["fileId"].toString();
    for (qsizetype i = 0; i < lib->files.size(); ++i) {
        if (lib->files[i].id != file_id) continue;
        const StoredFile gone = lib->files.takeAt(i);
        QFile::remove(blob_path(lib->id, gone.id));
        add_audit(*lib, me, QStringLiteral("删除"), gone.name);
        if (!save()) return cannot_save();
        return ok();
    }
    return refuse(404, QStringLiteral("没有这个文件"));
}

Answer HubStore::list_members(const QString& me, const QString& lib_id) const {
    const Library* lib = find_library(lib_id);
    if (auto no = refuse_access(lib, me, Need::Member)) return *no;
    QJsonArray list;
    for (const auto& m : lib->members) list.append(member_json(m));
    return ok({{"members", list}});
}

Answer HubStore::set_member(const QString& me, const QJsonObject& body) {
    Library* lib = find_library(body["libId"].toString());
    if (auto no = refuse_access(lib, me, Need::Admin)) return *no;
    const QString number = body["number"].toString().trimmed();
    const QString role = body["role"].toString();
    if (!valid_role(role)) return refuse(400, QStringLiteral("角色只能是 admin、write 或 read"));
    if (!accounts_.contains(number)) return refuse(404, QStringLiteral("没有这个岚石号"));
    for (auto& m : lib->members) {
        if (m.number != number) continue;
        if (m.role == "admin" && role != "admin" && lib->admin_count() == 1) {
            return refuse(409, QStringLiteral("库至少要有一位管理员"));
        }
        m.role = role;
        add_audit(*lib, me, QStringLiteral("调整角色"), number + "：" + role);
        return save() ? ok() : cannot_save();
    }
    lib->members.append({number, role, now_ms()});
    add_audit(*lib, me, QStringLiteral("添加成员"), number + "：" + role);
    return save() ? ok() : cannot_save();
}

Answer HubStore::remove_member(const QString& me, const QJsonObject& body) {
    Library* lib = find_library(body["libId"].toString());
    if (auto no = refuse_access(lib, me, Need::Admin)) return *no;
    const QString number = body["number"].toString();
    for (qsizetype i = 0; i < lib->members.size(); ++i) {
        if (lib->members[i].number != number) continue;
        if (lib->members[i].role == "admin" && lib->admin_count() == 1) {
            return refuse(409, QStringLiteral("库至少要有一位管理员"));
        }
        lib->members.removeAt(i);
        add_audit(*lib, me, QStringLiteral("移除成员"), number);
        return save() ? ok() : cannot_save();
    }
    return refuse(404, QStringLiteral("%1 不是本库成员").arg(number));
}

Answer HubStore::read_audit(const QString& me, const QString& lib_id, const QString& limit) const {
    const Library* lib = find_library(lib_id);
    if (auto no = refuse_access(lib, me, Need::Admin)) return *no;
    bool parsed = false;
    qsizetype n = limit.toInt(&parsed);
    if (!parsed || n <= 0) n = 100;
    QJsonArray list;  // newest first
    for (qsizetype i = lib->audit.size() - 1; i >= 0 && list.size() < n; --i) {
        list.append(audit_json(lib->audit[i]));
    }
    return ok({{"audit", list}});
}

Answer HubStore::verify(const QString& me, const QJsonObject& body) const {
    const Library* lib = find_library(body["libId"].toString());
    if (auto no = refuse_access(lib, me, Need::Member)) return *no;
    QJsonArray problems;
    QStringList known;
    for (const auto& f : lib->files) {
        const QString path = blob_path(lib->id, f.id);
        known.append(f.id);
        const QFileInfo info(path);
        if (!info.isFile()) {
            problems.append(QStringLiteral("缺少文件「%1」（%2）").arg(f.name, f.id));
            continue;
        }
        const auto digest = sha256_file_hex(path);
        if (!digest) {
            problems.append(QStringLiteral("无法读取文件「%1」（%2）").arg(f.name, f.id));
        } else if (info.size() != f.size || *digest != f.sha256) {
            problems.append(QStringLiteral("文件「%1」（%2）内容与索引不符").arg(f.name, f.id));
        }
    }
    const QDir blobs(QDir(options_.folder).filePath("blobs/" + lib->id));
    for (const QString& entry : blobs.entryList(QDir::Files | QDir::Hidden)) {
        if (!known.contains(entry)) problems.append(QStringLiteral("索引中没有的文件 %1").arg(entry));
    }
    return ok({{"result", QJsonObject{{"ok", problems.isEmpty()}, {"problems", problems}}}});
}

Answer HubStore::upload(const QString& me, const QString& lib_id, const QString& name,
                        const QString& dir, const QByteArray& content) {
    Library* lib = find_library(lib_id);
    if (auto no = refuse_access(lib, me, Need::Write)) return *no;
    if (name.trimmed().isEmpty()) return refuse(400, QStringLiteral("文件名不能为空"));
    if (lib->quota_bytes > 0 && lib->used_bytes() + content.size() > lib->quota_bytes) {
        return refuse(413, QStringLiteral("超出库的容量上限"));
    }
    StoredFile f;
    f.id = unique_id(8);
    f.name = name;
    f.dir = dir;
    f.sha256 = sha256_hex(content);
    f.owner = me;
    f.size = content.size();
    f.created_at = now_ms();
    const QString path = blob_path(lib->id, f.id);
    QDir().mkpath(QFileInfo(path).path());
    QSaveFile blob(path);
    if (!blob.open(QIODevice::WriteOnly) || blob.write(content) != content.size() || !blob.commit()) {
        return refuse(500, QStringLiteral("服务端无法保存文件"));
    }
    lib->files.append(f);
    add_audit(*lib, me, QStringLiteral("上传"), name);
    if (!save()) return cannot_save();
    return ok({{"file", file_json(f)}});
}

std::optional<DownloadSource> HubStore::download(const QString& me, const QString& lib_id,
                                                 const QString& file_id, Answer* refusal) const {
    const Library* lib = find_library(lib_id);
    if (auto no = refuse_access(lib, me, Need::Member)) {
        *refusal = *no;
        return std::nullopt;
    }
    for (const auto& f : lib->files) {
        if (f.id != file_id) continue;
        const QString path = blob_path(lib->id, f.id);
        const QFileInfo info(path);
        if (!info.isFile()) break;
        return DownloadSource{path, info.size()};
    }
    *refusal = refuse(404, QStringLiteral("没有这个文件"));
    return std::nullopt;
}

}  // namespace standin
