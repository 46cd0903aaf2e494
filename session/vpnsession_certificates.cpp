// What the session uses of the certificate records. Interim: the certificate records are
// not in the tree yet.

#include "vpnsession.h"

#include <QSslCertificate>
#include <QSslKey>

namespace sessioncertificates {

QSslCertificate x509(const sharedCertificate&)
{
    return QSslCertificate();
}

bool isGost(const sharedCertificate&)
{
    return false;
}

bool containerNameIsCloud(const sharedCertificate&)
{
    return false;
}

QSslKey cachedPrivateKey(const sharedCertificate&)
{
    return QSslKey();
}

sharedCertificate makeGatewayCertificate(const QSslCertificate&, const QString&, QString*)
{
    return sharedCertificate();
}

QString issuerText(const QByteArray&)
{
    return QString();
}

QString subjectText(const QSslCertificate&)
{
    return QString();
}

} // namespace sessioncertificates
