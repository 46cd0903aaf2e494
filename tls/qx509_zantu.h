#pragma once

#include <QtNetwork/private/qtlsbackend_p.h>

#include <QByteArray>
#include <QList>
#include <QSslCertificate>

namespace QTlsPrivate {

// One X.509 certificate of the "zantu" backend. The provider does the real certificate work
// during the handshake; this class only has to answer what QSslCertificate asks of a
// certificate, which OpenSSL's parser does for every algorithm, GOST included (a GOST public
// key is kept as opaque bytes).
class X509CertificateZANTU : public X509Certificate
{
public:
    X509CertificateZANTU();
    ~X509CertificateZANTU() override;

    X509CertificateZANTU(const X509CertificateZANTU&) = delete;
    X509CertificateZANTU& operator=(const X509CertificateZANTU&) = delete;

    bool isEqual(const X509Certificate& other) const override;
    bool isNull() const override;
    bool isSelfSigned() const override;
    QByteArray version() const override;
    QByteArray serialNumber() const override;
    QStringList issuerInfo(QSslCertificate::SubjectInfo subject) const override;
    QStringList issuerInfo(const QByteArray& attribute) const override;
    QStringList subjectInfo(QSslCertificate::SubjectInfo subject) const override;
    QStringList subjectInfo(const QByteArray& attribute) const override;
    QList<QByteArray> subjectInfoAttributes() const override;
    QList<QByteArray> issuerInfoAttributes() const override;
    QMultiMap<QSsl::AlternativeNameEntryType, QString> subjectAlternativeNames() const override;
    QDateTime effectiveDate() const override;
    QDateTime expiryDate() const override;

    TlsKey* publicKey() const override;

    qsizetype numberOfExtensions() const override;
    QString oidForExtension(qsizetype i) const override;
    QString nameForExtension(qsizetype i) const override;
    QVariant valueForExtension(qsizetype i) const override;
    bool isExtensionCritical(qsizetype i) const override;
    bool isExtensionSupported(qsizetype i) const override;

    QByteArray toPem() const override;
    QByteArray toDer() const override;
    QString toText() const override;

    Qt::HANDLE handle() const override;

    size_t hash(size_t seed) const noexcept override;

    // Takes one DER certificate; false (and a null certificate) when it does not parse.
    bool setDer(const QByteArray& aDer);

    QByteArray publicKeyDer() const { return mPublicKeyDer; }
    QSsl::KeyAlgorithm publicKeyAlgorithm() const { return mPublicKeyAlgorithm; }

    // The backend's readers: up to aCount certificates (all of them when aCount is negative).
    static QList<QSslCertificate> certificatesFromPem(const QByteArray& aPem, int aCount);
    static QList<QSslCertificate> certificatesFromDer(const QByteArray& aDer, int aCount);

private:
    QByteArray mDer;
    QByteArray mPublicKeyDer;
    QSsl::KeyAlgorithm mPublicKeyAlgorithm = QSsl::Opaque;
};

} // namespace QTlsPrivate
