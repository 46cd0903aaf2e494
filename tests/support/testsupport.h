#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtTest>
#include <functional>

// Helpers shared by the test programs: where things are, running processes, waiting.
namespace testsupport {

QString sourceDir();   // the checkout (CC_SOURCE_DIR, set by CTest)
QString binaryDir();   // the build tree (CC_BINARY_DIR, set by CTest)
QString clientBinary();                       // the console_client executable
QString testbedBinary(const QString& name);   // build/testbed/<name>/<name>
QString nsrunScript();                        // tests/tools/nsrun
QString providerLibDir();                     // build/testbed/provider/lib: the stand-in provider's libraries

// Inside the private namespace: tmpfs over /opt and the stand-in provider's libraries in
// "/opt/tslkcsp/lib/amd64/" (tests/tools/provider-install). False, with the reason, when that
// cannot be done (not in a private namespace, not root, libraries not built).
bool installProvider(QString* error = nullptr);

// Re-executes the calling test program inside a private mount namespace (fresh /tmp, /run,
// /var/opt and HOME, see tests/tools/nsrun) unless it already runs in one. Needs root;
// without it the program goes on where it is and inPrivateNamespace() stays false.
void enterPrivateNamespace(int argc, char** argv);
bool inPrivateNamespace();

// Moves the test program into a network namespace of its own with the loopback up, so that the
// ports its peers take cannot be taken by anything else on the machine (for peers that cannot
// let the system pick a port at bind time). Call before any thread that uses the network starts.
bool enterPrivateNetwork();

struct processResult {
    bool finished = false;        // false: timed out and killed
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end, feeding it `input` on standard input (then closing it).
processResult run(const QString& program, const QStringList& args, const QByteArray& input = {},
                  int timeoutMs = 30000, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());

// A time that only guards against a hang (never a measure), stretched for a loaded machine: by
// CC_TEST_TIME_FACTOR, 3 by default.
int guardTime(int timeoutMs);

// Spins the event loop until `condition` holds or the guard time (guardTime(timeoutMs)) is up;
// returns the last result.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000);

// The port a stand-in (the gateway, the tunnel service) announces on the first line of its standard
// output, "READY <port>"; 0 when the process ends or the line does not come, or says otherwise.
quint16 readyPort(QProcess& aProcess, int timeoutMs = 10000);

// Asks a process to end (SIGTERM), and kills it when it has not ended within graceMs.
void stopProcess(QProcess& process, int graceMs = 5000);

// What a process writes to standard error, kept so that a failing test shows it: a sanitizer
// report or a start-up failure of the process it checks must never be hidden. Attach once after
// start(), with separate channels (a merged channel is the caller's to read). From then on the
// record reads the channel: standardError() gives what the process wrote so far. The record is
// printed, under aName, when the process ends or is let go while the running test function has
// failed, as soon as it holds a sanitizer report, and at the end of a failed test program for the
// processes still there.
void recordStandardError(QProcess& aProcess, const QString& aName);
QByteArray standardError(QProcess& aProcess);
void showRecordedStandardErrors();
// What the process wrote since the last call, standard output and error together (in the order
// they were read), for a test that reads a process's output as one text.
QByteArray readOutput(QProcess& aProcess);

QByteArray readFile(const QString& path);
bool writeFile(const QString& path, const QByteArray& data, QFileDevice::Permissions perms = {});
// Tells the stand-in provider's running processes that the fault table in `stateDir` was
// written (or removed), by bumping the counter they watch; call it after every such change.
bool providerFaultsWritten(const QString& stateDir);

}

// main() for a test that must run in its own mount namespace (black-box tests of the binary,
// tests that use the fixed system paths).
#define CC_TEST_MAIN_NAMESPACED(TestObject)                      \
    int main(int argc, char** argv)                              \
    {                                                            \
        testsupport::enterPrivateNamespace(argc, argv);          \
        QCoreApplication app(argc, argv);                        \
        TestObject tc;                                           \
        QTEST_SET_MAIN_SOURCE_PATH                               \
        const int failed = QTest::qExec(&tc, argc, argv);        \
        if (failed)                                              \
            testsupport::showRecordedStandardErrors();           \
        return failed;                                           \
    }
