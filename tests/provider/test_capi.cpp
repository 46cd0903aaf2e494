// The stand-in's CryptoAPI 1.0: providers, contexts, readers and containers, PINs, keys,
// hashes and signatures, fault injection and the per-thread error code.

#include "providertest.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <thread>
#include <vector>

using namespace providertest;

namespace {

// Splits the buffer at each zero byte. An empty piece between two zeros is kept, and bytes after
// the last zero are dropped: "ab\0c\0" gives {"ab", "c"}, while "ab\0c" gives only {"ab"}.
std::vector<std::string> zeroSeparated(const BYTE* data, DWORD length)
{
    std::vector<std::string> parts;
    std::string current;
    for (DWORD i = 0; i < length; ++i) {
        if (data[i] == 0) {
            parts.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    return parts;
}

// Reads an enumeration the way the client does: size with a null buffer, then records until
// a call fails; returns the records and the last error that ended it.
std::vector<std::vector<std::string>> enumerate(HCRYPTPROV h, DWORD param, DWORD firstFlags, DWORD laterFlags,
                                                DWORD* endError)
{
    std::vector<std::vector<std::string>> records;
    DWORD size = 0;
    if (!CryptGetProvParam(h, param, nullptr, &size, firstFlags)) {
        *endError = GetLastError();
        return records;
    }
    // The buffer is sized once, from the size query made with a null buffer and the first flags,
    // so every record must fit that size.
    std::vector<BYTE> buffer(size);
    DWORD flags = firstFlags;
    for (;;) {
        // length is reset before each call because the call replaces it with the size of the
        // record it wrote.
        DWORD length = size;
        if (!CryptGetProvParam(h, param, buffer.data(), &length, flags)) {
            *endError = GetLastError();
            return records;
        }
        records.push_back(zeroSeparated(buffer.data(), length));
        // Only the first record is read with firstFlags. The loop ends only when a call fails, and
        // that error is what the caller sees in endError.
        flags = laterFlags;
    }
}

// Returns the digest as hex, or a short failure label. That lets a data row expect "create failed"
// for an unknown algorithm in the same column as the digests.
QByteArray hashOf(ALG_ID alg, const QByteArray& input)
{
    context verify;
    if (!CryptAcquireContextA(&verify.handle, nullptr, nullptr, 80, CRYPT_VERIFYCONTEXT))
        return "acquire failed";
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(verify.handle, alg, 0, 0, &hash))
        return "create failed";
    CryptHashData(hash, reinterpret_cast<const BYTE*>(input.constData()), static_cast<DWORD>(input.size()), 0);
    // 64 bytes hold the longest digest in the table, the 512-bit one.
    BYTE value[64];
    DWORD length = sizeof value;
    const BOOL ok = CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0);
    CryptDestroyHash(hash);
    return ok ? QByteArray(reinterpret_cast<char*>(value), static_cast<int>(length)).toHex() : QByteArray("get failed");
}

} // namespace

// Each test function opens its own stateDir, so the library and the tool start from an empty state
// directory. The one exception is lastErrorIsPerThread, which touches no provider state.
class testProviderCapi : public QObject {
    Q_OBJECT

private slots:
    void providersVersionsAndShortBuffers();
    void readersAndContainersAsTheClientEnumeratesThem();
    void containerLifecycleWithPin();
    void keyParameters();
    void hashVectors_data();
    void hashVectors();
    void signaturesVerifyWithOpenssl_data();
    void signaturesVerifyWithOpenssl();
    void faultsFailTheNthCallOrAnswerShort();
    void lastErrorIsPerThread();
    void oneCommandSetsUpTheDemoDirectory();
};

