// What the library page's tests arrange behind the page: accounts, libraries
// and members straight on the Hub stand-in, files on disk, and the checks of
// what landed where.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>

class HubBridge;
class QQuickItem;
class QTcpServer;

namespace hubtest {
class HubHttp;
class Standin;
}  // namespace hubtest

class LibraryFixture : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString hubUrl READ hubUrl CONSTANT)
public:
    LibraryFixture(hubtest::Standin* hub, HubBridge* bridge, QString scratch, QObject* parent = nullptr);
    ~LibraryFixture() override;

    QString hubUrl() const;

    // {number, token} of a new account.
    Q_INVOKABLE QVariantMap registerAccount(const QString& password);
    Q_INVOKABLE QString login(const QString& number, const QString& password);
    Q_INVOKABLE QString createLibrary(const QString& token, const QString& name, int quotaMB);
    Q_INVOKABLE bool setMember(const QString& adminToken, const QString& libId, const QString& number,
                               const QString& role);
    Q_INVOKABLE QString uploadText(const QString& token, const QString& libId, const QString& name,
                                   const QString& text);
    // The library's quota in MB as the Hub holds it; -1 when not listed.
    Q_INVOKABLE double quotaMB(const QString& token, const QString& libId);

    Q_INVOKABLE QString makeDir();
    Q_INVOKABLE bool writePattern(const QString& path, int size, int seed);
    Q_INVOKABLE bool sameFile(const QString& a, const QString& b);
    Q_INVOKABLE QString downloadDir();
    Q_INVOKABLE QStringList entries(const QString& folder);
    Q_INVOKABLE QString fileUrl(const QString& path);

    // Files dragged in from outside the program over the middle of `item`,
    // then dropped there, as the window system delivers them; true when
    // the drop was taken.
    Q_INVOKABLE bool dropFiles(QQuickItem* item, const QStringList& paths);

    // A server that takes connections and never answers; gives its URL.
    Q_INVOKABLE QString silentServer();
    // The library client's time limit for calls (there is no control for it).
    Q_INVOKABLE void setRequestTimeout(int ms);

private:
    hubtest::Standin* hub_;
    HubBridge* bridge_;
    QTcpServer* silent_ = nullptr;
    std::unique_ptr<hubtest::HubHttp> http_;
    QString scratch_;
    int dirs_ = 0;
};
