/*
 * Runs one VPN session against a gateway. It turns user actions (start, credentials, certificate,
 * OTP, password change, stop) into HTTPS requests. It then reads each reply's status code and X-KV
 * headers to choose the next state, and passes the accepted configuration to the tunnel code.
 * Requests leave through queueRequest on the session's httpsConnectionsHandler. Outcomes return
 * synchronously through that handler's transaction signals into the onHttpsTransaction slots,
 * which may call stop() while the handler is still emitting. mState changes through atomic
 * exchanges, each announced by stateUpdated. Peer certificate fields are written under mLock.
 * Failed refreshes are retried through a single-shot timer with growing, randomized delays.
 */
#include "vpnsession.h"

#include "certificatestoragesthread.h"
#include "httpsconnectionshandler.h"
#include "httpstransaction.h"
#include "tlsoptions.h"

#include <QCoreApplication>
#include <QLocale>
#include <QMetaEnum>
#include <QRandomGenerator>
#include <QSslKey>
#include <QTimer>
#include <QVariant>
#include <climits>

namespace {

// noquote keeps the text as written, without the quotes and escapes that QDebug adds around a
// QString.
void logDebug(const QString& aText)
{
    qDebug().noquote() << aText;
}

void logWarning(const QString& aText)
{
    qWarning().noquote() << aText;
}

void logCritical(const QString& aText)
{
    qCritical().noquote() << aText;
}

// Text that the gateway chose (messages, versions, URLs) reaches the console and the journal
// only without control characters, so that it can neither forge log lines nor drive a terminal.
QString withoutControlCharacters(const QString& aText)
{
    QString result;
    result.reserve(aText.size());
    // Drops every character of category Other_Control, for example CR, LF, ESC and tab.
    for (const QChar ch : aText) {
        if (ch.category() != QChar::Other_Control)
            result.append(ch);
    }
    return result;
}

// The byte version removes bytes below 0x20 and DEL but keeps bytes 0x80 and above, so UTF-8
// sequences survive. The session uses it on the update URL before QUrl parses that URL.
QByteArray withoutControlBytes(const QByteArray& aBytes)
{
    QByteArray result;
    result.reserve(aBytes.size());
    for (const char ch : aBytes) {
        const uchar u = static_cast<uchar>(ch);
        if (u >= 0x20 && u != 0x7f)
            result.append(ch);
    }
    return result;
}

// A request path taken from a reply: an absolute path, nothing that could end the request line.
bool isUsableRequestPath(const QByteArray& aPath)
{
    if (!aPath.startsWith('/'))
        return false;
    for (const char ch : aPath) {
        const uchar u = static_cast<uchar>(ch);
        // A space is refused too, because it would separate the path from " HTTP/1.0" in the
        // request line. "/otp?x=1" passes; "/otp x" and "otp" do not.
        if (u < 0x20 || u == 0x7f || u == ' ')
            return false;
    }
    return true;
}

// Only the value is percent-encoded, so '&', '=' and non-ASCII input cannot split the form body:
// the password "a&b" becomes password=a%26b.
QByteArray formPair(const char* aName, const QString& aValue)
{
    return QByteArray(aName) + '=' + QUrl::toPercentEncoding(aValue);
}

void setOption(QSslConfiguration& aConfiguration, QSsl::SslOption aOption, bool aOn)
{
    aConfiguration.setSslOption(aOption, aOn);
}

} // namespace

// What the session uses of the certificate records (vpnsession_certificates.cpp).
namespace sessioncertificates {
QSslCertificate x509(const sharedCertificate& aCertificate);
bool isGost(const sharedCertificate& aCertificate);
bool containerNameIsCloud(const sharedCertificate& aCertificate);
QSslKey cachedPrivateKey(const sharedCertificate& aCertificate);
sharedCertificate makeGatewayCertificate(const QSslCertificate& aX509, const QString& aOrigin, QString* aPrinted);
QString issuerText(const QByteArray& aDerName);
QString subjectText(const QSslCertificate& aX509);
} // namespace sessioncertificates

using namespace sessioncertificates;

// These are static, so one user agent and one endpoint id serve every session in the process.
QByteArray vpnSession::mUserAgent;
QByteArray vpnSession::mEndpointId;

// ---------------------------------------------------------------------------------------------
// The object

vpnSession::vpnSession(tunnelCommandInterface* aTunnelCommandInterface, QObject* parent)
    : QObject(parent)
    , mLock(QReadWriteLock::NonRecursive)
    , mTunnelCommandInterface(aTunnelCommandInterface)
    , mAuthCookie(QByteArray(), QByteArray())
{
    // The write lock is held for the whole initialisation, and the lock is non-recursive, so
    // nothing called here may lock it again.
    QWriteLocker locker(&mLock);
    mState.exchange(Offline);
    // These defaults match the handler's own. setGatewayUrl copies the current values into the
    // handler it creates, so setting a timeout after that call does not reach the existing
    // handler.
    mTimeout = 150000;
    mConnectionsTimeout = 35000;
    // Up to five refresh attempts, spaced by multiples of 5000 ms; see scheduleRefresh.
    mMaxRefreshCount = 5;
    mRefreshInterval = 5000;
    mDynTunPingInterval = 25000;
    mDynTunPingWatchdogTimeout = 60000;
    mDynTunForceMTU = 0;
    mDynTunOverridePrimaryInterface = false;
    mErrors.clear();
    mRefreshCount = 0;
    mIgnoreAllCrlErrors = false;
    mPeerCertificate.reset();

    mReconnectTimer = new QTimer(this);
    mReconnectTimer->setSingleShot(true);
    connect(mReconnectTimer, &QTimer::timeout, this, &vpnSession::onReconnectTunnels);

    mStatsTimer = new QTimer(this);
    // Statistics are polled twice a second for the life of the session; the destructor stops this
    // timer.
    mStatsTimer->setInterval(500);
    mStatsTimer->setSingleShot(false);
    mStatsTimer->start();
    connect(mStatsTimer, &QTimer::timeout, this, &vpnSession::onStatsUpdate);

    logDebug(tag() + QStringLiteral("New VPN session created."));
}

vpnSession::~vpnSession()
{
    // Both timers are stopped first so that neither can fire during the stop() below.
    if (mStatsTimer) {
        mStatsTimer->stop();
        mStatsTimer->deleteLater();
        mStatsTimer = nullptr;
    }
    if (mReconnectTimer) {
        mReconnectTimer->stop();
        mReconnectTimer->deleteLater();
        mReconnectTimer = nullptr;
    }
    const int current = mState.load();
    // stop() is skipped for states that have already ended or are ending, where it would only log
    // and return.
    if (current != Offline && current != StoppingTunnels && current != LoggingOut)
        stop();
    if (mSessionId.isEmpty())
        logDebug(tag() + QStringLiteral("VPN session destroyed."));
    else
        logDebug(tag() + QStringLiteral("VPN session destroyed (current SessionId was ") + mSessionId + QStringLiteral(")"));
}

QString vpnSession::tag() const
{
    // Prefixes log lines with the object's address as 16 hex digits, for example "
    // Vx00005589a1b2c3d0 ", so the lines of different sessions can be told apart.
    return QStringLiteral("  Vx%1 ").arg(reinterpret_cast<quintptr>(this), 16, 16, QLatin1Char('0'));
}

void vpnSession::setState(vpnSession::state aState)
{
    // exchange makes the store atomic; callers emit stateUpdated themselves, sometimes after
    // further steps.
    mState.exchange(aState);
}

// The state is already Offline when stopped and stateUpdated go out, so a receiver that queries
// the state sees the session as ended.
void vpnSession::endSession()
{
    setState(Offline);
    emit stopped();
    emit stateUpdated();
}

