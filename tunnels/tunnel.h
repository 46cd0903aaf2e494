#pragma once

#include <QAtomicInt>
#include <QNetworkCookie>
#include <QObject>
#include <QReadWriteLock>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include "gatewayconfig.h"

// The abstract IP tunnel that the VPN session runs: lifecycle state, traffic counters and their
// snapshots, status text, and the one-shot start actions the gateway may attach to a tunnel.
// Lives in the main thread; registered in the process-wide tunnel registry for its whole life.
class tunnel : public QObject {
    Q_OBJECT
public:
    // Values of mState. Only 0 to 4 have texts of their own.
    enum tunnelState {
        Closed = 0,
        Resolving = 1,
        Opening = 2,
        Opened = 3,
        Closing = 4,
        Failed = 5,
        Reopening = 6,
    };

    tunnel(QSslConfiguration aConfiguration, tunnelConfig& aConfig, QObject* parent);
    ~tunnel() override;

    // Rebuilds the status text and takes the snapshots of the three counters.
    virtual void updateStatus() = 0;
    virtual QString getStatusText();
    virtual tunnelConfig getConfig() = 0;

    QString getStateText();

    int getState() const { return mState.loadAcquire(); }
    // Snapshots of the last updateStatus(). Each takes the tunnel's read lock itself, so a caller
    // holds no lock of the tunnel around them.
    quint64 getBytesReceived();
    quint64 getBytesSent();
    quint64 getConnectionsProcessed();

public slots:
    virtual void resolveAndStart(QNetworkCookie aAuthCookie) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;

signals:
    void stateChanged();
    void openWebPage(QUrl aWebPageUrl);
    void startCommand(QString aStartCommand);

protected slots:
    // Invoked by name from a single-shot timer once the tunnel has opened.
    void startActions();

protected:
    // Stores the state with a sequentially consistent exchange; the caller emits stateChanged.
    void setState(int aState) { mState.fetchAndStoreOrdered(aState); }

    mutable QReadWriteLock mLock;
    tunnelConfig mConfig;
    QAtomicInt mState;
    quint64 mBytesReceived = 0;
    quint64 mBytesSent = 0;
    quint64 mConnectionsProcessed = 0;
    quint64 mBytesReceivedSnapshot = 0;
    quint64 mBytesSentSnapshot = 0;
    quint64 mConnectionsProcessedSnapshot = 0;
    QString mStatusText;
    QSslConfiguration mSslConfiguration;
    QNetworkCookie mAuthCookie;
    bool mStartActionsDone = false;
};
