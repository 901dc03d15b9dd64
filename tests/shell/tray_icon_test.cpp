// The tray's picture: the brand mark alone without unread messages, and
// with a badge that names the count, in the size the platform asks for.
#include "shell/tray_icon.h"

#include <QGuiApplication>
#include <QtTest>

#include <optional>

namespace {

bool isBadgeRed(QRgb p) { return qRed(p) > 150 && qGreen(p) < 90 && qBlue(p) < 90 && qAlpha(p) == 255; }

// The leftmost column of the top half where the badge's red shows, if any.
std::optional<int> badgeLeft(const QImage& image) {
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height() / 2; ++y) {
            if (isBadgeRed(image.pixel(x, y))) return x;
        }
    }
    return std::nullopt;
}

}  // namespace

class TrayIconTest : public QObject {
    Q_OBJECT

private slots:
    void badgeText_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << 0 << QString();
        QTest::newRow("negative") << -3 << QString();
        QTest::newRow("one") << 1 << QStringLiteral("1");
        QTest::newRow("largest shown") << 99 << QStringLiteral("99");
        QTest::newRow("beyond") << 100 << QStringLiteral("99+");
    }
    void badgeText() {
        QFETCH(int, count);
        QFETCH(QString, text);
        QCOMPARE(trayBadgeText(count), text);
    }

    // No unread message: the mark as it is. Unread ones: a badge over its top
    // right, the rest of the mark untouched; "99+" takes more room than "3".
    void badgeSitsOnTheMark() {
        const QImage plain = trayIconImage(0, 64);
        QCOMPARE(plain.size(), QSize(64, 64));
        QVERIFY(!badgeLeft(plain).has_value());
        // The mark was drawn: its blue fills the middle.
        QVERIFY(qBlue(plain.pixel(8, 56)) > 180 && qRed(plain.pixel(8, 56)) < 80);

        const QImage three = trayIconImage(3, 64);
        const std::optional<int> left3 = badgeLeft(three);
        QVERIFY(left3.has_value());
        QVERIFY2(*left3 >= 64 / 3, "a one-digit badge stays in the right part");
        for (int y = 40; y < 64; ++y) {
            for (int x = 0; x < 30; ++x) QCOMPARE(three.pixel(x, y), plain.pixel(x, y));
        }
        const std::optional<int> left150 = badgeLeft(trayIconImage(150, 64));
        QVERIFY(left150.has_value());
        QVERIFY2(*left150 < *left3, "\"99+\" is wider than \"3\"");
        QVERIFY2(*left150 >= 0, "and still inside the picture");
    }

    void providerTakesTheCountAndTheSize() {
        TrayIconProvider provider;
        QSize size;
        const QImage small = provider.requestImage(QStringLiteral("7"), &size, QSize(32, 32));
        QCOMPARE(size, QSize(32, 32));
        QCOMPARE(small, trayIconImage(7, 32));
        const QImage standard = provider.requestImage(QStringLiteral("2"), &size, QSize());
        QCOMPARE(size, QSize(TrayIconProvider::kDefaultSide, TrayIconProvider::kDefaultSide));
        QVERIFY(badgeLeft(standard).has_value());
        // Whatever is not a count shows the mark alone.
        QCOMPARE(provider.requestImage(QStringLiteral("x"), &size, QSize(32, 32)), trayIconImage(0, 32));
    }
};

QTEST_MAIN(TrayIconTest)
#include "tray_icon_test.moc"
