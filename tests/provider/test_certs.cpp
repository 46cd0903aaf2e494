// Encoding, certificate requests, Base64, extensions, PKCS#12 import and private-key
// acquisition, each checked against OpenSSL's own reading.

#include "providertest.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <vector>

using namespace providertest;

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Runs CryptEncodeObject twice, first to learn the size and then to fill a buffer of that size. It
// returns an empty vector if either call fails, so callers test emptiness instead of an error
// code.
std::vector<BYTE> encode(DWORD encoding, uintptr_t structType, const void* info)
{
    DWORD size = 0;
    if (!CryptEncodeObject(encoding, reinterpret_cast<LPCSTR>(structType), info, nullptr, &size))
        return {};
    std::vector<BYTE> out(size);
    if (!CryptEncodeObject(encoding, reinterpret_cast<LPCSTR>(structType), info, out.data(), &size))
        return {};
    // The second call writes back the length it actually used, and the buffer is trimmed to that
    // length.
    out.resize(size);
    return out;
}

// Writes the bytes to the file, replacing what it held before. The data reaches disk when the
// QFile goes out of scope and closes.
void writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Parses a DER certificate into a context, or yields null if the bytes do not parse. Each context
// this returns has to be released with CertFreeCertificateContext.
PCCERT_CONTEXT contextOf(const QByteArray& der)
{
    return CertCreateCertificateContext(kEncoding, reinterpret_cast<const BYTE*>(der.constData()), DWORD(der.size()));
}

} // namespace

// Each slot with a _data twin runs once for every row its twin adds. Every test builds its own
// stateDir first, so containers and stores never carry over from one test to the next.
class testProviderCerts : public QObject {
    Q_OBJECT

private slots:
    void requestVerifiesWithOpensslAndIssuedCertificateFitsTheContainer();
    void base64BothWays_data();
    void base64BothWays();
    void extensionsAndUsage();
    void pkcs12Import_data();
    void pkcs12Import();
    void privateKeyOfAnImportedCertificate_data();
    void privateKeyOfAnImportedCertificate();
};

