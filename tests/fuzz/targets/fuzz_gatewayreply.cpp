// The gateway reply parser of the HTTPS connection: the input is the gateway's reply to one
// request, delivered in two writes (the first input byte picks the cut) on a loopback TCP
// connection. The connection's socket is a QSslSocket that was never asked to encrypt, so the
// parser reads exactly the bytes sent; everything else is the product's own code path from
// the request write to the transaction's outcome.

#include "fuzzcommon.h"
#include "httpsconnectionshandler.h"
#include "httpstransaction.h"

#include <QElapsedTimer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

QTcpServer* server()
{
    static QTcpServer* instance = [] {
        auto* s = new QTcpServer;
        if (!s->listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen on loopback");
        return s;
    }();
    return instance;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    fuzzcommon::application();
    if (aSize < 1)
        return 0;
    QTcpServer* listener = server();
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
        socket->connectToHost(QHostAddress::LocalHost, listener->serverPort());
        if (!socket->waitForConnected(2000) || !listener->waitForNewConnection(2000))
            qFatal("loopback connection failed");
        std::unique_ptr<QTcpSocket> peer(listener->nextPendingConnection());
        handler.mSslSocket = socket;
        handler.mState = httpsConnectionsHandler::Idle;
        if (!handler.sendGET("/kv_login_and_cln_tunnels", {{"Cookie", "nginxauth=0123456789abcdef"}}))
            qFatal("request refused");

        const char* bytes = reinterpret_cast<const char*>(aData) + 1;
        const qint64 length = qint64(aSize) - 1;
        const qint64 cut = length ? qint64(aData[0]) % (length + 1) : 0;
        peer->write(bytes, cut);
        peer->waitForBytesWritten(1000);
        if (cut > 0 && handler.mSslSocket == socket)
            socket->waitForReadyRead(200);
        peer->write(bytes + cut, length - cut);
        peer->waitForBytesWritten(1000);
        peer->disconnectFromHost();
        QElapsedTimer timer;
        timer.start();
        // Until the parser has given up on the connection or the end of the stream is seen.
        while (handler.mSslSocket == socket && socket->state() == QAbstractSocket::ConnectedState
               && timer.elapsed() < 2000)
            socket->waitForReadyRead(100);
        if (outcomes > 1)
            __builtin_trap(); // one request, one outcome
        if (handler.mSslSocket) {
            handler.releaseSslSocket();
            handler.mSslSocket->abort();
            handler.mSslSocket->deleteLater();
            handler.mSslSocket = nullptr;
        }
        fuzzcommon::settle();
    }
    fuzzcommon::settle();
    return 0;
}
