/*
 * Declares the gateway's option set, the parsed HTTP request and reply value types, the listening
 * server and the per-connection handler. main fills gatewayOptions and passes them to
 * gatewayServer, and setUp must succeed before the server is used. gatewayConnection is built from
 * the server, a socket and a number, and as a friend it may call the server's private rule
 * matching, recording, default-reply and session helpers. The cookie sets, password and counters
 * live on the one server object, so every connection reads and changes the same session state.
 */
#pragma once

#include "tunnelendpoint.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

class QTcpSocket;
class QTimer;

// Defaults here match the command-line defaults in main; port 0 asks the system for any free port.
struct gatewayOptions {
    QString listenAddress = QStringLiteral("127.0.0.1");
    quint16 port = 0;
    QString certFile, keyFile, chainFile;
    QString clientCaFile;
    // When false, main refuses to start unless both certFile and keyFile are set.
    bool plainTcp = false;
    QString recordDir;
    QString scenarioFile;
    QString user = QStringLiteral("user");
    QString password = QStringLiteral("password");
    QString otp;
    QString passwordChange;
    QString tunnelPath = QStringLiteral("/tunnel");
    QString uriHost = QStringLiteral("localhost");
    int idleCloseMs = 0;
    // The words that followed a lone "--" on the command line, kept apart from the gateway's own
    // options.
    QStringList endpointArguments;
};

// raw keeps the request bytes as received, beside the split-out method, path, protocol, headers
// and body.
struct httpRequest {
    QByteArray raw;
    QByteArray method, path, protocol;
    // Kept as an ordered list of pairs rather than a map, so repeated header names survive.
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // A client certificate that verified against --client-ca was presented on the connection.
    bool clientCertificate = false;
    QByteArray header(const QByteArray& aName) const;
    QMap<QString, QString> form() const;
    QByteArray cookie(const QByteArray& aName) const;
};

struct httpReply {
    int status = 200;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    void setHeader(const QByteArray& aName, const QByteArray& aValue);
    // Appends without looking for an earlier header of the same name, so one reply can carry the
    // same header several times.
    void addHeader(const QByteArray& aName, const QByteArray& aValue) { headers.append({aName, aValue}); }
};

class gatewayServer : public QTcpServer {
    Q_OBJECT
public:
    explicit gatewayServer(const gatewayOptions& aOptions);
    bool setUp(QString* aError);

protected:
    void incomingConnection(qintptr aDescriptor) override;

private:
    // Lets each connection reach the private helpers and shared state below.
    friend class gatewayConnection;
    void record(const QByteArray& aBytes, const char* aSuffix);
    QJsonObject matchRule(const httpRequest& aRequest, int aNumber) const;
    httpReply defaultReply(const httpRequest& aRequest);
    QByteArray configDocument() const;
    QJsonObject tunnelEntry() const;
    QByteArray newCookie();
    httpReply withSession(const QByteArray& aCookie);

    gatewayOptions mOptions;
    QList<QSslCertificate> mChain;
    QList<QSslCertificate> mClientCas;
    QSslKey mKey;
    QJsonObject mScenario;
    QSet<QByteArray> mValidCookies;
    QSet<QByteArray> mPendingCookies; // issued with the one-time-password step
    QString mPassword;
    QHash<QByteArray, int> mRequestCounts;
    int mRecordSequence = 0;
    int mTunnelRequests = 0;
    int mConnections = 0;
};

// One client connection: reads requests, answers them in order, one at a time.
class gatewayConnection : public QObject {
    Q_OBJECT
public:
    gatewayConnection(gatewayServer* aServer, QTcpSocket* aSocket, int aNumber);

private slots:
    void onReadyRead();
    void onIdleTimeout();

private:
    void processBuffer();
    void answer(const httpRequest& aRequest);
    void sendReply(const QByteArray& aBytes, const QJsonObject& aRule, bool aClose);
    void log(const QString& aText) const;

    gatewayServer* mServer;
    QTcpSocket* mSocket;
    int mNumber;
    QByteArray mBuffer;
    bool mBusy = false;     // a reply is pending (delayed or silent)
    bool mClosing = false;
    bool mClientCertificateOk = false;
    QTimer* mIdleTimer;
};
