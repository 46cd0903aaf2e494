#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QDateTime>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QNetworkCookie>
#include <QObject>
#include <QReadWriteLock>
#include <QSet>
#include <QSharedPointer>
#include <QSslConfiguration>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <cstdint>
#include <optional>

#include "gatewayconfig.h"

class QTimer;
class certificate;
class dynamicTunnel;
class httpsConnectionsHandler;
class httpsTransaction;
class tunnelCommandInterface;

typedef QSharedPointer<certificate> sharedCertificate;

// One VPN session with the gateway: the login and extra-authentication exchanges, the
// session cookie, refresh and logout, the gateway certificate checks, the resolved-address
// cache its connections draw on, and the dynamic tunnel built from the gateway configuration.
// Lives and runs in the main thread; the session driver reaches it through queued calls.
class vpnSession : public QObject
{
    Q_OBJECT

public:
    enum state {
        Offline = 0,
        LoggingIn = 1,
        AwaitingCredentials = 2,
        AwaitingCertificate = 3,
        AwaitingCrlDecision = 4,
        AwaitingOTP = 5,
        AwaitingNewPassword = 6,
        ExtraAuthorization = 7,
        StartingTunnels = 8,
        Online = 9,
        StoppingTunnels = 10,
        LoggingOut = 11,
        RestoringSession = 12,
        RefreshingConfig = 13,
        ReconnectingTunnels = 14,
        ChangingPassword = 15
    };

    enum transactionType {
        UnknownTransaction = 0,
        LoginTransaction = 1,
        ExtraAuthTransaction = 2,
        LogoutTransaction = 3,
        RefreshTransaction = 4,
        ChangePasswordTransaction = 5
    };
    Q_ENUM(transactionType)

    enum vpnSessionError {
        NoError = 0,
        CertificateHandlingError = 1,
        CertificatePinError = 2,
        ConnectionCanceledError = 4,
        ConnectionRefusedError = 5,
        ConnectionClosedError = 6,
        ConnectionHostnameError = 7,
        ConnectionTimeoutError = 8,
        ConnectionSslHandshakeError = 9,
        ConnectionSslPeerUntrustedError = 10,
        ConnectionSslPeerCrlError = 11,
        CredentialsNeededOnWrongPhaseError = 12,
        OTPRejectedError = 13,
        OTPNeededOnWrongPhaseError = 14,
        ProxyConnectionRefusedError = 15,
        ProxyConnectionClosedError = 16,
        ProxyConnectionHostnameError = 17,
        ProxyConnectionTimeoutError = 18,
        ProxyConnectionAuthError = 19,
        CertificateCredentialsNeededOnWrongPhaseError = 20,
        GatewayTransactionError = 21,
        GatewayLoginTimeoutError = 22,
        GatewayLogoutTimeoutError = 23,
        GatewayRefreshTimeoutError = 24,
        GatewayChangingPasswordTimeoutError = 25,
        GatewayTransactionTimeoutError = 26,
        DynamicTunnelClosedError = 27,
        PasswordChangeUnspecifiedError = 28,
        PasswordChangeOldPasswordIncorrectError = 29,
        PasswordChangeNewPasswordIncorrectError = 30,
        PasswordChangeError = 31,
        GostRequiredError = 33
    };
    Q_ENUM(vpnSessionError)

    enum credentialsType {
        Username = 1,
        Password = 2,
        OTPPIN = 4,
        OTP = 8
    };
    Q_ENUM(credentialsType)

    enum vpnPasswordChangePolicy {
        Prohibited = 0,
        Allowed = 1,
        Suggested = 2,
        Required = 3
    };
    Q_ENUM(vpnPasswordChangePolicy)

    enum clientUpdatePolicy {
        NoUpdateNeeded = 0,
        UpdateRequired = 1,
        UpdateSuggested = 2
    };
    Q_ENUM(clientUpdatePolicy)

    // One host of the resolved-address cache: its addresses in connect order and the ones
    // not to be used for now.
    struct ResolvedHostsAddressesCacheEntry {
        QList<QHostAddress> addresses;
        QSet<QHostAddress> blockedAddresses;
    };

    explicit vpnSession(tunnelCommandInterface* aTunnelCommandInterface, QObject* parent = nullptr);
    ~vpnSession() override;

    static QString getVPNStateString(vpnSession::state aState);

    // Reads made by the session driver.
    vpnSession::state getVPNState() const { return static_cast<vpnSession::state>(mState.load()); }
    bool hasSecurityWarning() const { return mSecurityWarning; }
    int getRequestedCredentialsTypes() const { return mRequestedCredentialsTypes; }
    sharedCertificate getPeerCertificate() const
    {
        QReadLocker locker(&mLock);
        return mPeerCertificate;
    }
    QList<QByteArray> getPeerIssuerList() const
    {
        QReadLocker locker(&mLock);
        return mPeerIssuerList;
    }
    // Errors recorded during the session (cleared by start and refresh).
    QList<vpnSessionError> getErrors() const { return mErrors; }

