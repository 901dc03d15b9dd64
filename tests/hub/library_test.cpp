// HubBridge library operations against the stand-in: create, list and
// select; a selection that disappears; members by role; audit; delete;
// the integrity check with a file damaged on the stand-in's disk.
#include "testkit.h"

#include <QFile>
#include <QJsonArray>

using namespace hubtest;

namespace {

QVariantMap findBy(const QVariantList& list, const QString& key, const QString& value) {
    for (const QVariant& v : list) {
        if (v.toMap().value(key).toString() == value) return v.toMap();
    }
    return {};
}

bool listsLoaded(const HubBridge& b) {
    return !b.currentLibrary().isEmpty() && !b.members().isEmpty() && !b.busy();
}

}  // namespace

class TestHubLibrary : public QObject {
    Q_OBJECT

    Standin hub_;
    std::unique_ptr<HubHttp> http_;
    QTemporaryDir dir_;
    int files_ = 0;

    std::unique_ptr<HubBridge> bridge() {
        return makeBridge(dir_.filePath(QStringLiteral("settings-%1.ini").arg(++files_)), hub_.url());
    }
    // A bridge signed in as `account` with `libId` selected and loaded.
    std::unique_ptr<HubBridge> bridgeIn(const QString& number, const QString& password, const QString& libId) {
        auto b = bridge();
        // Signing in selects the first library and reads its three lists;
        // wait for all of them, so no late reply lands in a later spy.
        QSignalSpy files(b.get(), &HubBridge::filesChanged);
        QSignalSpy members(b.get(), &HubBridge::membersChanged);
        QSignalSpy audit(b.get(), &HubBridge::auditChanged);
        if (!signInVia(*b, number, password)) return nullptr;
        (void)QTest::qWaitFor([&] { return !b->busy(); }, 10000);
        if (b->currentLibId() != libId) return selectVia(*b, libId) ? std::move(b) : nullptr;
        (void)QTest::qWaitFor([&] { return files.count() > 0 && members.count() > 0 && audit.count() > 0; }, 15000);
        return b;
    }

private slots:
    void initTestCase() {
        QVERIFY(hub_.start());
        http_ = std::make_unique<HubHttp>(hub_.url());
    }

    void createListAndSelect() {
        auto b = bridge();
        QVERIFY(registerVia(*b));
        QVERIFY(b->libraries().isEmpty());
        QVERIFY(b->currentLibId().isEmpty());

        QSignalSpy notices(b.get(), &HubBridge::notice);
        b->createLibrary("投标资料", 10);
        QTRY_VERIFY_WITH_TIMEOUT(listsLoaded(*b) && !b->auditLog().isEmpty(), 10000);
        QCOMPARE(notices.at(0).at(0).toString(), QStringLiteral("已创建库「投标资料」"));
        QCOMPARE(b->libraries().size(), 1);
        const QVariantMap lib = b->currentLibrary();
        QCOMPARE(lib.value("id").toString(), b->currentLibId());
        QCOMPARE(lib.value("name").toString(), QStringLiteral("投标资料"));
        QCOMPARE(lib.value("quotaBytes").toLongLong(), 10LL * 1024 * 1024);
        QCOMPARE(lib.value("usedBytes").toLongLong(), 0);
        QCOMPARE(lib.value("members").toInt(), 1);
        QCOMPARE(b->myRole(), QStringLiteral("admin"));
        QVERIFY(b->isAdmin() && b->canWrite());
        QCOMPARE(findBy(b->members(), "number", b->kestroNumber()).value("role").toString(),
                 QStringLiteral("admin"));
        QCOMPARE(b->auditLog().first().toMap().value("action").toString(), QStringLiteral("创建库"));
        QVERIFY(b->files().isEmpty());
        QCOMPARE(b->status(), QStringLiteral("共 0 个文件"));
    }

