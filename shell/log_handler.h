// The program's log: one Qt message handler that appends every message, from
// any thread, as one whole line to "kestro.log".
#pragma once

#include <QDateTime>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

// The level word written in square brackets: "严重", "致命", "警告", or
// "信息" for debug and info messages alike.
QString kestroLogLevelWord(QtMsgType type);

// One log line with its line feed: "yyyy-MM-dd HH:mm:ss [level] text".
QString kestroLogLine(const QDateTime& when, QtMsgType type, const QString& message);

// Whether `dir` is the folder the program is installed into (bin under the
// install prefix). A system's program folder never gets a log file, even when
// an administrator runs the program and could write there.
bool kestroIsInstalledDir(const QString& dir);

// Where the log goes, in order of preference: "kestro.log" beside the
// executable (not when that is the installed program's folder), then in the
// application data folder (an installed program's folder is usually not
// writable anyway). Empty before the application exists.
QStringList kestroLogCandidates();

// An append-only log file shared by every thread. Writes are serialised, so
// lines from different threads never interleave. A file that cannot be opened
// is tried again with the next message; until then messages are lost.
class KestroLogFile {
public:
    // `candidates` gives the paths to try, best first; it is asked again on
    // every open attempt because the application may not exist yet.
    using Candidates = QStringList (*)();
    explicit KestroLogFile(Candidates candidates);

    void write(QtMsgType type, const QString& message);
    // The path of the open file, empty while none is open.
    QString path() const;

private:
    bool openLocked();

    Candidates candidates_;
    mutable std::mutex mutex_;
    QFile file_;
};

// The handler installed with qInstallMessageHandler as the program's first act.
void kestroLogHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);
