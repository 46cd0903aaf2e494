// Chains and the SSL policy: every result code the client's verification tables use, each
// from a purpose-made chain of the test PKI.

#include "providertest.h"

#include <QtTest>

#include <string>

using namespace providertest;

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Wraps DER bytes in a new certificate context. The caller owns that reference and releases it
// with CertFreeCertificateContext, as sslPolicy does right after copying it into a store.
PCCERT_CONTEXT contextOf(const QByteArray& der)
{
    return CertCreateCertificateContext(kEncoding, reinterpret_cast<const BYTE*>(der.constData()), DWORD(der.size()));
}

} // namespace

// QtTest runs the slots in declaration order. Only sslPolicy takes rows, from sslPolicy_data; the
// other slots take no data.
class testProviderChains : public QObject {
    Q_OBJECT

private slots:
    void sslPolicy_data();
    void sslPolicy();
    void issuerFromTheServersStore();
    void chainsAreFreedOnceOnly();
};

// Each row names the PEM files to install, the flags for CertGetCertificateChain and the host for
// the SSL policy. It also gives the dwError the policy must report and how many elements the built
// chain must have.
void testProviderChains::sslPolicy_data()
{
    // The leaf is the base name of the end certificate, without ".pem". It is always the first
    // certificate put into the store sent with the chain request.
    QTest::addColumn<QString>("leaf");
    QTest::addColumn<QString>("root");         // into "ROOT"; "sent:" first: only among what the server sent
    QTest::addColumn<QString>("intermediate"); // into "CA", or empty
    // When true, the intermediate is not added to "CA"; it is added to the sent store instead, so
    // the chain builder can only find it there.
    QTest::addColumn<bool>("intermediateInExtraStore");
    QTest::addColumn<QStringList>("crls");     // into "CA"
    // This value is passed unchanged as the dwFlags of CertGetCertificateChain, so it alone
    // decides whether revocation is checked.
    QTest::addColumn<uint>("chainFlags");
    // This fills SSL_EXTRA_CERT_CHAIN_POLICY_PARA.dwAuthType: AUTHTYPE_SERVER when a server's
    // certificate is judged and AUTHTYPE_CLIENT when a client's is.
    QTest::addColumn<uint>("authType");
    // An empty host makes sslPolicy pass no server name and set
    // SECURITY_FLAG_IGNORE_CERT_CN_INVALID.
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("requestServerAuth");
    // The expected status.dwError, compared in hex; 0 means the policy accepted the chain.
    QTest::addColumn<uint>("expected");
    // The cElement of the one simple chain: 3 for leaf, intermediate and root, and 1 when the
    // leaf's issuer is nowhere to be found.
    QTest::addColumn<int>("elements");

    // These are the two CRLs most rows add to "CA". Rows that drop one of them, or swap in an
    // outdated one, show what a missing or stale CRL yields.
    const QStringList bothCrls {"gost-crl-current.pem", "gost-crl-root.pem"};
    const uint withRevocation = 0x20000001u; // the client's pass with revocation
    // The root itself is not checked, but the intermediate still is. The intermediate's status
    // needs the root's CRL, so dropping that CRL gives CRYPT_E_NO_REVOCATION_CHECK.
    const uint exclude = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    const uint server = AUTHTYPE_SERVER, client = AUTHTYPE_CLIENT;
    // Rows that pass 1u get no revocation check: the revoked leaf in "revoked, not asked" passes
    // with them.
    QTest::newRow("trusted") << "gost-server" << "gost-root-ca" << "gost-int-ca" << false << bothCrls << withRevocation << server << "localhost" << true << 0u << 3;
    QTest::newRow("trusted, IP address") << "gost-server" << "gost-root-ca" << "gost-int-ca" << false << bothCrls << 1u << server << "127.0.0.1" << true << 0u << 3;
    QTest::newRow("trusted, IPv6 address") << "gost-server" << "gost-root-ca" << "gost-int-ca" << false << bothCrls << 1u << server << "::1" << true << 0u << 3;
    // An address matches only the certificate's IP address entries, never a name spelled like it.
    QTest::newRow("address as common name") << "gost-server-addrcn" << "gost-root-ca" << "gost-int-ca" << false << bothCrls << 1u << server << "127.0.0.1" << true << CERT_E_CN_NO_MATCH << 3;
    QTest::newRow("IPv6 address as common name") << "gost-server-addrcn" << "gost-root-ca" << "gost-int-ca" << false << bothCrls << 1u << server << "::1" << true << CERT_E_CN_NO_MATCH << 3;
    // A dNSName entry that spells the address does not match an address host either.
    QTest::newRow("address as DNS name") << "gost-server-addrdns" << "gost-root-ca" << "gost-int-ca" << false << bothCrls << 1u << server << "127.0.0.1" << true << CERT_E_CN_NO_MATCH << 3;
    QTest::newRow("IPv6 address as DNS name") << "gost-server-addrdns" << "gost-root-ca" << "gost-int-ca" << false << bothCrls << 1u << server << "::1" << true << CERT_E_CN_NO_MATCH << 3;
    // The RSA hierarchy with its own two CRLs gives the same result as the first GOST row.
    QTest::newRow("trusted, RSA") << "gateway" << "root-ca" << "int-ca" << false << QStringList {"crl-current.pem", "crl-root.pem"} << withRevocation << server << "localhost" << true << 0u << 3;
    // The intermediate is found only in the sent store, and the result is the same 3-element
    // trusted chain.
    QTest::newRow("intermediate from the extra store") << "gost-server" << "gost-root-ca" << "gost-int-ca" << true << bothCrls << withRevocation << server << "localhost" << true << 0u << 3;
    // An expired leaf and a not-yet-valid leaf yield different codes here: CERT_E_EXPIRED for the
    // first and CERT_E_VALIDITYPERIODNESTING for the second.
    QTest::newRow("expired") << "gost-server-expired" << "gost-root-ca" << "gost-int-ca" << false << bothCrls << 1u << server << "localhost" << true << CERT_E_EXPIRED << 3;
    QTest::newRow("not yet valid") << "gost-server-notyet" << "gost-root-ca" << "gost-int-ca" << false << bothCrls << 1u << server << "localhost" << true << CERT_E_VALIDITYPERIODNESTING << 3;
    // The root arrives only in the sent store, never in "ROOT". The chain is complete with 3
    // elements but ends in an untrusted root.
    QTest::newRow("untrusted root") << "gost-server" << "sent:gost-root-ca" << "gost-int-ca" << true << bothCrls << 1u << server << "localhost" << true << CERT_E_UNTRUSTEDROOT << 3;
    // Nothing is installed, so the chain stops at the leaf, with one element and CERT_E_CHAINING.
    QTest::newRow("no issuer") << "gost-server" << "" << "" << false << bothCrls << 1u << server << "localhost" << true << CERT_E_CHAINING << 1;
    QTest::newRow("name mismatch") << "gost-server" << "gost-root-ca" << "gost-int-ca" << false << bothCrls << 1u << server << "gateway.example" << true << CERT_E_CN_NO_MATCH << 3;
    // With no host, sslPolicy switches the name check off, so a valid chain passes whatever names
    // the leaf carries.
    QTest::newRow("no host name, no name check") << "gost-server" << "gost-root-ca" << "gost-int-ca" << false << bothCrls << 1u << server << "" << true << 0u << 3;
    // A leaf limited to client use fails as wrong usage even when the chain request asks for no
    // usage, as the next row shows.
    QTest::newRow("wrong usage") << "gost-server-clientonly" << "gost-root-ca" << "gost-int-ca" << false << bothCrls << 1u << server << "localhost" << true << CERT_E_WRONG_USAGE << 3;
    QTest::newRow("wrong usage, none requested") << "gost-server-clientonly" << "gost-root-ca" << "gost-int-ca" << false << bothCrls << 1u << server << "localhost" << false << CERT_E_WRONG_USAGE << 3;
    // Client-side policy with no host: a revoked leaf gives CRYPT_E_REVOKED only when the
    // revocation flags are passed.
    QTest::newRow("revoked") << "gost-client-revoked" << "gost-root-ca" << "gost-int-ca" << false << bothCrls << withRevocation << client << "" << false << CRYPT_E_REVOKED << 3;
    QTest::newRow("revoked, not asked") << "gost-client-revoked" << "gost-root-ca" << "gost-int-ca" << false << bothCrls << 1u << client << "" << false << 0u << 3;
    // Revocation is asked for but no CRL is stored at all.
    QTest::newRow("no revocation check") << "gost-server" << "gost-root-ca" << "gost-int-ca" << false << QStringList() << withRevocation << server << "localhost" << true << CRYPT_E_NO_REVOCATION_CHECK << 3;
    // The leaf's current CRL is absent, so the check for the leaf cannot complete and is reported
    // as offline.
    QTest::newRow("revocation offline, distribution point") << "gost-server-cdp" << "gost-root-ca" << "gost-int-ca" << false << QStringList {"gost-crl-root.pem"} << withRevocation << server << "localhost" << true << CRYPT_E_REVOCATION_OFFLINE << 3;
    // A CRL that is present but past its validity counts as offline, not as "no check".
    QTest::newRow("revocation offline, CRL out of date") << "gost-server" << "gost-root-ca" << "gost-int-ca" << false << QStringList {"gost-crl-past.pem", "gost-crl-root.pem"} << withRevocation << server << "localhost" << true << CRYPT_E_REVOCATION_OFFLINE << 3;
    QTest::newRow("chain, the root's CRL missing") << "gost-server" << "gost-root-ca" << "gost-int-ca" << false << QStringList {"gost-crl-current.pem"} << exclude << server << "localhost" << true << CRYPT_E_NO_REVOCATION_CHECK << 3;
    // Only the leaf is checked, and its CRL is present, so the missing root CRL no longer matters
    // and the policy passes.
    QTest::newRow("end certificate only") << "gost-server" << "gost-root-ca" << "gost-int-ca" << false << QStringList {"gost-crl-current.pem"} << CERT_CHAIN_REVOCATION_CHECK_END_CERT << server << "localhost" << true << 0u << 3;
}