    void signInSelectsFirstLibraryAndLoadsIt() {
        const Account owner = http_->registerAccount("owner-pass");
        const QString first = http_->createLibrary(owner, "甲库");
        http_->createLibrary(owner, "乙库");
        QVERIFY(!http_->uploadFile(owner, first, "合同.pdf", "pdf bytes").isEmpty());

        auto b = bridge();
        QSignalSpy files(b.get(), &HubBridge::filesChanged);
        QSignalSpy members(b.get(), &HubBridge::membersChanged);
        QSignalSpy audit(b.get(), &HubBridge::auditChanged);
        QVERIFY(signInVia(*b, owner.number, "owner-pass"));
        QTRY_VERIFY_WITH_TIMEOUT(files.count() > 0 && members.count() > 0 && audit.count() > 0 && !b->busy(),
                                 10000);
        QCOMPARE(b->libraries().size(), 2);
        QCOMPARE(b->currentLibId(), first);
        QCOMPARE(b->currentLibrary().value("name").toString(), QStringLiteral("甲库"));
        QCOMPARE(b->files().size(), 1);
        QCOMPARE(b->files().first().toMap().value("name").toString(), QStringLiteral("合同.pdf"));
        QCOMPARE(b->status(), QStringLiteral("共 1 个文件"));
        QVERIFY(!b->auditLog().isEmpty());
    }

    void vanishedSelectionClearsLists() {
        const Account admin = http_->registerAccount();
        const QString lib = http_->createLibrary(admin, "会消失的库");
        http_->uploadFile(admin, lib, "a.txt", "a");
        auto b = bridge();
        QVERIFY(registerVia(*b));
        QVERIFY(http_->setMember(admin, lib, b->kestroNumber(), "admin"));
        QVERIFY(selectVia(*b, lib));
        b->refreshLibraries();
        QTRY_VERIFY_WITH_TIMEOUT(!b->files().isEmpty() && !b->auditLog().isEmpty() && !b->busy(), 10000);

        QVERIFY(http_->post("/api/library/member/remove", {{"libId", lib}, {"number", b->kestroNumber()}},
                            admin.token)
                    .body["ok"]
                    .toBool());
        QSignalSpy files(b.get(), &HubBridge::filesChanged);
        QSignalSpy members(b.get(), &HubBridge::membersChanged);
        QSignalSpy audit(b.get(), &HubBridge::auditChanged);
        QSignalSpy current(b.get(), &HubBridge::currentLibChanged);
        QVERIFY(waitFor(b.get(), &HubBridge::librariesChanged, 1, [&] { b->refreshLibraries(); }));
        QVERIFY(b->libraries().isEmpty());
        QVERIFY(b->currentLibId().isEmpty());
        QVERIFY(b->currentLibrary().isEmpty());
        QVERIFY(b->files().isEmpty() && b->members().isEmpty() && b->auditLog().isEmpty());
        QVERIFY(files.count() >= 1 && members.count() >= 1 && audit.count() >= 1 && current.count() >= 1);
        QVERIFY(b->myRole().isEmpty() && !b->canWrite() && !b->isAdmin());
    }

