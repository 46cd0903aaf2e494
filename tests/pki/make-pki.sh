#!/bin/bash
# Builds the test PKI into OUTDIR at test time (nothing here is downloaded).
#
#   tests/pki/make-pki.sh OUTDIR
#
# Every certificate below is signed by the intermediate CA unless noted. Each
# certificate X is written as X.pem (PEM), X.der (DER) and, where it has a key,
# X.key (clear PKCS#8 PEM). File names are stable: tests rely on them.
#
#  CAs
#   root-ca.{pem,der,key}       self-signed root CA "Test Root CA"
#   int-ca.{pem,der,key}        intermediate CA "Test Intermediate CA" (signed by root)
#   ca-chain.pem                int-ca.pem + root-ca.pem
#
#  Gateway (TLS server, serverAuth)
#   gateway.{pem,der,key}       CN=localhost, SAN DNS:localhost, IP:127.0.0.1, IP:::1
#   gateway-chain.pem           gateway.pem + int-ca.pem
#   gateway-fullchain.pem       gateway.pem + int-ca.pem + root-ca.pem
#   gateway-localhost.*         CN=localhost, SAN DNS:localhost only (names no address);
#                               gateway-localhost-chain.pem adds int-ca.pem
#
#  Client certificates (clientAuth)
#   client-valid.*              CN=Client Valid, O, OU, L, ST, C, emailAddress; two
#                               caIssuers URLs (http://127.0.0.1/int-ca.der, http://127.0.0.1/root-ca.der)
#   client-expired.*            CN=Client Expired, notAfter in the past
#   client-notyet.*             CN=Client Not Yet Valid, notBefore in the future
#   client-samecn-a.*           CN=Same CN (same subject and issuer as -b, other key)
#   client-samecn-b.*           CN=Same CN
#   client-twoou.*              CN=Client Two OU, OU=First Unit, OU=Second Unit
#   client-revoked.*            CN=Client Revoked, listed in crl-current / crl-*.
#
#  GOST (self-signed, GOST engine)
#   gost2012-256.{pem,der,key}  GOST R 34.10-2012 256-bit key, CN=GOST 2012 256
#   gost2012-512.{pem,der,key}  GOST R 34.10-2012 512-bit key, CN=GOST 2012 512
#
#  GOST chain (GOST R 34.10-2012 keys, GOST R 34.11-2012 signatures, GOST engine)
#   gost-root-ca.{pem,der,key}  self-signed root CA "Test GOST Root CA" (512-bit key)
#   gost-int-ca.{pem,der,key}   intermediate CA "Test GOST Intermediate CA" (signed by the GOST root)
#   gost-ca-chain.pem           gost-int-ca.pem + gost-root-ca.pem
#   gost-server.*               CN=localhost, serverAuth, SAN DNS:localhost, IP:127.0.0.1, IP:::1
#   gost-server-cdp.*           as gost-server, with a CRL distribution point (http://127.0.0.1/gost-int-ca.crl)
#   gost-server-expired.*       as gost-server, notAfter in the past
#   gost-server-notyet.*        as gost-server, notBefore in the future
#   gost-server-clientonly.*    as gost-server, but extendedKeyUsage clientAuth only
#   gost-server-addrcn.*        serverAuth, CN=127.0.0.1 and CN=::1, no SAN (no address entry)
#   gost-server-addrdns.*       serverAuth, CN=localhost, SAN DNS:localhost, DNS:127.0.0.1, DNS:::1
#   gost-client.*               CN=GOST Client, clientAuth
#   gost-client-pin.*           CN=GOST Client PIN, clientAuth (for a PIN-protected container)
#   gost-client-512.*           CN=GOST Client 512, clientAuth, 512-bit key
#   gost-client-revoked.*       CN=GOST Client Revoked, listed in gost-crl-current
#   gost-crl-current            issued by gost-int-ca, current, lists gost-client-revoked
#   gost-crl-past               issued by gost-int-ca, nextUpdate 10 days ago
#   gost-crl-root               issued by gost-root-ca, current, no revocations
#   gost-client.p12             gost-client key + certificate + gost-ca-chain, password "p12pass"
#
#  CRLs (issued by the intermediate CA; each as .pem and .der)
#   crl-current                 thisUpdate yesterday, nextUpdate in 30 days, lists client-revoked
#   crl-future                  thisUpdate in 10 days, nextUpdate in 40 days
#   crl-past                    thisUpdate 40 days ago, nextUpdate 10 days ago
#   crl-future-past             thisUpdate in 10 days, nextUpdate 10 days ago
#   crl-root                    issued by the root CA, current, no revocations
#   crl-twoou                   issued by twoou-ca (OU=First Unit, OU=Second Unit), current
#   crl-bundle.crl              crl-current.pem, a text line, crl-root.pem
#   twoou-ca.{pem,der,key}      self-signed CA with two OU values (issuer of crl-twoou)
#   (no CRL at all: simply use none of these)
#
#  Key containers in the file storage's format (rename to zerEdidevIduNNNNNN.pem to use)
#   container-clear.pem         PKCS#8 "PRIVATE KEY" then certificate (client-valid)
#   container-encrypted.pem     "ENCRYPTED PRIVATE KEY" (AES-256-CBC, PIN in container-encrypted.pin:
#                               "1234") then certificate (client-twoou)
#   container-certfirst.pem     certificate then PKCS#8 key (client-samecn-a)
#   container-traditional.pem   "RSA PRIVATE KEY" then certificate (client-samecn-b)
#   container-keyreq.pem        PKCS#8 key then certificate request (pending container)
#   container-certonly.pem      certificate only (client-expired)
#   container-1048576.pem       container-clear.pem padded to exactly 1,048,576 bytes
#   container-1048577.pem       container-clear.pem padded to exactly 1,048,577 bytes
#   container-wrongpin.pem      fixed file from the repository (tests/pki/fixed/): encrypted
#                               key + certificate; right PIN "1234", wrong PIN in
#                               container-wrongpin.badpin (checked not to decrypt by chance)
#
#  PKCS#12 (client-valid key + certificate + int-ca + root-ca, password in client.p12.pass: "p12pass")
#   client.p12                  current format (AES-256-CBC, PBKDF2, SHA-256 MAC)
#   client-legacy.p12           legacy format (RC2-40 certificates, 3DES key, SHA-1 MAC)
set -euo pipefail

