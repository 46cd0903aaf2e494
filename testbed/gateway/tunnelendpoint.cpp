#include "tunnelendpoint.h"

#include <QSslSocket>

// Placeholder endpoint: tunnels are not served yet.
bool tunnelEndpointInit(const QStringList&, QString*)
{
    return true;
}

void tunnelEndpointAccept(QSslSocket* aSocket, const QByteArray&, const tunnelEndpointContext&)
{
    QObject::connect(aSocket, &QSslSocket::disconnected, aSocket, &QObject::deleteLater);
    aSocket->write("HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    aSocket->disconnectFromHost();
}
