/*
 * Drives one VPN session at a time from a console process. It creates the session once the tunnel
 * command channel is up, answers the session's requests for credentials, one-time codes, password
 * changes, revocation decisions and client certificates, and decides whether to relaunch or end
 * when the session stops. Requests arrive as signals, and each prompting request becomes a
 * dialogue run through runDialogue, so prompts never overlap. Each prompt waits inside a nested
 * event loop that stop() and onFinish can break, and dialogues re-check that their session is
 * still mVpnSession after every wait. giveUp keeps the first failure reason as mExitStatus.
 */
#include "sessionhandler.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QRegularExpression>
#include <QSet>
#include <climits>
#include <cstdio>

#include "asyncstdinreader.h"
#include "certificate.h"
#include "consolecertificatesmodel.h"
#include "logger.h"
#include "tunnelcommandinterfacereal.h"

namespace {

// Console output never goes through the journal: prompts must not end up in the log file.
void writeConsole(const QString& aText)
{
    const QByteArray bytes = aText.toUtf8();
    // The UTF-8 bytes go straight to stdout and are flushed at once, so a prompt is visible before
    // the read that waits for its answer begins.
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    fflush(stdout);
}

// Lines queued to the journal by other threads come out before anything is shown or read.
void deliverLoggerEvents()
{
    Logger::deliverPendingMessages();
}

// Texts that come from the gateway are shown without control characters, so a reply cannot
// move the cursor, clear the screen or fake further console lines.
QString withoutControlCharacters(const QString& aText)
{
    QString result;
    result.reserve(aText.size());
    for (const QChar c : aText) {
        // Only Unicode category Cc is dropped, which includes newline, carriage return, tab and
        // escape, so a multi-line reply comes out joined on one line.
        if (c.category() != QChar::Other_Control)
            result.append(c);
    }
    return result;
}

QString certificateTag(const certificate* aCertificate)
{
    // The object's address in hexadecimal after the fixed prefix tells apart certificates with
    // equal subjects in log lines; it changes from run to run.
    return QStringLiteral("CRTx%1 ").arg(quintptr(aCertificate), 0, 16);
}

}

sessionHandler::sessionHandler(sessionConfig& config, QObject* parent)
    : QObject(parent)
    , mConfig(config)
{
    // Each setting that differs from the value compared against here is logged once at debug
    // level; these checks change nothing.
    if (mConfig.keepSession)
        qDebug().noquote() << QStringLiteral("Using non default session keeping mode");
    if (mConfig.operationsTimeout != 150000)
        qDebug().noquote() << QStringLiteral("Using non default (%1ms) value for operations timeout").arg(mConfig.operationsTimeout);
    if (mConfig.connectionsTimeout != 35000)
        qDebug().noquote() << QStringLiteral("Using non default (%1ms) value for connections timeout").arg(mConfig.connectionsTimeout);
    if (mConfig.refreshCount != 5)
        qDebug().noquote() << QStringLiteral("Using non default (%1) value for maximum refresh attempt count").arg(mConfig.refreshCount);
    if (mConfig.refreshInterval != 5000)
        qDebug().noquote() << QStringLiteral("Using non default (%1ms) value for session refresh delay").arg(mConfig.refreshInterval);
    if (mConfig.reconnectInterval != 10)
        qDebug().noquote() << QStringLiteral("Using non default (%1sec) value for session reconnect delay").arg(mConfig.reconnectInterval);
    if (mConfig.dynamicTunnelPingInterval != 25000)
        qDebug().noquote() << QStringLiteral("Using non default (%1ms) value for dynamic tunnel keep-alive exchange interval").arg(mConfig.dynamicTunnelPingInterval);
    if (mConfig.dynamicTunnelPingWatchdogTimeout != 60000)
        qDebug().noquote() << QStringLiteral("Using non default (%1ms) value for maximum keep-alive exchange timeout").arg(mConfig.dynamicTunnelPingWatchdogTimeout);
    if (mConfig.dynamicTunnelForceMTU != 0)
        qDebug().noquote() << QStringLiteral("Using non default (%1 bytes) value for forced tunnel MTU").arg(mConfig.dynamicTunnelForceMTU);
    if (mConfig.dynamicTunnelOverridePrimaryInterface)
        qDebug().noquote() << QStringLiteral("Using non default (true) value for override primary interface");

    // The channel has no Qt parent and is owned through mTunnelCommandInterface; the destructor
    // closes and deletes it after the session.
    auto* channel = new tunnelCommandInterfaceReal();
    mTunnelCommandInterface = channel;
    // Both link signals are connected before open(), so any link signal that open() emits already
    // reaches onTunnelLinkUp or onTunnelLinkDown.
    connect(mTunnelCommandInterface, &tunnelCommandInterface::tunnelServiceLinkUp, this, &sessionHandler::onTunnelLinkUp);
    connect(mTunnelCommandInterface, &tunnelCommandInterface::tunnelServiceLinkDown, this, &sessionHandler::onTunnelLinkDown);
    channel->open();

    // A link-down reported while open() ran must not count: the service gets its reconnect
    // attempts once the event loop runs.
    mInteractiveRequests = false;
    mStopping = false;
    mExitStatus = ExitNormal;

    // The timer counts milliseconds in a signed 32-bit value.
    const uint32_t maxDelaySeconds = uint32_t(INT_MAX / 1000);
    uint32_t delaySeconds = mConfig.reconnectInterval;
    if (delaySeconds > maxDelaySeconds) {
        qWarning().noquote() << QStringLiteral("Session reconnect delay limited to %1sec").arg(maxDelaySeconds);
        delaySeconds = maxDelaySeconds;
    }
    // Example: a reconnectInterval of 10 seconds gives 10000 ms; the cap of INT_MAX / 1000 seconds
    // keeps the product within int.
    mRelaunchTimer.setInterval(int(delaySeconds * 1000));
    // Single-shot: each relaunch is scheduled afresh by onFinish, and only when keepSession is set
    // and no stop is pending.
    mRelaunchTimer.setSingleShot(true);
    connect(&mRelaunchTimer, &QTimer::timeout, this, &sessionHandler::onSessionRelaunch);
}

