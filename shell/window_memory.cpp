// The window's memory between runs (see window_memory.h).
#include "shell/window_memory.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QRect>
#include <QScreen>
#include <QSettings>

namespace {

const QString kGeometry = QStringLiteral("window/geometry");
const QString kMaximized = QStringLiteral("window/maximized");
const QString kView = QStringLiteral("window/view");
const QString kTheme = QStringLiteral("window/theme");
const QString kCloseAction = QStringLiteral("window/closeAction");

// Whether enough of `rect` lies on a screen for the person to grab it: a
// screen that was unplugged since must not leave the window out of reach.
bool reachable(const QRect& rect) {
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect shared = screen->availableGeometry().intersected(rect);
        if (shared.width() >= 120 && shared.height() >= 60) return true;
    }
    return false;
}

}  // namespace

WindowMemory::WindowMemory(const QString& settingsFile, QObject* parent)
    : QObject(parent),
      settings_(settingsFile.isEmpty() ? std::make_unique<QSettings>()
                                       : std::make_unique<QSettings>(settingsFile, QSettings::IniFormat)) {
    const int stored = settings_->value(kCloseAction, Ask).toInt();
    closeAction_ = (stored >= Ask && stored <= Quit) ? stored : Ask;
}

WindowMemory::~WindowMemory() = default;

void WindowMemory::setCloseAction(int action) {
    if (action < Ask || action > Quit || action == closeAction_) return;
    closeAction_ = action;
    settings_->setValue(kCloseAction, action);
    settings_->sync();
    emit closeActionChanged();
}

void WindowMemory::restore(QQuickWindow* window, QObject* theme) const {
    if (window == nullptr) return;
    const QRect geometry = settings_->value(kGeometry).toRect();
    if (geometry.isValid() && reachable(geometry)) {
        const QSize least = window->minimumSize();
        window->setGeometry(QRect(geometry.topLeft(), geometry.size().expandedTo(least)));
    }
    if (settings_->value(kMaximized, false).toBool()) window->showMaximized();
    const QVariant view = settings_->value(kView);
    if (view.isValid()) {
        const int v = view.toInt();
        if (v >= 0 && v <= 2) window->setProperty("currentView", v);
    }
    const QVariant mode = settings_->value(kTheme);
    if (theme != nullptr && mode.isValid()) {
        const int m = mode.toInt();
        if (m >= 0 && m <= 2) theme->setProperty("mode", m);
    }
}

void WindowMemory::remember(QQuickWindow* window, QObject* theme) {
    if (window == nullptr) return;
    const bool maximized = window->visibility() == QWindow::Maximized;
    settings_->setValue(kMaximized, maximized);
    // A maximised or hidden window keeps the place it had before.
    if (!maximized && window->visibility() != QWindow::Minimized && window->isVisible())
        settings_->setValue(kGeometry, window->geometry());
    settings_->setValue(kView, window->property("currentView").toInt());
    if (theme != nullptr) settings_->setValue(kTheme, theme->property("mode").toInt());
    settings_->sync();
}
