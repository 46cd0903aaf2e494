// console_client over GOST TLS: the stand-in provider on the loader's path, nginx with OpenSSL's
// GOST engine ending TLS with a GOST certificate chain in front of the stand-in gateway. The
// start-up lines show the "zantu" backend in use, the handshake log names the negotiated GOST
// suite, the password login succeeds and the WebSocket tunnel comes up; SIGINT ends it all.

#include "e2esupport.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

#include <csignal>
#include <dlfcn.h>

using namespace testsupport;

namespace {

const QString kNginxDir = QStringLiteral("/tmp/nginx-gost");
const QString kTlsPki = QStringLiteral("/tmp/tlspki");
const QString kProviderDir = QStringLiteral("/tmp/provider-state");
const QByteArray kUser = "gost-user";
const QByteArray kPassword = "Pw-2c81d7aa-gost";
const QByteArray kSuite = "TLS_GOSTR341112_256_WITH_KUZNYECHIK_CTR_OMAC";

QByteArray nginxConfig(quint16 aListenPort, quint16 aGatewayPort, const QString& aServer)
{
    QByteArray c = R"(daemon off;
master_process on;
user root;
worker_processes 1;
pid @DIR@/nginx.pid;
error_log @DIR@/error.log info;
events { worker_connections 64; }
http {
    access_log @DIR@/access.log;
    client_body_temp_path @DIR@/body;
    proxy_temp_path @DIR@/proxy;
    fastcgi_temp_path @DIR@/fastcgi;
    uwsgi_temp_path @DIR@/uwsgi;
    scgi_temp_path @DIR@/scgi;
    upstream gateway {
        server 127.0.0.1:@GWPORT@;
        keepalive 4;
    }
    server {
        listen 127.0.0.1:@PORT@ ssl;
        server_name localhost;
        ssl_protocols TLSv1.2;
        ssl_ciphers GOST2012-KUZNYECHIK-KUZNYECHIKOMAC;
        ssl_certificate @TLSPKI@/@SERVER@-nginx.pem;
        ssl_certificate_key @TLSPKI@/@SERVER@.key;
        proxy_ssl_trusted_certificate @PKI@/root-ca.pem;
        proxy_ssl_verify on;
        proxy_ssl_name localhost;
        proxy_ssl_server_name on;
        proxy_set_header Host $http_host;
        location /tunnel {
            proxy_pass https://gateway;
            proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection "upgrade";
            proxy_read_timeout 3600s;
        }
        location / {
            proxy_pass https://gateway;
            proxy_http_version 1.0;
            proxy_set_header Connection "keep-alive";
        }
    }
}
)";
    c.replace("@DIR@", kNginxDir.toLatin1());
    c.replace("@PKI@", e2e::pki(QString()).chopped(1).toLatin1());
    c.replace("@TLSPKI@", kTlsPki.toLatin1());
    c.replace("@SERVER@", aServer.toLatin1());
    c.replace("@PORT@", QByteArray::number(aListenPort));
    c.replace("@GWPORT@", QByteArray::number(aGatewayPort));
    return c;
}

bool providerTool(const QStringList& aArguments)
{
    const processResult r = run(binaryDir() + QStringLiteral("/testbed/provider/provider-tool"),
                                QStringList{QStringLiteral("--dir"), kProviderDir} + aArguments);
    if (!r.finished || r.exitCode != 0)
        qWarning("provider-tool %s: %s", qPrintable(aArguments.join(' ')), r.err.constData());
    return r.finished && r.exitCode == 0;
}

}

