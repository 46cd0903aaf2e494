#include "gatewayurl.h"

QUrl gatewayUrlFromUserInput(const QString& aText)
{
    QUrl url = QUrl::fromUserInput(aText);
    // The user-input rules guess "ftp" for any host that begins with "ftp."; only a scheme the
    // user actually wrote counts, so such a host goes the way of every other bare host.
    if (url.isValid() && url.scheme() == QLatin1String("ftp")
        && !aText.trimmed().startsWith(QLatin1String("ftp:"), Qt::CaseInsensitive))
        url.setScheme(QStringLiteral("http"));
    return url;
}

void normaliseGatewayUrl(QUrl& aUrl)
{
    if (aUrl.scheme().isEmpty() || aUrl.scheme() == QLatin1String("http"))
        aUrl.setScheme(QStringLiteral("https"));
    if (aUrl.port() == 443)
        aUrl.setPort(-1);
    if (aUrl.path(QUrl::FullyDecoded) == QLatin1String("/"))
        aUrl.setPath(QString());
}
