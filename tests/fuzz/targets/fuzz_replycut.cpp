// A gateway reply cut short: the peer sends the input's bytes on a loopback connection and then
// closes the connection or resets it, wherever in the head or the body that happens to be. The
// connection's socket carries every signal the gateway connection listens to (disconnection,
// errors, written bytes, arriving bytes), so its disconnect and error paths run as they would
// against a gateway that goes away. Whatever came, the one request must get exactly one outcome:
// a transaction left waiting after its peer has gone would hang the session until its timeout.
//
// The first input byte picks where the bytes are cut into two writes, the second whether the
// peer closes (even) or resets (odd) the connection after them.

#include "fuzzcommon.h"
#include "fuzzgateway.h"
#include "httpsconnectionshandler.h"
#include "httpstransaction.h"

#include <QElapsedTimer>
#include <QSslSocket>
#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    fuzzcommon::application();
    if (aSize < 2)
        return 0;
    int outcomes = 0;
    {
        httpsConnectionsHandler handler(QStringLiteral("localhost"), 443, nullptr);
        QObject::connect(&handler, &httpsConnectionsHandler::transactionFinished, [&](httpsTransaction* aTransaction) {
            ++outcomes;
            (void)aTransaction->getResponseMultiHeader("Set-Cookie");
            (void)aTransaction->mResponseBody.size();
        });
        QObject::connect(&handler, &httpsConnectionsHandler::transactionFailed, [&] { ++outcomes; });
        QObject::connect(&handler, &httpsConnectionsHandler::transactionAborted, [&] { ++outcomes; });
        QObject::connect(&handler, &httpsConnectionsHandler::transactionTimeout, [&] { ++outcomes; });

        // The socket the connection makes for itself, wired the same way, but never encrypting.
        auto* socket = new QSslSocket(&handler);
        QObject::connect(socket, SIGNAL(connected()), &handler, SLOT(onConnected()));
        QObject::connect(socket, SIGNAL(errorOccurred(QAbstractSocket::SocketError)), &handler,
                         SLOT(onError(QAbstractSocket::SocketError)));
        QObject::connect(socket, SIGNAL(disconnected()), &handler, SLOT(onDisconnected()));
        QObject::connect(socket, SIGNAL(bytesWritten(qint64)), &handler, SLOT(onBytesWritten(qint64)));
        QObject::connect(socket, SIGNAL(readyRead()), &handler, SLOT(onReadyRead()));
        const std::unique_ptr<QTcpSocket> peer = fuzzcommon::connectGateway(handler, socket, "/kv_refresh_tunnel_session");

        const bool reset = aData[1] & 1;
        const char* bytes = reinterpret_cast<const char*>(aData) + 2;
        const qint64 length = qint64(aSize) - 2;
        const qint64 cut = length ? qint64(aData[0]) % (length + 1) : 0;
        fuzzcommon::replyInTwoWrites(peer.get(), handler, socket, bytes, length, cut);
        // The bytes are read before the connection ends, so that a reset does not drop them.
        if (length > cut && handler.mSslSocket == socket)
            socket->waitForReadyRead(200);
        if (reset)
            fuzzcommon::resetConnection(peer.get());
        else
            peer->disconnectFromHost();

        QElapsedTimer timer;
        timer.start();
        while (outcomes == 0 && timer.elapsed() < 5000) {
            if (handler.mSslSocket == socket && socket->state() != QAbstractSocket::UnconnectedState)
                socket->waitForReadyRead(50);
            QCoreApplication::processEvents();
        }
        if (outcomes != 1)
            __builtin_trap(); // one request, one outcome, also when the peer goes away
        fuzzcommon::releaseGatewaySocket(handler);
        fuzzcommon::settle();
    }
    fuzzcommon::settle();
    return 0;
}
