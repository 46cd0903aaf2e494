// The stand-in's certificate stores: system stores shared through the state directory,
// add dispositions, finding, properties, CRLs, and refusal of double frees.

#include "providertest.h"

#include <QFile>
#include <QJsonArray>
#include <QtTest>

#include <cstring>
#include <vector>

using namespace providertest;

namespace {

// Both the X.509 and PKCS#7 encoding bits. Every context creation and every find in this file
// passes this one value.
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Built-in store providers are named by small integer ids passed through the string-pointer
// parameter, hence the cast via uintptr_t. The A variant takes the store name as a narrow char
// string.
const LPCSTR kSystemA = reinterpret_cast<LPCSTR>(uintptr_t(CERT_STORE_PROV_SYSTEM_A));
// The memory provider takes no name. Both tests that use it pass flags 0 and a null parameter.
const LPCSTR kMemory = reinterpret_cast<LPCSTR>(uintptr_t(CERT_STORE_PROV_MEMORY));

// Creates a context from DER bytes that belongs to no store. The caller owns the returned
// reference and must free it with CertFreeCertificateContext.
PCCERT_CONTEXT contextOf(const QByteArray& der)
{
    return CertCreateCertificateContext(kEncoding, reinterpret_cast<const BYTE*>(der.constData()), DWORD(der.size()));
}

// Walks listing() down to the certificate array of one current-user store. A missing store or key
// gives an empty array through Qt's default conversions, so a store that does not exist counts as
// zero entries.
QJsonArray storeCertificates(const QString& store)
{
    return listing().value("stores").toObject().value("user").toObject().value(store).toObject().value("certificates").toArray();
}

// Each call to the enumerator receives the previous context, which it releases. The loop therefore
// holds at most one reference and leaves none once the enumerator returns null.
int countIn(HCERTSTORE store)
{
    int n = 0;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c))
        ++n;
    return n;
}

} // namespace

class testProviderStores : public QObject {
    Q_OBJECT

private slots:
    void systemStoresOpenCreateOrRefuse();
    void addDispositions_data();
    void addDispositions();
    void findDeleteAndLinkAreSharedWithOtherProcesses();
    void keyProvInfoRoundTrip();
    void crlsAreEnumerated();
    void contextOutlivesItsStoreHandle();
    void doubleFreeAndForeignPointersAreRefusedAndTraced();
};

