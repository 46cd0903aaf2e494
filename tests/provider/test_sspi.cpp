// The stand-in provider's Schannel package, driven the way a Schannel client drives it (whole
// records in, tokens out, in-place decryption), against a real `openssl s_server` with the
// GOST engine.

#include "sspi.h"
#include "testsupport.h"
#include "tlsserver.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <dlfcn.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>

using namespace standin::sspi;

namespace {

// Formats a status as "0x" plus eight zero-padded hex digits, so 0x12 prints as 0x00000012.
// QCOMPARE failures then show codes in the usual form.
QString hexStatus(SECURITY_STATUS status)
{
    return QStringLiteral("0x%1").arg(static_cast<uint32_t>(status), 8, 16, QLatin1Char('0'));
}

// Size of the first whole TLS record in `bytes`, or 0 while it is not complete.
int firstRecordSize(const QByteArray& bytes)
{
    // A TLS record header is one type byte, two version bytes and a two-byte big-endian length.
    // For example, header bytes 17 03 03 00 20 give a length of 32, so the record is whole once 37
    // bytes are held.
    if (bytes.size() < 5)
        return 0;
    const int length = (static_cast<uint8_t>(bytes[3]) << 8) | static_cast<uint8_t>(bytes[4]);
    return bytes.size() >= 5 + length ? 5 + length : 0;
}

// Counts the bytes still needed before the first record is whole: 3 bytes held means 2 header
// bytes missing, and a header saying 32 with 20 bytes held means 37 - 20 = 17. It is meant for
// input without a whole record; otherwise the result is zero or negative.
int missingForFirstRecord(const QByteArray& bytes)
{
    if (bytes.size() < 5)
        return 5 - bytes.size();
    const int length = (static_cast<uint8_t>(bytes[3]) << 8) | static_cast<uint8_t>(bytes[4]);
    return 5 + length - bytes.size();
}

// Copies at most kCipherInfoNameLength UTF-16 units and stops at the first NUL, so a full
// fixed-size name array still gives a bounded string.
QString wide(const WCHAR* text)
{
    QString out;
    for (int i = 0; i < kCipherInfoNameLength && text[i]; ++i)
        out += QChar(static_cast<char16_t>(text[i]));
    return out;
}

using testsupport::tlsServer;

// A Schannel-style client over a QTcpSocket: everything is driven from the event loop, so the
// server's output pipe keeps flowing while the client waits.
class schannelClient {
public:
    // All calls go through the given function table, which must outlive the client.
    explicit schannelClient(PSecurityFunctionTableA table)
        : t(table)
    {
    }
    // Only what was successfully made is released, and the context is deleted before the
    // credentials it was made with.
    ~schannelClient()
    {
        if (haveContext)
            t->DeleteSecurityContext(&context);
        if (haveCredentials)
            t->FreeCredentialsHandle(&credentials);
    }

    // Earlier credentials are freed first, so a replacement mid-handshake does not leave them
    // behind. haveCredentials becomes true only on kOk, which keeps the destructor to live
    // handles.
    SECURITY_STATUS acquire(SCHANNEL_CRED* cred)
    {
        if (haveCredentials)
            t->FreeCredentialsHandle(&credentials);
        haveCredentials = false;
        // The package name sits in a writable array because AcquireCredentialsHandleA takes a
        // non-const char pointer.
        char package[] = "Default TLS SSP";
        const SECURITY_STATUS status =
            t->AcquireCredentialsHandleA(nullptr, package, kCredOutbound, nullptr, cred, nullptr, nullptr,
                                         &credentials, nullptr);
        haveCredentials = status == kOk;
        return status;
    }

    // Credentials without a certificate.
    SECURITY_STATUS acquirePlain(DWORD flags = 0)
    {
        // The struct is zero-initialised, so cCreds is 0 and paCred null: credentials without a
        // certificate.
        SCHANNEL_CRED cred{};
        cred.dwVersion = kSchannelCredVersion;
        cred.dwFlags = flags;
        return acquire(&cred);
    }

    // The handshake's first call, without a context or input: its token goes to `out`.
    SECURITY_STATUS startHandshake(SecBufferDesc* out, ULONG request = kRequest, const char* target = nullptr,
                                   ULONG* attributes = nullptr)
    {
        // A null target gives an empty QByteArray, and then no name is passed at all.
        QByteArray name(target);
        ULONG returned = 0;
        // There is no context and no input, and the new handle goes to context. haveContext is set
        // for any non-error status, so the destructor deletes it.
        const SECURITY_STATUS status =
            t->InitializeSecurityContextA(&credentials, nullptr, target ? name.data() : nullptr, request, 0, 0x10,
                                          nullptr, 0, &context, out, &returned, nullptr);
        if (!isError(status))
            haveContext = true;
        if (attributes)
            *attributes = returned;
        return status;
    }

    // This only starts connecting; handshake waits for the connection. The host kept here is sent
    // as the target on every handshake call.
    void connectTo(quint16 port, const QByteArray& host)
    {
        targetName = host;
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    }

    // One pass over whatever has arrived; the test waits for the state it wants.
    void pump()
    {
        // Once a failure is recorded, pump does nothing more, so the first reason stays for the
        // test to print.
        if (!failure.isEmpty())
            return;
        // Everything that has arrived is buffered in raw; feed decides how much of it is offered
        // to the package.
        raw += socket.readAll();
        // The loop repeats while a step makes progress, so several records that arrived in one
        // read are all handled in one pump.
        for (;;) {
            bool progressed = false;
            if (mode == handshaking)
                progressed = handshakeOnce();
            else if (mode == open)
                progressed = decryptOnce();
            if (!progressed || !failure.isEmpty())
                return;
        }
    }

    // Every poll pumps the client, so incoming records are handled while the test waits. A failure
    // ends the wait early, and the result is true only when the condition held with no failure.
    bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 60000)
    {
        return testsupport::waitFor([&] {
            pump();
            return condition() || !failure.isEmpty();
        }, timeoutMs) && failure.isEmpty();
    }

    // The connection gets 30 s. Switching the mode to handshaking makes the next pump call the
    // package with empty input, which produces the ClientHello.
    bool handshake()
    {
        if (socket.state() != QAbstractSocket::ConnectedState && !socket.waitForConnected(30000)) {
            failure = QStringLiteral("connect: ") + socket.errorString();
            return false;
        }
        mode = handshaking;
        // handshakeOnce moves the mode to open on kOk or to closed on an error status; either ends
        // this wait.
        return waitUntil([&] { return mode != handshaking; });
    }

    // Data is split into chunks of at most cbMaximumMessage. Each chunk is laid out as header,
    // data and trailer in one buffer, so EncryptMessage works in place.
    bool send(const QByteArray& data)
    {
        SecPkgContext_StreamSizes sizes{};
        if (!check(t->QueryContextAttributesA(&context, kAttrStreamSizes, &sizes), "stream sizes"))
            return false;
        for (int offset = 0; offset < data.size();) {
            // If cbMaximumMessage were 16384, a 200 KB payload of 204800 bytes would go out as 12
            // full records plus one of 8192 bytes.
            const int n = std::min<int>(data.size() - offset, static_cast<int>(sizes.cbMaximumMessage));
            QByteArray record(static_cast<int>(sizes.cbHeader + n + sizes.cbTrailer), '\0');
            std::memcpy(record.data() + sizes.cbHeader, data.constData() + offset, static_cast<size_t>(n));
            // The header, data and trailer buffers point into one allocation. The trailing empty
            // buffer completes the four-buffer stream layout.
            SecBuffer buffers[4] = {{sizes.cbHeader, kBufferStreamHeader, record.data()},
                                    {static_cast<ULONG>(n), kBufferData, record.data() + sizes.cbHeader},
                                    {sizes.cbTrailer, kBufferStreamTrailer, record.data() + sizes.cbHeader + n},
                                    {0, kBufferEmpty, nullptr}};
            SecBufferDesc desc{0, 4, buffers};
            if (!check(t->EncryptMessage(&context, 0, &desc, 0), "EncryptMessage"))
                return false;
            // The header must keep its size, but the trailer may come back shorter. The bytes to
            // send are therefore recomputed from the three returned lengths.
            if (buffers[0].cbBuffer != sizes.cbHeader || buffers[2].cbBuffer > sizes.cbTrailer) {
                failure = QStringLiteral("record layout out of the stream sizes");
                return false;
            }
            const QByteArray wire = record.left(static_cast<int>(buffers[0].cbBuffer + buffers[1].cbBuffer
                                                                 + buffers[2].cbBuffer));
            // Each EncryptMessage call must produce exactly one TLS record, judged by that
            // record's own length field.
            if (firstRecordSize(wire) != wire.size()) {
                failure = QStringLiteral("EncryptMessage gave more or less than one record");
                return false;
            }
            socket.write(wire);
            offset += n;
        }
        // Waiting through waitUntil keeps incoming records handled until the socket has flushed
        // everything.
        return waitUntil([&] { return socket.bytesToWrite() == 0; });
    }

