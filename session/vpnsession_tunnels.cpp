// The session's tunnel set: the dynamic tunnel built from the gateway configuration, kept in
// line with each refreshed configuration, watched to take the session online, into a refresh or
// into a stop, and summed up every 500 ms.

#include "vpnsession.h"

#include "certificate.h"
#include "dynamictunnel.h"
#include "httpsconnectionshandler.h"
#include "tunnel.h"

#include <QCryptographicHash>

namespace {

void logDebug(const QString& aText)
{
    qDebug().noquote() << aText;
}

void logCritical(const QString& aText)
{
    qCritical().noquote() << aText;
}

const QString kDateFormat = QStringLiteral("hh:mm:ss dd/MM/yy");

bool tunnelsNeeded(int aState)
{
    return aState == vpnSession::StartingTunnels || aState == vpnSession::Online
        || aState == vpnSession::RestoringSession || aState == vpnSession::RefreshingConfig
        || aState == vpnSession::ReconnectingTunnels;
}

} // namespace

// Turns the grant window of the first IP tunnel entry into a local end time. The time left is
// measured on the gateway's clock, using its reported date or else the grant start, and is then
// added to the local now, so a skewed local clock does not shift the end. For example, gateway
// time 10:00, grant end 18:00 and local now 09:55 give an estimated end of 17:55. An invalid
// reference or end leaves mEstimatedSessionEnd as it was.
void vpnSession::applyGrantWindow(const gatewayConfig& aConfig)
{
    if (aConfig.mIPTunnels.isEmpty())
        return;
    const dynamicTunnelConfig entry(aConfig.mIPTunnels.first().toObject());
    const QDateTime start = entry.getTunnelStartTime();
    const QDateTime end = entry.getTunnelEndTime();
    const QDateTime reference = mGatewayDateTime.isValid() ? mGatewayDateTime : start;
    if (start.isValid() && end.isValid())
        logDebug(tag() + QStringLiteral("Estimated VPN session timing constraints by gate: ") + start.toString(kDateFormat)
                 + QStringLiteral(" - ") + end.toString(kDateFormat));
    if (reference.isValid() && end.isValid()) {
        mEstimatedSessionEnd = QDateTime::currentDateTime().addMSecs(reference.msecsTo(end));
        logDebug(tag() + QStringLiteral("Estimated session end by local time: ") + mEstimatedSessionEnd.toString(kDateFormat));
    }
}

// The gate addresses from the config, plus the HTTPS handler's proxy addresses except loopback and
// link-local ones, are handed to each new tunnel as addresses it excludes.
QSet<QHostAddress> vpnSession::excludedAddresses(const gatewayConfig& aConfig) const
{
    QSet<QHostAddress> excluded = aConfig.getGateAddresses();
    if (mHttpsConnectionsHandler) {
        for (const QHostAddress& address : mHttpsConnectionsHandler->getProxyAddresses()) {
            if (!address.isLoopback() && !address.isLinkLocal())
                excluded.insert(address);
        }
    }
    return excluded;
}

// Builds a tunnel parented to the session, copies the session's tunnel settings into it, wires its
// signals, starts it with the auth cookie and registers it under its entry's RemoteURI.
// refreshTunnels uses that key to choose between restarting and replacing a tunnel.
dynamicTunnel* vpnSession::makeTunnel(dynamicTunnelConfig aEntry, const QSet<QHostAddress>& aExcluded)
{
    dynamicTunnel* tunnelObject = new dynamicTunnel(mSslConfiguration, aEntry, aExcluded, mTunnelCommandInterface, this);

    // CRL errors are ignored either for every peer or only when the peer certificate's SHA-1
    // digest is in the configured list.
    bool ignoreCrlErrors = mIgnoreAllCrlErrors;
    if (!ignoreCrlErrors && mPeerCertificate) {
        const QByteArray sha1 = static_cast<const QSslCertificate&>(*mPeerCertificate).digest(QCryptographicHash::Sha1);
        ignoreCrlErrors = mCertsToIgnoreCrlErrors.contains(sha1);
    }
    tunnelObject->setIgnoreCrlErrors(ignoreCrlErrors);
    tunnelObject->setConnectionTimeout(mConnectionsTimeout);
    tunnelObject->setPingInterval(mDynTunPingInterval);
    tunnelObject->setPingWatchdogTimeout(mDynTunPingWatchdogTimeout);
    tunnelObject->setForceMTU(mDynTunForceMTU);
    tunnelObject->setOverridePrimaryInterface(mDynTunOverridePrimaryInterface);
    tunnelObject->setRequireGOST(mRequireGOST);
    tunnelObject->setDesiredDeviceTunNames(mDesiredDeviceTunNames);
    tunnelObject->setExternalDeviceTunName(mExternalDeviceTunName);
    // An unanswered command to the tunnel service fails after the session's operations timeout.
    tunnelObject->setOperationsTimeout(mTimeout);

    connect(tunnelObject, &tunnel::stateChanged, this, &vpnSession::onTunnelStatusChanged);
    // onTunnelDeleted keeps the registry free of destroyed tunnels and decides between logout and
    // failure.
    connect(tunnelObject, &QObject::destroyed, this, &vpnSession::onTunnelDeleted);
    connect(tunnelObject, &tunnel::openWebPage, this, &vpnSession::onTunnelOpenWebPage);
    connect(tunnelObject, &tunnel::startCommand, this, &vpnSession::onTunnelStartCommand);

    tunnelObject->resolveAndStart(QNetworkCookie(mAuthCookie));
    mDynamicTunnels.insert(aEntry.mEntry.value(QStringLiteral("RemoteURI")).toString(), tunnelObject);
    return tunnelObject;
}