// Opening by name either finds an existing store, creates one, or fails, depending on the
// open-existing flag and the location bits. Each step relies on the store left behind by the step
// before it.
void testProviderStores::systemStoresOpenCreateOrRefuse()
{
    stateDir dir;
    // The store does not exist yet. With CERT_STORE_OPEN_EXISTING_FLAG the call fails with
    // ERROR_FILE_NOT_FOUND instead of creating it.
    HCERTSTORE missing = CertOpenStore(kSystemA, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, "KavriCache");
    QVERIFY(!missing);
    QCOMPARE(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The same call without the flag creates the store. The listing is read only after the handle
    // is closed, so it shows that the store exists without any open handle.
    HCERTSTORE created = CertOpenStore(kSystemA, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "KavriCache");
    QVERIFY(created);
    QVERIFY(CertCloseStore(created, 0));
    QVERIFY(listing().value("stores").toObject().value("user").toObject().contains("KavriCache"));
    // Names are not case-sensitive; the wide variant opens the same store.
    HCERTSTORE lower = CertOpenStore(kSystemA, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, "kavricache");
    QVERIFY(lower);
    QVERIFY(CertCloseStore(lower, 0));
    HCERTSTORE wide = CertOpenStore(reinterpret_cast<LPCSTR>(uintptr_t(CERT_STORE_PROV_SYSTEM_W)), 0, 0,
                                    CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, L"KavriCache");
    QVERIFY(wide);
    QVERIFY(CertCloseStore(wide, 0));
    // Machine stores are separate from the user's.
    QVERIFY(!CertOpenStore(kSystemA, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, "KavriCache"));
    // Flags 0 names neither the user location nor the machine location. E_INVALIDARG is expected
    // even for "My", a name that other tests open successfully when they give a location.
    QVERIFY(!CertOpenStore(kSystemA, 0, 0, 0, "My")); // no location
    QCOMPARE(GetLastError(), E_INVALIDARG);
}

// Each row starts from "My" holding one entry whose key link was added by the tool, then adds an
// unlinked context of the same certificate. The last three columns give whether the returned
// context is linked, the entry count, and whether any entry on disk keeps the link.
void testProviderStores::addDispositions_data()
{
    QTest::addColumn<uint>("disposition");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<uint>("error");
    QTest::addColumn<int>("entries");
    QTest::addColumn<bool>("addedHasLink"); // the context the call hands back
    QTest::addColumn<bool>("keepsLink");    // an entry on disk still carries the link
    // The certificate is already present, so ADD_NEW fails with CRYPT_E_EXISTS and the linked
    // entry stays as it was.
    QTest::newRow("new") << CERT_STORE_ADD_NEW << false << CRYPT_E_EXISTS << 1 << false << true;
    // The context handed back is the stored entry, which carries the link. Nothing is added.
    QTest::newRow("use existing") << CERT_STORE_ADD_USE_EXISTING << true << 0u << 1 << true << true;
    // The unlinked context replaces the entry, so the link disappears from the returned context
    // and from disk.
    QTest::newRow("replace existing") << CERT_STORE_ADD_REPLACE_EXISTING << true << 0u << 1 << false << false;
    // The replacement takes over the old entry's properties, so the link survives on both sides.
    QTest::newRow("replace, inherit") << CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES << true << 0u << 1 << true << true;
    // A second entry is added regardless. The returned context is the new unlinked one, while the
    // original entry on disk still carries the link: 2 entries, and keepsLink is true.
    QTest::newRow("always") << CERT_STORE_ADD_ALWAYS << true << 0u << 2 << false << true;
    // The identical certificate is not newer than the stored one, so the add fails with
    // CRYPT_E_EXISTS, as ADD_NEW does.
    QTest::newRow("newer, not newer") << CERT_STORE_ADD_NEWER << false << CRYPT_E_EXISTS << 1 << false << true;
    // 99 matches no disposition. The call fails with E_INVALIDARG and the store keeps its one
    // linked entry.
    QTest::newRow("bad value") << 99u << false << E_INVALIDARG << 1 << false << true;
}

void testProviderStores::addDispositions()
{
    QFETCH(uint, disposition);
    QFETCH(bool, succeeds);
    QFETCH(uint, error);
    QFETCH(int, entries);
    QFETCH(bool, addedHasLink);
    QFETCH(bool, keepsLink);
    stateDir dir;
    // init followed by add-cert with a container gives "My" one entry whose keyProvInfo names that
    // container. Every row assumes this starting point.
    tool({"init"});
    tool({"add-cert", "--store", "My", "--cert", pki("client-valid.pem"), "--container", "\\\\.\\HDIMAGE\\c1"});
    HCERTSTORE store = CertOpenStore(kSystemA, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "My");
    QVERIFY(store);
    // Built from the same PEM, so it is an equal certificate, but it carries no properties and in
    // particular no key link.
    PCCERT_CONTEXT fresh = contextOf(derOf(pki("client-valid.pem")));
    QVERIFY(fresh);
    PCCERT_CONTEXT added = nullptr;
    QCOMPARE(bool(CertAddCertificateContextToStore(store, fresh, disposition, &added)), succeeds);
    if (!succeeds) {
        QCOMPARE(GetLastError(), error);
        // On failure the out-parameter must stay null, so a caller never frees a context it did
        // not receive.
        QVERIFY(!added);
    } else {
        QVERIFY(added);
        DWORD size = 0;
        // A size query with a null buffer succeeds only when the property exists. Its result alone
        // therefore tells whether the returned context is linked.
        QCOMPARE(bool(CertGetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)), addedHasLink);
        QVERIFY(CertFreeCertificateContext(added));
    }
    // The caller's own context stays the caller's whatever the disposition did, so this free must
    // succeed in every row.
    QVERIFY(CertFreeCertificateContext(fresh));
    // Counted through the open handle, then compared with the listing after the close. The
    // in-process view and the shared state must agree.
    QCOMPARE(countIn(store), entries);
    QVERIFY(CertCloseStore(store, 0));
    const QJsonArray onDisk = storeCertificates("My");
    QCOMPARE(onDisk.size(), entries);
    bool linked = false;
    for (const auto& entry : onDisk)
        linked = linked || entry.toObject().contains("keyProvInfo");
    QCOMPARE(linked, keepsLink);
}

