// The Hub request layer: one place that builds, limits and checks calls.
#include "hub/hub_requests.h"

#include "shell/shown_text.h"

#include <QIODevice>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {

// Set on a reply that this layer cut short, with the reason in the user's words.
constexpr const char* kCutText = "kestroCutText";
constexpr const char* kCutTimeout = "kestroCutTimeout";

// Exactly JSON true: a text "true" or a number is not an answer of success.
bool isTrue(const QVariant& v) { return v.typeId() == QMetaType::Bool && v.toBool(); }

// Every text of a reply (library, file and member names, the Hub's own
// error words) ends up on screen, in lists, titles and sentences: it loses
// its bidirectional controls here, once, as a peer's texts do. A JSON text
// may carry them as escapes ("\u202e"), so they go after parsing.
QVariant shown(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::QString:
            return withoutBidiControls(value.toString());
        case QMetaType::QVariantMap: {
            QVariantMap map = value.toMap();
            for (QVariant& v : map) v = shown(v);
            return map;
        }
        case QMetaType::QVariantList: {
            QVariantList list = value.toList();
            for (QVariant& v : list) v = shown(v);
            return list;
        }
        default:
            return value;
    }
}

// Redirects stay on the configured Hub: the token and a request body go to
// no other host, port or scheme.
bool sameOrigin(const QUrl& a, const QUrl& b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(a.scheme() == QLatin1String("https") ? 443 : 80) ==
               b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}

void cut(QNetworkReply* reply, const QString& why, bool timeout = false) {
    if (reply->property(kCutText).isValid()) return;
    reply->setProperty(kCutText, why);
    reply->setProperty(kCutTimeout, timeout);
    reply->abort();
}

}  // namespace

HubRequests::HubRequests(QObject* parent) : QObject(parent), net_(new QNetworkAccessManager(this)) {}

QString HubRequests::cutReason(const QNetworkReply* reply) { return reply->property(kCutText).toString(); }

QString HubRequests::encodeQuery(const QList<QPair<QString, QString>>& items) {
    QStringList parts;
    for (const auto& [key, value] : items) {
        parts.append(key + '=' + QString::fromLatin1(QUrl::toPercentEncoding(value)));
    }
    return parts.join('&');
}

void HubRequests::addCounted(int delta) {
    inFlight_ += delta;
    emit inFlightChanged();
}

QNetworkReply* HubRequests::send(const QString& pathAndQuery, const QByteArray& method, const Payload& payload,
                                 bool rawBytes) {
    const QUrl hub(serverUrl_);
    QNetworkRequest req(QUrl(serverUrl_ + pathAndQuery));
    if (!payload.contentType.isEmpty()) req.setHeader(QNetworkRequest::ContentTypeHeader, payload.contentType);
    if (!token_.isEmpty()) req.setRawHeader("Authorization", "Bearer " + token_.toUtf8());
    if (rawBytes) req.setRawHeader("Accept-Encoding", "identity");
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);

    QNetworkReply* reply = nullptr;
    if (method == "GET") {
        reply = net_->get(req);
    } else if (payload.device) {
        reply = net_->sendCustomRequest(req, method, payload.device);
        payload.device->setParent(reply);
    } else {
        reply = net_->sendCustomRequest(req, method, QJsonDocument(payload.json).toJson(QJsonDocument::Compact));
    }
    open_.insert(reply);

    connect(reply, &QNetworkReply::redirected, reply, [reply, hub](const QUrl& to) {
        if (sameOrigin(to, hub)) {
            emit reply->redirectAllowed();
        } else {
            cut(reply, QStringLiteral("服务端把请求转向 %1，已拒绝").arg(to.toDisplayString()));
        }
    });

    // Silence, not length, ends a call: every byte moved restarts the clock.
    auto* clock = new QTimer(reply);
    clock->setSingleShot(true);
    clock->setInterval(timeoutMs_);
    const int seconds = qMax(1, (timeoutMs_ + 999) / 1000);
    connect(clock, &QTimer::timeout, reply, [reply, seconds] {
        cut(reply, QStringLiteral("%1 秒内没有应答").arg(seconds), true);
    });
    auto restart = [clock] { clock->start(); };
    connect(reply, &QNetworkReply::uploadProgress, clock, restart);
    connect(reply, &QNetworkReply::downloadProgress, clock, restart);
    connect(reply, &QNetworkReply::metaDataChanged, clock, restart);
    connect(reply, &QNetworkReply::finished, clock, &QTimer::stop);
    clock->start();
    return reply;
}

