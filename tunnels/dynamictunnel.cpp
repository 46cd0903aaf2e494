/*
 * Runs one tunnel that carries IP packets between a TUN device and a WebSocket connection to a
 * gateway. resolveAndStart finds the address of the gateway or proxy, from the session's cache or
 * by a lookup answered in onResolve. start and initiateWebSocket then open a capturingWebSocket
 * that carries the authentication cookie. onWsConnected checks the peer certificate and drives the
 * device through one TUN command at a time (open, then configure). Packets wait in mPacketsToTun
 * or mPacketsToWebSocket until their side is ready. stop tears down the device (deconfigure, then
 * close) and the socket, and the state reaches Closed once both are done; a stop asked for while a
 * command runs is deferred. The config, cookie and status text are shared under mLock.
 */
#include "dynamictunnel.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QNetworkCookie>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QPointer>
#include <QReadLocker>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTimer>
#include <QVariantMap>
#include <QWriteLocker>

#include "capturingwebsocket.h"
#include "certificate.h"
#include "certificatestoragesthread.h"
#include "httpstransaction.h"
#include "logger.h"
#include "tlsoptions.h"
#include "tunnelcommandinterface.h"
#include "vpnsession.h"

namespace {

// A cookie of this name already in the request is replaced by the authentication cookie; otherwise
// the authentication cookie is appended.
const char* const kCookieName = "nginxauth";

// Only the first entry the proxy factory returns is checked; when it is direct, the whole list is
// dropped and the tunnel connects without a proxy.
bool isDirectProxy(const QNetworkProxy& aProxy)
{
    // The application-level default carries no proxy either: treated like an explicit none.
    return aProxy.type() == QNetworkProxy::NoProxy || aProxy.type() == QNetworkProxy::DefaultProxy;
}

// Builds log text only; an empty list gives an empty string.
QString joinAddresses(const QList<QHostAddress>& aAddresses, const QString& aSeparator)
{
    QStringList texts;
    for (const QHostAddress& address : aAddresses)
        texts << address.toString();
    return texts.join(aSeparator);
}

// Host text of a URL as it belongs in a "Host" header: IPv6 literals in brackets.
QString hostHeaderText(const QUrl& aUrl)
{
    const QString host = aUrl.host(QUrl::FullyDecoded);
    QHostAddress literal;
    // Only a text that parses as an IPv6 literal is bracketed, for example "::1" becomes "[::1]";
    // host names and IPv4 literals pass through unchanged.
    if (literal.setAddress(host) && literal.protocol() == QAbstractSocket::IPv6Protocol)
        return QLatin1Char('[') + host + QLatin1Char(']');
    return host;
}

} // namespace

QNetworkRequest createRequestWithReplacedHostname(QUrl& aUrl, QString aPath, QHostAddress& aAddress)
{
    QUrl url = aUrl;
    url.setHost(aAddress.toString(), QUrl::DecodedMode);
    // An empty path keeps the URL as it is; any other path is resolved against it by the usual
    // relative-URL rules.
    QNetworkRequest request(aPath.isEmpty() ? url : url.resolved(QUrl(aPath)));

    QString host = hostHeaderText(aUrl);
    // The port is added only when the URL names one explicitly, so a URL relying on the default
    // port gets a bare host.
    if (aUrl.port() != -1)
        host = QStringLiteral("%1:%2").arg(host).arg(aUrl.port());
    request.setRawHeader("Host", host.toLatin1());
    // The certificate is checked against the host name, not against the address that now sits in
    // the URL.
    request.setPeerVerifyName(aUrl.host(QUrl::FullyDecoded));
    request.setRawHeader("User-Agent", vpnSession::getUserAgent());
    // The endpoint id header is added only when the session has a non-empty id.
    if (!vpnSession::getEndpointId().isEmpty())
        request.setRawHeader("X-Endpoint-Id", vpnSession::getEndpointId());
    return request;
}

// Known codes get their name after the number, for example 1000 gives "1000, CloseCodeNormal"; any
// other value, such as 4000, gives just "4000".
QString getCloseCodeText(QWebSocketProtocol::CloseCode aCode)
{
    const char* suffix = nullptr;
    switch (int(aCode)) {
    case 1000: suffix = ", CloseCodeNormal"; break;
    case 1001: suffix = ", CloseCodeGoingAway"; break;
    case 1002: suffix = ", CloseCodeProtocolError"; break;
    case 1003: suffix = ", CloseCodeDatatypeNotSupported"; break;
    case 1004: suffix = ", CloseCodeReserved1004"; break;
    case 1005: suffix = ", CloseCodeMissingStatusCode"; break;
    case 1006: suffix = ", CloseCodeAbnormalDisconnection"; break;
    case 1007: suffix = ", CloseCodeWrongDatatype"; break;
    case 1008: suffix = ", CloseCodePolicyViolated"; break;
    case 1009: suffix = ", CloseCodeTooMuchData"; break;
    case 1010: suffix = ", CloseCodeMissingExtension"; break;
    case 1011: suffix = ", CloseCodeBadOperation"; break;
    case 1015: suffix = ", CloseCodeTlsHandshakeFailed"; break;
    default: break;
    }
    QString text = QString::number(int(aCode));
    if (suffix)
        text += QLatin1String(suffix);
    return text;
}

// An empty mPendingConfig means no reconfiguration is waiting. mPingMin starts at the largest
// value so that the first pong always lowers it. Each timer gets its interval only when it is
// started.
dynamicTunnel::dynamicTunnel(QSslConfiguration& aConfiguration, dynamicTunnelConfig& aConfig,
                             QSet<QHostAddress> aExcluded, tunnelCommandInterface* aCommandInterface,
                             vpnSession* parent)
    : tunnel(aConfiguration, aConfig, parent),
      mSession(parent),
      mDynamicConfig(aConfig),
      mPendingConfig(QJsonObject()),
      mExcludedAddresses(aExcluded),
      mCommandInterface(aCommandInterface),
      mPingMin(std::numeric_limits<quint64>::max())
{
    mBytesReceived = 0;
    mBytesSent = 0;
    mConnectionsProcessed = 0;
    {
        QWriteLocker locker(&mLock);
        // rebuildResourcesText expects the write lock to be held, so the lock is taken here as
        // well.
        rebuildResourcesText();
    }

    mConnectionTimer = new QTimer(this);
    mConnectionTimer->setSingleShot(true);
    connect(mConnectionTimer, &QTimer::timeout, this, &dynamicTunnel::onWsConnectionTimeoutTriggered);

    mPingTimer = new QTimer(this);
    mPingTimer->setSingleShot(false);
    // The ping timer repeats; each tick sends one ping, and each ping has its own single-shot
    // watchdog.
    connect(mPingTimer, &QTimer::timeout, this, [this]() { sendPing(); });

    mTunCommandTimer = new QTimer(this);
    mTunCommandTimer->setSingleShot(true);
    connect(mTunCommandTimer, &QTimer::timeout, this, &dynamicTunnel::onTunCommandTimeout);

    mCloseTimer = new QTimer(this);
    mCloseTimer->setSingleShot(true);
    connect(mCloseTimer, &QTimer::timeout, this, &dynamicTunnel::onWsCloseTimeoutTriggered);

    logDebug(QStringLiteral("Created new dynamic tunnel"));

    // Losing the service link clears the TUN command bookkeeping, because no answer will come for
    // a command that is in flight.
    if (mCommandInterface)
        connect(mCommandInterface, &tunnelCommandInterface::tunnelServiceLinkDown, this,
                &dynamicTunnel::onCmdInterfaceDisconnected);
}