// The config is parsed under the write lock because refreshTunnels reads mGatewayConfig under the
// same lock. A parse failure or an empty tunnel list returns false, and only the first IP tunnel
// entry is ever built.
bool vpnSession::createTunnels(QByteArray aConfig)
{
    {
        QWriteLocker locker(&mLock);
        if (!mGatewayConfig.parseFromJSon(aConfig))
            return false;
    }
    logDebug(tag() + QStringLiteral("Gateway config parsed successfully"));
    if (mGatewayConfig.mIPTunnels.isEmpty()) {
        // Nothing to build a tunnel from: the session could never go online.
        logCritical(tag() + QStringLiteral("Gateway config holds no IP tunnel. VPN session closed."));
        return false;
    }
    const dynamicTunnelConfig entry(mGatewayConfig.mIPTunnels.first().toObject());
    applyGrantWindow(mGatewayConfig);
    dynamicTunnel* created = makeTunnel(entry, excludedAddresses(mGatewayConfig));
    // The tunnel's address, zero-padded to 16 hex digits, serves as its id in the log.
    logDebug(tag() + QStringLiteral("Created dynamic tunnel DTx%1").arg(reinterpret_cast<quintptr>(created), 16, 16, QLatin1Char('0')));
    emit tunnelsUpdated();
    return true;
}

// An empty aConfig reuses a copy of the current config, taken under the read lock. A new config is
// stored only after the tunnels follow it, so any early return leaves the stored config untouched.
bool vpnSession::refreshTunnels(QByteArray aConfig)
{
    gatewayConfig fresh;
    if (aConfig.isEmpty()) {
        QReadLocker locker(&mLock);
        fresh = mGatewayConfig;
    } else if (!fresh.parseFromJSon(aConfig)) {
        return false;
    }
    if (fresh.mIPTunnels.isEmpty()) {
        logCritical(tag() + QStringLiteral("Refreshed gateway config holds no IP tunnel. VPN session closed."));
        return false;
    }
    applyGrantWindow(fresh);
    logDebug(tag() + QStringLiteral("Refreshed gateway config parsed successfully"));

    const dynamicTunnelConfig entry(fresh.mIPTunnels.first().toObject());
    const QString key = entry.mEntry.value(QStringLiteral("RemoteURI")).toString();
    // Every registered tunnel is dropped except the one whose RemoteURI matches the new entry.
    // That one is restarted with the new entry; when no tunnel matches, a new one is built and all
    // others are dropped.
    QStringList dropped = mDynamicTunnels.keys();
    if (mDynamicTunnels.contains(key)) {
        dropped.removeAll(key);
        mDynamicTunnels.value(key)->restart(QNetworkCookie(mAuthCookie), entry);
    } else {
        makeTunnel(entry, excludedAddresses(fresh));
    }
    for (const QString& droppedKey : dropped) {
        dynamicTunnel* old = mDynamicTunnels.take(droppedKey);
        if (!old)
            continue;
        // Cutting every connection keeps its close and destruction away from the session's
        // handlers. Otherwise onTunnelDeleted would count its end as an unexpected loss and stop
        // the session.
        disconnect(old, nullptr, nullptr, nullptr);
        // It no longer reports to the session: released once it has closed, and not waited for
        // by a stopping session.
        mDroppedTunnels.insert(old);
        // onTunnelStatusChanged no longer deletes it, so it deletes itself once closed.
        connect(old, &tunnel::stateChanged, old, [old]() {
            if (old->getState() == tunnel::Closed)
                old->deleteLater();
        });
        // Removing it on destruction keeps the dropped set free of dangling pointers.
        connect(old, &QObject::destroyed, this, [this](QObject* aGone) { mDroppedTunnels.remove(aGone); });
        old->stop();
    }

    {
        QWriteLocker locker(&mLock);
        mGatewayConfig = fresh;
    }
    emit tunnelsUpdated();
    return true;
}