sessionHandler::~sessionHandler()
{
    // Stopping the timer first keeps onSessionRelaunch from creating a session while the handler
    // is being torn down.
    if (mRelaunchTimer.isActive())
        mRelaunchTimer.stop();
    // A session still alive here would outlive the channel it borrows.
    if (mVpnSession) {
        // Disconnecting first keeps any signal the session emits while it is deleted from reaching
        // onFinish or the other slots of this handler.
        disconnect(mVpnSession, nullptr, this, nullptr);
        delete mVpnSession;
        mVpnSession = nullptr;
    }
    if (mTunnelCommandInterface) {
        disconnect(mTunnelCommandInterface, &tunnelCommandInterface::tunnelServiceLinkUp, this, &sessionHandler::onTunnelLinkUp);
        disconnect(mTunnelCommandInterface, &tunnelCommandInterface::tunnelServiceLinkDown, this, &sessionHandler::onTunnelLinkDown);
        // The cast relies on the constructor having created a tunnelCommandInterfaceReal; close()
        // runs with the link signals already disconnected, so a link-down it causes does not reach
        // onTunnelLinkDown.
        static_cast<tunnelCommandInterfaceReal*>(mTunnelCommandInterface)->close();
        delete mTunnelCommandInterface;
        mTunnelCommandInterface = nullptr;
    }
}

void sessionHandler::start()
{
    qDebug().noquote() << QStringLiteral("Session handler starting");
    if (mStopping) {
        qDebug().noquote() << QStringLiteral("Session handler start ignored, stop already requested");
        return;
    }
    // One session at a time: a second start must not orphan the running one.
    if (mVpnSession)
        return;
    // Choices left by a former session are cleared so the new one asks and chooses afresh; the
    // dialogues copy the configured values in again.
    mIssuerList.clear();
    mCertificate.reset();
    mContainerPin = QString();
    mUsername = QString();
    mPassword = QString();

    // Without a link the session cannot be created, so delayedStart waits for the next link-up
    // instead.
    if (mTunnelCommandInterface->isLinkUp()) {
        createNewVpnSession();
        return;
    }
    qDebug().noquote() << QStringLiteral("Session handler start delayed until tunnel command interface come up");
    // UniqueConnection keeps repeated start() calls made before the link comes up from connecting
    // delayedStart more than once.
    connect(mTunnelCommandInterface, &tunnelCommandInterface::tunnelServiceLinkUp, this, &sessionHandler::delayedStart,
            Qt::UniqueConnection);
}

void sessionHandler::delayedStart()
{
    qDebug().noquote() << QStringLiteral("Session handler starting after delay");
    // It disconnects itself, so only the first link-up starts a session; later link-ups reach only
    // onTunnelLinkUp.
    disconnect(mTunnelCommandInterface, &tunnelCommandInterface::tunnelServiceLinkUp, this, &sessionHandler::delayedStart);
    // A stop, or a session started in the meantime, makes this link-up irrelevant.
    if (mStopping || mVpnSession)
        return;
    createNewVpnSession();
}

void sessionHandler::createNewVpnSession()
{
    // The session has no Qt parent. mVpnSession owns it until onFinish hands it to deleteLater or
    // the destructor deletes it; the channel is only lent to it.
    mVpnSession = new vpnSession(mTunnelCommandInterface, nullptr);
    qInfo().noquote() << QStringLiteral("VPN session created");

    // These settings are applied directly, before the queued start below runs, so the session
    // starts with them.
    mVpnSession->setTimeout(int(mConfig.operationsTimeout));
    mVpnSession->setConnectionsTimeout(mConfig.connectionsTimeout);
    mVpnSession->setMaxRefreshCount(mConfig.refreshCount);
    mVpnSession->setRefreshInterval(mConfig.refreshInterval);
    mVpnSession->setDynTunPingInterval(mConfig.dynamicTunnelPingInterval);
    mVpnSession->setDynTunPingWatchdogTimeout(mConfig.dynamicTunnelPingWatchdogTimeout);
    mVpnSession->setDynTunForceMTU(mConfig.dynamicTunnelForceMTU);
    mVpnSession->setDynTunOverridePrimaryInterface(mConfig.dynamicTunnelOverridePrimaryInterface);

    // Request signals are queued, so each dialogue starts from the event loop and not inside the
    // session's emit; its nested event loop then never runs within the session's own call stack.
    connect(mVpnSession, &vpnSession::credentialsRequested, this, &sessionHandler::onCredentialsRequested, Qt::QueuedConnection);
    connect(mVpnSession, &vpnSession::certificateRequested, this, &sessionHandler::onCertificateRequested, Qt::QueuedConnection);
    connect(mVpnSession, &vpnSession::otpRequested, this, &sessionHandler::onOtpRequested, Qt::QueuedConnection);
    connect(mVpnSession, &vpnSession::crlDecisionRequested, this, &sessionHandler::onCrlDecisionRequested, Qt::QueuedConnection);
    connect(mVpnSession, &vpnSession::credentialsChangeRequested, this, &sessionHandler::onPasswordChangeInitiate, Qt::QueuedConnection);
    connect(mVpnSession, &vpnSession::credentialsChangeSuggested, this, &sessionHandler::onPasswordChangeSuggested, Qt::QueuedConnection);
    connect(mVpnSession, &vpnSession::credentialsChangeFailed, this,
            [] { qCritical().noquote() << tr("Password hasn't been changed."); }, Qt::QueuedConnection);
    // The notice and state updates use direct connections: they only log and never prompt.
    connect(mVpnSession, &vpnSession::clientUpdateNotice, this, &sessionHandler::onClientUpdateNotice);
    connect(mVpnSession, &vpnSession::stateUpdated, this, &sessionHandler::onUpdateStatus);

    // Logs the state of the fresh session at once, before any change of state is signalled.
    onUpdateStatus();

    // setGatewayUrl and start are both queued to the same receiver, so they run in the order
    // posted and the URL is set before the session starts.
    QMetaObject::invokeMethod(mVpnSession, "setGatewayUrl", Qt::QueuedConnection, Q_ARG(QUrl, mConfig.url));
    // This is connected before the queued start runs, so even a session that stops at once reaches
    // onFinish.
    connect(mVpnSession, &vpnSession::stopped, this, &sessionHandler::onFinish);
    QMetaObject::invokeMethod(mVpnSession, "start", Qt::QueuedConnection);
}

