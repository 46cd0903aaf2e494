#pragma once

#include <optional>

#include <QAbstractSocket>
#include <QDateTime>
#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QSet>
#include <QSharedPointer>
#include <QSslError>
#include <QStringList>
#include <QWebSocketProtocol>

#include "gatewayconfig.h"
#include "tunnel.h"
#include "tunnelioblock.h"

class QTimer;
class certificate;
class capturingWebSocket;
class tunnelCommandInterface;
class vpnSession;

// One "IPTunnels" entry carried over one secure WebSocket and bridged to one TUN device that
// the tunnel service opens and configures on the tunnel's behalf.
class dynamicTunnel : public tunnel {
    Q_OBJECT
public:
    dynamicTunnel(QSslConfiguration& aConfiguration, dynamicTunnelConfig& aConfig, QSet<QHostAddress> aExcluded,
                  tunnelCommandInterface* aCommandInterface, vpnSession* parent);
    ~dynamicTunnel() override;

    void updateStatus() override;
    tunnelConfig getConfig() override;
    virtual dynamicTunnelConfig getDynamicConfig();

    // Settings written by the session after construction and before resolveAndStart.
    void setConnectionTimeout(quint32 aTimeout) { mConnectionTimeout = aTimeout; }
    void setPingInterval(quint32 aInterval) { mPingInterval = aInterval; }
    void setPingWatchdogTimeout(quint32 aTimeout) { mPingWatchdogTimeout = aTimeout; }
    void setForceMTU(quint16 aMTU) { mForceMTU = aMTU; }
    void setOverridePrimaryInterface(bool aOverride) { mOverridePrimaryInterface = aOverride; }
    void setRequireGOST(bool aRequire) { mRequireGOST = aRequire; }
    void setIgnoreCrlErrors(bool aIgnore) { mIgnoreCrlErrors = aIgnore; }
    void setDesiredDeviceTunNames(const QStringList& aNames) { mDesiredDeviceNames = aNames; }
    void setExternalDeviceTunName(const QString& aName) { mExternalDeviceName = aName; }
    // Limit for each answer of the tunnel service to a TUN command (the session's operations
    // timeout); an unanswered command counts as failed.
    void setOperationsTimeout(quint32 aTimeout) { mOperationsTimeout = aTimeout; }

public slots:
    void resolveAndStart(QNetworkCookie aAuthCookie) override;
    void start() override;
    void restart(QNetworkCookie aNewAuthCookie, dynamicTunnelConfig aNewConfig);
    void stop() override;
    void onCmdInterfaceDisconnected();

private slots:
    void onResolve(QHostInfo aHost);
    void onWsConnectionError(QAbstractSocket::SocketError aError);
    void onWsConnected();
    void onWsDisconnected();
    void onWsSslErrors(QList<QSslError> aErrors);
    void onWsConnectionTimeoutTriggered();
    void onWsWatchdogTimeoutTriggered();
    void interfaceOpened(tunnelResponse* aResp);
    void interfaceConfigured(tunnelResponse* aResp);
    void interfaceDeconfigured(tunnelResponse* aResp);
    void interfaceClosed(tunnelResponse* aResp);
    void onReceivedPktFromTUN(QByteArray aPktBody);
    void onReceivedPktFromWS(QByteArray aPktBody);
    void onReceivedPongFromWS(quint64 aElapsedTime, QByteArray aPayload);
    void onTunCommandTimeout();
    void onWsCloseTimeoutTriggered();

private:
    friend class tst_dynamicTunnel;

    void initiateWebSocket();
    void sendPing();
    tunnelCommand* constructConfigurationCmd();
    // Hands a command to the channel and marks the tunnel busy until its response slot runs.
    void executeTunCommand(tunnelCommand* aCommand, const char* aResponseSlot);
    // Accepts the response to the outstanding command (false, response freed, for any other).
    bool takeTunResponse(tunnelResponse* aResp);
    std::optional<bool> takeTunOutcome(tunnelResponse* aResp, const QString& aDoneText, const QString& aFailedText);
    bool enforceDeferredStop();
    void abortAsFailed();
    void openTunDevice();
    // False when the tunnel is busy and the reconfiguration was turned into a deferred stop.
    bool startReconfiguration();
    void rebuildResourcesText();
    void stopPingWatchdogs();
    void finishTeardownIfDone();
    void printWsPeerRequest(QNetworkRequest aRequest);
    void printWsPeerReply();
    void obfuscateSecWebsocketAcceptHeader(QByteArray& aData);
    QString endpointsText() const;
    QString logTag() const;
    void logDebug(const QString& aText) const;
    void logWarning(const QString& aText) const;
    void logCritical(const QString& aText) const;

    vpnSession* mSession;
    dynamicTunnelConfig mDynamicConfig;
    dynamicTunnelConfig mPendingConfig;
    QString mResourcesText;
    QList<QNetworkProxy> mProxies;
    QList<QHostAddress> mProxyAddresses;
    QString mGatewayHostName;
    QList<QHostAddress> mGatewayAddresses;
    QHostAddress mGatewayAddress;
    int mLookupId = -1;
    QStringList mDesiredDeviceNames;
    QString mExternalDeviceName;
    QSet<QHostAddress> mExcludedAddresses;
    capturingWebSocket* mWebSocket = nullptr;
    QDateTime mConnectStartTime;
    tunnelCommandInterface* mCommandInterface;
    int mTunState = 0;
    bool mTunBusy = false;
    bool mDeferredStop = false;
    QList<QByteArray> mPacketsToWebSocket;
    QList<QByteArray> mPacketsToTun;
    bool mIgnoreCrlErrors = false;
    quint32 mConnectionTimeout = 150000;
    quint32 mPingInterval = 25000;
    quint32 mPingWatchdogTimeout = 60000;
    QTimer* mConnectionTimer = nullptr;
    quint16 mForceMTU = 0;
    bool mOverridePrimaryInterface = false;
    bool mRequireGOST = false;
    QTimer* mPingTimer = nullptr;
    QList<QTimer*> mPingWatchdogTimers;
    double mPingTimeSum = 0;
    quint64 mPingCount = 0;
    quint64 mPingMin = 0;
    quint64 mPingMax = 0;
    bool mPeerReplyPrinted = false;
    QSharedPointer<certificate> mPeerCertificate;
    // Guards the TUN commands against a silent tunnel service: an unanswered command is a failure.
    QTimer* mTunCommandTimer = nullptr;
    const char* mTunCommandSlot = nullptr;
    uint mTunCommandId = 0;
    // Limits the wait for the gateway's answer to our close, so that a stop always ends.
    QTimer* mCloseTimer = nullptr;
    quint32 mOperationsTimeout = 150000;
    bool mTunPacketsSubscribed = false;
};

// Builds the WebSocket request for a direct connection to aAddress: the URL names the address,
// while "Host" and the certificate check keep the host name of aUrl.
QNetworkRequest createRequestWithReplacedHostname(QUrl& aUrl, QString aPath, QHostAddress& aAddress);

// Text of a WebSocket close code for the tunnel's log lines.
QString getCloseCodeText(QWebSocketProtocol::CloseCode aCode);
