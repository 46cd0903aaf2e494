/*
 * Drives one HTTPS connection to the gateway for a vpnSession. It resolves the gateway or proxy
 * name, using the session's resolved-host cache where it can, opens a QSslSocket to one address,
 * and runs one request and reply at a time over it. Requests wait as parentless httpsTransaction
 * objects in mTransactions; only the first is sent, and endTransaction ends it with a finished,
 * aborted, failed or timed-out signal. mState normally moves Disconnected, Resolving, Connecting,
 * Idle, AwaitingResponse, ReadingResponse and back to Idle. On a retryable connect error the
 * current address is blocked in the session cache and the next one is tried on a fresh socket.
 */
#include "httpsconnectionshandler.h"

#include "vpnsession.h"

#include <QMetaEnum>
#include <QNetworkProxyFactory>
#include <QSslCipher>
#include <QNetworkProxyQuery>
#include <QTimer>
#include <QUrl>

namespace {

// Replies and stray bytes come from the gateway: the journal and the console get them without
// control characters (line feeds and tabs kept), so a gateway can neither forge journal lines
// nor drive the terminal.
QString printableText(const QByteArray& aBytes)
{
    // fromUtf8 turns invalid sequences into replacement characters. Other_Control covers carriage
    // returns and escapes, so "a\r\nb" comes out as "a\nb".
    const QString text = QString::fromUtf8(aBytes);
    QString result;
    result.reserve(text.size());
    for (const QChar c : text)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\t') || c.category() != QChar::Other_Control)
            result += c;
    return result;
}

// A value with no key in the enum's metadata prints as its number, as in
// "QAbstractSocket::SocketError(n)", so the log line never loses the code.
QString socketErrorName(QAbstractSocket::SocketError aError)
{
    const char* key = QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(aError);
    return key ? QStringLiteral("QAbstractSocket::") + QLatin1String(key)
               : QStringLiteral("QAbstractSocket::SocketError(%1)").arg(int(aError));
}

// Reads the transaction's dynamic "transactionType" property. A missing property converts to 0,
// and a number with no key in vpnSession::transactionType prints as plain digits.
QString transactionTypeText(const httpsTransaction* aTransaction)
{
    const int type = aTransaction->property("transactionType").toInt();
    const char* key = QMetaEnum::fromType<vpnSession::transactionType>().valueToKey(type);
    return key ? QLatin1String(key) : QString::number(type);
}

// These are the errors where another resolved address of the same host may still succeed. Only
// they lead to tryNextAddress in onError's Connecting case; any other error ends the connect at
// once.
bool isRetryable(QAbstractSocket::SocketError aError)
{
    return aError == QAbstractSocket::ConnectionRefusedError || aError == QAbstractSocket::RemoteHostClosedError
           || aError == QAbstractSocket::SocketTimeoutError || aError == QAbstractSocket::NetworkError;
}

// One address goes on the same line. Two or more each get an indented line, as in " to a group of
// addresses:\n    a\n    b".
QString addressesText(const QList<QHostAddress>& aAddresses)
{
    if (aAddresses.size() == 1)
        return QStringLiteral(" to address: ") + aAddresses.first().toString();
    QStringList texts;
    for (const QHostAddress& address : aAddresses)
        texts.append(address.toString());
    return QStringLiteral(" to a group of addresses:\n    ") + texts.join(QStringLiteral("\n    "));
}

} // namespace

// Any value not listed in the switch falls through to "Unknown".
QString proxyTypeString(QNetworkProxy::ProxyType type)
{
    switch (type) {
    case QNetworkProxy::DefaultProxy: return QStringLiteral("Application set proxy");
    case QNetworkProxy::Socks5Proxy: return QStringLiteral("Socks5");
    case QNetworkProxy::NoProxy: return QStringLiteral("No proxy");
    case QNetworkProxy::HttpProxy: return QStringLiteral("HTTP CONNECT");
    case QNetworkProxy::HttpCachingProxy: return QStringLiteral("HTTP request");
    case QNetworkProxy::FtpCachingProxy: return QStringLiteral("FTP request");
    }
    return QStringLiteral("Unknown");
}

// The session is the QObject parent, so the handler goes when the session does. The timer is the
// handler's child and fires only onConnectionTimeout.
httpsConnectionsHandler::httpsConnectionsHandler(QString host, quint16 port, vpnSession* session)
    : QObject(session)
    , mSession(session)
    , mHost(host)
    , mPort(port)
    , mConnectionTimer(new QTimer(this))
{
    connect(mConnectionTimer, &QTimer::timeout, this, &httpsConnectionsHandler::onConnectionTimeout);
    log(QtDebugMsg, QStringLiteral("Creating HTTPS connection to %1:%2.").arg(mHost).arg(mPort));
}

httpsConnectionsHandler::~httpsConnectionsHandler()
{
    log(QtDebugMsg, QStringLiteral("Destroying HTTPS connection"));
    // The timer is stopped first so its timeout cannot reach a half-destroyed handler.
    if (mConnectionTimer->isActive())
        mConnectionTimer->stop();
    // Transactions have no parent: whatever is still queued goes with the connection,
    // without an outcome signal (nobody is left to receive it).
    qDeleteAll(mTransactions);
    mTransactions.clear();
}