QNetworkReply* HubRequests::call(const QString& pathAndQuery, const QByteArray& method, const Payload& payload,
                                 const QString& action, Busy busy, Done done, Failed failed) {
    QNetworkReply* reply = send(pathAndQuery, method, payload);
    if (busy == Busy::Counted) {
        counted_.insert(reply);
        addCounted(1);
    }

    // The body is gathered as it arrives so that a reply beyond the bound is
    // stopped there instead of being held whole.
    auto body = std::make_shared<QByteArray>();
    const qint64 limit = maxJsonBytes_;
    const QString tooLarge = QStringLiteral("服务端的应答超过 %1 MB，已停止读取").arg(limit / (1024 * 1024));
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, limit, tooLarge] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limit) cut(reply, tooLarge);
    });
    connect(reply, &QNetworkReply::readyRead, reply, [reply, body, limit, tooLarge] {
        if (reply->property(kCutText).isValid()) return;
        body->append(reply->read(limit + 1 - body->size()));
        if (body->size() > limit) cut(reply, tooLarge);
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, body, limit, action, busy, done, failed] {
        open_.remove(reply);
        reply->deleteLater();
        if (!reply->property(kCutText).isValid() && body->size() <= limit) {
            body->append(reply->read(limit + 1 - body->size()));
        }
        finishJson(reply, *body, action, busy, done, failed);
        // Counted until its handler ran, so follow-up calls keep `busy` set
        // without a gap; a session ended in between already dropped it.
        if (counted_.remove(reply)) addCounted(-1);
    });
    return reply;
}

void HubRequests::finishJson(QNetworkReply* reply, const QByteArray& body, const QString& action, Busy,
                             const Done& done, const Failed& failed) {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    auto report = [&](const QString& text) {
        emit failure(text);
        if (failed) failed();
    };
    const QString why = cutReason(reply);
    if (!why.isEmpty()) {
        if (reply->property(kCutTimeout).toBool()) {
            report(QStringLiteral("%1：连接不上服务端 %2（%3）").arg(action, serverUrl_, why));
        } else {
            report(QStringLiteral("%1：%2").arg(action, why));
        }
        return;
    }
    if (reply->error() != QNetworkReply::NoError && status < 400) {
        report(QStringLiteral("%1：连接不上服务端 %2（%3）").arg(action, serverUrl_, reply->errorString()));
        return;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    const QVariantMap map = doc.isObject() ? shown(doc.object().toVariantMap()).toMap() : QVariantMap();
    if (status < 400 && isTrue(map.value("ok"))) {
        if (done) done(map);
        return;
    }
    if (status == 401 && !token_.isEmpty()) {
        emit expired(action);
        return;
    }
    QString error = map.value("error").toString();
    if (error.isEmpty()) error = QStringLiteral("HTTP %1").arg(status);
    report(QStringLiteral("%1：%2").arg(action, error));
}

QNetworkReply* HubRequests::fetch(const QString& pathAndQuery) {
    // The raw bytes as stored: with a content coding the promised length
    // would describe other bytes than the ones that land on disk.
    Payload none;
    none.contentType.clear();
    return send(pathAndQuery, "GET", none, true);
}

void HubRequests::release(QNetworkReply* reply) {
    open_.remove(reply);
    reply->deleteLater();
}

void HubRequests::endSession() {
    const QSet<QNetworkReply*> open = std::exchange(open_, {});
    counted_.clear();
    for (QNetworkReply* reply : open) {
        // Nothing connected to the reply runs any more, not even for the
        // `finished` that aborting it sends.
        reply->disconnect();
        reply->abort();
        reply->deleteLater();
    }
    if (inFlight_ != 0) {
        inFlight_ = 0;
        emit inFlightChanged();
    }
}
