// What the session uses of the certificate records: the client certificate's X.509 data, key
// and container, and the gateway certificate kept for the session driver.

#include "vpnsession.h"

#include "certificate.h"

#include <QSslCertificate>
#include <QSslKey>

namespace sessioncertificates {

QSslCertificate x509(const sharedCertificate& aCertificate)
{
    return aCertificate ? static_cast<const QSslCertificate&>(*aCertificate) : QSslCertificate();
}

bool isGost(const sharedCertificate& aCertificate)
{
    return aCertificate && aCertificate->isGost();
}

bool containerNameIsCloud(const sharedCertificate& aCertificate)
{
    return aCertificate && aCertificate->getContainerName().startsWith(QByteArrayLiteral("CLOUD\\"));
}

QSslKey cachedPrivateKey(const sharedCertificate& aCertificate)
{
    return aCertificate ? aCertificate->getCachedPrivateKey() : QSslKey();
}

sharedCertificate makeGatewayCertificate(const QSslCertificate& aX509, const QString& aOrigin, QString* aPrinted)
{
    sharedCertificate result(new certificate(nullptr));
    result->mFlags = 0;
    result->mOrigin = aOrigin;
    result->loadFromQSsl(aX509);
    if (aPrinted)
        *aPrinted = result->mCertificateText;
    return result;
}

QString issuerText(const QByteArray& aDerName)
{
    return certificate::decodeIssuerText(aDerName);
}

QString subjectText(const QSslCertificate& aX509)
{
    QSslCertificate copy = aX509;
    return getSubjectText(&copy);
}

} // namespace sessioncertificates