void testProviderCerts::requestVerifiesWithOpensslAndIssuedCertificateFitsTheContainer()
{
    stateDir dir;
    tool({"init"});
    // CRYPT_NEWKEYSET needs this container to be absent. The "init" run just before it starts the
    // provider state from empty, so the name is free.
    const char* name = "\\\\.\\HDIMAGE\\zerEdidevIdu000000";
    context h;
    QVERIFY(CryptAcquireContextA(&h.handle, name, "", 80, CRYPT_NEWKEYSET));
    QVERIFY(CryptSetProvParam(h.handle, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("1111"), 0));
    HCRYPTKEY key = 0;
    QVERIFY(CryptGenKey(h.handle, AT_KEYEXCHANGE, 0, &key));

    // Subject as the enrolment builds it: wide UTF-8 strings, a printable country.
    std::wstring cn = L"Иван Петров", org = L"Test PKI";
    char country[] = "RU";
    CERT_RDN_ATTR attrs[3] = {
        {const_cast<char*>("2.5.4.3"), CERT_RDN_UTF8_STRING, {DWORD(cn.size() * sizeof(wchar_t)), reinterpret_cast<BYTE*>(cn.data())}},
        {const_cast<char*>("2.5.4.10"), CERT_RDN_UTF8_STRING, {DWORD(org.size() * sizeof(wchar_t)), reinterpret_cast<BYTE*>(org.data())}},
        {const_cast<char*>("2.5.4.6"), CERT_RDN_PRINTABLE_STRING, {2, reinterpret_cast<BYTE*>(country)}},
    };
    CERT_RDN rdns[3] = {{1, &attrs[0]}, {1, &attrs[1]}, {1, &attrs[2]}};
    CERT_NAME_INFO nameInfo {3, rdns};
    std::vector<BYTE> subject = encode(kEncoding, STRUCT_X509_NAME, &nameInfo);
    QVERIFY(!subject.empty());

    BYTE usageBits = 0xA0;
    // Holds one byte with no unused bits. The OpenSSL listing below must show this value as
    // "Digital Signature, Key Encipherment".
    CRYPT_BIT_BLOB usage {1, &usageBits, 0};
    std::vector<BYTE> keyUsage = encode(PKCS_7_ASN_ENCODING, STRUCT_X509_KEY_USAGE, &usage);
    char clientAuth[] = "1.3.6.1.5.5.7.3.2";
    char* oids[] = {clientAuth};
    CERT_ENHKEY_USAGE eku {1, oids};
    std::vector<BYTE> extendedUsage = encode(PKCS_7_ASN_ENCODING, STRUCT_X509_ENHANCED_KEY_USAGE, &eku);
    CERT_EXTENSION exts[2] = {
        {const_cast<char*>("2.5.29.15"), FALSE, {DWORD(keyUsage.size()), keyUsage.data()}},
        {const_cast<char*>("2.5.29.37"), FALSE, {DWORD(extendedUsage.size()), extendedUsage.data()}},
    };
    CERT_EXTENSIONS extensions {2, exts};
    // Each extension value is encoded on its own first, and then the whole list is encoded. That
    // list becomes the single value of the request attribute built below.
    std::vector<BYTE> extensionList = encode(kEncoding, STRUCT_X509_EXTENSIONS, &extensions);
    QVERIFY(!keyUsage.empty() && !extendedUsage.empty() && !extensionList.empty());

    DWORD infoSize = 0;
    // Uses the usual size-then-fill pattern. The CERT_PUBLIC_KEY_INFO sits at the start of
    // infoBuffer, and its pointers refer to bytes later in the same buffer, so infoBuffer must
    // stay alive while publicKey and request are in use.
    QVERIFY(CryptExportPublicKeyInfo(h.handle, AT_KEYEXCHANGE, kEncoding, nullptr, &infoSize));
    std::vector<BYTE> infoBuffer(infoSize);
    auto* publicKey = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(infoBuffer.data());
    QVERIFY(CryptExportPublicKeyInfo(h.handle, AT_KEYEXCHANGE, kEncoding, publicKey, &infoSize));
    QCOMPARE(QByteArray(publicKey->Algorithm.pszObjId), QByteArray("1.2.643.7.1.1.1.1"));

    CRYPT_DATA_BLOB value {DWORD(extensionList.size()), extensionList.data()};
    CRYPT_ATTRIBUTE attribute {const_cast<char*>("1.2.840.113549.1.9.14"), 1, &value};
    // The request takes a copy of the public-key structure, but that copy still points into
    // infoBuffer. The attribute carries the encoded extension list, and that is how OpenSSL sees
    // the key usages in the request.
    CERT_REQUEST_INFO request {0, {DWORD(subject.size()), subject.data()}, *publicKey, 1, &attribute};
    CRYPT_ALGORITHM_IDENTIFIER signatureAlgorithm {const_cast<char*>("1.2.643.7.1.1.3.2"), {0, nullptr}};
    DWORD size = 0;
    const LPCSTR toBeSigned = reinterpret_cast<LPCSTR>(uintptr_t(STRUCT_X509_CERT_REQUEST_TO_BE_SIGNED));
    // Signs with the exchange key using the PIN set earlier. The first call passes no output
    // buffer and only fills in size.
    QVERIFY(CryptSignAndEncodeCertificate(h.handle, AT_KEYEXCHANGE, kEncoding, toBeSigned, &request, &signatureAlgorithm,
                                          nullptr, nullptr, &size));
    std::vector<BYTE> der(size);
    QVERIFY(CryptSignAndEncodeCertificate(h.handle, AT_KEYEXCHANGE, kEncoding, toBeSigned, &request, &signatureAlgorithm,
                                          nullptr, der.data(), &size));
    der.resize(size);
    DWORD chars = 0;
    // The request header flag wraps the Base64 text in the armour lines that OpenSSL's req command
    // reads as a CSR.
    QVERIFY(CryptBinaryToStringA(der.data(), DWORD(der.size()), CRYPT_STRING_BASE64REQUESTHEADER, nullptr, &chars));
    QByteArray text(int(chars), '\0');
    QVERIFY(CryptBinaryToStringA(der.data(), DWORD(der.size()), CRYPT_STRING_BASE64REQUESTHEADER, text.data(), &chars));
    text.resize(int(chars));
    QVERIFY(text.startsWith("-----BEGIN NEW CERTIFICATE REQUEST-----\r\n"));

    QTemporaryDir work;
    const QString csr = work.filePath("request.csr");
    writeFile(csr, text);
    QByteArray out, err;
    // OpenSSL may print "verify OK" on stderr or on stdout, so both captures are checked.
    QCOMPARE(openssl({"req", "-engine", "gost", "-verify", "-noout", "-in", csr}, {}, &out, &err), 0);
    QVERIFY2(err.contains("verify OK") || out.contains("verify OK"), err.constData());
    QCOMPARE(openssl({"req", "-engine", "gost", "-noout", "-text", "-nameopt", "utf8", "-in", csr}, {}, &out), 0);
    // OpenSSL writes the name with or without spaces around the equals sign, and either form is
    // accepted.
    QVERIFY2(out.contains("CN=Иван Петров") || out.contains("CN = Иван Петров"), out.constData());
    QVERIFY(out.contains("Digital Signature, Key Encipherment"));
    QVERIFY(out.contains("TLS Web Client Authentication"));

    // A CA issues the certificate; its public key is byte for byte what the container exports,
    // so the container accepts it as KP_CERTIFICATE.
    const QString issued = work.filePath("issued.pem");
    // "-copy_extensions copy" moves the key usage and extended key usage from the request into the
    // issued certificate.
    QCOMPARE(openssl({"x509", "-engine", "gost", "-req", "-in", csr, "-CA", pki("gost-int-ca.pem"), "-CAkey",
                      pki("gost-int-ca.key"), "-md_gost12_256", "-days", "30", "-copy_extensions", "copy", "-out", issued}),
             0);
    const QByteArray issuedDer = derOf(issued);
    PCCERT_CONTEXT cert = contextOf(issuedDer);
    QVERIFY(cert);
    const CRYPT_BIT_BLOB& certKey = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    // The container accepts KP_CERTIFICATE only when the certificate's public key matches its own.
    // This comparison checks that match directly, before the call below relies on it.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(certKey.pbData), int(certKey.cbData)),
             QByteArray(reinterpret_cast<const char*>(publicKey->PublicKey.pbData), int(publicKey->PublicKey.cbData)));
    // Only a pointer to the encoded certificate is passed, with no length. The provider has to
    // find the length from the DER itself.
    QVERIFY(CryptSetKeyParam(key, KP_CERTIFICATE, cert->pbCertEncoded, 0));
    QVERIFY(CertFreeCertificateContext(cert));
    CryptDestroyKey(key);

    // Without the PIN in this process, exporting the public key asks for it.
    QVERIFY(CryptSetProvParam(h.handle, PP_KEYEXCHANGE_PIN, nullptr, 0));
    QVERIFY(!CryptExportPublicKeyInfo(h.handle, AT_KEYEXCHANGE, kEncoding, nullptr, &infoSize));
    QCOMPARE(GetLastError(), SCARD_W_WRONG_CHV);
}