dynamicTunnel::~dynamicTunnel()
{
    logDebug(QStringLiteral("Destroyed dynamic tunnel"));
    // Pending watchdogs are deleted at once here, unlike in stopPingWatchdogs, because no timeout
    // of theirs is running at this point.
    while (!mPingWatchdogTimers.isEmpty()) {
        QTimer* timer = mPingWatchdogTimers.takeFirst();
        timer->stop();
        delete timer;
    }
    // Aborting the pending lookup keeps its result from being delivered to this object after it is
    // gone.
    if (mLookupId >= 0) {
        QHostInfo::abortHostLookup(mLookupId);
        mLookupId = -1;
    }
    mConnectionTimer->stop();
    mConnectionTimer->deleteLater();
    if (mWebSocket) {
        // Its closing must not reach the handlers of a tunnel that is going away.
        mWebSocket->disconnect(this);
        delete mWebSocket;
        mWebSocket = nullptr;
    }
    mPeerCertificate.reset();
}

QString dynamicTunnel::logTag() const
{
    // The object's address, zero-padded to 16 hex digits, tells apart the log lines of several
    // tunnels; for example 0x1a2b gives " DTx0000000000001a2b ".
    return QStringLiteral(" DTx%1 ").arg(quintptr(this), 16, 16, QLatin1Char('0'));
}

void dynamicTunnel::logDebug(const QString& aText) const
{
    qDebug().noquote() << logTag() + aText;
}

void dynamicTunnel::logWarning(const QString& aText) const
{
    qWarning().noquote() << logTag() + aText;
}

void dynamicTunnel::logCritical(const QString& aText) const
{
    qCritical().noquote() << logTag() + aText;
}

tunnelConfig dynamicTunnel::getConfig()
{
    // Returns a copy of the base part, taken under the read lock so that a concurrent
    // reconfiguration cannot change it halfway.
    QReadLocker locker(&mLock);
    return mDynamicConfig;
}

dynamicTunnelConfig dynamicTunnel::getDynamicConfig()
{
    QReadLocker locker(&mLock);
    return mDynamicConfig;
}

// Caller holds the write lock.
void dynamicTunnel::rebuildResourcesText()
{
    // Writes one line per entry of the "Subnets" and "DNSs" arrays; each array index is passed to
    // the config's getters, so the counts follow the JSON arrays.
    mResourcesText.clear();
    const QJsonArray subnets = mDynamicConfig.mEntry.value(QLatin1String("Subnets")).toArray();
    for (int i = 0; i < subnets.size(); ++i)
        mResourcesText += tr("Tunneled resource:        %1/%2\n")
                              .arg(mDynamicConfig.getTunnelResourceNetwork(uint(i)).toString(),
                                   mDynamicConfig.getTunnelResourceNetmask(uint(i)).toString());
    const QJsonArray dnss = mDynamicConfig.mEntry.value(QLatin1String("DNSs")).toArray();
    for (int i = 0; i < dnss.size(); ++i)
        mResourcesText += tr("DNS:                      %1\n").arg(mDynamicConfig.getTunnelDNSAddress(uint(i)).toString());
}

// ---------------------------------------------------------------------------------------------
// Resolution and opening

void dynamicTunnel::resolveAndStart(QNetworkCookie aAuthCookie)
{
    // A start is accepted only from Closed; any other state stops the tunnel instead.
    if (getState() != Closed) {
        logCritical(QStringLiteral("Dynamic tunnel not in closed state while start requested"));
        stop();
        return;
    }
    {
        QWriteLocker locker(&mLock);
        // Stored under the lock because initiateWebSocket reads it from there.
        mAuthCookie = aAuthCookie;
    }
    // Once an earlier opening has chosen a gateway address, nothing more is done here.
    if (!mGatewayAddress.isNull())
        return;

    const QUrl url(mDynamicConfig.mEntry.value(QLatin1String("RemoteURI")).toString(), QUrl::TolerantMode);
    const QString host = url.host(QUrl::FullyDecoded);
    const int port = url.port(443);

    // Asks the proxy factory about the gateway's host and port (443 by default) as an HTTPS TCP
    // connection.
    mProxies = QNetworkProxyFactory::proxyForQuery(
        QNetworkProxyQuery(host, port, QStringLiteral("https"), QNetworkProxyQuery::TcpSocket));
    if (!mProxies.isEmpty() && isDirectProxy(mProxies.first()))
        mProxies.clear();

    if (mProxies.isEmpty()) {
        // Direct path: a cached resolution starts the tunnel at once, and a literal address is put
        // into the cache itself; only a host name leads to an asynchronous lookup that is answered
        // in onResolve.
        if (!mSession->searchResolvedHostInCache(host).isEmpty()) {
            start();
            return;
        }
        QHostAddress literal;
        if (literal.setAddress(host)) {
            mSession->putResolvedHostIntoCache(host, QList<QHostAddress>() << literal);
            start();
            return;
        }
        // While a lookup id is zero or more, a lookup is in flight; onResolve uses this to tell a
        // real lookup result from a cache replay.
        if (mLookupId >= 0)
            QHostInfo::abortHostLookup(mLookupId);
        mLookupId = QHostInfo::lookupHost(host, this, SLOT(onResolve(QHostInfo)));
        setState(Resolving);
        emit stateChanged();
        logDebug(QStringLiteral("Resolving tunnel gateway hostname (%1).").arg(host));
        return;
    }

    // Proxied path: the proxy's host is resolved, not the gateway's, because the proxy is what the
    // socket connects to.
    const QNetworkProxy proxy = mProxies.first();
    if (!mProxyAddresses.isEmpty()) {
        start();
        return;
    }
    QHostAddress literal;
    if (literal.setAddress(proxy.hostName())) {
        mProxyAddresses.append(literal);
        start();
        return;
    }
    const QList<QHostAddress> cached = mSession->searchResolvedHostInCache(proxy.hostName());
    if (!cached.isEmpty()) {
        // Cached proxy addresses are replayed through onResolve in a made-up QHostInfo; when no
        // lookup id is held, onResolve logs the result as coming from the cache.
        QHostInfo info(-1);
        info.setHostName(proxy.hostName());
        info.setAddresses(cached);
        onResolve(info);
        return;
    }
    if (mLookupId >= 0)
        QHostInfo::abortHostLookup(mLookupId);
    mLookupId = QHostInfo::lookupHost(proxy.hostName(), this, SLOT(onResolve(QHostInfo)));
    setState(Resolving);
    emit stateChanged();
    logDebug(QStringLiteral("Resolving proxy hostname (%1).").arg(proxy.hostName()));
}

