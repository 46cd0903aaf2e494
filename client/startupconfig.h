#pragma once

#include <QCommandLineOption>
#include <QList>
#include <QSettings>
#include <QString>
#include <QUrl>

// What main reads at start-up, before anything else runs: the gateway URL as the user typed it
// and the text of the configuration file's keys.

// The gateway URL as a user types it: a bare host, host:port or a full URL. Read with the
// framework's user-input rules, except that a bare host beginning with "ftp." is still a
// gateway host, not an FTP URL. The result may be invalid.
QUrl gatewayUrlFromUserInput(const QString& aText);

// Brings a valid gateway URL into its settled form: no scheme or "http" becomes "https",
// the default port 443 and a lone "/" path are dropped; query and fragment stay.
void normaliseGatewayUrl(QUrl& aUrl);

// A key of the configuration file as text. The framework's INI reader splits a value with commas
// into a list ("password=ab,cd"): such a value reaches the client whole, never as its first part.
QString iniText(const QSettings& aSettings, const QString& aKey);

// Overwrites, in the process's own argument strings, the values of the options named by
// aSecrets, so that other users of the machine cannot read them in the process list. aOptions
// are the options the parser knows: the arguments are walked as the parser walks them (compacted
// short options, "--name=value", a value in the next argument, "--" ending the options), in
// every form the parser accepts a value. The length of a value stays, its bytes become 'x'.
void hideOptionValues(int aArgc, char** aArgv, const QList<QCommandLineOption>& aOptions,
                      const QList<QCommandLineOption>& aSecrets);
