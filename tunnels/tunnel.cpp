/*
 * Base tunnel that registers itself with the global tunnels model, which is refreshed on each
 * state change, serves status, state and traffic snapshots under a read lock, and fires its
 * configured start actions only once.
 */
#include "tunnel.h"

#include <QReadLocker>

#include "tunnelsmodel.h"

// Every tunnel begins Closed, with an auth cookie whose name and value are both empty.
tunnel::tunnel(QSslConfiguration aConfiguration, tunnelConfig& aConfig, QObject* parent)
    : QObject(parent),
      mConfig(aConfig),
      mState(Closed),
      mSslConfiguration(aConfiguration),
      mAuthCookie(QByteArray(), QByteArray())
{
    // Registration and the stateChanged link are skipped when no global model exists.
    if (tunnelsModel* registry = tunnelsModel::globalInstance()) {
        registry->registerTunnel(this);
        connect(this, &tunnel::stateChanged, registry, &tunnelsModel::onUpdatedTunnels);
    }
}

tunnel::~tunnel()
{
    if (tunnelsModel* registry = tunnelsModel::globalInstance())
        registry->deregisterTunnel(this);
}

QString tunnel::getStatusText()
{
    QReadLocker locker(&mLock);
    return mStatusText;
}

QString tunnel::getStateText()
{
    QReadLocker locker(&mLock);
    // Any value outside the five known states yields "Unexisted".
    switch (mState.loadAcquire()) {
    case Closed:
        return tr("Closed");
    case Resolving:
        return tr("Resolving");
    case Opening:
        return tr("Opening");
    case Opened:
        return tr("Opened");
    case Closing:
        return tr("Closing");
    default:
        return tr("Unexisted");
    }
}

quint64 tunnel::getBytesReceived()
{
    QReadLocker locker(&mLock);
    return mBytesReceivedSnapshot;
}

quint64 tunnel::getBytesSent()
{
    QReadLocker locker(&mLock);
    return mBytesSentSnapshot;
}

quint64 tunnel::getConnectionsProcessed()
{
    QReadLocker locker(&mLock);
    return mConnectionsProcessedSnapshot;
}

void tunnel::startActions()
{
    // The flag is set even when both page and command are empty, so later calls emit nothing.
    if (mStartActionsDone)
        return;
    const QUrl webPage = mConfig.getTunnelStartWebPageUrl();
    if (!webPage.isEmpty())
        emit openWebPage(webPage);
    const QString command = mConfig.getTunnelStartCommand();
    if (!command.isEmpty())
        emit startCommand(command);
    mStartActionsDone = true;
}