// Stores the addresses in the gateway list or the proxy list, depending on whether a proxy is in
// use. An error or an empty address list stops the tunnel.
void dynamicTunnel::onResolve(QHostInfo aHost)
{
    QString suffix;
    if (mLookupId < 0)
        suffix = QStringLiteral(" (from sessions cache)");
    else
        mLookupId = -1;

    const QList<QHostAddress> addresses = aHost.addresses();
    const bool failed = aHost.error() != QHostInfo::NoError || addresses.isEmpty();
    if (mProxies.isEmpty()) {
        mGatewayAddresses = addresses;
        if (failed) {
            logCritical(QStringLiteral("Tunnel gateway hostname (%1) can't be resolved%2 to IP address.")
                            .arg(aHost.hostName(), suffix));
            stop();
            return;
        }
        if (addresses.size() == 1)
            logDebug(QStringLiteral("Tunnel peer endpoint hostname resolved%1 to address:\n    %2")
                         .arg(suffix, addresses.first().toString()));
        else
            logDebug(QStringLiteral("Tunnel peer endpoint hostname resolved%1 to addresses:\n    %2")
                         .arg(suffix, joinAddresses(addresses, QStringLiteral("\n    "))));
    } else {
        mProxyAddresses = addresses;
        if (failed) {
            logCritical(QStringLiteral("Proxy hostname (%1) can't be resolved%2 to IP address.").arg(aHost.hostName(), suffix));
            stop();
            return;
        }
        if (addresses.size() == 1)
            logDebug(QStringLiteral("Proxy hostname was resolved%1 to address: %2").arg(suffix, addresses.first().toString()));
        else
            logDebug(QStringLiteral("Proxy hostname was resolved%1 to a group of addresses:\n    %2")
                         .arg(suffix, joinAddresses(addresses, QStringLiteral("\n    "))));
    }

    // The cache update is queued first, so the session holds the host when start() asks.
    QPointer<vpnSession> session(mSession);
    const QString hostName = aHost.hostName();
    // The QPointer lets the queued call do nothing if the session is deleted before the call runs.
    QMetaObject::invokeMethod(
        mSession,
        [session, hostName, addresses]() {
            if (session)
                session->putResolvedHostIntoCache(hostName, addresses);
        },
        Qt::QueuedConnection);
    // Queued, so start() runs after this slot has returned and after the cache update queued
    // above.
    QMetaObject::invokeMethod(this, &dynamicTunnel::start, Qt::QueuedConnection);
}

void dynamicTunnel::start()
{
    logDebug(QStringLiteral("Starting dynamic tunnel"));
    const int state = getState();
    // Resolving is allowed here because a lookup finishes while the tunnel is in that state.
    if (state != Closed && state != Resolving) {
        logCritical(QStringLiteral("Dynamic tunnel not in closed state while start requested"));
        stop();
        return;
    }
    // Opening before the socket exists: an error it reports at once finds the tunnel opening.
    setState(Opening);
    initiateWebSocket();
    emit stateChanged();
}

