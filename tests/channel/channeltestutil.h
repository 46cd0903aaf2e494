#pragma once

// Helpers of the channel tests: blocks written byte by byte from the documented layout (never
// through the codec under test), a log capture, and a response receiver.

#include "tunnelioblock.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtEndian>
#include <utility>

namespace wirebytes {

inline QByteArray u32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

inline QByteArray str(const QString& s)
{
    if (s.isNull())
        return u32(0xFFFFFFFFu);
    QByteArray b = u32(quint32(s.size() * 2));
    for (QChar c : s) {
        b += char(c.unicode() >> 8);
        b += char(c.unicode() & 0xFF);
    }
    return b;
}

// A variant: type id, null flag 0, value bytes.
inline QByteArray var(quint32 typeId, const QByteArray& value)
{
    return u32(typeId) + QByteArray(1, '\0') + value;
}

inline QByteArray varUInt(quint32 v) { return var(3, u32(v)); }
inline QByteArray varInt(qint32 v) { return var(2, u32(quint32(v))); }
inline QByteArray varBool(bool v) { return var(1, QByteArray(1, v ? '\1' : '\0')); }
inline QByteArray varString(const QString& s) { return var(10, str(s)); }
inline QByteArray varBytes(const QByteArray& b) { return var(12, u32(quint32(b.size())) + b); }
inline QByteArray varStringList(const QStringList& l)
{
    QByteArray b = u32(quint32(l.size()));
    for (const QString& s : l)
        b += str(s);
    return var(11, b);
}
// Entries must be given in ascending key order, as the framework writes them.
inline QByteArray varMap(const QList<std::pair<QString, QByteArray> >& entries)
{
    QByteArray b = u32(quint32(entries.size()));
    for (const auto& e : entries)
        b += str(e.first) + e.second;
    return var(8, b);
}

inline QByteArray block(qint8 blockClass, qint8 type, const QList<std::pair<QString, QByteArray> >& props = {})
{
    QByteArray b;
    b += char(blockClass);
    b += char(type);
    for (const auto& p : props)
        b += str(p.first) + p.second;
    return b;
}

inline QByteArray frameWithLength(qint64 length, const QByteArray& body)
{
    QByteArray b(8, '\0');
    qToLittleEndian(length, b.data());
    return b + body;
}

inline QByteArray frame(const QByteArray& body)
{
    return frameWithLength(body.size(), body);
}

inline QByteArray packetFrame(const QByteArray& packet)
{
    return frame(block(2, 1, {{QStringLiteral("PacketBody"), varBytes(packet)}}));
}

inline QByteArray responseFrame(quint32 id, qint8 type = 1)
{
    return frame(block(1, type, {{QStringLiteral("CommandId"), varUInt(id)}}));
}

}

// Collects every log line while alive (and passes them on to the previous handler).
class logCapture {
public:
    logCapture();
    ~logCapture();
    QStringList lines(QtMsgType type) const;
    int count(QtMsgType type, const QString& text) const;  // lines that start with text
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message);
    QtMessageHandler mPrevious;
};

// Receives responses by method name, the way the tunnels do, and owns them.
class responseSink : public QObject {
    Q_OBJECT
public:
    QList<std::pair<uint, int> > received;  // (CommandId, response type)
    QList<bool> hadCommandId;

    Q_INVOKABLE void onResponse(tunnelResponse* aResponse);
};