void testProviderCapi::providersVersionsAndShortBuffers()
{
    stateDir dir;
    tool({"init"});
    QList<DWORD> types;
    for (DWORD index = 0;; ++index) {
        DWORD type = 0, size = 0;
        // The first call of each index passes a null name to learn the size. Failing on that call
        // must mean the list ran out, with ERROR_NO_MORE_ITEMS.
        if (!CryptEnumProvidersA(index, nullptr, 0, &type, nullptr, &size)) {
            QCOMPARE(GetLastError(), ERROR_NO_MORE_ITEMS);
            break;
        }
        std::vector<char> name(size);
        DWORD shortSize = 3;
        // A 3-byte buffer must be refused with ERROR_MORE_DATA while still reporting the full
        // size.
        QVERIFY(!CryptEnumProvidersA(index, nullptr, 0, &type, name.data(), &shortSize));
        QCOMPARE(GetLastError(), ERROR_MORE_DATA);
        QCOMPARE(shortSize, size);
        QVERIFY(CryptEnumProvidersA(index, nullptr, 0, &type, name.data(), &size));
        // The reported size counts the name's terminating zero.
        QCOMPARE(std::strlen(name.data()) + 1, size_t(size));
        types << type;
    }
    // Types 80 and 24 must both appear among the providers.
    QVERIFY(types.contains(80));
    QVERIFY(types.contains(24));

    context h;
    QVERIFY(CryptAcquireContextA(&h.handle, nullptr, nullptr, 80, CRYPT_VERIFYCONTEXT));
    DWORD version = 0, length = 4;
    QVERIFY(CryptGetProvParam(h.handle, PP_VERSION, reinterpret_cast<BYTE*>(&version), &length, 0));
    QCOMPARE(version, 0x500u);
    BYTE record[20] = {};
    length = 20;
    // The PP_VERSION_EX record is 20 bytes long, and its first 4 bytes hold the build number
    // 12000.
    QVERIFY(CryptGetProvParam(h.handle, PP_VERSION_EX, record, &length, 0));
    QCOMPARE(length, 20u);
    DWORD build = 0;
    std::memcpy(&build, record, 4);
    QCOMPARE(build, 12000u);
    length = 4;
    // A 4-byte buffer is too small for the provider name. The call must fail with ERROR_MORE_DATA
    // and report a larger size.
    QVERIFY(!CryptGetProvParam(h.handle, PP_NAME, record, &length, 0));
    QCOMPARE(GetLastError(), ERROR_MORE_DATA);
    QVERIFY(length > 4);
    DWORD type = 0;
    length = 4;
    QVERIFY(CryptGetProvParam(h.handle, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &length, 0));
    QCOMPARE(type, 80u);

    HCRYPTPROV none = 0;
    // Type 99 is not among the providers, so acquiring a context for it fails with
    // NTE_PROV_TYPE_NOT_DEF.
    QVERIFY(!CryptAcquireContextA(&none, nullptr, nullptr, 99, CRYPT_VERIFYCONTEXT));
    QCOMPARE(GetLastError(), NTE_PROV_TYPE_NOT_DEF);
    // 12345 was never returned as a handle, and both parameter queries and release must reject it.
    QVERIFY(!CryptGetProvParam(12345, PP_VERSION, reinterpret_cast<BYTE*>(&version), &length, 0));
    QCOMPARE(GetLastError(), NTE_BAD_UID);
    QVERIFY(!CryptReleaseContext(12345, 0));
}

