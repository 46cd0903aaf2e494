// The session's handling of parsed gateway replies: the input is a series of replies, each
// handed to the session as the outcome of one exchange. Cookies, the "X-KV-" headers, "Date",
// "Location" and the configuration document all go through the session's own reply handler;
// a configuration that starts or refreshes the tunnel set builds, compares and restarts real
// tunnels. Their connections go through a proxy on loopback that hangs up at once, so nothing
// leaves this machine. No gateway connection is set up: every follow-up request the session
// sends is refused, which ends the session as a refused request does.
//
// Each reply starts with one byte: its exchange (low three bits, taken modulo 6), whether the
// session is first put in the state that waits for that exchange (bit 3) and the exchange's
// outcome (bits 4 and 5): the reply that follows, as head and body on the wire; or, with no
// reply, a failure with the socket error in the next byte, a cancel or a timeout. Replies are
// separated by the line "#next".

#include "fuzzcommon.h"
#include "httpstransaction.h"
#include "tunnelcommandinterface.h"
#include "tunnelioblock.h"
#include "vpnsession.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <cstddef>
#include <cstdint>
#include <memory>

// The session's test hook (a friend): pins the storage, sets the state, hands over a reply.
class tst_vpnSession {
public:
    static void prepare(vpnSession& aSession)
    {
        aSession.mCspStorageOverride = false;
        aSession.mProviderAvailableOverride = false;
        aSession.mCaCertificatesOverride = QList<QSslCertificate>();
        vpnSession::mSessionIdProviderOverride = false;
    }
    static void setState(vpnSession& aSession, vpnSession::state aState) { aSession.setState(aState); }
    static void deliver(vpnSession& aSession, httpsTransaction* aTransaction)
    {
        aSession.onHttpsTransactionFinished(aTransaction);
    }
    static void fail(vpnSession& aSession, httpsTransaction* aTransaction, QAbstractSocket::SocketError aError)
    {
        aSession.onHttpsTransactionFailed(aTransaction, aError);
    }
    static void cancel(vpnSession& aSession, httpsTransaction* aTransaction)
    {
        aSession.onHttpsTransactionAborted(aTransaction);
    }
    static void timeOut(vpnSession& aSession, httpsTransaction* aTransaction)
    {
        aSession.onHttpsTransactionTimeout(aTransaction);
    }
};

namespace {

// A channel to the tunnel service that is up and never answers.
class silentChannel : public tunnelCommandInterface {
public:
    uint executeCommand(tunnelCommand* aCommand, QObject*, const char*) override
    {
        delete aCommand;
        return ++mLastId;
    }
    void putPacketToSend(const QByteArray&) override {}
    bool isLinkUp() override { return true; }

private:
    uint mLastId = 0;
};

// The proxy every tunnel connection goes to: it hangs up on each one.
QTcpServer* hangUpProxy()
{
    static QTcpServer* instance = [] {
        auto* s = new QTcpServer;
        if (!s->listen(QHostAddress::LocalHost, 0))
            qFatal("cannot listen on loopback");
        QObject::connect(s, &QTcpServer::newConnection, s, [s] {
            while (QTcpSocket* socket = s->nextPendingConnection()) {
                socket->abort();
                socket->deleteLater();
            }
        });
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), s->serverPort()));
        return s;
    }();
    return instance;
}

