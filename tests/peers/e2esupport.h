#pragma once

// End-to-end runs of the real binaries: the stand-in gateway, the stand-in tunnel service,
// nginx and console_client as child processes of one test, inside the test's private mount
// namespace (CC_TEST_MAIN_NAMESPACED), with the test PKI and the gateway's CA trusted by the
// client's file storage.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace e2e {

// The test PKI (tests/pki/make-pki.sh), made once per test program under /tmp/pki; the
// gateway's CA goes into root's CA bundles of the file storage. False when either fails.
bool preparePki();
QString pki(const QString& aFile);

// One child process with its output gathered as it comes. Killed (SIGKILL) when destroyed.
class child {
public:
    explicit child(const QString& aName) : mName(aName) {}
    ~child();
    bool start(const QString& aProgram, const QStringList& aArguments, QProcess::ProcessChannelMode aMode = QProcess::SeparateChannels);
    // Waits until the output (standard output or error) contains aText; false at timeout or exit.
    bool waitOutput(const QByteArray& aText, int aTimeoutMs = 15000);
    // Waits for the end of the process; false when it is still running after aTimeoutMs.
    bool waitEnd(int aTimeoutMs = 20000);
    void signal(int aSignal);
    void write(const QByteArray& aBytes);
    // How often aText occurs in the output so far.
    int count(const QByteArray& aText);
    void kill();
    bool running() const;
    qint64 pid() const;
    int exitCode() const { return mProcess.exitCode(); }
    bool crashed() const { return mProcess.exitStatus() == QProcess::CrashExit; }
    QByteArray out();
    QByteArray err();
    QString name() const { return mName; }

private:
    void collect();
    QString mName;
    QProcess mProcess;
    QByteArray mOut;
    QByteArray mErr;
    bool mMerged = false;
};

// The stand-in gateway with the test PKI's gateway certificate; `port` from its READY line.
struct gateway {
    child process{QStringLiteral("gateway")};
    quint16 port = 0;
    bool start(const QStringList& aExtraArguments = {});
};

// nginx in front of the stand-in gateway, configured by tests/tools/gost-nginx in `dir` (its
// options are the arguments here); `process` is nginx's master process.
struct nginx {
    child process{QStringLiteral("nginx")};
    QString dir;
    // Writes the configuration and starts nginx. True once a worker serves; false when nginx
    // ended instead (its port taken meanwhile, say) or the configuration was not written.
    bool start(const QString& aDir, const QStringList& aArguments);
    // Rewrites the configuration and has the running nginx take it (SIGHUP). True once a worker
    // of the new configuration started; false when nginx refused it or ended. Connections that
    // the old workers carry (a tunnel) stay with them until they close.
    bool reload(const QStringList& aArguments);
    QByteArray errorLog() const;
    QByteArray accessLog() const;
    // Graceful stop (SIGQUIT); false when nginx is still running after aTimeoutMs.
    bool stop(int aTimeoutMs = 10000);
};

// The stand-in tunnel service on its default socket.
struct tunnelService {
    child process{QStringLiteral("tunnel-service")};
    bool start(const QStringList& aArguments = {});
};

// console_client with its journal in aJournal, output merged, most verbose console.
struct client {
    child process{QStringLiteral("console_client")};
    QString journal;
    bool start(const QStringList& aArguments, const QString& aJournal = QStringLiteral("/tmp/journal.log"));
    QByteArray journalText() const;
};

// The configuration document a gateway serves, with a tunnel whose RemoteURI points at
// aHost:aPort (for a proxy in front of the gateway), granted from now for eight hours.
QByteArray configDocument(const QString& aHost, quint16 aPort, const QString& aTunnelPath = QStringLiteral("/tunnel"));

// An IPv4 ICMP echo request with valid checksums, and the hex line the tunnel service's
// --inject-file takes.
QByteArray icmpEchoRequest(const QByteArray& aSrc, const QByteArray& aDst, quint16 aId, quint16 aSeq, int aPayloadSize = 32);

// The packet bodies the client sent to the tunnel service, from its --record file.
QList<QByteArray> recordedPackets(const QString& aRecordFile);
// The command type names the tunnel service received, in order (OpenTun, ConfigureTun, ...).
QStringList recordedCommands(const QString& aRecordFile);
// True when aPacket is an ICMP echo reply from aSrc with this id and sequence number.
bool isEchoReply(const QByteArray& aPacket, const QByteArray& aSrc, quint16 aId, quint16 aSeq);
// Waits until the tunnel service's --record file holds such a reply; false when none came in time.
bool waitEchoReply(const QString& aRecordFile, const QByteArray& aSrc, quint16 aId, quint16 aSeq, int aTimeoutMs = 15000);

// Writes the configuration file the client reads with -c; aKeys are "key=value" lines.
bool writeIni(const QString& aPath, const QStringList& aKeys);

// A free TCP port on 127.0.0.1 (bound and released).
quint16 freePort();

// Secrets a run must never show: each that occurs in aText, by name. Empty values are skipped.
QStringList secretsIn(const QByteArray& aText, const QList<QPair<QString, QByteArray>>& aSecrets);

// The "nginxauth" cookie values the gateway handed out, from its request record directory
// (replies are not recorded, so they come from the Cookie headers of later requests).
QList<QByteArray> cookiesSeen(const QString& aRecordDir);

}
