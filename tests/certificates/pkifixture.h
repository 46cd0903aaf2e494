#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include "certificate.h"
#include "testsupport.h"

// The test PKI of tests/pki/make-pki.sh, generated once per test program into a temporary
// directory, and a capture of the log lines the code under test writes.
namespace pkifixture {

inline QString generate(QTemporaryDir& aDir)
{
    if (!aDir.isValid())
        return QString();
    const QString script = testsupport::sourceDir() + QStringLiteral("/tests/pki/make-pki.sh");
    testsupport::processResult result = testsupport::run(QStringLiteral("bash"), {script, aDir.path()}, {}, 600000);
    if (!result.finished || result.exitCode != 0) {
        qWarning("make-pki.sh failed: %s", result.err.constData());
        return QString();
    }
    return aDir.path();
}

inline QByteArray read(const QString& aDir, const QString& aName)
{
    QFile file(aDir + QLatin1Char('/') + aName);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(aName));
    return file.readAll();
}

// A certificate of the test PKI, loaded the way a storage loads one from a file.
inline sharedCertificate loadCertificate(const QString& aDir, const QString& aName)
{
    sharedCertificate cert(new certificate(nullptr));
    cert->mOrigin = QStringLiteral("file://") + aDir + QLatin1Char('/') + aName;
    cert->loadFromDER(read(aDir, aName));
    return cert;
}

// Keeps the certificate-debug dumps out of the test output; other messages go on as before.
inline void quietDebugMessages()
{
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler([](QtMsgType aType, const QMessageLogContext& aContext, const QString& aMsg) {
        if (aType != QtDebugMsg && previous)
            previous(aType, aContext, aMsg);
    });
}

// Collects every message while installed.
class logCapture
{
public:
    logCapture() { sInstance = this; mPrevious = qInstallMessageHandler(&logCapture::handler); }
    ~logCapture() { qInstallMessageHandler(mPrevious); sInstance = nullptr; }

    QStringList lines(QtMsgType aType) const
    {
        QMutexLocker lock(&mLock);
        QStringList out;
        for (const auto& entry : mEntries)
            if (entry.first == aType)
                out.append(entry.second);
        return out;
    }
    QStringList all() const
    {
        QMutexLocker lock(&mLock);
        QStringList out;
        for (const auto& entry : mEntries)
            out.append(entry.second);
        return out;
    }
    int count(const QString& aText) const
    {
        QMutexLocker lock(&mLock);
        int n = 0;
        for (const auto& entry : mEntries)
            n += entry.second.contains(aText) ? 1 : 0;
        return n;
    }
    void clear()
    {
        QMutexLocker lock(&mLock);
        mEntries.clear();
    }

private:
    static void handler(QtMsgType aType, const QMessageLogContext&, const QString& aMsg)
    {
        if (!sInstance)
            return;
        QMutexLocker lock(&sInstance->mLock);
        sInstance->mEntries.append(qMakePair(aType, aMsg));
    }

    static inline logCapture* sInstance = nullptr;
    QtMessageHandler mPrevious = nullptr;
    mutable QMutex mLock;
    QList<QPair<QtMsgType, QString>> mEntries;
};

}