void testProviderCerts::base64BothWays_data()
{
    QTest::addColumn<uint>("format");
    QTest::addColumn<QByteArray>("header");
    // Each row pairs an output format with the header the text must begin with. The plain and
    // no-line-break rows have no header, and startsWith on an empty array is always true.
    QTest::newRow("certificate header") << CRYPT_STRING_BASE64HEADER << QByteArray("-----BEGIN CERTIFICATE-----\r\n");
    QTest::newRow("plain") << CRYPT_STRING_BASE64 << QByteArray();
    QTest::newRow("request header") << CRYPT_STRING_BASE64REQUESTHEADER << QByteArray("-----BEGIN NEW CERTIFICATE REQUEST-----\r\n");
    QTest::newRow("no line breaks") << (CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF) << QByteArray();
}

void testProviderCerts::base64BothWays()
{
    QFETCH(uint, format);
    QFETCH(QByteArray, header);
    const QByteArray der = derOf(pki("gost-client.pem"));
    DWORD chars = 0;
    QVERIFY(CryptBinaryToStringA(reinterpret_cast<const BYTE*>(der.constData()), DWORD(der.size()), format, nullptr, &chars));
    QByteArray text(int(chars), '\0');
    // One character short of the reported size must fail with ERROR_MORE_DATA. It must not write a
    // truncated result.
    DWORD tooFew = chars - 1;
    QVERIFY(!CryptBinaryToStringA(reinterpret_cast<const BYTE*>(der.constData()), DWORD(der.size()), format, text.data(), &tooFew));
    QCOMPARE(GetLastError(), ERROR_MORE_DATA);
    QVERIFY(CryptBinaryToStringA(reinterpret_cast<const BYTE*>(der.constData()), DWORD(der.size()), format, text.data(), &chars));
    text.resize(int(chars));
    QVERIFY(text.startsWith(header));
    // Only the CRYPT_STRING_NOCRLF row may have no newline. All the other formats break their
    // output into lines.
    QCOMPARE(text.contains('\n'), !(format & CRYPT_STRING_NOCRLF));
    // After the armour lines are removed, the rest is decoded with Qt. Qt's default Base64
    // decoding skips the CR and LF characters that are left.
    const QByteArray decoded = QByteArray::fromBase64(QByteArray(text).replace(header, "").replace("-----END CERTIFICATE-----", "").replace("-----END NEW CERTIFICATE REQUEST-----", ""));
    QCOMPARE(decoded, der);

    // Back again, as the TLS layer reads a certificate given as text.
    DWORD size = 0, skip = 99, used = 99;
    const bool armoured = !header.isEmpty();
    // Only armoured text gets leading junk. CRYPT_STRING_BASE64_ANY must then find the header and
    // report how many characters it skipped.
    const QByteArray input = armoured ? "some text first\n" + text : text;
    // A length of 0 means the input is read as a NUL-terminated string.
    QVERIFY(CryptStringToBinaryA(input.constData(), 0, CRYPT_STRING_BASE64_ANY, nullptr, &size, nullptr, nullptr));
    QByteArray back(int(size), '\0');
    const bool ok = CryptStringToBinaryA(input.constData(), 0, CRYPT_STRING_BASE64_ANY, reinterpret_cast<BYTE*>(back.data()),
                                         &size, &skip, &used);
    QVERIFY(ok);
    back.resize(int(size));
    QCOMPARE(back, der);
    // used reports the format that was detected. Armoured text of either header kind is reported
    // as BASE64HEADER, and plain text as BASE64.
    QCOMPARE(used, armoured ? CRYPT_STRING_BASE64HEADER : CRYPT_STRING_BASE64);
    // Worked example: "some text first\n" is 15 characters plus a newline, which gives a skip of
    // 16. Plain input has nothing before the data, so its skip is 0.
    QCOMPARE(skip, armoured ? DWORD(16) : DWORD(0));
    // Text that is not Base64 under any of the accepted forms must fail.
    QVERIFY(!CryptStringToBinaryA("not base64 at all!", 0, CRYPT_STRING_BASE64_ANY, nullptr, &size, nullptr, nullptr));
}

