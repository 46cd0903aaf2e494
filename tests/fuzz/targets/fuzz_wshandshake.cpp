// The capture of the WebSocket opening handshake: a peer on loopback answers the tunnel's
// WebSocket request with the input's bytes (the head, a body up to "content-length", and
// whatever follows), then closes or resets the connection. The captured reply must be a prefix
// of what the peer sent, and its copy for the log (session cookies and the accept key masked)
// must keep its length. The text "@ACCEPT@" in the input is replaced with the accept key for
// the request's key, so that the handshake can also succeed.
//
// The first input byte picks where the bytes are cut into two writes, the second whether the
// peer closes (even) or resets (odd) the connection afterwards.

#include "capturingwebsocket.h"
#include "dynamictunnel.h"
#include "fuzzcommon.h"
#include "fuzzloopback.h"
#include "httpstransaction.h"
#include "tunnelcommandinterface.h"
#include "vpnsession.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The tunnel's test hook (a friend): the masking of the reply's copy for the log.
class tst_dynamicTunnel {
public:
    static void maskReply(dynamicTunnel& aTunnel, QByteArray& aReply)
    {
        httpsTransaction::obfuscateSessionId(aReply);
        aTunnel.obfuscateSecWebsocketAcceptHeader(aReply);
    }
};

namespace {

class idleChannel : public tunnelCommandInterface {
public:
    uint executeCommand(tunnelCommand*, QObject*, const char*) override { return 0; }
    void putPacketToSend(const QByteArray&) override {}
    bool isLinkUp() override { return false; }
};

// A tunnel that is never started: only its masking of the reply is used.
dynamicTunnel& maskingTunnel()
{
    static idleChannel channel;
    static vpnSession session(&channel);
    static dynamicTunnel* instance = [] {
        QSslConfiguration configuration;
        dynamicTunnelConfig config{QJsonObject()};
        return new dynamicTunnel(configuration, config, {}, &channel, &session);
    }();
    return *instance;
}

template <typename Condition>
bool spin(Condition aCondition, int aMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!aCondition()) {
        if (timer.elapsed() > aMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    fuzzcommon::application();
    if (aSize < 2)
        return 0;
    QTcpServer* listener = fuzzcommon::loopbackServer();
    dynamicTunnel& tunnel = maskingTunnel();
    {
        capturingWebSocket socket;
        bool over = false;
        QObject::connect(&socket, &QWebSocket::connected, [&] { over = true; });
        QObject::connect(&socket, &QWebSocket::disconnected, [&] { over = true; });
        QObject::connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), [&] { over = true; });
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [](const QByteArray& aMessage) { (void)aMessage.size(); });
        QNetworkRequest request(QUrl(QStringLiteral("ws://localhost:%1/tunnel").arg(listener->serverPort())));
        request.setRawHeader("Cookie", "nginxauth=0123456789abcdef");
        socket.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        socket.open(request, QHostAddress(QHostAddress::LocalHost));
        // The client's own attempt to the URL's host, replaced by the one to the chosen address,
        // may already have reached the listener: the peer is the connection that sends a request.
        std::vector<std::unique_ptr<QTcpSocket>> accepted;
        std::unique_ptr<QTcpSocket> peer;
        QByteArray requestBytes;
        if (!spin([&] {
                while (listener->hasPendingConnections())
                    accepted.emplace_back(listener->nextPendingConnection());
                for (auto& connection : accepted) {
                    if (!connection || connection->bytesAvailable() == 0)
                        continue;
                    requestBytes = connection->peek(connection->bytesAvailable());
                    if (requestBytes.contains("\r\n\r\n")) {
                        connection->readAll();
                        peer = std::move(connection);
                        return true;
                    }
                }
                return false;
            }, 5000))
            qFatal("no handshake request");
        QByteArray key;
        for (const QByteArray& line : requestBytes.split('\n')) {
            if (line.toLower().startsWith("sec-websocket-key:"))
                key = line.mid(line.indexOf(':') + 1).trimmed();
        }
        const QByteArray accept =
            QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();

        QByteArray reply(reinterpret_cast<const char*>(aData) + 2, int(aSize) - 2);
        reply.replace("@ACCEPT@", accept);
        const bool reset = aData[1] & 1;
        const qint64 cut = qint64(aData[0]) % (reply.size() + 1);
        peer->write(reply.constData(), cut);
        peer->waitForBytesWritten(1000);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        peer->write(reply.constData() + cut, reply.size() - cut);
        peer->waitForBytesWritten(1000);
        spin([&] { return over; }, 30);
        if (reset)
            fuzzcommon::resetConnection(peer.get());
        else
            peer->disconnectFromHost();
        if (!spin([&] { return over && socket.state() == QAbstractSocket::UnconnectedState; }, 5000))
            __builtin_trap(); // the end of the connection must end the handshake

        const QByteArray captured = socket.httpResponse();
        if (!reply.startsWith(captured))
            __builtin_trap(); // the capture is what the peer sent, from its first byte
        QByteArray masked = captured;
        tst_dynamicTunnel::maskReply(tunnel, masked);
        if (masked.size() != captured.size())
            __builtin_trap(); // the masks keep the length
        socket.abort();
        fuzzcommon::settle();
    }
    fuzzcommon::settle();
    return 0;
}
