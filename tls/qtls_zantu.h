#pragma once

#include <QtNetwork/private/qtlsbackend_p.h>

#include <QList>
#include <QSslError>

struct ZANTU;
class QSslSocket;
class QSslSocketPrivate;

namespace QTlsPrivate {

// The per-socket engine of the "zantu" backend: one zantu handle over the socket's plain TCP
// socket, client side only. Besides the framework's results it leaves two dynamic properties on
// the socket for the VPN session: "zantuPeerSuppliedCertificates" (what the server sent) and
// "zantuIssuerList" (whom the server accepts as issuers of client certificates).
class TlsCryptographZANTU : public TlsCryptograph
{
public:
    TlsCryptographZANTU();
    ~TlsCryptographZANTU() override;

    void init(QSslSocket* q, QSslSocketPrivate* d) override;
    QList<QSslError> tlsErrors() const override;
    void startClientEncryption() override;
    void startServerEncryption() override;
    void continueHandshake() override;
    void disconnectFromHost() override;
    void disconnected() override;
    QSslCipher sessionCipher() const override;
    QSsl::SslProtocol sessionProtocol() const override;
    void transmit() override;

private:
    bool initSslContext();
    bool startHandshake();
    bool checkSslErrors();
    void storePeerCertificates();
    bool peerVerificationApplies() const;
    void releaseHandle();
    // One pass of writing and reading; true when it read something.
    bool writeEncrypted();
    void readDecrypted();

    static int QSslSocketZANTURead(void* aUser, void* aBuffer, int aLength);
    static int QSslSocketZANTUWrite(void* aUser, const void* aBytes, int aLength);
    static int QSslSocketCertCallback(void* aUser);

    ZANTU* mHandle = nullptr;
    QSslSocket* mSocket = nullptr;
    QSslSocketPrivate* mSocketPrivate = nullptr;
    bool mClosing = false;
    QList<QSslError> mSslErrors;
};

} // namespace QTlsPrivate
