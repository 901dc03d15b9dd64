// The Qt Quick Test suite for texts from outside: hostile names on a data root.
// The real window over a real KestroBridge whose data root holds friends,
// messages and files with hostile names.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>

#include "hub/hub_bridge.h"
#include "shell/kestro_bridge.h"
#include "tests/gui/shared/gui_suite.h"

namespace {

// Seeds a data root with awkward texts and hands the same texts to the documents, so that a case
// can compare what is shown with what was stored. Hostile keeps them in one table by key and
// writes friends.txt and chat.log from it. Names, addresses and message texts are stored as the
// hex of their UTF-8 bytes, so no character in them can break the tab-separated lines.
// PlainTextSuite seeds first, then starts the bridge on that root and publishes bridge, library
// client and table.
QString hex(const QString& text) { return QString::fromLatin1(text.toUtf8().toHex()); }

}  // namespace

// The hostile texts and the data root that holds them.
class Hostile : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    explicit Hostile(QString scratch) : scratch_(std::move(scratch)) {
        // Keys follow a pattern that seed relies on: a friend's name under its key, its device id
        // under the key plus "Id". A "Shown" entry is the same text without its direction
        // controls. The long name is 10000 characters of three UTF-8 bytes each, so 60000 hex
        // digits on disk.
        texts_ = {
            {QStringLiteral("markup"), QStringLiteral("<font size=7>老板</font>")},
            {QStringLiteral("image"), QStringLiteral("<img src=\"http://127.0.0.1:9/x.png\">王")},
            // Shown reversed this reads "abcexe.pdf".
            {QStringLiteral("bidi"), QStringLiteral("abc\u202Efdp.exe")},
            {QStringLiteral("bidiShown"), QStringLiteral("abcfdp.exe")},
            {QStringLiteral("long"), QString(10000, QChar(0x957F))},
            {QStringLiteral("message"), QStringLiteral("<b>粗体</b><font size=7>大字</font>")},
            {QStringLiteral("notice"), QStringLiteral("<img src=http://127.0.0.1:9/n.png>系统提示")},
            {QStringLiteral("fileMarkup"), QStringLiteral("<font size=7>报告</font>.pdf")},
            {QStringLiteral("fileBidi"), QStringLiteral("invoice\u2067\u202Efdp.exe")},
            {QStringLiteral("fileBidiShown"), QStringLiteral("invoicefdp.exe")},
            {QStringLiteral("markupId"), QStringLiteral("a1000000000000000000000000000001")},
            {QStringLiteral("imageId"), QStringLiteral("a2000000000000000000000000000002")},
            {QStringLiteral("bidiId"), QStringLiteral("a3000000000000000000000000000003")},
            {QStringLiteral("longId"), QStringLiteral("a4000000000000000000000000000004")},
        };
    }

    QVariantMap texts() const { return texts_; }

    // Writes both files afresh, and gives false when the folder or either file cannot be made. The
    // files close as the method returns, so their content is complete before the bridge opens the
    // root.
    bool seed(const QString& root) {
        const QString social = root + QStringLiteral("/.kestro/social");
        if (!QDir().mkpath(social)) return false;
        QFile friends(social + QStringLiteral("/friends.txt"));
        QFile chat(social + QStringLiteral("/chat.log"));
        if (!friends.open(QIODevice::WriteOnly) || !chat.open(QIODevice::WriteOnly)) return false;
        const char* who[] = {"markup", "image", "bidi", "long"};
        // Raised before each entry, so the eight entries get distinct, rising times ending in 001
        // to 008.
        qint64 ts = 1700000000000;
        for (const char* w : who) {
            const QString key = QString::fromLatin1(w);
            // The image friend carries its markup as the address too, so that field is covered as
            // well as the name.
            friends.write(QStringLiteral("%1\t%2\t%3\t%4\t1700000000000\n")
                              .arg(text(key + QStringLiteral("Id")), hex(text(key)),
                                   hex(key == QLatin1String("image") ? text(key) : QStringLiteral("127.0.0.1:1")),
                                   QString(64, QLatin1Char('0')))
                              .toUtf8());
            // Each friend's first message is its own name, which puts the hostile text into the
            // entry as well.
            chat.write(line(text(key + QStringLiteral("Id")), "peer", "text", "delivered", text(key), ++ts));
        }
        // The markup friend gets four more entries: a message, a notice and a file from the peer,
        // then a file sent from this side.
        const QString id = text(QStringLiteral("markupId"));
        chat.write(line(id, "peer", "text", "delivered", text(QStringLiteral("message")), ++ts));
        chat.write(line(id, "peer", "notice", "ok", text(QStringLiteral("notice")), ++ts));
        chat.write(line(id, "peer", "file", "delivered", text(QStringLiteral("fileMarkup")), ++ts));
        chat.write(line(id, "me", "file", "delivered", text(QStringLiteral("fileBidi")), ++ts));
        return true;
    }

private:
    // An unknown key gives an empty text and no error, so a misspelt key would seed an empty
    // field.
    QString text(const QString& key) const { return texts_.value(key).toString(); }
    static QByteArray line(const QString& id, const char* side, const char* kind, const char* state,
                           const QString& text, qint64 ts) {
        // The five texts are filled in together and the time afterwards into the one marker left;
        // hex digits hold no percent sign that the second step could mistake for a marker.
        return QStringLiteral("%1\t%2\t%3\t%4\t%5\t%6\n")
            .arg(id, QLatin1String(side), QLatin1String(kind), QLatin1String(state), hex(text))
            .arg(ts)
            .toUtf8();
    }

    QString scratch_;
    QVariantMap texts_;
};

class PlainTextSuite : public GuiSuite {
public:
    void start() override {
        hostile_ = std::make_unique<Hostile>(scratch_.path());
        const QString root = scratch_.path() + QStringLiteral("/data-root");
        if (!hostile_->seed(root)) qFatal("cannot seed the data root");
        bridge_ = std::make_unique<KestroBridge>();
        if (!bridge_->initializeWithDataRoot(root)) qFatal("the bridge cannot start on %s", qPrintable(root));
        // The library client gets a settings file inside the scratch folder, apart from the user's
        // own.
        hub_ = std::make_unique<HubBridge>(HubStorage{scratch_.path() + QStringLiteral("/hub.ini"), nullptr});
    }

    // Raw pointers, valid only between start and stop.
    std::vector<std::pair<QString, QObject*>> published() const override {
        return {{QStringLiteral("Kestro"), bridge_.get()},
                {QStringLiteral("Hub"), hub_.get()},
                {QStringLiteral("Hostile"), hostile_.get()}};
    }

    void stop() override {
        hostile_.reset();
        hub_.reset();
        bridge_.reset();
    }

private:
    // Declared first and so destroyed last: the folder is removed only after the objects that use
    // it are gone.
    QTemporaryDir scratch_;
    std::unique_ptr<Hostile> hostile_;
    std::unique_ptr<KestroBridge> bridge_;
    std::unique_ptr<HubBridge> hub_;
};

std::unique_ptr<GuiSuite> makeGuiSuite() { return std::make_unique<PlainTextSuite>(); }

#include "plain_text_suite.moc"
