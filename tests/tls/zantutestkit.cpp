/*
 * Runs a zantu handle over a local TCP socket for tests, and adds helpers that count traced calls,
 * build filler data and format hex. open passes this object as the user pointer, so the static
 * callbacks reach the socket, the tuning fields and the counters. connectTo must succeed before
 * handshake, reads or writes. drive, readAtLeast and writeAll retry zantu calls inside
 * testsupport::waitFor and flush the socket, so bytes the write callback queued actually leave.
 */
#include "zantutestkit.h"

namespace zantutest {

zantuClient::zantuClient() = default;

zantuClient::~zantuClient()
{
    // Called with whatever handle holds, including nullptr when open failed.
    zantu_close(handle);
}

bool zantuClient::open()
{
    handle = zantu_open(this, &readCallback, &writeCallback);
    if (handle)
        zantu_set_cert_cb(handle, &certificateCallback);
    return handle != nullptr;
}

bool zantuClient::connectTo(quint16 port)
{
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return testsupport::waitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 30000);
}

int zantuClient::drive(const std::function<int()>& step, int timeoutMs)
{
    int result = -1;
    testsupport::waitFor([&] {
        // Flushing before each step sends what the previous attempt queued, so the peer can answer
        // before the step is retried.
        socket.flush();
        result = step();
        return result >= 0;
    }, timeoutMs);
    socket.flush();
    return result;
}

int zantuClient::readAtLeast(int size, int timeoutMs)
{
    char buffer[4096];
    int result = -1;
    testsupport::waitFor([&] {
        // Everything that has arrived is taken in one pass: a callback that says "not now"
        // while bytes wait is only a pause.
        for (int spins = 0; spins < 1000000; ++spins) {
            // The loop stops at an end (0), at a negative result with the socket empty, or once
            // size is reached; with size 10, reads of 6 and 6 leave 12 bytes.
            result = zantu_read(handle, buffer, sizeof buffer);
            if (result > 0)
                plaintext.append(buffer, result);
            else if (result == 0 || socket.bytesAvailable() == 0)
                break;
            if (plaintext.size() >= size)
                break;
        }
        socket.flush();
        return plaintext.size() >= size || result == 0;
    }, timeoutMs);
    return result;
}

bool zantuClient::writeAll(const QByteArray& data, int timeoutMs)
{
    int offset = 0;
    testsupport::waitFor([&] {
        while (offset < data.size()) {
            const int length = data.size() - offset;
            // 16384 is the largest TLS record plaintext, so a longer offer spans more than one
            // record.
            if (length > 16384)
                writeCallsWithMore++;
            lastWrite = zantu_write(handle, data.constData() + offset, length);
            socket.flush();
            // A result of 0 ends the wait for good, while a negative one leaves it to waitFor to
            // retry.
            if (lastWrite <= 0)
                break;
            offset += lastWrite;
        }
        return offset == data.size() || lastWrite == 0;
    }, timeoutMs);
    return offset == data.size();
}

QString zantuClient::describe() const
{
    return QStringLiteral("state %1, last error %2").arg(hex(zantu_state(handle)), hex(zantu_last_error()));
}

int zantuClient::readCallback(void* user, void* buffer, int length)
{
    auto* self = static_cast<zantuClient*>(user);
    self->readCalls++;
    if (self->blockEveryOtherRead) {
        // The flag toggles, so the first call returns -1 and the second reads.
        self->mSkipNextRead = !self->mSkipNextRead;
        if (self->mSkipNextRead)
            return -1;
    }
    if (self->socket.bytesAvailable() == 0)
        return self->socket.state() == QAbstractSocket::ConnectedState ? -1 : 0;
    const int want = self->readChunk > 0 ? std::min(self->readChunk, length) : length;
    const qint64 got = self->socket.read(static_cast<char*>(buffer), want);
    // A socket read of 0 or an error becomes "not now".
    return got > 0 ? static_cast<int>(got) : -1;
}

int zantuClient::writeCallback(void* user, const void* bytes, int length)
{
    auto* self = static_cast<zantuClient*>(user);
    self->writeCalls++;
    if (self->writeBlocksLeft > 0) {
        self->writeBlocksLeft--;
        return -1;
    }
    if (self->socket.state() != QAbstractSocket::ConnectedState)
        return 0;
    const int count = self->writeChunk > 0 ? std::min(self->writeChunk, length) : length;
    self->socket.write(static_cast<const char*>(bytes), count);
    // sent records exactly the bytes handed to the socket.
    self->sent.append(static_cast<const char*>(bytes), count);
    return count;
}

int zantuClient::certificateCallback(void* user)
{
    auto* self = static_cast<zantuClient*>(user);
    self->certificateRequests++;
    self->issuersAtRequest.clear();
    const unsigned char* names[64];
    uint32_t lengths[64];
    // Passed in as the array capacity and returned as the number of names filled.
    uint64_t count = 64;
    if (zantu_get_issuerlist(self->handle, names, lengths, &count)) {
        for (uint64_t i = 0; i < count; ++i)
            self->issuersAtRequest.append(QByteArray(reinterpret_cast<const char*>(names[i]), lengths[i]));
    }
    return self->certificateAnswer;
}

int traced(const QString& traceFile, const char* function)
{
    return testsupport::readFile(traceFile).count(QByteArray("{\"function\":\"") + function + "\"");
}

QByteArray payload(int size, char tag)
{
    QByteArray data;
    data.reserve(size);
    // Size 7 with tag 'a' builds "a0\na1\na2\n" and truncates it to "a0\na1\na".
    for (int i = 0; data.size() < size; ++i)
        data += tag + QByteArray::number(i) + '\n';
    data.truncate(size);
    return data;
}

QString hex(uint32_t value)
{
    return QStringLiteral("0x%1").arg(value, 0, 16);
}

}
