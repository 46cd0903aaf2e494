/*
 * Checks the provider binding by running csp_probe once per data row, with a chosen library search
 * path and, optionally, a private mount namespace whose scratch /opt holds a copy of libquarel.so.
 * Each run prints one result line per call on standard output and one "dlopen" line per attempt to
 * load a provider library on standard error. forwarders compares both with the row. The results
 * show what the forwarders return when a library or symbol is present or absent. The loads show
 * the order of attempts (install path first, then bare name) and that no library is tried more
 * than once in a process.
 */
#include "testsupport.h"

#include <QDir>

// The provider binding, seen from a separate process per case (the binding's state is
// process-wide): which library files are tried, in what order, how often, and what the
// forwarders answer when a library or a symbol is missing.
class testCspBinding : public QObject {
    Q_OBJECT

    static QStringList lines(const QByteArray& aText)
    {
        // Empty parts are skipped, so a trailing newline adds no entry.
        return QString::fromUtf8(aText).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    static testsupport::processResult probe(const QStringList& aOps, const QString& aLibraryPath,
                                            bool aWithInstallDirectory = false)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The inherited search path is dropped so that only aLibraryPath decides what a bare
        // library name finds; an empty aLibraryPath leaves none set.
        env.remove(QStringLiteral("LD_LIBRARY_PATH"));
        if (!aLibraryPath.isEmpty())
            env.insert(QStringLiteral("LD_LIBRARY_PATH"), aLibraryPath);
        if (!aWithInstallDirectory)
            return testsupport::run(QStringLiteral(CSP_PROBE), aOps, {}, 30000, env);
        // The install directory lives under /opt, which only a private mount namespace may
        // change: the probe runs in one of its own with a scratch /opt.
        const QString script = QStringLiteral(
            "mount -t tmpfs cspprobe /opt && mkdir -p /opt/tslkcsp/lib/amd64 && "
            "cp \"$1\"/libquarel.so /opt/tslkcsp/lib/amd64/ && shift && exec \"$@\"");
        // unshare gives the shell its own mount namespace with private propagation, so the tmpfs
        // over /opt never reaches the host. In the script, $0 is "sh" and $1 is the stub directory
        // to copy from. After shift, "$@" is the probe and its calls, which exec runs inside the
        // same namespace.
        return testsupport::run(QStringLiteral("unshare"),
                                QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"),
                                            QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                                            script, QStringLiteral("sh"), QStringLiteral(CSP_STUBS_OPT),
                                            QStringLiteral(CSP_PROBE)} + aOps,
                                {}, 30000, env);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFile::exists(QStringLiteral(CSP_PROBE)));
        QVERIFY(QFile::exists(QStringLiteral(CSP_STUBS "/libquarel.so")));
    }

    void forwarders_data()
    {
        QTest::addColumn<QString>("libraryPath");
        QTest::addColumn<bool>("installDirectory");
        QTest::addColumn<QStringList>("ops");
        QTest::addColumn<QStringList>("results");
        QTest::addColumn<QStringList>("loads");

        const QString full = QStringLiteral("dlopen /opt/tslkcsp/lib/amd64/");
        const QString stubs = QStringLiteral(CSP_STUBS);

        // With no library anywhere, every forwarder returns its failure value and SetLastError
        // stores nothing. After one failed load per library, later calls do not try again.
        QTest::newRow("no provider: failure values, each library tried once")
            << QString() << false
            << QStringList{"GetLastError", "CryptAcquireContextA", "GetLastError", "CryptAcquireContextA",
                           "CertOpenStore", "CertFreeCertificateChain", "SetLastError", "GetLastError"}
            << QStringList{"GetLastError=ffffffff", "CryptAcquireContextA=0,0", "GetLastError=ffffffff",
                           "CryptAcquireContextA=0,0", "CertOpenStore=null", "CertFreeCertificateChain",
                           "SetLastError", "GetLastError=ffffffff"}
            << QStringList{full + "libquarel.so", "dlopen libquarel.so", full + "libvornic.so",
                           "dlopen libvornic.so", full + "libvorlet.so", "dlopen libvorlet.so"};

        // The GetLastError values (2a here, 7 in the install-directory row) tell which copy of
        // libquarel.so answered; 57 is the code SetLastError stored.
        QTest::newRow("bare name through the search path after the install directory")
            << stubs << false
            << QStringList{"GetLastError", "SetLastError", "GetLastError", "CryptAcquireContextA"}
            << QStringList{"GetLastError=2a", "SetLastError", "GetLastError=57", "CryptAcquireContextA=1,1050"}
            << QStringList{full + "libquarel.so", "dlopen libquarel.so", full + "libvornic.so",
                           "dlopen libvornic.so"};

        QTest::newRow("missing symbol: failure each time, the library's other entries work")
            << stubs << false
            << QStringList{"CryptReleaseContext", "CryptAcquireContextA", "CryptReleaseContext",
                           "CryptAcquireContextA"}
            << QStringList{"CryptReleaseContext=0", "CryptAcquireContextA=1,1050", "CryptReleaseContext=0",
                           "CryptAcquireContextA=1,1050"}
            << QStringList{full + "libvornic.so", "dlopen libvornic.so"};

        // Once the install path loads, the bare name is not tried.
        QTest::newRow("install directory wins over the search path")
            << stubs << true << QStringList{"GetLastError", "GetLastError"}
            << QStringList{"GetLastError=7", "GetLastError=7"} << QStringList{full + "libquarel.so"};
    }

    void forwarders()
    {
        QFETCH(QString, libraryPath);
        QFETCH(bool, installDirectory);
        QFETCH(QStringList, ops);
        QFETCH(QStringList, results);
        QFETCH(QStringList, loads);

        const testsupport::processResult r = probe(ops, libraryPath, installDirectory);
        // The probe's standard error becomes the failure message when it does not end cleanly.
        QVERIFY2(r.finished && r.exitStatus == QProcess::NormalExit && r.exitCode == 0, r.err.constData());
        QCOMPARE(lines(r.out), results);
        QStringList seen;
        // Only "dlopen" lines count, so other diagnostics on standard error don't disturb the
        // comparison.
        for (const QString& line : lines(r.err))
            if (line.startsWith(QLatin1String("dlopen ")))
                seen << line;
        QCOMPARE(seen, loads);
    }
};

QTEST_GUILESS_MAIN(testCspBinding)
#include "test_cspbinding.moc"