void testProviderCerts::extensionsAndUsage()
{
    stateDir dir;
    struct row {
        const char* file;
        bool ca;
        QList<QByteArray> usages; // empty: no extension
    };
    // All four certificates must carry basic constraints. Only the client and server certificates
    // have an extended key usage extension, and each has one purpose.
    const row rows[] = {
        {"gost-int-ca.pem", true, {}},
        {"gost-client.pem", false, {"1.3.6.1.5.5.7.3.2"}},
        {"gost-server.pem", false, {"1.3.6.1.5.5.7.3.1"}},
        {"gost-root-ca.pem", true, {}},
    };
    for (const row& r : rows) {
        PCCERT_CONTEXT c = contextOf(derOf(pki(r.file)));
        QVERIFY2(c, r.file);
        CERT_EXTENSION* bc = CertFindExtension("2.5.29.19", c->pCertInfo->cExtension, c->pCertInfo->rgExtension);
        QVERIFY2(bc, r.file);
        CERT_BASIC_CONSTRAINTS2_INFO* info = nullptr;
        DWORD size = 0;
        // CRYPT_DECODE_ALLOC_FLAG makes the decoder allocate the result. info then receives a
        // pointer to that memory, not a filled structure.
        QVERIFY(CryptDecodeObjectEx(kEncoding, "2.5.29.19", bc->Value.pbData, bc->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr,
                                    &info, &size));
        QCOMPARE(bool(info->fCA), r.ca);
        std::free(info);

        size = 0;
        // With flags 0, CertGetEnhancedKeyUsage looks at both the extension and the properties. It
        // uses the size-then-fill pattern as well.
        QVERIFY(CertGetEnhancedKeyUsage(c, 0, nullptr, &size));
        std::vector<BYTE> buffer(size);
        auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
        QVERIFY(CertGetEnhancedKeyUsage(c, 0, usage, &size));
        QCOMPARE(int(usage->cUsageIdentifier), r.usages.size());
        // When no purposes are listed, the call still succeeds with a count of zero and sets
        // CRYPT_E_NOT_FOUND. That combination means the certificate is good for any purpose.
        if (r.usages.isEmpty())
            QCOMPARE(GetLastError(), CRYPT_E_NOT_FOUND);
        for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
            QCOMPARE(QByteArray(usage->rgpszUsageIdentifier[i]), r.usages[int(i)]);
        QVERIFY(CertFreeCertificateContext(c));
    }
    // An empty extension array finds nothing and returns null.
    QVERIFY(!CertFindExtension("1.2.3.4", 0, nullptr));
    BYTE garbage[] = {0x04, 0x01, 0x00};
    DWORD size = 0;
    void* out = nullptr;
    // Bytes that do not decode as basic constraints must make the decoder fail rather than return
    // a structure.
    QVERIFY(!CryptDecodeObjectEx(kEncoding, "2.5.29.19", garbage, sizeof garbage, CRYPT_DECODE_ALLOC_FLAG, nullptr, &out, &size));
}

