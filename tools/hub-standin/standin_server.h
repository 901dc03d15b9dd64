// The HTTP face of the Hub stand-in: the Hub's endpoints on QtHttpServer,
// bearer-token checks and the JSON envelope around every answer.
#pragma once

#include "standin_store.h"

#include <QHttpServer>
#include <QObject>

#include <memory>

namespace standin {

struct ServerOptions {
    // For tests of interrupted downloads: when at least 0, a download sends
    // its full length in the header but only this many bytes of body, then
    // drops the connection.
    qint64 cut_downloads_at = -1;
};

class HubServer : public QObject {
public:
    HubServer(HubStore* store, ServerOptions options, QObject* parent = nullptr);

    // Listens on 127.0.0.1 only; gives the port, 0 when it failed.
    quint16 listen(quint16 port);

private:
    void add_routes();
    void send_download(const QHttpServerRequest& request, QHttpServerResponder&& responder);

    HubStore* store_;
    ServerOptions options_;
    QHttpServer http_;
};

}  // namespace standin
