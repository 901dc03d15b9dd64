// The Hub stand-in on its own: tokens, role checks, password storage,
// issued numbers, quota, audit entries and state kept across restarts.
#include "testkit.h"

#include "core/identity.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPasswordDigestor>
#include <QRegularExpression>
#include <QSet>

using namespace hubtest;

namespace {

// Parses the state file afresh on every call, so a test sees what is on disk at that moment. A
// missing or malformed file gives an empty object, and lookups in it then yield empty values.
QJsonObject stateOf(const Standin& s) {
    return QJsonDocument::fromJson(readAll(s.stateDir() + "/state.json")).object();
}

// Tests that "ok" is present before reading it, because toBool() on a missing key is also false
// and an unrelated JSON body would otherwise pass as a refusal. The error text must be non-empty
// too.
bool refusedWith(const HttpAnswer& a, int status) {
    return a.status == status && a.body.contains("ok") && !a.body["ok"].toBool() &&
           !a.body["error"].toString().isEmpty();
}

bool accepted(const HttpAnswer& a) { return a.status == 200 && a.body["ok"].toBool(); }

}  // namespace

class TestHubStandin : public QObject {
    Q_OBJECT

    Standin hub_;
    // Built in initTestCase, since the port in the URL is known only once hub_ has started.
    // Declared after hub_, so it is destroyed before the process is stopped.
    std::unique_ptr<HubHttp> http_;

    // One library with an admin, a writer, a reader and an outsider.
    struct Cast {
        Account admin, writer, reader, outsider;
        QString lib, file;
    };
    // Empty until cast() first fills it, then shared by the tests that follow. Those tests must
    // leave the four roles and the shared file as they found them.
    std::optional<Cast> cast_;

    // Creates the accounts, library and file on first use and returns the same ones afterwards, so
    // the data rows of roleChecks do not register a new set each time. The outsider gets an
    // account but is never made a member.
    const Cast& cast() {
        if (!cast_) {
            Cast c;
            c.admin = http_->registerAccount();
            c.writer = http_->registerAccount();
            c.reader = http_->registerAccount();
            c.outsider = http_->registerAccount();
            c.lib = http_->createLibrary(c.admin, "角色库");
            http_->setMember(c.admin, c.lib, c.writer.number, "write");
            http_->setMember(c.admin, c.lib, c.reader.number, "read");
            c.file = http_->uploadFile(c.admin, c.lib, "共享.txt", "shared");
            cast_ = c;
        }
        return *cast_;
    }

private slots:
    void initTestCase() {
        QVERIFY(hub_.start());
        http_ = std::make_unique<HubHttp>(hub_.url());
    }