void httpsConnectionsHandler::log(QtMsgType aType, const QString& aText) const
{
    // Each line carries this object's address as 16 zero-padded hex digits, so lines from several
    // handlers can be told apart. Only QtCriticalMsg goes to qCritical; every other type goes to
    // qDebug.
    const QString line = QStringLiteral(" HTx%1 ").arg(quintptr(this), 16, 16, QLatin1Char('0')) + aText;
    if (aType == QtCriticalMsg)
        qCritical().noquote() << line;
    else
        qDebug().noquote() << line;
}

void httpsConnectionsHandler::setState(state aState)
{
    // The signal is emitted even when the state does not change.
    mState = aState;
    emit stateChanged(mState);
}

// ---- TLS configuration and what the session reads back ----

void httpsConnectionsHandler::setSslConfiguration(const QSslConfiguration& configuration)
{
    // The configuration is kept, so sockets made later by newSocket get it too; a socket that
    // already exists gets it at once.
    mSslConfiguration = configuration;
    if (mSslSocket)
        mSslSocket->setSslConfiguration(configuration);
}

void httpsConnectionsHandler::ignoreSslErrors(const QList<QSslError>& errors)
{
    // Only the current socket gets the ignore list. A socket made later for a retry or a reconnect
    // starts without it.
    if (mSslSocket)
        mSslSocket->ignoreSslErrors(errors);
}

QList<QSslCertificate> httpsConnectionsHandler::getPeerCertificateChain() const
{
    return mSslSocket ? mSslSocket->peerCertificateChain() : QList<QSslCertificate>();
}

QSslCertificate httpsConnectionsHandler::peerCertificate() const
{
    return mSslSocket ? mSslSocket->peerCertificate() : QSslCertificate();
}

QList<QSslCertificate> httpsConnectionsHandler::getPeerSuppliedCertificates() const
{
    // The certificate list is read from a dynamic property on the socket. It is empty when there
    // is no socket or the property is not set.
    if (!mSslSocket)
        return {};
    return mSslSocket->property("zantuPeerSuppliedCertificates").value<QList<QSslCertificate>>();
}

QList<QByteArray> httpsConnectionsHandler::getZantuIssuerList() const
{
    // Like getPeerSuppliedCertificates: a dynamic socket property, empty when there is no socket
    // or the property is not set.
    if (!mSslSocket)
        return {};
    return mSslSocket->property("zantuIssuerList").value<QList<QByteArray>>();
}

QSet<QHostAddress> httpsConnectionsHandler::getProxyAddresses() const
{
    // Turning the list into a set drops duplicate addresses; without a proxy the list, and so the
    // set, is empty.
    return QSet<QHostAddress>(mProxyAddresses.cbegin(), mProxyAddresses.cend());
}

QString httpsConnectionsHandler::protocolString(QSsl::SslProtocol protocol) const
{
    // The switch is on the enum's integer value. Any value not listed comes out as "unknown (n)"
    // instead of failing.
    switch (int(protocol)) {
    case 0: return QStringLiteral("TLSv1.0");
    case 1: return QStringLiteral("TLSv1.1");
    case 2: return QStringLiteral("TLSv1.2");
    case 5: return QStringLiteral("TLSv1.0 or later");
    case 6: return QStringLiteral("TLSv1.1 or later");
    case 7: return QStringLiteral("TLSv1.2 or later");
    case 8: return QStringLiteral("DTLSv1.0");
    case 9: return QStringLiteral("DTLSv1.0 or later");
    case 10: return QStringLiteral("DTLSv1.2");
    case 11: return QStringLiteral("DTLSv1.2 or later");
    case 12: return QStringLiteral("TLSv1.3");
    case 13: return QStringLiteral("TLSv1.3 or later");
    default: return QStringLiteral("unknown (%1)").arg(int(protocol));
    }
}

// ---- Connecting ----

void httpsConnectionsHandler::doConnect()
{
    // Any state other than Disconnected means a lookup, a connect or an open connection already
    // exists, so a second connect is refused.
    if (mState != Disconnected) {
        log(QtDebugMsg, QStringLiteral("HTTPS session being already active. Ignoring request for connection."));
        return;
    }
    // The application's proxy factory is asked for a TCP proxy to host:port with the https scheme.
    // A first entry of NoProxy means a direct connection, so the list is emptied; from here on, an
    // empty mProxies means "direct" to all later code.
    mProxies = QNetworkProxyFactory::proxyForQuery(
        QNetworkProxyQuery(mHost, mPort, QStringLiteral("https"), QNetworkProxyQuery::TcpSocket));
    if (!mProxies.isEmpty() && mProxies.first().type() == QNetworkProxy::NoProxy)
        mProxies.clear();

    if (!mProxies.isEmpty()) {
        // Proxy addresses are resolved once and kept for later connects. A literal IP needs no
        // lookup, a cached name is taken from the session, and anything else starts an
        // asynchronous lookup; doConnect then returns, and onResolve carries on.
        if (mProxyAddresses.isEmpty()) {
            const QString proxyHost = mProxies.first().hostName();
            QHostAddress literal;
            if (literal.setAddress(proxyHost)) {
                mProxyAddresses = {literal};
            } else {
                const QList<QHostAddress> cached = mSession->searchResolvedHostInCache(proxyHost);
                if (!cached.isEmpty()) {
                    mProxyAddresses = cached;
                } else {
                    startLookup(proxyHost);
                    log(QtDebugMsg, QStringLiteral("Resolving proxy hostname (%1).").arg(proxyHost));
                    return;
                }
            }
        }
    } else if (mSession->searchResolvedHostInCache(mHost).isEmpty()) {
        QHostAddress literal;
        if (literal.setAddress(mHost)) {
            mSession->putResolvedHostIntoCache(mHost, {literal});
        } else {
            startLookup(mHost);
            log(QtDebugMsg, QStringLiteral("Resolving gateway hostname (%1).").arg(mHost));
            return;
        }
    }
    proceedWithConnect();
}