    // Gateway exchanges; each only queues its request.
    void login();
    void extraAuth();
    void refresh();
    void logout();
    void changePassword(QString aUsername, QString aOldPassword, QString aNewPassword);

    // Tunnel set.
    bool createTunnels(QByteArray aConfig);
    bool refreshTunnels(QByteArray aConfig);
    void destroyTunnels();

    // Gateway certificate, chain and the certificates the gateway sent.
    void updatePeerCertificates();

    // Identity.
    static QByteArray computeSessionId(QByteArray aValue);
    static const QByteArray& getUserAgent();
    static const QByteArray& getEndpointId();
    // The endpoint id as read from a machine id file; empty when the file is missing,
    // unreadable or not exactly 32 letters and digits followed by a line end.
    static QByteArray readEndpointIdFile(const QString& aPath);

    // Resolved-address cache.
    QList<QHostAddress> searchResolvedHostInCache(QString aHostname);
    bool hasUnblockedResolvedHostAddressFromCache(QString aHostname);
    QHostAddress getActualResolvedHostAddressFromCache(QString aHostname);
    void blockResolvedHostAddressInCache(QString aHostname, QHostAddress aAddress);
    QList<QHostAddress> getGatewayAllResolvedAddresses();

signals:
    void credentialsRequested();
    void credentialsChangeRequested();
    void credentialsChangeSuggested();
    void credentialsChangeFailed();
    void certificateRequested();
    void otpRequested(QString aDescription);
    void crlDecisionRequested();
    void stateUpdated();
    void statsUpdated();
    void tunnelsUpdated();
    void tunnelsStateUpdated();
    void started();
    void stopped();
    void openWebPage(QUrl aWebPageUrl);
    void startCommand(QString startCommand);
    void clientUpdateNotice(vpnSession::clientUpdatePolicy aPolicy, QString aSuggestedMinimalVersion, QUrl aUpdateUrl);

public slots:
    void setDesiredDeviceTunNames(QStringList aDesiredDeviceTunNames);
    void setExternalDeviceTunName(QString aExternalDeviceTunName);
    void setGatewayUrl(QUrl aGatewayUrl);
    void setCredentialsAuth(QString aUsername, QString aPassword, QString aCredOTPPIN, QString aCredOTP);
    void setOTPAuth(QString aOTP);
    void enableObtainingRootCertificate();
    void setCertificateAuth(sharedCertificate aCertificate);
    void setIgnoreAllCrlErrors(bool aIgnoreAllCrlErrors);
    void addCertToIgnoreCrlErrors(QByteArray aCertToIgnoreSHA1);
    void setTimeout(int aTimeout);
    void setNewPassword(QString aUsername, QString aOldPassword, QString aNewPassword);
    void setInteractionTimeout(uint aInteractionTimeout);
    void setConnectionsTimeout(uint aConnectionsTimeout);
    void setMaxRefreshCount(ushort aMaxRefreshCount);
    void setRefreshInterval(uint aRefreshInterval);
    void setDynTunPingInterval(uint aDynTunPingInterval);
    void setDynTunPingWatchdogTimeout(uint aDynTunPingWatchdogTimeout);
    void setDynTunForceMTU(ushort aDynTunForceMTU);
    void setDynTunOverridePrimaryInterface(bool aDynTunOverridePrimaryInterface);
    void setRequireGOST(bool aRequireGOST);
    void start();
    void stop();
    void scheduleRefresh();

private slots:
    void onStatsUpdate();

public slots:
    void onTunnelStatusChanged();
    void onTunnelDeleted();
    void onTunnelOpenWebPage(QUrl aWebPageUrl);
    void onTunnelStartCommand(QString aStartCommand);

private slots:
    void onHttpsConnectionSslErrors(QList<QSslError> aErrors);
    void onHttpsConnectionEncrypted();
    void onHttpsTransactionFinished(httpsTransaction* aTransactionFinished);
    void onHttpsTransactionAborted(httpsTransaction* aTransactionAborted);
    void onHttpsTransactionFailed(httpsTransaction* aTransactionFailed, QAbstractSocket::SocketError aError);
    void onHttpsTransactionTimeout(httpsTransaction* aTransactionTimeout);
    void onReconnectTunnels();

public slots:
    void putResolvedHostIntoCache(QString aHostname, QList<QHostAddress> aResolved);

private:
    friend class tst_vpnSession;