    // ApplyControlToken with the shutdown control, followed by one more InitializeSecurityContextA
    // call, yields the close_notify token. The peer's answer arrives later through decryptOnce as
    // kContextExpiredInfo.
    bool shutdown()
    {
        DWORD control = kSchannelShutdown;
        SecBuffer buffer{sizeof control, kBufferToken, &control};
        SecBufferDesc desc{0, 1, &buffer};
        if (!check(t->ApplyControlToken(&context, &desc), "ApplyControlToken"))
            return false;
        SecBuffer out[2] = {{0, kBufferToken, nullptr}, {0, kBufferAlert, nullptr}};
        SecBufferDesc outDesc{0, 2, out};
        ULONG attributes = 0;
        // The new-context argument is null because the existing context is updated, not replaced.
        const SECURITY_STATUS status = t->InitializeSecurityContextA(
            &credentials, &context, nullptr, kRequest, 0, 0x10, nullptr, 0, nullptr, &outDesc, &attributes, nullptr);
        if (!check(status, "closing InitializeSecurityContextA"))
            return false;
        if (out[0].cbBuffer == 0) {
            failure = QStringLiteral("no close_notify token");
            return false;
        }
        closeNotify = QByteArray(static_cast<const char*>(out[0].pvBuffer), static_cast<int>(out[0].cbBuffer));
        // The token is copied into closeNotify before its buffer goes back through
        // FreeContextBuffer.
        t->FreeContextBuffer(out[0].pvBuffer);
        socket.write(closeNotify);
        return waitUntil([&] { return socket.bytesToWrite() == 0; });
    }

    // Any status but kOk records a failure that names the call and gives the status in hex.
    bool check(SECURITY_STATUS status, const char* what)
    {
        if (status == kOk)
            return true;
        failure = QStringLiteral("%1 failed with %2").arg(QLatin1String(what), hexStatus(status));
        return false;
    }

    static constexpr ULONG kRequest = 0xC11C; // replay, sequence, confidentiality, allocate, extended error, stream

    PSecurityFunctionTableA t;
    CredHandle credentials{};
    CtxtHandle context{};
    bool haveCredentials = false;
    bool haveContext = false;
    QByteArray targetName;
    QTcpSocket socket;
    // The pointed-to credentials must outlive the handshake. They are used at the first
    // kIncompleteCredentials and then cleared, so later requests reuse what is held.
    SCHANNEL_CRED* replacement = nullptr; // credentials to answer a certificate request with
    bool trickle = false;   // offer the bytes one at a time
    QByteArray raw;         // received, not offered yet
    QByteArray input;       // offered to the package, not consumed yet
    // Set when the package asked for more bytes, so that the next step feeds before calling again
    // instead of repeating the same input.
    bool needInput = false;
    // In idle mode pump only buffers into raw; damagedRecordFailsToDecrypt uses this to capture a
    // record undecrypted.
    enum { idle, handshaking, open, closed } mode = idle;

    // Decrypted application data, appended across records and across renegotiations.
    QByteArray plaintext;
    QByteArray closeNotify;
    // The ALERT buffer of the last failing handshake call, kept only when the package also
    // returned the extended-error attribute.
    QByteArray alert;
    // The DER issuer names read at each kIncompleteCredentials, in the order the package lists
    // them.
    QList<QByteArray> issuers;
    SECURITY_STATUS handshakeStatus = kOk;
    // These counters are tallies the tests compare against expected numbers of certificate
    // requests, refusals of partial records and renegotiations.
    int incompleteCredentials = 0;
    int incompleteMessages = 0;
    int renegotiations = 0;
    // Set when DecryptMessage reports the peer's close_notify through kContextExpiredInfo.
    bool peerClosed = false;
    // Holds the first problem seen. While it is non-empty, pump stops and waitUntil returns false.
    QString failure;

private:
    // Moves received bytes into input: one byte per call in trickle mode, everything otherwise. It
    // returns false when nothing new arrived, which ends pump's loop.
    bool feed()
    {
        if (raw.isEmpty())
            return false;
        const int n = trickle ? 1 : static_cast<int>(raw.size());
        input += raw.left(n);
        raw.remove(0, n);
        return true;
    }

    // A kIncompleteMessage is right exactly when the input holds no whole record, and the
    // missing count names what the first record still lacks.
    bool checkIncomplete(const SecBuffer* missingBuffer)
    {
        // The count is raised before the checks, so tests can count refusals even on a failing
        // pass.
        ++incompleteMessages;
        // With a whole record held, reporting incomplete is itself the failure.
        if (firstRecordSize(input) != 0) {
            failure = QStringLiteral("incomplete reported for a whole record");
            return false;
        }
        // The missing count is checked only when the package marked a buffer as kBufferMissing.
        // For 3 bytes held it must be 2.
        if (missingBuffer && missingBuffer->BufferType == kBufferMissing
            && static_cast<int>(missingBuffer->cbBuffer) != missingForFirstRecord(input)) {
            failure = QStringLiteral("missing %1, expected %2")
                          .arg(missingBuffer->cbBuffer)
                          .arg(missingForFirstRecord(input));
            return false;
        }
        // The next pass will feed more bytes before it calls the package again.
        needInput = true;
        return true;
    }

