/*
 * Runs the testbed gateway as a child process, fakes a tunnel-service link that accepts commands
 * without ever answering, and logs a session's signals as strings. start() must succeed before
 * port() or url() mean anything. The gateway writes each request it receives into a temporary
 * directory owned by the process object, and requests() reads them back from there. The recorder
 * keeps events as plain strings such as "started" or "state:2", so tests can wait for them and
 * compare them by exact text.
 */
#pragma once

// Test fixture pieces for driving a vpnSession against the stand-in gateway: the gateway
// process, a silent tunnel-service channel and a recorder of the session's signals.

#include "testsupport.h"
#include "tunnelcommandinterface.h"
#include "tunnelioblock.h"
#include "vpnsession.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>

// The stand-in gateway as a child process, recording every request it receives.
class gatewayProcess {
public:
    // Stopping in the destructor means a test that returns early still ends the gateway process.
    ~gatewayProcess() { stop(); }

    // aCert and aKey are file names inside aPkiDir. aExtra is appended after every built-in
    // argument.
    bool start(const QString& aPkiDir, const QStringList& aExtra = {}, const QByteArray& aScenario = {},
               const QString& aCert = QStringLiteral("gateway.pem"), const QString& aKey = QStringLiteral("gateway.key"),
               bool aWithChain = true)
    {
        // The recording directory is the QTemporaryDir, so the recorded requests are deleted
        // together with this object.
        QStringList args{QStringLiteral("--cert"), aPkiDir + QLatin1Char('/') + aCert, QStringLiteral("--key"),
                         aPkiDir + QLatin1Char('/') + aKey, QStringLiteral("--record"), mDir.path()};
        // By default the gateway also presents int-ca.pem from aPkiDir as its chain.
        if (aWithChain)
            args << QStringLiteral("--chain") << aPkiDir + QStringLiteral("/int-ca.pem");
        // A scenario file is written and passed only when scenario bytes are given.
        if (!aScenario.isEmpty()) {
            const QString scenario = mDir.filePath(QStringLiteral("scenario.json"));
            testsupport::writeFile(scenario, aScenario);
            args << QStringLiteral("--scenario") << scenario;
        }
        args << aExtra;
        mProcess.setProgram(testsupport::testbedBinary(QStringLiteral("gateway")));
        mProcess.setArguments(args);
        mProcess.setProcessChannelMode(QProcess::SeparateChannels);
        mProcess.start();
        testsupport::recordStandardError(mProcess, QStringLiteral("gateway"));
        // If the process fails to start within 10 seconds, start() returns false and mPort keeps
        // its previous value.
        if (!mProcess.waitForStarted(10000))
            return false;
        mPort = testsupport::readyPort(mProcess, 15000);
        // Success requires a positive port, read through readyPort within 15 seconds.
        return mPort > 0;
    }

    void stop()
    {
        testsupport::stopProcess(mProcess);
    }

    int port() const { return mPort; }
    QUrl url(const QString& aHost = QStringLiteral("localhost")) const
    {
        return QUrl(QStringLiteral("https://%1:%2").arg(aHost).arg(mPort));
    }

    // Every recorded request, in arrival order.
    QList<QByteArray> requests() const
    {
        QList<QByteArray> result;
        QDir dir(mDir.path());
        // The files are sorted by name, and that order is taken as arrival order.
        for (const QString& name : dir.entryList({QStringLiteral("*.req")}, QDir::Files, QDir::Name))
            result.append(testsupport::readFile(dir.filePath(name)));
        return result;
    }
    QList<QByteArray> requestLines() const
    {
        QList<QByteArray> result;
        // Each request is cut at its first CRLF, for example "GET /x HTTP/1.1". A request with no
        // CRLF is kept whole, because left(-1) returns the entire array.
        for (const QByteArray& request : requests())
            result.append(request.left(request.indexOf("\r\n")));
        return result;
    }

private:
    QTemporaryDir mDir;
    QProcess mProcess;
    int mPort = 0;
};

// A tunnel-service channel that is up and never answers: tunnels wait for their device.
class silentChannel : public tunnelCommandInterface {
    Q_OBJECT
public:
    // The command is deleted at once and the receiver is never called back, so no command ever
    // completes. Ids count up from 1.
    uint executeCommand(tunnelCommand* aCommand, QObject*, const char*) override
    {
        delete aCommand;
        return ++mLastId;
    }
    void putPacketToSend(const QByteArray&) override {}
    // The link always reports up, so the session proceeds as if the tunnel service were reachable.
    bool isLinkUp() override { return true; }

private:
    uint mLastId = 0;
};

// Records the session's signals (and the state at each stateUpdated) in order.
class sessionRecorder : public QObject {
    Q_OBJECT
public:
    explicit sessionRecorder(vpnSession* aSession)
        : mSession(aSession)
    {
        // The state is read when the signal arrives, giving for example "state:3".
        connect(aSession, &vpnSession::stateUpdated, this,
                [this]() { mEvents.append(QStringLiteral("state:%1").arg(int(mSession->getVPNState()))); });
        // This builds one recording slot per event name, capturing the name by value.
        const auto add = [this](const QString& aName) { return [this, aName]() { mEvents.append(aName); }; };
        connect(aSession, &vpnSession::credentialsRequested, this, add(QStringLiteral("credentialsRequested")));
        connect(aSession, &vpnSession::credentialsChangeRequested, this, add(QStringLiteral("credentialsChangeRequested")));
        connect(aSession, &vpnSession::credentialsChangeSuggested, this, add(QStringLiteral("credentialsChangeSuggested")));
        connect(aSession, &vpnSession::credentialsChangeFailed, this, add(QStringLiteral("credentialsChangeFailed")));
        connect(aSession, &vpnSession::certificateRequested, this, add(QStringLiteral("certificateRequested")));
        connect(aSession, &vpnSession::crlDecisionRequested, this, add(QStringLiteral("crlDecisionRequested")));
        connect(aSession, &vpnSession::started, this, add(QStringLiteral("started")));
        connect(aSession, &vpnSession::stopped, this, add(QStringLiteral("stopped")));
        connect(aSession, &vpnSession::otpRequested, this,
                [this](QString aDescription) { mEvents.append(QStringLiteral("otpRequested:") + aDescription); });
        connect(aSession, &vpnSession::clientUpdateNotice, this,
                [this](vpnSession::clientUpdatePolicy aPolicy, QString aVersion, QUrl aUrl) {
                    // For example, policy 1, version "9.0.0-1" and an empty URL give
                    // "clientUpdateNotice:1:9.0.0-1:".
                    mEvents.append(QStringLiteral("clientUpdateNotice:%1:%2:%3").arg(int(aPolicy)).arg(aVersion, aUrl.toString()));
                });
    }

    QStringList events() const { return mEvents; }
    void clear() { mEvents.clear(); }
    int count(const QString& aEvent) const { return mEvents.count(aEvent); }
    // The event must match exactly. The wait gives up after aTimeoutMs, which defaults to 10
    // seconds.
    bool waitFor(const QString& aEvent, int aTimeoutMs = 10000) const
    {
        return testsupport::waitFor([&]() { return mEvents.contains(aEvent); }, aTimeoutMs);
    }

private:
    // The session is not owned, and it is read only inside the stateUpdated handler.
    vpnSession* mSession;
    QStringList mEvents;
};