// The head as the gateway connection splits it: status line, then "name: value" lines.
bool fillReply(httpsTransaction& aTransaction, const QByteArray& aReply)
{
    const int headEnd = aReply.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return false;
    const QList<QByteArray> lines = aReply.left(headEnd).split('\n');
    QByteArray statusLine = lines.first();
    if (statusLine.endsWith('\r'))
        statusLine.chop(1);
    const int firstBlank = statusLine.indexOf(' ');
    const int secondBlank = firstBlank < 0 ? -1 : statusLine.indexOf(' ', firstBlank + 1);
    bool ok = false;
    const int code = secondBlank < 0 ? 0 : statusLine.mid(firstBlank + 1, secondBlank - firstBlank - 1).toInt(&ok);
    if (!ok || code < 100 || code > 599)
        return false;
    for (int i = 1; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        const int colon = line.indexOf(':');
        const QByteArray name = colon < 0 ? line : line.left(colon);
        const QByteArray value = colon < 0 ? line : line.mid(colon + 1);
        int blanks = 0;
        while (blanks < value.size() && value.at(blanks) == ' ')
            ++blanks;
        aTransaction.mResponseHeaders.append({name, value.mid(blanks)});
    }
    aTransaction.mStatusCode = quint64(code);
    aTransaction.mResponseProtocol = statusLine.left(firstBlank);
    aTransaction.mResponseReason = statusLine.mid(secondBlank + 1);
    aTransaction.mResponseBody = aReply.mid(headEnd + 4);
    aTransaction.mRawResponse = aReply;
    return true;
}

vpnSession::state waitingState(int aType)
{
    switch (aType) {
    case vpnSession::LoginTransaction: return vpnSession::LoggingIn;
    case vpnSession::ExtraAuthTransaction: return vpnSession::ExtraAuthorization;
    case vpnSession::LogoutTransaction: return vpnSession::LoggingOut;
    case vpnSession::RefreshTransaction: return vpnSession::RefreshingConfig;
    case vpnSession::ChangePasswordTransaction: return vpnSession::ChangingPassword;
    default: return vpnSession::Online;
    }
}

// Lets the tunnels' connections meet the proxy and the session hear of it.
void runEvents()
{
    for (int round = 0; round < 4; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::usleep(200);
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize)
{
    fuzzcommon::application();
    hangUpProxy();
    const QByteArray input(reinterpret_cast<const char*>(aData), int(aSize));
    const QList<QByteArray> replies = input.split('\n');
    QList<QByteArray> chunks{QByteArray()};
    // Split on "#next" lines, keeping every other line (and its line end) as it is.
    for (int i = 0; i < replies.size(); ++i) {
        const QByteArray& line = replies.at(i);
        if (line == "#next" || line == "#next\r") {
            chunks.append(QByteArray());
            continue;
        }
        chunks.last() += line;
        if (i + 1 < replies.size())
            chunks.last() += '\n';
    }
    if (chunks.size() > 8)
        chunks = chunks.mid(0, 8);

    silentChannel channel;
    {
        auto session = std::make_unique<vpnSession>(&channel);
        tst_vpnSession::prepare(*session);
        session->setRefreshInterval(0);
        session->setMaxRefreshCount(2);
        session->setCredentialsAuth(QString(), QString(), QString(), QString()); // refused: no gateway
        for (const QByteArray& chunk : std::as_const(chunks)) {
            if (chunk.isEmpty())
                continue;
            const int selector = uchar(chunk.at(0));
            const int type = (selector & 7) % 6;
            if (selector & 8)
                tst_vpnSession::setState(*session, waitingState(type));
            auto* transaction = new httpsTransaction("/", "GET", {}, QByteArray());
            transaction->setProperty("transactionType", QVariant::fromValue(vpnSession::transactionType(type)));
            switch ((selector >> 4) & 3) {
            case 0:
                if (fillReply(*transaction, chunk.mid(1)))
                    tst_vpnSession::deliver(*session, transaction);
                break;
            case 1: {
                const int error = chunk.size() > 1 ? uchar(chunk.at(1)) % 26 - 1 : -1;
                tst_vpnSession::fail(*session, transaction, QAbstractSocket::SocketError(error));
                break;
            }
            case 2: tst_vpnSession::cancel(*session, transaction); break;
            default: tst_vpnSession::timeOut(*session, transaction); break;
            }
            delete transaction;
            runEvents();
            (void)session->getErrors();
            (void)session->getRequestedCredentialsTypes();
        }
        session->stop();
        runEvents();
    }
    fuzzcommon::settle();
    fuzzcommon::settle();
    return 0;
}