void testProviderStores::findDeleteAndLinkAreSharedWithOtherProcesses()
{
    stateDir dir;
    tool({"init"});
    const QByteArray der = derOf(pki("client-valid.pem"));
    HCERTSTORE store = CertOpenStore(kSystemA, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "KavriCache");
    PCCERT_CONTEXT created = contextOf(der);
    PCCERT_CONTEXT added = nullptr;
    // The store was just created empty, so ADD_NEW succeeds. It hands back the stored context,
    // which the link is set on below.
    QVERIFY(CertAddCertificateContextToStore(store, created, CERT_STORE_ADD_NEW, &added));
    // A null out-parameter is accepted. The second ADD_NEW of the same certificate fails with
    // CRYPT_E_EXISTS.
    QVERIFY(!CertAddCertificateContextToStore(store, created, CERT_STORE_ADD_NEW, nullptr));
    QCOMPARE(GetLastError(), CRYPT_E_EXISTS);

    std::wstring container = L"\\\\.\\HDIMAGE\\zerEdidevIdu000003";
    std::wstring provider = L"";
    // Zero-initialised, so dwFlags, cProvParam and rgProvParam are 0 or null. Only the four fields
    // set below carry values.
    CRYPT_KEY_PROV_INFO link {};
    link.pwszContainerName = container.data();
    link.pwszProvName = provider.data();
    link.dwProvType = 80;
    link.dwKeySpec = AT_KEYEXCHANGE;
    // Set on the context the store handed back, not on created. The listing below then shows the
    // property on the stored entry.
    QVERIFY(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &link));
    // The stored entry persists after its last context reference is freed because the store handle
    // is still open.
    QVERIFY(CertFreeCertificateContext(added));

    const QJsonArray entries = storeCertificates("KavriCache");
    QCOMPARE(entries.size(), 1);
    const QJsonObject kp = entries[0].toObject().value("keyProvInfo").toObject();
    QCOMPARE(kp.value("container").toString(), QString("\\\\.\\HDIMAGE\\zerEdidevIdu000003"));
    QCOMPARE(kp.value("type").toInt(), 80);
    // AT_KEYEXCHANGE is 1, and that number is what the listing stores.
    QCOMPARE(kp.value("keySpec").toInt(), 1);

    // Lookups the client makes: by the context, by SHA-1, by subject text.
    PCCERT_CONTEXT byExisting = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, created, nullptr);
    QVERIFY(byExisting);
    BYTE digest[20];
    DWORD size = sizeof digest;
    // A SHA-1 digest is 20 bytes, so the fixed buffer fits exactly and size stays 20.
    QVERIFY(CertGetCertificateContextProperty(created, CERT_SHA1_HASH_PROP_ID, digest, &size));
    CRYPT_HASH_BLOB hash {20, digest};
    PCCERT_CONTEXT byHash = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
    // Comparing pointers checks that each lookup returns the same context object for the single
    // stored entry, not a fresh copy.
    QCOMPARE(byHash, byExisting);
    // For CERT_FIND_SUBJECT_STR_A to match, the text only has to occur somewhere within the
    // subject.
    PCCERT_CONTEXT bySubject = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SUBJECT_STR_A, "client valid", nullptr);
    QCOMPARE(bySubject, byExisting);
    // A subject text that matches nothing gives null and CRYPT_E_NOT_FOUND.
    QVERIFY(!CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SUBJECT_STR_A, "nobody", nullptr));
    QCOMPARE(GetLastError(), CRYPT_E_NOT_FOUND);
    QVERIFY(CertFreeCertificateContext(byHash));
    QVERIFY(CertFreeCertificateContext(bySubject));

    // Deleting releases the context passed in; the entry is gone for everyone.
    QVERIFY(CertDeleteCertificateFromStore(byExisting));
    // The listing is empty at once, while this process still has the store open.
    QCOMPARE(storeCertificates("KavriCache").size(), 0);
    QVERIFY(!CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, created, nullptr));
    // created was never in the store, so deleting from the store did not release it. Its own
    // reference still has to be freed.
    QVERIFY(CertFreeCertificateContext(created));
    QVERIFY(CertCloseStore(store, 0));

    // What another process put there is seen by the next open.
    tool({"add-cert", "--store", "KavriCache", "--cert", pki("gateway.pem")});
    // OPEN_EXISTING succeeds because the store was created earlier in this test and outlived being
    // emptied.
    store = CertOpenStore(kSystemA, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, "KavriCache");
    // Only the gateway certificate is there, because the client certificate was deleted above.
    QCOMPARE(countIn(store), 1);
    QVERIFY(CertCloseStore(store, 0));
}

