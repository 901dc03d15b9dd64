// Drawing the tray's picture: the brand mark and the unread badge.
#include "shell/tray_icon.h"

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>

namespace {

// The brand mark of module "Kestro" (its resources are in every program
// that shows the window).
const QString kBrandMark = QStringLiteral(":/qt/qml/Kestro/resources/brand-mark.svg");

// The light theme's danger colour: a badge reads as "something waits" on
// the light and the dark taskbars alike.
const QColor kBadgeFill(0xc0, 0x2f, 0x2a);

}  // namespace

QString trayBadgeText(int count) {
    if (count <= 0) return {};
    return count > 99 ? QStringLiteral("99+") : QString::number(count);
}

QImage trayIconImage(int count, int side) {
    side = std::max(side, 16);
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer mark(kBrandMark);
    mark.render(&painter, QRectF(0, 0, side, side));

    const QString text = trayBadgeText(count);
    if (text.isEmpty()) return image;
    // At 16 to 24 pixels only a large badge stays readable: it covers the
    // top right of the mark, over more than half its height.
    const qreal height = side * 0.58;
    QFont font;
    font.setBold(true);
    font.setPixelSize(std::max(1, qRound(height * 0.72)));
    // "99+" would be wider than the mark allows: its letters shrink instead.
    const qreal maxWidth = side * 0.9;
    qreal textWidth = QFontMetricsF(font).horizontalAdvance(text);
    const qreal room = maxWidth - height * 0.4;
    if (textWidth > room) {
        font.setPixelSize(std::max(1, qRound(font.pixelSize() * room / textWidth)));
        textWidth = QFontMetricsF(font).horizontalAdvance(text);
    }
    const qreal width = std::max(height, textWidth + height * 0.4);
    const QRectF badge(side - width, 0, width, height);
    // A ring in the mark's own white keeps the badge apart from the mark
    // and from a red taskbar.
    const qreal ring = std::max<qreal>(1.0, side / 32.0);
    painter.setPen(QPen(Qt::white, ring));
    painter.setBrush(kBadgeFill);
    painter.drawRoundedRect(badge.adjusted(ring / 2, ring / 2, -ring / 2, -ring / 2), height / 2, height / 2);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(badge, Qt::AlignCenter, text);
    return image;
}

QImage TrayIconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    const int side = requestedSize.isValid() && requestedSize.width() > 0
                         ? std::max(requestedSize.width(), requestedSize.height())
                         : kDefaultSide;
    QImage image = trayIconImage(id.toInt(), side);
    if (size != nullptr) *size = image.size();
    return image;
}