// The steps are: install the row's trust material through the tool, build an in-memory store as a
// server would send it, build the chain, then apply the SSL policy. References are released in
// reverse order of creation.
void testProviderChains::sslPolicy()
{
    QFETCH(QString, leaf);
    QFETCH(QString, root);
    QFETCH(QString, intermediate);
    QFETCH(bool, intermediateInExtraStore);
    QFETCH(QStringList, crls);
    QFETCH(uint, chainFlags);
    QFETCH(uint, authType);
    QFETCH(QString, host);
    QFETCH(bool, requestServerAuth);
    QFETCH(uint, expected);
    QFETCH(int, elements);
    stateDir dir;
    // Each row starts from an initialised provider state before any certificate or CRL is added.
    tool({"init"});
    // The "sent:" prefix is five characters long. It is stripped so that pki() gets the bare file
    // name, and the root then goes only into the sent store.
    const bool rootSent = root.startsWith("sent:");
    if (rootSent)
        root.remove(0, 5);
    else if (!root.isEmpty())
        tool({"add-cert", "--store", "ROOT", "--cert", pki(root + ".pem")});
    // With intermediateInExtraStore set, the intermediate is left for the sent store filled below.
    if (!intermediate.isEmpty() && !intermediateInExtraStore)
        tool({"add-cert", "--store", "CA", "--cert", pki(intermediate + ".pem")});
    // CRLs always go to "CA"; an empty list leaves the chain with no revocation data at all.
    for (const QString& crl : crls)
        tool({"add-crl", "--store", "CA", "--crl", pki(crl)});

    // The store that comes with the server's certificate: what a server sends.
    HCERTSTORE sent = CertOpenStore(reinterpret_cast<LPCSTR>(uintptr_t(CERT_STORE_PROV_MEMORY)), 0, 0, 0, nullptr);
    // This receives the store's own copy of the leaf. The chain is built from it, and it is freed
    // only after the chain.
    PCCERT_CONTEXT end = nullptr;
    PCCERT_CONTEXT created = contextOf(derOf(pki(leaf + ".pem")));
    // CERT_STORE_ADD_NEW refuses a duplicate. The store was just opened empty, so this first add
    // must succeed.
    QVERIFY(CertAddCertificateContextToStore(sent, created, CERT_STORE_ADD_NEW, &end));
    QVERIFY(CertFreeCertificateContext(created));
    QStringList alsoSent;
    if (intermediateInExtraStore && !intermediate.isEmpty())
        alsoSent << intermediate;
    if (rootSent)
        alsoSent << root;
    for (const QString& file : alsoSent) {
        PCCERT_CONTEXT ca = contextOf(derOf(pki(file + ".pem")));
        QVERIFY(CertAddCertificateContextToStore(sent, ca, CERT_STORE_ADD_NEW, nullptr));
        QVERIFY(CertFreeCertificateContext(ca));
    }

    // The OID of TLS server authentication. It is kept in a writable array because
    // rgpszUsageIdentifier holds non-const char pointers.
    char serverAuth[] = "1.3.6.1.5.5.7.3.1";
    char* usage[] = {serverAuth};
    // The struct is zero-initialised, so without requestServerAuth no usage is requested at all.
    CERT_CHAIN_PARA para {};
    para.cbSize = sizeof para;
    // The size is pinned at 32 bytes. A different cbSize would mean this struct does not match the
    // layout the test expects the provider to read.
    QCOMPARE(sizeof para, size_t(32));
    if (requestServerAuth) {
        // USAGE_MATCH_TYPE_AND with one identifier requires the server-authentication usage across
        // the chain.
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    }
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // Passing null for the engine and the time means the default engine and the current time. The
    // sent store is the extra store the builder may draw the intermediate or root from.
    QVERIFY(CertGetCertificateChain(nullptr, end, nullptr, sent, &para, chainFlags, nullptr, &chain));
    QVERIFY(chain);
    QCOMPARE(chain->cChain, 1u);
    QCOMPARE(int(chain->rgpChain[0]->cElement), elements);
    // Element 0 must be the leaf itself; the test compares it by encoded length.
    QCOMPARE(chain->rgpChain[0]->rgpElement[0]->pCertContext->cbCertEncoded, end->cbCertEncoded);

    // The wide string lives in a local, so pwszServerName points at valid storage through the
    // policy call.
    std::wstring name = host.toStdWString();
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl {};
    ssl.cbSize = sizeof ssl;
    // Pinned at 24 bytes for the same reason as the chain parameters above.
    QCOMPARE(sizeof ssl, size_t(24));
    ssl.dwAuthType = authType;
    ssl.fdwChecks = host.isEmpty() ? SECURITY_FLAG_IGNORE_CERT_CN_INVALID : 0;
    ssl.pwszServerName = host.isEmpty() ? nullptr : name.data();
    // dwFlags is 0, so nothing is ignored beyond the SSL-specific fdwChecks.
    CERT_CHAIN_POLICY_PARA policy {sizeof(CERT_CHAIN_POLICY_PARA), 0, &ssl};
    CERT_CHAIN_POLICY_STATUS status {};
    status.cbSize = sizeof status;
    // The call's return only says that the policy ran; the verdict is in status.dwError.
    QVERIFY(CertVerifyCertificateChainPolicy(reinterpret_cast<LPCSTR>(uintptr_t(CERT_CHAIN_POLICY_SSL)), chain, &policy, &status));
    // Comparing hex strings makes a failing row print both codes in their usual form.
    QCOMPARE(QString::number(status.dwError, 16), QString::number(expected, 16));
    // A passing policy leaves lElementIndex negative. Any failure must point at a real element.
    QCOMPARE(status.lElementIndex < 0, expected == 0);

    // The chain is released first, then the leaf reference, then the store that held it.
    CertFreeCertificateChain(chain);
    QVERIFY(CertFreeCertificateContext(end));
    QVERIFY(CertCloseStore(sent, 0));
}

