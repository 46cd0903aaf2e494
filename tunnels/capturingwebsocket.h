#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QNetworkRequest>
#include <QPointer>
#include <QWebSocket>

class QTcpSocket;

// The framework's WebSocket client with two additions the tunnels need:
// - httpResponse(): the raw reply to the opening handshake (its head, plus the body bytes that
//   came with it up to "content-length"), so that a refusal or a switch of protocols can be
//   logged in full;
// - open() to a given address: the request keeps the host name in its URL, so the one "Host"
//   line the client writes and the certificate check both name the host, while the connection
//   goes to the address chosen by the caller.
class capturingWebSocket : public QWebSocket {
    Q_OBJECT
public:
    explicit capturingWebSocket(QObject* parent = nullptr);
    ~capturingWebSocket() override;

    // Opens the WebSocket. When aConnectAddress is not null the TCP connection goes to it
    // (port of the URL) instead of to the URL's host.
    void open(const QNetworkRequest& aRequest, const QHostAddress& aConnectAddress = QHostAddress());

    QByteArray httpResponse() const { return mHttpResponse; }

private slots:
    void onHandshakeOver();

private:
    QTcpSocket* transportSocket() const;

    QByteArray mHttpResponse;
    QPointer<QTcpSocket> mCapturedSocket;
};