void httpsConnectionsHandler::startLookup(const QString& aName)
{
    // Any earlier lookup is cancelled first, so only one result can arrive. A mLookupId of -1
    // means no lookup is in flight.
    abortLookup();
    // The string-based connection on purpose: Qt frees the slot object of the functor form only
    // when it delivers a result, so every aborted lookup (a stop, a timeout, a socket error while
    // resolving) would leak it.
    mLookupId = QHostInfo::lookupHost(aName, this, SLOT(onResolve(QHostInfo)));
    setState(Resolving);
}

void httpsConnectionsHandler::abortLookup()
{
    if (mLookupId >= 0) {
        QHostInfo::abortHostLookup(mLookupId);
        mLookupId = -1;
    }
}

void httpsConnectionsHandler::onResolve(const QHostInfo& aHost)
{
    QString source;
    // A call made while no lookup id is held is labelled as coming from the session cache.
    // Otherwise the result has now arrived, so the id is cleared and a later abortLookup does
    // nothing.
    if (mLookupId < 0)
        source = QStringLiteral(" (from sessions cache)");
    else
        mLookupId = -1;

    const bool throughProxy = !mProxies.isEmpty();
    const QList<QHostAddress> addresses = aHost.addresses();
    // Through a proxy the result replaces the proxy addresses even when it is empty. An empty list
    // makes the next doConnect look the name up again.
    if (throughProxy)
        mProxyAddresses = addresses;
    if (aHost.error() != QHostInfo::NoError || addresses.isEmpty()) {
        log(QtCriticalMsg, (throughProxy ? QStringLiteral("Proxy hostname (") : QStringLiteral("Hostname ("))
                               + aHost.hostName() + QStringLiteral(") can't be resolved") + source + QStringLiteral(" to IP address."));
        // The state is set to Disconnected before the first transaction fails, so a request sent
        // from the failure slot starts a new connect.
        setState(Disconnected);
        failFirstTransaction(QAbstractSocket::HostNotFoundError);
        return;
    }
    const QString hostName = aHost.hostName();
    vpnSession* session = mSession;
    // The cache update runs later on the session's side, not inside the lookup callback. A direct
    // lookup with an empty host name is not cached.
    if (throughProxy || !hostName.isEmpty())
        QMetaObject::invokeMethod(session, [session, hostName, addresses]() { session->putResolvedHostIntoCache(hostName, addresses); },
                                  Qt::QueuedConnection);
    if (throughProxy) {
        log(QtDebugMsg, QStringLiteral("Proxy hostname was resolved") + source + addressesText(addresses));
    } else {
        log(QtDebugMsg, QStringLiteral("Hostname was resolved") + source + addressesText(addresses));
        // For a direct connect the first address is only a fallback: proceedWithConnect prefers
        // the cache's current address when it has one.
        mConnectAddress = addresses.first();
    }
    // Queued after the cache update, so the cache holds the result when the connect runs;
    // a disconnect or a timeout in between leaves nothing to connect.
    QMetaObject::invokeMethod(
        this, [this]() {
            if (mState == Resolving)
                proceedWithConnect();
        },
        Qt::QueuedConnection);
}

QSslSocket* httpsConnectionsHandler::newSocket()
{
    // Each socket is the handler's child and has all its signals wired to this handler.
    // releaseSslSocket later cuts them all, so a released socket cannot reach these slots.
    auto* socket = new QSslSocket(this);
    connect(socket, &QSslSocket::encrypted, this, &httpsConnectionsHandler::onEncrypted);
    connect(socket, &QSslSocket::connected, this, &httpsConnectionsHandler::onConnected);
    connect(socket, &QSslSocket::errorOccurred, this, &httpsConnectionsHandler::onError);
    connect(socket, &QSslSocket::disconnected, this, &httpsConnectionsHandler::onDisconnected);
    connect(socket, &QSslSocket::sslErrors, this, &httpsConnectionsHandler::onSslErrors);
    connect(socket, &QSslSocket::bytesWritten, this, &httpsConnectionsHandler::onBytesWritten);
    connect(socket, &QSslSocket::readyRead, this, &httpsConnectionsHandler::onReadyRead);
    socket->setSslConfiguration(mSslConfiguration);
    return socket;
}

void httpsConnectionsHandler::proceedWithConnect()
{
    // The state changes first. Any socket still held is aborted and let go before a new one is
    // made, so there is never more than one live socket.
    setState(Connecting);
    if (mSslSocket)
        giveUpSocket(true);
    mSslSocket = newSocket();
    if (mProxies.isEmpty()) {
        // The session cache picks which unblocked address is current. A null answer keeps the
        // address set by onResolve or tryNextAddress.
        const QHostAddress address = mSession->getActualResolvedHostAddressFromCache(mHost);
        if (!address.isNull())
            mConnectAddress = address;
        log(QtDebugMsg, QStringLiteral("Connecting directly to %1:%2").arg(mConnectAddress.toString()).arg(mPort));
        startEncryptedConnect(mConnectAddress.toString());
    } else {
        const QNetworkProxy& proxy = mProxies.first();
        log(QtDebugMsg, QStringLiteral("Connecting through proxy (%1 %2:%3) to %4:%5")
                            .arg(proxyTypeString(proxy.type()), proxy.hostName())
                            .arg(proxy.port())
                            .arg(mHost)
                            .arg(mPort));
        // Through a proxy the gateway's name is handed to the proxy to resolve. The proxy's own
        // resolved addresses are not used for the connect.
        mSslSocket->setProxy(proxy);
        startEncryptedConnect(mHost);
    }
}

