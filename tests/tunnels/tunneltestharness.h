#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

// Stand-ins and log capture shared by the tunnel tests.
namespace tunneltest {

// Every message the code under test logs, as "<level letter> <text>"; cleared by clearLog().
void installLogCapture();
QStringList& logLines();
void clearLog();
bool logContains(const QString& aText);
int logCount(const QString& aText);

// The test PKI (tests/pki/make-pki.sh), generated once into aDir.
bool makePki(const QString& aDir);

// The stand-in gateway on 127.0.0.1 (or aListen); started and ready, or an empty pointer.
struct gateway {
    QProcess process;
    quint16 port = 0;
    QString recordDir;
    ~gateway();
    bool start(const QString& aPkiDir, const QString& aRecordDir, const QJsonObject& aScenario,
               const QStringList& aEndpointArguments = {}, const QStringList& aExtraArguments = {});
    // Logs in as the default user and returns the session cookie value.
    QByteArray login(const QString& aPkiDir);
    QByteArray tunnelRequest(int aNumber) const;
    QByteArray tunnelPackets(int aNumber) const;
    QString errors();
};

// The stand-in tunnel service on "/tmp/vodedorozozuve" in scripted mode, recording to a file.
struct tunnelService {
    QProcess process;
    QString recordFile;
    ~tunnelService();
    bool start(const QString& aRecordFile, const QStringList& aArguments = {});
    void stop();
    // The recorded blocks received from the client, in order.
    QList<QJsonObject> blocks() const;
    // The type names of the recorded commands, in order.
    QStringList commands() const;
    QList<QJsonObject> packets() const;
};

// An IPv4 ICMP echo request from aSource to aDestination, with valid checksums.
QByteArray icmpEcho(const QByteArray& aSource, const QByteArray& aDestination, quint16 aSequence);

}