// No store is opened. The property lives on a standalone context and comes back as one flat
// buffer.
void testProviderStores::keyProvInfoRoundTrip()
{
    stateDir dir;
    PCCERT_CONTEXT c = contextOf(derOf(pki("client-valid.pem")));
    QVERIFY(c);
    DWORD size = 0;
    // A context fresh from DER has no key link, so the size query fails with CRYPT_E_NOT_FOUND.
    QVERIFY(!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    QCOMPARE(GetLastError(), CRYPT_E_NOT_FOUND);

    std::wstring container = L"Контейнер";
    std::wstring provider = L"Testbed GOST R 34.10-2012 (256) Cryptographic Service Provider";
    // The first byte is 5 and the other 71 are zero. After the round trip only the first byte and
    // the length are checked.
    BYTE value[72] = {5};
    // The field order is dwParam, pbData, cbData, dwFlags. 107 and the bytes must come back
    // unchanged.
    CRYPT_KEY_PROV_PARAM param {107, value, sizeof value, 0};
    // The positional order is container, provider, type, flags, parameter count, parameter array,
    // key spec.
    CRYPT_KEY_PROV_INFO link {container.data(), provider.data(), 80, CERT_SET_KEY_CONTEXT_PROP_ID, 1, &param, AT_SIGNATURE};
    QVERIFY(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &link));
    // The reported size covers the structure plus the strings, the parameter array and the
    // parameter data its pointers refer to.
    QVERIFY(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    std::vector<BYTE> buffer(size);
    // One byte short, so the call fails with ERROR_MORE_DATA and writes back the size it needs.
    // For a needed size of 300, shortSize goes in as 299 and comes back as 300.
    DWORD shortSize = size - 1;
    QVERIFY(!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &shortSize));
    QCOMPARE(GetLastError(), ERROR_MORE_DATA);
    QCOMPARE(shortSize, size);
    QVERIFY(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
    const auto* back = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    QCOMPARE(std::wstring(back->pwszContainerName), container);
    QCOMPARE(std::wstring(back->pwszProvName), provider);
    QCOMPARE(back->dwProvType, 80u);
    QCOMPARE(back->dwFlags, CERT_SET_KEY_CONTEXT_PROP_ID);
    QCOMPARE(back->dwKeySpec, AT_SIGNATURE);
    QCOMPARE(back->cProvParam, 1u);
    QCOMPARE(back->rgProvParam[0].dwParam, 107u);
    QCOMPARE(back->rgProvParam[0].cbData, 72u);
    QCOMPARE(int(back->rgProvParam[0].pbData[0]), 5);
    // Every pointer points into the caller's buffer.
    const auto inside = [&](const void* p) { return p >= buffer.data() && p < buffer.data() + buffer.size(); };
    QVERIFY(inside(back->pwszContainerName) && inside(back->pwszProvName) && inside(back->rgProvParam));
    QVERIFY(inside(back->rgProvParam[0].pbData));
    QVERIFY(CertFreeCertificateContext(c));
}

void testProviderStores::crlsAreEnumerated()
{
    stateDir dir;
    tool({"init"});
    // Two CRLs are added to "CA" by separate tool runs before the store is opened.
    tool({"add-crl", "--store", "CA", "--crl", pki("crl-current.pem")});
    tool({"add-crl", "--store", "CA", "--crl", pki("crl-root.pem")});
    HCERTSTORE store = CertOpenStore(kSystemA, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "CA");
    QList<QByteArray> seen;
    // As in countIn, each enumeration call releases the previous context, so the loop leaves no
    // reference behind.
    for (PCCRL_CONTEXT c = CertEnumCRLsInStore(store, nullptr); c; c = CertEnumCRLsInStore(store, c)) {
        seen << QByteArray(reinterpret_cast<const char*>(c->pbCrlEncoded), int(c->cbCrlEncoded));
        QVERIFY(c->pCrlInfo);
        QVERIFY(c->pCrlInfo->Issuer.cbData > 0);
    }
    // The end of the enumeration is a null return with CRYPT_E_NOT_FOUND as the last error.
    QCOMPARE(GetLastError(), CRYPT_E_NOT_FOUND);
    QCOMPARE(seen.size(), 2);
    QByteArray current;
    // Only the current CRL is compared byte for byte. Its PEM is first converted to DER with
    // openssl.
    openssl({"crl", "-in", pki("crl-current.pem"), "-outform", "DER"}, {}, &current);
    QVERIFY(seen.contains(current));
    QVERIFY(CertCloseStore(store, 0));
}

void testProviderStores::contextOutlivesItsStoreHandle()
{
    stateDir dir;
    tool({"init"});
    tool({"add-cert", "--store", "ROOT", "--cert", pki("root-ca.pem")});
    HCERTSTORE store = CertOpenStore(kSystemA, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, "ROOT");
    PCCERT_CONTEXT found = CertEnumCertificatesInStore(store, nullptr);
    QVERIFY(found);
    // Duplicating returns the same pointer with one more reference. The one context therefore
    // needs two frees in total, one through each name.
    PCCERT_CONTEXT copy = CertDuplicateCertificateContext(found);
    QCOMPARE(copy, found);
    // Closing with flags 0 does not release contexts that are still referenced.
    QVERIFY(CertCloseStore(store, 0));
    // Still readable after the handle is closed (sanitizers check this).
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(found->pbCertEncoded), int(found->cbCertEncoded)), derOf(pki("root-ca.pem")));
    QVERIFY(found->pCertInfo->Subject.cbData > 0);
    // Two references need two frees: one for the enumeration and one for the duplicate.
    QVERIFY(CertFreeCertificateContext(found));
    QVERIFY(CertFreeCertificateContext(copy));

    // The store itself lives on with its contexts: an issuer walk through the context's
    // store works after the caller closed its handle, as with the server chain of a TLS peer.
    HCERTSTORE memory = CertOpenStore(kMemory, 0, 0, 0, nullptr);
    QVERIFY(memory);
    PCCERT_CONTEXT leaf = nullptr;
    // The certificates are added root first, then the intermediate, then the server.
    for (const char* file : {"gost-root-ca.pem", "gost-int-ca.pem", "gost-server.pem"}) {
        PCCERT_CONTEXT c = contextOf(derOf(pki(file)));
        PCCERT_CONTEXT added = nullptr;
        // The store keeps its own entry. The standalone c is freed at once, and added is the
        // store's context.
        QVERIFY(CertAddCertificateContextToStore(memory, c, CERT_STORE_ADD_NEW, &added));
        QVERIFY(CertFreeCertificateContext(c));
        if (QByteArray(file) == "gost-server.pem")
            leaf = added;
        else
            QVERIFY(CertFreeCertificateContext(added));
    }
    QVERIFY(leaf);
    // The handle is closed while leaf still holds a reference into the store.
    QVERIFY(CertCloseStore(memory, 0));
    int walked = 0;
    // Working on a duplicate lets the loop free each step's context while leaf keeps its own
    // reference for the checks after the loop.
    PCCERT_CONTEXT current = CertDuplicateCertificateContext(leaf);
    while (current) {
        DWORD flags = 0;
        // Flags 0 asks for no signature or time checks. The walk goes server, then intermediate,
        // then root. The root has no issuer and returns null, so the loop runs three times and
        // walked ends at 3.
        PCCERT_CONTEXT issuer = CertGetIssuerCertificateFromStore(leaf->hCertStore, current, nullptr, &flags);
        // A null issuer is accepted only together with that error, so a failed lookup cannot pass
        // as the end of the chain.
        QVERIFY(issuer || GetLastError() == 0x80092007u); // CRYPT_E_SELF_SIGNED ends the walk
        QVERIFY(CertFreeCertificateContext(current));
        current = issuer;
        ++walked;
    }
    QCOMPARE(walked, 3);
    // Enumerating through the context's store still works after the caller's handle was closed.
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(leaf->hCertStore, nullptr);
    QVERIFY(first);
    QVERIFY(CertFreeCertificateContext(first));
    // The handle's own reference is gone: closing it again is still refused.
    QVERIFY(!CertCloseStore(leaf->hCertStore, 0));
    // Releases leaf's own reference, the last one this test holds.
    QVERIFY(CertFreeCertificateContext(leaf));
}

