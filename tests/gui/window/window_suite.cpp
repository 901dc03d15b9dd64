// The main window's Qt Quick Test suite: its bridges, fixture, memory and data root.
// The real documents of module "Kestro" over a real KestroBridge on a seeded
// temporary data root.
#include <QTemporaryDir>

#include <sched.h>

#include <cstdlib>
#include <memory>

#include "hub/hub_bridge.h"
#include "shell/kestro_bridge.h"
#include "shell/window_memory.h"
#include "tests/gui/shared/gui_suite.h"
#include "window_fixture.h"

class WindowSuite : public GuiSuite {
public:
    void start() override {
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
        // What closing does while receiving, kept in a file of the suite's own.
        memory_ = std::make_unique<WindowMemory>(scratch_.path() + QStringLiteral("/window.ini"));
    }

    std::vector<std::pair<QString, QObject*>> published() const override {
        return {{QStringLiteral("Kestro"), bridge_.get()},
                {QStringLiteral("Hub"), hub_.get()},
                {QStringLiteral("Memory"), memory_.get()},
                {QStringLiteral("Fixture"), fixture_.get()}};
    }

    void stop() override {
        fixture_.reset();
        memory_.reset();
        hub_.reset();
        bridge_.reset();
    }

private:
    QTemporaryDir scratch_;
    std::unique_ptr<WindowFixture> fixture_;
    std::unique_ptr<KestroBridge> bridge_;
    std::unique_ptr<HubBridge> hub_;
    std::unique_ptr<WindowMemory> memory_;
};

std::unique_ptr<GuiSuite> makeGuiSuite() { return std::make_unique<WindowSuite>(); }
