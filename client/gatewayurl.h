#pragma once

#include <QString>
#include <QUrl>

// The gateway URL as a user types it: a bare host, host:port or a full URL. Read with the
// framework's user-input rules, except that a bare host beginning with "ftp." is still a
// gateway host, not an FTP URL. The result may be invalid.
QUrl gatewayUrlFromUserInput(const QString& aText);

// Brings a valid gateway URL into its settled form: no scheme or "http" becomes "https",
// the default port 443 and a lone "/" path are dropped; query and fragment stay.
void normaliseGatewayUrl(QUrl& aUrl);
