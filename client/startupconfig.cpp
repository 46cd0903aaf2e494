#include "startupconfig.h"

#include <QFile>
#include <QStringList>

#include <cstring>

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

namespace {

// The value of a top-level key as its raw text in the file, or a null string when it cannot be
// taken from there unchanged (quoting and escapes are left to the framework's reader).
QString rawIniValue(const QString& aFileName, const QString& aKey)
{
    QFile file(aFileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QString value;
    bool topLevel = true;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            topLevel = line.compare(QLatin1String("[General]"), Qt::CaseInsensitive) == 0;
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (!topLevel || eq <= 0 || line.left(eq).trimmed() != aKey)
            continue;
        value = line.mid(eq + 1).trimmed();
    }
    if (value.contains(QLatin1Char('"')) || value.contains(QLatin1Char('\\')) || value.contains(QLatin1Char(';')))
        return QString();
    return value;
}

}

QString iniText(const QSettings& aSettings, const QString& aKey)
{
    const QVariant value = aSettings.value(aKey);
    if (value.metaType().id() == QMetaType::QStringList) {
        const QString raw = rawIniValue(aSettings.fileName(), aKey);
        return raw.isNull() ? value.toStringList().join(QLatin1Char(',')) : raw;
    }
    return value.toString();
}

namespace {

const QCommandLineOption* optionNamed(const QList<QCommandLineOption>& aOptions, const QString& aName)
{
    for (const QCommandLineOption& option : aOptions) {
        if (option.names().contains(aName))
            return &option;
    }
    return nullptr;
}

bool takesValue(const QCommandLineOption* aOption)
{
    return aOption && !aOption->valueName().isEmpty();
}

}

void hideOptionValues(int aArgc, char** aArgv, const QList<QCommandLineOption>& aOptions,
                      const QList<QCommandLineOption>& aSecrets)
{
    for (int i = 1; i < aArgc; ++i) {
        char* const argument = aArgv[i];
        if (std::strcmp(argument, "--") == 0)
            return;
        if (argument[0] != '-' || argument[1] == '\0')
            continue;

        const QCommandLineOption* option = nullptr;
        char* value = nullptr;
        bool valueFollows = false;
        if (argument[1] == '-') {
            char* const assign = std::strchr(argument + 2, '=');
            const char* const name = argument + 2;
            option = optionNamed(aOptions, QString::fromUtf8(name, assign ? assign - name : -1));
            if (!takesValue(option))
                continue;
            if (assign)
                value = assign + 1;
            else
                valueFollows = true;
        } else {
            // A cluster of short options: the first one that takes a value takes the rest of the
            // argument (after one "="), or the next argument when nothing is left.
            for (char* letter = argument + 1; *letter; ++letter) {
                option = optionNamed(aOptions, QString(QLatin1Char(*letter)));
                if (takesValue(option)) {
                    if (letter[1])
                        value = letter[1] == '=' ? letter + 2 : letter + 1;
                    else
                        valueFollows = true;
                    break;
                }
                if (option && letter[1] == '=')
                    break;
            }
            if (!value && !valueFollows)
                continue;
        }
        if (valueFollows) {
            if (++i >= aArgc)
                return;
            value = aArgv[i];
        }
        for (const QCommandLineOption& secret : aSecrets) {
            if (secret.names() == option->names()) {
                std::memset(value, 'x', std::strlen(value));
                break;
            }
        }
    }
}