// A store holding leaf, intermediate and root in that order is walked upward with
// CertGetIssuerCertificateFromStore, as a TLS layer lists a peer's chain.
void testProviderChains::issuerFromTheServersStore()
{
    stateDir dir;
    HCERTSTORE sent = CertOpenStore(reinterpret_cast<LPCSTR>(uintptr_t(CERT_STORE_PROV_MEMORY)), 0, 0, 0, nullptr);
    PCCERT_CONTEXT server = nullptr;
    for (const char* file : {"gost-server.pem", "gost-int-ca.pem", "gost-root-ca.pem"}) {
        PCCERT_CONTEXT c = contextOf(derOf(pki(file)));
        PCCERT_CONTEXT added = nullptr;
        // CERT_STORE_ADD_ALWAYS copies each certificate in. The store keeps its own reference, so
        // both c and every added copy but the first can be released.
        QVERIFY(CertAddCertificateContextToStore(sent, c, CERT_STORE_ADD_ALWAYS, &added));
        // The first file is the leaf, and its store copy is kept as the starting point of the
        // walk.
        if (!server)
            server = added;
        else
            CertFreeCertificateContext(added);
        CertFreeCertificateContext(c);
    }
    // Walks up as the TLS layer lists the peer's certificates: end, intermediate, root.
    QList<QByteArray> walked;
    // The reference is duplicated so the loop can release current on every pass without losing
    // server.
    PCCERT_CONTEXT current = CertDuplicateCertificateContext(server);
    for (;;) {
        walked << QByteArray(reinterpret_cast<const char*>(current->pbCertEncoded), int(current->cbCertEncoded));
        DWORD flags = 0;
        // Flags 0 asks for no signature or time checks. A null result ends the walk and leaves the
        // reason in GetLastError.
        PCCERT_CONTEXT issuer = CertGetIssuerCertificateFromStore(sent, current, nullptr, &flags);
        // Current is released before the loop moves on, and the returned issuer becomes the next
        // reference this loop owns.
        CertFreeCertificateContext(current);
        if (!issuer)
            break;
        current = issuer;
    }
    // The walk goes leaf, intermediate, root: three entries, with the root last, because the
    // root's own lookup returns null.
    QCOMPARE(walked.size(), 3);
    QCOMPARE(walked[2], derOf(pki("gost-root-ca.pem")));
    QCOMPARE(GetLastError(), 0x80092007u); // the root is its own issuer
    QVERIFY(CertFreeCertificateContext(server));
    QVERIFY(CertCloseStore(sent, 0));
}

