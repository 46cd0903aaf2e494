// The CRL record over the test PKI: loading from DER and PEM, the state window, texts and
// issuer attributes.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "certificaterevocationlist.h"
#include "logger.h"
#include "pkifixture.h"

namespace {

// A CRL without nextUpdate, signed by the root CA; OpenSSL's command line cannot make one.
QByteArray crlWithoutNextUpdate(const QByteArray& aCaPem, const QByteArray& aKeyPem)
{
    // Both PEM inputs are read through memory BIOs that are freed at once. If either fails to
    // parse, no CRL is built and der stays empty, which the caller checks.
    BIO* certBio = BIO_new_mem_buf(aCaPem.constData(), int(aCaPem.size()));
    X509* ca = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO* keyBio = BIO_new_mem_buf(aKeyPem.constData(), int(aKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    QByteArray der;
    if (ca && key) {
        X509_CRL* crl = X509_CRL_new();
        // A version value of 1 encodes an X.509 v2 CRL.
        X509_CRL_set_version(crl, 1);
        X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca));
        // lastUpdate is set one day before now, since the ASN1_TIME_adj offset is in days. No
        // nextUpdate is ever set.
        ASN1_TIME* last = ASN1_TIME_adj(nullptr, time(nullptr), -1, 0);
        X509_CRL_set1_lastUpdate(crl, last);
        ASN1_TIME_free(last);
        // DER is produced only after a successful signature. The first i2d call returns the
        // length, and the second writes into the resized buffer through a pointer it advances.
        if (X509_CRL_sign(crl, key, EVP_sha256()) > 0) {
            int length = i2d_X509_CRL(crl, nullptr);
            der.resize(length);
            unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
            i2d_X509_CRL(crl, &out);
        }
        X509_CRL_free(crl);
    }
    // Both free functions accept null, so cleanup is the same whichever read failed.
    EVP_PKEY_free(key);
    X509_free(ca);
    return der;
}

}

class testCrl : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir mDir;
    QString mPki;

