#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <cstdint>
#include <functional>

#include "vpnsession.h"

class certificate;
class tunnelCommandInterface;

// The console session driver: creates, feeds, relaunches and stops VPN sessions.
class sessionHandler : public QObject {
    Q_OBJECT
public:
    // The settings record filled by main from the command line and console_client.ini.
    struct sessionConfig {
        QUrl url;
        QString username;
        QString password;
        QString certificateCommonName;
        QByteArray certificateSha1;
        QString certificateContainerPath;
        QString certificateContainerPIN;
        bool ignoreCrlErrors = false;
        bool keepSession = false;
        uint32_t operationsTimeout = 0;
        uint32_t connectionsTimeout = 0;
        uint16_t refreshCount = 0;
        uint32_t refreshInterval = 0;
        uint32_t reconnectInterval = 0;
        uint32_t dynamicTunnelPingInterval = 0;
        uint32_t dynamicTunnelPingWatchdogTimeout = 0;
        uint16_t dynamicTunnelForceMTU = 0;
        bool dynamicTunnelOverridePrimaryInterface = false;
    };

    // Why the client ended, as the process exit status. 1 is taken by argument errors.
    enum exitStatus {
        ExitNormal = 0,                    // stopped by signal, or nothing went wrong
        ExitLoginImpossible = 2,           // login refused, or impossible without interaction
        ExitTunnelServiceUnreachable = 3,  // the tunnel service could not be reached or went away
        ExitSessionFailed = 4,             // the session ended by itself and keeping is off
        ExitStoragesError = 5              // the certificate storages failed to start
    };

    sessionHandler(sessionConfig& config, QObject* parent = nullptr);
    ~sessionHandler() override;

    void createNewVpnSession();

    // The exit status the client should end with; ExitNormal unless the driver gave up.
    int getExitStatus() const { return mExitStatus; }

    // Missing values may be asked on the console; set by application() after construction.
    bool mInteractiveRequests = false;

signals:
    void stopped();

public slots:
    void start();
    void stop();
    void onTunnelLinkUp();
    void onTunnelLinkDown();
    void onFinish();
    void onCredentialsRequested();
    void onCertificateRequested();
    void onOtpRequested(QString aDescription);
    void onCrlDecisionRequested();
    void onPasswordChangeInitiate();
    void onPasswordChangeSuggested();
    void onClientUpdateNotice(vpnSession::clientUpdatePolicy aPolicy, QString aSuggestedMinimalVersion, QUrl aUpdateUrl);

private slots:
    void delayedStart();
    void onUpdateStatus();
    void onSessionRelaunch();
    void runNextDialogue();

private:
    enum class promptOutcome { Line, ReadFailed, Abandoned };

    vpnSession* requestingSession() const;
    void runDialogue(const std::function<void()>& aDialogue);
    promptOutcome readConsoleLine(const QString& aPrompt, bool aEchoOff, const QPointer<vpnSession>& aSession,
                                  QString& aLine);
    bool askUntilNotEmpty(const QPointer<vpnSession>& aSession, const QString& aPrompt, const QString& aEmptyText,
                          const QString& aReadFailedText, bool aEchoOff, bool aRepeatPrompt, QString& aAnswer);
    // Asks on the console for one credential the gateway wants and the configuration left out
    // (nothing when it is not wanted, already given, or the client stops); false when the
    // dialogue ends without an answer.
    bool askMissingCredential(const QPointer<vpnSession>& aSession, bool aWanted, QString& aField, const QString& aPrompt,
                              const QString& aEmptyText, const QString& aReadFailedText, bool aEchoOff);
    bool isCurrent(const QPointer<vpnSession>& aSession) const;
    void giveUp(exitStatus aStatus);
    void invokeSessionStop(vpnSession* aSession);
    // The login cannot succeed: the critical line, the exit status, and the end of the client
    // (endForLoginImpossible) or of the session (stopSessionForLoginImpossible).
    void endForLoginImpossible(const QString& aText);
    void stopSessionForLoginImpossible(vpnSession* aSession, const QString& aText);

    void credentialsDialogue(const QPointer<vpnSession>& aSession);
    void otpDialogue(const QPointer<vpnSession>& aSession, const QString& aDescription);
    void passwordChangeDialogue(const QPointer<vpnSession>& aSession);
    void passwordChangeSuggestedDialogue(const QPointer<vpnSession>& aSession);
    void certificateDialogue(const QPointer<vpnSession>& aSession);

    // Every member is initialised here: the channel may report a link-down while the
    // constructor is still opening it.
    sessionConfig mConfig;
    tunnelCommandInterface* mTunnelCommandInterface = nullptr;
    vpnSession* mVpnSession = nullptr;
    bool mStopping = false;
    // The nested loop of the prompt that waits for a console line; null while none waits.
    QEventLoop* mInteractionLoop = nullptr;
    QTimer mRelaunchTimer;
    QString mUsername;
    QString mPassword;
    QString mOtpPin;
    QString mOtp;
    QString mExtraAuthOtp;
    QList<QByteArray> mIssuerList;
    QSharedPointer<certificate> mCertificate;
    QString mContainerPin;

    int mExitStatus = ExitNormal;
    // One dialogue at a time: requests that arrive while one is open wait here, in order.
    bool mDialogueOpen = false;
    QList<std::function<void()>> mPendingDialogues;
};
