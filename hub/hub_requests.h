// HubRequests: the one path by which the library client talks to the Hub.
// Every call gets the server URL, the bearer token, a time limit, the
// same-origin redirect rule and a bound on what is read into memory here;
// JSON replies are checked against the Hub's envelope here, once.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <functional>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

class HubRequests : public QObject {
    Q_OBJECT
public:
    // Silence allowed before a call is given up: no byte sent or received
    // for this long ends it (a long upload that keeps moving is not cut).
    static constexpr int kDefaultTimeoutMs = 30000;
    // The largest JSON reply read into memory; the Hub's lists are far below.
    static constexpr qint64 kMaxJsonBytes = 16 * 1024 * 1024;

    // Whether a call counts towards `inFlight` (the client's `busy`).
    enum class Busy { Counted, Quiet };

    // What a JSON call sends: a compact JSON object, or a device streamed as
    // the body (owned by the reply from then on).
    struct Payload {
        QJsonObject json;
        QIODevice* device = nullptr;
        QByteArray contentType = "application/json";
    };

    // Called once with the reply's object when the call succeeded. A failed
    // call is reported through `failure` (or `expired`) and then `failed`
    // runs, when given.
    using Done = std::function<void(const QVariantMap& reply)>;
    using Failed = std::function<void()>;

    explicit HubRequests(QObject* parent = nullptr);

    QString serverUrl() const { return serverUrl_; }
    void setServerUrl(const QString& url) { serverUrl_ = url; }
    QString token() const { return token_; }
    void setToken(const QString& token) { token_ = token; }
    int timeoutMs() const { return timeoutMs_; }
    void setTimeoutMs(int ms) { timeoutMs_ = ms; }
    qint64 maxJsonBytes() const { return maxJsonBytes_; }
    void setMaxJsonBytes(qint64 bytes) { maxJsonBytes_ = bytes; }

    // Counted calls not yet answered.
    int inFlight() const { return inFlight_; }

    // One JSON call. `action` is the user's words for it ("登录"); every
    // failure text starts with it. GET sends no body.
    QNetworkReply* call(const QString& pathAndQuery, const QByteArray& method, const Payload& payload,
                        const QString& action, Busy busy, Done done, Failed failed = {});

    // A call whose reply is not JSON (a download): the same URL, token, time
    // limit and redirect rule; the caller reads the reply and must call
    // `release` when it is finished.
    QNetworkReply* fetch(const QString& pathAndQuery);
    void release(QNetworkReply* reply);

    // Why a reply ended without an answer, in the words that go inside the
    // connection failure text; empty when it was not cut short here.
    static QString cutReason(const QNetworkReply* reply);

    // "key=value&…" with every value percent-encoded, for a path's query.
    static QString encodeQuery(const QList<QPair<QString, QString>>& items);

    // Ends the session: every call still open is cancelled and none of its
    // handlers runs, so nothing of an old session lands in a new one.
    void endSession();

signals:
    void inFlightChanged();
    // A call failed with this text (already complete, action included).
    void failure(const QString& text);
    // A 401 while a token was held: the session is over.
    void expired(const QString& action);

private:
    QNetworkReply* send(const QString& pathAndQuery, const QByteArray& method, const Payload& payload,
                        bool rawBytes = false);
    void finishJson(QNetworkReply* reply, const QByteArray& body, const QString& action, Busy busy,
                    const Done& done, const Failed& failed);
    void addCounted(int delta);

    QNetworkAccessManager* net_ = nullptr;
    QString serverUrl_;
    QString token_;
    int timeoutMs_ = kDefaultTimeoutMs;
    qint64 maxJsonBytes_ = kMaxJsonBytes;
    int inFlight_ = 0;
    QSet<QNetworkReply*> open_;
    QSet<QNetworkReply*> counted_;
};
