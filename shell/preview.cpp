// Preview mode (see preview.h).
#include "shell/preview.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPointer>
#include <QProcessEnvironment>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QTimer>

#include <memory>

namespace {

// Shot k is staged at 1200 + 900k ms and grabbed 450 ms later, halfway to the next scene, so the
// window has time to redraw. The ninth shot (k = 8) is grabbed at 8850 ms. The exit time is fixed,
// not derived from the list: a twelfth shot would still fit at 11550 ms, a thirteenth at 12450 ms
// would not.
constexpr int kFirstSceneMs = 1200;
constexpr int kStepMs = 900;
constexpr int kCaptureAfterSceneMs = 450;
constexpr int kExitMs = 11700;

void invoke(QObject* target, const char* method)
{
    if (target)
        QMetaObject::invokeMethod(target, method);
}

void sceneStep(QQuickWindow* window, QObject* theme, QObject* pages, const PreviewShot& shot)
{
    if (theme)
        theme->setProperty("mode", shot.mode);
    if (pages)
        pages->setProperty("currentIndex", shot.page);
    QObject* chatPage = window->findChild<QObject*>(QStringLiteral("chatPage"));
    QObject* libraryPage = window->findChild<QObject*>(QStringLiteral("libraryPage"));
    // Without the chat page the theme and page set above still apply, but no dialog is closed or
    // opened; the capture runs regardless.
    if (!chatPage)
        return;
    // All shots share one window, so a dialog opened for the previous shot has to be closed before
    // this scene opens its own.
    invoke(window, "closeDialogs");
    invoke(chatPage, "closeDialogs");
    invoke(libraryPage, "closeDialogs");
    switch (shot.action) {
    case 1: invoke(chatPage, "openAddFriend"); break;
    case 2: invoke(chatPage, "openMyProfile"); break;
    case 3: invoke(window, "openDirectSend"); break;
    default: break;
    }
}

void captureStep(QQuickWindow* window, const QString& dir, const PreviewShot& shot)
{
    const QImage image = window->grabWindow();
    const QString path = QDir(dir).filePath(QLatin1String(shot.name) + QStringLiteral(".png"));
    // A failed grab or save only logs a warning; the later shots have their own timers and still
    // run.
    if (!image.isNull() && image.save(path))
        qInfo("预览模式：已保存 %s（%dx%d）", qUtf8Printable(path), image.width(), image.height());
    else
        qWarning("预览模式：保存失败 %s", qUtf8Printable(path));
}

}  // namespace

// Qt 6.4 has no lookup of a QML-defined singleton by module and name, so a
// throw-away object of the module hands it over.
QObject* themeSingleton(QQmlEngine& engine)
{
    QQmlComponent probe(&engine);
    probe.setData("import QtQml\nimport Kestro\nQtObject { readonly property QtObject theme: Theme }\n", QUrl());
    // The holder is destroyed on return, while the singleton it pointed to lives on in the engine.
    // A failed import makes create() return null, and so does this function.
    std::unique_ptr<QObject> holder(probe.create());
    return holder ? holder->property("theme").value<QObject*>() : nullptr;
}

void renderPreviewShots(QQmlApplicationEngine& engine)
{
    const QList<QObject*> roots = engine.rootObjects();
    QQuickWindow* window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
    if (!window) {
        qWarning("预览模式：未取到根窗口，放弃截图");
        return;
    }
    const QString dir = qEnvironmentVariable("KESTRO_PREVIEW_DIR");
    QDir().mkpath(dir);
    // KESTRO_PREVIEW_SIZE=WxH takes the shots at that size instead (the
    // minimum size is where layouts run out of room).
    const QStringList size = qEnvironmentVariable("KESTRO_PREVIEW_SIZE").split(QLatin1Char('x'));
    // "800x600" splits into two positive numbers and resizes; an unset variable gives one empty
    // part, and non-numeric text converts to 0, so both keep the current size.
    if (size.size() == 2 && size[0].toInt() > 0 && size[1].toInt() > 0)
        window->resize(size[0].toInt(), size[1].toInt());

    QObject* theme = themeSingleton(engine);
    if (!theme)
        qWarning("预览模式：未取到 Theme 单例，主题不会切换");
    // Guarded: the singleton and the stack belong to the engine, not to us.
    const QPointer<QObject> themeRef(theme);
    const QPointer<QObject> pages(window->findChild<QObject*>(QStringLiteral("pages")));

    for (int k = 0; k < int(kPreviewShots.size()); ++k) {
        const PreviewShot shot = kPreviewShots[k];
        // The lambdas copy what they need because this function has returned by the time they
        // fire. With the window as context object, its destruction cancels the pending shots.
        QTimer::singleShot(kFirstSceneMs + kStepMs * k, window, [=] {
            sceneStep(window, themeRef.data(), pages.data(), shot);
        });
        QTimer::singleShot(kFirstSceneMs + kCaptureAfterSceneMs + kStepMs * k, window, [=] {
            captureStep(window, dir, shot);
        });
    }
    QTimer::singleShot(kExitMs, QCoreApplication::instance(), [] {
        qInfo("预览模式：截图完成，退出");
        QCoreApplication::quit();
    });
}