void sessionHandler::onUpdateStatus()
{
    // These static locals are shared by every session in the process: a new session whose first
    // state equals the last one logged prints no line.
    static int prevStatus = 0;
    static bool prevHasWarning = false;

    if (!mVpnSession)
        return;
    const int state = int(mVpnSession->getVPNState());
    const bool hasWarning = mVpnSession->hasSecurityWarning();
    if (state != prevStatus) {
        QString line = vpnSession::getVPNStateString(vpnSession::state(state));
        if (hasWarning && !prevHasWarning)
            line += QStringLiteral(" (with security warning)");
        qInfo().noquote() << line;
        // The warning is taken as shown only with a state line: the session raises it in the
        // middle of a handshake, without a change of state, and would otherwise never show it.
        prevHasWarning = hasWarning;
    }
    prevStatus = state;
}

void sessionHandler::onFinish()
{
    // A late stop announcement of an earlier session must not release the current one.
    if (auto* finished = qobject_cast<vpnSession*>(sender()); finished && finished != mVpnSession)
        return;
    if (!mVpnSession)
        return;

    qInfo().noquote() << QStringLiteral("VPN session finished");
    // Read before the session is released; when no relaunch follows, the errors decide the exit
    // status below.
    const bool endedWithErrors = !mVpnSession->getErrors().isEmpty();
    // After the disconnect no further signal of the finished session reaches these slots. Because
    // mVpnSession becomes null at once, isCurrent fails for every dialogue still open for it.
    disconnect(mVpnSession, nullptr, this, nullptr);
    mVpnSession->deleteLater();
    mVpnSession = nullptr;
    // A prompt still waiting for this session has nobody left to answer.
    if (mInteractionLoop)
        mInteractionLoop->quit();

    // Relaunch happens only when keeping is configured and no stop was requested. A stop, whether
    // from a signal or from endForLoginImpossible, always ends the run here.
    if (mConfig.keepSession && !mStopping) {
        qDebug().noquote() << QStringLiteral("Keeping of VPN session requesting, scheduling relaunch");
        // The next session gets its own chance: why this one ended no longer decides the exit status.
        mExitStatus = ExitNormal;
        mRelaunchTimer.start();
        return;
    }
    // A session that ended in order (for example after a password change) is a normal end.
    if (endedWithErrors)
        giveUp(ExitSessionFailed);
    // Queued: what the session announced just before it stopped (a refused password change,
    // say) is still waiting in the event queue and must be handled before the main loop ends.
    QMetaObject::invokeMethod(this, &sessionHandler::stopped, Qt::QueuedConnection);
}

void sessionHandler::onSessionRelaunch()
{
    // A session still present means a start already happened; that session is kept and this
    // relaunch is dropped.
    if (mVpnSession) {
        qCritical().noquote() << QStringLiteral("Unable to perform scheduled relaunch of VPN session, other session already present");
        return;
    }
    if (mStopping)
        return;
    qDebug().noquote() << QStringLiteral("Scheduled relaunch of VPN session");
    // Certificate, PIN and credentials are cleared, so every prompt comes back and the certificate
    // offered last time may be offered again without counting as refused; the issuer list is kept.
    mCertificate.reset();
    mContainerPin = QString();
    mUsername = QString();
    mPassword = QString();
    mExtraAuthOtp = QString();
    createNewVpnSession();
}

void sessionHandler::stop()
{
    qDebug().noquote() << QStringLiteral("Session handler stopping");
    // Set first: dialogues, prompt loops and relaunches all check mStopping, and giveUp ignores
    // any later reason.
    mStopping = true;
    // Quitting breaks a waiting prompt, and readConsoleLine then finds mStopping set and returns
    // Abandoned.
    if (mInteractionLoop && mInteractionLoop->isRunning())
        mInteractionLoop->quit();
    // Queued dialogues are dropped, since they would only find mStopping set.
    mPendingDialogues.clear();
    if (mRelaunchTimer.isActive())
        mRelaunchTimer.stop();
    if (mVpnSession) {
        // Only a request to the session: the handler ends through onFinish once the session
        // reports that it stopped.
        QMetaObject::invokeMethod(mVpnSession, "stop", Qt::QueuedConnection);
        return;
    }
    // With no session to wait for, the event loop is left directly.
    QCoreApplication::quit();
}

void sessionHandler::onTunnelLinkUp()
{
    qDebug().noquote() << QStringLiteral("Tunnel service connection online");
}

