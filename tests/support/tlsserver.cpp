#include "tlsserver.h"

#include "testsupport.h"

#include <QRegularExpression>

namespace testsupport {

tlsServer::~tlsServer()
{
    stopProcess(mProcess);
}

bool tlsServer::start(const QString& opensslConfig, const QStringList& arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OPENSSL_CONF"), opensslConfig);
    mProcess.setProcessEnvironment(environment);
    QObject::connect(&mProcess, &QProcess::readyReadStandardOutput, [this] { mOut += mProcess.readAllStandardOutput(); });
    QObject::connect(&mProcess, &QProcess::readyReadStandardError, [this] { mErr += mProcess.readAllStandardError(); });
    // Port 0 lets the system pick a port; with -naccept 1 the server ends after one connection.
    mProcess.start(QStringLiteral("openssl"), QStringList{QStringLiteral("s_server"), QStringLiteral("-accept"),
                                                          QStringLiteral("127.0.0.1:0"), QStringLiteral("-naccept"),
                                                          QStringLiteral("1")}
                                                  + arguments);
    static const QRegularExpression accept(QStringLiteral("ACCEPT 127\\.0\\.0\\.1:(\\d+)"));
    waitFor([&] {
        return accept.match(QString::fromLatin1(mOut)).hasMatch() || mProcess.state() == QProcess::NotRunning;
    }, 30000);
    const auto match = accept.match(QString::fromLatin1(mOut));
    // A port that toUShort() cannot parse, or no match at all, leaves 0, and start() reports
    // failure.
    mPort = match.hasMatch() ? match.captured(1).toUShort() : 0;
    return mPort != 0;
}

QString tlsServer::diagnostics() const
{
    return QString::fromLocal8Bit("--- s_server stdout (end):\n" + mOut.right(1500) + "\n--- s_server stderr (end):\n"
                                  + mErr.right(3000));
}

bool tlsServer::waitForOutput(const QByteArray& text, int timeoutMs)
{
    // Text collected before the call also counts.
    return waitFor([&] { return mOut.contains(text) || mErr.contains(text); }, timeoutMs);
}

}
