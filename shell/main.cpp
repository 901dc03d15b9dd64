// The desktop program: sets up the application and its log, starts the engine
// bridge and the library client, publishes both to the documents and shows
// the main window of the module "Kestro".
#include "hub/hub_bridge.h"
#include "shell/kestro_bridge.h"
#include "shell/log_handler.h"
#include "shell/preview.h"
#include "shell/render_choice.h"
#include "shell/tray_icon.h"
#include "shell/window_memory.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlError>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTranslator>
#include <QtQml/qqmlextensionplugin.h>

#include <memory>

Q_IMPORT_QML_PLUGIN(KestroPlugin)

namespace {
constexpr const char* kAppVersion = "0.1.0-alpha.1";
constexpr int kReceivePort = 47811;

bool previewMode()
{
    return !qEnvironmentVariable("KESTRO_PREVIEW_DIR").isEmpty();
}
}  // namespace

int main(int argc, char* argv[])
{
    qInstallMessageHandler(kestroLogHandler);
    auto app = std::make_unique<QGuiApplication>(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Kestro"));
    QGuiApplication::setApplicationName(QStringLiteral("Kestro"));
    QGuiApplication::setApplicationVersion(QString::fromLatin1(kAppVersion));
    qInfo("Kestro 客户端启动，版本 %s", kAppVersion);

    auto* translator = new QTranslator(app.get());
    bool translated = false;
    for (const char* candidate : {":/i18n/qtbase_zh_CN.qm", ":/qt/qml/Kestro/i18n/qtbase_zh_CN.qm"}) {
        if (translator->load(QString::fromLatin1(candidate))) {
            QGuiApplication::installTranslator(translator);
            translated = true;
            break;
        }
    }
    if (!translated)
        qWarning("Qt 中文翻译加载失败，内置按钮将显示英文");

    QQuickStyle::setStyle(QStringLiteral("Basic"));
    preferSoftwareRendererWithoutGpu();

    auto bridge = std::make_unique<KestroBridge>();
    bool started = false;
    if (previewMode()) {
        const QString root = qEnvironmentVariable("KESTRO_DATA_ROOT");
        if (!root.isEmpty())
            started = bridge->initializeWithDataRoot(root);
    }
    if (!started && !bridge->initialize()) {
        qCritical("Kestro 内核初始化失败：%s", qUtf8Printable(bridge->lastError()));
        bridge.reset();
        app.reset();
        return 1;
    }
    bridge->startReceiving(kReceivePort);
    if (previewMode()) {
        const QVariantList friends = bridge->friends();
        if (!friends.isEmpty())
            bridge->openChat(friends.first().toMap().value(QStringLiteral("device_id")).toString());
    }

    auto hub = std::make_unique<HubBridge>();
    auto memory = std::make_unique<WindowMemory>();

    auto engine = std::make_unique<QQmlApplicationEngine>();
    // Qt 6.4 does not search the module resources' root by itself.
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->addImageProvider(QStringLiteral("tray"), new TrayIconProvider);  // owned by the engine
    engine->rootContext()->setContextProperty(QStringLiteral("Kestro"), bridge.get());
    engine->rootContext()->setContextProperty(QStringLiteral("Hub"), hub.get());
    engine->rootContext()->setContextProperty(QStringLiteral("Memory"), memory.get());
    QObject::connect(engine.get(), &QQmlEngine::warnings, app.get(), [](const QList<QQmlError>& errors) {
        for (const QQmlError& error : errors)
            qWarning("QML：%s", qUtf8Printable(error.toString()));
    });
    QObject::connect(engine.get(), &QQmlApplicationEngine::objectCreationFailed, app.get(),
                     [] { QCoreApplication::exit(-1); }, Qt::QueuedConnection);
    // Loaded through the module import, not by file URL, so that the module's
    // plugin and its singletons are registered as the documents expect.
    engine->loadData(QByteArrayLiteral("import Kestro\nMain {}\n"));
    if (engine->rootObjects().isEmpty()) {
        qCritical("QML 界面加载失败（未创建根对象），请查看上方 QML 告警");
        return 1;
    }
    if (previewMode()) {
        renderPreviewShots(*engine);
    } else if (auto* window = qobject_cast<QQuickWindow*>(engine->rootObjects().first())) {
        // Preview shots are taken as the table says, never as a person left
        // the window; everywhere else the window comes back as it was.
        QObject* theme = themeSingleton(*engine);
        memory->restore(window, theme);
        QObject::connect(app.get(), &QGuiApplication::aboutToQuit, window,
                         [&memory, window, theme] { memory->remember(window, theme); });
    }

    const int code = QGuiApplication::exec();
    // The documents go first: they still hold bindings on both bridges.
    engine.reset();
    memory.reset();
    hub.reset();
    bridge.reset();
    return code;
}
