// Routes of the Hub stand-in. Each handler checks the bearer token first
// (401 when it is missing, unknown or expired) and leaves every rule about
// roles, quotas and names to the store.
#include "standin_server.h"

#include <QFile>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QUrlQuery>

namespace standin {

namespace {

using Method = QHttpServerRequest::Method;
using Status = QHttpServerResponder::StatusCode;

QHttpServerResponse respond(const Answer& a) {
    return QHttpServerResponse(a.body, static_cast<Status>(a.status));
}

Answer refuse(int status, const QString& error) {
    return {status, QJsonObject{{"ok", false}, {"error", error}}};
}

QByteArray header(const QHttpServerRequest& request, const QByteArray& name) {
    for (const auto& [key, value] : request.headers()) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

void write_answer(QHttpServerResponder& responder, const Answer& a) {
    responder.write(QJsonDocument(a.body).toJson(QJsonDocument::Compact), QByteArray("application/json"),
                    static_cast<Status>(a.status));
}

QString query_value(const QHttpServerRequest& request, const QString& key) {
    return request.query().queryItemValue(key, QUrl::FullyDecoded);
}

std::optional<QJsonObject> json_body(const QHttpServerRequest& request) {
    const QJsonDocument doc = QJsonDocument::fromJson(request.body());
    if (!doc.isObject()) return std::nullopt;
    return doc.object();
}

Answer not_signed_in() { return refuse(401, QStringLiteral("登录已失效，请重新登录")); }
Answer bad_body() { return refuse(400, QStringLiteral("请求体不是 JSON 对象")); }

}  // namespace

HubServer::HubServer(HubStore* store, ServerOptions options, QObject* parent)
    : QObject(parent), store_(store), options_(options) {
    add_routes();
}

quint16 HubServer::listen(quint16 port) { return http_.listen(QHostAddress::LocalHost, port); }

void HubServer::add_routes() {
    // A handler that needs a signed-in account and a JSON object body.
    auto with_body = [this](auto op) {
        return [this, op](const QHttpServerRequest& request) {
            const auto me = store_->authenticate(header(request, "Authorization"));
            if (!me) return respond(not_signed_in());
            const auto body = json_body(request);
            if (!body) return respond(bad_body());
            return respond(op(*me, *body));
        };
    };
    // A handler that needs a signed-in account and reads only the query.
    auto with_query = [this](auto op) {
        return [this, op](const QHttpServerRequest& request) {
            const auto me = store_->authenticate(header(request, "Authorization"));
            if (!me) return respond(not_signed_in());
            return respond(op(*me, request));
        };
    };

    http_.route("/api/account/register", Method::Post, [this](const QHttpServerRequest& request) {
        const auto body = json_body(request);
        return respond(body ? store_->register_account(*body) : bad_body());
    });
    http_.route("/api/account/login", Method::Post, [this](const QHttpServerRequest& request) {
        const auto body = json_body(request);
        return respond(body ? store_->login(*body) : bad_body());
    });
    http_.route("/api/library/list", Method::Get,
                with_query([this](const QString& me, const QHttpServerRequest&) {
                    return store_->list_libraries(me);
                }));
    http_.route("/api/library/create", Method::Post,
                with_body([this](const QString& me, const QJsonObject& b) {
                    return store_->create_library(me, b);
                }));
    http_.route("/api/library/files", Method::Get,
                with_query([this](const QString& me, const QHttpServerRequest& r) {
                    return store_->list_files(me, query_value(r, "libId"));
                }));
    http_.route("/api/library/delete", Method::Post,
                with_body([this](const QString& me, const QJsonObject& b) {
                    return store_->delete_file(me, b);
                }));
    http_.route("/api/library/members", Method::Get,
                with_query([this](const QString& me, const QHttpServerRequest& r) {
                    return store_->list_members(me, query_value(r, "libId"));
                }));
    http_.route("/api/library/member", Method::Post,
                with_body([this](const QString& me, const QJsonObject& b) {
                    return store_->set_member(me, b);
                }));
    http_.route("/api/library/member/remove", Method::Post,
                with_body([this](const QString& me, const QJsonObject& b) {
                    return store_->remove_member(me, b);
                }));
    http_.route("/api/library/audit", Method::Get,
                with_query([this](const QString& me, const QHttpServerRequest& r) {
                    return store_->read_audit(me, query_value(r, "libId"), query_value(r, "limit"));
                }));
    http_.route("/api/library/verify", Method::Post,
                with_body([this](const QString& me, const QJsonObject& b) {
                    return store_->verify(me, b);
                }));
    http_.route("/api/library/upload", Method::Post,
                with_query([this](const QString& me, const QHttpServerRequest& r) {
                    return store_->upload(me, query_value(r, "libId"), query_value(r, "name"),
                                          query_value(r, "dir"), r.body());
                }));
    http_.route("/api/library/download", Method::Get,
                [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                    send_download(request, std::move(responder));
                });
    http_.setMissingHandler([](const QHttpServerRequest&, QHttpServerResponder&& responder) {
        write_answer(responder, refuse(404, QStringLiteral("没有这个接口")));
    });
}

void HubServer::send_download(const QHttpServerRequest& request, QHttpServerResponder&& responder) {
    auto fail = [&responder](const Answer& a) { write_answer(responder, a); };
    const auto me = store_->authenticate(header(request, "Authorization"));
    if (!me) return fail(not_signed_in());
    Answer refusal;
    const auto source = store_->download(*me, query_value(request, "libId"),
                                         query_value(request, "fileId"), &refusal);
    if (!source) return fail(refusal);

    auto* file = new QFile(source->path);
    if (!file->open(QIODevice::ReadOnly)) {
        delete file;
        return fail(refuse(500, QStringLiteral("服务端无法读取文件")));
    }
    if (options_.cut_downloads_at >= 0) {
        // Promise the whole file, deliver a part, then hang up: what a client
        // sees when the server dies in the middle of a download.
        const QByteArray part = file->read(qMin(options_.cut_downloads_at, source->size));
        delete file;
        QTcpSocket* socket = responder.socket();
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      QByteArray::number(source->size) + "\r\nConnection: close\r\n\r\n");
        socket->write(part);
        socket->disconnectFromHost();
        return;
    }
    // The responder streams the open file and deletes it when done.
    responder.write(file, QByteArray("application/octet-stream"));
}

}  // namespace standin
