// The stand-in provider installed as on a user's machine (tmpfs over /opt in the test's own
// mount namespace) and reached through the client's own binding, which tries
// "/opt/tslkcsp/lib/amd64/" first.

#include "cryptoapi.h"
#include "testsupport.h"

#include <QtTest>

class testProviderInstall : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!testsupport::inPrivateNamespace())
            QSKIP("needs root for a private mount namespace");
        QString error;
        QVERIFY2(testsupport::installProvider(&error), qPrintable(error));
        const auto r = testsupport::run(QStringLiteral(PROVIDER_TOOL), {"init"});
        QVERIFY2(r.exitCode == 0, r.err.constData());
    }

    void bindingFindsTheProviderUnderOpt()
    {
        QVERIFY(QFile::exists("/opt/tslkcsp/lib/amd64/libvornic.so"));
        QVERIFY(QFile::exists("/opt/tslkcsp/lib/amd64/libpex.so"));
        // The support library answers, so the provider counts as present.
        QVERIFY(GetLastError() != CSP_BINDING_UNAVAILABLE);
        DWORD type = 0, size = 0;
        QVERIFY(CryptEnumProvidersA(0, nullptr, 0, &type, nullptr, &size));
        HCRYPTPROV h = 0;
        QVERIFY(CryptAcquireContextA(&h, nullptr, nullptr, 80, CRYPT_VERIFYCONTEXT));
        BYTE record[20] = {};
        DWORD length = sizeof record;
        QVERIFY(CryptGetProvParam(h, PP_VERSION_EX, record, &length, 0));
        QCOMPARE(length, 20u);
        QVERIFY(CryptReleaseContext(h, 0));
    }

    void oneErrorCodeBehindAllNames()
    {
        // Set by "libvornic.so", read through "libquarel.so": the same library, the same thread's code.
        HCRYPTPROV h = 0;
        QVERIFY(!CryptAcquireContextA(&h, nullptr, nullptr, 77, CRYPT_VERIFYCONTEXT));
        QCOMPARE(GetLastError(), 0x80090017u);
        SetLastError(5);
        QCOMPARE(GetLastError(), 5u);
    }
};

CC_TEST_MAIN_NAMESPACED(testProviderInstall)
#include "test_install.moc"
