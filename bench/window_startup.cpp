// Start-up figures of the desktop program: from process start to the main
// window's first frame, and resident memory once the window has idled. It
// runs the program's own start-up steps over the real bridges on a fresh data
// root (and settings of its own), so nothing of the user's is touched.
//   scripts/netns-run xvfb-run -a build/bench/bench_window_startup [idle seconds, default 5]
#include "hub/hub_bridge.h"
#include "shell/kestro_bridge.h"
#include "shell/render_choice.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <QtQml/qqmlextensionplugin.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(KestroPlugin)

namespace {

// Milliseconds since this process was started by the kernel (10 ms steps):
// includes loading the program and its libraries, as a person waits for it.
double msSinceProcessStart() {
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly)) return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const double startTicks = fields.value(19).toDouble();  // field 22: starttime
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double nowMs = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
    return nowMs - startTicks * 1000.0 / sysconf(_SC_CLK_TCK);
}

long residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

}  // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Kestro"));
    QGuiApplication::setApplicationName(QStringLiteral("Kestro"));
    const int idleSeconds = argc > 1 ? QByteArray(argv[1]).toInt() : 5;

    auto* translator = new QTranslator(&app);
    if (translator->load(QStringLiteral(":/i18n/qtbase_zh_CN.qm"))) QGuiApplication::installTranslator(translator);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    preferSoftwareRendererWithoutGpu();

    QTemporaryDir scratch;
    KestroBridge bridge;
    if (!bridge.initializeWithDataRoot(scratch.filePath(QStringLiteral("root")))) {
        std::fprintf(stderr, "engine: %s\n", qPrintable(bridge.lastError()));
        return 1;
    }
    bridge.startReceiving(47811);
    HubBridge hub(HubStorage{scratch.filePath(QStringLiteral("hub.ini")), nullptr});

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.rootContext()->setContextProperty(QStringLiteral("Kestro"), &bridge);
    engine.rootContext()->setContextProperty(QStringLiteral("Hub"), &hub);
    engine.loadData(QByteArrayLiteral("import Kestro\nMain {}\n"));
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    if (!window) return 1;

    double firstFrameMs = -1;
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&] {
        if (firstFrameMs >= 0) return;
        firstFrameMs = msSinceProcessStart();
        QTimer::singleShot(idleSeconds * 1000, &app, [&] {
            std::printf("first frame: %.0f ms after process start\n", firstFrameMs);
            std::printf("resident memory after %d s idle: %.1f MiB\n", idleSeconds, residentKiB() / 1024.0);
            QCoreApplication::quit();
        });
    });
    return QGuiApplication::exec();
}
