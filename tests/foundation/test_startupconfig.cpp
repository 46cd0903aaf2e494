/*
 * Checks the startup helpers that turn a typed gateway address into a settled URL, read whole
 * values from an INI file, and overwrite password and PIN values inside the process's argument
 * vector. The helpers in the anonymous namespace mirror the client's option set: parse runs a
 * QCommandLineParser over a list of arguments and collects the values of each option, hidden
 * builds a real writable argv from UTF-8 copies and runs hideOptionValues on it, and masked gives
 * the form a hidden value is expected to take. secretArgumentsHidden ties these together by
 * parsing both the original and the hidden arguments and requiring that only the secret values
 * differ.
 */
#include "startupconfig.h"
#include "testsupport.h"

#include <QCommandLineParser>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>

#include <vector>

namespace {

// The client's options as far as the walk over the arguments cares: which take a value.
struct clientOptions {
    QCommandLineOption verbose{{QStringLiteral("v"), QStringLiteral("verbose")}, QString()};
    QCommandLineOption ignore{{QStringLiteral("I"), QStringLiteral("ignore")}, QString()};
    // Giving a value name as the third argument makes an option take a value, so whatever follows
    // -c, -u, -p or -P is consumed as its value; -v and -I take none, so letters after them in a
    // group such as -vIp are read as further options.
    QCommandLineOption config{{QStringLiteral("c"), QStringLiteral("config")}, QString(), QStringLiteral("filename")};
    QCommandLineOption username{{QStringLiteral("u"), QStringLiteral("username")}, QString(), QStringLiteral("username")};
    QCommandLineOption password{{QStringLiteral("p"), QStringLiteral("password")}, QString(), QStringLiteral("password")};
    QCommandLineOption pin{{QStringLiteral("P"), QStringLiteral("containerpin")}, QString(), QStringLiteral("PIN")};
    // The same list goes to the parser and to hideOptionValues, so both agree on which options
    // take a value.
    QList<QCommandLineOption> all() const { return {verbose, ignore, config, username, password, pin}; }
};

// Each value-taking option keeps a list, because an option given twice yields two values, as in
// the "repeated" row; verbose counts occurrences of -v.
struct parsedArguments {
    QStringList password, pin, username, config, positional;
    int verbose = 0;
};

parsedArguments parse(const QStringList& aArguments)
{
    const clientOptions options;
    QCommandLineParser parser;
    parser.addOptions(options.all());
    parsedArguments parsed;
    // The parser expects the program name first, so one is prepended. When parsing fails, as with
    // the unknown letter in "-zp" or the trailing "-p" of the "missing value" row, both before and
    // after come back empty, and only the comparison of hidden arguments checks that row.
    if (!parser.parse(QStringList{QStringLiteral("console_client")} + aArguments))
        return parsed;
    parsed.password = parser.values(options.password);
    parsed.pin = parser.values(options.pin);
    parsed.username = parser.values(options.username);
    parsed.config = parser.values(options.config);
    parsed.positional = parser.positionalArguments();
    // optionNames lists each occurrence under the name it was written with, so "-vv" gives two
    // entries of "v".
    parsed.verbose = int(parser.optionNames().count(QStringLiteral("v")));
    return parsed;
}

// Runs the hiding over a real argument vector made of aArguments and gives back what is left.
QStringList hidden(const QStringList& aArguments)
{
    const clientOptions options;
    // storage owns the UTF-8 bytes so that argv can point into them and hideOptionValues can
    // overwrite them in place; the first entry plays the program name, as in a real main.
    std::vector<QByteArray> storage{QByteArray("console_client")};
    for (const QString& argument : aArguments)
        storage.push_back(argument.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& argument : storage)
        argv.push_back(argument.data());
    // A null pointer after the last argument, as argv[argc] is in a vector handed to main; argc
    // itself stays storage.size().
    argv.push_back(nullptr);
    hideOptionValues(int(storage.size()), argv.data(), options.all(), {options.password, options.pin});
    QStringList left;
    // Starts at 1 to leave out the program name, and reads back through argv so that the result is
    // whatever the hiding left in those buffers.
    for (size_t i = 1; i < storage.size(); ++i)
        left << QString::fromUtf8(argv[i]);
    return left;
}

// One 'x' per UTF-8 byte, not per character: "пароль" has 6 characters but 12 bytes, which is why
// the UTF-8 row expects twelve x.
QStringList masked(const QStringList& aValues)
{
    QStringList result;
    for (const QString& value : aValues)
        result << QString(value.toUtf8().size(), QLatin1Char('x'));
    return result;
}

}

