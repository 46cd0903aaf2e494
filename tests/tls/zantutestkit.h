#pragma once

// What the zantu layer's tests share: a real `openssl s_server` with the GOST engine, a zantu
// handle over a real TCP socket with transport callbacks that can be made to trickle, block or
// fail, and the stand-in provider's call trace.

#include "testsupport.h"
#include "tlsserver.h"
#include "zantu.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

#include <functional>

namespace zantutest {

using testsupport::tlsServer;

// A zantu handle over a QTcpSocket, driven from the event loop so that the server's pipes keep
// flowing while the client waits.
class zantuClient {
public:
    zantuClient();
    ~zantuClient();

    // How the callbacks treat the transport.
    int readChunk = 0;               // most bytes one read callback hands over; 0: all it may
    bool blockEveryOtherRead = false; // every other read callback says "not now"
    int writeChunk = 0;              // most bytes one write callback takes; 0: all
    int writeBlocksLeft = 0;         // that many write callbacks say "not now"
    int certificateAnswer = 1;       // what the certificate callback returns

    int readCalls = 0;
    int writeCalls = 0;
    int certificateRequests = 0;
    QList<QByteArray> issuersAtRequest; // the issuer list as the certificate callback saw it
    QByteArray sent;                    // every encrypted byte the handle wrote

    ZANTU* handle = nullptr;
    QTcpSocket socket;

    bool open();
    bool connectTo(quint16 port);
    // Runs `step` until it gives a result that is not "would block" (waiting for the socket in
    // between); returns that result, or the last negative one when the time is up.
    int drive(const std::function<int()>& step, int timeoutMs = 60000);
    int handshake() { return drive([this] { return zantu_connect(handle); }); }
    // Reads plaintext until `size` bytes arrived, the handle reports an end (0) or the time is
    // up; the bytes are appended to `plaintext`, the last zantu_read result is returned.
    int readAtLeast(int size, int timeoutMs = 120000);
    // zantu_write until all bytes are taken; false on a failure, with `lastWrite` its result.
    bool writeAll(const QByteArray& data, int timeoutMs = 120000);

    QByteArray plaintext;
    int lastWrite = 0;
    int writeCallsWithMore = 0; // zantu_write calls that were offered more than one record

    QString describe() const; // state word and last error, for failure messages

private:
    static int readCallback(void* user, void* buffer, int length);
    static int writeCallback(void* user, const void* bytes, int length);
    static int certificateCallback(void* user);
    bool mSkipNextRead = false;
};

// A handle that is closed however the test ends.
struct handleGuard {
    ZANTU* handle;
    ~handleGuard() { zantu_close(handle); }
};

// The stand-in provider's call trace: how often a function was called.
int traced(const QString& traceFile, const char* function);

// Deterministic filler that shows where bytes went missing or were repeated.
QByteArray payload(int size, char tag);

QString hex(uint32_t value);

}
