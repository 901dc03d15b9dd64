// The program's log file (see log_handler.h).
#include "shell/log_handler.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

QString kestroLogLevelWord(QtMsgType type)
{
    switch (type) {
    case QtCriticalMsg: return QStringLiteral("严重");
    case QtFatalMsg: return QStringLiteral("致命");
    case QtWarningMsg: return QStringLiteral("警告");
    case QtDebugMsg:
    case QtInfoMsg: break;
    }
    return QStringLiteral("信息");
}

QString kestroLogLine(const QDateTime& when, QtMsgType type, const QString& message)
{
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" [")
        + kestroLogLevelWord(type) + QStringLiteral("] ") + message + QLatin1Char('\n');
}

bool kestroIsInstalledDir(const QString& dir)
{
#ifdef KESTRO_INSTALL_BINDIR
    // Compared as real paths: /bin is a link to /usr/bin on merged systems.
    const QString installed = QDir(QStringLiteral(KESTRO_INSTALL_BINDIR)).canonicalPath();
    return !installed.isEmpty() && QDir(dir).canonicalPath() == installed;
#else
    Q_UNUSED(dir);
    return false;
#endif
}

QStringList kestroLogCandidates()
{
    // The executable's folder is only known once the application object
    // exists; asking earlier would itself log.
    if (!QCoreApplication::instance())
        return {};
    const QString appDir = QCoreApplication::applicationDirPath();
    QStringList paths;
    if (!kestroIsInstalledDir(appDir))
        paths << appDir + QStringLiteral("/kestro.log");
    // The application data folder spelled out with the program's organisation
    // and application name ("Kestro", "Kestro"): Qt reports messages while
    // the application object is built, before main gives it those names, and
    // the first one opens the file for good.
    const QString generic = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString data = generic.isEmpty() ? QString() : generic + QStringLiteral("/Kestro/Kestro");
    if (!data.isEmpty() && QDir().mkpath(data))
        paths << data + QStringLiteral("/kestro.log");
    return paths;
}

KestroLogFile::KestroLogFile(Candidates candidates) : candidates_(candidates) {}

bool KestroLogFile::openLocked()
{
    if (file_.isOpen())
        return true;
    for (const QString& path : candidates_()) {
        file_.setFileName(path);
        if (file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
            return true;
    }
    return false;
}

void KestroLogFile::write(QtMsgType type, const QString& message)
{
    const QByteArray line = kestroLogLine(QDateTime::currentDateTime(), type, message).toUtf8();
    std::lock_guard lock(mutex_);
    if (!openLocked())
        return;
    file_.write(line);
    file_.flush();
}

QString KestroLogFile::path() const
{
    std::lock_guard lock(mutex_);
    return file_.isOpen() ? file_.fileName() : QString();
}

namespace {
// A message raised while this thread is already writing one (Qt warning
// about the file itself) would wait for the lock it holds; it is dropped.
thread_local bool inHandler = false;
}

void kestroLogHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (inHandler)
        return;
    inHandler = true;
    static KestroLogFile log(&kestroLogCandidates);
    log.write(type, message);
    inHandler = false;
}
