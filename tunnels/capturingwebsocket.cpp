#include "capturingwebsocket.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>

capturingWebSocket::capturingWebSocket(QObject* parent)
    : QWebSocket(QString(), QWebSocketProtocol::Version13, parent)
{
    // Connected here, before any owner can connect, so the capture is complete (and the
    // transport's read position restored) before anyone else hears of the handshake's end.
    connect(this, &QWebSocket::connected, this, &capturingWebSocket::onHandshakeOver);
    connect(this, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            &capturingWebSocket::onHandshakeOver);
    connect(this, &QWebSocket::disconnected, this, &capturingWebSocket::onHandshakeOver);
}

capturingWebSocket::~capturingWebSocket()
{
    // The base destructor closes the connection and signals it; by then this part is gone.
    QObject::disconnect(this, nullptr, this, nullptr);
}

QTcpSocket* capturingWebSocket::transportSocket() const
{
    return findChild<QTcpSocket*>(QString(), Qt::FindDirectChildrenOnly);
}

void capturingWebSocket::open(const QNetworkRequest& aRequest, const QHostAddress& aConnectAddress)
{
    mHttpResponse.clear();
    QWebSocket::open(aRequest);
    QTcpSocket* socket = transportSocket();
    if (!socket)
        return;

    if (!aConnectAddress.isNull()) {
        // The client connects to the URL's host by itself. Its attempt is replaced, unseen by
        // the client (whose slots would take the abort for a failure), by one to the chosen
        // address; the host name stays what the handshake request and the TLS check use.
        const QUrl url = aRequest.url();
        const bool secure = url.scheme().compare(QLatin1String("wss"), Qt::CaseInsensitive) == 0;
        const quint16 port = quint16(url.port(secure ? 443 : 80));
        const bool wasBlocked = socket->blockSignals(true);
        socket->abort();
        socket->blockSignals(wasBlocked);
        if (QSslSocket* sslSocket = qobject_cast<QSslSocket*>(socket); sslSocket && secure)
            sslSocket->connectToHostEncrypted(aConnectAddress.toString(), port, url.host());
        else
            socket->connectToHost(aConnectAddress, port);
    }

    // Everything the client reads from now on stays in the transport's buffer until the
    // handshake is over, when the read position is put back where the client left it.
    if (socket->isOpen()) {
        socket->startTransaction();
        mCapturedSocket = socket;
    }
}

void capturingWebSocket::onHandshakeOver()
{
    QTcpSocket* socket = mCapturedSocket.data();
    mCapturedSocket.clear();
    if (!socket || !socket->isTransactionStarted())
        return;

    const qint64 notConsumed = socket->bytesAvailable();
    socket->rollbackTransaction();
    const qint64 received = socket->bytesAvailable();
    const QByteArray data = socket->peek(received);
    const qint64 consumed = received - notConsumed;
    if (consumed > 0)
        socket->skip(consumed);

    const int headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    const QByteArray head = data.left(headEnd + 4);
    mHttpResponse = head;

    // The body bytes that came with the head, up to the announced length.
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty() || !lines.first().startsWith("HTTP/"))
        return;
    QByteArray contentLength;
    bool seen = false;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        if (line.left(colon).trimmed().toLower() != "content-length")
            continue;
        contentLength += (seen ? ", " : "") + line.mid(colon + 1).trimmed();
        seen = true;
    }
    if (!seen)
        return;
    bool ok = false;
    const qulonglong length = contentLength.toULongLong(&ok);
    if (!ok)
        return;
    const qsizetype available = data.size() - head.size();
    mHttpResponse += data.mid(head.size(), qsizetype(qMin<qulonglong>(length, qulonglong(available))));
}