    // The log tag of this session, "  Vx" and its address.
    QString tag() const;
    void setState(vpnSession::state aState);
    // The session has ended: offline, and the driver told so.
    void endSession();
    // The critical line of a failure, and its error recorded for the driver.
    void recordFailure(vpnSessionError aError, const QString& aText);
    // Waits for the user's new password (a demanded change) or decision (a suggested one).
    void awaitNewPassword(bool aRequired);
    // A change the gateway suggested or demanded after an accepted step goes to the user;
    // false when the gateway asked for none.
    bool awaitPasswordChangeDecision();
    // Builds the tunnel set from the configuration of the accepted login; stops when it cannot.
    void startTunnelsFromLoginReply();
    // The reply's "X-KV-Auth-Error-Code": -1 when absent, 0 when no number.
    static int authErrorCode(const httpsTransaction* aTransaction);
    // Queues one exchange; returns false (after the critical line and stop) when refused.
    bool queueRequest(transactionType aType, bool aPost, const QByteArray& aPath, const QByteArray& aBody,
                      bool aWithCookie, bool aHandOverTlsConfiguration, const char* aRefusal);
    void applyGrantWindow(const gatewayConfig& aConfig);
    QSet<QHostAddress> excludedAddresses(const gatewayConfig& aConfig) const;
    dynamicTunnel* makeTunnel(dynamicTunnelConfig aEntry, const QSet<QHostAddress>& aExcluded);
    // Which storage is active; tests may pin it.
    bool storageIsCspBased() const;
    bool providerIsAvailable() const;
    QList<QSslCertificate> storageCaCertificates() const;
    // "VPN session " and the exchange's name, for the lines that name a transaction.
    static QString transactionText(const httpsTransaction* aTransaction);
    static int transactionTypeOf(const httpsTransaction* aTransaction);

    mutable QReadWriteLock mLock;
    QDateTime mGatewayDateTime;
    QDateTime mEstimatedSessionEnd;
    std::atomic<int> mState{Offline};
    quint64 mBytesReceived = 0;
    quint64 mBytesSent = 0;
    quint64 mConnectionsProcessed = 0;
    bool mSecurityWarning = false;
    QByteArray mLoginReplyBody;
    tunnelCommandInterface* mTunnelCommandInterface = nullptr;
    QStringList mDesiredDeviceTunNames;
    QString mExternalDeviceTunName;
    QUrl mGatewayUrl;
    bool mObtainingRootCertificate = false;
    QSslConfiguration mSslConfiguration;
    QString mUsername;
    QString mPassword;
    QString mCredOTPPIN;
    QString mCredOTP;
    int mRequestedCredentialsTypes = 0;
    int mPasswordChangePolicy = Prohibited;
    QString mExtraAuthMessage;
    QByteArray mExtraAuthLocation;
    QString mOTP;
    sharedCertificate mCertificate;
    bool mIgnoreAllCrlErrors = false;
    QList<QByteArray> mCertsToIgnoreCrlErrors;
    unsigned int mTimeout = 150000;
    unsigned int mConnectionsTimeout = 35000;
    quint16 mMaxRefreshCount = 5;
    unsigned int mRefreshInterval = 5000;
    unsigned int mDynTunPingInterval = 25000;
    unsigned int mDynTunPingWatchdogTimeout = 60000;
    quint16 mDynTunForceMTU = 0;
    bool mDynTunOverridePrimaryInterface = false;
    bool mRequireGOST = false;
    httpsConnectionsHandler* mHttpsConnectionsHandler = nullptr;
    QNetworkCookie mAuthCookie;
    QString mSessionId;
    gatewayConfig mGatewayConfig;
    QMap<QString, dynamicTunnel*> mDynamicTunnels;
    sharedCertificate mPeerCertificate;
    QList<QSslCertificate> mPeerCertificateChain;
    QList<QSslCertificate> mPeerSuppliedCertificates;
    QList<QByteArray> mPeerIssuerList;
    QList<vpnSessionError> mErrors;
    quint8 mRefreshCount = 0;
    QTimer* mReconnectTimer = nullptr;
    QTimer* mStatsTimer = nullptr;
    QMap<QString, ResolvedHostsAddressesCacheEntry> mResolvedHostsCache;

    // Tunnels a refresh dropped: still children, no longer part of the tunnel set.
    QSet<QObject*> mDroppedTunnels;

    // Set while stop() disconnects the gateway connection: a stop requested from inside that
    // disconnect (an aborted exchange) is the one already running.
    bool mStopDisconnecting = false;

    // Set only by tests: which storage the session believes is active, and its CA list.
    std::optional<bool> mCspStorageOverride;
    std::optional<bool> mProviderAvailableOverride;
    std::optional<QList<QSslCertificate>> mCaCertificatesOverride;

    // Set only by tests: whether the session id is taken through the provider.
    static inline std::optional<bool> mSessionIdProviderOverride;

    static QByteArray mUserAgent;
    static QByteArray mEndpointId;
};

Q_DECLARE_METATYPE(vpnSession::state)

// The connect order of a non-empty address list: shuffled, the family of the first input
// address first, and within a family each address followed by those sharing its subnet.
QList<QHostAddress> createShuffledConnectAddressList(const QList<QHostAddress>& addresses);
// Moves out of `list` every element inside the subnet of `address`/`prefixLength`.
QList<QHostAddress> cutSameSubnet(QList<QHostAddress>& list, const QHostAddress& address, int prefixLength);

template <typename T>
QSet<T> QListToQSet(const QList<T>& aList)
{
    return QSet<T>(aList.begin(), aList.end());
}
