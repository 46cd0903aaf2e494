/*
 * Checks that the four option bits of tlsoptions.h occupy the top four bits of the 32-bit option
 * word and still read back after the configuration is handed to a QSslSocket, to a QWebSocket and
 * to a plain copy.
 */
#include "tlsoptions.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QWebSocket>
#include <QtTest>

// Our own option bits travel in the TLS configuration's option flags: a connection that copies
// the configuration (the HTTPS connection's socket, a tunnel's WebSocket) must still carry them.
class testTlsOptions : public QObject {
    Q_OBJECT
private slots:
    void values()
    {
        // Bits 31 down to 28; together they make 0xF0000000, the value of the "all four" row.
        QCOMPARE(quint32(QSsl::SslOptionCspCertificateStorage), 0x80000000u);
        QCOMPARE(quint32(QSsl::SslOptionSilentClientAuthentication), 0x40000000u);
        QCOMPARE(quint32(QSsl::SslOptionUniqueCredentialsCache), 0x20000000u);
        QCOMPARE(quint32(QSsl::SslOptionDisablePinCache), 0x10000000u);
    }

    void survivesCopy_data()
    {
        QTest::addColumn<quint32>("bits");
        QTest::newRow("csp storage") << quint32(QSsl::SslOptionCspCertificateStorage);
        QTest::newRow("silent authentication") << quint32(QSsl::SslOptionSilentClientAuthentication);
        QTest::newRow("unique credentials cache") << quint32(QSsl::SslOptionUniqueCredentialsCache);
        QTest::newRow("no pin cache") << quint32(QSsl::SslOptionDisablePinCache);
        QTest::newRow("all four") << quint32(0xF0000000u);
        // 0xA0000000 is the CSP storage bit and the unique credentials cache bit, mixed with a
        // framework option to show that both kinds survive together.
        QTest::newRow("with a framework option") << quint32(0xA0000000u | QSsl::SslOptionDisableCompression);
    }

    void survivesCopy()
    {
        QFETCH(quint32, bits);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // Every one of the 32 bits is set or cleared explicitly, so an option on by default is
        // cleared unless the row asks for it; the loop ends when the shift pushes the bit out and
        // leaves zero.
        for (quint32 bit = 1; bit; bit <<= 1)
            configuration.setSslOption(QSsl::SslOption(bit), (bits & bit) != 0);

        QSslSocket socket;
        socket.setSslConfiguration(configuration);
        QWebSocket webSocket;
        webSocket.setSslConfiguration(configuration);
        // Each configuration is read back from its holder, so the check covers what each one
        // stored.
        const QSslConfiguration copies[] = {socket.sslConfiguration(), webSocket.sslConfiguration(), QSslConfiguration(configuration)};
        for (const QSslConfiguration& copy : copies) {
            for (const QSsl::SslOption option : {QSsl::SslOptionCspCertificateStorage, QSsl::SslOptionSilentClientAuthentication,
                                                 QSsl::SslOptionUniqueCredentialsCache, QSsl::SslOptionDisablePinCache}) {
                QCOMPARE(copy.testSslOption(option), (bits & quint32(option)) != 0);
            }
            QCOMPARE(copy.testSslOption(QSsl::SslOptionDisableCompression), (bits & quint32(QSsl::SslOptionDisableCompression)) != 0);
        }
    }
};

QTEST_GUILESS_MAIN(testTlsOptions)
#include "test_tlsoptions.moc"