void testProviderCerts::pkcs12Import_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("certificates");
    QTest::addColumn<uint>("providerType");
    QTest::addColumn<uint>("error");
    // Columns are the file, the password, the number of certificates expected in the store, the
    // provider type expected on the key link, and the error expected on failure. A zero error
    // means the import must succeed.
    QTest::newRow("GOST") << "gost-client.p12" << "p12pass" << 3 << 80u << 0u;
    QTest::newRow("RSA") << "client.p12" << "p12pass" << 3 << 24u << 0u;
    QTest::newRow("RSA, legacy algorithms") << "client-legacy.p12" << "p12pass" << 3 << 24u << 0u;
    QTest::newRow("wrong password") << "gost-client.p12" << "wrong" << 0 << 0u << ERROR_INVALID_PASSWORD;
    QTest::newRow("not a PKCS#12 file") << "gost-client.pem" << "p12pass" << 0 << 0u << CRYPT_E_BAD_ENCODE;
}

void testProviderCerts::pkcs12Import()
{
    QFETCH(QString, file);
    QFETCH(QString, password);
    QFETCH(int, certificates);
    QFETCH(uint, providerType);
    QFETCH(uint, error);
    stateDir dir;
    tool({"init"});
    QByteArray data = fileBytes(pki(file));
    CRYPT_DATA_BLOB blob {DWORD(data.size()), reinterpret_cast<BYTE*>(data.data())};
    const std::wstring wide = password.toStdWString();
    // The flags allow an existing key to be overwritten, keep keys under the user, and suppress
    // any prompt.
    HCERTSTORE store = PFXImportCertStore(&blob, wide.c_str(), PKCS12_ALLOW_OVERWRITE_KEY | CRYPT_USER_KEYSET | PKCS12_IMPORT_SILENT);
    if (error) {
        QVERIFY(!store);
        QCOMPARE(GetLastError(), error);
        // A failed import must leave no container behind.
        QCOMPARE(listing().value("containers").toArray().size(), 0);
        return;
    }
    QVERIFY(store);
    int count = 0, linked = 0;
    std::wstring container;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c)) {
        ++count;
        DWORD size = 0;
        // Certificates with no key-link property are counted but skipped. In each file one
        // certificate is linked, and the others in the chain are not.
        if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
            continue;
        std::vector<BYTE> buffer(size);
        QVERIFY(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
        ++linked;
        QCOMPARE(info->dwProvType, providerType);
        QCOMPARE(info->dwKeySpec, AT_KEYEXCHANGE);
        container = info->pwszContainerName;
        // The import's link opens the container as the client's PIN change does.
        context h;
        const std::string name = QString::fromStdWString(container).toStdString();
        const std::string provider = QString::fromStdWString(info->pwszProvName).toStdString();
        // The container is opened by the name and provider stored in the link, converted to 8-bit
        // strings, with CRYPT_SILENT so it cannot prompt.
        QVERIFY(CryptAcquireContextA(&h.handle, name.c_str(), provider.c_str(), info->dwProvType, CRYPT_SILENT));
        STANDIN_PIN_CHANGE change {0, "4321"};
        // The PIN change goes through the linked handle. The listing then has to show "4321" on
        // the imported container.
        QVERIFY(CryptSetProvParam(h.handle, PP_CHANGE_PIN, reinterpret_cast<const BYTE*>(&change), 0));
    }
    QCOMPARE(count, certificates);
    QCOMPARE(linked, 1);
    QVERIFY(CertCloseStore(store, 0));
    const QJsonArray containers = listing().value("containers").toArray();
    QCOMPARE(containers.size(), 1);
    QCOMPARE(containers[0].toObject().value("fullyQualifiedName").toString(), QString::fromStdWString(container));
    QCOMPARE(containers[0].toObject().value("pin").toString(), QString("4321"));
    // The import has to attach the certificate to the container's exchange key, not only put it in
    // the returned store.
    QVERIFY(!containers[0].toObject().value("keys").toObject().value("exchange").toObject().value("certificate").isNull());

    // The same file again reuses the container (overwrite allowed) instead of adding one.
    store = PFXImportCertStore(&blob, wide.c_str(), PKCS12_ALLOW_OVERWRITE_KEY | CRYPT_USER_KEYSET | PKCS12_IMPORT_SILENT);
    QVERIFY(store);
    QVERIFY(CertCloseStore(store, 0));
    QCOMPARE(listing().value("containers").toArray().size(), 1);
}

