#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTime>

class QTimer;

// One request to the gateway and its reply. Created only by httpsConnectionsHandler::sendRequest,
// released by the connection (deferred) right after the signal that reports its outcome.
// The data members are public: the connection fills them, the session reads them.
class httpsTransaction : public QObject {
    Q_OBJECT
public:
    typedef QPair<QByteArray, QByteArray> header;
    typedef QList<header> headerList;

    httpsTransaction(const QByteArray& aPath, const QByteArray& aMethod, const headerList& aHeaders,
                     const QByteArray& aBody, QObject* parent = nullptr);
    ~httpsTransaction() override;

    void setRequestHeader(const QByteArray& aName, const QByteArray& aValue);
    bool hasRequestHeader(const QByteArray& aName) const;
    bool hasResponseHeader(const QByteArray& aName) const;
    QByteArray getResponseHeader(const QByteArray& aName) const;
    QList<QByteArray> getResponseMultiHeader(const QByteArray& aName) const;

    // Builds the wire bytes (mRawRequest) and their masked copy for the log (mPrintableRequest).
    void compileRequest();
    // Masks the value of every "nginxauth" cookie in aData in place (same length).
    static void obfuscateSessionId(QByteArray& aData);
    // Builds mPrintableResponse from mRawResponse.
    void sanitizeResponse();

    void startTimeoutTimer(quint32 aTimeout);
    void stopTimeoutTimer();

    QByteArray mPath;
    QByteArray mMethod;
    headerList mRequestHeaders;
    QByteArray mRequestBody;
    QByteArray mRequestLine;
    QByteArray mRawRequest;
    QByteArray mPrintableRequest;
    QByteArray mRawResponse;
    QByteArray mPrintableResponse;
    QByteArray mResponseProtocol;
    quint64 mStatusCode = 0;
    QByteArray mResponseReason;
    headerList mResponseHeaders;
    QByteArray mResponseBody;
    QTime mStartTime;
    QTimer* mTimeoutTimer = nullptr;

signals:
    void timeout();
};