    // Makes one InitializeSecurityContextA call on everything offered so far. The second input
    // buffer comes back as kBufferExtra when bytes were left unconsumed.
    bool handshakeOnce()
    {
        if (needInput) {
            if (!feed())
                return false;
            needInput = false;
        }
        SecBuffer in[2] = {{static_cast<ULONG>(input.size()), kBufferToken, input.data()}, {0, kBufferEmpty, nullptr}};
        SecBufferDesc inDesc{0, 2, in};
        SecBuffer out[2] = {{0, kBufferToken, nullptr}, {0, kBufferAlert, nullptr}};
        SecBufferDesc outDesc{0, 2, out};
        ULONG attributes = 0;
        // This is taken before the call, since the package may rewrite the buffers.
        const bool whole = firstRecordSize(input) > 0;
        char* target = targetName.isEmpty() ? nullptr : targetName.data();
        const SECURITY_STATUS status = t->InitializeSecurityContextA(
            &credentials, haveContext ? &context : nullptr, target, kRequest, 0, 0x10, input.isEmpty() ? nullptr : &inDesc,
            0, haveContext ? nullptr : &context, &outDesc, &attributes, nullptr);
        if (!haveContext && !isError(status))
            haveContext = true;
        handshakeStatus = status;
        // Any status but kIncompleteMessage for a partial record means the package acted on bytes
        // it should have refused.
        if (!input.isEmpty() && !whole && status != kIncompleteMessage) {
            failure = QStringLiteral("handshake took a partial record: ") + hexStatus(status);
            return false;
        }
        if (!input.isEmpty()) {
            // The unconsumed tail is kept. That covers the next record, or data that must go to
            // DecryptMessage after renegotiation. A successful call without extra consumed
            // everything, while on an error the input is left as it was.
            if (in[1].BufferType == kBufferExtra)
                input = input.right(static_cast<int>(in[1].cbBuffer));
            else if (!isError(status))
                input.clear();
        }
        // A token is sent to the server only for kOk or kContinueNeeded.
        if ((status == kOk || status == kContinueNeeded) && out[0].cbBuffer > 0)
            socket.write(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
        if (isError(status) && (attributes & kRetExtendedError) && out[1].cbBuffer > 0)
            alert = QByteArray(static_cast<const char*>(out[1].pvBuffer), static_cast<int>(out[1].cbBuffer));
        // Both output buffers are freed whenever the package filled them, whatever the status.
        for (SecBuffer& b : out) {
            if (b.pvBuffer)
                t->FreeContextBuffer(b.pvBuffer);
        }
        switch (status) {
        // The handshake is done, and the next pump decrypts whatever input is left.
        case kOk:
            mode = open;
            return true;
        case kContinueNeeded:
            // With nothing left to process, the client waits for the server's next flight.
            // Otherwise pump loops and calls again on the remaining bytes.
            if (input.isEmpty())
                needInput = true;
            return true;
        case kIncompleteMessage:
            return checkIncomplete(&in[1]);
        // The server asked for a certificate the credentials lack. A given replacement is acquired
        // once; without one, the same credentials go into the next call. Either way the issuer
        // list is read, and the step counts as progress, so pump calls again.
        case kIncompleteCredentials: {
            ++incompleteCredentials;
            if (replacement) { // the caller's answer: credentials with a certificate
                const SECURITY_STATUS acquired = acquire(replacement);
                replacement = nullptr;
                if (!check(acquired, "new credentials"))
                    return false;
            }
            // The issuer names are copied before aIssuers goes back through FreeContextBuffer.
            SecPkgContext_IssuerListInfoEx list{};
            if (!check(t->QueryContextAttributesA(&context, kAttrIssuerListEx, &list), "issuer list"))
                return false;
            for (DWORD i = 0; i < list.cIssuers; ++i)
                issuers << QByteArray(reinterpret_cast<const char*>(list.aIssuers[i].pbData),
                                      static_cast<int>(list.aIssuers[i].cbData));
            t->FreeContextBuffer(list.aIssuers);
            return true;
        }
        // Any other status ends the handshake: the mode becomes closed and the failure holds the
        // status.
        default:
            mode = closed;
            failure = QStringLiteral("handshake: ") + hexStatus(status);
            return false;
        }
    }

    // Decrypts the first record in place. Bytes are fed when input is empty or when the package
    // asked for more.
    bool decryptOnce()
    {
        if (input.isEmpty() || needInput) {
            if (!feed())
                return false;
            needInput = false;
        }
        // One data buffer holds all input, and three empty buffers let the package mark the
        // plaintext, the extra bytes or a missing count.
        SecBuffer buffers[4] = {{static_cast<ULONG>(input.size()), kBufferData, input.data()},
                                {0, kBufferEmpty, nullptr},
                                {0, kBufferEmpty, nullptr},
                                {0, kBufferEmpty, nullptr}};
        SecBufferDesc desc{0, 4, buffers};
        // This is taken before the call, because in-place decryption rewrites input.
        const bool whole = firstRecordSize(input) > 0;
        const SECURITY_STATUS status = t->DecryptMessage(&context, &desc, 0, nullptr);
        if (!whole && status != kIncompleteMessage) {
            failure = QStringLiteral("DecryptMessage took a partial record: ") + hexStatus(status);
            return false;
        }
        if (status == kIncompleteMessage) {
            // The missing count may come back in any of the four buffers, so all of them are
            // searched.
            const SecBuffer* missing = nullptr;
            for (const SecBuffer& b : buffers) {
                if (b.BufferType == kBufferMissing)
                    missing = &b;
            }
            return checkIncomplete(missing);
        }
        // kRenegotiate and kContextExpiredInfo still carry buffers to read; any other status fails
        // the test.
        if (status != kOk && status != kRenegotiate && status != kContextExpiredInfo) {
            failure = QStringLiteral("DecryptMessage: ") + hexStatus(status);
            return false;
        }
        // The extra bytes are copied before input is replaced, because pvBuffer points into input.
        QByteArray extra;
        for (const SecBuffer& b : buffers) {
            if (b.BufferType == kBufferData && b.cbBuffer > 0)
                plaintext.append(static_cast<const char*>(b.pvBuffer), static_cast<int>(b.cbBuffer));
            if (b.BufferType == kBufferExtra)
                extra = QByteArray(static_cast<const char*>(b.pvBuffer), static_cast<int>(b.cbBuffer));
        }
        input = extra;
        // On the peer's close_notify the mode becomes closed and false ends the pump, so nothing
        // more is decrypted.
        if (status == kContextExpiredInfo) {
            peerClosed = true;
            mode = closed;
            return false;
        }
        // The plaintext so far is kept. The mode returns to handshaking, and the remaining input
        // goes to InitializeSecurityContextA next.
        if (status == kRenegotiate) {
            ++renegotiations;
            mode = handshaking;
        }
        return true;
    }
};

// Bytes that s_server's console never takes for one of its commands.
QByteArray payload(int size, char seed)
{
    static const char alphabet[] = "0123456789ABDEFGHIJLMNOTUVWXYZ";
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = (i % 61 == 60) ? '\n' : alphabet[(i * 7 + seed) % (sizeof alphabet - 1)];
    return data;
}

} // namespace

// All tests drive the function table of the library opened in initTestCase against a local
// s_server. freshProcessFirstHandshake reruns this binary as a child that shares the parent's
// directory.
class testSspi : public QObject {
    Q_OBJECT

private:
    QTemporaryDir mDir;
    QString mRoot; // mDir, or the parent's directory when this process is its fresh child
    QString mPki;
    QString mConfig;
    void* mLibrary = nullptr;
    PSecurityFunctionTableA mTable = nullptr;

    // Certificate functions of the same library, as the client reaches them.
    HCERTSTORE (*mCertOpenStore)(LPCSTR, DWORD, HCRYPTPROV_LEGACY, DWORD, const void*) = nullptr;
    // These are looked up by dlsym on the same handle, so certificates come from the same
    // library's stores that the package uses.
    PCCERT_CONTEXT (*mCertEnumCertificatesInStore)(HCERTSTORE, PCCERT_CONTEXT) = nullptr;
    BOOL (*mCertFreeCertificateContext)(PCCERT_CONTEXT) = nullptr;
    BOOL (*mCertCloseStore)(HCERTSTORE, DWORD) = nullptr;

    // Paths are resolved under mRoot, so a child process uses the parent's files.
    QString file(const QString& name) const { return mRoot + QLatin1Char('/') + name; }

    QString pki(const char* name) const { return mPki + QLatin1Char('/') + QLatin1String(name); }

    // Reads a file of the PKI directory as raw bytes; callers pass ".der" names where DER is
    // wanted.
    QByteArray der(const char* name) const { return testsupport::readFile(pki(name)); }

    // Credentials without a certificate and a completed handshake with the server under
    // `target`; on failure the client's failure tells why, with the server's output.
    static bool handshaken(schannelClient& client, const tlsServer& server, const char* target = "localhost",
                           DWORD flags = 0)
    {
        // The flags go to SCHANNEL_CRED.dwFlags. On failure the server's diagnostics are appended
        // to the client's reason.
        if (!client.check(client.acquirePlain(flags), "AcquireCredentialsHandleA"))
            return false;
        client.connectTo(server.port(), target);
        if (client.handshake())
            return true;
        client.failure += QLatin1Char('\n') + server.diagnostics();
        return false;
    }

    // The encoded bytes are copied, so the result stays valid after the context is released.
    static QByteArray encoded(PCCERT_CONTEXT context)
    {
        return QByteArray(reinterpret_cast<const char*>(context->pbCertEncoded), static_cast<int>(context->cbCertEncoded));
    }

    // Every certificate of a store, as DER.
    QList<QByteArray> storeContents(HCERTSTORE store) const
    {
        // Each call hands back the previous context to the enumeration, and the loop ends on null,
        // so no reference is left over.
        QList<QByteArray> all;
        for (PCCERT_CONTEXT c = mCertEnumCertificatesInStore(store, nullptr); c;
             c = mCertEnumCertificatesInStore(store, c))
            all << encoded(c);
        return all;
    }