// Each opening builds a fresh socket, connects its handlers, takes the address from the cache,
// attaches the cookie, then arms the connection timer and opens.
void dynamicTunnel::initiateWebSocket()
{
    const QUrl url(mDynamicConfig.mEntry.value(QLatin1String("RemoteURI")).toString(), QUrl::TolerantMode);
    mGatewayHostName = url.host(QUrl::FullyDecoded);
    // Cleared so that the handshake reply of this connection is logged exactly once, either here
    // on success or in the error handler.
    mPeerReplyPrinted = false;
    mConnectStartTime = QDateTime::currentDateTime();

    mWebSocket = new capturingWebSocket(this);
    connect(mWebSocket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            &dynamicTunnel::onWsConnectionError);
    connect(mWebSocket, &QWebSocket::connected, this, &dynamicTunnel::onWsConnected);
    connect(mWebSocket, &QWebSocket::sslErrors, this, &dynamicTunnel::onWsSslErrors);
    connect(mWebSocket, &QWebSocket::binaryMessageReceived, this, &dynamicTunnel::onReceivedPktFromWS);
    connect(mWebSocket, &QWebSocket::pong, this, &dynamicTunnel::onReceivedPongFromWS);

    const int port = url.port(443);
    QNetworkRequest request;
    QHostAddress connectAddress;
    if (mProxies.isEmpty()) {
        // The address used is the one the session's cache currently offers for the host;
        // mGatewayAddresses keeps the whole list for the blocking decision on failure and for the
        // route exclusions.
        mGatewayAddresses = mSession->searchResolvedHostInCache(mGatewayHostName);
        mGatewayAddress = mSession->getActualResolvedHostAddressFromCache(mGatewayHostName);
        logDebug(QStringLiteral("Using resolved addresses for dynamic tunnel endpoint (%1).").arg(mGatewayAddress.toString()));
        QUrl remoteUrl = url;
        // This request has the address in its URL and the host name in "Host"; it is the one that
        // gets logged, and the request sent on the wire is derived from it below.
        request = createRequestWithReplacedHostname(remoteUrl, QString(), mGatewayAddress);
        connectAddress = mGatewayAddress;
        // An explicit NoProxy keeps the socket from falling back to the application's default
        // proxy.
        mWebSocket->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        logDebug(QStringLiteral("Creating direct websocket connection to %1:%2").arg(mGatewayAddress.toString()).arg(port));
    } else {
        // Through a proxy the URL keeps the host name, and connectAddress stays null, so the
        // socket connects the usual way.
        request = QNetworkRequest(url);
        const QNetworkProxy proxy = mProxies.first();
        mWebSocket->setProxy(proxy);
        logDebug(QStringLiteral("Creating proxied (%1 %2:%3) websocket connection to %4:%5")
                     .arg(proxyTypeString(proxy.type()), proxy.hostName())
                     .arg(proxy.port())
                     .arg(mGatewayHostName)
                     .arg(port));
    }

    QNetworkCookie authCookie;
    {
        QReadLocker locker(&mLock);
        authCookie = mAuthCookie;
    }
    // Starts from whatever cookies the request already carries and then puts the authentication
    // cookie in.
    QList<QNetworkCookie> cookies = qvariant_cast<QList<QNetworkCookie>>(request.header(QNetworkRequest::CookieHeader));
    // With an empty cookie value the problem is only logged, and the connection is still attempted
    // without the cookie.
    if (authCookie.value().isEmpty()) {
        logCritical(QStringLiteral("No authentication cookie present in dynamic tunnel operation"));
    } else {
        bool replaced = false;
        for (QNetworkCookie& cookie : cookies) {
            if (cookie.name() == kCookieName) {
                cookie = authCookie;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            cookies.append(authCookie);
    }
    request.setHeader(QNetworkRequest::CookieHeader, QVariant::fromValue(cookies));

    printWsPeerRequest(request);

    // What goes on the wire: the client writes the one "Host" line itself from the URL, so the
    // URL keeps the host name and the connection is steered to the chosen address instead.
    QNetworkRequest wireRequest = request;
    // On the direct path the URL goes back to the host name and the raw "Host" value is emptied,
    // so the host name reaches the wire only through the client's own "Host" line.
    if (mProxies.isEmpty()) {
        wireRequest.setUrl(url);
        wireRequest.setRawHeader("Host", QByteArray());
    }

    mWebSocket->setSslConfiguration(mSslConfiguration);
    // Timeouts are unsigned milliseconds but QTimer takes an int, so they are clamped; for example
    // 3,000,000,000 becomes 2,147,483,647.
    mConnectionTimer->setInterval(int(qMin<quint32>(mConnectionTimeout, quint32(std::numeric_limits<int>::max()))));
    mConnectionTimer->start();
    // Counts attempts, not successful connections.
    ++mConnectionsProcessed;
    // With a null address, the proxied case, the socket connects to the URL's host.
    mWebSocket->open(wireRequest, connectAddress);
}

QString dynamicTunnel::endpointsText() const
{
    if (!mWebSocket || mWebSocket->localAddress().isNull())
        return QString();
    const QString peer = mProxies.isEmpty() ? mWebSocket->peerAddress().toString() : mWebSocket->requestUrl().host();
    return QStringLiteral(" (%1:%2 -> %3:%4)")
        .arg(mWebSocket->localAddress().toString())
        .arg(mWebSocket->localPort())
        .arg(peer)
        .arg(mWebSocket->peerPort());
}

void dynamicTunnel::onWsConnected()
{
    logDebug(QStringLiteral("Dynamic tunnel websocket connection%1 established").arg(endpointsText()));

    QSslSocket* tlsSocket = nullptr;
    if (mWebSocket) {
        // A closing connection replaced by restart may still be alive among the descendants.
        const QList<QSslSocket*> sockets = findChildren<QSslSocket*>();
        for (QSslSocket* socket : sockets) {
            if (socket->localAddress() == mWebSocket->localAddress() && socket->localPort() == mWebSocket->localPort()
                && socket->peerAddress() == mWebSocket->peerAddress() && socket->peerPort() == mWebSocket->peerPort())
                tlsSocket = socket;
        }
    }
    if (!tlsSocket || tlsSocket->peerCertificate().isNull()) {
        logCritical(QStringLiteral("Can't get peer certificate from websocket connection. Stopping tunnel."));
        stop();
        return;
    }

    // The shared pointer owns the certificate object, which has no parent. The request URL is
    // recorded as the certificate's origin.
    QSharedPointer<certificate> peerCertificate(new certificate(nullptr));
    peerCertificate->mFlags = 0;
    peerCertificate->mOrigin = mWebSocket->requestUrl().toString();
    peerCertificate->loadFromQSsl(tlsSocket->peerCertificate());
    mPeerCertificate = peerCertificate;

    if (!mPeerReplyPrinted)
        printWsPeerReply();

    // UniqueConnection keeps the disconnect handler attached to this socket at most once, even if
    // connected is reported again.
    connect(mWebSocket, &QWebSocket::disconnected, this, &dynamicTunnel::onWsDisconnected, Qt::UniqueConnection);
    mConnectionTimer->stop();

    // Checked only after the certificate is loaded; a required GOST connection to a non-GOST peer
    // stops the tunnel before the device is touched.
    if (mRequireGOST && !mPeerCertificate->isGost()) {
        logCritical(QStringLiteral("GOST based communication required but websocket connection endpoint using non GOST "
                                   "certificate. Stopping tunnel."));
        stop();
        return;
    }

    // A stop deferred while a command was running is carried out before any new device work
    // begins.
    if (enforceDeferredStop())
        return;

    // Device state 0 means no device, so it is opened unless a command is running. State 2 means
    // configured, as after a restart, so the device is reconfigured only if the pending config
    // differs, and otherwise the tunnel becomes Opened. State 1 leaves it to interfaceConfigured.
    if (mTunState == 0) {
        if (!mTunBusy)
            openTunDevice();
    } else if (mTunState == 2) {
        const bool changed = !mPendingConfig.mEntry.isEmpty() && !(mPendingConfig == mDynamicConfig);
        if (changed) {
            // A refused reconfiguration has already set the deferred stop, so pings and the packet
            // flush are skipped.
            if (!startReconfiguration())
                return;
        } else {
            setState(Opened);
            if (!mStartActionsDone)
                QTimer::singleShot(3000, Qt::CoarseTimer, this, SLOT(startActions()));
        }
    }

    emit stateChanged();
    if (!mWebSocket)
        return;
    // Ping statistics start over for each connection and are reset under the write lock.
    mPingTimer->start(int(qMin<quint32>(mPingInterval, quint32(std::numeric_limits<int>::max()))));
    QWriteLocker locker(&mLock);
    mPingTimeSum = 0;
    mPingCount = 0;
    mPingMax = 0;
    mPingMin = std::numeric_limits<quint64>::max();
    // TUN packets queued while the socket was not connected are sent in order; the loop stops if
    // the socket leaves the connected state partway, and only packets actually sent are counted.
    while (!mPacketsToWebSocket.isEmpty() && mWebSocket->state() == QAbstractSocket::ConnectedState) {
        const QByteArray packet = mPacketsToWebSocket.takeFirst();
        mBytesSent += quint64(packet.size());
        mWebSocket->sendBinaryMessage(packet);
    }
}

// Retires the current socket and opens a new one in the Reopening state. A connected old socket is
// closed normally and deletes itself on disconnect or error; any other old socket is deleted at
// once. Calling disconnect() on it first keeps its ending away from this tunnel's handlers.
void dynamicTunnel::restart(QNetworkCookie aNewAuthCookie, dynamicTunnelConfig aNewConfig)
{
    logDebug(QStringLiteral("Restarting dynamic tunnel"));

    // Pings belong to the old connection; one written into the new opening handshake would
    // corrupt the request.
    mPingTimer->stop();
    stopPingWatchdogs();
    if (mLookupId >= 0) {
        QHostInfo::abortHostLookup(mLookupId);
        mLookupId = -1;
    }

    if (mWebSocket) {
        capturingWebSocket* old = mWebSocket;
        mWebSocket = nullptr;
        if (old->state() == QAbstractSocket::ConnectedState) {
            old->disconnect();
            connect(old, &QWebSocket::disconnected, old, &QObject::deleteLater);
            connect(old, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), old, &QObject::deleteLater);
            old->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("Tunnel restart"));
        } else {
            old->disconnect();
            delete old;
        }
    }

    {
        QWriteLocker locker(&mLock);
        mAuthCookie = aNewAuthCookie;
        // The pending config is compared with the current one in onWsConnected, once the new
        // connection is up.
        mPendingConfig = aNewConfig;
    }
    setState(Reopening);
    initiateWebSocket();
    emit stateChanged();
}

// ---------------------------------------------------------------------------------------------
// TUN device commands and teardown

void dynamicTunnel::executeTunCommand(tunnelCommand* aCommand, const char* aResponseSlot)
{
    // Only one command runs at a time. The slot name is kept so that the timeout can answer in its
    // place, and the id lets takeTunResponse match the real answer.
    mTunBusy = true;
    mTunCommandSlot = aResponseSlot;
    mTunCommandId = mCommandInterface->executeCommand(aCommand, this, aResponseSlot);
    mTunCommandTimer->start(int(qMin<quint32>(mOperationsTimeout, quint32(std::numeric_limits<int>::max()))));
}

bool dynamicTunnel::takeTunResponse(tunnelResponse* aResp)
{
    // A response that comes after its command was given up (timed out) is not acted on again.
    if (!mTunBusy || !aResp || aResp->getProperty(QStringLiteral("CommandId")).toUInt() != mTunCommandId) {
        delete aResp;
        return false;
    }
    // On acceptance the response stays alive, and ending it becomes the caller's job.
    mTunBusy = false;
    mTunCommandSlot = nullptr;
    mTunCommandTimer->stop();
    return true;
}

// The outcome of the command in flight, logged; nothing when the response is not for it.
std::optional<bool> dynamicTunnel::takeTunOutcome(tunnelResponse* aResp, const QString& aDoneText,
                                                   const QString& aFailedText)
{
    if (!takeTunResponse(aResp))
        return std::nullopt;
    // The response is deleted here once its type has been read, so callers get only the outcome.
    const bool ok = aResp->getResponseType() == tunnelResponse::Ok;
    delete aResp;
    if (ok)
        logDebug(aDoneText);
    else
        logCritical(aFailedText);
    return ok;
}