void sessionHandler::onTunnelLinkDown()
{
    // Recorded first, so the exit status names the lost tunnel service even if the session later
    // ends with errors.
    giveUp(ExitTunnelServiceUnreachable);
    if (mVpnSession) {
        // Only the session is stopped here and mStopping stays false, so with keepSession set
        // onFinish schedules a relaunch and resets the exit status.
        QMetaObject::invokeMethod(mVpnSession, "stop", Qt::QueuedConnection);
        return;
    }
    stop();
}

void sessionHandler::giveUp(exitStatus aStatus)
{
    // The first reason wins; a stop already requested (a signal) is an orderly end.
    if (!mStopping && mExitStatus == ExitNormal)
        mExitStatus = aStatus;
}

void sessionHandler::invokeSessionStop(vpnSession* aSession)
{
    // A null session is ignored.
    if (aSession)
        QMetaObject::invokeMethod(aSession, "stop", Qt::QueuedConnection);
}

void sessionHandler::endForLoginImpossible(const QString& aText)
{
    qCritical().noquote() << aText;
    giveUp(ExitLoginImpossible);
    // Ends the whole handler and not just the session: stop() sets mStopping, so no relaunch
    // follows even with keepSession.
    stop();
}

void sessionHandler::stopSessionForLoginImpossible(vpnSession* aSession, const QString& aText)
{
    qCritical().noquote() << aText;
    giveUp(ExitLoginImpossible);
    // Only the session is stopped and the handler stays up, so with keepSession set onFinish
    // schedules a relaunch and clears the reason recorded here.
    invokeSessionStop(aSession);
}

vpnSession* sessionHandler::requestingSession() const
{
    // sender() is set only while a slot runs for a signal. A direct call, or a signal from any
    // session other than mVpnSession, gives null, so stale requests are dropped.
    auto* session = qobject_cast<vpnSession*>(sender());
    if (!session || session != mVpnSession)
        return nullptr;
    return session;
}

bool sessionHandler::isCurrent(const QPointer<vpnSession>& aSession) const
{
    // The QPointer turns null once the session object is deleted, and the comparison fails as soon
    // as onFinish clears mVpnSession, whichever comes first.
    return !aSession.isNull() && aSession.data() == mVpnSession;
}

void sessionHandler::runDialogue(const std::function<void()>& aDialogue)
{
    // Dialogues run one at a time. A request that arrives while a prompt's nested event loop runs
    // is queued, instead of starting a second prompt on the same console.
    if (mDialogueOpen) {
        mPendingDialogues.append(aDialogue);
        return;
    }
    mDialogueOpen = true;
    aDialogue();
    mDialogueOpen = false;
    if (!mPendingDialogues.isEmpty())
        QMetaObject::invokeMethod(this, &sessionHandler::runNextDialogue, Qt::QueuedConnection);
}

void sessionHandler::runNextDialogue()
{
    // If a dialogue is already open, or stop() has cleared the list, this queued call does
    // nothing; the open dialogue queues the next one itself when it ends.
    if (mDialogueOpen || mPendingDialogues.isEmpty())
        return;
    runDialogue(mPendingDialogues.takeFirst());
}

sessionHandler::promptOutcome sessionHandler::readConsoleLine(const QString& aPrompt, bool aEchoOff,
                                                              const QPointer<vpnSession>& aSession, QString& aLine)
{
    deliverLoggerEvents();
    // Echo goes off before the prompt shows, so nothing typed in answer to it is echoed. A
    // request left over from an abandoned prompt keeps its own echo setting: the terminal
    // must not echo a secret typed into this one either way.
    if (aEchoOff)
        setStdinEcho(false);
    if (!aPrompt.isEmpty())
        writeConsole(aPrompt);

    AsyncStdinReader* reader = AsyncStdinReader::globalInstance();
    // readLine starts a read that completes later; completion is signalled by lineRead and read
    // back through mReading, mReadFailed and mLine.
    reader->readLine(aEchoOff);

    QEventLoop loop;
    // mInteractionLoop lets stop() and onFinish quit this loop while it waits.
    mInteractionLoop = &loop;
    const QMetaObject::Connection connection = connect(reader, &AsyncStdinReader::lineRead, &loop, &QEventLoop::quit);
    // exec() is repeated because stop() or onFinish can quit the loop as well as lineRead; only
    // the condition decides whether the wait is over.
    while (reader->mReading && !mStopping && isCurrent(aSession))
        loop.exec();
    disconnect(connection);
    mInteractionLoop = nullptr;
    if (aEchoOff)
        setStdinEcho(true);

    // Order of checks: an unfinished read gives Abandoned, a failed read wins over a stop, and
    // only a completed read for the still-current session gives Line.
    if (reader->mReading)
        return promptOutcome::Abandoned;
    if (reader->mReadFailed)
        return promptOutcome::ReadFailed;
    if (mStopping || !isCurrent(aSession))
        return promptOutcome::Abandoned;
    aLine = reader->mLine;
    return promptOutcome::Line;
}

bool sessionHandler::askUntilNotEmpty(const QPointer<vpnSession>& aSession, const QString& aPrompt,
                                      const QString& aEmptyText, const QString& aReadFailedText, bool aEchoOff,
                                      bool aRepeatPrompt, QString& aAnswer)
{
    QString prompt = aPrompt;
    for (;;) {
        QString line;
        switch (readConsoleLine(prompt, aEchoOff, aSession, line)) {
        case promptOutcome::ReadFailed:
            // A failed read ends the whole handler through endForLoginImpossible, not just this
            // prompt.
            endForLoginImpossible(aReadFailedText);
            return false;
        case promptOutcome::Abandoned:
            return false;
        case promptOutcome::Line:
            break;
        }
        // An empty line never counts as an answer: the loop ends only with a non-empty line, a
        // read failure or an abandoned prompt.
        if (!line.isEmpty()) {
            aAnswer = line;
            return true;
        }
        deliverLoggerEvents();
        writeConsole(aEmptyText);
        // With aRepeatPrompt false the caller has already written the question, so before the next
        // read only the empty-answer text is shown.
        prompt = aRepeatPrompt ? aPrompt : QString();
    }
}

