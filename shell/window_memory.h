// What the window keeps between runs: its place and size, the last view and
// the theme, and what closing it does while it receives. Kept in the
// program's per-user settings (or a file of a test's own).
#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QQuickWindow;
class QSettings;

class WindowMemory : public QObject {
    Q_OBJECT
    // What closing the window does while receiving: ask (0), keep receiving
    // in the tray (1) or quit (2). Changed by the close question and the
    // options dialog; stored at once.
    Q_PROPERTY(int closeAction READ closeAction WRITE setCloseAction NOTIFY closeActionChanged)

public:
    enum CloseAction { Ask = 0, KeepInTray = 1, Quit = 2 };

    // `settingsFile` empty: the program's per-user settings.
    explicit WindowMemory(const QString& settingsFile = QString(), QObject* parent = nullptr);
    ~WindowMemory() override;

    int closeAction() const { return closeAction_; }
    void setCloseAction(int action);

    // Puts the window where it was, as large as it was (kept within the
    // screens there are now), on the view it showed and in the theme it had.
    // `theme` is the Theme singleton (its "mode"); the view is the root's
    // "currentView".
    void restore(QQuickWindow* window, QObject* theme) const;
    // Remembers the same of the window as it is now.
    void remember(QQuickWindow* window, QObject* theme);

signals:
    void closeActionChanged();

private:
    std::unique_ptr<QSettings> settings_;
    int closeAction_ = Ask;
};
