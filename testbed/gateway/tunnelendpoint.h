#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <functional>

class QSslSocket;

// The gateway's WebSocket tunnel endpoint, seen from the HTTPS side of the stand-in gateway.
// What the endpoint is given along with each tunnel connection.
struct tunnelEndpointContext {
    // True when the "nginxauth" cookie value belongs to a live session of the gateway
    // (logged in, not logged out). Valid for the life of the gateway process.
    std::function<bool(const QByteArray& aCookieValue)> isValidCookie;
    // The whole scenario document (empty without --scenario); the endpoint reads its own keys.
    QJsonObject scenario;
    // The "IPTunnels" entry the gateway advertises in its configuration document.
    QJsonObject tunnelEntry;
    // Directory where raw requests are recorded; empty when not recording.
    QString recordDir;
    // The gateway's command-line arguments after "--", meant for the endpoint.
    QStringList arguments;
    // The number of this tunnel upgrade request since the gateway started, from 1.
    int requestNumber = 0;
};

// Called once before the gateway starts listening, with the arguments after "--".
// Returning false ends the gateway with aError on standard error.
bool tunnelEndpointInit(const QStringList& aArguments, QString* aError);

// Called when a complete request for the tunnel path carrying "Upgrade: websocket" arrived on an
// encrypted connection. aRequest holds every byte already read from the socket for it: the request
// head and anything the client sent after it. The socket is handed over: it has no parent and no
// connection to the gateway's objects any more; the endpoint owns it and deletes it when done.
void tunnelEndpointAccept(QSslSocket* aSocket, const QByteArray& aRequest, const tunnelEndpointContext& aContext);