    void membersAddedAndRemovedByAdmin() {
        auto b = bridge();
        QVERIFY(registerVia(*b));
        b->createLibrary("成员库", 0);
        QTRY_VERIFY_WITH_TIMEOUT(listsLoaded(*b), 10000);
        const Account other = http_->registerAccount();

        QSignalSpy notices(b.get(), &HubBridge::notice);
        // The notice repeats the number as given; the Hub gets it trimmed.
        const QString typed = " " + other.number + " ";
        b->addMember(typed, "write");
        QTRY_VERIFY_WITH_TIMEOUT(findBy(b->members(), "number", other.number).value("role") == "write", 10000);
        QCOMPARE(notices.at(0).at(0).toString(), typed + " 已加入");
        QTRY_COMPARE_WITH_TIMEOUT(b->currentLibrary().value("members").toInt(), 2, 10000);
        QVERIFY(waitFor(b.get(), &HubBridge::auditChanged, 1, [&] { b->refreshAudit(); }));
        const QVariantMap added = b->auditLog().first().toMap();
        QCOMPARE(added.value("action").toString(), QStringLiteral("添加成员"));
        QCOMPARE(added.value("actor").toString(), b->kestroNumber());
        QVERIFY(added.value("target").toString().contains(other.number));

        b->removeMember(other.number);
        QTRY_VERIFY_WITH_TIMEOUT(findBy(b->members(), "number", other.number).isEmpty() && !b->busy(), 10000);
        QCOMPARE(notices.last().at(0).toString(), other.number + " 已移出");
        QTRY_COMPARE_WITH_TIMEOUT(b->currentLibrary().value("members").toInt(), 1, 10000);

        QSignalSpy failed(b.get(), &HubBridge::failed);
        QVERIFY(waitFor(b.get(), &HubBridge::failed, 1, [&] { b->addMember("23456780", "read"); }));
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("添加成员：没有这个岚石号"));
        QVERIFY(!b->busy());
    }

    void writerIsRefusedMemberChangesWithoutARequest() {
        const Account admin = http_->registerAccount();
        const QString lib = http_->createLibrary(admin, "写者库");
        const Account writer = http_->registerAccount("writer-pass");
        QVERIFY(http_->setMember(admin, lib, writer.number, "write"));
        auto b = bridgeIn(writer.number, "writer-pass", lib);
        QVERIFY(b);
        QCOMPARE(b->myRole(), QStringLiteral("write"));
        QVERIFY(b->canWrite());
        QVERIFY(!b->isAdmin());

        QSignalSpy failed(b.get(), &HubBridge::failed);
        QSignalSpy busy(b.get(), &HubBridge::busyChanged);
        b->addMember(admin.number, "read");
        b->removeMember(admin.number);
        const QString text = QStringLiteral("只有管理员可以调整成员");
        QCOMPARE(failed.count(), 2);
        QCOMPARE(failed.at(0).at(0).toString(), text);
        QCOMPARE(failed.at(1).at(0).toString(), text);
        QCOMPARE(b->status(), text);
        QCOMPARE(b->lastError(), text);
        QCOMPARE(busy.count(), 0);
        // A request that went out would come back refused by the Hub and add
        // a second kind of failure.
        QTest::qWait(300);
        QCOMPARE(failed.count(), 2);
        const auto members = http_->get("/api/library/members?libId=" + lib, admin.token).body["members"].toArray();
        QCOMPARE(members.size(), 2);
    }

    void readOnlyMemberSeesRefusals() {
        const Account admin = http_->registerAccount();
        const QString lib = http_->createLibrary(admin, "只读库");
        const QString fileId = http_->uploadFile(admin, lib, "规章.docx", "rules");
        const Account reader = http_->registerAccount("reader-pass");
        QVERIFY(http_->setMember(admin, lib, reader.number, "read"));
        auto b = bridgeIn(reader.number, "reader-pass", lib);
        QVERIFY(b);
        QCOMPARE(b->myRole(), QStringLiteral("read"));
        QVERIFY(!b->canWrite());
        QCOMPARE(b->files().size(), 1);
        // The Hub keeps the audit log to admins; the failed read empties it.
        QVERIFY(b->auditLog().isEmpty());
        QCOMPARE(b->lastError(), QStringLiteral("读取审计：只有管理员可以执行此操作"));

        QSignalSpy failed(b.get(), &HubBridge::failed);
        QVERIFY(waitFor(b.get(), &HubBridge::failed, 1, [&] { b->deleteFile(fileId); }));
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("删除文件：只读成员不能修改库内文件"));
        QVERIFY(!b->busy());
    }

    void failedListReadsDifferForAuditAndMembers() {
        const Account founder = http_->registerAccount();
        const QString lib = http_->createLibrary(founder, "审计库");
        http_->uploadFile(founder, lib, "x.bin", "x");
        const Account second = http_->registerAccount("second-pass");
        QVERIFY(http_->setMember(founder, lib, second.number, "admin"));
        auto b = bridgeIn(second.number, "second-pass", lib);
        QVERIFY(b);
        QTRY_VERIFY_WITH_TIMEOUT(!b->auditLog().isEmpty(), 10000);
        const QVariantList membersBefore = b->members();

        QVERIFY(http_->post("/api/library/member/remove", {{"libId", lib}, {"number", second.number}},
                            founder.token)
                    .body["ok"]
                    .toBool());
        QVERIFY(waitFor(b.get(), &HubBridge::auditChanged, 1, [&] { b->refreshAudit(); }));
        QVERIFY(b->auditLog().isEmpty());
        QSignalSpy failed(b.get(), &HubBridge::failed);
        QVERIFY(waitFor(b.get(), &HubBridge::failed, 1, [&] { b->refreshMembers(); }));
        QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("读取成员：没有这个库，或你不是它的成员"));
        QCOMPARE(b->members(), membersBefore);
    }

    void deleteRefreshesFilesAndAudit() {
        const Account admin = http_->registerAccount("admin-pass");
        const QString lib = http_->createLibrary(admin, "删除库");
        const QString keep = http_->uploadFile(admin, lib, "留下.txt", "keep");
        const QString drop = http_->uploadFile(admin, lib, "删掉.txt", "drop");
        auto b = bridgeIn(admin.number, "admin-pass", lib);
        QVERIFY(b);
        QCOMPARE(b->files().size(), 2);

        b->deleteFile(drop);
        QTRY_VERIFY_WITH_TIMEOUT(b->files().size() == 1 && !b->busy(), 10000);
        QCOMPARE(b->files().first().toMap().value("id").toString(), keep);
        QTRY_COMPARE_WITH_TIMEOUT(b->auditLog().first().toMap().value("action").toString(), QStringLiteral("删除"),
                                  10000);
        QCOMPARE(b->auditLog().first().toMap().value("target").toString(), QStringLiteral("删掉.txt"));
        QVERIFY(!QFile::exists(hub_.blobPath(lib, drop)));
    }

    void verifyFindsDamageOnTheHubDisk() {
        const Account admin = http_->registerAccount("admin-pass");
        const QString lib = http_->createLibrary(admin, "自检库");
        const QString changed = http_->uploadFile(admin, lib, "改过.bin", patternBytes(5000, 1));
        const QString missing = http_->uploadFile(admin, lib, "丢了.bin", patternBytes(3000, 2));
        http_->uploadFile(admin, lib, "完好.bin", patternBytes(4000, 3));
        auto b = bridgeIn(admin.number, "admin-pass", lib);
        QVERIFY(b);

        QSignalSpy verified(b.get(), &HubBridge::verifyFinished);
        QVERIFY(waitFor(b.get(), &HubBridge::verifyFinished, 1, [&] { b->verifyLibrary(); }));
        QCOMPARE(verified.at(0).at(0).toBool(), true);
        QCOMPARE(verified.at(0).at(1).toString(), QStringLiteral("库内密文与索引一致，未发现损坏。"));
        QVERIFY(!b->busy());

        // One byte flipped (same size) and one file gone.
        QByteArray bytes = readAll(hub_.blobPath(lib, changed));
        QCOMPARE(bytes.size(), 5000);
        bytes[2500] = static_cast<char>(bytes[2500] ^ 0x01);
        QVERIFY(writeFile(hub_.blobPath(lib, changed), bytes));
        QVERIFY(QFile::remove(hub_.blobPath(lib, missing)));

        verified.clear();
        QVERIFY(waitFor(b.get(), &HubBridge::verifyFinished, 1, [&] { b->verifyLibrary(); }));
        QCOMPARE(verified.at(0).at(0).toBool(), false);
        const QStringList lines = verified.at(0).at(1).toString().split('\n');
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.filter(QStringLiteral("改过.bin")).size() == 1, qPrintable(lines.join(" | ")));
        QVERIFY2(lines.filter(QStringLiteral("丢了.bin")).size() == 1, qPrintable(lines.join(" | ")));
        QVERIFY(lines.filter(QStringLiteral("完好.bin")).isEmpty());
        QVERIFY(!b->busy());
    }
};

KESTRO_HUB_TEST_MAIN(TestHubLibrary)
#include "library_test.moc"
