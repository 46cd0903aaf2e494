#pragma once

#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects every log message of the process (type and text) while it is installed, and passes
// each on to the handler that was there before.
class logCapture {
public:
    logCapture()
    {
        sInstance = this;
        mPrevious = qInstallMessageHandler(&logCapture::handler);
    }
    ~logCapture()
    {
        qInstallMessageHandler(mPrevious);
        sInstance = nullptr;
    }

    void clear()
    {
        QMutexLocker locker(&mMutex);
        mMessages.clear();
    }
    QList<QPair<QtMsgType, QString>> messages()
    {
        QMutexLocker locker(&mMutex);
        return mMessages;
    }
    // The texts, without the session tag ("  Vx" and 16 hexadecimal digits and a blank) when
    // a text starts with one.
    QStringList texts()
    {
        QStringList result;
        for (const auto& message : messages())
            result.append(untagged(message.second));
        return result;
    }
    int count(const QString& aText) { return texts().count(aText); }
    bool contains(const QString& aText) { return texts().contains(aText); }

    static QString untagged(const QString& aText)
    {
        if (aText.startsWith(QLatin1String("  Vx")) && aText.size() >= 21 && aText.at(20) == QLatin1Char(' '))
            return aText.mid(21);
        return aText;
    }

private:
    static void handler(QtMsgType aType, const QMessageLogContext& aContext, const QString& aText)
    {
        if (sInstance) {
            {
                QMutexLocker locker(&sInstance->mMutex);
                sInstance->mMessages.append({aType, aText});
            }
            if (sInstance->mPrevious)
                sInstance->mPrevious(aType, aContext, aText);
        }
    }

    static inline logCapture* sInstance = nullptr;
    QtMessageHandler mPrevious = nullptr;
    QMutex mMutex;
    QList<QPair<QtMsgType, QString>> mMessages;
};
