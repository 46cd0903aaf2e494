#include "qtlsbackend_zantu.h"

#include "qtls_zantu.h"
#include "qtlskey_zantu.h"
#include "qx509_zantu.h"

#include <QtNetwork/private/qsslsocket_p.h>

#include <QGlobalStatic>
#include <QMutexLocker>
#include <QRecursiveMutex>
#include <QSysInfo>

// Off unless the journal or the console is at debug level (the framework keeps every "qt."
// category's debug output off by default).
Q_LOGGING_CATEGORY(lcZANTU, "qt.tlsbackend.zantu", QtDebugMsg)

namespace {
Q_GLOBAL_STATIC(QRecursiveMutex, qt_securetransport_mutex)
bool s_loadedCiphersAndCerts = false;
}

QString QZANTUBackend::tlsBackendName()
{
    return QStringLiteral("zantu");
}

QString QZANTUBackend::tlsLibraryVersionString() const
{
    return QStringLiteral("ZANTU, ") + QSysInfo::prettyProductName();
}

QString QZANTUBackend::tlsLibraryBuildVersionString() const
{
    return tlsLibraryVersionString();
}

void QZANTUBackend::ensureInitialized() const
{
    // At process exit the mutex may already be gone; the flag alone is enough then.
    QRecursiveMutex* mutex = qt_securetransport_mutex.isDestroyed() ? nullptr : qt_securetransport_mutex();
    QMutexLocker<QRecursiveMutex> locker(mutex);
    if (s_loadedCiphersAndCerts)
        return;
    s_loadedCiphersAndCerts = true;

    // The negotiated suite is the provider's choice (see sessionCipher); the framework only needs
    // one cipher to keep its bookkeeping.
    const QList<QSslCipher> ciphers{
        QTlsBackend::createCiphersuite(QStringLiteral("AES128-SHA"), QSsl::TlsV1_2, QStringLiteral("TLSv1.2"))};
    QTlsBackend::setDefaultSupportedCiphers(ciphers);
    QTlsBackend::setDefaultCiphers(ciphers);

    if (!QSslSocketPrivate::rootCertOnDemandLoadingSupported())
        QTlsBackend::setDefaultCaCertificates(systemCaCertificates());
}

QString QZANTUBackend::backendName() const
{
    return tlsBackendName();
}

QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
QList<QSsl::SslProtocol> QZANTUBackend::supportedProtocols() const
{
    return {QSsl::AnyProtocol, QSsl::SecureProtocols, QSsl::TlsV1_0, QSsl::TlsV1_0OrLater, QSsl::TlsV1_1,
            QSsl::TlsV1_1OrLater, QSsl::TlsV1_2, QSsl::TlsV1_2OrLater};
}

QT_WARNING_POP

QList<QSsl::SupportedFeature> QZANTUBackend::supportedFeatures() const
{
    return {};
}

QList<QSsl::ImplementedClass> QZANTUBackend::implementedClasses() const
{
    return {QSsl::ImplementedClass::Socket};
}

QTlsPrivate::TlsKey* QZANTUBackend::createKey() const
{
    return new QTlsPrivate::TlsKeyZANTU;
}

QTlsPrivate::X509Certificate* QZANTUBackend::createCertificate() const
{
    return new QTlsPrivate::X509CertificateZANTU;
}

QList<QSslCertificate> QZANTUBackend::systemCaCertificates() const
{
    // The provider verifies the server's chain against its own stores.
    return {};
}

QTlsPrivate::TlsCryptograph* QZANTUBackend::createTlsCryptograph() const
{
    return new QTlsPrivate::TlsCryptographZANTU;
}

QTlsPrivate::X509PemReaderPtr QZANTUBackend::X509PemReader() const
{
    return QTlsPrivate::X509CertificateZANTU::certificatesFromPem;
}

QTlsPrivate::X509DerReaderPtr QZANTUBackend::X509DerReader() const
{
    return QTlsPrivate::X509CertificateZANTU::certificatesFromDer;
}
