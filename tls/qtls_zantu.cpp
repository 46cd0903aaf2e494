#include "qtls_zantu.h"

#include "qtlsbackend_zantu.h"
#include "tlsoptions.h"
#include "zantu.h"
#include "zantucertstore.h"

#include <QtNetwork/private/qsslsocket_p.h>

#include <QDateTime>
#include <QHostAddress>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>

#include <atomic>
#include <cwchar>

namespace QTlsPrivate {

namespace {

// Longest certificate or issuer list taken from the provider; a longer one counts as unavailable.
constexpr quint64 kMaxListEntries = 64;

QString hexCode(quint32 aCode)
{
    return QString::number(aCode, 16);
}

QSslError::SslError errorForVerificationCode(quint32 aCode)
{
    switch (aCode) {
    case 0x800B0101u: // CERT_E_EXPIRED
        return QSslError::CertificateExpired;
    case 0x800B0102u: // CERT_E_VALIDITYPERIODNESTING
        return QSslError::CertificateNotYetValid;
    case 0x800B0109u: // CERT_E_UNTRUSTEDROOT
    case 0x800B010Du: // CERT_E_UNTRUSTEDTESTROOT
        return QSslError::CertificateUntrusted;
    case 0x800B010Au: // CERT_E_CHAINING
        return QSslError::UnableToGetIssuerCertificate;
    // The revocation status could not be had: the session asks the user whether to go on.
    case 0x800B010Eu: // CERT_E_REVOCATION_FAILURE
    case 0x80092012u: // CRYPT_E_NO_REVOCATION_CHECK
    case 0x80092013u: // CRYPT_E_REVOCATION_OFFLINE
        return QSslError::UnableToVerifyFirstCertificate;
    case 0x80092010u: // CRYPT_E_REVOKED
        return QSslError::CertificateRevoked;
    case 0x800B010Fu: // CERT_E_CN_NO_MATCH
    case 0x800B0114u: // CERT_E_INVALID_NAME
        return QSslError::HostNameMismatch;
    case 0x800B0110u: // CERT_E_WRONG_USAGE
    case 0x800B0113u: // CERT_E_INVALID_POLICY
        return QSslError::InvalidPurpose;
    case 0x80096004u: // TRUST_E_CERT_SIGNATURE
        return QSslError::CertificateSignatureFailed;
    default:
        return QSslError::UnspecifiedError;
    }
}

// One of the handle's DER lists, or nothing when the provider cannot tell or it is too long.
bool derList(int (*aGetter)(ZANTU*, const unsigned char**, uint32_t*, uint64_t*), ZANTU* aHandle,
             QList<QByteArray>& aList)
{
    const unsigned char* data[kMaxListEntries] = {};
    uint32_t lengths[kMaxListEntries] = {};
    uint64_t count = kMaxListEntries;
    if (aGetter(aHandle, data, lengths, &count) != 1 || count > kMaxListEntries)
        return false;
    aList.clear();
    for (uint64_t i = 0; i < count; ++i)
        aList << QByteArray(reinterpret_cast<const char*>(data[i]), int(lengths[i]));
    return true;
}

int peerChainOnline(ZANTU* aHandle, const unsigned char** aData, uint32_t* aLengths, uint64_t* aCount)
{
    return zantu_get_peerchain(aHandle, 1, aData, aLengths, aCount);
}

// The name the provider checks the server's certificate against: an address in the form the
// provider matches against the certificate's IP address entries (no brackets, no scope id, which
// only the local host knows), a host name in its ASCII-compatible form without a trailing dot.
// Empty when the name has no such form.
QByteArray providerHostName(const QString& aName)
{
    QString literal = aName;
    if (literal.startsWith(QLatin1Char('[')) && literal.endsWith(QLatin1Char(']')))
        literal = literal.mid(1, literal.size() - 2);
    QHostAddress address;
    if (address.setAddress(literal)) {
        address.setScopeId(QString());
        return address.toString().toLatin1();
    }
    QByteArray aceName = QUrl::toAce(aName);
    if (aceName.endsWith('.'))
        aceName.chop(1);
    return aceName;
}

QString wideName(const WCHAR* aName)
{
    const size_t length = wcsnlen(aName, SZ_ALG_MAX_SIZE);
    return QString::fromWCharArray(aName, qsizetype(length)).replace(QLatin1Char(' '), QLatin1Char('_'));
}

} // namespace

TlsCryptographZANTU::TlsCryptographZANTU() = default;

TlsCryptographZANTU::~TlsCryptographZANTU()
{
    releaseHandle();
}

void TlsCryptographZANTU::releaseHandle()
{
    if (mHandle) {
        zantu_close(mHandle);
        mHandle = nullptr;
    }
}

void TlsCryptographZANTU::init(QSslSocket* q, QSslSocketPrivate* d)
{
    mSocket = q;
    mSocketPrivate = d;
    mClosing = false;
    // The framework calls this again for every new connection of the same socket; the previous
    // connection's handle would otherwise be lost with everything it holds.
    releaseHandle();
    mSslErrors.clear();
}

QList<QSslError> TlsCryptographZANTU::tlsErrors() const
{
    return mSslErrors;
}

void TlsCryptographZANTU::startClientEncryption()
{
    // initSslContext has already reported the reason; a second, vaguer error would only bury it.
    if (!initSslContext())
        return;
    if (zantu_connect(mHandle) == 1)
        startHandshake();
    transmit();
}

void TlsCryptographZANTU::startServerEncryption()
{
}

bool TlsCryptographZANTU::initSslContext()
{
    if (!mHandle) {
        mHandle = zantu_open(this, QSslSocketZANTURead, QSslSocketZANTUWrite);
        if (!mHandle) {
            setErrorAndEmit(mSocketPrivate, QAbstractSocket::SslInternalError,
                            QSslSocket::tr("Error creating ZANTU_HANDLE: 0x%1").arg(hexCode(zantu_last_error())));
            return false;
        }
    }
    zantu_set_cert_cb(mHandle, QSslSocketCertCallback);

    QString serverName = mSocket->peerVerifyName();
    if (serverName.isEmpty())
        serverName = mSocket->peerName();
    if (!serverName.isEmpty()) {
        const QByteArray checkedName = providerHostName(serverName);
        // Without a name the provider would accept any certificate it trusts for server use.
        if (checkedName.isEmpty()) {
            QPointer<QObject> alive(this);
            setErrorAndEmit(mSocketPrivate, QAbstractSocket::SslHandshakeFailedError,
                            QSslSocket::tr("The host name %1 cannot be checked against the peer certificate")
                                .arg(serverName));
            if (alive)
                mSocketPrivate->plainTcpSocket()->disconnectFromHost();
            return false;
        }
        zantu_set_hostname(mHandle, checkedName.constData());
    }

    const QSslConfiguration configuration = mSocket->sslConfiguration();
    if (configuration.testSslOption(QSsl::SslOptionUniqueCredentialsCache)) {
        // The time alone repeats for two connections made within one millisecond, which would
        // then share credentials after all.
        static std::atomic<quint64> connectionsSoFar{0};
        const QByteArray key =
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd_hh:mm:ss.zzz")).toLatin1() + '#'
            + QByteArray::number(++connectionsSoFar);
        zantu_set_cachestring(mHandle, key.constData());
    }
    if (!configuration.testSslOption(QSsl::SslOptionDisablePinCache))
        zantu_set_pin_cache(mHandle);

    const QSslCertificate localCertificate = configuration.localCertificate();
    if (localCertificate.isNull())
        return true;
    if (!zantuCertStore.isNull())
        zantu_set_certstore(mHandle, zantuCertStore.constData());

    const QByteArray der = localCertificate.toDer();
    QString failure;
    if (zantu_set_mycert(mHandle, der.isEmpty() ? "" : der.constData(), size_t(der.size())) != 1)
        failure = QSslSocket::tr("Unable to set Client Authentication with:\n%1");
    else if (configuration.testSslOption(QSsl::SslOptionSilentClientAuthentication)
             && zantu_set_mycert_options(mHandle, 1, nullptr, 0) != 1)
        failure = QSslSocket::tr("Unable to set Silent Client Authentication with:\n%1");
    if (failure.isEmpty())
        return true;
    setErrorAndEmit(mSocketPrivate, QAbstractSocket::SslInternalError, failure.arg(localCertificate.toText()));
    return false;
}

bool TlsCryptographZANTU::peerVerificationApplies() const
{
    const QSslSocket::PeerVerifyMode mode = mSocket->peerVerifyMode();
    return mode == QSslSocket::VerifyPeer
        || (mode == QSslSocket::AutoVerifyPeer && mSocketPrivate->tlsMode() == QSslSocket::SslClientMode);
}

bool TlsCryptographZANTU::startHandshake()
{
    storePeerCertificates();

    QList<QSslError> errors;
    if (peerVerificationApplies()) {
        const QSslCertificate peerCertificate = mSocket->peerCertificate();
        QSslError error;
        bool failed = false;
        if (peerCertificate.isNull()) {
            error = QSslError(QSslError::NoPeerCertificate);
            failed = true;
        } else if (mSocketPrivate->tlsMode() == QSslSocket::SslClientMode) {
            const quint32 code = zantu_verify(mHandle);
            if (code != 0) {
                error = QSslError(errorForVerificationCode(code), peerCertificate);
                failed = true;
            }
        }
        if (failed) {
            errors << error;
            emit mSocket->peerVerifyError(error);
            if (mSocket->state() != QAbstractSocket::ConnectedState)
                return false;
        }
    }

    mSslErrors = errors;
    // A failed check has already disconnected the plain socket, or paused the socket for the
    // application's verdict (resume() continues the handshake then).
    if (!errors.isEmpty() && !checkSslErrors())
        return false;

    continueHandshake();
    return true;
}

bool TlsCryptographZANTU::checkSslErrors()
{
    emit mSocket->sslErrors(mSslErrors);
    if (!peerVerificationApplies())
        return true;
    if (mSocketPrivate->verifyErrorsHaveBeenIgnored())
        return true;
    if (mSocket->pauseMode() & QAbstractSocket::PauseOnSslErrors) {
        QSslSocketPrivate::pauseSocketNotifiers(mSocket);
        mSocketPrivate->setPaused(true);
    } else {
        setErrorAndEmit(mSocketPrivate, QAbstractSocket::SslHandshakeFailedError, mSslErrors.constFirst().errorString());
        mSocketPrivate->plainTcpSocket()->disconnectFromHost();
    }
    return false;
}

void TlsCryptographZANTU::storePeerCertificates()
{
    if (!mHandle)
        return;
    QList<QByteArray> chain;
    if (derList(peerChainOnline, mHandle, chain)) {
        QTlsBackend::clearPeerCertificates(mSocketPrivate);
        QList<QSslCertificate> certificates;
        for (const QByteArray& der : chain)
            certificates << QSslCertificate(der, QSsl::Der);
        if (!certificates.isEmpty())
            QTlsBackend::storePeerCertificate(mSocketPrivate, certificates.constFirst());
        QTlsBackend::storePeerCertificateChain(mSocketPrivate, certificates);
    }

    QList<QByteArray> supplied;
    if (derList(zantu_get_peercerts, mHandle, supplied)) {
        QList<QSslCertificate> certificates;
        for (const QByteArray& der : supplied) {
            const QSslCertificate certificate(der, QSsl::Der);
            if (!certificate.isNull())
                certificates << certificate;
        }
        mSocket->setProperty("zantuPeerSuppliedCertificates", QVariant::fromValue(certificates));
    }
}

void TlsCryptographZANTU::continueHandshake()
{
    mSocketPrivate->setEncrypted(true);
    qCDebug(lcZANTU) << mSocketPrivate->plainTcpSocket() << "connection encrypted";
    emit mSocket->encrypted();
    if (mSocketPrivate->isAutoStartingHandshake() && mSocketPrivate->isPendingClose()) {
        mSocketPrivate->setPendingClose(false);
        mSocket->disconnectFromHost();
    }
}

void TlsCryptographZANTU::disconnectFromHost()
{
    if (mHandle && !mClosing) {
        zantu_shutdown(mHandle);
        mClosing = true;
    }
    mSocketPrivate->plainTcpSocket()->disconnectFromHost();
}

void TlsCryptographZANTU::disconnected()
{
    QTcpSocket* plain = mSocketPrivate->plainTcpSocket();
    // Records that came in with the peer's close are still delivered before the socket reports
    // the close, whatever the read buffer limit.
    if (mHandle && !mClosing && plain->bytesAvailable() > 0 && mSocket->isEncrypted()) {
        const qint64 limit = mSocketPrivate->maxReadBufferSize();
        mSocketPrivate->setMaxReadBufferSize(0);
        QPointer<QObject> alive(this);
        readDecrypted();
        if (!alive)
            return;
        mSocketPrivate->setMaxReadBufferSize(limit);
    }
    mSocketPrivate->setEncrypted(false);
    if (plain->bytesAvailable() <= 0)
        releaseHandle();
}

// The provider still reports the old protocol versions; the framework has marked them deprecated.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED

QSsl::SslProtocol TlsCryptographZANTU::sessionProtocol() const
{
    const SecPkgContext_CipherInfo* info = mHandle ? zantu_get_cipherinfo(mHandle) : nullptr;
    if (!info)
        return QSsl::UnknownProtocol;
    switch (info->dwProtocol) {
    case 0x301:
    case 0x40:
    case 0x80:
        return QSsl::TlsV1_0;
    case 0x302:
    case 0x100:
    case 0x200:
        return QSsl::TlsV1_1;
    case 0x303:
    case 0x400:
    case 0x800:
        return QSsl::TlsV1_2;
    default:
        return QSsl::UnknownProtocol;
    }
}

QSslCipher TlsCryptographZANTU::sessionCipher() const
{
    const SecPkgContext_CipherInfo* info = mHandle ? zantu_get_cipherinfo(mHandle) : nullptr;
    if (!info)
        return {};
    QString suite = wideName(info->szCipherSuite);
    if (suite.isEmpty())
        suite = QStringLiteral("UNKNOWN");
    QString description = suite;
    // The framework reads the description by position: the protocol word must be there, also for a
    // protocol this backend does not name.
    switch (sessionProtocol()) {
    case QSsl::TlsV1_0:
        description += QStringLiteral(" TLSv1");
        break;
    case QSsl::TlsV1_1:
        description += QStringLiteral(" TLSv1.1");
        break;
    case QSsl::TlsV1_2:
        description += QStringLiteral(" TLSv1.2");
        break;
    default:
        description += QStringLiteral(" unknown");
        break;
    }
    description += QStringLiteral(" Kx=") + wideName(info->szExchange);
    description += QStringLiteral(" Au=") + wideName(info->szCertificate);
    description += QStringLiteral(" Enc=") + wideName(info->szCipher);
    description += QStringLiteral(" Mac=") + wideName(info->szHash);
    qCDebug(lcZANTU) << "session cipher" << description;
    const int bits = int(info->dwCipherLen);
    return QTlsBackend::createCiphersuite(description, bits, bits);
}

QT_WARNING_POP

void TlsCryptographZANTU::transmit()
{
    if (!mHandle || mClosing)
        return;
    QPointer<QObject> alive(this);

    if (!mSocket->isEncrypted()) {
        if (zantu_connect(mHandle) == 1)
            startHandshake();
        if (!alive || !mHandle)
            return;
    }
    if (zantu_state(mHandle) & ZANTU_STATE_FAILED) {
        setErrorAndEmit(mSocketPrivate, QAbstractSocket::SslInternalError,
                        QStringLiteral("ZANTU handshake failed: 0x%1").arg(hexCode(zantu_last_error())));
        return;
    }

    for (;;) {
        const bool writeBlocked = writeEncrypted();
        if (!alive || !mHandle || mClosing)
            return;
        const qint64 before = mSocketPrivate->tlsBuffer().size();
        readDecrypted();
        if (!alive || !mHandle || mClosing)
            return;
        // A write that waited for the provider to read (a renegotiation) is tried again once
        // something was read; everything else is driven by the next signal of the plain socket.
        if (!writeBlocked || mSocketPrivate->tlsBuffer().size() == before)
            return;
    }
}

bool TlsCryptographZANTU::writeEncrypted()
{
    if (!mSocket->isEncrypted())
        return false;
    auto& buffer = mSocketPrivate->tlsWriteBuffer();
    qint64 total = 0;
    bool blocked = false;
    while (!buffer.isEmpty()) {
        const qint64 block = buffer.nextDataBlockSize();
        const int length = int(qMin<qint64>(block, INT_MAX));
        const int n = zantu_write(mHandle, buffer.readPointer(), length);
        if (n < 1) {
            // A negative result only says that the transport or the provider waits for bytes: the
            // same bytes are offered again later. Zero is a failure of the handle.
            if (n == 0)
                setErrorAndEmit(mSocketPrivate, QAbstractSocket::SslInternalError,
                                QStringLiteral("ZANTU writting failed: 0x%1").arg(hexCode(zantu_last_error())));
            else
                blocked = true;
            break;
        }
        qCDebug(lcZANTU) << mSocket << "zantu_write returned" << n;
        buffer.free(n);
        total += n;
        // One record per call: a block larger than a record takes several calls.
    }
    if (total > 0) {
        bool& emitting = mSocketPrivate->tlsEmittedBytesWritten();
        if (!emitting) {
            emitting = true;
            emit mSocket->bytesWritten(total);
            emitting = false;
        }
        emit mSocket->channelBytesWritten(0, total);
    }
    return blocked;
}

void TlsCryptographZANTU::readDecrypted()
{
    if (!mSocket->isEncrypted() || mSocket->readChannelCount() < 1)
        return;
    QPointer<QObject> alive(this);
    char chunk[4096];
    while (alive && mHandle) {
        const qint64 limit = mSocketPrivate->maxReadBufferSize();
        if (limit != 0 && mSocketPrivate->tlsBuffer().size() >= limit)
            return;
        const int n = zantu_read(mHandle, chunk, int(sizeof chunk));
        if (n > 0) {
            qCDebug(lcZANTU) << mSocket << "zantu_read returned" << n;
            mSocketPrivate->tlsBuffer().append(QByteArray(chunk, n));
            if (bool* readyRead = mSocketPrivate->readyReadPointer())
                *readyRead = true;
            emit mSocket->readyRead();
            if (alive)
                emit mSocket->channelReadyRead(0);
            continue;
        }
        const quint32 state = zantu_state(mHandle);
        if (state & (ZANTU_STATE_CLOSED | ZANTU_STATE_PEER_CLOSED)) {
            mClosing = true;
            setErrorAndEmit(mSocketPrivate, QAbstractSocket::RemoteHostClosedError,
                            QSslSocket::tr("The TLS/SSL connection has been closed"));
            return;
        }
        if (state & ZANTU_STATE_FAILED) {
            setErrorAndEmit(mSocketPrivate, QAbstractSocket::SslInternalError,
                            QStringLiteral("ZANTU reading failed: 0x%1").arg(hexCode(zantu_last_error())));
            return;
        }
        if (state & ZANTU_STATE_WANT_READ)
            return;
        // Anything else (the transport would block on a write of a handshake token): the next
        // signal of the plain socket drives it on.
        if (n < 0)
            return;
    }
}

int TlsCryptographZANTU::QSslSocketZANTURead(void* aUser, void* aBuffer, int aLength)
{
    auto* self = static_cast<TlsCryptographZANTU*>(aUser);
    QTcpSocket* plain = self->mSocketPrivate->plainTcpSocket();
    // Bytes that arrived before the peer closed are still read after the socket left the
    // connected state.
    if (!plain || (plain->state() != QAbstractSocket::ConnectedState && plain->bytesAvailable() <= 0))
        return 0;
    const qint64 n = plain->read(static_cast<char*>(aBuffer), aLength);
    if (n <= 0)
        return -1;
    qCDebug(lcZANTU) << plain << "read" << n;
    return int(n);
}

int TlsCryptographZANTU::QSslSocketZANTUWrite(void* aUser, const void* aBytes, int aLength)
{
    auto* self = static_cast<TlsCryptographZANTU*>(aUser);
    QTcpSocket* plain = self->mSocketPrivate->plainTcpSocket();
    if (!plain || plain->state() != QAbstractSocket::ConnectedState)
        return 0;
    const qint64 n = plain->write(static_cast<const char*>(aBytes), aLength);
    if (n < 0)
        return 0;
    if (n == 0)
        return -1;
    qCDebug(lcZANTU) << plain << "write" << n;
    return int(n);
}

int TlsCryptographZANTU::QSslSocketCertCallback(void* aUser)
{
    auto* self = static_cast<TlsCryptographZANTU*>(aUser);
    QList<QByteArray> issuers;
    if (!derList(zantu_get_issuerlist, self->mHandle, issuers))
        issuers.clear();
    self->mSocket->setProperty("zantuIssuerList", QVariant::fromValue(issuers));
    return 1;
}

} // namespace QTlsPrivate