void testProviderCapi::readersAndContainersAsTheClientEnumeratesThem()
{
    stateDir dir;
    tool({"init"});
    // beta is created before alpha, yet the enumeration below lists alpha first.
    tool({"create-container", "--name", "\\\\.\\HDIMAGE\\beta", "--key", "gost256"});
    tool({"create-container", "--name", "\\\\.\\HDIMAGE\\alpha", "--key", "gost256"});
    tool({"add-reader", "--name", "TOKEN", "--display", "Токен", "--media", "TOKEN123"});
    tool({"create-container", "--name", "\\\\.\\TOKEN\\on-token", "--key", "gost256"});

    context h;
    QVERIFY(CryptAcquireContextA(&h.handle, nullptr, "", 80, CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
    DWORD end = 0;
    // The first call takes different flags from the later ones, as enumerate() allows.
    const auto readers = enumerate(h.handle, PP_ENUMREADERS, 0x21, 0x20, &end);
    QCOMPARE(end, ERROR_NO_MORE_ITEMS);
    QCOMPARE(readers.size(), size_t(3));
    // In each reader record, field 1 is the reader name, field 0 the display name, and field 2 the
    // media.
    QCOMPARE(readers[0][1], std::string("HDIMAGE"));
    // Display names are Windows-1251 bytes.
    QCOMPARE(QByteArray::fromStdString(readers[0][0]).toHex(), QByteArray("c6b8f1f2eae8e920e4e8f1ea"));
    QCOMPARE(readers[1][1], std::string("FLASH"));
    // FLASH reports NO_MEDIA as its media field.
    QCOMPARE(readers[1][2], std::string("NO_MEDIA"));
    // The Cyrillic display name given to add-reader comes back as these bytes.
    QCOMPARE(QByteArray::fromStdString(readers[2][0]).toHex(), QByteArray("d2eeeae5ed"));

    context hd;
    // A context opened on a reader name limits enumeration to that reader. Only the two HDIMAGE
    // containers are listed, each as its short name and then its fully qualified name.
    QVERIFY(CryptAcquireContextA(&hd.handle, "\\\\.\\HDIMAGE", "", 80, CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
    const auto unique = enumerate(hd.handle, PP_ENUMCONTAINERS, 0x09, 0x08, &end);
    QCOMPARE(end, ERROR_NO_MORE_ITEMS);
    QCOMPARE(unique.size(), size_t(2));
    QCOMPARE(unique[0], (std::vector<std::string>{"alpha", "\\\\.\\HDIMAGE\\alpha"}));
    QCOMPARE(unique[1], (std::vector<std::string>{"beta", "\\\\.\\HDIMAGE\\beta"}));

    // With CRYPT_FQCN on the context opened without a reader, the enumeration covers all three
    // containers. Each record holds only the fully qualified name, and the token's container comes
    // last.
    const auto qualified = enumerate(h.handle, PP_ENUMCONTAINERS, CRYPT_FIRST | CRYPT_FQCN, CRYPT_FQCN, &end);
    QCOMPARE(qualified.size(), size_t(3));
    QCOMPARE(qualified[2], std::vector<std::string>{"\\\\.\\TOKEN\\on-token"});

    context flash;
    QVERIFY(CryptAcquireContextA(&flash.handle, "\\\\.\\FLASH", "", 80, CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
    DWORD size = 0;
    // A reader with no containers fails on the first size query itself.
    QVERIFY(!CryptGetProvParam(flash.handle, PP_ENUMCONTAINERS, nullptr, &size, 0x09));
    QCOMPARE(GetLastError(), ERROR_NO_MORE_ITEMS);

    HCRYPTPROV missing = 0;
    // An unknown reader fails with NTE_BAD_KEYSET rather than an empty list.
    QVERIFY(!CryptAcquireContextA(&missing, "\\\\.\\NOWHERE", "", 80, CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
    QCOMPARE(GetLastError(), NTE_BAD_KEYSET);
    // A container opened by its name alone, as the sync does.
    context byName;
    QVERIFY(CryptAcquireContextA(&byName.handle, "alpha", "", 80, CRYPT_SILENT));
    char fqcn[256];
    DWORD fqcnLength = sizeof fqcn;
    // The short name is resolved to the full name, and the reported length counts the terminating
    // zero.
    QVERIFY(CryptGetProvParam(byName.handle, PP_FQCN, reinterpret_cast<BYTE*>(fqcn), &fqcnLength, 0));
    QCOMPARE(QByteArray(fqcn), QByteArray("\\\\.\\HDIMAGE\\alpha"));
    QCOMPARE(fqcnLength, DWORD(std::strlen(fqcn) + 1));
}

void testProviderCapi::containerLifecycleWithPin()
{
    stateDir dir;
    tool({"init"});
    const char* name = "\\\\.\\HDIMAGE\\zerEdidevIdu000001";
    {
        context verify;
        // Right after init there are no containers, so the very first enumeration call already
        // ends the list.
        QVERIFY(CryptAcquireContextA(&verify.handle, nullptr, "", 80, CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
        DWORD size = 0;
        QVERIFY(!CryptGetProvParam(verify.handle, PP_ENUMCONTAINERS, nullptr, &size, CRYPT_FIRST | CRYPT_FQCN));
        QCOMPARE(GetLastError(), ERROR_NO_MORE_ITEMS);
    }
    {
        context created;
        QVERIFY(CryptAcquireContextA(&created.handle, name, "", 80, CRYPT_NEWKEYSET));
        // The PIN is set before the key is generated, and listing() below shows it stored as the
        // container's PIN.
        QVERIFY(CryptSetProvParam(created.handle, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
        HCRYPTKEY key = 0;
        QVERIFY(CryptGenKey(created.handle, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &key));
        QVERIFY(CryptDestroyKey(key));
        // Destroying a key handle a second time must fail.
        QVERIFY(!CryptDestroyKey(key));
        // Forget the PIN again, so that what follows starts like a new process.
        QVERIFY(CryptSetProvParam(created.handle, PP_KEYEXCHANGE_PIN, nullptr, 0));
        HCRYPTPROV again = 0;
        // Creating a container under a name already in use fails with NTE_EXISTS.
        QVERIFY(!CryptAcquireContextA(&again, name, "", 80, CRYPT_NEWKEYSET));
        QCOMPARE(GetLastError(), NTE_EXISTS);
    }
    // Another process sees the new container with its PIN and key.
    QJsonArray containers = listing().value("containers").toArray();
    QCOMPARE(containers.size(), 1);
    QCOMPARE(containers[0].toObject().value("fullyQualifiedName").toString(), QString::fromLatin1(name));
    QCOMPARE(containers[0].toObject().value("pin").toString(), QString("1234"));
    QVERIFY(containers[0].toObject().value("keys").toObject().contains("exchange"));

    context h;
    QVERIFY(CryptAcquireContextA(&h.handle, name, "", 80, CRYPT_SILENT));
    BYTE info[16];
    DWORD length = sizeof info;
    QVERIFY(CryptGetProvParam(h.handle, PP_PIN_INFO, info, &length, 0));
    // The first byte of the PIN information is 0 for this container.
    QCOMPARE(int(info[0]), 0);
    HCRYPTKEY key = 0;
    QVERIFY(CryptGetUserKey(h.handle, AT_KEYEXCHANGE, &key));
    HCRYPTHASH hash = 0;
    QVERIFY(CryptCreateHash(h.handle, 0x8021, 0, 0, &hash));
    QVERIFY(CryptHashData(hash, reinterpret_cast<const BYTE*>("abcdef"), 6, 0));
    BYTE signature[128];
    DWORD sigLength = sizeof signature;
    // This context was opened without a PIN, so signing fails with SCARD_W_WRONG_CHV until the
    // right one is given.
    QVERIFY(!CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, signature, &sigLength));
    QCOMPARE(GetLastError(), SCARD_W_WRONG_CHV);
    // A wrong PIN is refused with the same error and does not unlock signing.
    QVERIFY(!CryptSetProvParam(h.handle, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("9999"), 0));
    QCOMPARE(GetLastError(), SCARD_W_WRONG_CHV);
    QVERIFY(CryptSetProvParam(h.handle, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
    sigLength = sizeof signature;
    QVERIFY(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, signature, &sigLength));
    // A 2012-256 hash signed with the type-80 key gives a 64-byte signature.
    QCOMPARE(sigLength, 64u);
    CryptDestroyHash(hash);

    // PIN change through parameter 108 with kind 0.
    STANDIN_PIN_CHANGE change {0, "5678"};
    // The change takes effect in the stored state, as the tool's listing shows.
    QVERIFY(CryptSetProvParam(h.handle, PP_CHANGE_PIN, reinterpret_cast<const BYTE*>(&change), 0));
    containers = listing().value("containers").toArray();
    QCOMPARE(containers[0].toObject().value("pin").toString(), QString("5678"));
    // Resetting the PIN forgets it: signing needs it again.
    QVERIFY(CryptSetProvParam(h.handle, PP_KEYEXCHANGE_PIN, nullptr, 0));
    QVERIFY(CryptCreateHash(h.handle, 0x8021, 0, 0, &hash));
    sigLength = sizeof signature;
    QVERIFY(!CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, signature, &sigLength));
    QCOMPARE(GetLastError(), SCARD_W_WRONG_CHV);
    CryptDestroyHash(hash);
    CryptDestroyKey(key);

    // The handle starts at 1 so that the check below proves the delete call wrote 0 into it.
    HCRYPTPROV gone = 1;
    QVERIFY(CryptAcquireContextA(&gone, name, "", 80, CRYPT_DELETEKEYSET | CRYPT_SILENT));
    QCOMPARE(gone, HCRYPTPROV(0));
    QCOMPARE(listing().value("containers").toArray().size(), 0);
    HCRYPTPROV missing = 0;
    // Once the container is deleted, opening it fails with NTE_BAD_KEYSET.
    QVERIFY(!CryptAcquireContextA(&missing, name, "", 80, CRYPT_SILENT));
    QCOMPARE(GetLastError(), NTE_BAD_KEYSET);
}

void testProviderCapi::keyParameters()
{
    stateDir dir;
    tool({"init"});
    tool({"create-container", "--name", "\\\\.\\HDIMAGE\\keyed", "--key-file", pki("gost2012-256.key")});
    context h;
    QVERIFY(CryptAcquireContextA(&h.handle, "\\\\.\\HDIMAGE\\keyed", "", 80, CRYPT_SILENT));
    HCRYPTKEY key = 0;
    QVERIFY(CryptGetUserKey(h.handle, AT_KEYEXCHANGE, &key));
    DWORD size = 0;
    // A container made from a key file has no certificate or expiry at first, so both queries
    // fail.
    QVERIFY(!CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
    QVERIFY(!CryptGetKeyParam(key, KP_KEY_EXPIRY, nullptr, &size, 0));

    // A certificate of another key pair is refused; the container's own is kept.
    const QByteArray foreign = derOf(pki("gost2012-512.pem"));
    // The certificate's public key has to match the container's key pair. A certificate of another
    // key is refused with NTE_BAD_PUBLIC_KEY.
    QVERIFY(!CryptSetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<const BYTE*>(foreign.constData()), 0));
    QCOMPARE(GetLastError(), NTE_BAD_PUBLIC_KEY);
    const QByteArray own = derOf(pki("gost2012-256.pem"));
    QVERIFY(CryptSetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<const BYTE*>(own.constData()), 0));
    // The size query with a null buffer reports the DER length of the stored certificate.
    QVERIFY(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
    QCOMPARE(int(size), own.size());
    QByteArray back(int(size), '\0');
    QVERIFY(CryptGetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<BYTE*>(back.data()), &size, 0));
    QCOMPARE(back, own);

    // "all-ones" makes the expiry eight 0xff bytes.
    tool({"set-expiry", "--container", "\\\\.\\HDIMAGE\\keyed", "--expiry", "all-ones"});
    BYTE expiry[8];
    size = sizeof expiry;
    QVERIFY(CryptGetKeyParam(key, KP_KEY_EXPIRY, expiry, &size, 0));
    QCOMPARE(QByteArray(reinterpret_cast<char*>(expiry), 8), QByteArray(8, '\xff'));
    // The tool changes the expiry while this key handle is still open, and the same handle then
    // reads the new value.
    tool({"set-expiry", "--container", "\\\\.\\HDIMAGE\\keyed", "--expiry", "1700000000"});
    // size is still 8 from the read above.
    QVERIFY(CryptGetKeyParam(key, KP_KEY_EXPIRY, expiry, &size, 0));
    uint64_t value = 0;
    std::memcpy(&value, expiry, 8);
    // The stored value is scaled and offset. Subtracting the offset and dividing by 10^7 must give
    // back the 1700000000 that was passed to set-expiry.
    QCOMPARE((value - 116444736000000000ull) / 10000000ull, 1700000000ull);
    QVERIFY(CryptDestroyKey(key));
}

void testProviderCapi::hashVectors_data()
{
    QTest::addColumn<uint>("alg");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("digest");
    // 63 bytes: six runs of "0123456789" followed by "012".
    const QByteArray m1 = "012345678901234567890123456789012345678901234567890123456789012";
    QTest::newRow("2012-256 empty") << 0x8021u << QByteArray()
                                    << QByteArray("3f539a213e97c802cc229d474c6aa32a825a360b2a933a949fd925208d9ce1bb");
    QTest::newRow("2012-256 M1") << 0x8021u << m1
                                 << QByteArray("9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500");
    QTest::newRow("2012-512 M1") << 0x8022u << m1
                                 << QByteArray("1b54d01a4af5b9d5cc3d86d68d285462b19abc2475222f35c085122be4ba1ffa"
                                               "00ad30f8767b3a82384c6574f024c311e2a481332b08ef7f41797891c1646f48");
    QTest::newRow("2012-512 empty") << 0x8022u << QByteArray()
                                    << QByteArray("8e945da209aa869f0455928529bcae4679e9873ab707b55315f56ceb98bef0a7"
                                                  "362f715528356ee83cda5f2aac4c6ad2ba3a715c1bcd81cb8e9f90bf4c1c1a8a");
    // The unknown algorithm fails at CryptCreateHash, so hashOf returns the label rather than a
    // digest.
    QTest::newRow("unknown algorithm") << 0x1234u << QByteArray() << QByteArray("create failed");
}

void testProviderCapi::hashVectors()
{
    QFETCH(uint, alg);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, digest);
    // Gives the library a fresh TESTBED_PROVIDER_DIR even though no tool init runs for this test.
    stateDir dir;
    QCOMPARE(hashOf(alg, input), digest);
}

void testProviderCapi::signaturesVerifyWithOpenssl_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<uint>("type");
    QTest::addColumn<uint>("alg");
    QTest::addColumn<QString>("digest");
    // Each row gives a key name, the provider type, the hash algorithm, and the matching openssl
    // digest option.
    QTest::newRow("GOST 2012-256") << "gost256" << 80u << 0x8021u << "-md_gost12_256";
    QTest::newRow("GOST 2012-512") << "gost512" << 81u << 0x8022u << "-md_gost12_512";
    QTest::newRow("RSA") << "rsa" << 24u << 0x800Cu << "-sha256";
}

void testProviderCapi::signaturesVerifyWithOpenssl()
{
    QFETCH(QString, key);
    QFETCH(uint, type);
    QFETCH(uint, alg);
    QFETCH(QString, digest);
    stateDir dir;
    tool({"init"});
    const char* name = "\\\\.\\HDIMAGE\\signer";
    // The key pair is generated by the API, like the client's enrolment does.
    {
        context created;
        // The container is created with the row's provider type, and every later call in this test
        // uses the same type.
        QVERIFY(CryptAcquireContextA(&created.handle, name, "", type, CRYPT_NEWKEYSET));
        HCRYPTKEY k = 0;
        QVERIFY(CryptGenKey(created.handle, AT_KEYEXCHANGE, 0, &k));
        CryptDestroyKey(k);
    }
    const QByteArray message = "The stand-in signs with the container's key.";
    context h;
    QVERIFY(CryptAcquireContextA(&h.handle, name, "", type, CRYPT_SILENT));
    HCRYPTHASH hash = 0;
    QVERIFY(CryptCreateHash(h.handle, alg, 0, 0, &hash));
    QVERIFY(CryptHashData(hash, reinterpret_cast<const BYTE*>(message.constData()), DWORD(message.size()), 0));
    DWORD size = 0;
    // A null buffer only asks for the signature size. The second call writes the signature and may
    // report a shorter length, which the resize below keeps.
    QVERIFY(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &size));
    QByteArray signature(int(size), '\0');
    QVERIFY(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, reinterpret_cast<BYTE*>(signature.data()), &size));
    signature.resize(int(size));
    CryptDestroyHash(hash);
    std::reverse(signature.begin(), signature.end()); // CryptoAPI order -> OpenSSL order

    QTemporaryDir work;
    const QString keyFile = work.filePath("key.pem"), pubFile = work.filePath("pub.pem");
    const QString sigFile = work.filePath("sig.bin"), msgFile = work.filePath("msg.txt");
    {
        QFile f(keyFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // export-key prints the container's private key, from which openssl derives the public key
        // used for verification.
        f.write(tool({"export-key", "--container", name}));
    }
    {
        QFile f(sigFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(signature);
        QFile m(msgFile);
        QVERIFY(m.open(QIODevice::WriteOnly));
        m.write(message);
    }
    // The gost engine is loaded for every row, including RSA.
    QCOMPARE(openssl({"pkey", "-engine", "gost", "-in", keyFile, "-pubout", "-out", pubFile}), 0);
    QByteArray out;
    QCOMPARE(openssl({"dgst", "-engine", "gost", digest, "-verify", pubFile, "-signature", sigFile, msgFile}, {}, &out), 0);
    QVERIFY2(out.contains("Verified OK"), out.constData());
    // A flipped byte does not verify.
    signature[5] = char(signature[5] ^ 1);
    {
        QFile f(sigFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(signature);
    }
    QVERIFY(openssl({"dgst", "-engine", "gost", digest, "-verify", pubFile, "-signature", sigFile, msgFile}) != 0);
}

void testProviderCapi::faultsFailTheNthCallOrAnswerShort()
{
    stateDir dir;
    tool({"init"});
    // Only the second CryptAcquireContextA call fails with the given error, so the first and third
    // contexts both open.
    tool({"fault", "--function", "CryptAcquireContextA", "--call", "2", "--error", "0x80090020"});
    // The first CryptGetProvParam call succeeds but reports only 16 of the 20 bytes. The next call
    // gets the full record.
    tool({"fault", "--function", "CryptGetProvParam", "--call", "1", "--short", "16"});
    context first, second, third;
    QVERIFY(CryptAcquireContextA(&first.handle, nullptr, nullptr, 80, CRYPT_VERIFYCONTEXT));
    QVERIFY(!CryptAcquireContextA(&second.handle, nullptr, nullptr, 80, CRYPT_VERIFYCONTEXT));
    QCOMPARE(GetLastError(), 0x80090020u);
    QVERIFY(CryptAcquireContextA(&third.handle, nullptr, nullptr, 80, CRYPT_VERIFYCONTEXT));
    BYTE record[20] = {};
    DWORD length = 20;
    QVERIFY(CryptGetProvParam(first.handle, PP_VERSION_EX, record, &length, 0));
    QCOMPARE(length, 16u);
    length = 20;
    QVERIFY(CryptGetProvParam(first.handle, PP_VERSION_EX, record, &length, 0));
    QCOMPARE(length, 20u);
    // Every call, until the table is cleared.
    tool({"fault", "--function", "CryptCreateHash", "--call", "*", "--error", "0x80090008"});
    HCRYPTHASH hash = 0;
    QVERIFY(!CryptCreateHash(first.handle, 0x8021, 0, 0, &hash));
    QVERIFY(!CryptCreateHash(first.handle, 0x8021, 0, 0, &hash));
    QCOMPARE(GetLastError(), 0x80090008u);
    tool({"clear-faults"});
    QVERIFY(CryptCreateHash(first.handle, 0x8021, 0, 0, &hash));
    CryptDestroyHash(hash);
    // The same table written again, however soon and however alike, counts calls afresh.
    for (int round = 0; round < 3; ++round) {
        tool({"clear-faults"});
        tool({"fault", "--function", "CryptCreateHash", "--call", "1", "--error", "0x80090008"});
        QVERIFY(!CryptCreateHash(first.handle, 0x8021, 0, 0, &hash));
        QVERIFY(CryptCreateHash(first.handle, 0x8021, 0, 0, &hash));
        CryptDestroyHash(hash);
    }
}

void testProviderCapi::lastErrorIsPerThread()
{
    // The new thread must start with error 0, and its SetLastError(99) must leave this thread's 17
    // unchanged.
    SetLastError(17);
    DWORD seen = 1;
    std::thread other([&] {
        seen = GetLastError();
        SetLastError(99);
    });
    other.join();
    QCOMPARE(seen, 0u);
    QCOMPARE(GetLastError(), 17u);
}

void testProviderCapi::oneCommandSetsUpTheDemoDirectory()
{
    stateDir dir;
    // pki("") gives the PKI directory followed by a slash, and that is what setup receives.
    tool({"setup", "--pki", pki("")});
    const QJsonObject state = listing();
    // setup must create 4 containers, 2 root certificates, 4 CRLs in CA, and 3 personal
    // certificates.
    QCOMPARE(state.value("containers").toArray().size(), 4);
    const QJsonObject user = state.value("stores").toObject().value("user").toObject();
    QCOMPARE(user.value("ROOT").toObject().value("certificates").toArray().size(), 2);
    QCOMPARE(user.value("CA").toObject().value("crls").toArray().size(), 4);
    QVERIFY(user.contains("KavriCache"));
    const QJsonArray my = user.value("My").toObject().value("certificates").toArray();
    QCOMPARE(my.size(), 3);
    // Every personal certificate opens its container and signs once the PIN (if any) is given.
    for (const auto& entry : my) {
        // Each personal certificate's keyProvInfo names its container and the provider type used
        // to open it.
        const QJsonObject link = entry.toObject().value("keyProvInfo").toObject();
        const QByteArray container = link.value("container").toString().toLatin1();
        context h;
        QVERIFY2(CryptAcquireContextA(&h.handle, container.constData(), "", DWORD(link.value("type").toInt()), CRYPT_SILENT),
                 container.constData());
        // Containers whose name ends in "-pin" need PIN 1234 before they can sign.
        if (container.endsWith("-pin"))
            QVERIFY(CryptSetProvParam(h.handle, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
        HCRYPTHASH hash = 0;
        // Containers whose name ends in "-512" hash with 0x8022, the 2012-512 algorithm, and all
        // others with 0x8021.
        QVERIFY(CryptCreateHash(h.handle, container.endsWith("-512") ? 0x8022 : 0x8021, 0, 0, &hash));
        BYTE signature[128];
        DWORD length = sizeof signature;
        QVERIFY2(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, signature, &length), container.constData());
        CryptDestroyHash(hash);
    }
}

QTEST_GUILESS_MAIN(testProviderCapi)
#include "test_capi.moc"