void testProviderStores::doubleFreeAndForeignPointersAreRefusedAndTraced()
{
    stateDir dir;
    const QString traceFile = dir.path() + "/trace.jsonl";
    // The trace variable is set only around the misuse calls below, so the trace records those
    // calls.
    qputenv("TESTBED_PROVIDER_TRACE", QFile::encodeName(traceFile));
    PCCERT_CONTEXT c = contextOf(derOf(pki("client-valid.pem")));
    QVERIFY(CertFreeCertificateContext(c));
    // A second free of the same pointer returns FALSE.
    QVERIFY(!CertFreeCertificateContext(c));
    CERT_CONTEXT foreign {};
    QVERIFY(!CertFreeCertificateContext(&foreign));
    HCERTSTORE store = CertOpenStore(kMemory, 0, 0, 0, nullptr);
    QVERIFY(CertCloseStore(store, 0));
    // A second close of a handle that was already released.
    QVERIFY(!CertCloseStore(store, 0));
    qunsetenv("TESTBED_PROVIDER_TRACE");

    QList<QJsonObject> misuse;
    // Each line is one JSON object. A line that does not parse, such as the empty one after the
    // final newline, gives an empty object and fails the function test.
    for (const QByteArray& line : fileBytes(traceFile).split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value("function").toString() == "standin.misuse")
            misuse << o.value("arguments").toObject();
    }
    // Exactly three records. The valid free and the first close leave none, and the order follows
    // the calls: double free, foreign pointer, second close.
    QCOMPARE(misuse.size(), 3);
    QCOMPARE(misuse[0].value("problem").toString(), QString("double free"));
    QCOMPARE(misuse[0].value("function").toString(), QString("CertFreeCertificateContext"));
    QCOMPARE(misuse[1].value("problem").toString(), QString("foreign pointer"));
    QCOMPARE(misuse[2].value("function").toString(), QString("CertCloseStore"));
}

// Provides main() with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(testProviderStores)
#include "test_stores.moc"