// Tracing is switched on before the chain exists. The chain is then freed twice, and exactly one
// problem must be recorded for it.
void testProviderChains::chainsAreFreedOnceOnly()
{
    stateDir dir;
    const QString traceFile = dir.path() + "/trace.jsonl";
    // The trace path goes into the environment before any provider call that should be traced.
    qputenv("TESTBED_PROVIDER_TRACE", traceFile.toLocal8Bit());
    PCCERT_CONTEXT c = contextOf(derOf(pki("gost-server.pem")));
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // No extra store, no parameters and flags 0 are used. The chain's contents do not matter here,
    // only its release.
    QVERIFY(CertGetCertificateChain(nullptr, c, nullptr, nullptr, nullptr, 0, nullptr, &chain));
    CertFreeCertificateChain(chain);
    // The second release of the same chain is deliberate. The provider is expected to refuse it
    // and trace it as "unknown or freed chain".
    CertFreeCertificateChain(chain);
    QVERIFY(CertFreeCertificateContext(c));
    // The variable is unset so the tests that follow do not write into this directory's trace.
    qunsetenv("TESTBED_PROVIDER_TRACE");
    const QByteArray trace = fileBytes(traceFile);
    // Exactly one entry: the first release must not be traced, and the second must be traced once.
    QCOMPARE(trace.count("\"problem\":\"unknown or freed chain\""), 1);
}

QTEST_GUILESS_MAIN(testProviderChains)
#include "test_chains.moc"
