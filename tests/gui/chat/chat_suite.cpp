// The conversation page's Qt Quick Test suite: its bridge, data root and peers.
// Real documents of module "Kestro", a real KestroBridge on a temporary data
// root, real peers.
//
// KESTRO_CHAT_FIXTURE=list seeds the data root with four friends whose last
// entries are at fixed times (the order and search cases); otherwise the root
// starts empty and the bridge receives on loopback for the kestro-cli peer.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sched.h>

#include <cstdlib>
#include <memory>

#include "chat_harness.h"
#include "shell/kestro_bridge.h"
#include "tests/gui/shared/gui_suite.h"

namespace {

constexpr int kBridgePort = 47811;

QString hex(const QString& text) { return QString::fromLatin1(text.toUtf8().toHex()); }

// Four friends with last entries at 5, 9, none and 9 milliseconds; device
// ids chosen so that one fingerprint holds "AB" in upper case.
bool seedListFixture(const QString& root) {
    const QString social = root + QStringLiteral("/.kestro/social");
    if (!QDir().mkpath(social)) return false;
    struct Seed {
        const char* id;
        const char* name;
        int ts;  // -1: no entry
    };
    const Seed seeds[] = {
        {"11111111111111111111111111111111", "delta", 5},
        {"22222222222222222222222222222222", "charlie", 9},
        {"ABCD0000000000000000000000000000", "echo", -1},
        {"33333333333333333333333333333333", "abc", 9},
    };
    QFile friends(social + QStringLiteral("/friends.txt"));
    QFile chat(social + QStringLiteral("/chat.log"));
    if (!friends.open(QIODevice::WriteOnly) || !chat.open(QIODevice::WriteOnly)) return false;
    friends.write("# Kestro 好友簿：设备标识 / 显示名 / 最近地址 / 身份公钥 / 配对时间\n");
    for (const auto& s : seeds) {
        const QString line = QStringLiteral("%1\t%2\t%3\t%4\t1700000000000\n")
                                 .arg(QLatin1String(s.id), hex(QString::fromUtf8(s.name)),
                                      hex(QStringLiteral("127.0.0.1:1")), QString(64, QLatin1Char('0')));
        friends.write(line.toUtf8());
        if (s.ts >= 0) {
            chat.write(QStringLiteral("%1\tpeer\ttext\tok\t%2\t%3\n")
                           .arg(QLatin1String(s.id), hex(QStringLiteral("hi %1").arg(QString::fromUtf8(s.name))))
                           .arg(s.ts)
                           .toUtf8());
        }
    }
    return true;
}

}  // namespace

class ChatSuite : public GuiSuite {
public:
    void start() override {
        // A namespace of this process's own under the one of scripts/netns-run,
        // so that the LAN case may reroute multicast without touching other
        // suites that run beside it.
        if (qEnvironmentVariable("KESTRO_IN_NETNS") == QLatin1String("1") && ::unshare(CLONE_NEWNET) == 0) {
            std::system("ip link set lo up; ip link set lo multicast on; "
                        "ip route add 224.0.0.0/4 dev lo >/dev/null 2>&1");
        }
        const QString root = scratch_.path() + QStringLiteral("/data-root");
        const bool listFixture = qEnvironmentVariable("KESTRO_CHAT_FIXTURE") == QLatin1String("list");
        if (listFixture && !seedListFixture(root)) qFatal("cannot seed the data root");
        bridge_ = std::make_unique<KestroBridge>();
        if (!bridge_->initializeWithDataRoot(root)) qFatal("the bridge cannot start on %s", qPrintable(root));
        if (!listFixture && qEnvironmentVariable("KESTRO_IN_NETNS") == QLatin1String("1")) {
            bridge_->setDisplayName(QStringLiteral("这边的电脑"));
            bridge_->startReceiving(kBridgePort);
        }
        harness_ = std::make_unique<ChatHarness>(bridge_.get(), scratch_.path());
    }

    std::vector<std::pair<QString, QObject*>> published() const override {
        return {{QStringLiteral("Kestro"), bridge_.get()}, {QStringLiteral("Harness"), harness_.get()}};
    }

    void stop() override {
        harness_.reset();
        bridge_.reset();
    }

private:
    QTemporaryDir scratch_;
    std::unique_ptr<KestroBridge> bridge_;
    std::unique_ptr<ChatHarness> harness_;
};

std::unique_ptr<GuiSuite> makeGuiSuite() { return std::make_unique<ChatSuite>(); }