class TestZantuBackendE2e : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!inPrivateNamespace())
            QSKIP("needs root for a private mount namespace");
        if (!QFileInfo::exists(QStringLiteral("/usr/sbin/nginx")))
            QSKIP("nginx is not installed");
        void* library = dlopen(TESTBED_PROVIDER_LIB_DIR "/libpex.so", RTLD_NOW | RTLD_LOCAL);
        const bool chains = library && dlsym(library, "CertGetCertificateChain")
            && dlsym(library, "CertVerifyCertificateChainPolicy");
        if (library)
            dlclose(library);
        if (!chains)
            QSKIP("the stand-in provider builds no certificate chains");

        QVERIFY(e2e::preparePki());
        const processResult made = run(QStringLiteral("bash"),
                                       {sourceDir() + QStringLiteral("/tests/tls/make-tls-pki.sh"), kTlsPki}, {}, 180000);
        QVERIFY2(made.finished && made.exitCode == 0, made.err.constData());
        // What nginx sends: its certificate, then the intermediate (and the root for the valid one).
        QVERIFY(writeFile(kTlsPki + QStringLiteral("/server-valid-nginx.pem"),
                          readFile(kTlsPki + QStringLiteral("/server-valid.pem"))
                              + readFile(kTlsPki + QStringLiteral("/server-valid-full.pem"))));
        QVERIFY(writeFile(kTlsPki + QStringLiteral("/server-nocrl-nginx.pem"),
                          readFile(kTlsPki + QStringLiteral("/server-nocrl.pem"))
                              + readFile(kTlsPki + QStringLiteral("/server-nocrl-chain.pem"))));

        // The provider trusts the GOST root and knows the intermediate and both CRLs.
        QVERIFY(QDir().mkpath(kProviderDir));
        QVERIFY(providerTool({QStringLiteral("init")}));
        QVERIFY(providerTool({QStringLiteral("add-cert"), QStringLiteral("--store"), QStringLiteral("ROOT"),
                              QStringLiteral("--cert"), kTlsPki + QStringLiteral("/root.pem")}));
        for (const char* ca : {"int.pem", "int-nocrl.pem"})
            QVERIFY(providerTool({QStringLiteral("add-cert"), QStringLiteral("--store"), QStringLiteral("CA"),
                                  QStringLiteral("--cert"), kTlsPki + QLatin1Char('/') + QLatin1String(ca)}));
        for (const char* crl : {"root.crl", "int.crl"})
            QVERIFY(providerTool({QStringLiteral("add-crl"), QStringLiteral("--store"), QStringLiteral("CA"),
                                  QStringLiteral("--crl"), kTlsPki + QLatin1Char('/') + QLatin1String(crl)}));

        // Every child started from here on: the client finds the provider by its libraries' bare
        // names, nginx loads the GOST engine from its OpenSSL configuration.
        qputenv("TESTBED_PROVIDER_DIR", kProviderDir.toLocal8Bit());
        qputenv("LD_LIBRARY_PATH", TESTBED_PROVIDER_LIB_DIR);
        qputenv("OPENSSL_CONF", (kTlsPki + QStringLiteral("/gost.cnf")).toLocal8Bit());
    }

    // The gateway's chain as the provider judges it: trusted, or trusted but without a CRL for its
    // certificate, which the session tolerates only with -I (and stops on otherwise).
    void loginOverGostTls_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("outcome");
        QTest::newRow("valid chain") << "server-valid" << QStringList() << QByteArray("VPN Online");
        QTest::newRow("no crl, ignored") << "server-nocrl" << QStringList{"-I"} << QByteArray("VPN Online");
        QTest::newRow("no crl") << "server-nocrl" << QStringList() << QByteArray("Crl errors are not ignored... stopping");
    }

    void loginOverGostTls()
    {
        QFETCH(QString, server);
        QFETCH(QStringList, options);
        QFETCH(QByteArray, outcome);
        const quint16 nginxPort = e2e::freePort();
        QVERIFY(nginxPort);
        QVERIFY(writeFile(QStringLiteral("/tmp/scenario.json"),
                          "{\"config\": " + e2e::configDocument(QStringLiteral("localhost"), nginxPort) + "}"));
        e2e::gateway gateway;
        QVERIFY2(gateway.start({QStringLiteral("--user"), QString::fromLatin1(kUser), QStringLiteral("--password"),
                                QString::fromLatin1(kPassword), QStringLiteral("--scenario"), QStringLiteral("/tmp/scenario.json")}),
                 gateway.process.err().constData());

        QVERIFY(QDir().mkpath(kNginxDir));
        QFile::remove(kNginxDir + QStringLiteral("/error.log"));
        QFile::remove(QStringLiteral("/tmp/ts.jsonl"));
        QVERIFY(writeFile(kNginxDir + QStringLiteral("/nginx.conf"), nginxConfig(nginxPort, gateway.port, server)));
        e2e::child nginx(QStringLiteral("nginx"));
        QVERIFY(nginx.start(QStringLiteral("/usr/sbin/nginx"),
                            {QStringLiteral("-p"), kNginxDir, QStringLiteral("-c"), kNginxDir + QStringLiteral("/nginx.conf")}));
        QVERIFY2(waitFor([&] {
                     return readFile(kNginxDir + QStringLiteral("/error.log")).contains("start worker process") || !nginx.running();
                 }),
                 readFile(kNginxDir + QStringLiteral("/error.log")).constData());
        QVERIFY2(nginx.running(), (readFile(kNginxDir + QStringLiteral("/error.log")) + nginx.err() + nginx.out()).constData());

        e2e::tunnelService service;
        QVERIFY(service.start({QStringLiteral("--record"), QStringLiteral("/tmp/ts.jsonl")}));

        e2e::client client;
        QVERIFY(client.start(options
                             + QStringList{QStringLiteral("-N"), QStringLiteral("-u"), QString::fromLatin1(kUser),
                                           QStringLiteral("-p"), QString::fromLatin1(kPassword),
                                           QStringLiteral("https://localhost:%1").arg(nginxPort)}));
        const bool reached = client.process.waitOutput(outcome, 60000);
        QVERIFY2(reached, client.process.out().right(6000).constData());

        const QByteArray out = client.process.out();
        QVERIFY2(out.contains("Present ssl backends:"), out.left(4000).constData());
        QVERIFY2(out.contains("  zantu (in use)"), out.left(4000).constData());
        QVERIFY2(out.contains(kSuite), out.right(6000).constData());
        // At debug level the backend's own trace is in the log too.
        QVERIFY2(out.contains("session cipher \"" + kSuite + " TLSv1.2 Kx="), out.right(6000).constData());
        QVERIFY2(!out.contains(kPassword), "the password reached the console");
        if (outcome == "VPN Online") {
            QVERIFY(out.contains("connection encrypted"));
            QVERIFY(e2e::recordedCommands(QStringLiteral("/tmp/ts.jsonl")).contains(QStringLiteral("ConfigureTun")));
            client.process.signal(SIGINT);
        }
        QVERIFY2(client.process.waitEnd(30000), client.process.out().right(3000).constData());
        // A sanitizer's report ends the process with a failure status: show it.
        QVERIFY2(!client.process.crashed(), client.process.out().right(8000).constData());
        if (outcome == "VPN Online")
            QVERIFY2(client.process.exitCode() == 0, client.process.out().right(8000).constData());
        QVERIFY2(!client.process.out().contains("AddressSanitizer") && !client.process.out().contains("LeakSanitizer")
                     && !client.process.out().contains("runtime error:"),
                 client.process.out().right(8000).constData());

        service.process.signal(SIGTERM);
        nginx.signal(SIGQUIT);
        gateway.process.signal(SIGTERM);
        QVERIFY(nginx.waitEnd(10000));
        QVERIFY(gateway.process.waitEnd(10000));
        QVERIFY(service.process.waitEnd(10000));
    }
};

CC_TEST_MAIN_NAMESPACED(TestZantuBackendE2e)
#include "test_zantubackend_e2e.moc"
