#pragma once

// `openssl s_server` as a peer nobody here wrote: on a port the system picks, for one connection,
// with the OpenSSL configuration given (the GOST engine is loaded through it).

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace testsupport {

class tlsServer {
public:
    ~tlsServer();

    bool start(const QString& opensslConfig, const QStringList& arguments);
    quint16 port() const { return mPort; }
    // What the server printed: the client's plaintext and its own messages.
    const QByteArray& out() const { return mOut; }
    QString diagnostics() const;
    // Standard input: data for the client, or a command ("q\n" closes, "r\n" renegotiates).
    void write(const QByteArray& data) { mProcess.write(data); }
    // Waits for a text on either output (certificate checks are reported on stderr).
    bool waitForOutput(const QByteArray& text, int timeoutMs = 60000);
    QProcess& process() { return mProcess; }

private:
    QProcess mProcess;
    QByteArray mOut;
    QByteArray mErr;
    quint16 mPort = 0;
};

}