    void passwordsAndTokensAreNotKeptInPlain() {
        // Non-ASCII characters make the encoding matter: the search below and the PBKDF2 check
        // both work on the UTF-8 bytes.
        const QString password = QStringLiteral("Ünïcødé-密码-Pa55");
        const Account account = http_->registerAccount(password);
        QVERIFY(!account.token.isEmpty());
        const HttpAnswer login =
            http_->post("/api/account/login", {{"kestroNumber", account.number}, {"password", password}});
        QVERIFY(accepted(login));
        const QString second = login.body["token"].toString();
        // Signing in must issue a new token rather than hand back the one from registration, so
        // there are two tokens to look for on disk.
        QVERIFY(!second.isEmpty() && second != account.token);

        // Walks hidden files and subfolders as well, so a secret written anywhere below the state
        // folder is found, not only one in state.json.
        QDirIterator it(hub_.stateDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        int scanned = 0;
        while (it.hasNext()) {
            const QByteArray bytes = readAll(it.next());
            ++scanned;
            // The password is also searched for as hex, the notation the state file uses for salt
            // and hash, so merely hex-encoding it would still fail the test.
            for (const QByteArray& secret : {password.toUtf8(), password.toUtf8().toHex(), account.token.toUtf8(),
                                             second.toUtf8()}) {
                QVERIFY2(!bytes.contains(secret), qPrintable(it.filePath()));
            }
        }
        // Without this the test would pass on an empty or wrong folder, where the loop has nothing
        // to look at.
        QVERIFY(scanned > 0);

        // The stored hash is PBKDF2-HMAC-SHA256 over a per-account salt, as
        // an independent implementation computes it.
        const QJsonObject stored = stateOf(hub_)["accounts"].toObject()[account.number].toObject();
        const QByteArray salt = QByteArray::fromHex(stored["salt"].toString().toLatin1());
        QCOMPARE(salt.size(), 16);
        QCOMPARE(stored["iterations"].toInt(), 1000);
        // Derives 32 bytes, so the stored hash has to be 64 hex digits. The comparison is
        // case-sensitive and toHex() writes lowercase, so uppercase digits in the state would
        // fail.
        const QByteArray expected = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(),
                                                                       salt, stored["iterations"].toInt(), 32);
        QCOMPARE(stored["hash"].toString().toLatin1(), expected.toHex());

        // A second account with the same password must differ in both salt and hash, which shows
        // that the salt is not a constant shared by the accounts.
        const Account twin = http_->registerAccount(password);
        const QJsonObject twinStored = stateOf(hub_)["accounts"].toObject()[twin.number].toObject();
        QVERIFY(twinStored["salt"] != stored["salt"]);
        QVERIFY(twinStored["hash"] != stored["hash"]);

        // Holds only group and other bits. The owner bits are masked out, so the checks say that
        // nobody else has access without fixing what the owner may do.
        const auto others = QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                            QFileDevice::WriteOther | QFileDevice::ExeGroup | QFileDevice::ExeOther;
        QCOMPARE(QFile::permissions(hub_.stateDir()) & others, QFileDevice::Permissions());
        QCOMPARE(QFile::permissions(hub_.stateDir() + "/state.json") & others, QFileDevice::Permissions());
    }

    void signInRules() {
        const Account account = http_->registerAccount("the-password");
        const HttpAnswer wrong =
            http_->post("/api/account/login", {{"kestroNumber", account.number}, {"password", "not-it"}});
        // Uses the password that is right for the account above, so the number is the only thing
        // that can cause this refusal.
        const HttpAnswer unknown =
            http_->post("/api/account/login", {{"kestroNumber", "98765432"}, {"password", "the-password"}});
        QVERIFY(refusedWith(wrong, 401));
        QVERIFY(refusedWith(unknown, 401));
        QCOMPARE(wrong.body["error"], unknown.body["error"]);  // no hint which numbers exist
        QVERIFY(refusedWith(http_->post("/api/account/register", {{"password", "short"}}), 400));
        QVERIFY(refusedWith(http_->post("/api/account/register", QJsonObject{}), 400));
    }

    void tokenChecks() {
        QNetworkAccessManager net;
        // Builds the request by hand because HubHttp can only send a "Bearer" header or none at
        // all. A null argument means no header, whereas "Bearer " sends the scheme with an empty
        // token.
        auto list = [&](const QByteArray& authorization) {
            QNetworkRequest req(QUrl(hub_.url() + "/api/library/list"));
            if (!authorization.isNull()) req.setRawHeader("Authorization", authorization);
            QNetworkReply* reply = net.get(req);
            // The spy can be attached after get() because the reply reports its end through the
            // event loop, which first runs inside wait(). If the wait times out, the status reads
            // as 0 and the checks on it fail.
            QSignalSpy done(reply, &QNetworkReply::finished);
            (void)done.wait(10000);
            HttpAnswer a{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), {}, reply->readAll()};
            a.body = QJsonDocument::fromJson(a.raw).object();
            reply->deleteLater();
            return a;
        };
        const Account account = http_->registerAccount();
        QVERIFY(accepted(list("Bearer " + account.token.toUtf8())));
        QVERIFY(refusedWith(list(QByteArray()), 401));
        QVERIFY(refusedWith(list("Bearer "), 401));
        QVERIFY(refusedWith(list("Bearer 0123456789abcdef"), 401));
        // The token itself is valid here, so only the scheme in front of it can lead to the 401.
        QVERIFY(refusedWith(list("Basic " + account.token.toUtf8()), 401));
        QVERIFY(refusedWith(http_->download(QString(), cast().lib, cast().file), 401));