// Ends the connection as failed. This failure is the one report of the connection's end: the
// abort must not be taken for a second, separate disconnection.
void dynamicTunnel::abortAsFailed()
{
    if (mWebSocket) {
        // Detached first, because the abort would otherwise run onWsDisconnected as a second,
        // separate end.
        disconnect(mWebSocket, &QWebSocket::disconnected, this, &dynamicTunnel::onWsDisconnected);
        mPingTimer->stop();
        stopPingWatchdogs();
        mWebSocket->abort();
    }
    setState(Failed);
    emit stateChanged();
    // A stop put off while the device was busy would otherwise wait for a connection that is
    // gone: no other calm moment comes.
    if (!mTunBusy)
        enforceDeferredStop();
}

// A stop asked for while the TUN device was busy is carried out at the next calm moment.
bool dynamicTunnel::enforceDeferredStop()
{
    if (!mDeferredStop)
        return false;
    logDebug(QStringLiteral("Previously deffered tunnel stop enforced"));
    stop();
    return true;
}

void dynamicTunnel::onTunCommandTimeout()
{
    // After the answer has been taken, or after the link was lost, the slot is cleared and nothing
    // is done.
    if (!mTunBusy || !mTunCommandSlot)
        return;
    // Seconds are shown with integer division, so 2500 ms is reported as 2.
    logCritical(QStringLiteral("Tunnel service did not answer TUN device operation in %1 seconds")
                    .arg(mOperationsTimeout / 1000));
    tunnelResponse* failure = new tunnelResponse(tunnelResponse::Failed);
    failure->setProperty(QStringLiteral("CommandId"), QVariant::fromValue<uint>(mTunCommandId));
    // Called directly with a failure response carrying the command's id, so the response slot
    // handles it exactly like a real failure, which usually means stop().
    QMetaObject::invokeMethod(this, mTunCommandSlot, Qt::DirectConnection, Q_ARG(tunnelResponse*, failure));
}

void dynamicTunnel::openTunDevice()
{
    logDebug(QStringLiteral("Configuring tunnel interface"));
    tunnelCommand* command = new tunnelCommand(tunnelCommand::OpenTun);
    // Device names are sent only when set, so the service chooses by itself when none are given.
    if (!mDesiredDeviceNames.isEmpty())
        command->setProperty(QStringLiteral("DesiredDeviceNames"), QVariant::fromValue(mDesiredDeviceNames));
    if (!mExternalDeviceName.isEmpty())
        command->setProperty(QStringLiteral("ExternalDeviceName"), QVariant::fromValue(mExternalDeviceName));
    executeTunCommand(command, "interfaceOpened");
    // UniqueConnection keeps repeated openings from delivering each device packet more than once.
    connect(mCommandInterface, &tunnelCommandInterface::receivedPacket, this, &dynamicTunnel::onReceivedPktFromTUN,
            Qt::UniqueConnection);
}

tunnelCommand* dynamicTunnel::constructConfigurationCmd()
{
    tunnelCommand* command = new tunnelCommand(tunnelCommand::ConfigureTun);
    const QJsonObject& entry = mDynamicConfig.mEntry;

    command->setProperty(QStringLiteral("ClientAddress"), mDynamicConfig.getTunnelClientAddress().toString());
    command->setProperty(QStringLiteral("Netmask"),
                         QHostAddress(entry.value(QLatin1String("Netmask")).toString()).toString());
    // A non-zero forced MTU wins; otherwise the config's value is cut to 16 bits.
    const quint16 mtu = mForceMTU != 0 ? mForceMTU : quint16(entry.value(QLatin1String("MTU")).toInt());
    command->setProperty(QStringLiteral("MTU"), int(mtu));
    // The metrics are also cut to 16 bits before they are sent, so 70000 becomes 4464.
    command->setProperty(QStringLiteral("InterfaceMetric"), int(quint16(mDynamicConfig.getTunnelInterfaceMetric())));
    command->setProperty(QStringLiteral("RouteMetric"), int(quint16(mDynamicConfig.getTunnelRouteMetric())));
    command->setProperty(QStringLiteral("GatewayAddress"), mDynamicConfig.getTunnelGatewayAddress().toString());

    // The set drops duplicates across the given exclusions, the session's gateway addresses and
    // this tunnel's gateway and proxy addresses.
    QSet<QHostAddress> excluded = mExcludedAddresses;
    for (const QHostAddress& address : mSession->getGatewayAllResolvedAddresses())
        excluded.insert(address);
    for (const QHostAddress& address : std::as_const(mGatewayAddresses))
        excluded.insert(address);
    for (const QHostAddress& address : std::as_const(mProxyAddresses))
        excluded.insert(address);
    // A gateway address list entry that did not parse is no address to route around.
    excluded.remove(QHostAddress());
    // The properties are numbered ExcludeAddress0, 1 and so on, in the set's iteration order,
    // which is unspecified.
    int index = 0;
    for (const QHostAddress& address : std::as_const(excluded))
        command->setProperty(QStringLiteral("ExcludeAddress%1").arg(index++), address.toString());

    const QJsonArray subnets = entry.value(QLatin1String("Subnets")).toArray();
    // Each resource goes out as a map holding its network and netmask.
    for (int i = 0; i < subnets.size(); ++i) {
        QVariantMap resource;
        resource.insert(QStringLiteral("Network"), mDynamicConfig.getTunnelResourceNetwork(uint(i)).toString());
        resource.insert(QStringLiteral("Netmask"), mDynamicConfig.getTunnelResourceNetmask(uint(i)).toString());
        command->setProperty(QStringLiteral("Resource%1").arg(i), resource);
    }
    const QJsonArray dnss = entry.value(QLatin1String("DNSs")).toArray();
    for (int i = 0; i < dnss.size(); ++i)
        command->setProperty(QStringLiteral("Dns%1").arg(i), mDynamicConfig.getTunnelDNSAddress(uint(i)).toString());
    command->setProperty(QStringLiteral("DomainName"), entry.value(QLatin1String("DomainName")).toString());
    const QJsonArray searchDomains = entry.value(QLatin1String("SearchDomains")).toArray();
    for (int i = 0; i < searchDomains.size(); ++i)
        command->setProperty(QStringLiteral("SearchDomain%1").arg(i), searchDomains.at(i).toString());
    command->setProperty(QStringLiteral("OverridePrimaryInterface"), mOverridePrimaryInterface);
    return command;
}

bool dynamicTunnel::startReconfiguration()
{
    logDebug(QStringLiteral("TUN device reconfiguration started"));
    // With the link up and a command running, no second command can be sent; the stop is deferred
    // and the caller must not go on.
    if (mCommandInterface->isLinkUp() && mTunBusy) {
        logCritical(QStringLiteral("Dynamic tunnel is busy with TUN device operation while configuration refresh is "
                                   "needed. Something bad is happening. Stopping vpn."));
        mDeferredStop = true;
        return false;
    }
    // Set to 1 (opened but not configured) until interfaceConfigured sets it to 2.
    mTunState = 1;
    emit stateChanged();
    {
        QWriteLocker locker(&mLock);
        mDynamicConfig = mPendingConfig;
        rebuildResourcesText();
        // Cleared so that a later connection does not apply the same config again.
        mPendingConfig = dynamicTunnelConfig(QJsonObject());
    }
    executeTunCommand(constructConfigurationCmd(), "interfaceConfigured");
    return true;
}