// ---- credentials ---------------------------------------------------------------------------

bool sessionHandler::askMissingCredential(const QPointer<vpnSession>& aSession, bool aWanted, QString& aField,
                                          const QString& aPrompt, const QString& aEmptyText,
                                          const QString& aReadFailedText, bool aEchoOff)
{
    // Nothing is asked when the field is not requested or is already non-null, for example copied
    // from the configuration; an empty but non-null value would count as present.
    if (!aWanted || !aField.isNull() || mStopping)
        return true;
    QString answer;
    if (!askUntilNotEmpty(aSession, aPrompt, aEmptyText, aReadFailedText, aEchoOff, true, answer))
        return false;
    aField = answer;
    return true;
}

void sessionHandler::onCredentialsRequested()
{
    QPointer<vpnSession> session = requestingSession();
    if (!session)
        return;
    runDialogue([this, session] { credentialsDialogue(session); });
}

void sessionHandler::credentialsDialogue(const QPointer<vpnSession>& aSession)
{
    if (!isCurrent(aSession))
        return;
    const int requested = aSession->getRequestedCredentialsTypes();
    const bool wantsUserOrPassword = requested & (vpnSession::Username | vpnSession::Password);
    const bool wantsOtp = requested & (vpnSession::OTPPIN | vpnSession::OTP);
    // An empty configured value becomes a null string, so askMissingCredential treats it as
    // missing and the completeness check below as absent.
    const QString configuredUsername = mConfig.username.isEmpty() ? QString() : mConfig.username;
    const QString configuredPassword = mConfig.password.isEmpty() ? QString() : mConfig.password;

    // If the configured username and password were already set by an earlier request of this
    // session and are asked for again without any OTP, they were refused, and sending them again
    // would loop. Typed values differ from the null configured ones, so for them this test fails
    // and they are asked for again.
    if (wantsUserOrPassword && !wantsOtp && !mUsername.isNull() && mUsername == configuredUsername
        && !mPassword.isNull() && mPassword == configuredPassword) {
        endForLoginImpossible(tr("Supplied username/password combination has been tried... stopping"));
        return;
    }

    // Stored values are replaced by the configured ones on each request, so values typed last time
    // are asked for again.
    mUsername = configuredUsername;
    mPassword = configuredPassword;

    if (mInteractiveRequests) {
        deliverLoggerEvents();
        if (!askMissingCredential(aSession, requested & vpnSession::Username, mUsername,
                                  tr("Please enter username for authentication:\n"),
                                  tr("Username can't be empty. Try again:\n"),
                                  tr("Error while interactively read username... stopping"), false))
            return;
        // Cleared on each interactive request, so every request gets a freshly typed PIN and code.
        mOtpPin = QString();
        mOtp = QString();
        if (!askMissingCredential(aSession, requested & vpnSession::Password, mPassword,
                                  tr("Please enter password for authentication:\n"),
                                  tr("Password can't be empty. Try again:\n"),
                                  tr("Error while interactively read password... stopping"), true))
            return;
        if (!askMissingCredential(aSession, requested & vpnSession::OTPPIN, mOtpPin,
                                  tr("Please enter OTP PIN for authentication:\n"),
                                  tr("OTP PIN can't be empty. Try again:\n"),
                                  tr("Error while interactively read password... stopping"), true))
            return;
        if (!askMissingCredential(aSession, requested & vpnSession::OTP, mOtp,
                                  tr("Please enter OTP for authentication:\n"),
                                  tr("OTP can't be empty. Try again:\n"),
                                  tr("Error while interactively read password... stopping"), true))
            return;
    }
    // The prompts run a nested event loop, so the session may have finished while they waited.
    if (!isCurrent(aSession))
        return;

    // Complete when every requested field is non-null. Example: Username and Password requested,
    // no interactive input, only a username configured: mPassword stays null, so the session is
    // stopped below.
    const bool complete = (!(requested & vpnSession::Username) || !mUsername.isNull())
        && (!(requested & vpnSession::Password) || !mPassword.isNull())
        && (!(requested & vpnSession::OTPPIN) || !mOtpPin.isNull())
        && (!(requested & vpnSession::OTP) || !mOtp.isNull());
    if (complete) {
        qInfo().noquote() << tr("Authenticate with supplied username/password");
        // All four strings are passed even when not requested; any field never filled arrives as a
        // null string.
        QMetaObject::invokeMethod(aSession.data(), "setCredentialsAuth", Qt::QueuedConnection, Q_ARG(QString, mUsername),
                                  Q_ARG(QString, mPassword), Q_ARG(QString, mOtpPin), Q_ARG(QString, mOtp));
        return;
    }
    stopSessionForLoginImpossible(aSession.data(), tr("Credentials auth requested, while no credentials was specified... stopping"));
}

// ---- one-time password of the extra authentication -------------------------------------------

void sessionHandler::onOtpRequested(QString aDescription)
{
    QPointer<vpnSession> session = requestingSession();
    if (!session)
        return;
    runDialogue([this, session, aDescription] { otpDialogue(session, aDescription); });
}

