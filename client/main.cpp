/*
 * Turns the command line and an INI file into the process-wide settings, then hands the process to
 * application(), whose result becomes the exit status. Options are registered and parsed first,
 * the secret option values are blanked in argv, and help, version and parse errors end the process
 * through a temporary core application. The daemon switch detaches before the configuration file
 * is read. Journal location, log levels, gateway URL, credentials, certificate selectors, flags
 * and timeouts are resolved next, usually with an option beating its INI key and the key beating a
 * default. The logger opens last.
 */
#include "application.h"
#include "daemon.h"
#include "globals.h"
#include "logger.h"
#include "startupconfig.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QtPlugin>
#include <openssl/crypto.h>
#include <cstdio>
#include <cstdlib>
#include <memory>

// Only starting values: on the path that reaches the logger, main assigns every one of these
// globals again in its numbered steps.
sessionHandler::sessionConfig gSessionConfig;
QString gConfigurationFileName;
QString gJournalFileName;
QDir gAppDirectory;
QDir gAppDataDirectory;
QtMsgType gStdoutLogLevel = QtFatalMsg;
QtMsgType gJournalLogLevel = QtCriticalMsg;
bool gIsDaemon = false;
bool gInteractiveRequests = true;
bool gDisableProxy = false;
bool gIsEnabledCertificateDebug = false;

// The GOST TLS backend, offered to the framework beside its own; the CSP storage makes it active.
Q_IMPORT_PLUGIN(QZANTUBackend)

namespace {

// Printed verbatim by --version.
const char* const applicationVersion = "1.0.20-383-lin-64bit";
// Journal file name used when neither the journal key nor --log gives one; it goes into the user
// data directory or, if that cannot be created, beside the executable.
const char* const journalBaseName = "kavri_console_client.log";

// The option parser prints its texts through the core application object: the steps that end
// the process early create it first.
struct earlyExit {
    // Held by reference because QCoreApplication keeps a reference to argc, which must stay valid
    // for as long as the application lives.
    int& argc;
    char** argv;
    // Null until an early exit needs an application; at most one is ever created here.
    std::unique_ptr<QCoreApplication> app;

    void ensureApplication()
    {
        // Does nothing when a core application already exists, so several exit paths can call it
        // and still create at most one.
        if (!app && !QCoreApplication::instance())
            app = std::make_unique<QCoreApplication>(argc, argv);
    }
};

// Writes UTF-8 bytes straight to stdout and flushes, bypassing the message handler, so the text is
// neither filtered by log level nor held back before the logger exists.
void writeToStdout(const QString& aText)
{
    const QByteArray bytes = aText.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// Maps a verbosity count to the lowest level printed. For example, -v -v counts 2 and gives
// warnings and above, while 4 or more gives debug.
QtMsgType levelFromVerbosity(long long n)
{
    switch (n) {
    case 0:
        return QtFatalMsg;
    case 1:
        return QtCriticalMsg;
    case 2:
        return QtWarningMsg;
    case 3:
        return QtInfoMsg;
    default:
        return QtDebugMsg;
    }
}

// Only the exact texts "true" and "1" count as set; "True", "yes" or "on" all read as false.
bool iniBool(const QSettings& aSettings, const QString& aKey)
{
    const QString text = iniText(aSettings, aKey);
    return text == QLatin1String("true") || text == QLatin1String("1");
}

// Integer keys that do not parse keep their defaults; a parsed value is stored into the field's
// width unchecked.
template <typename T>
void iniInteger(const QSettings& aSettings, const QString& aKey, T& aField, T aDefault)
{
    // The default is stored first, so a missing or unparsable key leaves the field at its default
    // and never at its previous contents.
    aField = aDefault;
    if (!aSettings.contains(aKey))
        return;
    bool ok = false;
    // Base 10 only: "0x10" fails to parse and the field keeps its default.
    const long long value = iniText(aSettings, aKey).toLongLong(&ok, 10);
    if (ok)
        aField = static_cast<T>(value);
}

// The option wins over the key, even when it is given with an empty value such as --username=;
// when neither is present the result is a null string.
QString optionOrKey(const QCommandLineParser& aParser, const QCommandLineOption& aOption, const QSettings& aSettings,
                    const QString& aKey)
{
    if (aParser.isSet(aOption))
        return aParser.value(aOption);
    if (aSettings.contains(aKey))
        return iniText(aSettings, aKey);
    return QString();
}

QDir executableDirectory(const QString& aProgramPath)
{
    // The running binary, not argv[0]: started through PATH, argv[0] names no directory, and the
    // client would read a configuration file planted in the current directory.
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    // The canonical path is empty when /proc/self/exe cannot be resolved, and only then does
    // argv[0] decide.
    if (!self.isEmpty())
        return QDir(QFileInfo(self).absolutePath());
    return QDir(QFileInfo(aProgramPath).absolutePath());
}

// A relative or empty XDG_DATA_HOME is ignored in favour of ~/.local/share, and a fixed
// subdirectory is appended; nothing is created here.
QDir userDataDirectory()
{
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty() || !QDir::isAbsolutePath(dataHome))
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir(dataHome + QStringLiteral("/KavriConsoleClient"));
}

}