void testProviderCerts::privateKeyOfAnImportedCertificate_data()
{
    QTest::addColumn<QString>("container");
    // The Cyrillic row tests a container name outside ASCII. The tool creates it and the store
    // link must still reach it.
    QTest::newRow("latin") << QStringLiteral("\\\\.\\HDIMAGE\\client");
    // Stored in the provider's 8-bit code page, linked by its wide name.
    QTest::newRow("cyrillic") << QStringLiteral("\\\\.\\HDIMAGE\\Ключ-Клиента ё");
}

void testProviderCerts::privateKeyOfAnImportedCertificate()
{
    QFETCH(QString, container);
    stateDir dir;
    tool({"init"});
    // The container gets the client key, its certificate and PIN 2468. add-cert then puts the
    // certificate into the user's My store with a link to that container.
    tool({"create-container", "--name", container, "--key-file", pki("gost-client.key"), "--cert",
          pki("gost-client.pem"), "--pin", "2468"});
    tool({"add-cert", "--store", "My", "--cert", pki("gost-client.pem"), "--container", container});
    HCERTSTORE store = CertOpenStore(reinterpret_cast<LPCSTR>(uintptr_t(CERT_STORE_PROV_SYSTEM_A)), 0, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER, "My");
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr);
    QVERIFY(c);
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE h = 0;
    DWORD keySpec = 0;
    BOOL callerFrees = TRUE;
    // CRYPT_ACQUIRE_CACHE_FLAG keeps the handle on the certificate context. That is why
    // callerFrees comes back FALSE, and why a second acquire returns the same handle.
    QVERIFY(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &h, &keySpec,
                                              &callerFrees));
    QCOMPARE(keySpec, AT_KEYEXCHANGE);
    QCOMPARE(callerFrees, FALSE);
    // The cached handle is handed out again, and signing needs the PIN.
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE again = 0;
    QVERIFY(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &again, &keySpec, &callerFrees));
    QCOMPARE(again, h);
    HCRYPTHASH hash = 0;
    QVERIFY(CryptCreateHash(h, 0x8021, 0, 0, &hash));
    QVERIFY(CryptHashData(hash, reinterpret_cast<const BYTE*>("123456"), 6, 0));
    BYTE signature[128];
    DWORD length = sizeof signature;
    // The handle was acquired without giving a PIN, so signing fails with SCARD_W_WRONG_CHV until
    // PP_KEYEXCHANGE_PIN is set.
    QVERIFY(!CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, signature, &length));
    QCOMPARE(GetLastError(), SCARD_W_WRONG_CHV);
    QVERIFY(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("2468"), 0));
    length = sizeof signature;
    QVERIFY(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, signature, &length));
    CryptDestroyHash(hash);
    // Freeing the context releases the cached handle with it.
    QVERIFY(CertFreeCertificateContext(c));
    QVERIFY(CertCloseStore(store, 0));
    QVERIFY(!CryptReleaseContext(h, 0));
    QCOMPARE(GetLastError(), NTE_BAD_UID);

    // A certificate without a link finds its key through the container that carries it.
    PCCERT_CONTEXT detached = contextOf(derOf(pki("gost-client.pem")));
    // A context built straight from DER has no key link. The key is found through the container
    // that holds this certificate, and the handle is not cached, so callerFrees is TRUE and the
    // test must release it.
    QVERIFY(CryptAcquireCertificatePrivateKey(detached, 0, nullptr, &h, &keySpec, &callerFrees));
    QCOMPARE(callerFrees, TRUE);
    QVERIFY(CryptReleaseContext(h, 0));
    QVERIFY(CertFreeCertificateContext(detached));
    PCCERT_CONTEXT stranger = contextOf(derOf(pki("gost-server.pem")));
    // No container in this state holds the server certificate. Acquiring its key therefore fails
    // with CRYPT_E_NO_KEY_PROPERTY.
    QVERIFY(!CryptAcquireCertificatePrivateKey(stranger, 0, nullptr, &h, &keySpec, &callerFrees));
    QCOMPARE(GetLastError(), CRYPT_E_NO_KEY_PROPERTY);
    QVERIFY(CertFreeCertificateContext(stranger));
}

// Builds main for a test that needs no GUI application object.
QTEST_GUILESS_MAIN(testProviderCerts)
#include "test_certs.moc"
