// kestro-hub-standin: a small Hub server for tests and development, on
// 127.0.0.1 only, keeping its state in a folder.
#include "standin_server.h"
#include "standin_store.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("kestro-hub-standin");

    QCommandLineParser parser;
    parser.setApplicationDescription("Hub stand-in for tests and development (loopback, no TLS).");
    parser.addHelpOption();
    QCommandLineOption port_opt({"p", "port"}, "Port on 127.0.0.1 (0 picks a free one).", "port", "47812");
    QCommandLineOption state_opt({"s", "state"}, "Folder that keeps the state.", "folder",
                                 "hub-standin-state");
    QCommandLineOption ttl_opt("token-ttl", "Lifetime of a sign-in token in seconds.", "seconds",
                               QString::number(7 * 24 * 3600));
    QCommandLineOption iter_opt("pbkdf2-iterations", "PBKDF2 iterations for new password hashes.",
                                "count", "200000");
    QCommandLineOption cut_opt("cut-downloads-at",
                               "Test aid: end every download after this many body bytes.", "bytes");
    parser.addOptions({port_opt, state_opt, ttl_opt, iter_opt, cut_opt});
    parser.process(app);

    bool port_ok = false, ttl_ok = false, iter_ok = false, cut_ok = true;
    const uint port = parser.value(port_opt).toUInt(&port_ok);
    standin::StoreOptions store_options;
    store_options.folder = QDir(parser.value(state_opt)).absolutePath();
    store_options.token_ttl_seconds = parser.value(ttl_opt).toLongLong(&ttl_ok);
    store_options.pbkdf2_iterations = parser.value(iter_opt).toInt(&iter_ok);
    standin::ServerOptions server_options;
    if (parser.isSet(cut_opt)) server_options.cut_downloads_at = parser.value(cut_opt).toLongLong(&cut_ok);
    if (!port_ok || port > 65535 || !ttl_ok || store_options.token_ttl_seconds <= 0 || !iter_ok ||
        store_options.pbkdf2_iterations < 1000 || !cut_ok) {
        std::fprintf(stderr, "kestro-hub-standin: invalid option value\n");
        return 2;
    }

    standin::HubStore store(store_options);
    QString error;
    if (!store.load(&error)) {
        std::fprintf(stderr, "kestro-hub-standin: %s\n", qPrintable(error));
        return 1;
    }
    standin::HubServer server(&store, server_options);
    const quint16 bound = server.listen(static_cast<quint16>(port));
    if (bound == 0) {
        std::fprintf(stderr, "kestro-hub-standin: cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    // Tests read this line to learn the port when they asked for port 0.
    std::printf("kestro-hub-standin listening on http://127.0.0.1:%u\n", static_cast<unsigned>(bound));
    std::fflush(stdout);
    return app.exec();
}
