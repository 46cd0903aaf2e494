#pragma once

#include <QtNetwork/private/qtlsbackend_p.h>

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcZANTU)

// The "zantu" TLS backend: every TLS socket of the process runs through the provider's SSPI once
// this backend is made active by name. Registered as a static plugin; the framework creates the
// one instance and every object of the backend, nothing constructs them by hand.
class QZANTUBackend : public QTlsBackend
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QTlsBackend")

public:
    static QString tlsBackendName();

    QString tlsLibraryVersionString() const override;
    QString tlsLibraryBuildVersionString() const override;
    void ensureInitialized() const override;

    QString backendName() const override;
    QList<QSsl::SslProtocol> supportedProtocols() const override;
    QList<QSsl::SupportedFeature> supportedFeatures() const override;
    QList<QSsl::ImplementedClass> implementedClasses() const override;

    QTlsPrivate::TlsKey* createKey() const override;
    QTlsPrivate::X509Certificate* createCertificate() const override;

    QList<QSslCertificate> systemCaCertificates() const override;

    QTlsPrivate::TlsCryptograph* createTlsCryptograph() const override;

    QTlsPrivate::X509PemReaderPtr X509PemReader() const override;
    QTlsPrivate::X509DerReaderPtr X509DerReader() const override;
};