int main(int argc, char** argv)
{
    // Certificates with GOST keys hold a reference to OpenSSL's GOST engine, and the global
    // certificate models keep theirs until the exit handlers run. OpenSSL's own exit handler,
    // registered later, would run first and free the engine's lock under them.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // Built before parsing, so that every early return can create the core application on demand.
    earlyExit early{argc, argv, nullptr};

    // 1. The parser.
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Kavri console client"));
    // The returned option object is kept so that step 4 can test for -h or --help.
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption({QStringLiteral("V"), QStringLiteral("version")},
                                           QCoreApplication::translate("main", "Prints version and exit"));
    const QCommandLineOption disableProxyOption(QStringLiteral("disable-proxy"),
                                                QCoreApplication::translate("main", "Disable platform-specific proxy"));
    const QCommandLineOption verboseOption(
        {QStringLiteral("v"), QStringLiteral("verbose")},
        QCoreApplication::translate(
            "main", "Be verbose. Prints out more information on stdout. Can be used multiple times to increase logging level."));
    const QCommandLineOption configOption({QStringLiteral("c"), QStringLiteral("config")},
                                          QCoreApplication::translate("main", "Set configuration file name"),
                                          QCoreApplication::translate("main", "filename"));
    const QCommandLineOption logOption({QStringLiteral("l"), QStringLiteral("log")},
                                       QCoreApplication::translate("main", "Set journal file name"),
                                       QCoreApplication::translate("main", "filename"));
    const QCommandLineOption nonInteractiveOption(
        {QStringLiteral("N"), QStringLiteral("non-interactive")},
        QCoreApplication::translate("main", "Do not request missed parameters interactively"));
    const QCommandLineOption certsDebugOption(QStringLiteral("certsdebug"),
                                              QCoreApplication::translate("debug", "Show certificate detecting errors and messages"));
    // Three alternative ways to pick the authentication certificate: common name, SHA-1 hash
    // (checked in step 17) and container path.
    const QCommandLineOption certificateCnOption(
        {QStringLiteral("C"), QStringLiteral("certificatecname")},
        QCoreApplication::translate("main", "Identify certificate for vpn authentication by CommonName"),
        QCoreApplication::translate("main", "CN"));
    const QCommandLineOption certificateHashOption(
        {QStringLiteral("H"), QStringLiteral("certificatehash")},
        QCoreApplication::translate("main", "Identify certificate for vpn authentication by SHA1 hash"),
        QCoreApplication::translate("main", "hash"));
    const QCommandLineOption containerPathOption(
        QStringLiteral("containerpath"),
        QCoreApplication::translate("main", "Identify certificate for vpn authentication by container path"),
        QCoreApplication::translate("main", "path"));
    // -P and -p carry secrets; they are the two options whose values are blanked in argv right
    // after parsing.
    const QCommandLineOption containerPinOption({QStringLiteral("P"), QStringLiteral("containerpin")},
                                                QCoreApplication::translate("main", "PIN for certificate for vpn authentication"),
                                                QCoreApplication::translate("main", "PIN"));
    const QCommandLineOption usernameOption({QStringLiteral("u"), QStringLiteral("username")},
                                            QCoreApplication::translate("main", "User name for vpn authentication"),
                                            QCoreApplication::translate("main", "username"));
    const QCommandLineOption passwordOption({QStringLiteral("p"), QStringLiteral("password")},
                                            QCoreApplication::translate("main", "Password for vpn authentication"),
                                            QCoreApplication::translate("main", "password"));
    const QCommandLineOption ignoreOption({QStringLiteral("I"), QStringLiteral("ignore")},
                                          QCoreApplication::translate("main", "Ignore CRL errors"));
    const QCommandLineOption keepSessionOption({QStringLiteral("K"), QStringLiteral("keepsession")},
                                               QCoreApplication::translate("main", "Create new VPN session if old one was finished"));
    const QCommandLineOption daemonOption({QStringLiteral("D"), QStringLiteral("daemon")},
                                          QCoreApplication::translate("main", "Daemon mode. Run in the background."));
    // Kept as a list because it is passed again to hideOptionValues together with the two secret
    // options.
    const QList<QCommandLineOption> options{versionOption,       disableProxyOption,    verboseOption,
                                            configOption,        logOption,             nonInteractiveOption,
                                            certsDebugOption,    certificateCnOption,   certificateHashOption,
                                            containerPathOption, containerPinOption,    usernameOption,
                                            passwordOption,      ignoreOption,          keepSessionOption,
                                            daemonOption};
    parser.addOptions(options);

    // 2. Parse every argument, the program path included.
    QStringList arguments;
    // argv[0] is included because the parser treats the first element as the program name and
    // skips it; step 5 reads it back.
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromUtf8(argv[i]);
    // parse rather than process: process would print and exit on its own, while here errors, help
    // and version leave through the message functions with chosen statuses.
    const bool parsed = parser.parse(arguments);
    // The parser holds its own copies now. A password or PIN left in the argument strings would
    // be readable by every user of the machine, through the process list, for as long as the
    // client runs.
    hideOptionValues(argc, argv, options, {passwordOption, containerPinOption});

    // 3., 4.
    if (!parsed) {
        // The logger is not installed yet, so these critical lines go through the framework's
        // default handler to stderr; the status is 1.
        early.ensureApplication();
        qCritical().noquote() << parser.errorText();
        qCritical().noquote() << parser.helpText();
        return 1;
    }
    if (parser.isSet(helpOption)) {
        // Help counts as success, with status 0.
        early.ensureApplication();
        qCritical().noquote() << parser.helpText();
        return 0;
    }

    // 5.
    const QString programPath = arguments.value(0);
    // The base name of argv[0] names the pid file /var/run/<name>.pid in daemon mode.
    const QString programName = QFileInfo(programPath).fileName();
    // The default INI file is looked for in this directory, and so is the journal as a last
    // resort.
    gAppDirectory = executableDirectory(programPath);
    // Only computed here; step 9 creates the directory when the journal needs it.
    gAppDataDirectory = userDataDirectory();

    // 6.
    if (parser.isSet(versionOption)) {
        // Printed through qDebug before the logger is installed, so the -v level has no effect on
        // it.
        early.ensureApplication();
        qDebug().noquote() << applicationVersion;
        return 0;
    }

    // 7.
    gIsDaemon = false;
    // daemonize returns only in the detached process, so every later step runs there. daemon(0, 0)
    // also changes the working directory to "/", so a relative -c client.ini is then read as
    // /client.ini.
    if (parser.isSet(daemonOption)) {
        daemonize(programName);
        gIsDaemon = true;
    }

    // 8.
    gConfigurationFileName = parser.isSet(configOption)
                                 ? parser.value(configOption)
                                 : gAppDirectory.filePath(QStringLiteral("console_client.ini"));
    // A missing or unreadable file gives empty settings, and every key then falls back to its
    // option or default.
    const QSettings settings(gConfigurationFileName, QSettings::IniFormat);

    // 9.
    if (settings.contains(QStringLiteral("journal"))) {
        // The file's journal key wins over --log. The fallbacks use the user data directory,
        // creating it with owner-only rights if needed, and otherwise the executable's directory
        // after a note on stderr and stdout.
        gJournalFileName = iniText(settings, QStringLiteral("journal"));
    } else if (parser.isSet(logOption)) {
        gJournalFileName = parser.value(logOption);
    } else if (gAppDataDirectory.exists()) {
        gJournalFileName = gAppDataDirectory.filePath(QString::fromLatin1(journalBaseName));
    } else if (QDir().mkdir(gAppDataDirectory.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        gJournalFileName = gAppDataDirectory.filePath(QString::fromLatin1(journalBaseName));
    } else {
        std::fprintf(stderr, "Unable to create directory for logfile %s\n", qPrintable(gAppDataDirectory.path()));
        std::fflush(stderr);
        gJournalFileName = gAppDirectory.filePath(QString::fromLatin1(journalBaseName));
        writeToStdout(QStringLiteral("Trying to write logfile into ") + gAppDirectory.path() + QLatin1Char('\n'));
    }

    // 10. A non-zero "verbose" key wins over the count of -v.
    bool verboseOk = false;
    // For example, verbose=2 in the file gives warnings and above whatever the -v count is. A
    // value of 0, a missing key or unparsable text falls back to counting -v and --verbose.
    long long verbosity = iniText(settings, QStringLiteral("verbose")).toLongLong(&verboseOk, 10);
    if (!verboseOk)
        verbosity = 0;
    if (verbosity == 0) {
        const QStringList given = parser.optionNames();
        // optionNames lists each occurrence, so -v -v --verbose counts 3.
        verbosity = given.count(QStringLiteral("v")) + given.count(QStringLiteral("verbose"));
    }
    gStdoutLogLevel = levelFromVerbosity(verbosity);

    // 11.
    if (settings.contains(QStringLiteral("journalVerbose"))) {
        // An existing but unparsable journalVerbose counts as 0 and writes fatal messages only,
        // whereas a missing key keeps critical.
        bool ok = false;
        long long journalVerbosity = iniText(settings, QStringLiteral("journalVerbose")).toLongLong(&ok, 10);
        gJournalLogLevel = levelFromVerbosity(ok ? journalVerbosity : 0);
    } else {
        gJournalLogLevel = QtCriticalMsg;
    }

    // 12.
    gIsEnabledCertificateDebug = parser.isSet(certsDebugOption);

    // Configuration errors: one critical line, the help on standard output, status 1.
    auto configurationError = [&](const QString& aMessage) {
        // Creates the helper application and, before the logger exists, prints the message to
        // stderr and the help to stdout; it returns 1 so that each check can end with return
        // configurationError(...).
        early.ensureApplication();
        qCritical().noquote() << aMessage;
        writeToStdout(parser.helpText());
        return 1;
    };

    // 13.
    const QStringList positional = parser.positionalArguments();
    // At most one positional argument, the gateway URL.
    if (positional.size() > 1)
        return configurationError(QStringLiteral("Too many arguments"));

    // 14.
    QUrl& url = gSessionConfig.url;
    // Reset first, so that without a url key and without a positional argument the empty URL leads
    // to "No valid URL found".
    url = QUrl();
    // The file's URL must be valid on its own, even when a positional URL then replaces it.
    if (settings.contains(QStringLiteral("url"))) {
        url = gatewayUrlFromUserInput(iniText(settings, QStringLiteral("url")));
        if (!url.isValid())
            return configurationError(QStringLiteral("Invalid URL in configuration file"));
    }
    if (positional.size() == 1) {
        url = gatewayUrlFromUserInput(positional.first());
        if (!url.isValid())
            return configurationError(QStringLiteral("Bad gateway URL"));
    } else if (!url.isValid()) {
        return configurationError(QStringLiteral("No valid URL found"));
    }
    normaliseGatewayUrl(url);
    if (url.scheme() != QLatin1String("https"))
        return configurationError(QStringLiteral("Wrong URL scheme for gate (only HTTPS allowed)"));

    // 15.
    gInteractiveRequests = true;
    // Precedence: -N first, then the nonInteractive key, then daemon mode, which has no console to
    // answer on; otherwise prompts stay allowed.
    if (parser.isSet(nonInteractiveOption))
        gInteractiveRequests = false;
    else if (settings.contains(QStringLiteral("nonInteractive")))
        gInteractiveRequests = !iniBool(settings, QStringLiteral("nonInteractive"));
    else if (gIsDaemon)
        gInteractiveRequests = false;

    // 16.
    gSessionConfig.username = optionOrKey(parser, usernameOption, settings, QStringLiteral("username"));
    // Option over key; when neither is given the field is a null string.
    gSessionConfig.password = optionOrKey(parser, passwordOption, settings, QStringLiteral("password"));
    gSessionConfig.certificateCommonName =
        optionOrKey(parser, certificateCnOption, settings, QStringLiteral("certificateCommonName"));

    // 17.
    QByteArray sha1Text;
    // The -H value is converted as Latin-1 and the key as UTF-8. fromHex skips characters that are
    // not hex digits, so colon separators are tolerated, and the length check below catches a
    // wrong digit count.
    if (parser.isSet(certificateHashOption))
        sha1Text = parser.value(certificateHashOption).toLatin1();
    else if (settings.contains(QStringLiteral("certificateSha1")))
        sha1Text = iniText(settings, QStringLiteral("certificateSha1")).toUtf8();
    gSessionConfig.certificateSha1 = QByteArray::fromHex(sha1Text);
    // Empty means no hash selector; otherwise exactly 20 bytes, that is 40 hex digits, the size of
    // a SHA-1 digest.
    if (!gSessionConfig.certificateSha1.isEmpty() && gSessionConfig.certificateSha1.size() != 20)
        return configurationError(QCoreApplication::translate("main", "Provided SHA1 data doesn't looks like valid hash"));

    // 18.
    gSessionConfig.certificateContainerPath =
        optionOrKey(parser, containerPathOption, settings, QStringLiteral("certificateContainerPath"));
    gSessionConfig.certificateContainerPIN =
        optionOrKey(parser, containerPinOption, settings, QStringLiteral("certificateContainerPIN"));

    // 19.
    gSessionConfig.ignoreCrlErrors = parser.isSet(ignoreOption) || iniBool(settings, QStringLiteral("ignoreCrlErrors"));
    gSessionConfig.keepSession = parser.isSet(keepSessionOption) || iniBool(settings, QStringLiteral("keepSession"));

    // 20.
    iniInteger<uint32_t>(settings, QStringLiteral("operationsTimeout"), gSessionConfig.operationsTimeout, 150000);
    iniInteger<uint32_t>(settings, QStringLiteral("connectionsTimeout"), gSessionConfig.connectionsTimeout, 35000);
    iniInteger<uint16_t>(settings, QStringLiteral("refreshCount"), gSessionConfig.refreshCount, 5);
    iniInteger<uint32_t>(settings, QStringLiteral("refreshInterval"), gSessionConfig.refreshInterval, 5000);
    iniInteger<uint32_t>(settings, QStringLiteral("reconnectInterval"), gSessionConfig.reconnectInterval, 10);
    iniInteger<uint32_t>(settings, QStringLiteral("dynamicTunnelPingInterval"), gSessionConfig.dynamicTunnelPingInterval,
                         25000);
    iniInteger<uint32_t>(settings, QStringLiteral("dynamicTunnelPingWatchdogTimeout"),
                         gSessionConfig.dynamicTunnelPingWatchdogTimeout, 60000);
    iniInteger<uint16_t>(settings, QStringLiteral("dynamicTunnelForceMTU"), gSessionConfig.dynamicTunnelForceMTU, 0);
    // This flag has no command-line option; a missing key gives false.
    gSessionConfig.dynamicTunnelOverridePrimaryInterface =
        iniBool(settings, QStringLiteral("dynamicTunnelOverridePrimaryInterface"));

    // 21.
    gDisableProxy = parser.isSet(disableProxyOption);

    // 22. Every start begins a new journal.
    early.app.reset();
    // absolutePath resolves a relative journal name against the current directory, which is "/"
    // after daemonizing; Logger::open creates a missing directory with owner-only rights.
    const QFileInfo journal(gJournalFileName);
    Logger::globalInstance()->open(gJournalLogLevel, gStdoutLogLevel, journal.absolutePath(), journal.fileName(), false,
                                   gIsDaemon);

    // 23.
    return application(argc, argv);
}