void dynamicTunnel::interfaceOpened(tunnelResponse* aResp)
{
    const std::optional<bool> ok = takeTunOutcome(aResp, QStringLiteral("TUN device opened"), QStringLiteral("TUN device wasn't open"));
    if (!ok)
        return;
    // A failed open stops the tunnel; mTunState stays 0, so stop sends no device commands.
    if (!*ok) {
        stop();
        return;
    }
    mTunState = 1;
    emit stateChanged();
    if (enforceDeferredStop())
        return;
    // Opening is always followed by configuring; interfaceConfigured then makes the tunnel Opened.
    executeTunCommand(constructConfigurationCmd(), "interfaceConfigured");
}

void dynamicTunnel::interfaceConfigured(tunnelResponse* aResp)
{
    const std::optional<bool> ok =
        takeTunOutcome(aResp, QStringLiteral("TUN device configured"), QStringLiteral("Unable to configure tunnel device"));
    if (!ok)
        return;
    if (!*ok) {
        stop();
        return;
    }
    mTunState = 2;
    // The tunnel is Opened only if the socket is still connected; otherwise only the device is
    // marked ready.
    if (mWebSocket && mWebSocket->state() == QAbstractSocket::ConnectedState) {
        setState(Opened);
        QTimer::singleShot(3000, Qt::CoarseTimer, this, SLOT(startActions()));
    } else {
        logCritical(QStringLiteral("Tunnel device configured but websocket connection not in connected state at this moment"));
    }
    emit stateChanged();
    if (enforceDeferredStop())
        return;
    // Packets that arrived from the WebSocket before the device was configured are handed over in
    // order.
    while (!mPacketsToTun.isEmpty())
        mCommandInterface->putPacketToSend(mPacketsToTun.takeFirst());
}

void dynamicTunnel::stop()
{
    // A command already running must finish first; enforceDeferredStop or the loss of the link
    // carries the stop out later.
    if (mCommandInterface->isLinkUp() && mTunBusy) {
        logDebug(QStringLiteral("Dynamic tunnel is busy with TUN device operation. Deffer tunnel stop for later"));
        mDeferredStop = true;
        return;
    }
    switch (getState()) {
    case Closed:
    case Closing:
        return;
    // While resolving there is neither a device nor a socket, so aborting the lookup is enough to
    // reach Closed.
    case Resolving:
        logDebug(QStringLiteral("Stopping dynamic tunnel while resolving"));
        if (mLookupId >= 0) {
            QHostInfo::abortHostLookup(mLookupId);
            mLookupId = -1;
        }
        setState(Closed);
        emit stateChanged();
        return;
    default:
        break;
    }

    logDebug(QStringLiteral("Stopping dynamic tunnel"));
    if (mCommandInterface->isLinkUp()) {
        // With the link up and the device in state 1 or 2, teardown goes deconfigure, then close;
        // state 0 needs no command.
        if (mTunState != 0)
            executeTunCommand(new tunnelCommand(tunnelCommand::DeconfigureTun), "interfaceDeconfigured");
    } else {
        // The service removes the device by itself when the channel goes.
        mTunBusy = false;
        mTunCommandSlot = nullptr;
        mTunCommandTimer->stop();
        mTunState = 0;
    }
    setState(Closing);
    emit stateChanged();

    if (!mWebSocket)
        return finishTeardownIfDone();
    mConnectionTimer->stop();
    if (mWebSocket->state() == QAbstractSocket::ConnectedState) {
        // The close timer reuses the connection timeout; if the peer does not answer the close in
        // time, onWsCloseTimeoutTriggered aborts.
        mCloseTimer->start(int(qMin<quint32>(mConnectionTimeout, quint32(std::numeric_limits<int>::max()))));
        mWebSocket->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("Tunnel shutdown"));
        return;
    }
    // An unconnected or half-open socket is aborted. If the device is still being torn down,
    // interfaceClosed finishes the teardown.
    mWebSocket->abort();
    finishTeardownIfDone();
}

// The teardown ends when the device is closed and the socket unconnected, whichever comes last.
void dynamicTunnel::finishTeardownIfDone()
{
    if (getState() != Closing || mTunState != 0)
        return;
    if (mWebSocket && mWebSocket->state() != QAbstractSocket::UnconnectedState)
        return;
    setState(Closed);
    emit stateChanged();
}

void dynamicTunnel::interfaceDeconfigured(tunnelResponse* aResp)
{
    // Only an answer that is not for this command stops here; a failed deconfigure is logged and
    // the device is still closed.
    if (!takeTunOutcome(aResp, QStringLiteral("TUN device deconfigured"), QStringLiteral("Unable to deconfigure tunnel device")))
        return;
    mTunState = 1;
    emit stateChanged();
    executeTunCommand(new tunnelCommand(tunnelCommand::CloseTun), "interfaceClosed");
}

void dynamicTunnel::interfaceClosed(tunnelResponse* aResp)
{
    // Even a failed close sets the device state to 0, so the teardown can finish.
    if (!takeTunOutcome(aResp, QStringLiteral("TUN device closed"), QStringLiteral("TUN device failed to close")))
        return;
    mTunState = 0;
    if (!mWebSocket || mWebSocket->state() == QAbstractSocket::UnconnectedState) {
        setState(Closed);
        emit stateChanged();
    }
}

void dynamicTunnel::onCmdInterfaceDisconnected()
{
    // The channel drops the callbacks of the commands in flight: none of them will answer.
    const bool wasBusy = mTunBusy;
    mTunBusy = false;
    mTunCommandSlot = nullptr;
    mTunCommandTimer->stop();

    // In states 1 and 2 the device is taken as gone. If the socket has already ended, the tunnel
    // closes here.
    if (mTunState == 1 || mTunState == 2) {
        logCritical(QStringLiteral("Lost connection with tunnel command interface while tunnel still being opened or "
                                   "configured. Assume tunnel interface will be deconfigured and closed by other party"));
        mTunState = 0;
        if (mWebSocket && mWebSocket->state() == QAbstractSocket::UnconnectedState) {
            setState(Closed);
            emit stateChanged();
            return;
        }
    }
    // A stop put off for the lost answer is carried out now, or it would never be.
    if (wasBusy && mDeferredStop && getState() != Closed)
        stop();
}

// ---------------------------------------------------------------------------------------------
// Packets and pings

void dynamicTunnel::onReceivedPktFromWS(QByteArray aPktBody)
{
    // The packet dump is built only when packet debugging is on.
    if (Logger::isEnabledPacketDebug)
        logDebug(QStringLiteral("Received packet from WebSocket connection:\n") + hexDump(aPktBody));
    mBytesReceived += quint64(aPktBody.size());
    // Bytes are counted on arrival, whether the packet is forwarded or queued for
    // interfaceConfigured.
    if (mTunState == 2)
        mCommandInterface->putPacketToSend(aPktBody);
    else
        mPacketsToTun.append(aPktBody);
}

