// Qt Quick Test program of the library page: real documents of module
// "Kestro", a real HubBridge on a throwaway settings file, and the Hub
// stand-in started on a free loopback port.
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QSettings>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <memory>

#include "hub/hub_bridge.h"
#include "library_fixture.h"
#include "testkit.h"

Q_IMPORT_QML_PLUGIN(KestroPlugin)

class Setup : public QObject {
    Q_OBJECT

public:
    Setup() {
        // The bridge's settings and the download folder live in a throwaway
        // home; set before the application exists.
        qputenv("HOME", home_.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", home_.filePath(".config").toUtf8());
        qputenv("XDG_DATA_HOME", home_.filePath(".local/share").toUtf8());
        qputenv("XDG_CACHE_HOME", home_.filePath(".cache").toUtf8());
        for (const char* name : {"KESTRO_HUB_URL", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
            qunsetenv(name);
        }
    }

public slots:
    void applicationAvailable() {
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        if (!hub_.start()) qFatal("the Hub stand-in does not start (run under scripts/netns-run)");
        const QString settings = home_.filePath(QStringLiteral("hub.ini"));
        {
            QSettings s(settings, QSettings::IniFormat);
            s.setValue("hub/url", hub_.url());
        }
        bridge_ = std::make_unique<HubBridge>(HubStorage{settings, nullptr});
        fixture_ = std::make_unique<LibraryFixture>(&hub_, bridge_.get(), home_.filePath(QStringLiteral("scratch")));
    }

    void qmlEngineAvailable(QQmlEngine* engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        engine->rootContext()->setContextProperty(QStringLiteral("Hub"), bridge_.get());
        engine->rootContext()->setContextProperty(QStringLiteral("Fixture"), fixture_.get());
    }

    void cleanupTestCase() {
        fixture_.reset();
        bridge_.reset();
        hub_.stop();
    }

private:
    QTemporaryDir home_;
    hubtest::Standin hub_;
    std::unique_ptr<HubBridge> bridge_;
    std::unique_ptr<LibraryFixture> fixture_;
};

QUICK_TEST_MAIN_WITH_SETUP(kestro_gui_library, Setup)

#include "main.moc"
