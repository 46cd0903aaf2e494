// The gateway reply parser of the HTTPS connection: the input is the gateway's reply to one
// request, delivered in two writes (the first input byte picks the cut) on a loopback TCP
// connection (fuzzgateway.h).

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
    if (aSize < 1)
        return 0;
    int outcomes = 0;
    {
        httpsConnectionsHandler handler(QStringLiteral("localhost"), 443, nullptr);
        QObject::connect(&handler, &httpsConnectionsHandler::transactionFinished, [&](httpsTransaction* aTransaction) {
            ++outcomes;
            (void)aTransaction->getResponseMultiHeader("Set-Cookie");
            (void)aTransaction->getResponseHeader("X-KV-Request-Login");
        });
        QObject::connect(&handler, &httpsConnectionsHandler::transactionFailed, [&] { ++outcomes; });

        auto* socket = new QSslSocket(&handler);
        QObject::connect(socket, SIGNAL(readyRead()), &handler, SLOT(onReadyRead()));
        const std::unique_ptr<QTcpSocket> peer = fuzzcommon::connectGateway(handler, socket, "/kv_login_and_cln_tunnels");

        const char* bytes = reinterpret_cast<const char*>(aData) + 1;
        const qint64 length = qint64(aSize) - 1;
        const qint64 cut = length ? qint64(aData[0]) % (length + 1) : 0;
        fuzzcommon::replyInTwoWrites(peer.get(), handler, socket, bytes, length, cut);
        peer->disconnectFromHost();
        QElapsedTimer timer;
        timer.start();
        // Until the parser has given up on the connection or the end of the stream is seen.
        while (handler.mSslSocket == socket && socket->state() == QAbstractSocket::ConnectedState
               && timer.elapsed() < 2000)
            socket->waitForReadyRead(100);
        if (outcomes > 1)
            __builtin_trap(); // one request, one outcome
        fuzzcommon::releaseGatewaySocket(handler);
        fuzzcommon::settle();
    }
    fuzzcommon::settle();
    return 0;
}