void sessionHandler::otpDialogue(const QPointer<vpnSession>& aSession, const QString& aDescription)
{
    if (!isCurrent(aSession))
        return;
    // Without interactive input there is no source for the code, so the session is stopped.
    if (!mInteractiveRequests) {
        stopSessionForLoginImpossible(aSession.data(), tr("OTP auth requested, but intaractive input not allowed... stopping"));
        return;
    }
    if (mStopping)
        return;
    // Cleared before prompting, so a code from an earlier request is not kept if this prompt is
    // abandoned.
    mExtraAuthOtp = QString();
    deliverLoggerEvents();
    // Echo goes off before the description is written; readConsoleLine turns it off again for its
    // own read and back on after it.
    setStdinEcho(false);
    writeConsole(tr("Please enter OTP (") + withoutControlCharacters(aDescription.trimmed()) + tr("):\n"));

    QString answer;
    // No prompt is passed and aRepeatPrompt is false, since the line above already asked; an empty
    // answer prints only the retry text.
    if (!askUntilNotEmpty(aSession, QString(), tr("OTP code can't be empty. Try again:\n"),
                          tr("Error while interactively read OTP... stopping"), true, false, answer))
        return;
    mExtraAuthOtp = answer;
    QMetaObject::invokeMethod(aSession.data(), "setOTPAuth", Qt::QueuedConnection, Q_ARG(QString, mExtraAuthOtp));
}

// ---- password change ------------------------------------------------------------------------

void sessionHandler::onPasswordChangeInitiate()
{
    QPointer<vpnSession> session = requestingSession();
    if (!session)
        return;
    runDialogue([this, session] { passwordChangeDialogue(session); });
}

void sessionHandler::passwordChangeDialogue(const QPointer<vpnSession>& aSession)
{
    if (!isCurrent(aSession))
        return;
    // The account is named by the username this session's credentials dialogue stored; without one
    // the change cannot be sent.
    if (mUsername.isEmpty()) {
        endForLoginImpossible(tr("Password change initiated but current session missed username"));
        return;
    }
    if (!mInteractiveRequests) {
        endForLoginImpossible(tr("Password change requested but skipped as current session is non interactive"));
        return;
    }

    const QString emptyText = tr("Password can't be empty. Try again:\n");
    QString currentPassword;
    if (mStopping
        || !askUntilNotEmpty(aSession, tr("Please enter current password for authentication:\n"), emptyText,
                             tr("Error while interactively read current password... stopping"), true, true,
                             currentPassword))
        return;
    // Repeats until both new entries match; a mismatch logs an error and asks for both again,
    // keeping the current password.
    for (;;) {
        QString newPassword;
        QString confirmation;
        if (mStopping
            || !askUntilNotEmpty(aSession, tr("Please enter a new password to change:\n"), emptyText,
                                 tr("Error while interactively read new password... stopping"), true, true, newPassword))
            return;
        if (mStopping
            || !askUntilNotEmpty(aSession, tr("Please enter a new password (confirmation) to change:\n"), emptyText,
                                 tr("Error while interactively read new password... stopping"), true, true,
                                 confirmation))
            return;
        if (newPassword == confirmation) {
            // The current password is sent as typed here, not taken from mPassword.
            QMetaObject::invokeMethod(aSession.data(), "setNewPassword", Qt::QueuedConnection, Q_ARG(QString, mUsername),
                                      Q_ARG(QString, currentPassword), Q_ARG(QString, newPassword));
            return;
        }
        qCritical().noquote() << tr("Entered new password does not match");
    }
}

void sessionHandler::onPasswordChangeSuggested()
{
    QPointer<vpnSession> session = requestingSession();
    if (!session)
        return;
    runDialogue([this, session] { passwordChangeSuggestedDialogue(session); });
}

void sessionHandler::passwordChangeSuggestedDialogue(const QPointer<vpnSession>& aSession)
{
    if (!isCurrent(aSession))
        return;
    // Without interactive input the suggestion is skipped and the session is told to start again.
    if (!mInteractiveRequests) {
        qCritical().noquote() << tr("Password change suggested but skipped as current session is non interactive");
        QMetaObject::invokeMethod(aSession.data(), &vpnSession::start, Qt::QueuedConnection);
        return;
    }
    qCritical().noquote() << tr("Your password will expire soon. Update it if ready.");
    QString answer;
    // Echo stays on, since this answer is not secret.
    switch (readConsoleLine(tr("Please enter 'Yes' if you want to update your current or hit Enter to skip:\n"), false,
                            aSession, answer)) {
    case promptOutcome::ReadFailed:
        endForLoginImpossible(tr("Error while interactively read decision on password change... stopping"));
        return;
    case promptOutcome::Abandoned:
        return;
    case promptOutcome::Line:
        break;
    }
    // Yes in any casing is accepted; anything else, including an empty line, skips the change.
    if (answer.compare(QStringLiteral("Yes"), Qt::CaseInsensitive) == 0) {
        // Called directly, inside the dialogue already open, so no other dialogue runs between the
        // question and the password prompts.
        passwordChangeDialogue(aSession);
        return;
    }
    QMetaObject::invokeMethod(aSession.data(), &vpnSession::start, Qt::QueuedConnection);
}

// ---- revocation-check decision ----------------------------------------------------------------

void sessionHandler::onCrlDecisionRequested()
{
    // This handler does not go through runDialogue: it never prompts and only applies
    // mConfig.ignoreCrlErrors.
    vpnSession* session = requestingSession();
    if (!session)
        return;
    if (!mConfig.ignoreCrlErrors) {
        stopSessionForLoginImpossible(session, tr("Crl errors are not ignored... stopping"));
        return;
    }
    const QSharedPointer<certificate> peerCertificate = session->getPeerCertificate();
    if (peerCertificate.isNull() || peerCertificate->isNull()) {
        stopSessionForLoginImpossible(session, tr("Crl errors can't be ignored as gateway certificate is missing... stopping"));
        return;
    }
    qInfo().noquote() << tr("Crl errors ignored as requested... continue");
    // The SHA-1 digest of the gateway certificate is what the session is told to exempt from
    // revocation errors.
    const QByteArray sha1 = peerCertificate->digest(QCryptographicHash::Sha1);
    QMetaObject::invokeMethod(session, "addCertToIgnoreCrlErrors", Qt::QueuedConnection, Q_ARG(QByteArray, sha1));
}

