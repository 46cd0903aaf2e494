#pragma once

// The session's HTTPS connection with a gateway whose replies the target writes: the connection's
// socket is a QSslSocket that was never asked to encrypt, so the parser reads exactly the bytes
// sent; everything else is the product's own path from the request write to the outcome.

#include "fuzzloopback.h"
#include "httpsconnectionshandler.h"

#include <QSslSocket>
#include <memory>

namespace fuzzcommon {

// Connects aSocket (wired to aHandler's slots by the target, as the handler would wire its own)
// over loopback, hands it to aHandler as its connected socket and sends one GET for aPath with a
// session cookie. Gives the gateway's end of the connection.
inline std::unique_ptr<QTcpSocket> connectGateway(httpsConnectionsHandler& aHandler, QSslSocket* aSocket, const char* aPath)
{
    QTcpServer* listener = loopbackServer();
    aSocket->connectToHost(QHostAddress::LocalHost, listener->serverPort());
    if (!aSocket->waitForConnected(2000) || !listener->waitForNewConnection(2000))
        qFatal("loopback connection failed");
    std::unique_ptr<QTcpSocket> peer(listener->nextPendingConnection());
    aHandler.mSslSocket = aSocket;
    aHandler.mState = httpsConnectionsHandler::Idle;
    if (!aHandler.sendGET(aPath, {{"Cookie", "nginxauth=0123456789abcdef"}}))
        qFatal("request refused");
    return peer;
}

// The gateway's reply in two writes, cut after aCut bytes; the first part reaches the handler
// before the second is sent, as long as the handler still holds the socket.
inline void replyInTwoWrites(QTcpSocket* aPeer, httpsConnectionsHandler& aHandler, QSslSocket* aSocket, const char* aBytes,
                             qint64 aLength, qint64 aCut)
{
    aPeer->write(aBytes, aCut);
    aPeer->waitForBytesWritten(1000);
    if (aCut > 0 && aHandler.mSslSocket == aSocket)
        aSocket->waitForReadyRead(200);
    aPeer->write(aBytes + aCut, aLength - aCut);
    aPeer->waitForBytesWritten(1000);
}

// Takes back the socket the handler still holds, so that the handler's end does not touch it.
inline void releaseGatewaySocket(httpsConnectionsHandler& aHandler)
{
    if (!aHandler.mSslSocket)
        return;
    aHandler.releaseSslSocket();
    aHandler.mSslSocket->abort();
    aHandler.mSslSocket->deleteLater();
    aHandler.mSslSocket = nullptr;
}

}
