#include "dynamictunnel.h"

#include <QTimer>

#include "capturingwebsocket.h"
#include "tunnelcommandinterface.h"
#include "vpnsession.h"

// First cut: construction and the settings; the connection handling follows.
dynamicTunnel::dynamicTunnel(QSslConfiguration& aConfiguration, dynamicTunnelConfig& aConfig,
                             QSet<QHostAddress> aExcluded, tunnelCommandInterface* aCommandInterface,
                             vpnSession* parent)
    : tunnel(aConfiguration, aConfig, parent),
      mSession(parent),
      mDynamicConfig(aConfig),
      mExcludedAddresses(aExcluded),
      mCommandInterface(aCommandInterface)
{
}

dynamicTunnel::~dynamicTunnel() = default;
void dynamicTunnel::updateStatus() {}
tunnelConfig dynamicTunnel::getConfig() { return mDynamicConfig; }
dynamicTunnelConfig dynamicTunnel::getDynamicConfig() { return mDynamicConfig; }
void dynamicTunnel::resolveAndStart(QNetworkCookie) {}
void dynamicTunnel::start() {}
void dynamicTunnel::restart(QNetworkCookie, dynamicTunnelConfig) {}
void dynamicTunnel::stop() {}
void dynamicTunnel::onCmdInterfaceDisconnected() {}
void dynamicTunnel::onResolve(QHostInfo) {}
void dynamicTunnel::onWsConnectionError(QAbstractSocket::SocketError) {}
void dynamicTunnel::onWsConnected() {}
void dynamicTunnel::onWsDisconnected() {}
void dynamicTunnel::onWsSslErrors(QList<QSslError>) {}
void dynamicTunnel::onWsConnectionTimeoutTriggered() {}
void dynamicTunnel::onWsWatchdogTimeoutTriggered() {}
void dynamicTunnel::interfaceOpened(tunnelResponse* aResp) { delete aResp; }
void dynamicTunnel::interfaceConfigured(tunnelResponse* aResp) { delete aResp; }
void dynamicTunnel::interfaceDeconfigured(tunnelResponse* aResp) { delete aResp; }
void dynamicTunnel::interfaceClosed(tunnelResponse* aResp) { delete aResp; }
void dynamicTunnel::onReceivedPktFromTUN(QByteArray) {}
void dynamicTunnel::onReceivedPktFromWS(QByteArray) {}
void dynamicTunnel::onReceivedPongFromWS(quint64, QByteArray) {}

QNetworkRequest createRequestWithReplacedHostname(QUrl& aUrl, QString, QHostAddress&)
{
    return QNetworkRequest(aUrl);
}

QString getCloseCodeText(QWebSocketProtocol::CloseCode aCode)
{
    return QString::number(int(aCode));
}
