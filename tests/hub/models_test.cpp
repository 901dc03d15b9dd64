// HubListModel: a refresh changes only the rows that changed, and views see
// the Hub's keys as roles.
#include "hub/hub_list_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

namespace {

QVariantList files(const QStringList& names) {
    QVariantList out;
    for (const QString& n : names) out.append(QVariantMap{{"id", n}, {"name", n + ".txt"}, {"size", 1}});
    return out;
}

}  // namespace

class TestHubModels : public QObject {
    Q_OBJECT

private slots:
    void refreshTouchesOnlyChangedRows_data() {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<int>("inserted");
        QTest::addColumn<int>("removed");
        QTest::addColumn<int>("changed");
        QTest::newRow("same list") << QStringList{"a", "b"} << QStringList{"a", "b"} << 0 << 0 << 0;
        QTest::newRow("grows") << QStringList{"a"} << QStringList{"a", "b", "c"} << 2 << 0 << 0;
        QTest::newRow("shrinks and changes") << QStringList{"a", "b", "c"} << QStringList{"a", "x"} << 0 << 1 << 1;
        QTest::newRow("emptied") << QStringList{"a", "b"} << QStringList{} << 0 << 2 << 0;
        QTest::newRow("from empty") << QStringList{} << QStringList{"a"} << 1 << 0 << 0;
    }
    void refreshTouchesOnlyChangedRows() {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        QFETCH(int, inserted);
        QFETCH(int, removed);
        QFETCH(int, changed);
        HubListModel model({"id", "name", "size"});
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setItems(files(before));

        int insertedRows = 0, removedRows = 0, changedRows = 0;
        connect(&model, &QAbstractItemModel::rowsInserted, this,
                [&](const QModelIndex&, int first, int last) { insertedRows += last - first + 1; });
        connect(&model, &QAbstractItemModel::rowsRemoved, this,
                [&](const QModelIndex&, int first, int last) { removedRows += last - first + 1; });
        connect(&model, &QAbstractItemModel::dataChanged, this,
                [&](const QModelIndex& a, const QModelIndex& b) { changedRows += b.row() - a.row() + 1; });
        QSignalSpy count(&model, &HubListModel::countChanged);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

        model.setItems(files(after));
        QCOMPARE(insertedRows, inserted);
        QCOMPARE(removedRows, removed);
        QCOMPARE(changedRows, changed);
        QCOMPARE(reset.count(), 0);
        QCOMPARE(count.count(), before.size() == after.size() ? 0 : 1);
        QCOMPARE(model.items(), files(after));
        for (int row = 0; row < after.size(); ++row) {
            QCOMPARE(model.data(model.index(row), Qt::UserRole + 2).toString(), after[row] + ".txt");
        }
    }

    void rolesAreTheHubKeys() {
        HubListModel model({"number", "role"});
        const auto roles = model.roleNames();
        QCOMPARE(roles.value(Qt::UserRole), QByteArray("entry"));
        QCOMPARE(roles.value(Qt::UserRole + 1), QByteArray("number"));
        QCOMPARE(roles.value(Qt::UserRole + 2), QByteArray("role"));
        model.setItems({QVariantMap{{"number", "23456789"}}});
        QCOMPARE(model.data(model.index(0), Qt::UserRole + 1).toString(), QStringLiteral("23456789"));
        QVERIFY(!model.data(model.index(0), Qt::UserRole + 2).isValid());  // a key the Hub left out
        QCOMPARE(model.data(model.index(0), Qt::UserRole).toMap().value("number").toString(), QStringLiteral("23456789"));
    }
};

QTEST_GUILESS_MAIN(TestHubModels)
#include "models_test.moc"