void vpnSession::destroyTunnels()
{
    // Tunnels a refresh dropped are already stopping and no longer report their end: waiting
    // for them would keep the session stopping for ever.
    QList<dynamicTunnel*> tunnels;
    // Children are used rather than the registry, so tunnels whose registry entry was replaced are
    // still stopped.
    for (dynamicTunnel* tunnelObject : findChildren<dynamicTunnel*>()) {
        if (!mDroppedTunnels.contains(tunnelObject))
            tunnels.append(tunnelObject);
    }
    if (tunnels.isEmpty()) {
        // With nothing to stop, no destroyed signal will arrive to finish the stop, so logout runs
        // directly.
        if (tunnelsNeeded(mState.load()))
            logout();
        return;
    }
    // The state is set before any stop call, so destructions during the stop are seen by
    // onTunnelDeleted as orderly.
    setState(StoppingTunnels);
    emit stateUpdated();
    for (dynamicTunnel* tunnelObject : tunnels)
        tunnelObject->stop();
}

// Sums the counters of every tunnel child, including dropped tunnels that are still alive, and
// replaces the previous totals under the lock.
void vpnSession::onStatsUpdate()
{
    quint64 received = 0;
    quint64 sent = 0;
    quint64 connections = 0;
    for (tunnel* tunnelObject : findChildren<tunnel*>()) {
        tunnelObject->updateStatus();
        received += tunnelObject->getBytesReceived();
        sent += tunnelObject->getBytesSent();
        connections += tunnelObject->getConnectionsProcessed();
    }
    {
        QWriteLocker locker(&mLock);
        mBytesReceived = received;
        mBytesSent = sent;
        mConnectionsProcessed = connections;
    }
    emit statsUpdated();
}

void vpnSession::onTunnelStatusChanged()
{
    // A tunnel that reports Opened while the session is starting or reconnecting takes the session
    // online; that one report is enough. A failed dynamic tunnel schedules a refresh. A closed
    // tunnel is deleted later, and its destroyed signal leads to onTunnelDeleted.
    // tunnelsStateUpdated is emitted in every case, even without a tunnel sender.
    tunnel* sender = qobject_cast<tunnel*>(QObject::sender());
    if (sender) {
        const int tunnelState = sender->getState();
        if (tunnelState == tunnel::Opened) {
            const int current = mState.load();
            if (current == StartingTunnels || current == ReconnectingTunnels) {
                logDebug(tag() + QStringLiteral("All tunnels started up. VPN session online."));
                mRefreshCount = 0;
                if (mHttpsConnectionsHandler)
                    mHttpsConnectionsHandler->doDisconnect();
                setState(Online);
                emit started();
                emit stateUpdated();
            }
        } else if (tunnelState == tunnel::Failed) {
            if (qobject_cast<dynamicTunnel*>(sender))
                scheduleRefresh();
        } else if (tunnelState == tunnel::Closed) {
            sender->deleteLater();
        }
    }
    emit tunnelsStateUpdated();
}

void vpnSession::onTunnelDeleted()
{
    // The sender is compared only as a QObject pointer, because by the time destroyed is emitted
    // the tunnel part of the object is gone.
    QObject* dying = QObject::sender();
    // No pointer to a destroyed tunnel stays in the registry.
    for (auto it = mDynamicTunnels.begin(); it != mDynamicTunnels.end();) {
        if (static_cast<QObject*>(it.value()) == dying)
            it = mDynamicTunnels.erase(it);
        else
            ++it;
    }
    emit tunnelsUpdated();
    const int current = mState.load();
    if (current == StoppingTunnels) {
        bool remaining = false;
        // The dying object can still be listed among the children when destroyed is emitted, so it
        // is skipped, and so are dropped tunnels. Logout follows once no other tunnel is left.
        for (tunnel* tunnelObject : findChildren<tunnel*>()) {
            if (static_cast<QObject*>(tunnelObject) != dying && !mDroppedTunnels.contains(tunnelObject)) {
                remaining = true;
                break;
            }
        }
        if (!remaining) {
            logDebug(tag() + QStringLiteral("All tunnels destroyed. VPN session performing logout."));
            logout();
        }
    } else if (tunnelsNeeded(current)) {
        recordFailure(DynamicTunnelClosedError, QStringLiteral("Detected unexpectedly destroyed tunnel. Stopping VPN session."));
        stop();
    }
}

// Passes tunnel requests on unchanged through the session's own signals.
void vpnSession::onTunnelOpenWebPage(QUrl aWebPageUrl)
{
    emit openWebPage(aWebPageUrl);
}

void vpnSession::onTunnelStartCommand(QString aStartCommand)
{
    emit startCommand(aStartCommand);
}