// ---- client update notice ---------------------------------------------------------------------

void sessionHandler::onClientUpdateNotice(vpnSession::clientUpdatePolicy aPolicy, QString aSuggestedMinimalVersion,
                                          QUrl aUpdateUrl)
{
    // A notice from any session other than the current one is ignored.
    if (!requestingSession())
        return;
    const QString running = QCoreApplication::applicationVersion();
    // The filtered copy is for display; the comparison below uses the raw value.
    const QString suggested = withoutControlCharacters(aSuggestedMinimalVersion);

    // Both versions must start with major.minor.patch-build. If either fails to match, no
    // comparison is made and the notice is shown.
    static const QRegularExpression versionPattern(QStringLiteral("^(\\d+)\\.(\\d+)\\.(\\d+)-(\\d+)"));
    const QRegularExpressionMatch runningMatch = versionPattern.match(running);
    const QRegularExpressionMatch suggestedMatch = versionPattern.match(aSuggestedMinimalVersion);
    if (runningMatch.hasMatch() && suggestedMatch.hasMatch()) {
        int order = 0;
        // Compares the fields as integers, stopping at the first difference. Example: running
        // 2.3.1-5 and suggested 2.4.0-1: majors equal, minor 4 > 3 gives order 1, so the notice is
        // shown; a suggested 2.3.1-5 gives 0 and is ignored.
        for (int i = 1; i <= 4 && order == 0; ++i) {
            const int r = runningMatch.captured(i).toInt();
            const int s = suggestedMatch.captured(i).toInt();
            order = s < r ? -1 : (s > r ? 1 : 0);
        }
        if (order < 0) {
            qDebug().noquote() << QStringLiteral("Ignoring request to show update notice as suggested update version (")
                    + suggested + QStringLiteral(") is lower than running version (") + running + QStringLiteral(")");
            return;
        }
        if (order == 0) {
            qDebug().noquote() << QStringLiteral("Ignoring request to show update notice as suggested update version (")
                    + suggested + QStringLiteral(") is equal to running version (") + running + QStringLiteral(")");
            return;
        }
    }

    // The URL is appended only when valid, with control characters removed.
    const QString ending = aUpdateUrl.isValid()
        ? QStringLiteral("\nGet update instructions from %1").arg(withoutControlCharacters(aUpdateUrl.toDisplayString()))
        : QString();
    // A required update makes login impossible; the session itself is not stopped here.
    if (aPolicy == vpnSession::UpdateRequired)
        giveUp(ExitLoginImpossible);
    switch (aPolicy) {
    case vpnSession::UpdateRequired:
        if (aSuggestedMinimalVersion.isEmpty())
            qCritical().noquote() << QStringLiteral("Gateway demands a newer version of Kavri VPN Client. Current version is %1").arg(running) + ending;
        else
            qCritical().noquote() << QStringLiteral("Gateway demands at least %1 version of Kavri VPN Client. Current version is %2").arg(suggested, running) + ending;
        break;
    case vpnSession::UpdateSuggested:
        if (aSuggestedMinimalVersion.isEmpty())
            qInfo().noquote() << QStringLiteral("Gateway suggests update to a newer version of Kavri VPN Client. Current version is %1").arg(running) + ending;
        else
            qInfo().noquote() << QStringLiteral("Gateway suggests update to %1 version of Kavri VPN Client. Current version is %2").arg(suggested, running) + ending;
        break;
    // Other policies produce no message.
    default:
        break;
    }
}

// ---- client certificate -----------------------------------------------------------------------

void sessionHandler::onCertificateRequested()
{
    QPointer<vpnSession> session = requestingSession();
    if (!session)
        return;
    runDialogue([this, session] { certificateDialogue(session); });
}