    // The certificate with this DER from the current user's "My" store (a reference of ours).
    PCCERT_CONTEXT myCertificate(const QByteArray& wanted) const
    {
        // Opens the current user's "My" system store only if it already exists; otherwise there is
        // no store and no certificate.
        HCERTSTORE store = mCertOpenStore(reinterpret_cast<LPCSTR>(CERT_STORE_PROV_SYSTEM_A), 0, 0,
                                          CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, "My");
        if (!store)
            return nullptr;
        PCCERT_CONTEXT found = nullptr;
        for (PCCERT_CONTEXT c = mCertEnumCertificatesInStore(store, nullptr); c;
             c = mCertEnumCertificatesInStore(store, c)) {
            if (encoded(c) == wanted) {
                found = c; // the enumeration's reference becomes ours
                break;
            }
        }
        // The found context keeps its own reference after the store closes, and the caller
        // releases it.
        mCertCloseStore(store, 0);
        return found;
    }

    bool tool(const QStringList& arguments) const
    {
        // Every call runs the tool against the "state" directory under mRoot. A failure prints a
        // warning with the arguments and stderr.
        const auto result = testsupport::run(testsupport::binaryDir() + QStringLiteral("/testbed/provider/provider-tool"),
                                             QStringList{QStringLiteral("--dir"), file(QStringLiteral("state"))}
                                                 + arguments);
        if (!result.finished || result.exitCode != 0)
            qWarning() << "provider-tool" << arguments << result.err;
        return result.finished && result.exitCode == 0;
    }

    // "gost" gives TLS 1.2 with a GOST 2012-256 certificate. Anything else gives the RSA gateway
    // certificate plus int-ca as its chain, which is why the client later receives two
    // certificates.
    QStringList serverCertificate(const QString& kind) const
    {
        if (kind == QLatin1String("gost"))
            return {QStringLiteral("-tls1_2"), QStringLiteral("-cert"), pki("gost2012-256.pem"), QStringLiteral("-key"),
                    pki("gost2012-256.key")};
        return {QStringLiteral("-tls1_2"), QStringLiteral("-cert"), pki("gateway.pem"), QStringLiteral("-key"),
                pki("gateway.key"), QStringLiteral("-cert_chain"), pki("int-ca.pem")};
    }

private slots:
    void initTestCase()
    {
        // Started by freshProcessFirstHandshake: everything is made already.
        const QByteArray shared = qgetenv("SSPI_TEST_SHARED_DIR");
        // A child is recognised by the shared directory in its environment; only a parent needs a
        // valid temporary directory of its own.
        const bool child = !shared.isEmpty();
        QVERIFY(child || mDir.isValid());
        mRoot = child ? QString::fromLocal8Bit(shared) : mDir.path();
        mPki = file(QStringLiteral("pki"));
        mConfig = file(QStringLiteral("gost.cnf"));
        // Only the parent runs the PKI script and writes the OpenSSL configuration; the child
        // reuses them.
        if (!child)
            makeFiles();
        if (QTest::currentTestFailed())
            return;
        // Both variables are set before openLibrary, so they are in place before the library is
        // loaded.
        qputenv("TESTBED_PROVIDER_DIR", file(QStringLiteral("state")).toLocal8Bit());
        // The child traces into its own file, keeping trace.jsonl to the parent's calls, which
        // callerMistakesAreRefused reads.
        qputenv("TESTBED_PROVIDER_TRACE", file(child ? QStringLiteral("trace-child.jsonl") : QStringLiteral("trace.jsonl")).toLocal8Bit());
        QDir().mkpath(file(QStringLiteral("state")));
        openLibrary();
        // Only the parent fills containers and stores; the child finds them in the shared state.
        if (!child && !QTest::currentTestFailed())
            makeState();
    }

private:
    void makeFiles()
    {
        // The PKI script writes into mPki and gets 180 s to finish.
        const auto made = testsupport::run(QStringLiteral("bash"),
                                           {testsupport::sourceDir() + QStringLiteral("/tests/pki/make-pki.sh"), mPki},
                                           {}, 180000);
        QVERIFY2(made.finished && made.exitCode == 0, made.err.constData());
        // How OpenSSL 3.0 offers the GOST 2012 TLS suites: the engine loaded from the
        // configuration as the default for all its algorithms, before any TLS context exists.
        QVERIFY(testsupport::writeFile(mConfig, "openssl_conf = openssl_def\n"
                                                "[openssl_def]\nengines = engine_section\n"
                                                "[engine_section]\ngost = gost_section\n"
                                                "[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n"));
    }

    void openLibrary()
    {
        // RTLD_NOW resolves every symbol at load, and RTLD_LOCAL keeps the library's symbols out
        // of the global scope. dlsym on this handle still reaches them.
        mLibrary = dlopen(TESTBED_PROVIDER_LIB_DIR "/libpex.so", RTLD_NOW | RTLD_LOCAL);
        QVERIFY2(mLibrary, dlerror());
        auto init = reinterpret_cast<PSecurityFunctionTableA (*)()>(dlsym(mLibrary, "InitSecurityInterfaceA"));
        QVERIFY(init);
        mTable = init();
        QVERIFY(mTable);
        QVERIFY(mTable->AcquireCredentialsHandleA && mTable->InitializeSecurityContextA && mTable->DecryptMessage
                && mTable->EncryptMessage && mTable->FreeContextBuffer && mTable->QueryContextAttributesA);
        mCertOpenStore = reinterpret_cast<decltype(mCertOpenStore)>(dlsym(mLibrary, "CertOpenStore"));
        mCertEnumCertificatesInStore =
            reinterpret_cast<decltype(mCertEnumCertificatesInStore)>(dlsym(mLibrary, "CertEnumCertificatesInStore"));
        mCertFreeCertificateContext =
            reinterpret_cast<decltype(mCertFreeCertificateContext)>(dlsym(mLibrary, "CertFreeCertificateContext"));
        mCertCloseStore = reinterpret_cast<decltype(mCertCloseStore)>(dlsym(mLibrary, "CertCloseStore"));
        QVERIFY(mCertOpenStore && mCertEnumCertificatesInStore && mCertFreeCertificateContext && mCertCloseStore);
    }

    // Each certificate gets its key in a container named "sspi-" plus the file name, and is added
    // to "My" bound to that container. The container must exist before the certificate refers to
    // it.
    void makeState()
    {
        QVERIFY(tool({QStringLiteral("init")}));
        // Client certificates in the user's "My" store, their keys in containers; the last one
        // locked by a PIN that this process never gives.
        for (const char* name : {"client-valid", "gost2012-512", "gost2012-256"}) {
            const QString container = QStringLiteral("sspi-") + QLatin1String(name);
            const QString pem = mPki + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".pem");
            QVERIFY(tool({QStringLiteral("create-container"), QStringLiteral("--name"), container,
                          QStringLiteral("--key-file"), mPki + QLatin1Char('/') + QLatin1String(name) + ".key",
                          QStringLiteral("--cert"), pem}));
            QVERIFY(tool({QStringLiteral("add-cert"), QStringLiteral("--store"), QStringLiteral("My"),
                          QStringLiteral("--cert"), pem, QStringLiteral("--container"), container}));
        }
        QVERIFY(tool({QStringLiteral("set-pin"), QStringLiteral("--container"), QStringLiteral("sspi-gost2012-256"),
                      QStringLiteral("--pin"), QStringLiteral("1234")}));
    }

