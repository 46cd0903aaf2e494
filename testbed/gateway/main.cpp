/*
 * Parses the gateway's command line into gatewayOptions, wires SIGTERM and SIGINT to a clean
 * shutdown, starts the server and runs the Qt event loop. Everything after a lone "--" is split
 * off first, so QCommandLineParser never sees the tunnel endpoint's own flags. Once setUp succeeds
 * it prints "READY <port>" and flushes standard output, so a parent process can learn the port
 * actually bound, which matters when --port is 0. It returns 2 for a missing certificate or key,
 * or a failed pipe, and 1 when setUp fails.
 */
#include "gateway.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Arguments after "--" belong to the tunnel endpoint.
    QStringList arguments = app.arguments();
    QStringList endpointArguments;
    // indexOf finds the first "--": for "gateway --port 0 -- --mode echo", arguments keeps
    // "gateway --port 0" and endpointArguments becomes ["--mode", "echo"].
    const int separator = arguments.indexOf(QStringLiteral("--"));
    if (separator >= 0) {
        endpointArguments = arguments.mid(separator + 1);
        arguments = arguments.mid(0, separator);
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Stand-in VPN gateway for tests (see testbed/gateway/README.md)."));
    parser.addHelpOption();
    const QCommandLineOption listen(QStringLiteral("listen"), QStringLiteral("Address to listen on."), QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port (0: any free port)."), QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption cert(QStringLiteral("cert"), QStringLiteral("Server certificate (PEM)."), QStringLiteral("file"));
    const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("Server private key (PEM)."), QStringLiteral("file"));
    const QCommandLineOption chain(QStringLiteral("chain"), QStringLiteral("Further certificates sent after the server certificate (PEM)."), QStringLiteral("file"));
    const QCommandLineOption clientCa(QStringLiteral("client-ca"), QStringLiteral("Ask for a client certificate issued under these CAs (PEM); login by certificate."), QStringLiteral("file"));
    const QCommandLineOption plainTcp(QStringLiteral("plain-tcp"), QStringLiteral("Accept TCP connections and never speak TLS or HTTP."));
    const QCommandLineOption record(QStringLiteral("record"), QStringLiteral("Directory for the raw requests received."), QStringLiteral("dir"));
    const QCommandLineOption scenario(QStringLiteral("scenario"), QStringLiteral("Scenario file (JSON)."), QStringLiteral("file"));
    const QCommandLineOption user(QStringLiteral("user"), QStringLiteral("Accepted user name."), QStringLiteral("name"), QStringLiteral("user"));
    const QCommandLineOption password(QStringLiteral("password"), QStringLiteral("Accepted password."), QStringLiteral("password"), QStringLiteral("password"));
    const QCommandLineOption otp(QStringLiteral("otp"), QStringLiteral("Ask for this one-time password after the password."), QStringLiteral("code"));
    const QCommandLineOption passwordChange(QStringLiteral("password-change"), QStringLiteral("X-KV-Password-Change value on login replies."), QStringLiteral("policy"));
    const QCommandLineOption tunnelPath(QStringLiteral("tunnel-path"), QStringLiteral("Path of the WebSocket tunnel endpoint."), QStringLiteral("path"), QStringLiteral("/tunnel"));
    const QCommandLineOption uriHost(QStringLiteral("uri-host"), QStringLiteral("Host written into the tunnel's RemoteURI."), QStringLiteral("host"), QStringLiteral("localhost"));
    const QCommandLineOption idleClose(QStringLiteral("idle-close-ms"), QStringLiteral("Close a keep-alive connection idle this long."), QStringLiteral("ms"), QStringLiteral("0"));
    parser.addOptions({listen, port, cert, key, chain, clientCa, plainTcp, record, scenario, user, password, otp, passwordChange, tunnelPath, uriHost, idleClose});
    // process() handles --help and unknown options itself by printing and ending the process, so
    // the code below only runs with a valid set.
    parser.process(arguments);

    gatewayOptions options;
    options.listenAddress = parser.value(listen);
    // A value that is not a number converts to 0, which binds any free port.
    options.port = quint16(parser.value(port).toUInt());
    options.certFile = parser.value(cert);
    options.keyFile = parser.value(key);
    options.chainFile = parser.value(chain);
    options.clientCaFile = parser.value(clientCa);
    options.plainTcp = parser.isSet(plainTcp);
    options.recordDir = parser.value(record);
    options.scenarioFile = parser.value(scenario);
    options.user = parser.value(user);
    options.password = parser.value(password);
    options.otp = parser.value(otp);
    options.passwordChange = parser.value(passwordChange);
    options.tunnelPath = parser.value(tunnelPath);
    options.uriHost = parser.value(uriHost);
    // A value that is not a number converts to 0.
    options.idleCloseMs = parser.value(idleClose).toInt();
    options.endpointArguments = endpointArguments;
    // Certificate and key are only optional in plain TCP mode, which never starts TLS.
    if (!options.plainTcp && (options.certFile.isEmpty() || options.keyFile.isEmpty())) {
        fprintf(stderr, "gateway: --cert and --key are required unless --plain-tcp\n");
        return 2;
    }

    // SIGTERM and SIGINT end the event loop, so the process exits cleanly.
    static int signalPipe[2];
    // Self-pipe: a signal handler may only make async-signal-safe calls such as write, so it just
    // writes one byte, and the event loop notices the readable end. The array is static so the
    // capture-free lambda below can reach it.
    if (pipe(signalPipe) != 0)
        return 2;
    // Zero-initialised, so the handler runs with an empty signal mask and no flags.
    struct sigaction action {};
    // The lambda captures nothing, so it converts to the plain function pointer sa_handler needs;
    // the (void)! form discards write's result without an unused-result warning.
    action.sa_handler = [](int) { char c = 1; (void)!write(signalPipe[1], &c, 1); };
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Lives on main's stack for the whole of app.exec(); a byte on the pipe makes it fire, and the
    // event loop then quits.
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    gatewayServer server(options);
    QString error;
    if (!server.setUp(&error)) {
        fprintf(stderr, "gateway: %s\n", qPrintable(error));
        return 1;
    }
    // serverPort() reports the port actually bound, not the requested 0.
    printf("READY %u\n", unsigned(server.serverPort()));
    fflush(stdout);
    return app.exec();
}