// The gateway URL as typed, the text of configuration keys and the arguments, as main settles them.
class testStartupConfig : public QObject {
    Q_OBJECT
private slots:
    // Rows show that a bare host gets https even when it begins with "ftp." or "FTP.", that http
    // becomes https, that port 443 and a lone root path drop out while another port or a path
    // stays, that a written ftp scheme is kept, and that an absolute path becomes a file URL.
    void gatewayUrl_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("settled");
        QTest::newRow("bare host") << QStringLiteral("vpn.example.com") << QStringLiteral("https://vpn.example.com");
        QTest::newRow("host and port") << QStringLiteral("vpn.example.com:8443") << QStringLiteral("https://vpn.example.com:8443");
        QTest::newRow("bare host with ftp.") << QStringLiteral("ftp.example.com") << QStringLiteral("https://ftp.example.com");
        QTest::newRow("FTP. host, port, path") << QStringLiteral("FTP.example.com:444/x") << QStringLiteral("https://ftp.example.com:444/x");
        QTest::newRow("ftp scheme written") << QStringLiteral("ftp://ftp.example.com") << QStringLiteral("ftp://ftp.example.com");
        QTest::newRow("http") << QStringLiteral("http://vpn.example.com/") << QStringLiteral("https://vpn.example.com");
        QTest::newRow("default port and root dropped") << QStringLiteral("https://vpn.example.com:443/")
                                                       << QStringLiteral("https://vpn.example.com");
        QTest::newRow("other port and path stay") << QStringLiteral("https://vpn.example.com:4443/a/b")
                                                  << QStringLiteral("https://vpn.example.com:4443/a/b");
        QTest::newRow("query and fragment stay") << QStringLiteral("https://vpn.example.com:443/?q=1#f")
                                                 << QStringLiteral("https://vpn.example.com?q=1#f");
        QTest::newRow("address") << QStringLiteral("127.0.0.1:443") << QStringLiteral("https://127.0.0.1");
        QTest::newRow("file path") << QStringLiteral("/etc/passwd") << QStringLiteral("file:///etc/passwd");
    }

    void gatewayUrl()
    {
        QFETCH(QString, typed);
        QFETCH(QString, settled);
        QUrl url = gatewayUrlFromUserInput(typed);
        // Validity is checked on the raw result before normalising, so a row cannot pass only
        // because normalisation produced a valid string.
        QVERIFY(url.isValid());
        normaliseGatewayUrl(url);
        QCOMPARE(url.toString(), settled);
    }

    // Empty and blank-only text must give no valid URL.
    void invalidUrl()
    {
        QVERIFY(!gatewayUrlFromUserInput(QString()).isValid());
        QVERIFY(!gatewayUrlFromUserInput(QStringLiteral("   ")).isValid());
    }

    // Values reach the client whole, commas included.
    void iniValues_data()
    {
        // QSettings reads an unquoted value holding a comma as a string list; iniText must give
        // the text back whole, with surrounding blanks dropped (the "several commas" row) and the
        // quotes of a quoted value removed.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << QByteArray("password=secret") << QStringLiteral("secret");
        QTest::newRow("comma") << QByteArray("password=ab,cd") << QStringLiteral("ab,cd");
        QTest::newRow("comma and blank") << QByteArray("password=ab, cd") << QStringLiteral("ab, cd");
        QTest::newRow("several commas") << QByteArray("password = a,,b,c ") << QStringLiteral("a,,b,c");
        QTest::newRow("trailing comma") << QByteArray("password=ab,") << QStringLiteral("ab,");
        QTest::newRow("quoted comma") << QByteArray("password=\"ab,cd\"") << QStringLiteral("ab,cd");
        QTest::newRow("at sign") << QByteArray("password=p@ss") << QStringLiteral("p@ss");
        QTest::newRow("empty") << QByteArray("password=") << QString();
    }

    void iniValues()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, text);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("console_client.ini"));
        // Three placements of the line: alone, under an explicit [General] section after another
        // key, and after an [Other] section; in each the General password must be read and never
        // the Other one.
        for (const QByteArray& layout : {QByteArray("%1\n"), QByteArray("url=x\n[General]\n%1\n[Other]\npassword=no,no\n"),
                                         QByteArray("[Other]\npassword=no,no\n[General]\n%1\n")}) {
            // The layout is copied before replace because the loop variable is const.
            QVERIFY(testsupport::writeFile(path, QByteArray(layout).replace("%1", line)));
            const QSettings settings(path, QSettings::IniFormat);
            QVERIFY(settings.contains(QStringLiteral("password")));
            QCOMPARE(iniText(settings, QStringLiteral("password")), text);
        }
    }

    // Every form the parser takes a password or a PIN in leaves only 'x' behind, and the walk
    // stays in step with the parser: what the parser reads from the hidden arguments is the same
    // as before, but for the secrets themselves.
    void secretArgumentsHidden_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("left");
        const auto list = [](const char* aText) { return QString::fromUtf8(aText).split(QLatin1Char(' ')); };
        // "-p s3cret gw" keeps gw, so the positional gateway must stay untouched next to a hidden
        // value of six x.
        QTest::newRow("-p X") << list("-p s3cret gw") << list("-p xxxxxx gw");
        QTest::newRow("-pX") << list("-ps3cret") << list("-pxxxxxx");
        QTest::newRow("--password X") << list("--password s3cret") << list("--password xxxxxx");
        QTest::newRow("--password=X") << list("--password=s3cret") << list("--password=xxxxxx");
        QTest::newRow("-P X") << list("-P 1234") << list("-P xxxx");
        QTest::newRow("-PX") << list("-P1234") << list("-Pxxxx");
        QTest::newRow("--containerpin X") << list("--containerpin 1234") << list("--containerpin xxxx");
        // The value is everything after the first '=', so "12=34" is five bytes and gives five x.
        QTest::newRow("--containerpin=X") << list("--containerpin=12=34") << list("--containerpin=xxxxx");
        QTest::newRow("compacted, value joined") << list("-vIps3cret") << list("-vIpxxxxxx");
        QTest::newRow("compacted, value next") << list("-vvP 1234 -u bob") << list("-vvP xxxx -u bob");
        QTest::newRow("-p=X") << list("-p=s3cret") << list("-p=xxxxxx");
        QTest::newRow("-vP=X") << list("-vP=12=34") << list("-vP=xxxxx");
        QTest::newRow("both, after the URL") << list("gw -u s3cret -p s3cret --containerpin 99")
                                             << list("gw -u s3cret -p xxxxxx --containerpin xx");
        // -p takes "-u" as its value, so "-u" becomes "xx" and bob is left as a positional
        // argument.
        QTest::newRow("value that looks like an option") << list("-p -u bob") << list("-p xx bob");
        // -c consumes "-p" as its own value, so s3cret is positional and nothing is hidden; the
        // walk has to track values the same way the parser does.
        QTest::newRow("option value that names -p") << list("-c -p s3cret") << list("-c -p s3cret");
        // After "--" everything is positional, so nothing is hidden.
        QTest::newRow("after --") << list("-- -p s3cret") << list("-- -p s3cret");
        QTest::newRow("repeated") << list("-p one --password=two") << list("-p xxx --password=xxx");
        // An empty value leaves nothing to overwrite.
        QTest::newRow("empty value") << list("--password= gw") << list("--password= gw");
        QTest::newRow("missing value") << list("gw -p") << list("gw -p");
        QTest::newRow("unknown letters") << list("-zp s3cret") << list("-zp xxxxxx");
        QTest::newRow("single dash") << list("- -p s3cret") << list("- -p xxxxxx");
        QTest::newRow("UTF-8 value") << QStringList{QStringLiteral("-p"), QStringLiteral("пароль")}
                                     << QStringList{QStringLiteral("-p"), QStringLiteral("xxxxxxxxxxxx")};
    }

    void secretArgumentsHidden()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, left);
        QCOMPARE(hidden(arguments), left);

        const parsedArguments before = parse(arguments);
        const parsedArguments after = parse(left);
        // Hiding keeps each value's byte length, so the parser must read exactly the masks of the
        // original secrets; every other field must come out unchanged.
        QCOMPARE(after.password, masked(before.password));
        QCOMPARE(after.pin, masked(before.pin));
        QCOMPARE(after.username, before.username);
        QCOMPARE(after.config, before.config);
        QCOMPARE(after.positional, before.positional);
        QCOMPARE(after.verbose, before.verbose);
    }
};

QTEST_GUILESS_MAIN(testStartupConfig)
#include "test_startupconfig.moc"
