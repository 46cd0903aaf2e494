#pragma once

// The far end of the targets that feed their input to the product over a real loopback TCP
// connection.

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <sys/socket.h>

namespace fuzzcommon {

// One listener for the whole run, on a port the system picks.
inline QTcpServer* loopbackServer()
{
    static QTcpServer* instance = [] {
        auto* s = new QTcpServer;
        if (!s->listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen on loopback");
        return s;
    }();
    return instance;
}

// Ends the connection with a reset instead of an orderly close.
inline void resetConnection(QTcpSocket* aSocket)
{
    const linger hard{1, 0};
    setsockopt(int(aSocket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    aSocket->abort();
}

}
