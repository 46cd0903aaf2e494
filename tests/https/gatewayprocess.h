#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

// The stand-in gateway (testbed/gateway) run as a child process for one test.
class gatewayProcess {
public:
    ~gatewayProcess();
    // Starts the gateway with these arguments (plus --port 0 unless given) and waits for its
    // READY line; false when it did not come up.
    bool start(const QStringList& aArguments);
    void stop();
    quint16 port() const { return mPort; }
    // Stops the gateway and gives all it wrote to standard error: only its end guarantees that no
    // line (a second "accepted", say) is still on its way through the pipe.
    QByteArray errorOutput();
    // Waits until the running gateway has written aText to standard error.
    bool waitForErrorOutput(const QByteArray& aText);

    // Runs tests/pki/make-pki.sh into aDir; true on success.
    static bool makePki(const QString& aDir);
    // A self-signed certificate (by default for localhost/127.0.0.1) that no CA vouches for.
    static bool makeSelfSigned(const QString& aCertFile, const QString& aKeyFile, const QString& aName = QStringLiteral("localhost"));
    // The contents of aDir's files with the given suffix, in name order.
    static QList<QByteArray> recorded(const QString& aDir, const QString& aSuffix = QStringLiteral("req"));

private:
    QProcess mProcess;
    quint16 mPort = 0;
};