OUT=${1:?usage: make-pki.sh OUTDIR}
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

# A suite runs this from many test programs at once, which on a loaded machine costs minutes: the
# first one makes the PKI into the build tree's cache (one per day and version of this script),
# the others wait for it and copy it. Validity windows count in days, so a copy made the same day
# holds the same windows.
if [ -n "${CC_BINARY_DIR:-}" ] && [ -z "${MAKE_PKI_UNCACHED:-}" ] && [ -d "$CC_BINARY_DIR" ]; then
    cacheRoot="$CC_BINARY_DIR/tests/pki-cache"
    mkdir -p "$cacheRoot"
    cache="$cacheRoot/$(date -u +%Y%m%d)-$(cat "$0" "$HERE/ca-steps.sh" "$HERE"/fixed/* | sha1sum | cut -c1-16)"
    (
        flock 9
        if [ ! -e "$cache/.complete" ]; then
            rm -rf "$cache"
            MAKE_PKI_UNCACHED=1 "$0" "$cache" && touch "$cache/.complete"
        fi
    ) 9>"$cacheRoot/lock"
    [ -e "$cache/.complete" ] || exit 1
    cp -a "$cache/." "$OUT/"
    rm -f "$OUT/.complete"
    exit 0
fi
W="$OUT/work"
rm -rf "$W"
mkdir -p "$W"
cd "$OUT"
source "$HERE/ca-steps.sh"