// The gateway's name goes along for SNI and the certificate check whatever aTarget is (an
// address, or the name itself through a proxy); the connection timeout runs from here.
void httpsConnectionsHandler::startEncryptedConnect(const QString& aTarget)
{
    // The single-shot timer restarts on every attempt, so each retried address gets a full
    // mConnectionTimeout. It is stopped in onEncrypted or releaseSslSocket.
    mSslSocket->connectToHostEncrypted(aTarget, mPort, mHost, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    mConnectionTimer->setInterval(mConnectionTimeout);
    mConnectionTimer->setSingleShot(true);
    mConnectionTimer->start();
}

QString httpsConnectionsHandler::endpointDetail() const
{
    // The text is empty until the socket has a local address. Through a proxy the peer address
    // would be the proxy's, so the gateway's name is shown instead.
    if (!mSslSocket || mSslSocket->localAddress().isNull())
        return QString();
    const QString peer = mProxies.isEmpty() ? mSslSocket->peerAddress().toString() : mHost;
    return QStringLiteral(" (%1:%2 -> %3:%4)")
        .arg(mSslSocket->localAddress().toString())
        .arg(mSslSocket->localPort())
        .arg(peer)
        .arg(mSslSocket->peerPort());
}

// "<protocol> protocol and <cipher> cipher (with Au=... Enc=... Kx=...)"
QString httpsConnectionsHandler::negotiatedDetail() const
{
    // This needs a live socket; it is called only from onEncrypted and onSslErrors, where one
    // exists.
    const QSslCipher cipher = mSslSocket->sessionCipher();
    return QStringLiteral("%1 protocol and %2 cipher").arg(protocolString(mSslSocket->sessionProtocol()), cipher.name())
           + cipherDetail(cipher);
}

QString httpsConnectionsHandler::cipherDetail(const QSslCipher& cipher) const
{
    QStringList parts;
    // Each method the cipher names adds one part. A cipher naming none of them gives an empty
    // string, not " (with )".
    if (!cipher.authenticationMethod().isEmpty())
        parts.append(QStringLiteral("Au='%1'").arg(cipher.authenticationMethod()));
    if (!cipher.encryptionMethod().isEmpty())
        parts.append(QStringLiteral("Enc='%1'").arg(cipher.encryptionMethod()));
    if (!cipher.keyExchangeMethod().isEmpty())
        parts.append(QStringLiteral("Kx='%1'").arg(cipher.keyExchangeMethod()));
    return parts.isEmpty() ? QString() : QStringLiteral(" (with %1)").arg(parts.join(QLatin1Char(' ')));
}

void httpsConnectionsHandler::onConnected()
{
    log(QtDebugMsg, QStringLiteral("Connected to host") + endpointDetail());
}

void httpsConnectionsHandler::onEncrypted()
{
    log(QtDebugMsg, QStringLiteral("SSL handshake done with ") + negotiatedDetail());
    // The timer is stopped before anything else, so a slot on encrypted that runs long cannot trip
    // the connection timeout. A request queued while connecting is written as soon as the state is
    // Idle.
    mConnectionTimer->stop();
    emit encrypted();
    setState(Idle);
    if (!mTransactions.isEmpty())
        finishRequestSending();
}

void httpsConnectionsHandler::onSslErrors(const QList<QSslError>& aErrors)
{
    // The handshake goes on only if ignoreSslErrors is called for these errors. This handler
    // leaves that choice to whoever receives sslErrors.
    log(QtCriticalMsg, QStringLiteral("SSL handshake errors while negotiated ") + negotiatedDetail());
    emit sslErrors(aErrors);
}

// ---- Requests and replies ----

httpsTransaction* httpsConnectionsHandler::sendGET(const QByteArray& path, const httpsTransaction::headerList& headers)
{
    return sendRequest("GET", path, headers, QByteArray());
}

httpsTransaction* httpsConnectionsHandler::sendPOST(const QByteArray& path, const httpsTransaction::headerList& headers,
                                                    const QByteArray& body)
{
    return sendRequest("POST", path, headers, body);
}

httpsTransaction* httpsConnectionsHandler::sendRequest(const QByteArray& method, const QByteArray& path,
                                                       const httpsTransaction::headerList& headers, const QByteArray& body)
{
    // One request at a time. A request queued on a disconnected connection is waiting for the
    // connect already under way, so it refuses a second one like the connecting states do.
    if ((mState == Resolving || mState == Connecting || mState == Disconnected) && !mTransactions.isEmpty()) {
        log(QtCriticalMsg, QStringLiteral("Can't accept new request as one (%1) already awaiting to be sent while connecting")
                               .arg(transactionTypeText(mTransactions.first())));
        return nullptr;
    }
    if (mState == SendingRequest || mState == AwaitingResponse || mState == ReadingResponse) {
        log(QtCriticalMsg, QStringLiteral("Can't accept new request as one (%1) already being processed")
                               .arg(transactionTypeText(mTransactions.first())));
        return nullptr;
    }
    // Bytes left over from the previous reply, such as anything past its Content-Length, are
    // dropped here so they cannot be read as the start of the new reply.
    mResponseBuffer.clear();
    mContentLength = 0;
    // The transaction has no parent. The queue owns it until endTransaction hands it to
    // deleteLater, or the destructor deletes it.
    auto* transaction = new httpsTransaction(path, method, headers, body, nullptr);
    connect(transaction, &httpsTransaction::timeout, this, &httpsConnectionsHandler::onTransactionTimeout);
    if (!transaction->hasRequestHeader("Host")) {
        // An IPv6 literal goes in brackets, an international name in its ACE form.
        QByteArray host;
        QHostAddress literal;
        if (literal.setAddress(mHost) && literal.protocol() == QAbstractSocket::IPv6Protocol)
            host = '[' + mHost.toLatin1() + ']';
        else if (literal.protocol() == QAbstractSocket::IPv4Protocol)
            host = mHost.toLatin1();
        else
            host = QUrl::toAce(mHost);
        if (host.isEmpty())
            host = mHost.toLocal8Bit();
        transaction->setRequestHeader("Host", host + ':' + QByteArray::number(mPort));
    }
    mTransactions.append(transaction);
    // The timer starts at queueing, so time spent resolving and connecting counts against the
    // transaction's timeout.
    transaction->startTimeoutTimer(mTransactionTimeout);
    // doConnect is queued, so it runs only after the caller holds the returned pointer.
    if (mState == Disconnected)
        QMetaObject::invokeMethod(this, &httpsConnectionsHandler::doConnect, Qt::QueuedConnection);
    else if (mState == Idle)
        finishRequestSending();
    return transaction;
}

httpsTransaction* httpsConnectionsHandler::getActiveTransaction() const
{
    return mTransactions.isEmpty() ? nullptr : mTransactions.first();
}

void httpsConnectionsHandler::finishRequestSending()
{
    // Only the head of the queue is ever sent. compileRequest builds both the raw bytes written
    // and the printable copy that is logged.
    httpsTransaction* transaction = mTransactions.first();
    transaction->compileRequest();
    QString text = printableText(transaction->mPrintableRequest);
    if (!text.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    log(QtDebugMsg, QStringLiteral("Sending request:\n\n") + text);
    // mBytesToWrite counts down in onBytesWritten. The state goes straight to AwaitingResponse,
    // without passing through SendingRequest.
    mBytesToWrite = quint64(transaction->mRawRequest.size());
    mSslSocket->write(transaction->mRawRequest);
    setState(AwaitingResponse);
}

void httpsConnectionsHandler::onBytesWritten(qint64 aBytesWritten)
{
    // The counter is unsigned, so an overshoot is clamped to zero instead of wrapping around to a
    // huge value.
    if (quint64(aBytesWritten) > mBytesToWrite) {
        log(QtCriticalMsg, QStringLiteral("Written more bytes than expected"));
        mBytesToWrite = 0;
    } else {
        mBytesToWrite -= quint64(aBytesWritten);
    }
}

void httpsConnectionsHandler::printResponse(httpsTransaction* aTransaction)
{
    // sanitizeResponse runs before anything is logged. Responses over 10000 bytes have only their
    // first 10000 bytes printed.
    aTransaction->sanitizeResponse();
    QString text;
    if (aTransaction->mPrintableResponse.size() > 10000)
        text = QStringLiteral("Received response (part of it to print):\n\n") + printableText(aTransaction->mPrintableResponse.left(10000));
    else
        text = QStringLiteral("Received response:\n\n") + printableText(aTransaction->mPrintableResponse);
    if (!text.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    log(QtDebugMsg, text);
}

void httpsConnectionsHandler::completeTransaction(httpsTransaction* aTransaction)
{
    // The header value is compared byte for byte with "close". After such a reply the socket is
    // closed gracefully; any other reply keeps it for the next request.
    if (aTransaction->getResponseHeader("Connection") == "close") {
        giveUpSocket(false);
        setState(Disconnected);
    } else {
        setState(Idle);
    }
    // The state is set before the finished signal, so a request sent from that slot finds either
    // Idle or Disconnected and never a busy connection.
    endTransaction(aTransaction, outcome::finished);
}

// A reply the connection cannot be trusted after: the connection goes, and the transaction
// ends with aOutcome.
void httpsConnectionsHandler::failOnProtocolError(httpsTransaction* aTransaction, outcome aOutcome)
{
    // The socket is aborted rather than closed, so none of its unread or unwritten data is used.
    giveUpSocket(true);
    setState(Disconnected);
    endTransaction(aTransaction, aOutcome, QAbstractSocket::OperationError);
}

// Takes the transaction off the queue, stops its timer, reports its outcome with the matching
// signal and lets it go once the event loop is back.
void httpsConnectionsHandler::endTransaction(httpsTransaction* aTransaction, outcome aOutcome,
                                             QAbstractSocket::SocketError aError)
{
    // The transaction is removed first, so slots on the signal see the queue without it.
    // deleteLater keeps it readable for the whole emission.
    mTransactions.removeOne(aTransaction);
    aTransaction->stopTimeoutTimer();
    switch (aOutcome) {
    case outcome::finished:
        emit transactionFinished(aTransaction);
        break;
    case outcome::aborted:
        emit transactionAborted(aTransaction);
        break;
    case outcome::failed:
        emit transactionFailed(aTransaction, aError);
        break;
    case outcome::timedOut:
        emit transactionTimeout(aTransaction);
        break;
    }
    aTransaction->deleteLater();
}

void httpsConnectionsHandler::onReadyRead()
{
    mResponseBuffer += mSslSocket->readAll();
    if (mTransactions.isEmpty()) {
        QByteArray stray = mResponseBuffer;
        httpsTransaction::obfuscateSessionId(stray);
        log(QtCriticalMsg, QStringLiteral("Data to read without pending transaction. Protocol error. Aborting connection\n")
                               + printableText(stray));
        giveUpSocket(true);
        setState(Disconnected);
        return;
    }
    httpsTransaction* transaction = mTransactions.first();
    if (mState == AwaitingResponse) {
        // The head is parsed only once its blank line has arrived; a partial head waits for the
        // next readyRead.
        const int headEnd = mResponseBuffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        const QByteArray head = mResponseBuffer.left(headEnd);
        const QList<QByteArray> lines = head.split('\n');
        QByteArray statusLine = lines.first();
        if (statusLine.endsWith('\r'))
            statusLine.chop(1);
        // For "HTTP/1.1 200 OK" the blanks sit at 8 and 12, so mid(9, 3) gives "200". The protocol
        // becomes "HTTP/1.1" and the reason "OK". A line with no second blank, such as "HTTP/1.1
        // 200", is rejected.
        const int firstBlank = statusLine.indexOf(' ');
        const int secondBlank = firstBlank < 0 ? -1 : statusLine.indexOf(' ', firstBlank + 1);
        bool ok = false;
        const int code = secondBlank < 0 ? 0 : statusLine.mid(firstBlank + 1, secondBlank - firstBlank - 1).toInt(&ok);
        if (secondBlank < 0 || !ok || code < 100 || code > 599) {
            QByteArray masked = statusLine;
            httpsTransaction::obfuscateSessionId(masked);
            log(QtCriticalMsg, QStringLiteral("Protocol error (status line: %1). Aborting connection").arg(printableText(masked)));
            failOnProtocolError(transaction, outcome::failed);
            return;
        }
        httpsTransaction::headerList headers;
        // "Content-Length: 42" gives the name "Content-Length" and the value "42" with its leading
        // blanks dropped. A line with no colon uses the whole line as both the name and the value.
        for (int i = 1; i < lines.size(); ++i) {
            QByteArray line = lines.at(i);
            if (line.endsWith('\r'))
                line.chop(1);
            const int colon = line.indexOf(':');
            QByteArray name = colon < 0 ? line : line.left(colon);
            QByteArray value = colon < 0 ? line : line.mid(colon + 1);
            int blanks = 0;
            while (blanks < value.size() && value.at(blanks) == ' ')
                ++blanks;
            headers.append({name, value.mid(blanks)});
        }
        // The raw response keeps the head with its closing CRLFCRLF. Whatever follows stays in the
        // buffer as the start of the body.
        transaction->mRawResponse = mResponseBuffer.left(headEnd + 4);
        mResponseBuffer.remove(0, headEnd + 4);
        transaction->mResponseProtocol = statusLine.left(firstBlank);
        transaction->mStatusCode = quint64(code);
        transaction->mResponseReason = statusLine.mid(secondBlank + 1);
        transaction->mResponseHeaders = headers;

        // Body length is read only from Content-Length, so a chunked body cannot be delimited and
        // the reply is refused.
        if (transaction->getResponseHeader("Transfer-Encoding") == "chunked") {
            log(QtCriticalMsg, QStringLiteral("Protocol error. Chunked transfer encoding is not supported. Aborting connection"));
            failOnProtocolError(transaction, outcome::failed);
            return;
        }
        // A reply with no Content-Length is treated as head-only and completes at once.
        if (transaction->hasResponseHeader("Content-Length")) {
            bool lengthOk = false;
            const int length = transaction->getResponseHeader("Content-Length").toInt(&lengthOk);
            // A negative length would never be reached and leave the reply hanging until its
            // timeout: it is as unreadable as one that does not parse.
            if (!lengthOk || length < 0) {
                log(QtCriticalMsg, QStringLiteral("Protocol error. Content length is present but not readable. Aborting connection"));
                failOnProtocolError(transaction, outcome::finished);
                return;
            }
            // For example, Content-Length 42 with 30 bytes buffered moves to ReadingResponse and
            // waits at the length check for 12 more bytes.
            mContentLength = quint64(length);
            setState(ReadingResponse);
        } else {
            printResponse(transaction);
            completeTransaction(transaction);
            return;
        }
    } else if (mState != ReadingResponse) {
        // Bytes at a state where no reply is due: the connection is no longer trustworthy,
        // and the queued transaction must not wait for a reply that will not come.
        log(QtCriticalMsg, QStringLiteral("Protocol error. Received data at unexpected state. Aborting connection"));
        failOnProtocolError(transaction, outcome::failed);
        return;
    }

    // With 50 bytes buffered and a length of 42, the body is the first 42 bytes. The other 8 stay
    // in the buffer until the next sendRequest clears it.
    if (quint64(mResponseBuffer.size()) < mContentLength)
        return;
    transaction->mResponseBody = mResponseBuffer.left(int(mContentLength));
    mResponseBuffer.remove(0, int(mContentLength));
    transaction->mRawResponse += transaction->mResponseBody;
    printResponse(transaction);
    completeTransaction(transaction);
}

void httpsConnectionsHandler::onTransactionTimeout()
{
    // Each state lets go of what that stage holds: the lookup is cancelled, a socket still
    // connecting is aborted, and an established one is closed gracefully.
    switch (mState) {
    case Disconnected:
        log(QtCriticalMsg, QStringLiteral("Transaction timeout happened while no connection being made yet. Must be a bug"));
        break;
    case Resolving:
        log(QtDebugMsg, QStringLiteral("Transaction timeout happened while resolving. Aborting connection"));
        abortLookup();
        break;
    case Connecting:
        log(QtDebugMsg, QStringLiteral("Transaction timeout happened while connecting to gate. Aborting connection and releasing ssl socket"));
        giveUpSocket(true);
        break;
    case Idle:
        log(QtDebugMsg, QStringLiteral("Transaction timeout happened while connection to gate running idly. Must be a bug"));
        giveUpSocket(false);
        break;
    case SendingRequest:
    case AwaitingResponse:
    case ReadingResponse:
        log(QtDebugMsg, QStringLiteral("Transaction timeout happened while performing https transaction. Closing connection and releasing ssl socket"));
        giveUpSocket(false);
        break;
    }
    if (mState != Disconnected)
        setState(Disconnected);
    // Even in the disconnected state the transaction's outcome is reported: it must never be
    // left waiting for a connection that nobody makes.
    if (!mTransactions.isEmpty())
        endTransaction(mTransactions.first(), outcome::timedOut);
}

// ---- Failures, timeouts, disconnects ----

void httpsConnectionsHandler::releaseSslSocket()
{
    // The timer stops even when there is no socket. All of the socket's links to this handler are
    // cut, and one lambda is left that frees the socket when it finally reports disconnected.
    if (mConnectionTimer->isActive())
        mConnectionTimer->stop();
    if (!mSslSocket)
        return;
    QSslSocket* socket = mSslSocket;
    disconnect(socket, nullptr, this, nullptr);
    connect(socket, &QSslSocket::disconnected, this, [this, socket]() {
        log(QtDebugMsg, QStringLiteral("Previously released ssl socket disconnected"));
        socket->deleteLater();
    });
}

// forgetSocket must follow releaseSslSocket. After it mSslSocket is null, which
// connectToNextAddress checks.
void httpsConnectionsHandler::forgetSocket()
{
    // A released socket that is already closed will never report a disconnection.
    if (mSslSocket && mSslSocket->state() == QAbstractSocket::UnconnectedState)
        mSslSocket->deleteLater();
    mSslSocket = nullptr;
}

void httpsConnectionsHandler::giveUpSocket(bool aAbort)
{
    // aAbort drops the connection at once. Otherwise disconnectFromHost lets pending writes go out
    // before it closes, and the socket is freed by the lambda on disconnected.
    releaseSslSocket();
    if (!mSslSocket)
        return;
    if (aAbort)
        mSslSocket->abort();
    else
        mSslSocket->disconnectFromHost();
    forgetSocket();
}

void httpsConnectionsHandler::failFirstTransaction(QAbstractSocket::SocketError aError)
{
    if (!mTransactions.isEmpty())
        endTransaction(mTransactions.first(), outcome::failed, aError);
}

void httpsConnectionsHandler::abortFirstTransaction()
{
    if (!mTransactions.isEmpty())
        endTransaction(mTransactions.first(), outcome::aborted);
}

bool httpsConnectionsHandler::tryNextAddress()
{
    // The failed address is blocked in the session cache. A false result means none is left, and
    // the caller fails the transaction.
    mSession->blockResolvedHostAddressInCache(mHost, mConnectAddress);
    if (!mSession->hasUnblockedResolvedHostAddressFromCache(mHost))
        return false;
    mConnectAddress = mSession->getActualResolvedHostAddressFromCache(mHost);
    log(QtDebugMsg, QStringLiteral("Using next hostname's resolved address for reconnect: ") + mConnectAddress.toString());
    // The failed socket is let go here, inside its own notification; the next address gets a
    // fresh socket from the event loop.
    giveUpSocket(true);
    QMetaObject::invokeMethod(this, &httpsConnectionsHandler::connectToNextAddress, Qt::QueuedConnection);
    return true;
}

void httpsConnectionsHandler::connectToNextAddress()
{
    // This runs queued, so a disconnect or timeout in between (no longer Connecting), or a socket
    // made meanwhile, cancels the retry.
    if (mState != Connecting || mSslSocket)
        return;
    mSslSocket = newSocket();
    // The retry connects to the next cached address, with the proxy if one is set.
    if (!mProxies.isEmpty())
        mSslSocket->setProxy(mProxies.first());
    log(QtDebugMsg, QStringLiteral("Reconnecting to %1:%2").arg(mConnectAddress.toString()).arg(mPort));
    startEncryptedConnect(mConnectAddress.toString());
}

void httpsConnectionsHandler::onError(QAbstractSocket::SocketError socketError)
{
    // The live socket's own error and text are preferred; the signal's argument is used when no
    // socket is held.
    const QString error = mSslSocket ? socketErrorName(mSslSocket->error()) : socketErrorName(socketError);
    const QString text = mSslSocket ? mSslSocket->errorString() : QString();
    switch (mState) {
    case Disconnected:
        log(QtCriticalMsg, QStringLiteral("Socket error occurred %1 (%2) while no connection had been made yet").arg(error, text));
        failFirstTransaction(socketError);
        return;
    case Resolving:
        log(QtCriticalMsg, QStringLiteral("Socket error occurred %1 (%2) while resolving hostname. Must be a bug").arg(error, text));
        abortLookup();
        mState = Disconnected;
        failFirstTransaction(socketError);
        return;
    case Connecting:
        // A retryable error with an address left returns early. Every other Connecting case falls
        // through to the common teardown below.
        if (isRetryable(socketError)) {
            log(QtCriticalMsg, QStringLiteral("Socket error occurred %1 (%2) while connecting").arg(error, text) + endpointDetail());
            if (tryNextAddress())
                return;
        } else {
            log(QtCriticalMsg, QStringLiteral("Unrecoverable socket error occurred %1 (%2) while connecting").arg(error, text) + endpointDetail());
        }
        break;
    case Idle:
        // Qt reports a peer's close as this error before (or instead of) the disconnection:
        // a gateway closing an idle keep-alive connection is no fault.
        if (socketError == QAbstractSocket::RemoteHostClosedError) {
            log(QtDebugMsg, QStringLiteral("Encrypted connection with peer closed"));
            break;
        }
        log(QtCriticalMsg, QStringLiteral("Socket error occurred %1 (%2) while keeping connection").arg(error, text) + endpointDetail());
        break;
    case SendingRequest:
    case AwaitingResponse:
    case ReadingResponse:
        log(QtCriticalMsg, QStringLiteral("Socket error occurred %1 (%2) while doing http transaction").arg(error, text) + endpointDetail());
        break;
    }
    // Common teardown: the socket is aborted, the state is emitted as Disconnected, and then the
    // first transaction fails with the socket's error.
    giveUpSocket(true);
    mState = Disconnected;
    emit stateChanged(mState);
    failFirstTransaction(socketError);
}

void httpsConnectionsHandler::onConnectionTimeout()
{
    // The timer is armed only by startEncryptedConnect, so in any state but Connecting a timeout
    // is logged as unexpected and the connection is still torn down.
    switch (mState) {
    case Disconnected:
        log(QtCriticalMsg, QStringLiteral("Connection timeout happened while no connection being made yet. Must be a bug"));
        break;
    case Resolving:
        log(QtDebugMsg, QStringLiteral("Connection timeout happened while resolving. Must be a bug"));
        abortLookup();
        break;
    case Connecting:
        log(QtCriticalMsg, QStringLiteral("Connection timeout happened while connecting to gate"));
        // A timed-out address is handled like a retryable error: if the cache has another
        // unblocked address, that one is tried next.
        if (tryNextAddress())
            return;
        giveUpSocket(true);
        break;
    case Idle:
        log(QtDebugMsg, QStringLiteral("Connection timeout happened while connection to gate running idly. Must be a bug"));
        giveUpSocket(false);
        break;
    case SendingRequest:
    case AwaitingResponse:
    case ReadingResponse:
        log(QtDebugMsg, QStringLiteral("Connection timeout happened while performing https transaction. Must be a bug"));
        giveUpSocket(false);
        break;
    }
    // In every case the first transaction fails with SocketTimeoutError, after the state is
    // already Disconnected.
    setState(Disconnected);
    failFirstTransaction(QAbstractSocket::SocketTimeoutError);
}

void httpsConnectionsHandler::onDisconnected()
{
    switch (mState) {
    // No socket should be wired while Disconnected, so nothing is released and no transaction
    // fails here.
    case Disconnected:
        log(QtCriticalMsg, QStringLiteral("Encrypted connection disconnected while no connection was made. Must be a bug."));
        return;
    case Resolving:
        log(QtCriticalMsg, QStringLiteral("Encrypted connection disconnected on resolving stage. Must be a bug."));
        break;
    case Connecting:
        log(QtDebugMsg, QStringLiteral("Encrypted connection can't be made"));
        break;
    case Idle:
        log(QtDebugMsg, QStringLiteral("Encrypted connection with peer closed"));
        break;
    case SendingRequest:
    case AwaitingResponse:
    case ReadingResponse:
        log(QtDebugMsg, QStringLiteral("Encrypted connection with peer was closed while performing https transaction"));
        break;
    }
    // The closed socket is let go at once (and the connection timer with it), and the state is
    // Disconnected before the session hears of the failure, so that a request it sends from its
    // slot opens a new connection instead of waiting on a dead one.
    releaseSslSocket();
    forgetSocket();
    setState(Disconnected);
    failFirstTransaction(QAbstractSocket::RemoteHostClosedError);
}

void httpsConnectionsHandler::doDisconnect()
{
    // Nothing happens when already Disconnected. Otherwise whatever the stage holds is let go, and
    // only the first queued transaction is aborted.
    switch (mState) {
    case Disconnected:
        return;
    case Resolving:
        log(QtDebugMsg, QStringLiteral("Request to disconnect while resolving. Aborting connection"));
        abortLookup();
        break;
    case Connecting:
        log(QtDebugMsg, QStringLiteral("Request to disconnect while connecting. Aborting connection and releasing ssl socket"));
        giveUpSocket(true);
        break;
    case Idle:
        log(QtDebugMsg, QStringLiteral("Closing connection and releasing ssl socket"));
        giveUpSocket(false);
        break;
    case SendingRequest:
    case AwaitingResponse:
    case ReadingResponse:
        log(QtDebugMsg, QStringLiteral("Request to disconnect while performing https transaction. Closing connection and releasing ssl socket"));
        giveUpSocket(false);
        break;
    }
    // The abort signal goes out before stateChanged, but mState is already Disconnected, so a slot
    // that sends a new request starts a fresh connect.
    mState = Disconnected;
    abortFirstTransaction();
    emit stateChanged(mState);
}
