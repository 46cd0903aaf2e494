/*
 * While a logCapture lives, every Qt log message is stored in one mutex-guarded list shared by the
 * whole process and also passed on to the handler that was installed before it. Tests then read
 * the list filtered by message type. responseSink records each response's CommandId and type, then
 * deletes the response.
 */
#include "channeltestutil.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex gLogMutex;
QList<std::pair<QtMsgType, QString> > gLogLines;
QtMessageHandler gPreviousHandler = nullptr;
}

logCapture::logCapture()
{
    clear();
    mPrevious = qInstallMessageHandler(&logCapture::handler);
    // The static handler has no object to reach mPrevious through, so the previous handler is also
    // kept in a global.
    gPreviousHandler = mPrevious;
}

logCapture::~logCapture()
{
    qInstallMessageHandler(mPrevious);
}

void logCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        QMutexLocker lock(&gLogMutex);
        gLogLines.append({type, message});
    }
    // Forwarding happens after the lock is released, so a previous handler that logs again cannot
    // block on the mutex.
    if (gPreviousHandler)
        gPreviousHandler(type, context, message);
}

QStringList logCapture::lines(QtMsgType type) const
{
    QMutexLocker lock(&gLogMutex);
    QStringList result;
    for (const auto& l : gLogLines)
        if (l.first == type)
            result << l.second;
    return result;
}

int logCapture::count(QtMsgType type, const QString& text) const
{
    int n = 0;
    for (const QString& l : lines(type))
        if (l.startsWith(text))
            ++n;
    return n;
}

void logCapture::clear()
{
    QMutexLocker lock(&gLogMutex);
    gLogLines.clear();
}

void responseSink::onResponse(tunnelResponse* aResponse)
{
    bool ok = false;
    // When the property is missing or not convertible, ok stays false and id is 0, and
    // hadCommandId records that miss.
    const uint id = aResponse->getProperty(QStringLiteral("CommandId")).toUInt(&ok);
    received.append({id, int(aResponse->getType())});
    hadCommandId.append(ok);
    delete aResponse;
}
