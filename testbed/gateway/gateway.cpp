/*
 * Runs a scripted HTTPS or plain TCP server that plays the gateway side of login,
 * one-time-password step, refresh, logout and password change, and hands WebSocket upgrades on the
 * tunnel path to a tunnel endpoint. gatewayServer loads its certificate, key, client CAs and JSON
 * scenario in setUp, accepts connections and holds the shared state: valid and pending cookies,
 * current password, per-path request counts and the record sequence. Each TLS socket gets a
 * gatewayConnection that buffers bytes, splits them into requests and answers each through the
 * first matching scenario rule or defaultReply. Only one request per connection is handled at a
 * time: mBusy holds further parsing until a reply is fully written.
 */
#include "gateway.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLocale>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <cstdio>

namespace {

const QByteArray kLoginPath = "/kv_login_and_cln_tunnels";
const QByteArray kExtraAuthPath = "/kv_extra_auth";
const QByteArray kRefreshPath = "/kv_refresh_tunnel_session";
const QByteArray kLogoutPath = "/kv_tunnel_logout";
const QByteArray kChangePasswordPath = "/kv_change_password";

// Gives the reason phrase for the status line. Unlisted codes get the word Status, and a rule's
// reason field overrides the result.
QByteArray reasonFor(int aStatus)
{
    switch (aStatus) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Strips the query: /a?b=1 gives /a, and a path without a question mark comes back unchanged.
QByteArray pathOnly(const QByteArray& aPath)
{
    const int q = aPath.indexOf('?');
    return q < 0 ? aPath : aPath.left(q);
}

QByteArray percent(const QString& aText)
{
    return QUrl::toPercentEncoding(aText);
}

} // namespace

// Returns the first header with that name, compared case-insensitively, or a default-constructed
// array when there is none. processBuffer treats a null Content-Length as zero.
QByteArray httpRequest::header(const QByteArray& aName) const
{
    for (const auto& h : headers)
        if (h.first.compare(aName, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

// Parses the body as form fields. A part without = maps its name to an empty value, and a repeated
// name keeps the last value, so a=1&b&a=2 gives a=2 and an empty b. Only percent-escapes are
// decoded; a plus sign stays a plus.
QMap<QString, QString> httpRequest::form() const
{
    QMap<QString, QString> result;
    for (const QByteArray& part : body.split('&')) {
        if (part.isEmpty())
            continue;
        const int eq = part.indexOf('=');
        const QByteArray name = eq < 0 ? part : part.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : part.mid(eq + 1);
        result.insert(QString::fromUtf8(name), QUrl::fromPercentEncoding(value));
    }
    return result;
}

// Searches every Cookie header and splits each on semicolons; the first trimmed part starting with
// the name and = wins.
QByteArray httpRequest::cookie(const QByteArray& aName) const
{
    for (const auto& h : headers) {
        if (h.first.compare("Cookie", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray& part : h.second.split(';')) {
            const QByteArray p = part.trimmed();
            if (p.startsWith(aName + '='))
                return p.mid(aName.size() + 1);
        }
    }
    return {};
}

// Replaces the first header of that name in place, keeping its position, or else appends a new
// one.
void httpReply::setHeader(const QByteArray& aName, const QByteArray& aValue)
{
    for (auto& h : headers)
        if (h.first.compare(aName, Qt::CaseInsensitive) == 0) {
            h = {aName, aValue};
            return;
        }
    headers.append({aName, aValue});
}

gatewayServer::gatewayServer(const gatewayOptions& aOptions)
    : mOptions(aOptions)
    , mPassword(aOptions.password)
{
}

// Stops at the first failure, returning false with aError set. In plainTcp mode all TLS material
// is skipped. Listening comes last, so no connection arrives before the scenario, the record
// directory and the tunnel endpoint are ready.
bool gatewayServer::setUp(QString* aError)
{
    if (!mOptions.plainTcp) {
        QFile certFile(mOptions.certFile);
        if (!certFile.open(QIODevice::ReadOnly)) {
            *aError = QStringLiteral("cannot read certificate file %1").arg(mOptions.certFile);
            return false;
        }
        // The certificate file comes first in the chain, and the optional chain file is appended
        // after it.
        mChain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
        if (!mOptions.chainFile.isEmpty()) {
            QFile chainFile(mOptions.chainFile);
            if (!chainFile.open(QIODevice::ReadOnly)) {
                *aError = QStringLiteral("cannot read chain file %1").arg(mOptions.chainFile);
                return false;
            }
            mChain += QSslCertificate::fromData(chainFile.readAll(), QSsl::Pem);
        }
        QFile keyFile(mOptions.keyFile);
        if (!keyFile.open(QIODevice::ReadOnly)) {
            *aError = QStringLiteral("cannot read key file %1").arg(mOptions.keyFile);
            return false;
        }
        const QByteArray keyData = keyFile.readAll();
        // The key is tried as RSA, then EC, then DSA, and the first algorithm that loads it is
        // kept.
        for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
            mKey = QSslKey(keyData, algorithm, QSsl::Pem);
            if (!mKey.isNull())
                break;
        }
        // Client CAs are optional; without them no client certificate is asked for and certificate
        // login stays off.
        if (!mOptions.clientCaFile.isEmpty()) {
            mClientCas = QSslCertificate::fromPath(mOptions.clientCaFile);
            if (mClientCas.isEmpty()) {
                *aError = QStringLiteral("cannot read client CA file %1").arg(mOptions.clientCaFile);
                return false;
            }
        }
        if (mChain.isEmpty() || mKey.isNull()) {
            *aError = QStringLiteral("certificate or key unusable");
            return false;
        }
    }
    if (!mOptions.scenarioFile.isEmpty()) {
        QFile scenario(mOptions.scenarioFile);
        if (!scenario.open(QIODevice::ReadOnly)) {
            *aError = QStringLiteral("cannot read scenario %1").arg(mOptions.scenarioFile);
            return false;
        }
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(scenario.readAll(), &error);
        if (!document.isObject()) {
            *aError = QStringLiteral("scenario is not a JSON object: %1").arg(error.errorString());
            return false;
        }
        mScenario = document.object();
    }
    if (!mOptions.recordDir.isEmpty() && !QDir().mkpath(mOptions.recordDir)) {
        *aError = QStringLiteral("cannot create record directory %1").arg(mOptions.recordDir);
        return false;
    }
    if (!tunnelEndpointInit(mOptions.endpointArguments, aError))
        return false;
    if (!listen(QHostAddress(mOptions.listenAddress), mOptions.port)) {
        *aError = QStringLiteral("cannot listen on %1:%2: %3").arg(mOptions.listenAddress).arg(mOptions.port).arg(errorString());
        return false;
    }
    return true;
}

// Every accepted connection is counted, plain ones included, and the count numbers its log lines.
void gatewayServer::incomingConnection(qintptr aDescriptor)
{
    ++mConnections;
    if (mOptions.plainTcp) {
        // Accepts the connection and never answers, TLS or otherwise; records what arrives.
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(aDescriptor);
        // The number is copied because mConnections moves on with later connections.
        const int number = mConnections;
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, number]() {
            const QByteArray bytes = socket->readAll();
            fprintf(stderr, "gateway: connection %d: %lld bytes received without TLS\n", number, qint64(bytes.size()));
            record(bytes, "raw");
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        return;
    }
    // The socket starts without a parent; gatewayConnection takes it over. If the descriptor
    // cannot be adopted, the socket is deleted and the connection is dropped, though it was
    // already counted.
    auto* socket = new QSslSocket;
    if (!socket->setSocketDescriptor(aDescriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificateChain(mChain);
    socket->setPrivateKey(mKey);
    if (mClientCas.isEmpty()) {
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    } else {
        // Ask for a client certificate without insisting; the login reply judges it.
        QSslConfiguration configuration = socket->sslConfiguration();
        configuration.setCaCertificates(mClientCas);
        socket->setSslConfiguration(configuration);
        socket->setPeerVerifyMode(QSslSocket::QueryPeer);
    }
    // The connection is parented to the server and created before the handshake starts, so its
    // sslErrors and encrypted handlers are already wired.
    new gatewayConnection(this, socket, mConnections);
    socket->startServerEncryption();
}

// Files are numbered in one sequence across all connections, zero-padded to four digits: the
// seventh record of a request goes to dir/0007.req. An existing file of that name is overwritten,
// and a file that cannot be opened is skipped.
void gatewayServer::record(const QByteArray& aBytes, const char* aSuffix)
{
    if (mOptions.recordDir.isEmpty())
        return;
    ++mRecordSequence;
    QFile file(QStringLiteral("%1/%2.%3").arg(mOptions.recordDir).arg(mRecordSequence, 4, 10, QLatin1Char('0')).arg(QLatin1String(aSuffix)));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(aBytes);
}

// Returns the first rule that matches, or an empty object, which means default handling. An empty
// path matches any path, and a rule path may match with or without the query. The request field is
// compared with the per-path count, which starts at 1, so a rule can target only the second
// request to a path. The method is optional.
QJsonObject gatewayServer::matchRule(const httpRequest& aRequest, int aNumber) const
{
    const QJsonArray rules = mScenario.value(QStringLiteral("replies")).toArray();
    for (const QJsonValue& value : rules) {
        const QJsonObject rule = value.toObject();
        const QString path = rule.value(QStringLiteral("path")).toString();
        if (!path.isEmpty() && path.toUtf8() != aRequest.path && path.toUtf8() != pathOnly(aRequest.path))
            continue;
        if (rule.contains(QStringLiteral("request")) && rule.value(QStringLiteral("request")).toInt() != aNumber)
            continue;
        if (rule.contains(QStringLiteral("method")) && rule.value(QStringLiteral("method")).toString().toUtf8() != aRequest.method)
            continue;
        return rule;
    }
    return {};
}

QJsonObject gatewayServer::tunnelEntry() const
{
    // The entry is read from the config as served, so placeholders are already replaced.
    const QJsonObject config = QJsonDocument::fromJson(configDocument()).object();
    return config.value(QStringLiteral("IPTunnels")).toArray().first().toObject();
}

// Uses the scenario's config, taken verbatim if it is a string or compacted if it is an object, or
// otherwise builds a default with one tunnel entry. Placeholders are replaced in both cases. An
// IPv6 host is bracketed, so ::1 becomes [::1]. The port is the one actually listened on, so
// listening on port 0 still yields a usable URI.
QByteArray gatewayServer::configDocument() const
{
    QByteArray document;
    if (mScenario.contains(QStringLiteral("config"))) {
        const QJsonValue config = mScenario.value(QStringLiteral("config"));
        document = config.isString() ? config.toString().toUtf8()
                                     : QJsonDocument(config.toObject()).toJson(QJsonDocument::Compact);
    } else {
        // The default grant runs from now to eight hours later, in seconds since the epoch, stored
        // as JSON numbers.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QJsonObject entry{
            {"ClientAddress", "198.18.0.2"},
            {"Netmask", "255.255.255.0"},
            {"GatewayAddress", "198.18.0.1"},
            {"RemoteURI", "wss://@HOST@:@PORT@@TUNNELPATH@"},
            {"MTU", 1400},
            {"Metric", QJsonObject{{"Interface", QJsonObject{{"Linux", 10}}}, {"Route", QJsonObject{{"Linux", 10}}}}},
            {"DNSs", QJsonArray{"198.18.0.1"}},
            {"Subnets", QJsonArray{QJsonObject{{"Network", "198.19.0.0"}, {"Netmask", "255.255.0.0"}}}},
            {"grant_start_time", double(now)},
            {"grant_end_time", double(now + 8 * 3600)},
            {"DomainName", "vpn.test"},
        };
        QJsonObject root{{"Version", "1"}, {"IPTunnels", QJsonArray{entry}}, {"GateAddresses", QJsonArray{mOptions.listenAddress}}};
        document = QJsonDocument(root).toJson(QJsonDocument::Compact);
    }
    QString host = mOptions.uriHost;
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    document.replace("@HOST@", host.toUtf8());
    document.replace("@PORT@", QByteArray::number(serverPort()));
    document.replace("@TUNNELPATH@", mOptions.tunnelPath.toUtf8());
    return document;
}

QByteArray gatewayServer::newCookie()
{
    // Fills 32 bytes as eight 32-bit words from the system generator; the hex form is 64
    // characters.
    QByteArray bytes(32, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    return bytes.toHex();
}

// Every call issues and registers a fresh cookie, and earlier cookies stay valid, so a refreshed
// client can still use its old one.
httpReply gatewayServer::withSession(const QByteArray& aCookie)
{
    mValidCookies.insert(aCookie);
    httpReply reply;
    reply.status = 200;
    reply.addHeader("Set-Cookie", "nginxauth=" + aCookie + "; path=/; secure; HttpOnly");
    reply.addHeader("Content-Type", "application/json");
    reply.body = configDocument();
    return reply;
}

httpReply gatewayServer::defaultReply(const httpRequest& aRequest)
{
    const QByteArray path = pathOnly(aRequest.path);
    const QMap<QString, QString> form = aRequest.form();
    httpReply reply;
    // Answers 401 with the login and password request headers set to 1 and the two OTP ones set to
    // 0.
    auto askCredentials = [&reply]() {
        reply.status = 401;
        reply.addHeader("X-KV-Request-Login", "1");
        reply.addHeader("X-KV-Request-Password", "1");
        reply.addHeader("X-KV-Request-OTP-PIN", "0");
        reply.addHeader("X-KV-Request-OTP", "0");
    };
    // Answers 302 to the extra-auth path and sets the still-pending cookie, so the client can send
    // the one-time password with it.
    auto askOtp = [this, &reply](const QByteArray& aCookie) {
        reply.status = 302;
        reply.addHeader("Set-Cookie", "nginxauth=" + aCookie + "; path=/; secure; HttpOnly");
        reply.addHeader("X-KV-Extra-auth-type", "OTP");
        reply.addHeader("Location", kExtraAuthPath);
        reply.addHeader("X-KV-Extra-auth-message", percent(QStringLiteral("Enter one-time password")));
        Q_UNUSED(this);
    };
    // When client CAs are configured, login goes by certificate: the body is ignored and a
    // connection without an accepted certificate gets 400. The password-change header is added to
    // every login outcome whenever that option is set.
    if (path == kLoginPath && !mClientCas.isEmpty()) {
        // Certificate login: the TLS client certificate stands for the credentials.
        if (aRequest.clientCertificate)
            reply = withSession(newCookie());
        else
            reply.status = 400;
        if (!mOptions.passwordChange.isEmpty())
            reply.addHeader("X-KV-Password-Change", mOptions.passwordChange.toUtf8());
    } else if (path == kLoginPath) {
        // An empty body asks for credentials. Matching credentials lead to the one-time-password
        // step when one is configured, or straight to a session.
        if (aRequest.body.isEmpty()) {
            askCredentials();
        } else if (form.value(QStringLiteral("username")) == mOptions.user && form.value(QStringLiteral("password")) == mPassword) {
            if (!mOptions.otp.isEmpty()) {
                const QByteArray cookie = newCookie();
                mPendingCookies.insert(cookie);
                askOtp(cookie);
            } else {
                reply = withSession(newCookie());
            }
        } else {
            askCredentials();
            reply.addHeader("X-KV-Auth-Error-Msg", percent(QStringLiteral("Wrong user name or password")));
        }
        if (!mOptions.passwordChange.isEmpty())
            reply.addHeader("X-KV-Password-Change", mOptions.passwordChange.toUtf8());
    } else if (path == kExtraAuthPath) {
        // The cookie must still be pending. A correct one-time password retires it and issues a
        // different cookie. A wrong one keeps it pending and asks again, so the client can retry.
        const QByteArray cookie = aRequest.cookie("nginxauth");
        if (!mPendingCookies.contains(cookie)) {
            reply.status = 401;
            reply.addHeader("X-KV-Auth-Error-Msg", percent(QStringLiteral("Unknown session")));
        } else if (form.value(QStringLiteral("password")) == mOptions.otp) {
            mPendingCookies.remove(cookie);
            reply = withSession(newCookie());
        } else {
            askOtp(cookie);
            reply.addHeader("X-KV-Auth-Error-Msg", percent(QStringLiteral("Wrong one-time password")));
        }
        if (!mOptions.passwordChange.isEmpty())
            reply.addHeader("X-KV-Password-Change", mOptions.passwordChange.toUtf8());
    } else if (path == kRefreshPath) {
        // Only a cookie that is still valid gets a new session and the config once more.
        if (mValidCookies.contains(aRequest.cookie("nginxauth"))) {
            reply = withSession(newCookie());
        } else {
            reply.status = 401;
            reply.addHeader("X-KV-Auth-Error-Msg", percent(QStringLiteral("Session expired")));
        }
    } else if (path == kLogoutPath) {
        // Logout answers 200 even for an unknown cookie.
        mValidCookies.remove(aRequest.cookie("nginxauth"));
        reply.status = 200;
    } else if (path == kChangePasswordPath) {
        // Either a valid or a pending cookie is accepted. The error-code headers tell apart an
        // unknown cookie, wrong old credentials and a new password that is empty or unconfirmed.
        // On success only mPassword changes; sessions already issued stay valid.
        const QByteArray cookie = aRequest.cookie("nginxauth");
        const bool known = mValidCookies.contains(cookie) || mPendingCookies.contains(cookie);
        if (!known) {
            reply.status = 401;
            reply.addHeader("X-KV-Auth-Error-Code", "3");
        } else if (form.value(QStringLiteral("username")) != mOptions.user || form.value(QStringLiteral("oldpassword")) != mPassword) {
            reply.status = 401;
            reply.addHeader("X-KV-Auth-Error-Code", "2");
        } else if (form.value(QStringLiteral("newpassword")).isEmpty()
                   || form.value(QStringLiteral("newpassword")) != form.value(QStringLiteral("newpasswordconfirmation"))) {
            reply.status = 401;
            reply.addHeader("X-KV-Auth-Error-Code", "9");
        } else {
            mPassword = form.value(QStringLiteral("newpassword"));
            reply.status = 200;
        }
    } else {
        reply.status = 404;
    }
    return reply;
}

gatewayConnection::gatewayConnection(gatewayServer* aServer, QTcpSocket* aSocket, int aNumber)
    : QObject(aServer)
    , mServer(aServer)
    , mSocket(aSocket)
    , mNumber(aNumber)
    , mIdleTimer(new QTimer(this))
{
    // The connection owns the socket from here, so deleting the connection deletes the socket. The
    // low-delay option turns off Nagle's algorithm, so each write, split parts included, goes out
    // without batching.
    aSocket->setParent(this);
    mSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    mIdleTimer->setSingleShot(true);
    connect(mIdleTimer, &QTimer::timeout, this, &gatewayConnection::onIdleTimeout);
    connect(mSocket, &QTcpSocket::readyRead, this, &gatewayConnection::onReadyRead);
    connect(mSocket, &QTcpSocket::disconnected, this, [this]() {
        log(QStringLiteral("closed by peer"));
        deleteLater();
    });
    if (auto* ssl = qobject_cast<QSslSocket*>(mSocket)) {
        connect(ssl, &QSslSocket::sslErrors, this, [this, ssl](const QList<QSslError>& aErrors) {
            // Only the client certificate can give errors here; it is judged at login.
            for (const QSslError& error : aErrors)
                log(QStringLiteral("client certificate: %1").arg(error.errorString()));
            // Ignoring the errors lets the handshake finish. Whether the certificate is accepted
            // is decided in the encrypted handler from the recorded handshake errors.
            ssl->ignoreSslErrors();
        });
        connect(ssl, &QSslSocket::encrypted, this, [this, ssl]() {
            const QSslCertificate peer = ssl->peerCertificate();
            // A client certificate counts only if one was sent, client CAs are configured and the
            // handshake recorded no errors.
            mClientCertificateOk = !peer.isNull() && !mServer->mClientCas.isEmpty() && ssl->sslHandshakeErrors().isEmpty();
            log(QStringLiteral("encrypted%1").arg(peer.isNull() ? QString()
                                                                : QStringLiteral(", client certificate %1 (%2)")
                                                                      .arg(peer.subjectInfo(QSslCertificate::CommonName).join(QLatin1Char(',')),
                                                                           mClientCertificateOk ? QStringLiteral("accepted") : QStringLiteral("refused"))));
            // The idle clock starts only once the handshake is done.
            if (mServer->mOptions.idleCloseMs > 0)
                mIdleTimer->start(mServer->mOptions.idleCloseMs);
        });
        connect(ssl, &QSslSocket::errorOccurred, this, [this, ssl](QAbstractSocket::SocketError) {
            log(QStringLiteral("socket error: %1").arg(ssl->errorString()));
        });
    }
    log(QStringLiteral("accepted"));
}

void gatewayConnection::log(const QString& aText) const
{
    fprintf(stderr, "gateway: connection %d: %s\n", mNumber, qPrintable(aText));
}

void gatewayConnection::onIdleTimeout()
{
    // A connection waiting on a delayed reply, or kept silent, has mBusy set; a silent one is
    // therefore never closed for idleness.
    if (mBusy)
        return;
    log(QStringLiteral("closing idle connection"));
    mSocket->disconnectFromHost();
}

void gatewayConnection::onReadyRead()
{
    mBuffer += mSocket->readAll();
    processBuffer();
}

// Loops so that pipelined requests in one buffer are each handled, and stops while a reply is
// pending or the connection is closing. A request waits until its head and full body are buffered:
// with the blank line found at index 100 and Content-Length 20, it needs 124 bytes.
void gatewayConnection::processBuffer()
{
    while (!mBusy && !mClosing) {
        const int headEnd = mBuffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        httpRequest request;
        const QList<QByteArray> lines = mBuffer.left(headEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.path = requestLine.value(1);
        request.protocol = requestLine.value(2);
        // Header lines end in CRLF but were split on LF alone, so the trailing CR is cut; lines
        // without a name before a colon are dropped.
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).endsWith('\r') ? lines.at(i).chopped(1) : lines.at(i);
            const int colon = line.indexOf(':');
            if (colon > 0)
                request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
        }
        bool ok = true;
        const QByteArray lengthText = request.header("Content-Length");
        const qint64 length = lengthText.isNull() ? 0 : lengthText.toLongLong(&ok);
        // A missing Content-Length counts as zero, while an unreadable or negative one gets the
        // buffer recorded and the socket aborted.
        if (!ok || length < 0) {
            log(QStringLiteral("unreadable Content-Length, closing"));
            mServer->record(mBuffer, "req");
            mSocket->abort();
            return;
        }
        if (mBuffer.size() < headEnd + 4 + length)
            return;
        request.raw = mBuffer.left(headEnd + 4 + length);
        request.body = request.raw.mid(headEnd + 4);
        mBuffer.remove(0, request.raw.size());
        // The handshake result is copied so defaultReply can judge certificate login.
        request.clientCertificate = mClientCertificateOk;
        mServer->record(request.raw, "req");
        // The idle timer is stopped while the request is handled; sendReply starts it again.
        mIdleTimer->stop();
        answer(request);
    }
}

void gatewayConnection::answer(const httpRequest& aRequest)
{
    // The per-path count is raised before matching, so rule request numbers start at 1.
    const int number = ++mServer->mRequestCounts[pathOnly(aRequest.path)];
    log(QStringLiteral("request %1 %2 (#%3 of this path)").arg(QString::fromUtf8(aRequest.method), QString::fromUtf8(aRequest.path)).arg(number));
    const QJsonObject rule = mServer->matchRule(aRequest, number);
    const QString action = rule.value(QStringLiteral("action")).toString();

    if (action == QLatin1String("silent")) {
        log(QStringLiteral("staying silent"));
        // With mBusy left set, the connection neither replies nor parses any later request.
        mBusy = true;
        return;
    }
    if (action == QLatin1String("close")) {
        log(QStringLiteral("closing without reply"));
        mClosing = true;
        mSocket->disconnectFromHost();
        return;
    }

    const bool upgrade = aRequest.header("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0;
    // Only an upgrade that matches no rule is handed over; a matching rule answers the upgrade
    // request itself.
    if (upgrade && pathOnly(aRequest.path) == mServer->mOptions.tunnelPath.toUtf8() && rule.isEmpty()) {
        log(QStringLiteral("handing over to the tunnel endpoint"));
        tunnelEndpointContext context;
        gatewayServer* server = mServer;
        context.isValidCookie = [server](const QByteArray& aCookie) { return server->mValidCookies.contains(aCookie); };
        context.scenario = mServer->mScenario;
        context.tunnelEntry = mServer->tunnelEntry();
        context.recordDir = mServer->mOptions.recordDir;
        context.arguments = mServer->mOptions.endpointArguments;
        context.requestNumber = ++mServer->mTunnelRequests;
        // Plain TCP connections never get a gatewayConnection, so the socket here is always a
        // QSslSocket.
        auto* socket = qobject_cast<QSslSocket*>(mSocket);
        // The socket is detached from this object (signals, timer and parent) so that the
        // deleteLater below does not take it along. The endpoint receives the request plus any
        // bytes buffered after it.
        socket->disconnect(this);
        mIdleTimer->stop();
        socket->setParent(nullptr);
        mSocket = nullptr;
        const QByteArray bytes = aRequest.raw + mBuffer;
        mBuffer.clear();
        mClosing = true;
        deleteLater();
        tunnelEndpointAccept(socket, bytes, context);
        return;
    }

    const QByteArray connection = aRequest.header("Connection");
    // HTTP/1.0 keeps the connection only when it asks for keep-alive; other versions keep it
    // unless they ask to close. closeAfter forces a close.
    bool keepAlive = aRequest.protocol == "HTTP/1.0" ? connection.compare("keep-alive", Qt::CaseInsensitive) == 0
                                                     : connection.compare("close", Qt::CaseInsensitive) != 0;
    if (rule.value(QStringLiteral("closeAfter")).toBool())
        keepAlive = false;

    QByteArray bytes;
    // Raw rule bytes are sent as they are, without any header being added.
    if (rule.contains(QStringLiteral("raw"))) {
        bytes = rule.value(QStringLiteral("raw")).toString().toUtf8();
    } else if (rule.contains(QStringLiteral("rawBase64"))) {
        bytes = QByteArray::fromBase64(rule.value(QStringLiteral("rawBase64")).toString().toLatin1());
    } else {
        // A rule status builds the reply from scratch and skips defaultReply, so no cookie or
        // password state changes. Otherwise the default reply is adjusted: headers are removed,
        // then added, then the body is set, and configBody wins over body because it is applied
        // later.
        httpReply reply;
        if (rule.contains(QStringLiteral("status")))
            reply.status = rule.value(QStringLiteral("status")).toInt();
        else
            reply = mServer->defaultReply(aRequest);
        for (const QJsonValue& name : rule.value(QStringLiteral("removeHeaders")).toArray())
            for (int i = reply.headers.size() - 1; i >= 0; --i)
                if (reply.headers.at(i).first.compare(name.toString().toUtf8(), Qt::CaseInsensitive) == 0)
                    reply.headers.removeAt(i);
        for (const QJsonValue& header : rule.value(QStringLiteral("headers")).toArray()) {
            const QJsonArray pair = header.toArray();
            reply.addHeader(pair.at(0).toString().toUtf8(), pair.at(1).toString().toUtf8());
        }
        if (rule.contains(QStringLiteral("body")))
            reply.body = rule.value(QStringLiteral("body")).toString().toUtf8();
        if (rule.value(QStringLiteral("configBody")).toBool())
            reply.body = mServer->configDocument();
        reply.reason = rule.contains(QStringLiteral("reason")) ? rule.value(QStringLiteral("reason")).toString().toUtf8()
                                                               : reasonFor(reply.status);
        // Date, Content-Length and Connection are filled in only when absent; noContentLength lets
        // a rule leave out the length.
        bool hasDate = false, hasLength = false, hasConnection = false;
        for (const auto& h : reply.headers) {
            hasDate |= h.first.compare("Date", Qt::CaseInsensitive) == 0;
            hasLength |= h.first.compare("Content-Length", Qt::CaseInsensitive) == 0;
            hasConnection |= h.first.compare("Connection", Qt::CaseInsensitive) == 0;
        }
        if (!hasDate)
            reply.headers.prepend({"Date", QLocale::c().toString(QDateTime::currentDateTimeUtc(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1()});
        if (!hasLength && !rule.value(QStringLiteral("noContentLength")).toBool())
            reply.addHeader("Content-Length", QByteArray::number(reply.body.size()));
        if (!hasConnection)
            reply.addHeader("Connection", keepAlive ? "keep-alive" : "close");
        // The status line always says HTTP/1.1, whatever the request used, and has no reason when
        // the reason is empty.
        bytes = "HTTP/1.1 " + QByteArray::number(reply.status) + (reply.reason.isEmpty() ? QByteArray() : " " + reply.reason) + "\r\n";
        for (const auto& h : reply.headers)
            bytes += h.first + ": " + h.second + "\r\n";
        bytes += "\r\n" + reply.body;
    }

    // Even with no delay the reply goes out through the event loop; mBusy keeps later buffered
    // requests waiting until then.
    const int delay = rule.value(QStringLiteral("delayMs")).toInt();
    mBusy = true;
    QTimer::singleShot(delay, this, [this, bytes, rule, keepAlive]() { sendReply(bytes, rule, !keepAlive); });
}

void gatewayConnection::sendReply(const QByteArray& aBytes, const QJsonObject& aRule, bool aClose)
{
    // After a handover mSocket is null, so a pending reply is dropped.
    if (!mSocket)
        return;
    if (aRule.contains(QStringLiteral("closeMidway"))) {
        // Part of the reply, then the connection drops.
        const int cut = aRule.value(QStringLiteral("closeMidway")).toInt(aBytes.size() / 2);
        mSocket->write(aBytes.left(cut));
        mSocket->flush();
        mClosing = true;
        log(QStringLiteral("closing in the middle of the reply after %1 bytes").arg(cut));
        QTimer::singleShot(50, this, [this]() { if (mSocket) mSocket->disconnectFromHost(); });
        return;
    }
    // The rest is split again by the same size, so a split of 10 on 25 bytes writes 10, 10 and
    // then 5, with a pause of 5 ms by default between writes.
    const int split = aRule.value(QStringLiteral("splitBytes")).toInt();
    if (split > 0 && aBytes.size() > split) {
        // Separate writes with a pause between them, so the client sees separate reads.
        mSocket->write(aBytes.left(split));
        mSocket->flush();
        const int pause = aRule.value(QStringLiteral("splitDelayMs")).toInt(5);
        const QByteArray rest = aBytes.mid(split);
        QTimer::singleShot(pause, this, [this, rest, aRule, aClose]() { sendReply(rest, aRule, aClose); });
        return;
    }
    mSocket->write(aBytes);
    mSocket->flush();
    // Once the reply is fully written, the connection either closes or restarts its idle clock and
    // goes on to any request already buffered.
    mBusy = false;
    if (aClose) {
        mClosing = true;
        mSocket->disconnectFromHost();
        return;
    }
    if (mServer->mOptions.idleCloseMs > 0)
        mIdleTimer->start(mServer->mOptions.idleCloseMs);
    processBuffer();
}