        Standin brief;
        QVERIFY(brief.start({"--token-ttl", "1"}));
        HubHttp briefHttp(brief.url());
        const Account shortLived = briefHttp.registerAccount();
        QVERIFY(accepted(briefHttp.get("/api/library/list", shortLived.token)));
        QTest::qWait(1200);
        QVERIFY(refusedWith(briefHttp.get("/api/library/list", shortLived.token), 401));
    }

    void roleChecks_data() {
        QTest::addColumn<QString>("who");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("status");
        // The order here is the column order of the status lists below: entry i of a role's list
        // belongs to ops[i]. An operation added in one place needs a status at the same position
        // in all four lists.
        const QStringList ops{"files", "download", "members", "verify", "upload", "delete",
                              "addMember", "removeMember", "audit"};
        // A member whose role is too low is expected to get 403, but a non-member gets 404 for all
        // nine operations. For example, "addMember" is index 6, which gives 403 for the writer and
        // 404 for the outsider.
        const QMap<QString, QList<int>> expected{
            {"admin", {200, 200, 200, 200, 200, 200, 200, 200, 200}},
            {"writer", {200, 200, 200, 200, 200, 200, 403, 403, 403}},
            {"reader", {200, 200, 200, 200, 403, 403, 403, 403, 403}},
            {"outsider", {404, 404, 404, 404, 404, 404, 404, 404, 404}},
        };
        // Four roles times nine operations give 36 rows, named like "reader upload". QMap iterates
        // by sorted key, so the rows run admin, outsider, reader, writer.
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            for (qsizetype i = 0; i < ops.size(); ++i) {
                QTest::addRow("%s %s", qPrintable(it.key()), qPrintable(ops[i])) << it.key() << ops[i] << it.value()[i];
            }
        }
    }
    void roleChecks() {
        QFETCH(QString, who);
        QFETCH(QString, operation);
        QFETCH(int, status);
        const Cast& c = cast();
        // Any name other than the first three falls through to the outsider.
        const Account me = who == "admin" ? c.admin : who == "writer" ? c.writer : who == "reader" ? c.reader
                                                                                                   : c.outsider;
        const QString q = "?libId=" + c.lib;
        HttpAnswer a;
        if (operation == "files") a = http_->get("/api/library/files" + q, me.token);
        if (operation == "download") a = http_->download(me.token, c.lib, c.file);
        if (operation == "members") a = http_->get("/api/library/members" + q, me.token);
        if (operation == "verify") a = http_->post("/api/library/verify", {{"libId", c.lib}}, me.token);
        if (operation == "audit") a = http_->get("/api/library/audit" + q + "&limit=100", me.token);
        if (operation == "upload") a = http_->upload(me.token, c.lib, "来自 " + who + ".txt", "x");
        // The admin uploads a new file for each delete row, so a successful delete never removes
        // the shared file that the download rows expect.
        if (operation == "delete") {
            const QString victim = http_->uploadFile(c.admin, c.lib, "待删.txt", "d");
            a = http_->post("/api/library/delete", {{"libId", c.lib}, {"fileId", victim}}, me.token);
        }
        // A newly registered account makes this a real addition instead of a role change, and
        // keeps the writer and reader of the cast as they are.
        if (operation == "addMember") {
            const Account fresh = http_->registerAccount();
            a = http_->post("/api/library/member", {{"libId", c.lib}, {"number", fresh.number}, {"role", "read"}},
                            me.token);
        }
        // The account has to be a member before the removal is tried. The admin adds it, so that a
        // refusal comes from the caller's role and not from a missing member.
        if (operation == "removeMember") {
            const Account fresh = http_->registerAccount();
            QVERIFY(http_->setMember(c.admin, c.lib, fresh.number, "read"));
            a = http_->post("/api/library/member/remove", {{"libId", c.lib}, {"number", fresh.number}}, me.token);
        }
        if (status == 200) {
            QVERIFY2(a.status == 200, a.raw.constData());
            // A successful download answers with the file's bytes, not with JSON, so accepted()
            // cannot be applied to it and the content is compared instead.
            if (operation == "download") QCOMPARE(a.raw, QByteArray("shared"));
            else QVERIFY2(accepted(a), a.raw.constData());
        } else {
            QVERIFY2(refusedWith(a, status), qPrintable(QString::number(a.status) + " " + a.raw));
        }
    }

    void issuedNumbersAreValidAndDistinct() {
        QSet<QString> seen;
        for (int i = 0; i < 30; ++i) {
            const QString number = http_->registerAccount().number;
            QVERIFY2(QRegularExpression("^\\d{8}$").match(number).hasMatch(), qPrintable(number));
            const auto parsed = kestro::KestroNumber::parse(number.toStdString());
            QVERIFY2(parsed.has_value(), qPrintable(number));
            QVERIFY(!kestro::is_reserved(parsed->value()));
            QVERIFY(!seen.contains(number));
            seen.insert(number);
        }
    }

    void quotaAndUsage() {
        const Account admin = http_->registerAccount();
        const QString lib = http_->createLibrary(admin, "小库", 1);
        // Looks up the usage the server reports for this library. It returns -1 when the library
        // is not listed, which cannot be mistaken for an empty library's 0.
        auto used = [&] {
            const auto libs = http_->get("/api/library/list", admin.token).body["libraries"].toArray();
            for (const auto& l : libs) {
                if (l.toObject()["id"].toString() == lib) return l.toObject()["usedBytes"].toInteger();
            }
            return qint64(-1);
        };
        // The quota is 1 MB, or 1048576 bytes. One file of 614400 bytes fits, but two would need
        // 1228800, so the second upload must get 413 and leave the usage unchanged.
        const QString first = http_->uploadFile(admin, lib, "a.bin", patternBytes(600 * 1024, 1));
        QVERIFY(!first.isEmpty());
        QCOMPARE(used(), 600 * 1024);
        QVERIFY(refusedWith(http_->upload(admin.token, lib, "b.bin", patternBytes(600 * 1024, 2)), 413));
        QCOMPARE(used(), 600 * 1024);
        // Deleting the only file has to give its bytes back, bringing the usage to exactly 0.
        QVERIFY(accepted(http_->post("/api/library/delete", {{"libId", lib}, {"fileId", first}}, admin.token)));
        QCOMPARE(used(), 0);
        QVERIFY(refusedWith(http_->post("/api/library/create", {{"name", "负数"}, {"quotaMB", -1}}, admin.token), 400));
        // A name made only of spaces counts as no name.
        QVERIFY(refusedWith(http_->post("/api/library/create", {{"name", "  "}, {"quotaMB", 0}}, admin.token), 400));
        // The largest quota whose byte count fits is kept exactly; one more
        // megabyte, and far more, are refused instead of wrapping.
        const qint64 largest = (qint64(1) << 43) - 1;
        const QString big = http_->createLibrary(admin, "大库", largest);
        QVERIFY(!big.isEmpty());
        const auto libs = http_->get("/api/library/list", admin.token).body["libraries"].toArray();
        for (const auto& l : libs) {
            if (l.toObject()["id"].toString() == big) QCOMPARE(l.toObject()["quotaBytes"].toInteger(), largest << 20);
        }
        for (double mb : {double(qint64(1) << 43), 9.0e15}) {
            QVERIFY(refusedWith(http_->post("/api/library/create", {{"name", "过大"}, {"quotaMB", mb}}, admin.token),
                                400));
        }
    }

    void auditRecordsChangesNewestFirst() {
        const Account admin = http_->registerAccount();
        const Account other = http_->registerAccount();
        const QString lib = http_->createLibrary(admin, "审计");
        const QString file = http_->uploadFile(admin, lib, "记录.txt", "r");
        // The same call is recorded differently depending on the member's state: the first adds
        // the account, the second only changes its role. The expected list below has a separate
        // entry for each.
        QVERIFY(http_->setMember(admin, lib, other.number, "write"));
        QVERIFY(http_->setMember(admin, lib, other.number, "read"));
        QVERIFY(accepted(http_->post("/api/library/delete", {{"libId", lib}, {"fileId", file}}, admin.token)));
        QVERIFY(accepted(
            http_->post("/api/library/member/remove", {{"libId", lib}, {"number", other.number}}, admin.token)));
        const auto audit = http_->get("/api/library/audit?libId=" + lib + "&limit=100", admin.token).body["audit"].toArray();
        QStringList actions;
        for (const auto& e : audit) {
            actions.append(e.toObject()["action"].toString());
            // Only the admin acts in this library, so each entry must name the admin, even where
            // the other account is the one affected.
            QCOMPARE(e.toObject()["actor"].toString(), admin.number);
            QVERIFY(e.toObject()["ts"].toInteger() > 0);
        }
        // Six changes were made and the list is their reverse, from removing the member back to
        // creating the library. Comparing the whole list also proves that there are enough entries
        // for the index used next.
        QCOMPARE(actions, (QStringList{"移除成员", "删除", "调整角色", "添加成员", "上传", "创建库"}));
        // Index 1 is the deletion, the second newest entry. It must still show the file's name,
        // although the file is gone by then.
        QCOMPARE(audit[1].toObject()["target"].toString(), QStringLiteral("记录.txt"));
        const auto limited = http_->get("/api/library/audit?libId=" + lib + "&limit=2", admin.token).body["audit"].toArray();
        QCOMPARE(limited.size(), 2);
    }

    void lastAdminCannotLeave() {
        const Account admin = http_->registerAccount();
        const Account second = http_->registerAccount();
        const QString lib = http_->createLibrary(admin, "管理员库");
        // While there is a single admin, both ways of losing it are refused with 409: removing the
        // account and lowering its role.
        QVERIFY(refusedWith(
            http_->post("/api/library/member/remove", {{"libId", lib}, {"number", admin.number}}, admin.token), 409));
        QVERIFY(refusedWith(http_->post("/api/library/member",
                                        {{"libId", lib}, {"number", admin.number}, {"role", "read"}}, admin.token),
                            409));
        // "owner" is not a role the server accepts, so this is a bad request (400) and not a
        // conflict.
        QVERIFY(refusedWith(http_->post("/api/library/member",
                                        {{"libId", lib}, {"number", second.number}, {"role", "owner"}}, admin.token),
                            400));
        // With a second admin in place, the removal refused above goes through, this time
        // requested by the second admin.
        QVERIFY(http_->setMember(admin, lib, second.number, "admin"));
        QVERIFY(accepted(
            http_->post("/api/library/member/remove", {{"libId", lib}, {"number", admin.number}}, second.token)));
    }

    void stateSurvivesRestart() {
        QTemporaryDir dir;
        const QString state = dir.filePath("state");
        Account account;
        QString lib, file;
        {
            Standin first;
            QVERIFY(first.start({}, state));
            HubHttp http(first.url());
            account = http.registerAccount("keep-me-1");
            lib = http.createLibrary(account, "长存");
            file = http.uploadFile(account, lib, "长存.txt", "persistent");
        }
        Standin again;
        QVERIFY(again.start({}, state));
        HubHttp http(again.url());
        // Uses the token issued before the restart, so sessions must persist as well as accounts.
        // The login after it checks the stored password separately.
        QVERIFY(accepted(http.get("/api/library/list", account.token)));
        QVERIFY(accepted(http.post("/api/account/login", {{"kestroNumber", account.number}, {"password", "keep-me-1"}})));
        QCOMPARE(http.download(account.token, lib, file).raw, QByteArray("persistent"));
        const auto verify = http.post("/api/library/verify", {{"libId", lib}}, account.token);
        // The verify answer has its own "ok" inside "result", apart from the "ok" of the request.
        // Reading the inner one checks the outcome of the verification.
        QVERIFY(verify.body["result"].toObject()["ok"].toBool());
    }
};

KESTRO_HUB_TEST_MAIN(TestHubStandin)
#include "standin_test.moc"
