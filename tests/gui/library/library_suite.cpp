// The library page's Qt Quick Test suite: its library client and Hub stand-in.
// Real documents of module "Kestro", a real HubBridge on a throwaway
// settings file, and the Hub stand-in started on a free loopback port.
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

#include "hub/hub_bridge.h"
#include "library_fixture.h"
#include "testkit.h"
#include "tests/gui/shared/gui_suite.h"

class LibrarySuite : public GuiSuite {
public:
    LibrarySuite() {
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

    void start() override {
        if (!hub_.start()) qFatal("the Hub stand-in does not start (run under scripts/netns-run)");
        const QString settings = home_.filePath(QStringLiteral("hub.ini"));
        {
            QSettings s(settings, QSettings::IniFormat);
            s.setValue("hub/url", hub_.url());
        }
        bridge_ = std::make_unique<HubBridge>(HubStorage{settings, nullptr});
        fixture_ = std::make_unique<LibraryFixture>(&hub_, bridge_.get(), home_.filePath(QStringLiteral("scratch")));
    }

    std::vector<std::pair<QString, QObject*>> published() const override {
        return {{QStringLiteral("Hub"), bridge_.get()}, {QStringLiteral("Fixture"), fixture_.get()}};
    }

    void stop() override {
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

std::unique_ptr<GuiSuite> makeGuiSuite() { return std::make_unique<LibrarySuite>(); }