private slots:
    // The client-certificate handshake as the first TLS work of a fresh process, with the GOST
    // engine named in the process's OpenSSL configuration or not: the key parsed for the
    // credentials signs on the context made afterwards.
    void freshProcessFirstHandshake_data()
    {
        QTest::addColumn<bool>("engineInConfiguration");
        QTest::newRow("engine from the library") << false;
        QTest::newRow("engine also in the configuration") << true;
    }

    // A child runs only clientCertificateFromContainer's "gost" row. OPENSSL_CONF is set or
    // removed explicitly, so the inherited environment does not decide the row. The child gets up
    // to 300 s.
    void freshProcessFirstHandshake()
    {
        QFETCH(bool, engineInConfiguration);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SSPI_TEST_SHARED_DIR"), mRoot);
        if (engineInConfiguration)
            environment.insert(QStringLiteral("OPENSSL_CONF"), mConfig);
        else
            environment.remove(QStringLiteral("OPENSSL_CONF"));
        QProcess child;
        child.setProcessEnvironment(environment);
        // The QtTest "function:tag" argument runs that one row.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("clientCertificateFromContainer:gost")});
        QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
        QVERIFY(testsupport::waitFor([&] { return child.state() == QProcess::NotRunning; }, 300000));
        const QString output = QString::fromLocal8Bit(child.readAllStandardOutput() + "\n--- stderr:\n"
                                                      + child.readAllStandardError());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(output));
        // Exit code 0 alone is not enough. The PASS line shows the row ran to completion.
        QVERIFY2(output.contains(QStringLiteral("PASS   : testSspi::clientCertificateFromContainer(gost)")),
                 qPrintable(output));
    }

    // Handshake, 200 KB each way, cipher information, close_notify both ways.
    void handshakeAndTransfer_data()
    {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("cipher");
        QTest::addColumn<uint>("suite");
        QTest::addColumn<QString>("suiteName");
        QTest::addColumn<uint>("bits");

        // The suite number and name are what the cipher information must report; bits is compared
        // with dwCipherLen.
        QTest::newRow("gost kuznyechik") << "gost" << "GOST2012-KUZNYECHIK-KUZNYECHIKOMAC" << 0xC100u
                                         << "TLS_GOSTR341112_256_WITH_KUZNYECHIK_CTR_OMAC" << 256u;
        QTest::newRow("gost magma") << "gost" << "GOST2012-MAGMA-MAGMAOMAC" << 0xC101u
                                    << "TLS_GOSTR341112_256_WITH_MAGMA_CTR_OMAC" << 256u;
        QTest::newRow("gost 28147 legacy") << "gost" << "LEGACY-GOST2012-GOST8912-GOST8912" << 0xFF85u
                                           << "LEGACY-GOST2012-GOST8912-GOST8912" << 256u;
        QTest::newRow("rsa ecdhe gcm") << "rsa" << "ECDHE-RSA-AES128-GCM-SHA256" << 0xC02Fu
                                       << "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256" << 128u;
        QTest::newRow("rsa cbc") << "rsa" << "AES256-SHA" << 0x0035u << "TLS_RSA_WITH_AES_256_CBC_SHA" << 256u;
    }

    void handshakeAndTransfer()
    {
        QFETCH(QString, certificate);
        QFETCH(QString, cipher);
        QFETCH(uint, suite);
        QFETCH(QString, suiteName);
        QFETCH(uint, bits);

        tlsServer server;
        QVERIFY2(server.start(mConfig, serverCertificate(certificate) + QStringList{QStringLiteral("-cipher"), cipher}),
                 qPrintable(server.diagnostics()));
        schannelClient client(mTable);
        QVERIFY2(handshaken(client, server, "localhost", 0x218), qPrintable(client.failure));

        SecPkgContext_CipherInfo info{};
        QCOMPARE(mTable->QueryContextAttributesA(&client.context, kAttrCipherInfo, &info), kOk);
        // 0x0303 is TLS 1.2, the version -tls1_2 forces.
        QCOMPARE(info.dwProtocol, 0x0303u);
        QCOMPARE(info.dwCipherSuite, suite);
        QCOMPARE(wide(info.szCipherSuite), suiteName);
        QCOMPARE(info.dwCipherLen, bits);
        QVERIFY(!wide(info.szCipher).isEmpty());
        QVERIFY(!wide(info.szExchange).isEmpty());
        QCOMPARE(wide(info.szCertificate),
                 certificate == QLatin1String("gost") ? QStringLiteral("GOST R 34.10-2012") : QStringLiteral("RSA"));

        // s_server echoes what it receives on its output, so the upload is checked there.
        const QByteArray up = payload(200 * 1024, 'u');
        QVERIFY2(client.send(up), qPrintable(client.failure));
        QVERIFY2(testsupport::waitFor([&] { return server.out().contains(up); }, 60000),
                 qPrintable(server.diagnostics()));

        const QByteArray down = payload(200 * 1024, 'd');
        // Data written to s_server's input goes to the client, and the client must decrypt it all
        // and in order.
        server.write(down);
        QVERIFY2(client.waitUntil([&] { return client.plaintext.size() >= down.size(); }),
                 qPrintable(client.failure + "\n" + server.diagnostics()));
        QCOMPARE(client.plaintext, down);

        // Our close_notify; s_server answers with its own, which ends the context for reading.
        QVERIFY2(client.shutdown(), qPrintable(client.failure));
        // The close_notify token is a whole record whose type byte is 21.
        QCOMPARE(static_cast<uint8_t>(client.closeNotify[0]), uint8_t(21)); // an alert record
        QVERIFY2(client.waitUntil([&] { return client.peerClosed; }),
                 qPrintable(client.failure + "\n" + server.diagnostics()));
        // s_server prints "DONE" once the connection has ended on its side.
        QVERIFY2(testsupport::waitFor([&] { return server.out().contains("DONE"); }), qPrintable(server.diagnostics()));
    }

    // The server's certificate comes with a store holding everything the server sent.
    void remoteCertificateWithItsChain()
    {
        tlsServer server;
        QVERIFY2(server.start(mConfig, serverCertificate(QStringLiteral("rsa"))), qPrintable(server.diagnostics()));
        schannelClient client(mTable);
        QVERIFY2(handshaken(client, server), qPrintable(client.failure));
        PCCERT_CONTEXT remote = nullptr;
        QCOMPARE(mTable->QueryContextAttributesA(&client.context, kAttrRemoteCertContext, &remote), kOk);
        QVERIFY(remote);
        QCOMPARE(encoded(remote), der("gateway.der"));
        // The remote context's store holds what the server sent: the gateway and int-ca, without
        // the root.
        const QList<QByteArray> sent = storeContents(remote->hCertStore);
        QCOMPARE(sent.size(), 2);
        QVERIFY(sent.contains(der("gateway.der")));
        QVERIFY(sent.contains(der("int-ca.der")));
        // The certificate outlives the context it came from.
        QCOMPARE(mTable->DeleteSecurityContext(&client.context), kOk);
        client.haveContext = false;
        QCOMPARE(encoded(remote), der("gateway.der"));
        QVERIFY(mCertFreeCertificateContext(remote));
    }

    // A client certificate whose key lives in a container: s_server, which insists on one,
    // accepts it; a container locked by its PIN gives no credentials.
    void clientCertificateFromContainer_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("client");
        QTest::addColumn<QString>("trusted");
        QTest::addColumn<QString>("subject");
        QTest::newRow("gost") << "gost" << "gost2012-512" << "gost2012-512.pem" << "GOST 2012 512";
        QTest::newRow("rsa") << "rsa" << "client-valid" << "ca-chain.pem" << "Client Valid";
    }

    // "-Verify 1" makes s_server require a client certificate, and "-verify_return_error" fails
    // the handshake if it does not verify against the given CA file.
    void clientCertificateFromContainer()
    {
        QFETCH(QString, server);
        QFETCH(QString, client);
        QFETCH(QString, trusted);
        QFETCH(QString, subject);
        PCCERT_CONTEXT certificate = myCertificate(testsupport::readFile(mPki + QLatin1Char('/') + client + ".der"));
        QVERIFY(certificate);

        tlsServer peer;
        QVERIFY2(peer.start(mConfig, serverCertificate(server)
                                         + QStringList{QStringLiteral("-Verify"), QStringLiteral("1"),
                                                       QStringLiteral("-verify_return_error"), QStringLiteral("-CAfile"),
                                                       mPki + QLatin1Char('/') + trusted}),
                 qPrintable(peer.diagnostics()));
        schannelClient tls(mTable);
        SCHANNEL_CRED cred{};
        cred.dwVersion = kSchannelCredVersion;
        cred.cCreds = 1;
        // paCred points at the local certificate pointer, which stays alive through acquire.
        cred.paCred = &certificate;
        QCOMPARE(hexStatus(tls.acquire(&cred)), hexStatus(kOk));
        tls.connectTo(peer.port(), "localhost");
        QVERIFY2(tls.handshake(), qPrintable(tls.failure + "\n" + peer.diagnostics()));
        // The certificate is held from the start, so the server's request never reports incomplete
        // credentials.
        QCOMPARE(tls.incompleteCredentials, 0);
        QVERIFY2(tls.send("with a certificate\n"), qPrintable(tls.failure));
        QVERIFY2(testsupport::waitFor([&] { return peer.out().contains("with a certificate"); }),
                 qPrintable(peer.diagnostics()));
        // s_server prints the client's subject, which shows which certificate was presented.
        QVERIFY2(peer.out().contains(subject.toLatin1()), qPrintable(peer.diagnostics()));
        QVERIFY(mCertFreeCertificateContext(certificate));
    }

    void lockedContainerGivesNoCredentials()
    {
        // This is the certificate whose container makeState locked with a PIN.
        PCCERT_CONTEXT certificate = myCertificate(der("gost2012-256.der"));
        QVERIFY(certificate);
        SCHANNEL_CRED cred{};
        cred.dwVersion = kSchannelCredVersion;
        cred.cCreds = 1;
        cred.paCred = &certificate;
        schannelClient locked(mTable);
        // The PIN is never given, so the failure comes at acquire time, before any connection.
        QCOMPARE(hexStatus(locked.acquire(&cred)), hexStatus(kNoCredentials));
        QVERIFY(mCertFreeCertificateContext(certificate));
    }

    // Records offered one byte at a time are refused as incomplete until they are whole, with
    // the missing count right, in the handshake and afterwards.
    void recordsOneByteAtATime()
    {
        tlsServer server;
        QVERIFY2(server.start(mConfig, serverCertificate(QStringLiteral("gost"))), qPrintable(server.diagnostics()));
        schannelClient client(mTable);
        // Trickle is set before the handshake, so every record from the server's first one on
        // arrives one byte at a time.
        client.trickle = true;
        QVERIFY2(handshaken(client, server), qPrintable(client.failure));
        // The server's flight alone is several hundred bytes, each but the last of a record refused.
        const int handshakeIncomplete = client.incompleteMessages;
        QVERIFY2(handshakeIncomplete > 300, qPrintable(QString::number(handshakeIncomplete)));

        const QByteArray down = payload(40000, 't');
        server.write(down);
        QVERIFY2(client.waitUntil([&] { return client.plaintext.size() >= down.size(); }),
                 qPrintable(client.failure + "\n" + server.diagnostics()));
        QCOMPARE(client.plaintext, down);
        // A record of n bytes is refused n - 1 times. Each data record has a 5-byte header plus
        // its payload and overhead, so refusals exceed the payload bytes.
        QVERIFY(client.incompleteMessages - handshakeIncomplete > down.size());
    }

    // A server that asks for a certificate the credentials do not have: the caller is told
    // once and reads the issuers the server named; called again with the same credentials the
    // handshake goes on without a certificate, with new credentials it presents theirs.
    void certificateRequest_data()
    {
        QTest::addColumn<QString>("verify");
        QTest::addColumn<QString>("trusted");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("issuers");
        QTest::addColumn<bool>("completes");
        // Names are compared as sorted common names; "-verify" with int-ca.pem names only the
        // intermediate.
        const QStringList both{QStringLiteral("Test Intermediate CA"), QStringLiteral("Test Root CA")};
        QTest::newRow("asked, goes on without") << "-verify" << "int-ca.pem" << ""
                                                << QStringList{QStringLiteral("Test Intermediate CA")} << true;
        QTest::newRow("required, answered") << "-Verify" << "ca-chain.pem" << "client-valid" << both << true;
        QTest::newRow("required, none given") << "-Verify" << "ca-chain.pem" << "" << both << false;
    }

    void certificateRequest()
    {
        QFETCH(QString, verify);
        QFETCH(QString, trusted);
        QFETCH(QString, answer);
        QFETCH(QStringList, issuers);
        QFETCH(bool, completes);

        tlsServer server;
        QVERIFY2(server.start(mConfig, serverCertificate(QStringLiteral("rsa"))
                                           + QStringList{verify, QStringLiteral("1"), QStringLiteral("-CAfile"),
                                                         mPki + QLatin1Char('/') + trusted}),
                 qPrintable(server.diagnostics()));
        schannelClient client(mTable);
        // Plain credentials are used; a certificate can only come through replacement.
        QCOMPARE(client.acquirePlain(), kOk);
        PCCERT_CONTEXT certificate = nullptr;
        SCHANNEL_CRED withCertificate{};
        if (!answer.isEmpty()) {
            certificate = myCertificate(testsupport::readFile(mPki + QLatin1Char('/') + answer + ".der"));
            QVERIFY(certificate);
            withCertificate.dwVersion = kSchannelCredVersion;
            withCertificate.cCreds = 1;
            withCertificate.paCred = &certificate;
            // The replacement is consumed at the first kIncompleteCredentials; without one, the
            // handshake goes on with the plain credentials.
            client.replacement = &withCertificate;
        }
        client.connectTo(server.port(), "localhost");
        // The result is checked later, after the issuer names, which every row checks whether or
        // not the handshake completed.
        const bool done = client.handshake();
        QCOMPARE(client.incompleteCredentials, 1);
        QStringList named;
        for (const QByteArray& issuer : client.issuers) {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(issuer.constData());
            // Each issuer is parsed from DER, and its common name is read into a 256-byte buffer.
            X509_NAME* name = d2i_X509_NAME(nullptr, &p, issuer.size());
            QVERIFY(name);
            char text[256];
            X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text);
            named << QString::fromUtf8(text);
            X509_NAME_free(name);
        }
        // The names are sorted, so the package's order does not matter; the rows list them
        // alphabetically.
        named.sort();
        QCOMPARE(named, issuers);
        // The certificate is freed before the early return of the failing row.
        if (certificate)
            QVERIFY(mCertFreeCertificateContext(certificate));
        if (!completes) {
            // The server's handshake_failure alert.
            QVERIFY(!done);
            QCOMPARE(hexStatus(client.handshakeStatus), hexStatus(kIllegalMessage));
            return;
        }
        QVERIFY2(done, qPrintable(client.failure + "\n" + server.diagnostics()));
        QVERIFY2(client.send("after the certificate request\n"), qPrintable(client.failure));
        QVERIFY2(testsupport::waitFor([&] { return server.out().contains("after the certificate request"); }),
                 qPrintable(server.diagnostics()));
        // Only a presented certificate makes s_server print the client's subject.
        if (!answer.isEmpty())
            QVERIFY2(server.out().contains("Client Valid"), qPrintable(server.diagnostics()));
    }

    // The server starts a new handshake: the record with its request gives SEC_I_RENEGOTIATE,
    // the handshake calls take it from there (a certificate request in it is told again), data
    // flows on, and the cipher information reads the same as before, byte for byte. Data the
    // server wrote before our new ClientHello reached it comes ahead of its hello, under the old
    // keys: the handshake call leaves it to DecryptMessage, which gives it and sends us back to
    // the handshake; nothing is lost and nothing fails, also when the first session cannot be
    // resumed (OpenSSL then begins a new one before the server answers).
    void serverRenegotiates_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<int>("incompleteCredentials");
        QTest::addColumn<QByteArray>("ahead");
        QTest::addColumn<QStringList>("serverOptions");
        const QByteArray line("ahead of the hello\n");
        // The rows differ in the console command sent, the number of certificate requests
        // expected, whether data comes ahead of the server's hello, and whether sessions can be
        // resumed.
        QTest::newRow("plain") << QByteArray("r\n") << 0 << QByteArray() << QStringList();
        QTest::newRow("asking for a certificate") << QByteArray("R\n") << 1 << QByteArray() << QStringList();
        QTest::newRow("data ahead of the hello") << QByteArray("r\n") << 0 << line << QStringList();
        QTest::newRow("data ahead of a certificate request") << QByteArray("R\n") << 1 << line << QStringList();
        QTest::newRow("data ahead, session not resumable")
            << QByteArray("r\n") << 0 << line << QStringList{QStringLiteral("-no_cache"), QStringLiteral("-no_ticket")};
    }

    void serverRenegotiates()
    {
        QFETCH(QByteArray, command);
        QFETCH(int, incompleteCredentials);
        QFETCH(QByteArray, ahead);
        QFETCH(QStringList, serverOptions);
        tlsServer server;
        // A full second handshake: a resumed one would carry no certificate request.
        QVERIFY2(server.start(mConfig, serverCertificate(QStringLiteral("gost"))
                                           + QStringList{QStringLiteral("-no_resumption_on_reneg")} + serverOptions),
                 qPrintable(server.diagnostics()));
        schannelClient client(mTable);
        QVERIFY2(handshaken(client, server), qPrintable(client.failure));
        SecPkgContext_CipherInfo before{};
        QCOMPARE(mTable->QueryContextAttributesA(&client.context, kAttrCipherInfo, &before), kOk);
        server.write(command);
        if (!ahead.isEmpty()) {
            // Both the request and the data are here before the client reads either: s_server
            // wrote the data before any ClientHello of ours could reach it.
            QVERIFY2(testsupport::waitFor([&] { return client.socket.bytesAvailable() > 0; }),
                     qPrintable(server.diagnostics()));
            // This is the size of the request alone. The next wait makes sure the data arrived
            // after it while the client has read neither.
            const qint64 request = client.socket.bytesAvailable();
            server.write(ahead);
            QVERIFY2(testsupport::waitFor([&] { return client.socket.bytesAvailable() > request; }),
                     qPrintable(server.diagnostics()));
            QVERIFY2(client.waitUntil([&] {
                return client.plaintext == ahead && client.renegotiations >= 1 && client.mode == schannelClient::open;
            }), qPrintable(client.failure + "\n" + server.diagnostics()));
            // The plaintext is cleared so the transfer check below starts empty.
            client.plaintext.clear();
        } else {
            QVERIFY2(client.waitUntil([&] { return client.renegotiations == 1 && client.mode == schannelClient::open; }),
                     qPrintable(client.failure + "\n" + server.diagnostics()));
        }
        QVERIFY2(client.incompleteCredentials == incompleteCredentials, qPrintable(server.diagnostics()));
        SecPkgContext_CipherInfo after{};
        QCOMPARE(mTable->QueryContextAttributesA(&client.context, kAttrCipherInfo, &after), kOk);
        // Both structs were zero-initialised, so a byte-for-byte match also covers padding.
        QVERIFY(std::memcmp(&before, &after, sizeof before) == 0);
        QVERIFY2(client.send("after renegotiation\n"), qPrintable(client.failure));
        QVERIFY2(testsupport::waitFor([&] { return server.out().contains("after renegotiation"); }),
                 qPrintable(server.diagnostics()));
        const QByteArray down = payload(1000, 'r');
        server.write(down);
        QVERIFY2(client.waitUntil([&] { return client.plaintext.size() >= down.size(); }),
                 qPrintable(client.failure + "\n" + server.diagnostics()));
        QCOMPARE(client.plaintext, down);
    }

    // A damaged record fails to decrypt, and the context stays failed: a changed byte that the
    // MAC covers (the record type too) is a decrypt failure, a header that is no TLS record
    // header an illegal message.
    void damagedRecordFailsToDecrypt_data()
    {
        QTest::addColumn<int>("offset"); // from the record's end when negative
        QTest::addColumn<int>("mask");
        QTest::addColumn<int>("expected");
        // -2 is the second-last byte, inside the MAC, and 7 lies in the body after the 5-byte
        // header. Offsets 0, 1 and 3 are the type, major version and high length byte. For a short
        // record, 0xC0 turns the high byte 0x00 into a length of at least 49152.
        QTest::newRow("a byte of the MAC") << -2 << 0x01 << int(kDecryptFailure);
        QTest::newRow("a byte of the data") << 7 << 0x80 << int(kDecryptFailure);
        QTest::newRow("unknown record type") << 0 << 0x40 << int(kDecryptFailure);
        QTest::newRow("major version") << 1 << 0x04 << int(kIllegalMessage);
        QTest::newRow("length past the limit") << 3 << 0xC0 << int(kIllegalMessage);
    }

    void damagedRecordFailsToDecrypt()
    {
        QFETCH(int, offset);
        QFETCH(int, mask);
        QFETCH(int, expected);
        tlsServer server;
        QVERIFY2(server.start(mConfig, serverCertificate(QStringLiteral("gost"))), qPrintable(server.diagnostics()));
        schannelClient client(mTable);
        QVERIFY2(handshaken(client, server), qPrintable(client.failure));
        // In idle mode pump only buffers, so the record stays undecrypted.
        client.mode = schannelClient::idle; // collect the record without decrypting it
        server.write("damage me\n");
        QVERIFY(client.waitUntil([&] {
            // Each poll moves raw straight into input, since nothing will consume it.
            client.input += client.raw;
            client.raw.clear();
            return firstRecordSize(client.input) > 0;
        }));
        QByteArray record = client.input.left(firstRecordSize(client.input));
        // A negative offset counts from the end: for a 40-byte record, -2 gives 38.
        const int at = offset < 0 ? record.size() + offset : offset;
        record[at] = static_cast<char>(record[at] ^ mask);
        // Each attempt uses a fresh copy, because decryption works in place. The second attempt
        // must give the same status, which shows the context stayed failed.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QByteArray copy = record;
            SecBuffer buffers[4] = {{static_cast<ULONG>(copy.size()), kBufferData, copy.data()},
                                    {0, kBufferEmpty, nullptr},
                                    {0, kBufferEmpty, nullptr},
                                    {0, kBufferEmpty, nullptr}};
            SecBufferDesc desc{0, 4, buffers};
            QCOMPARE(hexStatus(mTable->DecryptMessage(&client.context, &desc, 0, nullptr)), hexStatus(expected));
        }
    }

    // The target name goes out as SNI (s_server answers "localhost" with its second
    // certificate, and refuses any other name sent); no name, or an address in any of its
    // written forms, sends none.
    void serverNameIndication_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QString>("presented");
        QTest::newRow("host name") << QByteArray("localhost") << "gateway.der";
        QTest::newRow("no name") << QByteArray() << "gost2012-256.der";
        QTest::newRow("address") << QByteArray("127.0.0.1") << "gost2012-256.der";
        QTest::newRow("IPv6 address") << QByteArray("::1") << "gost2012-256.der";
        QTest::newRow("IPv6 address in brackets") << QByteArray("[::1]") << "gost2012-256.der";
        QTest::newRow("IPv6 address with zone id") << QByteArray("fe80::1%lo") << "gost2012-256.der";
    }

    void serverNameIndication()
    {
        QFETCH(QByteArray, target);
        QFETCH(QString, presented);
        tlsServer server;
        QVERIFY2(server.start(mConfig, serverCertificate(QStringLiteral("gost"))
                                           + QStringList{QStringLiteral("-servername"), QStringLiteral("localhost"),
                                                         QStringLiteral("-servername_fatal"),
                                                         QStringLiteral("-cert2"), pki("gateway.pem"),
                                                         QStringLiteral("-key2"), pki("gateway.key")}),
                 qPrintable(server.diagnostics()));
        schannelClient client(mTable);
        // An empty target passes a null name, which must send no SNI.
        QVERIFY2(handshaken(client, server, target.isEmpty() ? nullptr : target.constData()), qPrintable(client.failure));
        PCCERT_CONTEXT remote = nullptr;
        QCOMPARE(mTable->QueryContextAttributesA(&client.context, kAttrRemoteCertContext, &remote), kOk);
        QCOMPARE(encoded(remote), testsupport::readFile(mPki + QLatin1Char('/') + presented));
        QVERIFY(mCertFreeCertificateContext(remote));
    }

    // A malformed server answer fails the handshake with the alert to send back in the ALERT
    // buffer; no server needed.
    void malformedServerHelloGivesAlert()
    {
        schannelClient client(mTable);
        QCOMPARE(client.acquirePlain(), kOk);
        SecBuffer out[2] = {{0, kBufferToken, nullptr}, {0, kBufferAlert, nullptr}};
        SecBufferDesc outDesc{0, 2, out};
        char target[] = "localhost";
        // Only the first call is made; it creates the context and gives the ClientHello.
        QCOMPARE(client.startHandshake(&outDesc, schannelClient::kRequest, target), kContinueNeeded);
        QVERIFY(out[0].cbBuffer > 0);
        // 22 is the TLS handshake record type.
        QCOMPARE(static_cast<const uint8_t*>(out[0].pvBuffer)[0], uint8_t(22)); // the ClientHello
        QCOMPARE(mTable->FreeContextBuffer(out[0].pvBuffer), kOk);

        // A ServerHello that ends after its version.
        QByteArray bogus = QByteArray::fromHex("160303000602000002 0303");
        SecBuffer in[2] = {{static_cast<ULONG>(bogus.size()), kBufferToken, bogus.data()}, {0, kBufferEmpty, nullptr}};
        SecBufferDesc inDesc{0, 2, in};
        SecBuffer out2[2] = {{0, kBufferToken, nullptr}, {0, kBufferAlert, nullptr}};
        SecBufferDesc outDesc2{0, 2, out2};
        ULONG attributes = 0;
        const SECURITY_STATUS status =
            mTable->InitializeSecurityContextA(&client.credentials, &client.context, target, schannelClient::kRequest, 0,
                                               0x10, &inDesc, 0, nullptr, &outDesc2, &attributes, nullptr);
        QVERIFY2(isError(status), qPrintable(hexStatus(status)));
        QVERIFY2(attributes & kRetExtendedError, qPrintable(hexStatus(status)));
        // At least 7 bytes: a 5-byte record header, then the alert level and description; alert[5]
        // is the level.
        QVERIFY(out2[1].cbBuffer >= 7);
        const auto* alert = static_cast<const uint8_t*>(out2[1].pvBuffer);
        QCOMPARE(alert[0], uint8_t(21)); // alert record
        QCOMPARE(alert[5], uint8_t(2));  // fatal
        // A failing call gives no token, only the alert.
        QCOMPARE(out2[0].cbBuffer, 0u);
        QCOMPARE(mTable->FreeContextBuffer(out2[1].pvBuffer), kOk);
    }

    // Without ISC_REQ_ALLOCATE_MEMORY the token goes into the caller's buffer, when it fits.
    void tokenIntoCallersBuffer()
    {
        schannelClient client(mTable);
        QCOMPARE(client.acquirePlain(), kOk);
        // The allocate bit is cleared, so the token must go into the caller's own buffer.
        const ULONG request = schannelClient::kRequest & ~kReqAllocateMemory;
        char small[16];
        SecBuffer out{sizeof small, kBufferToken, small};
        SecBufferDesc outDesc{0, 1, &out};
        ULONG attributes = 0;
        // A 16-byte buffer is too small for the ClientHello. A status that is an error leaves
        // haveContext unset, so the next call starts over.
        QCOMPARE(hexStatus(client.startHandshake(&outDesc, request)), hexStatus(kBufferTooSmall));
        QByteArray large(4096, '\0');
        out = SecBuffer{static_cast<ULONG>(large.size()), kBufferToken, large.data()};
        QCOMPARE(client.startHandshake(&outDesc, request, nullptr, &attributes), kContinueNeeded);
        QVERIFY(!(attributes & kRetAllocatedMemory));
        // The token was written into the caller's buffer, not into a new allocation.
        QCOMPARE(out.pvBuffer, static_cast<void*>(large.data()));
        QVERIFY(out.cbBuffer > 5 && out.cbBuffer < 4096);
        // The token is exactly one whole record.
        QCOMPARE(firstRecordSize(large.left(static_cast<int>(out.cbBuffer))), static_cast<int>(out.cbBuffer));
        QCOMPARE(large[0], char(22)); // the ClientHello
    }

    // Handles and buffers the caller gives back are checked: a second free, a foreign pointer,
    // a stale handle are refused and traced; an injected fault answers for the call it names.
    void callerMistakesAreRefused()
    {
        schannelClient client(mTable);
        SCHANNEL_CRED cred{};
        cred.dwVersion = kSchannelCredVersion;
        QCOMPARE(client.acquire(&cred), kOk);
        SecBuffer out[2] = {{0, kBufferToken, nullptr}, {0, kBufferAlert, nullptr}};
        SecBufferDesc outDesc{0, 2, out};
        QCOMPARE(client.startHandshake(&outDesc), kContinueNeeded);
        QCOMPARE(mTable->FreeContextBuffer(out[0].pvBuffer), kOk);
        // The same pointer freed twice, then a stack address the package never handed out: both
        // are refused.
        QCOMPARE(mTable->FreeContextBuffer(out[0].pvBuffer), kInvalidHandle);
        int local = 0;
        QCOMPARE(mTable->FreeContextBuffer(&local), kInvalidHandle);
        // This reads the parent's trace file, set in initTestCase.
        const QByteArray trace = testsupport::readFile(file(QStringLiteral("trace.jsonl")));
        QVERIFY(trace.contains("double free"));
        QVERIFY(trace.contains("foreign pointer"));

        // A copy of the handle's values, kept so it can be used after the real context is deleted.
        CtxtHandle stale = client.context;
        QCOMPARE(mTable->DeleteSecurityContext(&client.context), kOk);
        client.haveContext = false;
        QCOMPARE(mTable->DeleteSecurityContext(&stale), kInvalidHandle);
        SecPkgContext_StreamSizes sizes{};
        QCOMPARE(mTable->QueryContextAttributesA(&stale, kAttrStreamSizes, &sizes), kInvalidHandle);

        char unknown[] = "Kerberos";
        CredHandle other{};
        QCOMPARE(mTable->AcquireCredentialsHandleA(nullptr, unknown, kCredOutbound, nullptr, &cred, nullptr, nullptr,
                                                   &other, nullptr),
                 kPackageNotFound);
        SCHANNEL_CRED wrongVersion{};
        wrongVersion.dwVersion = 3;
        // The package also accepts this name, as the final kOk call shows.
        char package[] = "Microsoft Unified Security Protocol Provider";
        QCOMPARE(mTable->AcquireCredentialsHandleA(nullptr, package, kCredOutbound, nullptr, &wrongVersion, nullptr,
                                                   nullptr, &other, nullptr),
                 kUnknownCredentials);

        // While this faults file exists, AcquireCredentialsHandleA returns kInternalError.
        QVERIFY(testsupport::writeFile(file(QStringLiteral("state/faults")),
                                       "AcquireCredentialsHandleA * 0x80090304\n"));
        // This is called after the file is written and again after it is removed, each time before
        // the call that depends on it.
        QVERIFY(testsupport::providerFaultsWritten(file(QStringLiteral("state"))));
        QCOMPARE(mTable->AcquireCredentialsHandleA(nullptr, package, kCredOutbound, nullptr, &cred, nullptr, nullptr,
                                                   &other, nullptr),
                 kInternalError);
        // Removing the file restores normal behaviour, so the next acquire succeeds and gives a
        // handle to free.
        QVERIFY(QFile::remove(file(QStringLiteral("state/faults"))));
        QVERIFY(testsupport::providerFaultsWritten(file(QStringLiteral("state"))));
        QCOMPARE(mTable->AcquireCredentialsHandleA(nullptr, package, kCredOutbound, nullptr, &cred, nullptr, nullptr,
                                                   &other, nullptr),
                 kOk);
        QCOMPARE(mTable->FreeCredentialsHandle(&other), kOk);
        // A second free of the same credentials is refused like the other stale handles.
        QCOMPARE(mTable->FreeCredentialsHandle(&other), kInvalidHandle);
    }
};

QTEST_GUILESS_MAIN(testSspi)
#include "test_sspi.moc"