// Only logs and records the error; the caller decides whether the session stops.
void vpnSession::recordFailure(vpnSessionError aError, const QString& aText)
{
    logCritical(tag() + aText);
    mErrors.append(aError);
}

// aRequired chooses between the request signal and the suggestion signal; after a suggestion,
// start() lets the user decline and go on.
void vpnSession::awaitNewPassword(bool aRequired)
{
    setState(AwaitingNewPassword);
    emit stateUpdated();
    if (aRequired)
        emit credentialsChangeRequested();
    else
        emit credentialsChangeSuggested();
}

// Returns true only when the reply asked for a password change and the session now waits for the
// user. Allowed and Prohibited return false, and the caller then goes on as usual.
bool vpnSession::awaitPasswordChangeDecision()
{
    if (mPasswordChangePolicy == Suggested) {
        logDebug(tag() + QStringLiteral("Gateway suggested user password change. Awaiting user decision."));
        awaitNewPassword(false);
        return true;
    }
    if (mPasswordChangePolicy == Required) {
        logCritical(tag() + QStringLiteral("Gateway demanded user password change. Awaiting user input."));
        awaitNewPassword(true);
        return true;
    }
    return false;
}

// Uses mLoginReplyBody, which only a 200 login or extra-auth reply fills; if the tunnels cannot be
// created, the session stops.
void vpnSession::startTunnelsFromLoginReply()
{
    setState(StartingTunnels);
    emit stateUpdated();
    if (!createTunnels(mLoginReplyBody))
        stop();
}

int vpnSession::authErrorCode(const httpsTransaction* aTransaction)
{
    // -1 for an absent header keeps "no code" apart from any number the gateway sends.
    if (!aTransaction->hasResponseHeader(QByteArrayLiteral("X-KV-Auth-Error-Code")))
        return -1;
    // A value that is no number counts as 0, which no known code uses.
    return aTransaction->getResponseHeader(QByteArrayLiteral("X-KV-Auth-Error-Code")).toInt();
}

QString vpnSession::getVPNStateString(vpnSession::state aState)
{
    // The switch works on int, so the default branch also covers values outside the enum.
    switch (static_cast<int>(aState)) {
    case Offline: return tr("VPN Offline");
    case LoggingIn: return tr("Logging into gateway");
    case AwaitingCredentials: return tr("Awaiting credentials");
    case AwaitingCertificate: return tr("Awaiting certificate");
    case AwaitingCrlDecision: return tr("Awaiting decision on CRL");
    case AwaitingOTP: return tr("Awaiting One-Time-Password");
    case AwaitingNewPassword: return tr("Awaiting new password");
    case ExtraAuthorization: return tr("Extra Autorization");
    case StartingTunnels: return tr("Starting VPN tunnels");
    case Online: return tr("VPN Online");
    case StoppingTunnels: return tr("Stopping VPN tunnels");
    case LoggingOut: return tr("Logging out of gateway");
    case RestoringSession: return tr("Restoring VPN session");
    case RefreshingConfig: return tr("Refreshing VPN config");
    case ReconnectingTunnels: return tr("Reconnecting VPN tunnels");
    case ChangingPassword: return tr("Changing password");
    default: return tr("Unknown status");
    }
}

int vpnSession::transactionTypeOf(const httpsTransaction* aTransaction)
{
    // The type is the dynamic property set by queueRequest; a transaction without that property
    // yields toInt's 0.
    if (!aTransaction)
        return UnknownTransaction;
    return aTransaction->property("transactionType").toInt();
}

QString vpnSession::transactionText(const httpsTransaction* aTransaction)
{
    if (!aTransaction)
        return QStringLiteral("VPN session without active transaction");
    const int type = transactionTypeOf(aTransaction);
    // valueToKey returns null for a value that has no enumerator; the number is then printed
    // instead, as in "VPN session 7".
    const char* key = QMetaEnum::fromType<transactionType>().valueToKey(type);
    return QStringLiteral("VPN session ") + (key ? QString::fromLatin1(key) : QString::number(type));
}

bool vpnSession::storageIsCspBased() const
{
    // Each optional override, when set, replaces the matching query of the global certificate
    // storage.
    if (mCspStorageOverride)
        return *mCspStorageOverride;
    return certificateStoragesThread::isCSPBasedStorage();
}

bool vpnSession::providerIsAvailable() const
{
    if (mProviderAvailableOverride)
        return *mProviderAvailableOverride;
    return certificateStoragesThread::isTesselinkProviderAvailable();
}

QList<QSslCertificate> vpnSession::storageCaCertificates() const
{
    if (mCaCertificatesOverride)
        return *mCaCertificatesOverride;
    certificateStoragesThread* storages = certificateStoragesThread::globalInstance();
    // Without a global storage instance the list is empty, and start() then gives the TLS
    // configuration no CA certificates.
    return storages ? storages->getCaCertificates() : QList<QSslCertificate>();
}

// ---------------------------------------------------------------------------------------------
// Settings

void vpnSession::setDesiredDeviceTunNames(QStringList aDesiredDeviceTunNames) { mDesiredDeviceTunNames = aDesiredDeviceTunNames; }
void vpnSession::setExternalDeviceTunName(QString aExternalDeviceTunName) { mExternalDeviceTunName = aExternalDeviceTunName; }
void vpnSession::enableObtainingRootCertificate() { mObtainingRootCertificate = true; }
void vpnSession::setIgnoreAllCrlErrors(bool aIgnoreAllCrlErrors) { mIgnoreAllCrlErrors = aIgnoreAllCrlErrors; }
void vpnSession::setTimeout(int aTimeout) { mTimeout = static_cast<unsigned int>(aTimeout); }
void vpnSession::setInteractionTimeout(uint aInteractionTimeout) { mTimeout = aInteractionTimeout; }
void vpnSession::setConnectionsTimeout(uint aConnectionsTimeout) { mConnectionsTimeout = aConnectionsTimeout; }
void vpnSession::setMaxRefreshCount(ushort aMaxRefreshCount) { mMaxRefreshCount = aMaxRefreshCount; }
void vpnSession::setRefreshInterval(uint aRefreshInterval) { mRefreshInterval = aRefreshInterval; }
void vpnSession::setDynTunPingInterval(uint aDynTunPingInterval) { mDynTunPingInterval = aDynTunPingInterval; }
void vpnSession::setDynTunPingWatchdogTimeout(uint aDynTunPingWatchdogTimeout) { mDynTunPingWatchdogTimeout = aDynTunPingWatchdogTimeout; }
void vpnSession::setDynTunForceMTU(ushort aDynTunForceMTU) { mDynTunForceMTU = aDynTunForceMTU; }
void vpnSession::setDynTunOverridePrimaryInterface(bool aDynTunOverridePrimaryInterface) { mDynTunOverridePrimaryInterface = aDynTunOverridePrimaryInterface; }
void vpnSession::setRequireGOST(bool aRequireGOST) { mRequireGOST = aRequireGOST; }