void sessionHandler::certificateDialogue(const QPointer<vpnSession>& aSession)
{
    if (!isCurrent(aSession) || mStopping)
        return;
    consoleCertificatesModel* model = consoleCertificatesModel::globalInstance();

    // candidates starts empty, so with no selector configured or no model available the session is
    // stopped below for lack of a certificate.
    QSet<QSharedPointer<certificate>> candidates;
    bool anySelector = false;
    // Each configured selector narrows the set: the first one replaces candidates and later ones
    // intersect with it. Example: path finds {A, B} and SHA-1 finds {B, C}, leaving {B}. An empty
    // result from any selector leaves the set empty.
    auto take = [&](const QSet<QSharedPointer<certificate>>& aFound, const QString& aHeading, const QString& aNone) {
        if (aFound.isEmpty()) {
            qCritical().noquote() << aNone;
        } else {
            QString text = aHeading;
            for (const QSharedPointer<certificate>& found : aFound)
                text += certificateTag(found.data()) + found->getSubjectText() + QStringLiteral("\n");
            qDebug().noquote() << text;
        }
        if (!anySelector)
            candidates = aFound;
        else
            candidates.intersect(aFound);
        anySelector = true;
    };
    if (model) {
        if (!mConfig.certificateContainerPath.isEmpty()) {
            QString path = mConfig.certificateContainerPath;
            take(model->findCertificatesByContainerPath(path), QStringLiteral("Certificates acquired by container path:\n"),
                 QStringLiteral("No certificates acquired by container path\n"));
        }
        if (!mConfig.certificateSha1.isEmpty()) {
            QByteArray sha1 = mConfig.certificateSha1;
            take(model->findCertificatesBySHA1(sha1), QStringLiteral("Certificates acquired by SHA1 hash:\n"),
                 QStringLiteral("No certificates acquired by SHA1 hash\n"));
        }
        if (!mConfig.certificateCommonName.isEmpty()) {
            QString name = mConfig.certificateCommonName;
            take(model->findCertificatesByCommonName(name), QStringLiteral("Certificates acquired by Common Name:\n"),
                 QStringLiteral("No certificates acquired by Common Name\n"));
        }
    }

    // An empty issuer list from the gateway leaves the one stored earlier in place.
    const QList<QByteArray> issuers = aSession->getPeerIssuerList();
    if (!issuers.isEmpty())
        mIssuerList = issuers;

    // Certificates not in StateValid are removed before counting, so an invalid duplicate does not
    // make the choice ambiguous.
    for (auto it = candidates.begin(); it != candidates.end();) {
        if ((*it)->getState() != certificate::StateValid) {
            qDebug().noquote() << QStringLiteral("Removed certificate (") + certificateTag(it->data())
                    + (*it)->getSubjectText() + QStringLiteral(") as not valid");
            it = candidates.erase(it);
        } else {
            ++it;
        }
    }

    if (candidates.isEmpty()) {
        stopSessionForLoginImpossible(aSession.data(), tr("Certificate auth requested, while no matching certificate found... stopping"));
        return;
    }
    // Exactly one valid candidate must remain; there is no prompt to choose among several.
    if (candidates.size() > 1) {
        stopSessionForLoginImpossible(aSession.data(), tr("Certificate auth requested, but more than one matching certificate found... stopping"));
        return;
    }
    const QSharedPointer<certificate> chosen = *candidates.begin();
    // mCertificate still holds the certificate offered earlier in this session, reset by start()
    // and by a relaunch; a second request for the same one means the gateway refused it.
    if (chosen.data() == mCertificate.data()) {
        stopSessionForLoginImpossible(aSession.data(), tr("Certificate auth requested and found certificate was rejected by peer... stopping"));
        return;
    }
    mCertificate = chosen;
    if (mCertificate->isNull()) {
        stopSessionForLoginImpossible(aSession.data(), tr("Certificate auth requested, while no correct matching certificate found... stopping"));
        return;
    }

    // A container that needs no PIN is cached with the current mContainerPin. Failures are only
    // logged, and the isContainerCached check below decides.
    if (!mCertificate->isContainerPinRequired()) {
        switch (mCertificate->cacheContainer(mContainerPin)) {
        case certificate::ContainerWrongPin:
            qCritical().noquote() << tr("PIN code required on unprotected continer. Container wasn't cached");
            break;
        case certificate::ContainerAccessFailed:
            qCritical().noquote() << tr("Container access failed. Container wasn't cached");
            break;
        case certificate::ContainerCachingFailed:
            qCritical().noquote() << tr("Unspecified error during container caching. Container wasn't cached");
            break;
        default:
            break;
        }
    } else {
        // The configured PIN is tried once, first; after that the user is asked as long as input
        // is interactive. Example: wrong configured PIN, no interactive input: the first pass
        // fails, the second has no PIN and furtherAttempt false, so the loop ends uncached and the
        // session is stopped.
        bool configuredPinUsed = false;
        for (;;) {
            if (mStopping)
                break;
            bool furtherAttempt = false;
            if (!mConfig.certificateContainerPIN.isNull() && !configuredPinUsed) {
                mContainerPin = mConfig.certificateContainerPIN;
                configuredPinUsed = true;
                furtherAttempt = true;
            } else {
                mContainerPin = QString();
                furtherAttempt = mInteractiveRequests;
                if (mInteractiveRequests) {
                    // Pending events, such as queued log lines or a stop, are handled before the
                    // prompt is written.
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 0);
                    QString line;
                    const QString prompt =
                        tr("Please enter PIN code for choosed authentication certificate key container (")
                        + QString::fromUtf8(mCertificate->getContainerName()) + tr("):\n");
                    const promptOutcome outcome = readConsoleLine(prompt, true, aSession, line);
                    // A read failure stops the handler, and mStopping then makes the check below
                    // return.
                    if (outcome == promptOutcome::ReadFailed) {
                        endForLoginImpossible(tr("Error while interactively read PIN code... stopping"));
                    } else if (outcome == promptOutcome::Line) {
                        mContainerPin = line;
                    }
                }
            }
            // An abandoned prompt leaves mContainerPin null. A prompt is abandoned only on a stop
            // or when its session is no longer current, so this check always ends the dialogue in
            // that case.
            if (mStopping || !isCurrent(aSession))
                return;
            if (!mContainerPin.isNull()) {
                const auto result = mCertificate->cacheContainer(mContainerPin);
                deliverLoggerEvents();
                if (result == certificate::ContainerCached)
                    break;
                if (result == certificate::ContainerWrongPin)
                    writeConsole(tr("Incorrect PIN code entered. Try again:\n"));
                else if (result == certificate::ContainerAccessFailed)
                    writeConsole(tr("Access failed. Try again:\n"));
                else
                    writeConsole(tr("Unspecified PIN code error. Try again:\n"));
                // Cleared so a refused PIN is not kept as the PIN of this session.
                mContainerPin = QString();
            }
            if (!furtherAttempt)
                break;
        }
    }

    if (!isCurrent(aSession))
        return;
    // Every path that leaves the PIN handling without a cached container ends here.
    if (!mCertificate->isContainerCached()) {
        stopSessionForLoginImpossible(aSession.data(), tr("Certificate auth requested but none supplied... stopping"));
        return;
    }
    qInfo().noquote() << tr("Authenticate with specified certificate");
    // Queued like the other answers, so the session handles it after this dialogue has returned.
    QMetaObject::invokeMethod(aSession.data(), "setCertificateAuth", Qt::QueuedConnection,
                              Q_ARG(sharedCertificate, mCertificate));
}
