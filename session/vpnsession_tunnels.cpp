// The session's tunnel set. Interim: the tunnel classes are not in the tree yet.

#include "vpnsession.h"

bool vpnSession::createTunnels(QByteArray aConfig)
{
    QWriteLocker locker(&mLock);
    return mGatewayConfig.parseFromJSon(aConfig);
}

bool vpnSession::refreshTunnels(QByteArray aConfig)
{
    gatewayConfig fresh = mGatewayConfig;
    if (!aConfig.isEmpty() && !fresh.parseFromJSon(aConfig))
        return false;
    QWriteLocker locker(&mLock);
    mGatewayConfig = fresh;
    return true;
}

void vpnSession::destroyTunnels()
{
    const int current = mState.load();
    if (current == StartingTunnels || current == Online || current == RestoringSession || current == RefreshingConfig
        || current == ReconnectingTunnels)
        logout();
}

void vpnSession::applyGrantWindow(const gatewayConfig&) {}

QSet<QHostAddress> vpnSession::excludedAddresses(const gatewayConfig& aConfig) const
{
    return aConfig.getGateAddresses();
}

dynamicTunnel* vpnSession::makeTunnel(dynamicTunnelConfig, const QSet<QHostAddress>&)
{
    return nullptr;
}

void vpnSession::onStatsUpdate()
{
    emit statsUpdated();
}

void vpnSession::onTunnelStatusChanged()
{
    emit tunnelsStateUpdated();
}

void vpnSession::onTunnelDeleted()
{
    emit tunnelsUpdated();
}

void vpnSession::onTunnelOpenWebPage(QUrl aWebPageUrl)
{
    emit openWebPage(aWebPageUrl);
}

void vpnSession::onTunnelStartCommand(QString aStartCommand)
{
    emit startCommand(aStartCommand);
}
