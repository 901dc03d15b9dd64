// The one entry (main) of every Qt Quick Test suite of the window.
// Module "Kestro", the Basic style, and the suite's objects published to
// its documents.
#include "tests/gui/shared/gui_suite.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <memory>

Q_IMPORT_QML_PLUGIN(KestroPlugin)

class GuiSuiteSetup : public QObject {
    Q_OBJECT

public:
    GuiSuiteSetup() : suite_(makeGuiSuite()) {}

public slots:
    void applicationAvailable() {
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        suite_->start();
    }

    void qmlEngineAvailable(QQmlEngine* engine) {
        // Qt 6.4 does not search the module resources' root by itself.
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        for (const auto& [name, object] : suite_->published()) engine->rootContext()->setContextProperty(name, object);
    }

    void cleanupTestCase() { suite_->stop(); }

private:
    std::unique_ptr<GuiSuite> suite_;
};

// KESTRO_GUI_SUITE is the suite's name (set by the build); one macro more,
// so that it is expanded before Qt Quick Test turns the name into text.
#define KESTRO_QUICK_TEST_MAIN(name) QUICK_TEST_MAIN_WITH_SETUP(name, GuiSuiteSetup)
KESTRO_QUICK_TEST_MAIN(KESTRO_GUI_SUITE)

#include "quick_test_main.moc"
