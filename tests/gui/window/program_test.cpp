// The program itself: its log lines (format, level words, whole lines under
// eight threads at once) and preview mode (nine pictures, then its own exit).
#include "shell/log_handler.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <sched.h>

#include <thread>
#include <vector>

namespace {

// The path provider takes no arguments, so a test hands it the path through this global and has to
// set it before its first write.
QString g_logPath;
QStringList testLogPath() { return {g_logPath}; }

// Drops one final newline before splitting, so "a\nb\n" gives two entries and not a third empty
// one. A file that cannot be opened gives no entries, while an empty file gives one empty entry.
QStringList linesOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QString text = QString::fromUtf8(file.readAll());
    if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    return text.split(QLatin1Char('\n'));
}

// Capture 1 is the level word and capture 2 the message. The lazy first group stops at the first
// "] ", so brackets later in a message stay in capture 2. Digits are checked for shape, not for
// being a real date.
const QRegularExpression kLine(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} \\[(.+?)\\] (.*)$"));

}  // namespace

class ProgramTest : public QObject {
    Q_OBJECT

private slots:
    void levelWordsAndLineFormat() {
        QTemporaryDir dir;
        g_logPath = dir.filePath(QStringLiteral("kestro.log"));
        KestroLogFile log(&testLogPath);
        log.write(QtDebugMsg, QStringLiteral("调试"));
        log.write(QtInfoMsg, QStringLiteral("消息"));
        log.write(QtWarningMsg, QStringLiteral("注意 a b"));
        log.write(QtCriticalMsg, QStringLiteral("出错"));
        // The log object is still alive here, so the read finds four lines only if write() leaves
        // nothing waiting in a buffer of its own.
        const QStringList lines = linesOf(g_logPath);
        QCOMPARE(lines.size(), 4);
        // Debug and info messages share one word, so the first two entries are equal on purpose.
        const char* words[] = {"信息", "信息", "警告", "严重"};
        const char* texts[] = {"调试", "消息", "注意 a b", "出错"};
        for (int i = 0; i < 4; ++i) {
            const auto m = kLine.match(lines[i]);
            QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
            QCOMPARE(m.captured(1), QString::fromUtf8(words[i]));
            QCOMPARE(m.captured(2), QString::fromUtf8(texts[i]));
        }
        QCOMPARE(kestroLogLevelWord(QtFatalMsg), QStringLiteral("致命"));
        // A fixed time lets the whole line be compared, including the zero padding (month 3
        // becomes 03) and the closing newline.
        const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7));
        QCOMPARE(kestroLogLine(when, QtWarningMsg, QStringLiteral("x")),
                 QStringLiteral("2026-03-04 05:06:07 [警告] x\n"));
    }

    // A second start appends: earlier lines stay.
    void reopeningAppends() {
        QTemporaryDir dir;
        g_logPath = dir.filePath(QStringLiteral("kestro.log"));
        // The temporary is destroyed at the end of the statement, so the next one opens the file
        // anew. Opening with truncation would leave one line instead of two.
        KestroLogFile(&testLogPath).write(QtInfoMsg, QStringLiteral("第一次"));
        KestroLogFile(&testLogPath).write(QtInfoMsg, QStringLiteral("第二次"));
        const QStringList lines = linesOf(g_logPath);
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].endsWith(QStringLiteral("第一次")));
        QVERIFY(lines[1].endsWith(QStringLiteral("第二次")));
    }

    // A folder that cannot be written is passed over for the next candidate,
    // and the log opens once one exists.
    void unwritableFolderFallsBack() {
        QTemporaryDir dir;
        g_logPath = dir.filePath(QStringLiteral("missing/kestro.log"));
        KestroLogFile log(&testLogPath);
        log.write(QtInfoMsg, QStringLiteral("丢失"));
        // An empty path means that no candidate has been opened yet.
        QVERIFY(log.path().isEmpty());
        // The folder appears between two writes on the same object, so the second write passes
        // only if opening is tried again after a failure.
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("missing"))));
        log.write(QtInfoMsg, QStringLiteral("留下"));
        QCOMPARE(log.path(), g_logPath);
        // One line, not two: the message written while no file was open is dropped, not kept for
        // later.
        QCOMPARE(linesOf(g_logPath).size(), 1);

        // The lambda below has no captures, so it can name this variable only because it is
        // static. The separate assignment gives it the current folder each time the test runs.
        static QString fallback;
        fallback = dir.filePath(QStringLiteral("data/kestro.log"));
        QDir().mkpath(dir.filePath(QStringLiteral("data")));
        // The proc file system refuses new folders even to root, so the first candidate fails
        // under any user. The unary plus turns the lambda into a plain function pointer.
        KestroLogFile second(+[]() -> QStringList { return {QStringLiteral("/proc/kestro-cannot-write/kestro.log"), fallback}; });
        second.write(QtWarningMsg, QStringLiteral("后备"));
        QCOMPARE(second.path(), fallback);
        // value(0) yields an empty string for an empty list, so a missing line fails the check
        // instead of reading out of range.
        QVERIFY(linesOf(fallback).value(0).endsWith(QStringLiteral("[警告] 后备")));
    }

    void eightThreadsWriteWholeLines() {
        QTemporaryDir dir;
        g_logPath = dir.filePath(QStringLiteral("kestro.log"));
        KestroLogFile log(&testLogPath);
        constexpr int kThreads = 8;
        constexpr int kLines = 2000;
        // Long lines make a torn write likely if writes were not serialised.
        const QString filler(300, QLatin1Char('x'));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is copied because the loop changes it while threads run. The rest is taken by
            // reference, which holds because the threads are joined before those locals go away.
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i)
                    log.write(QtInfoMsg, QStringLiteral("线程%1 第%2行 %3").arg(t).arg(i).arg(filler));
            });
        }
        for (auto& th : threads) th.join();

        const QStringList lines = linesOf(g_logPath);
        // Expects 8 * 2000 = 16000 lines, so a lost line or an extra line break shows up before
        // any text is looked at.
        QCOMPARE(lines.size(), kThreads * kLines);
        // One digit is enough for threads 0 to 7; more than ten threads would need a wider group
        // here.
        const QRegularExpression text(QStringLiteral("^线程(\\d) 第(\\d+)行 x{300}$"));
        // next[t] is the line number due from thread t. Lines of other threads may lie between,
        // but thread 3 must still show 0, 1, 2 and so on without a gap or repeat.
        std::vector<int> next(kThreads, 0);
        for (const QString& line : lines) {
            const auto m = kLine.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line.left(120)));
            const auto t = text.match(m.captured(2));
            QVERIFY2(t.hasMatch(), qPrintable(line.left(120)));
            const int thread = t.captured(1).toInt();
            // Each thread's lines arrive whole and in its own order.
            QCOMPARE(t.captured(2).toInt(), next[thread]++);
        }
    }

    // The program's own handler writes beside this test program (its
    // application folder) and appends there.
    void installedHandlerWritesBesideTheProgram() {
        const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/kestro.log");
        // The application folder outlives the run, so lines left by an earlier run would break the
        // count of two below.
        QFile::remove(path);
        const QtMessageHandler previous = qInstallMessageHandler(kestroLogHandler);
        qDebug("调试消息");
        qWarning("警告消息");
        // The earlier handler returns before the checks, so whatever the test framework reports
        // from here on does not go through the handler under test.
        qInstallMessageHandler(previous);
        const QStringList lines = linesOf(path);
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].endsWith(QStringLiteral(" [信息] 调试消息")));
        QVERIFY(lines[1].endsWith(QStringLiteral(" [警告] 警告消息")));
    }

    void previewModeSavesNineShotsAndExits() {
        if (qEnvironmentVariable("KESTRO_IN_NETNS") != QLatin1String("1"))
            QSKIP("the program listens on a socket: run under scripts/netns-run");
        // The program listens on 47811: in a namespace of its own it takes
        // that port from no suite running beside this one.
        QVERIFY(::unshare(CLONE_NEWNET) == 0);
        QTemporaryDir dir;
        // Neither level of this folder exists yet, so the program has to create the whole path
        // itself.
        const QString shots = dir.filePath(QStringLiteral("shots/nested"));
        // The child inherits the network namespace of this process, which is why the unshare call
        // comes before the start.
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTRO_PREVIEW_DIR"), shots);
        env.insert(QStringLiteral("KESTRO_DATA_ROOT"), dir.filePath(QStringLiteral("root")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), dir.path());  // the library client's settings stay here
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(KESTRO_PROGRAM_PATH), {});
        QVERIFY(program.waitForStarted(10000));
        // Nothing asks the program to quit, so it passes only by ending on its own within 40
        // seconds. If it does not, QProcess kills it when the test returns.
        QVERIFY2(program.waitForFinished(40000), "the program did not exit by itself");
        // Checked before the exit code, which means something only after a normal exit.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);

        const char* names[] = {"01-light-chat", "02-light-transfer", "03-dark-chat",
                               "04-dark-transfer", "05-light-addfriend", "06-light-myprofile",
                               "07-light-directsend", "10-light-library", "11-dark-library"};
        // Nine pictures in the folder, together with each of the nine names loading below, rules
        // out extra or misnamed ones.
        QCOMPARE(QDir(shots).entryList({QStringLiteral("*.png")}, QDir::Files).size(), 9);
        QImage light, dark;
        for (const char* name : names) {
            const QImage image(QDir(shots).filePath(QLatin1String(name) + QStringLiteral(".png")));
            QVERIFY2(!image.isNull(), name);
            QCOMPARE(image.size(), QSize(1020, 660));
            // Samples every seventh pixel both ways, 146 by 95 points for 1020 by 660. A blank
            // picture yields one colour and fails, since at least nine are required.
            QSet<QRgb> colours;
            for (int y = 0; y < image.height(); y += 7)
                for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
            QVERIFY2(colours.size() > 8, name);
            // Both kept pictures are of the transfer view, so the same pixel can be compared
            // across the two themes.
            if (QByteArray(name) == "02-light-transfer") light = image;
            if (QByteArray(name) == "04-dark-transfer") dark = image;
        }
        // The theme really switched between the light and the dark shot.
        QVERIFY(qGray(light.pixel(700, 300)) > 200);
        QVERIFY(qGray(dark.pixel(700, 300)) < 60);
    }
};

// Creates only a core application, which applicationDirPath() needs; QImage loads pictures without
// a display.
QTEST_GUILESS_MAIN(ProgramTest)
#include "program_test.moc"