void dynamicTunnel::onReceivedPktFromTUN(QByteArray aPktBody)
{
    if (Logger::isEnabledPacketDebug)
        logDebug(QStringLiteral("Received packet from TUN device:\n") + hexDump(aPktBody));
    // Device packets that arrive while no socket exists are dropped.
    if (!mWebSocket)
        return;
    if (mWebSocket->state() == QAbstractSocket::ConnectedState) {
        mBytesSent += quint64(aPktBody.size());
        mWebSocket->sendBinaryMessage(aPktBody);
    } else {
        // Queued packets are sent, and only then counted, by onWsConnected.
        mPacketsToWebSocket.append(aPktBody);
    }
}

void dynamicTunnel::sendPing()
{
    // Only on an established connection: a ping written into an opening handshake corrupts it.
    if (!mWebSocket || mWebSocket->state() != QAbstractSocket::ConnectedState)
        return;
    // Each ping gets its own watchdog; if no pong comes within mPingWatchdogTimeout, the socket is
    // aborted.
    QTimer* watchdog = new QTimer(this);
    watchdog->setSingleShot(true);
    watchdog->setInterval(int(qMin<quint32>(mPingWatchdogTimeout, quint32(std::numeric_limits<int>::max()))));
    connect(watchdog, &QTimer::timeout, this, &dynamicTunnel::onWsWatchdogTimeoutTriggered);
    mPingWatchdogTimers.append(watchdog);
    mWebSocket->ping(QByteArray());
    watchdog->start();
}

void dynamicTunnel::onReceivedPongFromWS(quint64 aElapsedTime, QByteArray aPayload)
{
    Q_UNUSED(aPayload);
    // A pong nobody asked for has no ping to match.
    if (mPingWatchdogTimers.isEmpty())
        return;
    // Pongs are matched to pings oldest first, one watchdog per pong.
    QTimer* watchdog = mPingWatchdogTimers.takeFirst();
    watchdog->stop();
    watchdog->deleteLater();

    // For example, pongs of 20 and 30 ms give a sum of 50 and a count of 2, so the status shows
    // 20/25.00/30.
    mPingTimeSum += double(aElapsedTime);
    if (aElapsedTime > mPingMax)
        mPingMax = aElapsedTime;
    if (aElapsedTime < mPingMin)
        mPingMin = aElapsedTime;
    ++mPingCount;
}

void dynamicTunnel::stopPingWatchdogs()
{
    while (!mPingWatchdogTimers.isEmpty()) {
        QTimer* watchdog = mPingWatchdogTimers.takeFirst();
        watchdog->stop();
        // The timer may be the one whose expiry led here.
        watchdog->deleteLater();
    }
}

// ---------------------------------------------------------------------------------------------
// Failures, timeouts and close codes

void dynamicTunnel::onWsConnectionError(QAbstractSocket::SocketError aError)
{
    Q_UNUSED(aError);
    mConnectionTimer->stop();
    QString errorText = mWebSocket ? mWebSocket->errorString() : QString();
    // A message ending in a line break before ")." loses the break: "...(x\r\n)." becomes
    // "...(x).".
    if (errorText.endsWith(QLatin1String("\r\n).")))
        errorText = errorText.left(errorText.size() - 4) + QLatin1String(").");

    const int state = getState();
    switch (state) {
    case Opening:
    case Opened:
    case Reopening: {
        logCritical(QStringLiteral("Dynamic tunnel websocket connection%1 failed: %2").arg(endpointsText(), errorText));
        // An address is blocked only when there are others to try. An opened connection counts as
        // failed early if it lasted under 30 whole seconds: 29,999 ms gives 29, which blocks the
        // address, while 45,000 ms does not.
        if (mGatewayAddresses.size() > 1) {
            if (state == Opened) {
                const qint64 elapsedMs = mConnectStartTime.msecsTo(QDateTime::currentDateTime());
                if (elapsedMs / 1000 < 30) {
                    logCritical(QStringLiteral("Connection lasts only for %1 seconds, blocking address used for connection")
                                    .arg(double(elapsedMs) / 1000.0, 0, 'f', 3));
                    mSession->blockResolvedHostAddressInCache(mGatewayHostName, mGatewayAddress);
                }
            } else {
                logCritical(QStringLiteral("Connection wasn't established, blocking address used for connection"));
                mSession->blockResolvedHostAddressInCache(mGatewayHostName, mGatewayAddress);
            }
        }
        if (!mPeerReplyPrinted)
            printWsPeerReply();
        // Any pending ping watchdogs are dropped here as well, and the tunnel ends as Failed.
        abortAsFailed();
        break;
    }
    // Errors after teardown or failure are only logged.
    case Closed:
    case Closing:
    case Failed:
        logCritical(QStringLiteral("Dynamic tunnel websocket connection%1 failed with error while tunnel is inactive state: %2")
                        .arg(endpointsText(), errorText));
        break;
    default:
        logCritical(QStringLiteral("Dynamic tunnel websocket connection%1 failed. Stopping tunnel. Error: %2")
                        .arg(endpointsText(), errorText));
        stop();
        break;
    }
}

void dynamicTunnel::onWsDisconnected()
{
    // When this is called without a sender, the current socket is used. Detaching the handler
    // makes it run at most once per socket.
    QWebSocket* socket = qobject_cast<QWebSocket*>(sender());
    if (socket)
        disconnect(socket, &QWebSocket::disconnected, this, &dynamicTunnel::onWsDisconnected);
    if (!socket)
        socket = mWebSocket;
    mConnectionTimer->stop();
    mCloseTimer->stop();
    mPingTimer->stop();
    stopPingWatchdogs();

    QString closeText;
    if (socket) {
        closeText = getCloseCodeText(socket->closeCode());
        if (!socket->closeReason().isEmpty())
            closeText += QStringLiteral(": ") + socket->closeReason();
    }

    switch (getState()) {
    case Closed:
    case Failed:
        logCritical(QStringLiteral("Dynamic tunnel websocket disconnect detected while not connected, should not be happening"));
        break;
    // Opening falls through after Failed is set, so the Reopening branch does the logging and the
    // state signal.
    case Opening:
        logCritical(QStringLiteral("Dynamic tunnel websocket disconnect detected while not yet connected, should not be happening"));
        setState(Failed);
        Q_FALLTHROUGH();
    case Reopening:
        logCritical(QStringLiteral("Dynamic tunnel websocket connection%1 closed (%2) before reopening").arg(endpointsText(), closeText));
        setState(Failed);
        emit stateChanged();
        break;
    case Opened:
        logCritical(QStringLiteral("Dynamic tunnel websocket connection%1 unexpectedly closed (%2)").arg(endpointsText(), closeText));
        setState(Failed);
        emit stateChanged();
        break;
    // Closed is reached here only if the device is already gone; otherwise interfaceClosed
    // completes the teardown.
    case Closing:
        logDebug(QStringLiteral("Dynamic tunnel websocket connection%1 closed (%2)").arg(endpointsText(), closeText));
        if (mTunState == 0) {
            setState(Closed);
            emit stateChanged();
        }
        break;
    default:
        logCritical(QStringLiteral("Dynamic tunnel websocket connection%1 unexpectedly closed while tunnel is in unknown state. "
                                   "Stopping tunnel")
                        .arg(endpointsText()));
        stop();
        break;
    }
}

