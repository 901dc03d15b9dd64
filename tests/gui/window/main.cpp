// Qt Quick Test program of the main window: the real documents of module
// "Kestro" over a real KestroBridge on a seeded temporary data root.
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <sched.h>

#include <cstdlib>
#include <memory>

#include "hub/hub_bridge.h"
#include "shell/kestro_bridge.h"
#include "window_fixture.h"

Q_IMPORT_QML_PLUGIN(KestroPlugin)

class Setup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() {
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        // A namespace of this process's own under the one of scripts/netns-run:
        // the suite listens on 47811 and runs peers on fixed ports, beside
        // other suites that ctest runs at the same time.
        if (qEnvironmentVariable("KESTRO_IN_NETNS") == QLatin1String("1")) {
            if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0)
                qFatal("cannot make a network namespace of the suite's own");
        }
        fixture_ = std::make_unique<WindowFixture>(scratch_.path());
        const QString root = scratch_.path() + QStringLiteral("/data-root");
        if (!fixture_->seed(root)) qFatal("cannot seed the data root");
        bridge_ = std::make_unique<KestroBridge>();
        if (!bridge_->initializeWithDataRoot(root)) qFatal("the bridge cannot start on %s", qPrintable(root));
        // The library client on settings of its own, never the user's.
        hub_ = std::make_unique<HubBridge>(HubStorage{scratch_.path() + QStringLiteral("/hub.ini"), nullptr});
    }

    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("Kestro"), bridge_.get());
        engine->rootContext()->setContextProperty(QStringLiteral("Hub"), hub_.get());
        engine->rootContext()->setContextProperty(QStringLiteral("Fixture"), fixture_.get());
    }

    void cleanupTestCase() {
        fixture_.reset();
        hub_.reset();
        bridge_.reset();
    }

private:
    QTemporaryDir scratch_;
    std::unique_ptr<WindowFixture> fixture_;
    std::unique_ptr<KestroBridge> bridge_;
    std::unique_ptr<HubBridge> hub_;
};

QUICK_TEST_MAIN_WITH_SETUP(kestro_gui_window, Setup)

#include "main.moc"