private slots:
    void initTestCase()
    {
        mPki = pkifixture::generate(mDir);
        QVERIFY(!mPki.isEmpty());
        Logger::isEnabledCertificateDebug = true;
        pkifixture::quietDebugMessages();
    }

    // Each row gives the state after loading, the states signalled on the way (every load passes
    // through 2 and 3), the issuer text, and the log line for the time window. A CRL both ahead
    // and expired signals 4 before 5.
    void loadFromDer_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("state");
        QTest::addColumn<QList<int>>("signalledStates");
        QTest::addColumn<QString>("issuerText");
        QTest::addColumn<QString>("windowLine");

        const QString intCa = QStringLiteral("CN=Test Intermediate CA, O=Test PKI, OU=Certification, C=RU");
        QTest::newRow("current") << "crl-current.der" << 8 << QList<int>{2, 3, 8} << intCa
                                 << "Certificate revocation list become valid";
        QTest::newRow("thisUpdate ahead") << "crl-future.der" << 4 << QList<int>{2, 3, 4} << intCa
                                          << "Certificate revocation list not yet valid";
        QTest::newRow("nextUpdate passed") << "crl-past.der" << 5 << QList<int>{2, 3, 5} << intCa
                                           << "Certificate revocation list expired";
        QTest::newRow("ahead and passed") << "crl-future-past.der" << 5 << QList<int>{2, 3, 4, 5} << intCa
                                          << "Certificate revocation list expired";
        QTest::newRow("root") << "crl-root.der" << 8 << QList<int>{2, 3, 8}
                              << "CN=Test Root CA, O=Test PKI, OU=Certification, C=RU"
                              << "Certificate revocation list become valid";
        // The multi-map lists equal keys last-inserted first.
        QTest::newRow("two OU") << "crl-twoou.der" << 8 << QList<int>{2, 3, 8}
                                << "CN=Two OU CA, O=Test PKI, OU=Second Unit, OU=First Unit, C=RU"
                                << "Certificate revocation list become valid";
    }

    void loadFromDer()
    {
        QFETCH(QString, file);
        QFETCH(int, state);
        QFETCH(QList<int>, signalledStates);
        QFETCH(QString, issuerText);
        QFETCH(QString, windowLine);

        // The capture starts before the record exists, so every line the load writes is seen.
        pkifixture::logCapture log;
        certificateRevocationList crl(nullptr);
        crl.mOrigin = QStringLiteral("store://CA/") + file;
        QList<int> seen;
        connect(&crl, &certificateRevocationList::certificateRevocationListStateUpdated, this,
                [&seen](certificateRevocationList* aCrl) { seen.append(aCrl->mState); });
        QByteArray der = pkifixture::read(mPki, file);
        QVERIFY(crl.loadFromDER(der));
        QCOMPARE(int(crl.mState), state);
        QCOMPARE(seen, signalledStates);
        QCOMPARE(crl.getIssuerText(), issuerText);
        QCOMPARE(crl.mVersion, QByteArray("2"));
        QCOMPARE(crl.mSignatureAlgorithmName, QStringLiteral("sha256WithRSAEncryption"));
        QCOMPARE(crl.mDer, der);
        QVERIFY(crl.mPem.startsWith("-----BEGIN X509 CRL-----"));
        QVERIFY(crl.mThisUpdate.isValid() && crl.mNextUpdate.isValid());
        QCOMPARE(crl.mThisUpdate.timeSpec(), Qt::UTC);
        QCOMPARE(log.count(windowLine), 1);

        // Every line this record logs starts with "CRLx", its address in hex and a space.
        const QString tag = QStringLiteral("CRLx%1 ").arg(quintptr(&crl), 0, 16);
        for (const QString& line : log.all())
            QVERIFY2(line.startsWith(tag), qPrintable(line));
        QVERIFY(log.all().contains(tag + QStringLiteral("Loaded certificate revocation list issued by '") + issuerText + "'"));

        // A second check of a settled CRL signals nothing; a valid one says so again.
        log.clear();
        seen.clear();
        QVERIFY(crl.check());
        if (state == 8) {
            QCOMPARE(log.count(QStringLiteral("Certificate revocation list become valid")), 1);
            QCOMPARE(seen, QList<int>());
        } else if (QByteArray(QTest::currentDataTag()) == "nextUpdate passed") {
            QCOMPARE(log.all(), QStringList());
            QCOMPARE(seen, QList<int>());
        }
    }

    void issuerAttributes()
    {
        certificateRevocationList crl(nullptr);
        QByteArray der = pkifixture::read(mPki, "crl-twoou.der");
        QVERIFY(crl.loadFromDER(der));
        // issuerInfo accepts either an attribute name or a SubjectInfo value. It lists repeated
        // attributes last-inserted first and gives an empty list for an absent attribute.
        QCOMPARE(crl.issuerInfo(QByteArray("OU")), (QList<QString>{"Second Unit", "First Unit"}));
        QCOMPARE(crl.issuerInfo(QSslCertificate::CommonName), QList<QString>{"Two OU CA"});
        QCOMPARE(crl.issuerInfo(QByteArray("emailAddress")), QList<QString>());
    }

    void subjectInfoNames_data()
    {
        QTest::addColumn<int>("info");
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("O") << int(QSslCertificate::Organization) << QByteArray("O");
        QTest::newRow("CN") << int(QSslCertificate::CommonName) << QByteArray("CN");
        QTest::newRow("L") << int(QSslCertificate::LocalityName) << QByteArray("L");
        QTest::newRow("OU") << int(QSslCertificate::OrganizationalUnitName) << QByteArray("OU");
        QTest::newRow("C") << int(QSslCertificate::CountryName) << QByteArray("C");
        QTest::newRow("ST") << int(QSslCertificate::StateOrProvinceName) << QByteArray("ST");
        QTest::newRow("dnQualifier") << int(QSslCertificate::DistinguishedNameQualifier) << QByteArray("dnQualifier");
        QTest::newRow("serialNumber") << int(QSslCertificate::SerialNumber) << QByteArray("serialNumber");
        QTest::newRow("emailAddress") << int(QSslCertificate::EmailAddress) << QByteArray("emailAddress");
    }

    void subjectInfoNames()
    {
        QFETCH(int, info);
        QFETCH(QByteArray, name);
        // subjectInfoToString maps each SubjectInfo value to the short attribute name listed in
        // its row.
        QCOMPARE(certificateRevocationList::subjectInfoToString(QSslCertificate::SubjectInfo(info)), name);
    }

    void texts()
    {
        certificateRevocationList current(nullptr);
        QByteArray der = pkifixture::read(mPki, "crl-current.der");
        QVERIFY(current.loadFromDER(der));
        const QString text = current.getText();
        // getText uses an eight-space indented layout, and its Issuer line runs from C to CN, the
        // reverse of getIssuerText.
        QVERIFY2(text.startsWith(QStringLiteral("        Version 2 (0x1)\n")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("        Issuer: C = RU, O = Test PKI, OU = Certification, CN = Test Intermediate CA\n")));
        QVERIFY(text.contains(QStringLiteral("        Last Update: ")));
        QVERIFY(text.contains(QStringLiteral("        Next Update: ")));
        QVERIFY(text.contains(QStringLiteral("CRL extensions")));
        QVERIFY(text.contains(QStringLiteral("Revoked Certificates:\n    Serial Number: ")));
        QVERIFY(text.contains(QStringLiteral("\n        Revocation Date: ")));
        QVERIFY(text.contains(QStringLiteral("Key Compromise")));
        QVERIFY(text.contains(QStringLiteral("Signature Algorithm: sha256WithRSAEncryption")));

        certificateRevocationList root(nullptr);
        der = pkifixture::read(mPki, "crl-root.der");
        QVERIFY(root.loadFromDER(der));
        // A CRL that revokes nothing says so in its text.
        QVERIFY(root.getText().contains(QStringLiteral("No Revoked Certificates.\n")));

        certificateRevocationList empty(nullptr);
        // A record that was never loaded returns a null string, not an empty one.
        QVERIFY(empty.getText().isNull());
    }

    void withoutNextUpdate()
    {
        QByteArray der = crlWithoutNextUpdate(pkifixture::read(mPki, "root-ca.pem"), pkifixture::read(mPki, "root-ca.key"));
        QVERIFY(!der.isEmpty());
        certificateRevocationList crl(nullptr);
        const QDateTime before = QDateTime::currentDateTimeUtc();
        QVERIFY(crl.loadFromDER(der));
        QVERIFY(crl.getText().contains(QStringLiteral("Next Update: NONE\n")));
        // nextUpdate is the parse time cut to whole seconds.
        QVERIFY(crl.mNextUpdate.isValid());
        QCOMPARE(crl.mNextUpdate.time().msec(), 0);
        // secsTo(before) at most 1 means the truncated nextUpdate falls no more than a second
        // before the load started, and it is not later than now.
        QVERIFY(crl.mNextUpdate.secsTo(before) <= 1 && crl.mNextUpdate <= QDateTime::currentDateTimeUtc());
        // Waiting just over a second guarantees that nextUpdate has passed, so the check moves the
        // CRL to 5.
        QTest::qWait(1100);
        crl.check();
        QCOMPARE(int(crl.mState), 5);
    }

    void badInput()
    {
        pkifixture::logCapture log;
        {
            certificateRevocationList crl(nullptr);
            crl.mOrigin = QStringLiteral("store://CA/broken");
            QSignalSpy spy(&crl, &certificateRevocationList::certificateRevocationListStateUpdated);
            QByteArray garbage("not a CRL at all");
            // Bad DER returns false, sets the failure state and signals once.
            QVERIFY(!crl.loadFromDER(garbage));
            QCOMPARE(int(crl.mState), 7);
            QCOMPARE(spy.count(), 1);
            QVERIFY(log.count(QStringLiteral("Can't load certificate revocation list from binary form. d2i_X509_CRL failed")) == 1);

            // A failed PEM read keeps the same state but signals again, and its log line quotes
            // the origin.
            QVERIFY(!crl.loadFromPEM(garbage));
            QCOMPARE(int(crl.mState), 7);
            QCOMPARE(spy.count(), 2);
            QCOMPARE(log.count(QStringLiteral("Can't open certificate revocation list PEM text 'store://CA/broken'. PEM_read_bio_X509_CRL() failed (")), 1);
            QVERIFY(!crl.parse());
            // A failed CRL stays failed when it is checked again.
            QVERIFY(crl.check());
            QCOMPARE(int(crl.mState), 7);
            QCOMPARE(spy.count(), 2);
        }
        // The inner block destroys the record first, and destroying a record that never parsed
        // logs a line naming its origin.
        QCOMPARE(log.count(QStringLiteral("Freeing unparsed certificate revocation list from store://CA/broken")), 1);
    }

    // From PEM the record parses through the event loop and then settles in its final state.
    void loadFromPem_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("state");
        QTest::newRow("current") << "crl-current.pem" << 8;
        QTest::newRow("future") << "crl-future.pem" << 4;
        QTest::newRow("past") << "crl-past.pem" << 5;
    }

    void loadFromPem()
    {
        QFETCH(QString, file);
        QFETCH(int, state);
        certificateRevocationList crl(nullptr);
        QByteArray pem = pkifixture::read(mPki, file);
        // loadFromPEM returns at once with state 2 and the DER already converted. Parsing finishes
        // on the event loop, which QTRY_COMPARE spins until the final state arrives.
        QVERIFY(crl.loadFromPEM(pem));
        QCOMPARE(int(crl.mState), 2);
        QCOMPARE(crl.mDer, pkifixture::read(mPki, QString(file).replace(".pem", ".der")));
        QTRY_COMPARE(int(crl.mState), state);
        QVERIFY(crl.mIssuerInfo.size() > 0);
    }

    // A CRL seen before its thisUpdate must still become valid once that time has come.
    void becomesValidLater()
    {
        certificateRevocationList crl(nullptr);
        QByteArray der = pkifixture::read(mPki, "crl-current.der");
        QVERIFY(crl.loadFromDER(der));
        const QDateTime realThisUpdate = crl.mThisUpdate;
        // Pushing thisUpdate a day ahead makes the check report 4. Restoring it and checking again
        // gives 8 with exactly one signal.
        crl.mThisUpdate = QDateTime::currentDateTimeUtc().addDays(1);
        crl.check();
        QCOMPARE(int(crl.mState), 4);
        crl.mThisUpdate = realThisUpdate;
        QSignalSpy spy(&crl, &certificateRevocationList::certificateRevocationListStateUpdated);
        crl.check();
        QCOMPARE(int(crl.mState), 8);
        QCOMPARE(spy.count(), 1);
    }

    void dates()
    {
        ASN1_TIME* t = ASN1_TIME_new();
        QVERIFY(ASN1_TIME_set_string(t, "20300102030405Z"));
        // An ASN.1 GeneralizedTime is converted field by field into a UTC QDateTime.
        QCOMPARE(dateTimeFromASN1(t), QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5), Qt::UTC));
        ASN1_TIME_free(t);
        // A null time yields the current UTC time, so the tolerance allows 2 seconds.
        const QDateTime now = dateTimeFromASN1(nullptr);
        QVERIFY(qAbs(now.secsTo(QDateTime::currentDateTimeUtc())) <= 2);

        // OBJ_nid2obj returns a built-in object that is not freed, while the one from OBJ_txt2obj
        // is freed.
        ASN1_OBJECT* cn = OBJ_nid2obj(NID_commonName);
        QCOMPARE(asn1ObjectName(cn), QByteArray("CN"));
        QCOMPARE(asn1ObjectId(cn), QByteArray("2.5.4.3"));
        ASN1_OBJECT* unknown = OBJ_txt2obj("1.2.3.4.5.6.7", 1);
        // An OID with no known short name comes back in dotted form.
        QCOMPARE(asn1ObjectName(unknown), QByteArray("1.2.3.4.5.6.7"));
        ASN1_OBJECT_free(unknown);
    }
};

QTEST_GUILESS_MAIN(testCrl)
#include "test_crl.moc"