newkey() { ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1"; }

# make_ca_conf NAME CERT KEY: the CA's database and configuration
make_ca_conf() {
    ca_database "$1" "$2" "$3" sha256
    cat >>"$W/$1/ca.cnf" <<CNF
email_in_dn = yes
[ any ]
commonName = supplied
organizationName = optional
organizationalUnitName = optional
localityName = optional
stateOrProvinceName = optional
countryName = optional
emailAddress = optional
[ v3_int ]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ v3_server ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ v3_server_localhost ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ v3_client ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ v3_client_aia ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = caIssuers;URI:http://127.0.0.1/int-ca.der, OCSP;URI:http://127.0.0.1/ocsp, caIssuers;URI:http://127.0.0.1/root-ca.der
[ crl_ext ]
authorityKeyIdentifier = keyid
CNF
}

# sign CA NAME SUBJECT EXT STARTDAYS ENDDAYS: key NAME.key, certificate NAME.{pem,der}
sign() {
    local ca=$1 name=$2 subj=$3 ext=$4 start=$5 end=$6
    [ -f "$name.key" ] || newkey "$name.key"
    ossl req -new -key "$name.key" -subj "$subj" -out "$W/$name.csr"
    ca_issue "$ca" "$W/$name.csr" "$name.pem" "$ext" "$start" "$end" -utf8
    der "$name"
}

# --- root and intermediate CA ---------------------------------------------------------
newkey root-ca.key
ossl req -new -x509 -key root-ca.key -sha256 -days 3650 \
    -subj "/C=RU/O=Test PKI/OU=Certification/CN=Test Root CA" \
    -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out root-ca.pem
der root-ca
make_ca_conf root "$OUT/root-ca.pem" "$OUT/root-ca.key"

sign root int-ca "/C=RU/O=Test PKI/OU=Certification/CN=Test Intermediate CA" v3_int -1 3000
make_ca_conf int "$OUT/int-ca.pem" "$OUT/int-ca.key"
cat int-ca.pem root-ca.pem >ca-chain.pem

# --- gateway -----------------------------------------------------------------------------
sign int gateway "/C=RU/O=Test PKI/OU=Gateways/CN=localhost" v3_server -1 825
cat gateway.pem int-ca.pem >gateway-chain.pem
cat gateway.pem int-ca.pem root-ca.pem >gateway-fullchain.pem
sign int gateway-localhost "/C=RU/O=Test PKI/OU=Gateways/CN=localhost" v3_server_localhost -1 825
cat gateway-localhost.pem int-ca.pem >gateway-localhost-chain.pem

# --- client certificates -----------------------------------------------------------------
sign int client-valid "/C=RU/ST=Moscow Region/L=Moscow/O=Test PKI/OU=VPN Users/CN=Client Valid/emailAddress=valid@example.test" v3_client_aia -1 365
sign int client-expired "/C=RU/O=Test PKI/OU=VPN Users/CN=Client Expired" v3_client -400 -30
sign int client-notyet "/C=RU/O=Test PKI/OU=VPN Users/CN=Client Not Yet Valid" v3_client 30 400
sign int client-samecn-a "/C=RU/O=Test PKI/OU=VPN Users/CN=Same CN" v3_client -1 365
sign int client-samecn-b "/C=RU/O=Test PKI/OU=VPN Users/CN=Same CN" v3_client -1 365
sign int client-twoou "/C=RU/O=Test PKI/OU=First Unit/OU=Second Unit/CN=Client Two OU" v3_client -1 365
sign int client-revoked "/C=RU/O=Test PKI/OU=VPN Users/CN=Client Revoked" v3_client -1 365


# --- GOST R 34.10-2012 (self-signed; the engine is only needed to make them) --------------
for bits in 256 512; do
    ossl genpkey -engine gost -algorithm "gost2012_$bits" -pkeyopt paramset:A -out "gost2012-$bits.key"
    ossl req -engine gost -new -x509 -key "gost2012-$bits.key" "-md_gost12_$bits" -days 365 \
        -subj "/C=RU/O=Test PKI/OU=GOST/CN=GOST 2012 $bits" \
        -addext "basicConstraints=critical,CA:false" -addext "extendedKeyUsage=clientAuth" \
        -out "gost2012-$bits.pem"
    der "gost2012-$bits"
done

# --- GOST chain ---------------------------------------------------------------------------
gostkey() { ossl genpkey -engine gost -algorithm "gost2012_$2" -pkeyopt paramset:A -out "$1"; }
# The digest matches the size of the signing CA's key.
gostmd() { if [ "$1" = gostroot ]; then echo md_gost12_512; else echo md_gost12_256; fi; }

# gost_sign CA NAME SUBJECT EXT STARTDAYS ENDDAYS [BITS]: as sign, with a GOST key and signature
gost_sign() {
    local ca=$1 name=$2 subj=$3 ext=$4 start=$5 end=$6 bits=${7:-256}
    [ -f "$name.key" ] || gostkey "$name.key" "$bits"
    ossl req -engine gost -new -key "$name.key" "-md_gost12_$bits" -subj "$subj" -out "$W/$name.csr"
    ca_issue "$ca" "$W/$name.csr" "$name.pem" "$ext" "$start" "$end" -engine gost -md "$(gostmd "$ca")" -utf8
    der "$name"
}

gostkey gost-root-ca.key 512
ossl req -engine gost -new -x509 -key gost-root-ca.key -md_gost12_512 -days 3650 \
    -subj "/C=RU/O=Test PKI/OU=GOST Certification/CN=Test GOST Root CA" \
    -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" -out gost-root-ca.pem
der gost-root-ca
make_ca_conf gostroot "$OUT/gost-root-ca.pem" "$OUT/gost-root-ca.key"
gost_sign gostroot gost-int-ca "/C=RU/O=Test PKI/OU=GOST Certification/CN=Test GOST Intermediate CA" v3_int -1 3000
make_ca_conf gostint "$OUT/gost-int-ca.pem" "$OUT/gost-int-ca.key"
cat >>"$W/gostint/ca.cnf" <<CNF
[ v3_server_cdp ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
crlDistributionPoints = URI:http://127.0.0.1/gost-int-ca.crl
[ v3_server_clientonly ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
[ v3_server_nosan ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
[ v3_server_addrdns ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, DNS:127.0.0.1, DNS:::1
CNF
cat gost-int-ca.pem gost-root-ca.pem >gost-ca-chain.pem

gost_sign gostint gost-server "/C=RU/O=Test PKI/OU=GOST Gateways/CN=localhost" v3_server -1 825
gost_sign gostint gost-server-cdp "/C=RU/O=Test PKI/OU=GOST Gateways/CN=localhost" v3_server_cdp -1 825
gost_sign gostint gost-server-expired "/C=RU/O=Test PKI/OU=GOST Gateways/CN=localhost" v3_server -400 -30
gost_sign gostint gost-server-notyet "/C=RU/O=Test PKI/OU=GOST Gateways/CN=localhost" v3_server 30 400
gost_sign gostint gost-server-clientonly "/C=RU/O=Test PKI/OU=GOST Gateways/CN=localhost" v3_server_clientonly -1 825
gost_sign gostint gost-server-addrcn "/C=RU/O=Test PKI/OU=GOST Gateways/CN=127.0.0.1/CN=::1" v3_server_nosan -1 825
gost_sign gostint gost-server-addrdns "/C=RU/O=Test PKI/OU=GOST Gateways/CN=localhost" v3_server_addrdns -1 825
gost_sign gostint gost-client "/C=RU/O=Test PKI/OU=GOST Users/CN=GOST Client" v3_client -1 365
gost_sign gostint gost-client-pin "/C=RU/O=Test PKI/OU=GOST Users/CN=GOST Client PIN" v3_client -1 365
gost_sign gostint gost-client-512 "/C=RU/O=Test PKI/OU=GOST Users/CN=GOST Client 512" v3_client -1 365 512
gost_sign gostint gost-client-revoked "/C=RU/O=Test PKI/OU=GOST Users/CN=GOST Client Revoked" v3_client -1 365

ossl ca -engine gost -batch -config "$W/gostint/ca.cnf" -md md_gost12_256 -revoke gost-client-revoked.pem -crl_reason keyCompromise
# gost_gencrl CA NAME LASTUPDATE_DAYS NEXTUPDATE_DAYS
gost_gencrl() {
    local ca=$1 name=$2 last=$3 next=$4
    ca_crl "$ca" "$name.pem" "$last" "$next" -engine gost -md "$(gostmd "$ca")"
    ossl crl -in "$name.pem" -outform DER -out "$name.der"
}
gost_gencrl gostint gost-crl-current -1 30
gost_gencrl gostint gost-crl-past -40 -10
gost_gencrl gostroot gost-crl-root -1 30

ossl pkcs12 -engine gost -export -inkey gost-client.key -in gost-client.pem -certfile gost-ca-chain.pem \
    -name "GOST Client" -passout "pass:p12pass" -keypbe AES-256-CBC -certpbe AES-256-CBC -macalg sha256 \
    -out gost-client.p12

# --- CRLs --------------------------------------------------------------------------------
ossl ca -batch -config "$W/int/ca.cnf" -revoke client-revoked.pem -crl_reason keyCompromise

# gencrl CA NAME LASTUPDATE_DAYS NEXTUPDATE_DAYS
gencrl() {
    local ca=$1 name=$2 last=$3 next=$4
    ca_crl "$ca" "$name.pem" "$last" "$next"
    ossl crl -in "$name.pem" -outform DER -out "$name.der"
}
gencrl int crl-current -1 30
gencrl int crl-future 10 40
gencrl int crl-past -40 -10
gencrl int crl-future-past 10 -10
gencrl root crl-root -1 30

newkey twoou-ca.key
ossl req -new -x509 -key twoou-ca.key -sha256 -days 3650 -multivalue-rdn \
    -subj "/C=RU/O=Test PKI/OU=First Unit/OU=Second Unit/CN=Two OU CA" \
    -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out twoou-ca.pem
der twoou-ca
make_ca_conf twoou "$OUT/twoou-ca.pem" "$OUT/twoou-ca.key"
gencrl twoou crl-twoou -1 30

{
    cat crl-current.pem
    echo "Text between two CRL blocks is ignored."
    cat crl-root.pem
} >crl-bundle.crl

# --- key containers ------------------------------------------------------------------------
PIN=1234
printf '%s' "$PIN" >container-encrypted.pin
cat client-valid.key client-valid.pem >container-clear.pem
ossl pkcs8 -topk8 -v2 aes-256-cbc -in client-twoou.key -passout "pass:$PIN" -out "$W/twoou-enc.key"
cat "$W/twoou-enc.key" client-twoou.pem >container-encrypted.pem
cat client-samecn-a.pem client-samecn-a.key >container-certfirst.pem
ossl rsa -traditional -in client-samecn-b.key -out "$W/samecn-b-rsa.key"
cat "$W/samecn-b-rsa.key" client-samecn-b.pem >container-traditional.pem
newkey "$W/pending.key"
ossl req -new -key "$W/pending.key" -subj "/CN=Pending Request" -out "$W/pending.csr"
cat "$W/pending.key" "$W/pending.csr" >container-keyreq.pem
cat client-expired.pem >container-certonly.pem

# pad SRC DST SIZE: SRC followed by filler lines up to exactly SIZE bytes
pad() {
    local have
    have=$(stat -c %s "$1")
    { cat "$1"; head -c $(( $3 - have - 1 )) < <(yes 'filler line outside any PEM block'); echo; } >"$2"
    [ "$(stat -c %s "$2")" = "$3" ] || { echo "padding $2 failed" >&2; exit 1; }
}
pad container-clear.pem container-1048576.pem 1048576
pad container-clear.pem container-1048577.pem 1048577

cp "$HERE/fixed/container-wrongpin.pem" "$HERE/fixed/container-wrongpin.badpin" .
chmod 0644 container-wrongpin.pem container-wrongpin.badpin

# --- PKCS#12 -------------------------------------------------------------------------------
P12PASS=p12pass
printf '%s' "$P12PASS" >client.p12.pass
ossl pkcs12 -export -inkey client-valid.key -in client-valid.pem -certfile ca-chain.pem \
    -name "Client Valid" -passout "pass:$P12PASS" \
    -keypbe AES-256-CBC -certpbe AES-256-CBC -macalg sha256 -out client.p12
ossl pkcs12 -export -legacy -inkey client-valid.key -in client-valid.pem -certfile ca-chain.pem \
    -name "Client Valid" -passout "pass:$P12PASS" -out client-legacy.p12

rm -rf "$W"
