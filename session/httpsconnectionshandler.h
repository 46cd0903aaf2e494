/*
 * Declares the gateway connection object that a vpnSession creates for its gateway URL: a TLS
 * socket wrapper with a small connection state machine, a list of transactions and timers for the
 * connection attempt and for each transaction. The session configures it in three ways: through
 * the public timeout fields, which it fills from its own settings, through setSslConfiguration,
 * and through dynamic properties that mark TLS errors. It then queues requests with sendGET or
 * sendPOST and reads outcomes from the transaction signals. Because those signals reach the
 * session's slots inside the emission, a slot may call back into doDisconnect while the handler is
 * still running.
 */
#pragma once

#include "gatewayconfig.h"
#include "httpstransaction.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QString>

class QSslCipher;
class QTimer;
class vpnSession;

// A session's one keep-alive TLS connection to its gateway: connects on demand (directly to an
// address from the session's resolved-address cache, or through the system proxy), carries one
// request at a time and reports each transaction's outcome with one of its transaction signals.
// The session connects those signals directly: its slots run inside the emissions.
class httpsConnectionsHandler : public QObject {
    Q_OBJECT
public:
    // vpnSession::stop reads only Disconnected, and skips doDisconnect when the handler is in that
    // state; the other values mark the steps from resolving the name to reading a reply.
    enum state {
        Disconnected = 0,
        Resolving = 1,
        Connecting = 2,
        Idle = 3,
        SendingRequest = 4, // reserved, never entered
        AwaitingResponse = 5,
        ReadingResponse = 6
    };
    // Q_ENUM registers the value names with the meta-object system, so a state can be printed by
    // name.
    Q_ENUM(state)

    httpsConnectionsHandler(QString host, quint16 port, vpnSession* session);
    ~httpsConnectionsHandler() override;

    void setSslConfiguration(const QSslConfiguration& configuration);
    void ignoreSslErrors(const QList<QSslError>& errors);
    QList<QSslCertificate> getPeerCertificateChain() const;
    QSslCertificate peerCertificate() const;
    QList<QSslCertificate> getPeerSuppliedCertificates() const;
    QList<QByteArray> getZantuIssuerList() const;
    QSet<QHostAddress> getProxyAddresses() const;
    QString protocolString(QSsl::SslProtocol protocol) const;

    // Requests: null when refused (another one is in flight); otherwise the queued transaction,
    // which the caller may tag but never keeps or deletes.
    httpsTransaction* sendGET(const QByteArray& path, const httpsTransaction::headerList& headers);
    httpsTransaction* sendPOST(const QByteArray& path, const httpsTransaction::headerList& headers,
                               const QByteArray& body);
    httpsTransaction* sendRequest(const QByteArray& method, const QByteArray& path,
                                  const httpsTransaction::headerList& headers, const QByteArray& body);
    // Can be null; vpnSession::transactionText and the session's log lines accept a null
    // transaction.
    httpsTransaction* getActiveTransaction() const;
    void finishRequestSending();
    void printResponse(httpsTransaction* aTransaction);
    void releaseSslSocket();

    // The session given to the constructor; vpnSession::setGatewayUrl passes itself.
    vpnSession* mSession;
    // vpnSession::stop compares this with Disconnected before asking the handler to disconnect.
    state mState = Disconnected;
    QString mHost;
    quint16 mPort;
    QList<QNetworkProxy> mProxies;
    QList<QHostAddress> mProxyAddresses;
    QHostAddress mConnectAddress;
    int mLookupId = -1;
    QSslConfiguration mSslConfiguration;
    QSslSocket* mSslSocket = nullptr;
    QList<httpsTransaction*> mTransactions;
    quint64 mBytesToWrite = 0;
    QByteArray mResponseBuffer;
    quint64 mContentLength = 0;
    // Milliseconds allowed for one transaction. vpnSession::setGatewayUrl overwrites this default
    // with the session's mTimeout, and httpsTransaction::startTimeoutTimer clamps the value to
    // INT_MAX before QTimer gets it.
    quint32 mTransactionTimeout = 150000;
    // Milliseconds for one connection attempt. It is an int because the session clamps its
    // unsigned setting to INT_MAX before storing it here, so the default of 35000 is 35 s.
    int mConnectionTimeout = 35000;
    QTimer* mConnectionTimer = nullptr;

signals:
    void stateChanged(httpsConnectionsHandler::state aState);
    void sslErrors(const QList<QSslError>& aErrors);
    void encrypted();
    void transactionFinished(httpsTransaction* aTransactionFinished);
    void transactionAborted(httpsTransaction* aTransactionAborted);
    void transactionFailed(httpsTransaction* aTransactionFailed, QAbstractSocket::SocketError aError);
    void transactionTimeout(httpsTransaction* aTransactionTimeout);

public slots:
    void doConnect();
    void doDisconnect();

private slots:
    void onResolve(const QHostInfo& aHost);
    void proceedWithConnect();
    void onEncrypted();
    void onConnected();
    void onDisconnected();
    void onBytesWritten(qint64 aBytesWritten);
    void onReadyRead();
    void onError(QAbstractSocket::SocketError socketError);
    void onSslErrors(const QList<QSslError>& aErrors);
    void onTransactionTimeout();
    void onConnectionTimeout();
    void connectToNextAddress();

private:
    void setState(state aState);
    void startLookup(const QString& aName);
    void abortLookup();
    QSslSocket* newSocket();
    void giveUpSocket(bool aAbort);
    void forgetSocket();
    // There is one value for each of the four transaction signals: finished, aborted, failed and
    // timed out.
    enum class outcome { finished, aborted, failed, timedOut };
    void startEncryptedConnect(const QString& aTarget);
    void completeTransaction(httpsTransaction* aTransaction);
    void failOnProtocolError(httpsTransaction* aTransaction, outcome aOutcome);
    void endTransaction(httpsTransaction* aTransaction, outcome aOutcome,
                        QAbstractSocket::SocketError aError = QAbstractSocket::UnknownSocketError);
    void failFirstTransaction(QAbstractSocket::SocketError aError);
    void abortFirstTransaction();
    bool tryNextAddress();
    QString endpointDetail() const;
    QString negotiatedDetail() const;
    QString cipherDetail(const QSslCipher& cipher) const;
    void log(QtMsgType aType, const QString& aText) const;
};