void vpnSession::setGatewayUrl(QUrl aGatewayUrl)
{
    // Creates the handler for the URL's host and port, using 443 when the URL has none. It copies
    // both timeouts into the handler at this moment and wires the outcome and TLS signals to this
    // session. Each call builds a new handler and rebinds mHttpsConnectionsHandler.
    QWriteLocker locker(&mLock);
    mGatewayUrl = aGatewayUrl;
    const QString host = aGatewayUrl.host(QUrl::FullyDecoded);
    const int port = aGatewayUrl.port(443);
    mHttpsConnectionsHandler = new httpsConnectionsHandler(host, static_cast<quint16>(port), this);
    mHttpsConnectionsHandler->mTransactionTimeout = mTimeout;
    // The handler keeps the connection timeout as an int, so larger values are clamped: 4000000000
    // becomes 2147483647.
    mHttpsConnectionsHandler->mConnectionTimeout = static_cast<int>(qMin<unsigned int>(mConnectionsTimeout, INT_MAX));
    connect(mHttpsConnectionsHandler, &httpsConnectionsHandler::transactionFinished, this,
            &vpnSession::onHttpsTransactionFinished, Qt::DirectConnection);
    connect(mHttpsConnectionsHandler, &httpsConnectionsHandler::transactionAborted, this,
            &vpnSession::onHttpsTransactionAborted, Qt::DirectConnection);
    connect(mHttpsConnectionsHandler, &httpsConnectionsHandler::transactionFailed, this,
            &vpnSession::onHttpsTransactionFailed, Qt::DirectConnection);
    connect(mHttpsConnectionsHandler, &httpsConnectionsHandler::transactionTimeout, this,
            &vpnSession::onHttpsTransactionTimeout, Qt::DirectConnection);
    connect(mHttpsConnectionsHandler, &httpsConnectionsHandler::encrypted, this,
            &vpnSession::onHttpsConnectionEncrypted, Qt::DirectConnection);
    connect(mHttpsConnectionsHandler, &httpsConnectionsHandler::sslErrors, this,
            &vpnSession::onHttpsConnectionSslErrors, Qt::DirectConnection);
    logDebug(tag() + QStringLiteral("Using connection handler HTx%1")
                         .arg(reinterpret_cast<quintptr>(mHttpsConnectionsHandler), 16, 16, QLatin1Char('0')));
}

// ---------------------------------------------------------------------------------------------
// Requests

void vpnSession::setCredentialsAuth(QString aUsername, QString aPassword, QString aCredOTPPIN, QString aCredOTP)
{
    // All four values are stored, empty or not, and a new login carries them; login() picks GET or
    // POST by whether any of them is non-empty.
    mUsername = aUsername;
    mPassword = aPassword;
    mCredOTPPIN = aCredOTPPIN;
    mCredOTP = aCredOTP;
    login();
}

void vpnSession::setOTPAuth(QString aOTP)
{
    // The OTP goes into the next extra-auth request, which is sent to the location taken from the
    // last 302 reply.
    mOTP = aOTP;
    extraAuth();
}

void vpnSession::setCertificateAuth(sharedCertificate aCertificate)
{
    mCertificate = aCertificate;
    // Silent client authentication is on unless the certificate's container name marks it as
    // cloud.
    setOption(mSslConfiguration, QSsl::SslOptionSilentClientAuthentication, !containerNameIsCloud(aCertificate));
    login();
}

void vpnSession::addCertToIgnoreCrlErrors(QByteArray aCertToIgnoreSHA1)
{
    // The SHA-1 digest joins the list that onHttpsConnectionSslErrors checks, and the login is
    // retried at once so that the choice takes effect.
    mCertsToIgnoreCrlErrors.append(aCertToIgnoreSHA1);
    login();
}

void vpnSession::setNewPassword(QString aUsername, QString aOldPassword, QString aNewPassword)
{
    changePassword(aUsername, aOldPassword, aNewPassword);
}

void vpnSession::start()
{
    // start() has two entry paths. In AwaitingNewPassword it means the user declined the change.
    // In Offline it begins a fresh login. Any other state is refused with a log line.
    if (mState.load() == AwaitingNewPassword) {
        if (!mLoginReplyBody.isEmpty()) {
            // The user declined a suggested password change: go on with the configuration
            // that came with the accepted login.
            startTunnelsFromLoginReply();
            return;
        }
        // A change suggested with a refused login leaves nothing to go on with: end the
        // session instead of waiting for a new password that will not come.
        stop();
        return;
    }
    if (mState.load() != Offline) {
        logDebug(tag() + QStringLiteral("VPN session not in offline state. Unable to start."));
        return;
    }
    logDebug(tag() + QStringLiteral("Authorizing and acquiring configuration"));
    // Errors from the previous run are cleared only on a fresh start.
    mErrors.clear();
    // With CSP-based storage, the TLS options are set before login() passes the configuration to
    // the handler. Otherwise, CA certificates from storage are loaded into it instead.
    if (storageIsCspBased()) {
        setOption(mSslConfiguration, QSsl::SslOptionCspCertificateStorage, true);
        if (!containerNameIsCloud(mCertificate))
            setOption(mSslConfiguration, QSsl::SslOptionSilentClientAuthentication, true);
        if (providerIsAvailable() && mObtainingRootCertificate)
            logDebug(tag() + QStringLiteral("Root certificate obtaining enabled"));
        if (!mCertificate)
            setOption(mSslConfiguration, QSsl::SslOptionUniqueCredentialsCache, true);
        login();
        // The unique-credentials-cache option is on only while this login() call passes the
        // configuration to the handler. Later requests pass it on without the option.
        setOption(mSslConfiguration, QSsl::SslOptionUniqueCredentialsCache, false);
    } else {
        mSslConfiguration.setCaCertificates(storageCaCertificates());
        login();
    }
}

bool vpnSession::queueRequest(transactionType aType, bool aPost, const QByteArray& aPath, const QByteArray& aBody,
                              bool aWithCookie, bool aHandOverTlsConfiguration, const char* aRefusal)
{
    // aHandOverTlsConfiguration is false only for logout, which keeps whatever configuration the
    // handler already has.
    if (aHandOverTlsConfiguration && mHttpsConnectionsHandler)
        mHttpsConnectionsHandler->setSslConfiguration(mSslConfiguration);

    httpsTransaction::headerList headers;
    if (aPost)
        headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/x-www-form-urlencoded")});
    headers.append({QByteArrayLiteral("User-Agent"), getUserAgent()});
    if (aWithCookie) {
        // The cookie is sent only after the gateway has set a nginxauth value. Without one the
        // request still goes out and only the missing cookie is logged, at debug level for a
        // password change.
        if (!mAuthCookie.value().isEmpty()) {
            headers.append({QByteArrayLiteral("Cookie"), mAuthCookie.toRawForm(QNetworkCookie::Full)});
        } else {
            switch (aType) {
            case ExtraAuthTransaction:
                logCritical(tag() + QStringLiteral("No authentication cookie present in vpn session extra authentication"));
                break;
            case LogoutTransaction:
                logCritical(tag() + QStringLiteral("No authentication cookie present in vpn session logout"));
                break;
            case ChangePasswordTransaction:
                logDebug(tag() + QStringLiteral("No authentication cookie present during password change"));
                break;
            case RefreshTransaction:
                logCritical(tag() + QStringLiteral("No authentication cookie present in vpn session refresh"));
                break;
            default:
                break;
            }
        }
    }
    // The endpoint id is sent with every request once it is set; compileRequest masks it in the
    // log copy.
    const QByteArray& endpointId = getEndpointId();
    if (!endpointId.isEmpty())
        headers.append({QByteArrayLiteral("X-Endpoint-Id"), endpointId});

    // Without a gateway connection (no gateway URL set) the request is refused like a busy one.
    httpsTransaction* transaction = nullptr;
    if (mHttpsConnectionsHandler)
        transaction = aPost ? mHttpsConnectionsHandler->sendPOST(aPath, headers, aBody)
                            : mHttpsConnectionsHandler->sendGET(aPath, headers);
    if (!transaction) {
        logCritical(tag() + QString::fromLatin1(aRefusal));
        if (aType == LogoutTransaction && mState.load() != Offline) {
            // The logout is the last step of a stop: stopping again would be ignored (or would
            // ask for the same logout once more), so the session ends without it.
            endSession();
            return false;
        }
        stop();
        return false;
    }
    // transactionTypeOf reads this property in every outcome slot to choose how the reply is
    // handled.
    transaction->setProperty("transactionType", QVariant::fromValue(aType));
    return true;
}