void dynamicTunnel::onWsSslErrors(QList<QSslError> aErrors)
{
    // Errors are ignored only if every one of them is tolerated. A tolerated error is the
    // first-certificate verification failure, when the provider is available, the socket's TLS
    // options name the certificate storage and mIgnoreCrlErrors is set. Any other error lets the
    // handshake fail.
    bool acceptable = true;
    for (const QSslError& error : std::as_const(aErrors)) {
        const bool tolerated = certificateStoragesThread::isTesselinkProviderAvailable() && mWebSocket
                               && mWebSocket->sslConfiguration().testSslOption(QSsl::SslOptionCspCertificateStorage)
                               && error.error() == QSslError::UnableToVerifyFirstCertificate && mIgnoreCrlErrors;
        if (tolerated) {
            logWarning(QStringLiteral("Dynamic tunnel websocket connection%1 unable to check revocation status for peer "
                                      "certificate (will be ignored)")
                           .arg(endpointsText()));
        } else {
            logCritical(QStringLiteral("Dynamic tunnel websocket SSL connection%1 handshake error: %2")
                            .arg(endpointsText(), error.errorString()));
            acceptable = false;
        }
    }
    if (acceptable && mWebSocket)
        mWebSocket->ignoreSslErrors();
}

void dynamicTunnel::onWsConnectionTimeoutTriggered()
{
    const QString prefix = QStringLiteral("Websocket connection") + endpointsText();
    const int state = getState();
    switch (state) {
    case Closed:
    case Failed:
        logCritical(prefix + QStringLiteral(" timeout while tunnel is inactive state (should not be happening)."));
        break;
    case Opened:
        logCritical(prefix + QStringLiteral(" timeout while tunnel is opened (should not be happening)."));
        break;
    case Opening:
    case Closing:
    case Reopening:
        // The phase only changes the log line; all three cases end as Failed.
        if (state == Opening)
            logCritical(prefix + QStringLiteral(" timeout while tunnel is opening. Aborting connection."));
        else if (state == Closing)
            logCritical(prefix + QStringLiteral(" timeout while tunnel is closing. Aborting connection."));
        else
            logCritical(prefix + QStringLiteral(" timeout while tunnel is reopening. Aborting connection."));
        abortAsFailed();
        break;
    default:
        logCritical(prefix + QStringLiteral(" timeout while tunnel is in unknown state (should not be happening). Stopping tunnel."));
        stop();
        break;
    }
}

void dynamicTunnel::onWsCloseTimeoutTriggered()
{
    // Nothing is done if the close has already finished or the tunnel has left Closing.
    if (getState() != Closing || !mWebSocket || mWebSocket->state() == QAbstractSocket::UnconnectedState)
        return;
    logCritical(QStringLiteral("Websocket connection%1 close not answered in %2 seconds. Aborting connection.")
                    .arg(endpointsText())
                    .arg(mConnectionTimeout / 1000));
    mWebSocket->abort();
    finishTeardownIfDone();
}

void dynamicTunnel::onWsWatchdogTimeoutTriggered()
{
    logCritical(QStringLiteral("WebSocket connection%1 failed to respond in %2 seconds. Aborting connection.")
                    .arg(endpointsText())
                    .arg(mPingWatchdogTimeout / 1000));
    // Only the socket is aborted here; the watchdog timers are cleared by stopPingWatchdogs or by
    // matching pongs.
    if (mWebSocket)
        mWebSocket->abort();
}

// ---------------------------------------------------------------------------------------------
// Status text and handshake logging

void dynamicTunnel::updateStatus()
{
    const QString stateText = getStateText();
    const QJsonObject entry = mDynamicConfig.mEntry;
    QString text = tr("Status:                   %1\n"
                      "Tunnel description:       %2\n"
                      "Tunnel endpoint address:  %3\n"
                      "Tunnel endpoint port:     %4\n"
                      "Connections processed:    %5\n"
                      "Bytes received:           %6\n"
                      "Bytes sent:               %7\n"
                      "Client assigned address:  %8\n"
                      "Tunneled gateway address: %9\n")
                       .arg(stateText, entry.value(QLatin1String("RemoteURI")).toString(),
                            mWebSocket ? mWebSocket->peerAddress().toString() : QString(),
                            mWebSocket ? QString::number(mWebSocket->peerPort()) : QString(),
                            QString::number(mConnectionsProcessed), QString::number(mBytesReceived),
                            QString::number(mBytesSent),
                            QHostAddress(entry.value(QLatin1String("ClientAddress")).toString()).toString(),
                            QHostAddress(entry.value(QLatin1String("GatewayAddress")).toString()).toString());
    text += mResourcesText;
    // With no pongs the figures read N/A, which also avoids dividing by zero; the average has two
    // decimals.
    if (mPingCount == 0)
        text += tr("Ping min/avg/max:         N/A\n");
    else
        text += tr("Ping min/avg/max:         %1/%2/%3 ms\n")
                    .arg(mPingMin)
                    .arg(mPingTimeSum / double(mPingCount), 0, 'f', 2)
                    .arg(mPingMax);

    // The counters are copied together with the text under the write lock, so a reader sees
    // figures that match the text.
    QWriteLocker locker(&mLock);
    mBytesReceivedSnapshot = mBytesReceived;
    mBytesSentSnapshot = mBytesSent;
    mConnectionsProcessedSnapshot = mConnectionsProcessed;
    mStatusText = text;
}

void dynamicTunnel::printWsPeerRequest(QNetworkRequest aRequest)
{
    QString text = QStringLiteral("Created https request (approximation):\n\nGET ") + aRequest.url().toString()
                   + QStringLiteral(" HTTP/1.1\n");
    for (const QByteArray& name : aRequest.rawHeaderList()) {
        QByteArray value = aRequest.rawHeader(name);
        if (name == "Cookie")
            httpsTransaction::obfuscateSessionId(value);
        else if (name == "X-Endpoint-Id")
            value = QByteArray(value.size(), 'x');
        text += QString::fromLatin1(name) + QStringLiteral(": ") + QString::fromLatin1(value) + QLatin1Char('\n');
    }
    logDebug(text);
}

void dynamicTunnel::printWsPeerReply()
{
    if (!mWebSocket)
        return;
    // The reply counts as printed even when it is empty, so it is not logged twice.
    mPeerReplyPrinted = true;
    QByteArray reply = mWebSocket->httpResponse();
    if (reply.isEmpty())
        return;
    httpsTransaction::obfuscateSessionId(reply);
    obfuscateSecWebsocketAcceptHeader(reply);
    logDebug(QStringLiteral("Received http reply:\n") + QString::fromUtf8(reply));
}

void dynamicTunnel::obfuscateSecWebsocketAcceptHeader(QByteArray& aData)
{
    static const QRegularExpression pattern(QStringLiteral("Sec-WebSocket-Accept:\\s*(\\S*)"),
                                            QRegularExpression::CaseInsensitiveOption);
    // Latin-1 keeps one character per byte, so offsets map straight back onto the data.
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(aData));
    if (!match.hasMatch())
        return;
    const qsizetype start = match.capturedStart(1);
    const qsizetype length = match.capturedLength(1);
    QByteArray mask(length, '*');
    static const QByteArray hidden(" hidden key ");
    // The value becomes stars with " hidden key " in the middle when it is longer than 12
    // characters. For example, length 28 gives 8 stars, the label, then 8 stars. A value of 12
    // characters or fewer becomes all stars.
    if (length > hidden.size())
        mask.replace((length - hidden.size()) / 2, hidden.size(), hidden);
    aData.replace(start, length, mask);
}
