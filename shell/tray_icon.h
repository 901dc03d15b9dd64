// The tray's picture: the brand mark with the unread count in a badge,
// published to the documents as "image://tray/<count>". Where the desktop
// shows no picture of its own, the tray's tooltip still names the count.
#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QSize>
#include <QString>

// What the badge says: the count up to 99, then "99+"; empty for none.
QString trayBadgeText(int count);

// The brand mark `side` pixels square, with the badge in its top right
// corner when `count` is above 0.
QImage trayIconImage(int count, int side);

class TrayIconProvider : public QQuickImageProvider {
public:
    // Tray icons are drawn at 16 to 32 pixels; 64 leaves the platform
    // room to scale down for its own size and density.
    static constexpr int kDefaultSide = 64;

    TrayIconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

    // `id` is the unread count; anything not a number counts as 0.
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};