void vpnSession::login()
{
    // Keeps the client certificate in the TLS configuration in step with mCertificate, then sends
    // any credentials to the login path.
    const bool conventional = !storageIsCspBased();
    if (mCertificate) {
        const QSslCertificate certificateX509 = x509(mCertificate);
        // The certificate is replaced only when it has changed. With conventional storage the
        // cached private key goes with it; with CSP storage no key is set here.
        if (mSslConfiguration.localCertificate() != certificateX509) {
            mSslConfiguration.setLocalCertificate(certificateX509);
            if (conventional)
                mSslConfiguration.setPrivateKey(cachedPrivateKey(mCertificate));
        }
    } else if (!mSslConfiguration.localCertificate().isNull()) {
        mSslConfiguration.setLocalCertificate(QSslCertificate());
    }

    // The login is a POST when any credential is non-empty: username "u" with an empty password
    // gives a POST.
    const bool post = !(mUsername.isEmpty() && mPassword.isEmpty() && mCredOTPPIN.isEmpty() && mCredOTP.isEmpty());
    QByteArray body;
    if (post) {
        QList<QByteArray> pairs;
        // A field is included when it is not null, so an empty but non-null password is sent as
        // "password=", while a null one is left out.
        if (!mUsername.isNull())
            pairs.append(formPair("username", mUsername));
        if (!mPassword.isNull())
            pairs.append(formPair("password", mPassword));
        if (!mCredOTPPIN.isNull())
            pairs.append(formPair("otppin", mCredOTPPIN));
        if (!mCredOTP.isNull())
            pairs.append(formPair("otp", mCredOTP));
        body = pairs.join('&');
    }
    // The state becomes LoggingIn only after the request is queued; on refusal, queueRequest has
    // already stopped or ended the session.
    if (!queueRequest(LoginTransaction, post, QByteArrayLiteral("/kv_login_and_cln_tunnels"), body, false, true,
                      "Can't start new login transaction. Stopping vpn"))
        return;
    setState(LoggingIn);
    emit stateUpdated();
}

void vpnSession::extraAuth()
{
    // Without an OTP the extra-auth location is fetched with GET. The OTP is posted under the
    // field name "password", which maskedBody hides in the log.
    const bool post = !mOTP.isEmpty();
    const QByteArray body = post ? formPair("password", mOTP) : QByteArray();
    if (!queueRequest(ExtraAuthTransaction, post, mExtraAuthLocation, body, true, true,
                      "Can't start new extra authentication transaction. Stopping vpn"))
        return;
    setState(ExtraAuthorization);
    emit stateUpdated();
}

void vpnSession::refresh()
{
    // Errors are cleared at each refresh attempt, so after a success only later errors remain.
    mErrors.clear();
    if (!queueRequest(RefreshTransaction, false, QByteArrayLiteral("/kv_refresh_tunnel_session"), QByteArray(), true,
                      true, "Can't start new refresh transaction. Stopping vpn"))
        return;
    setState(RefreshingConfig);
    emit stateUpdated();
}

void vpnSession::logout()
{
    // Logout is the last request of a stop; if it cannot be queued, queueRequest ends the session
    // directly.
    if (!queueRequest(LogoutTransaction, false, QByteArrayLiteral("/kv_tunnel_logout"), QByteArray(), true, false,
                      "Can't start new logout transaction. Stopping vpn"))
        return;
    setState(LoggingOut);
    emit stateUpdated();
}

void vpnSession::changePassword(QString aUsername, QString aOldPassword, QString aNewPassword)
{
    // The new password is sent twice, as the value and as its confirmation; the three password
    // fields are masked in the log copy, and the username is not.
    const QList<QByteArray> pairs{formPair("username", aUsername), formPair("oldpassword", aOldPassword),
                                  formPair("newpassword", aNewPassword),
                                  formPair("newpasswordconfirmation", aNewPassword)};
    if (!queueRequest(ChangePasswordTransaction, true, QByteArrayLiteral("/kv_change_password"), pairs.join('&'), true,
                      true, "Can't start new password change transaction. Stopping vpn"))
        return;
    setState(ChangingPassword);
    emit stateUpdated();
}

// ---------------------------------------------------------------------------------------------
// Replies

void vpnSession::onHttpsTransactionFinished(httpsTransaction* aTransactionFinished)
{
    // Handles a reply with any status code, in this order: the GOST check, then the cookie and
    // session id update, then the header-driven policies (credential types, client update,
    // password change), then the 400 and 401 handling, the Date header and finally the switch on
    // the transaction type. An early return skips all later steps, so a 400 login reply never
    // reaches the switch.
    httpsTransaction* t = aTransactionFinished;
    if (!t)
        return;
    const int type = transactionTypeOf(t);
    const quint64 code = t->mStatusCode;

    // The elapsed milliseconds are logged as seconds with three decimals: 1234 ms prints as
    // "1.234s".
    const int elapsed = t->mStartTime.isValid() ? t->mStartTime.msecsTo(QTime::currentTime()) : 0;
    logDebug(tag() + transactionText(t) + QStringLiteral(" finished in %1s").arg(elapsed / 1000.0, 0, 'f', 3));

    // mPeerCertificate is filled by updatePeerCertificates during the handshake; with no
    // certificate known, this check is skipped.
    if (mRequireGOST && mPeerCertificate && !isGost(mPeerCertificate)) {
        recordFailure(GostRequiredError, QStringLiteral("GOST based communication required but peer gateway using non GOST certificate."));
        stop();
        if (type == LogoutTransaction && mState.load() == LoggingOut) {
            // A stop while logging out is ignored; the logout has come back, so the session ends.
            endSession();
        }
        return;
    }

    // This is reset for every reply. Only a login or extra-auth reply sets it again below, so a
    // value from an earlier reply cannot carry over to another type of request.
    mPasswordChangePolicy = Prohibited;

    if (type == LoginTransaction || type == ExtraAuthTransaction || type == RefreshTransaction) {
        QByteArray joined;
        // The Set-Cookie values are joined with line breaks for parseCookies, and the last
        // nginxauth cookie in the reply wins.
        for (const QByteArray& line : t->getResponseMultiHeader(QByteArrayLiteral("Set-Cookie")))
            joined += line + '\n';
        const QList<QNetworkCookie> cookies = QNetworkCookie::parseCookies(joined);
        const QNetworkCookie previous = mAuthCookie;
        for (const QNetworkCookie& cookie : cookies) {
            if (cookie.name() == QByteArrayLiteral("nginxauth"))
                mAuthCookie = cookie;
        }
        // The session id is recomputed only when the cookie changed; the first value is logged as
        // new, later ones as changed.
        if (!(mAuthCookie == previous)) {
            mSessionId = QString::fromLatin1(computeSessionId(mAuthCookie.value()));
            if (previous.value().isEmpty())
                logDebug(tag() + QStringLiteral("Current SessionId is ") + mSessionId);
            else
                logDebug(tag() + QStringLiteral("Current SessionId changed to ") + mSessionId);
        }
    }

    // The message is percent-decoded, read as UTF-8 and stripped of control characters before it
    // reaches the log.
    if (t->hasResponseHeader(QByteArrayLiteral("X-KV-Auth-Error-Msg"))) {
        const QString message = withoutControlCharacters(QString::fromUtf8(
            QByteArray::fromPercentEncoding(t->getResponseHeader(QByteArrayLiteral("X-KV-Auth-Error-Msg")))));
        logCritical(tag() + QStringLiteral("Gateway attached additional error message:\n") + message);
    }

    if (type == LoginTransaction) {
        // Login and password count as requested unless the header is exactly "0", and a missing
        // header counts as requested. The OTP PIN and the OTP need exactly "1". A reply whose only
        // header of these is X-KV-Request-OTP: 1 gives Username|Password|OTP.
        mRequestedCredentialsTypes = 0;
        if (t->getResponseHeader(QByteArrayLiteral("X-KV-Request-Login")) != "0")
            mRequestedCredentialsTypes |= Username;
        if (t->getResponseHeader(QByteArrayLiteral("X-KV-Request-Password")) != "0")
            mRequestedCredentialsTypes |= Password;
        if (t->getResponseHeader(QByteArrayLiteral("X-KV-Request-OTP-PIN")) == "1")
            mRequestedCredentialsTypes |= OTPPIN;
        if (t->getResponseHeader(QByteArrayLiteral("X-KV-Request-OTP")) == "1")
            mRequestedCredentialsTypes |= OTP;
    }

    if (type == LoginTransaction || type == ExtraAuthTransaction) {
        // The code treats auth error code 13 as a required update; a non-empty recommended version
        // alone makes the update a suggestion.
        const bool required = authErrorCode(t) == 13;
        const QString version = withoutControlCharacters(
            QString::fromUtf8(t->getResponseHeader(QByteArrayLiteral("X-KV-ClientRecommendedVersion"))));
        const QByteArray rawUrl = withoutControlBytes(t->getResponseHeader(QByteArrayLiteral("X-KV-ClientUpdateURL")));
        // An empty header gives an empty QUrl; TolerantMode accepts a loosely encoded URL.
        const QUrl url = rawUrl.isEmpty() ? QUrl() : QUrl::fromEncoded(rawUrl, QUrl::TolerantMode);
        clientUpdatePolicy policy = required ? UpdateRequired : (version.isEmpty() ? NoUpdateNeeded : UpdateSuggested);
        if (policy != NoUpdateNeeded) {
            emit clientUpdateNotice(policy, version, url);
            if (policy == UpdateRequired) {
                // A required update stops the session before the status code is looked at.
                stop();
                return;
            }
        }

        // Any unknown or missing value falls back to Prohibited.
        const QString change = QString::fromUtf8(t->getResponseHeader(QByteArrayLiteral("X-KV-Password-Change")));
        if (change == QLatin1String("prohibited"))
            mPasswordChangePolicy = Prohibited;
        else if (change == QLatin1String("allowed"))
            mPasswordChangePolicy = Allowed;
        else if (change == QLatin1String("suggested"))
            mPasswordChangePolicy = Suggested;
        else if (change == QLatin1String("required"))
            mPasswordChangePolicy = Required;
        else
            mPasswordChangePolicy = Prohibited;
    }

    // A 400 reply to a login asks for a certificate. On any other request the failure is only
    // recorded, and handling goes on to the type switch below.
    if (code == 400) {
        if (type == LoginTransaction) {
            if (!mCertificate)
                logDebug(tag() + QStringLiteral("Gateway requested certificate authentication."));
            else
                logCritical(tag() + QStringLiteral("Gateway refused to authenticate on provided user certificate."));
            setState(AwaitingCertificate);
            emit stateUpdated();
            emit certificateRequested();
            return;
        }
        recordFailure(CertificateCredentialsNeededOnWrongPhaseError, QStringLiteral("Operation with gateway failed with certificate request in phase other than login."));
    } else if (code == 401) {
        // A 401 login reply checks the password-change policy first, then the requested credential
        // types. If the gateway requests none, the failure is recorded and the switch below stops
        // the session as it does for any non-200 login.
        if (type == LoginTransaction) {
            if (mPasswordChangePolicy == Suggested) {
                // The empty body records that no configuration came with this login, so start()
                // after a declined change stops instead of starting tunnels.
                mLoginReplyBody.clear();
                awaitNewPassword(false);
                return;
            }
            if (mPasswordChangePolicy == Required) {
                logCritical(tag() + QStringLiteral("Gateway demanded user password change."));
                mLoginReplyBody.clear();
                awaitNewPassword(true);
                return;
            }
            if (mRequestedCredentialsTypes == 0) {
                recordFailure(GatewayTransactionError, QStringLiteral("Gateway doesn't demand any credential types while requesting credential authentication."));
            } else {
                // An empty username tells the first prompt apart from a refusal of credentials
                // already given.
                if (mUsername.isEmpty())
                    logDebug(tag() + QStringLiteral("Gateway requested authentication."));
                else
                    logCritical(tag() + QStringLiteral("Gateway refused provided user credentials."));
                setState(AwaitingCredentials);
                emit stateUpdated();
                emit credentialsRequested();
                return;
            }
        } else if (type == ExtraAuthTransaction) {
            // No configuration came with the refusal: a declined change has nothing to go on with.
            mLoginReplyBody.clear();
            if (awaitPasswordChangeDecision())
                return;
            recordFailure(OTPRejectedError, QStringLiteral("Gateway refused provided OTP."));
        } else if (type == ChangePasswordTransaction) {
            // Maps the gateway's auth error code to a password-change error; an absent header
            // gives -1 and falls to the unspecified case. The switch below then adds
            // PasswordChangeUnspecifiedError and emits credentialsChangeFailed.
            switch (authErrorCode(t)) {
            case 3:
                recordFailure(PasswordChangeError, QStringLiteral("Gateway refused password change proposal. Contact your administrator."));
                break;
            case 9:
                recordFailure(PasswordChangeNewPasswordIncorrectError, QStringLiteral("Gateway refused password change proposal. Unacceptable new password."));
                break;
            case 2:
                recordFailure(PasswordChangeOldPasswordIncorrectError, QStringLiteral("Gateway refused password change proposal. Wrong current password."));
                break;
            default:
                recordFailure(PasswordChangeUnspecifiedError, QStringLiteral("Gateway refused password change proposal. Unknown error."));
                break;
            }
        }
    }

    if (t->hasResponseHeader(QByteArrayLiteral("Date"))) {
        // The C locale makes the English day and month names match, and "t" reads the zone name,
        // such as GMT. A date that does not parse leaves an invalid QDateTime.
        mGatewayDateTime = QLocale::c().toDateTime(QString::fromUtf8(t->getResponseHeader(QByteArrayLiteral("Date"))),
                                                   QStringLiteral("ddd, d MMM yyyy hh:mm:ss t"));
    }

    switch (type) {
    // A logout ends the session whatever its status code; the peer certificate data is cleared
    // under the write lock before the session ends.
    case LogoutTransaction: {
        if (code != 200)
            logCritical(tag() + QStringLiteral("Unexpected status code on LogoutTransaction stage. VPN session probably not closed clearly."));
        {
            QWriteLocker locker(&mLock);
            mPeerCertificate.reset();
            mPeerCertificateChain.clear();
        }
        endSession();
        break;
    }
    case ChangePasswordTransaction:
        if (code == 200) {
            logDebug(tag() + QStringLiteral("Password changed successfully. VPN session closed."));
            endSession();
        } else {
            recordFailure(PasswordChangeUnspecifiedError, QStringLiteral("Unexpected status code on ChangePasswordTransaction stage. VPN session closed."));
            setState(Offline);
            emit credentialsChangeFailed();
            emit stopped();
            emit stateUpdated();
        }
        break;
    case RefreshTransaction:
        // Only a 200's body is a configuration document worth keeping.
        mLoginReplyBody = code == 200 ? t->mResponseBody : QByteArray();
        if (code != 200) {
            logCritical(tag() + QStringLiteral("Unexpected status code on RefreshTransaction stage. VPN session closed."));
            stop();
        } else if (mAuthCookie.value().isEmpty()) {
            logCritical(tag() + QStringLiteral("No auth cookie found on RefreshTransaction stage. VPN session closed."));
            stop();
        } else {
            setState(ReconnectingTunnels);
            emit stateUpdated();
            if (!refreshTunnels(mLoginReplyBody))
                stop();
        }
        break;
    case LoginTransaction:
    case ExtraAuthTransaction:
        mLoginReplyBody = code == 200 ? t->mResponseBody : QByteArray();
        // The cookie is checked before the status, so even a 200 or a 302 without a cookie stops
        // the session.
        if (mAuthCookie.value().isEmpty()) {
            logCritical(tag() + QStringLiteral("No auth cookie found. VPN session closed."));
            stop();
        } else if (code == 200) {
            // A 200 login with a suggested or required change waits for the user; start() later
            // resumes from the body kept above.
            if (!awaitPasswordChangeDecision())
                startTunnelsFromLoginReply();
        } else if (code == 302) {
            // A 302 asks for extra authentication. Both headers must be present, the type must be
            // exactly "OTP", and the Location must pass isUsableRequestPath.
            if (!t->hasResponseHeader(QByteArrayLiteral("X-KV-Extra-auth-type"))
                || !t->hasResponseHeader(QByteArrayLiteral("Location"))) {
                recordFailure(GatewayTransactionError, QStringLiteral("Operation with gateway failed with error as redirect reply does not contain headers for extra auth"));
                stop();
                break;
            }
            mExtraAuthMessage = withoutControlCharacters(QString::fromUtf8(
                QByteArray::fromPercentEncoding(t->getResponseHeader(QByteArrayLiteral("X-KV-Extra-auth-message")))));
            // The location is stored before its checks; the branch for an unusable path clears it
            // again.
            mExtraAuthLocation = t->getResponseHeader(QByteArrayLiteral("Location"));
            if (QString::fromLatin1(t->getResponseHeader(QByteArrayLiteral("X-KV-Extra-auth-type"))) != QLatin1String("OTP")) {
                recordFailure(GatewayTransactionError, QStringLiteral("Requested extra authentication of unknown type."));
                stop();
                break;
            }
            if (!isUsableRequestPath(mExtraAuthLocation)) {
                // The path goes into our next request line as it stands.
                logCritical(tag() + QStringLiteral("Gateway sent an unusable extra authentication location. VPN session closed."));
                mExtraAuthLocation.clear();
                mErrors.append(GatewayTransactionError);
                stop();
                break;
            }
            // A non-null OTP means one was already sent, so a new 302 is logged as a refusal of
            // it.
            if (!mOTP.isNull())
                logCritical(tag() + QStringLiteral("Gateway refused to authenticate on provided OTP"));
            else
                logDebug(tag() + QStringLiteral("Gateway requested OTP extra authentication"));
            emit otpRequested(mExtraAuthMessage);
            setState(AwaitingOTP);
            emit stateUpdated();
        } else {
            recordFailure(GatewayTransactionError, QStringLiteral("Operation with gateway failed with unused HTTP reply received in Login or ExtraAuth phase."));
            stop();
        }
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Failures, stop and refresh scheduling

void vpnSession::onHttpsTransactionFailed(httpsTransaction* aTransactionFailed, QAbstractSocket::SocketError aError)
{
    // First maps the socket error to a session error and records it, then decides by transaction
    // type whether the session ends, stops or retries. A handshake failure that carries a CRL mark
    // during login is the exception: it becomes a question to the user and returns without ending
    // the session.
    switch (aError) {
    case QAbstractSocket::ConnectionRefusedError:
        recordFailure(ConnectionRefusedError, QStringLiteral("Connection with gateway refused."));
        break;
    case QAbstractSocket::RemoteHostClosedError:
        recordFailure(ConnectionClosedError, QStringLiteral("Connection with gateway closed prematurely."));
        break;
    case QAbstractSocket::HostNotFoundError:
        recordFailure(ConnectionHostnameError, QStringLiteral("Hostname can't be resolved."));
        break;
    case QAbstractSocket::SocketTimeoutError:
        recordFailure(ConnectionTimeoutError, QStringLiteral("Connection to gateway timed out."));
        break;
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        recordFailure(ProxyConnectionAuthError, QStringLiteral("Proxy requested additional authentication."));
        break;
    case QAbstractSocket::SslHandshakeFailedError: {
        // onHttpsConnectionSslErrors sets these dynamic properties on the handler; only their
        // presence counts, not their value.
        const bool crlMark = mHttpsConnectionsHandler && mHttpsConnectionsHandler->property("PeerCertificateCrlError").isValid();
        const bool untrustedMark = mHttpsConnectionsHandler
            && mHttpsConnectionsHandler->property("PeerCertificateCantBeVerified").isValid();
        // Only a login turns a CRL mark into a user decision; addCertToIgnoreCrlErrors then
        // retries the login with the certificate's digest allowed.
        if (crlMark && mState.load() == LoggingIn) {
            logCritical(tag() + QStringLiteral("SSL handshake with gateway failed as result of CRL error during Login stage. Decision needed."));
            setState(AwaitingCrlDecision);
            emit stateUpdated();
            emit crlDecisionRequested();
            return;
        }
        if (crlMark) {
            recordFailure(ConnectionSslHandshakeError, QStringLiteral("SSL handshake with gateway failed as result of CRL error on stage other than Login."));
        } else if (untrustedMark) {
            recordFailure(ConnectionSslPeerUntrustedError, QStringLiteral("SSL handshake with gateway failed as peer untrusted."));
        } else {
            recordFailure(ConnectionSslHandshakeError, QStringLiteral("SSL handshake with gateway failed."));
        }
        break;
    }
    case QAbstractSocket::ProxyConnectionRefusedError:
        recordFailure(ProxyConnectionRefusedError, QStringLiteral("Connection with proxy refused."));
        break;
    case QAbstractSocket::ProxyConnectionClosedError:
        recordFailure(ProxyConnectionClosedError, QStringLiteral("Connection with proxy closed prematurely."));
        break;
    case QAbstractSocket::ProxyConnectionTimeoutError:
        recordFailure(ProxyConnectionTimeoutError, QStringLiteral("Connection to proxy timed out."));
        break;
    case QAbstractSocket::ProxyNotFoundError:
        recordFailure(ProxyConnectionHostnameError, QStringLiteral("Proxy hostname can't be resolved."));
        break;
    default:
        recordFailure(GatewayTransactionError, QStringLiteral("Operation with gateway failed with error."));
        break;
    }

    const int type = transactionTypeOf(aTransactionFailed);
    switch (type) {
    case LoginTransaction:
    case ExtraAuthTransaction:
    case LogoutTransaction:
        if (type == LoginTransaction)
            logCritical(tag() + QStringLiteral("Unable to login to remote gate. VPN session closed."));
        else if (type == ExtraAuthTransaction)
            logCritical(tag() + QStringLiteral("Unable to perform extra authentication on remote gate. VPN session closed."));
        else
            logCritical(tag() + QStringLiteral("Unable to correctly logout from remote gate. VPN session closed."));
        // endSession runs first. With the state already Offline, the stop() after it only logs, so
        // the handler is not disconnected again from inside its own failure emission.
        endSession();
        stop();
        break;
    case RefreshTransaction:
        // The listed errors are retried through scheduleRefresh; any other error, such as
        // HostNotFoundError or SslHandshakeFailedError, stops the session at once.
        switch (aError) {
        case QAbstractSocket::UnknownSocketError:
        case QAbstractSocket::ConnectionRefusedError:
        case QAbstractSocket::RemoteHostClosedError:
        case QAbstractSocket::SocketAccessError:
        case QAbstractSocket::SocketTimeoutError:
        case QAbstractSocket::ProxyConnectionRefusedError:
        case QAbstractSocket::ProxyConnectionClosedError:
        case QAbstractSocket::ProxyConnectionTimeoutError:
        case QAbstractSocket::ProxyNotFoundError:
        case QAbstractSocket::TemporaryError:
            logCritical(tag() + QStringLiteral("Unable to refresh config from remote gate."));
            scheduleRefresh();
            break;
        default:
            logCritical(tag() + QStringLiteral("Unable to refresh config from remote gate. Followup refreshing has no meaning."));
            stop();
            break;
        }
        break;
    case ChangePasswordTransaction:
        logCritical(tag() + QStringLiteral("Unable to change password on remote gate. VPN session closed."));
        // A failed password change ends the session directly, without going through stop().
        endSession();
        break;
    default:
        logDebug(tag() + transactionText(aTransactionFailed)
                 + QStringLiteral(" failed during invalid transaction type. VPN session closed unusually."));
        stop();
        break;
    }
}

void vpnSession::onHttpsTransactionTimeout(httpsTransaction* aTransactionTimeout)
{
    // Each type records its own timeout error. A refresh timeout is retried; every other type
    // stops the session.
    switch (transactionTypeOf(aTransactionTimeout)) {
    case LoginTransaction:
        recordFailure(GatewayLoginTimeoutError, QStringLiteral("Unable to login to remote gate in a reasonable time. Stopping VPN connection."));
        stop();
        break;
    case ExtraAuthTransaction:
        recordFailure(GatewayLoginTimeoutError, QStringLiteral("Unable to perform extra authentication in a reasonable time. Stopping VPN connection."));
        stop();
        break;
    case LogoutTransaction:
        recordFailure(GatewayLogoutTimeoutError, QStringLiteral("Unable to correctly logout from remote gate in a reasonable time. Stopping VPN connection."));
        // A stop in the logging-out state would only be ignored: the session ends here, as
        // after a failed logout.
        if (mState.load() != Offline) {
            endSession();
        }
        // The state is Offline at this point, so stop() only logs.
        stop();
        break;
    case RefreshTransaction:
        recordFailure(GatewayRefreshTimeoutError, QStringLiteral("Unable to refresh config from remote gate in a reasonable time."));
        scheduleRefresh();
        break;
    case ChangePasswordTransaction:
        recordFailure(GatewayChangingPasswordTimeoutError, QStringLiteral("Unable to change password on remote gate in a reasonable time. Stopping VPN connection."));
        stop();
        break;
    default: {
        // Strips the "VPN session " prefix from the log text, leaving the type's name or number.
        const QString name = transactionText(aTransactionTimeout).mid(QStringLiteral("VPN session ").size());
        logCritical(tag() + QStringLiteral("Unknown transaction with remote gate failed to complete in a reasonable time. Stopping and VPN connection and aborting stale transaction (")
                    + name + QStringLiteral(")."));
        mErrors.append(GatewayTransactionTimeoutError);
        stop();
        break;
    }
    }
}

void vpnSession::onHttpsTransactionAborted(httpsTransaction* aTransactionAborted)
{
    // An abort can arrive while stop() is inside doDisconnect. endSession ends the session without
    // calling stop again. The refresh branch does call stop(), but mStopDisconnecting makes that
    // nested call return at once.
    const int type = transactionTypeOf(aTransactionAborted);
    switch (type) {
    case LoginTransaction:
    case ExtraAuthTransaction:
    case LogoutTransaction:
    case ChangePasswordTransaction:
        if (type == LoginTransaction)
            logCritical(tag() + QStringLiteral("Login to remote gate canceled. VPN session closed."));
        else if (type == ExtraAuthTransaction)
            logCritical(tag() + QStringLiteral("Extra authentication on remote gate canceled. VPN session closed."));
        else if (type == LogoutTransaction)
            logCritical(tag() + QStringLiteral("Graceful logout from remote gate canceled. VPN session closed."));
        else
            logCritical(tag() + QStringLiteral("Password change on remote gate canceled. VPN session closed."));
        endSession();
        break;
    case RefreshTransaction:
        logCritical(tag() + QStringLiteral("Config refreshing from remote gate canceled. Stopping vpn session."));
        stop();
        break;
    default:
        logCritical(tag() + transactionText(aTransactionAborted)
                    + QStringLiteral(" canceled during invalid transaction type. VPN session closed unusually."));
        stop();
        break;
    }
}

void vpnSession::scheduleRefresh()
{
    // Schedules the next refresh after a delay that grows with the attempt count, plus random
    // jitter below mRefreshInterval. With an interval of 5000, attempt 0 waits 0–4999 ms and
    // attempt 2 waits 10000–14999 ms. After the last allowed attempt, the session stops.
    const int current = mState.load();
    // The session is already waiting for a scheduled refresh, so a further failure does not
    // schedule another.
    if (current == RestoringSession)
        return;
    // A session that is ending (or has ended) is not brought back by a late failure.
    if (current == Offline || current == StoppingTunnels || current == LoggingOut)
        return;
    // The attempt counter is eight bits wide: a larger maximum would never be reached.
    const unsigned int maxCount = qMin<unsigned int>(mMaxRefreshCount, 255);
    if (mRefreshCount >= maxCount) {
        logDebug(tag() + QStringLiteral("VPN session allowed attempts to refresh exceeded. Close VPN session."));
        stop();
        return;
    }
    // An active timer means an attempt is already pending.
    if (mReconnectTimer->isActive())
        return;
    quint64 delay = quint64(mRefreshCount) * mRefreshInterval;
    if (mRefreshInterval > 0)
        delay += QRandomGenerator::global()->bounded(mRefreshInterval);
    // Clamped because QTimer takes an int interval.
    delay = qMin<quint64>(delay, INT_MAX);
    logDebug(tag() + QStringLiteral("VPN session allowed %1 attempts to refresh yet. Schedule refresh (in %2ms).")
                         .arg(maxCount - mRefreshCount)
                         .arg(delay));
    mReconnectTimer->setInterval(static_cast<int>(delay));
    mReconnectTimer->start();
    // The count rises with each scheduled attempt and is compared with the maximum before the next
    // one.
    ++mRefreshCount;
    setState(RestoringSession);
    emit stateUpdated();
}

void vpnSession::onReconnectTunnels()
{
    // Called by the single-shot reconnect timer; refresh() moves the state from RestoringSession
    // to RefreshingConfig once the request is queued.
    refresh();
}

void vpnSession::stop()
{
    // doDisconnect can emit transaction signals whose slots call stop() again; those nested calls
    // return here.
    if (mStopDisconnecting)
        return;
    // Ends the session as its state requires. During a gateway request, the connection is dropped
    // and the session ends. While the session waits for user input, it simply ends. While tunnels
    // are up or being refreshed, the reconnect timer is stopped, the connection dropped and the
    // tunnels destroyed. Calls made while offline or already stopping only log.
    const int current = mState.load();
    auto disconnectGateway = [this]() {
        if (mHttpsConnectionsHandler && mHttpsConnectionsHandler->mState != httpsConnectionsHandler::Disconnected) {
            mStopDisconnecting = true;
            mHttpsConnectionsHandler->doDisconnect();
            mStopDisconnecting = false;
        }
    };
    switch (current) {
    case Offline:
        logDebug(tag() + QStringLiteral("VPN session already in offline state. Unable to close it again."));
        break;
    case LoggingIn:
    case ExtraAuthorization:
    case ChangingPassword:
        disconnectGateway();
        if (current == LoggingIn)
            logDebug(tag() + QStringLiteral("VPN session termination requested while gate login in progress. VPN session closed."));
        else if (current == ExtraAuthorization)
            logDebug(tag() + QStringLiteral("VPN session termination requested while extra authorization with gate in progress. VPN session closed."));
        else
            logDebug(tag() + QStringLiteral("VPN session termination requested while password change is in progress. VPN session closed."));
        mErrors.append(ConnectionCanceledError);
        // The disconnect may already have ended the session through an abort slot; endSession is
        // not repeated in that case.
        if (mState.load() != Offline) {
            endSession();
        }
        break;
    case AwaitingCredentials:
    case AwaitingCertificate:
    case AwaitingCrlDecision:
    case AwaitingOTP:
    case AwaitingNewPassword:
        switch (current) {
        case AwaitingCredentials:
            logDebug(tag() + QStringLiteral("VPN session termination requested while awaiting credentials input from user. VPN session closed."));
            break;
        case AwaitingCertificate:
            logDebug(tag() + QStringLiteral("VPN session termination requested while awaiting certificate choosing from user. VPN session closed."));
            break;
        case AwaitingCrlDecision:
            logDebug(tag() + QStringLiteral("VPN session termination requested while awaiting decision on CRL error from user. VPN session closed."));
            break;
        case AwaitingOTP:
            logDebug(tag() + QStringLiteral("VPN session termination requested while awaiting OTP input from user. VPN session closed."));
            break;
        default:
            logDebug(tag() + QStringLiteral("VPN session termination requested while awaiting input for password change from user. VPN session closed."));
            break;
        }
        endSession();
        break;
    case StartingTunnels:
    case Online:
    case RestoringSession:
    case RefreshingConfig:
    case ReconnectingTunnels:
        logDebug(tag() + QStringLiteral("VPN session termination requested."));
        if (mReconnectTimer && mReconnectTimer->isActive())
            mReconnectTimer->stop();
        disconnectGateway();
        // The disconnect may have ended the session through an aborted exchange.
        if (mState.load() != current && (mState.load() == Offline || mState.load() == StoppingTunnels
                                         || mState.load() == LoggingOut))
            break;
        destroyTunnels();
        break;
    case StoppingTunnels:
    case LoggingOut:
        logDebug(tag() + QStringLiteral("VPN session already stopping. Ignoring."));
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Gateway certificate and TLS errors

void vpnSession::updatePeerCertificates()
{
    // Refreshes the cached gateway certificate, chain and supplied certificates from the handler.
    // A leaf equal to the cached one keeps its record, so makeGatewayCertificate and its log line
    // run only for a new leaf.
    if (!mHttpsConnectionsHandler) {
        QWriteLocker locker(&mLock);
        mPeerCertificate.reset();
        mPeerCertificateChain.clear();
        mPeerSuppliedCertificates.clear();
        return;
    }
    const QList<QSslCertificate> chain = mHttpsConnectionsHandler->getPeerCertificateChain();
    const QList<QSslCertificate> supplied = mHttpsConnectionsHandler->getPeerSuppliedCertificates();
    // Nothing to do when a known certificate has a non-empty chain equal to the new one and the
    // supplied list is the same.
    if (mPeerCertificate && !mPeerCertificateChain.isEmpty() && chain == mPeerCertificateChain
        && supplied == mPeerSuppliedCertificates)
        return;

    // The chain's first entry is taken as the gateway certificate; an empty chain gives a null
    // certificate and clears the record.
    const QSslCertificate first = chain.isEmpty() ? QSslCertificate() : chain.first();
    sharedCertificate newCertificate;
    if (first.isNull()) {
        // none
    } else if (mPeerCertificate && x509(mPeerCertificate) == first) {
        newCertificate = mPeerCertificate;
    } else {
        QString printed;
        newCertificate = makeGatewayCertificate(first, mGatewayUrl.toString(), &printed);
        logDebug(tag() + QStringLiteral("Peer certificate:\n") + printed + QString::fromLatin1(first.toPem()));
    }

    if (!chain.isEmpty() && chain != mPeerCertificateChain) {
        logDebug(tag() + QStringLiteral("Peer certificate chain:"));
        for (int i = 0; i < chain.size(); ++i) {
            // Prints the chain from its last entry to its first, indenting two spaces per level:
            // in a three-entry chain, entry 2 is printed at indent 0 and entry 0 at indent 4.
            logDebug(tag() + QString(2 * i, QLatin1Char(' ')) + QStringLiteral("[") + subjectText(chain.at(chain.size() - 1 - i))
                     + QStringLiteral("]"));
        }
    }

    // All three fields change together under one write lock, so a reader never sees a certificate
    // paired with another chain.
    QWriteLocker locker(&mLock);
    mPeerCertificate = newCertificate;
    mPeerCertificateChain = chain;
    mPeerSuppliedCertificates = supplied;
}

void vpnSession::onHttpsConnectionEncrypted()
{
    // Runs on each completed handshake. It records the peer certificates and, with CSP storage,
    // the issuer list from the handler, then logs each issuer that issuerText can turn into text.
    if (!mHttpsConnectionsHandler)
        return;
    updatePeerCertificates();
    if (storageIsCspBased()) {
        QWriteLocker locker(&mLock);
        mPeerIssuerList = mHttpsConnectionsHandler->getZantuIssuerList();
    }
    logDebug(tag() + transactionText(mHttpsConnectionsHandler->getActiveTransaction())
             + QStringLiteral(" SSL handshake successful"));
    QStringList issuers;
    QList<QByteArray> issuerList;
    {
        // The list is read back under the read lock after the write lock above was released; the
        // lock is non-recursive, so it cannot be held across both.
        QReadLocker locker(&mLock);
        issuerList = mPeerIssuerList;
    }
    for (const QByteArray& issuer : issuerList) {
        const QString text = issuerText(issuer);
        if (!text.isEmpty())
            issuers.append(text);
    }
    if (!issuers.isEmpty())
        logDebug(tag() + QStringLiteral("Peer gateway accept certificates with next issuers:\n[")
                 + issuers.join(QStringLiteral("],\n[")) + QStringLiteral("]"));
}

void vpnSession::onHttpsConnectionSslErrors(QList<QSslError> aErrors)
{
    // Sorts each TLS error. With CSP storage, code 12 on a certificate is ignored when the user
    // allowed it, either for all CRL errors or for this certificate's SHA-1. Otherwise it is
    // marked on the handler, so the later handshake failure asks for a CRL decision. Codes 1–22
    // and 24, which include code 12 without a certificate or without CSP, are logged, and mark the
    // peer as unverifiable when they name its certificate. Other codes are neither logged nor
    // marked.
    updatePeerCertificates();
    const QString transaction =
        transactionText(mHttpsConnectionsHandler ? mHttpsConnectionsHandler->getActiveTransaction() : nullptr);
    const bool csp = storageIsCspBased();
    QList<QSslError> toIgnore;
    for (const QSslError& error : aErrors) {
        const int code = static_cast<int>(error.error());
        bool generic = false;
        if (code == 12 && csp && !error.certificate().isNull()) {
            logWarning(tag() + transaction + QStringLiteral(" unable to check revocation status for peer certificate"));
            const QByteArray sha1 = error.certificate().digest(QCryptographicHash::Sha1);
            if (mIgnoreAllCrlErrors || mCertsToIgnoreCrlErrors.contains(sha1)) {
                toIgnore.append(error);
                // mSecurityWarning records that a revocation problem was accepted; stateUpdated
                // lets observers pick it up.
                mSecurityWarning = true;
                emit stateUpdated();
            } else if (mHttpsConnectionsHandler) {
                mHttpsConnectionsHandler->setProperty("PeerCertificateCrlError", true);
            }
        } else if (code == 12 && csp) {
            logWarning(tag() + transaction + QStringLiteral(" unable to check revocation status"));
            generic = true;
        } else if ((code >= 1 && code <= 22) || code == 24) {
            generic = true;
        }
        if (generic) {
            logCritical(tag() + transaction + QStringLiteral(" SSL handshake error: ") + error.errorString());
            // Only an error on the gateway's own certificate sets the mark that
            // onHttpsTransactionFailed reports as ConnectionSslPeerUntrustedError.
            if (!error.certificate().isNull() && mHttpsConnectionsHandler
                && error.certificate() == mHttpsConnectionsHandler->peerCertificate())
                mHttpsConnectionsHandler->setProperty("PeerCertificateCantBeVerified", true);
        }
    }
    // Only the errors the user allowed are passed to the handler's ignoreSslErrors.
    if (!toIgnore.isEmpty() && mHttpsConnectionsHandler)
        mHttpsConnectionsHandler->ignoreSslErrors(toIgnore);
}
