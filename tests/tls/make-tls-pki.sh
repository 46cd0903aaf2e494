#!/bin/bash
# Builds the GOST TLS test PKI into OUTDIR (OpenSSL with the GOST engine; nothing downloaded).
#
#   tests/tls/make-tls-pki.sh OUTDIR
#
# Every key is GOST R 34.10-2012 (256 bit, parameter set A) unless named rsa-*. Each
# certificate X is X.pem and X.der, with its key in X.key.
#
#   root.*              "Zantu Root", trusted by the tests (ROOT store); CRL root.crl
#   int.*               "Zantu Intermediate" (by root); CRL int.crl lists server-revoked
#   int-nocrl.*         "Zantu Intermediate Without CRL" (by root); no CRL anywhere
#   other-root.*        "Zantu Other Root", never trusted
#   server-valid        CN=localhost, SAN DNS:localhost, serverAuth (by int)
#   server-valid-b      another certificate like server-valid, with a key of its own
#   server-noeku        CN=localhost, no extended key usage (by int)
#   server-expired      validity ended 30 days ago
#   server-notyet       validity starts in 30 days
#   server-wronghost    CN=wrong.example, SAN DNS:wrong.example
#   server-ipsan        CN=localhost, SAN DNS:localhost, IP:127.0.0.1, IP:::1, IP:fe80::1
#   server-addrcn       CN=127.0.0.1 and CN=::1, no SAN: addresses spelled as common names
#   server-addrdns      CN=localhost, SAN DNS:localhost, DNS:127.0.0.1, DNS:::1: addresses
#                       spelled as DNS names
#   server-clientusage  extended key usage clientAuth only
#   server-revoked      listed in int.crl
#   server-nocrl        by int-nocrl
#   server-untrusted    by other-root
#   rsa-server          RSA 2048 key, CN=localhost, serverAuth (by int)
#   cycle-x, cycle-y    "Zantu Cycle X" issued by "Zantu Cycle Y" and the other way round
#   server-cycle        CN=localhost by cycle-x's key; server-cycle-chain.pem sends x and y
#   client              "Zantu Client", clientAuth (by int), GOST R 34.10-2012 512-bit key
#   client-big          "Zantu Big Client" with the client's key, about 40 KB
#   *-chain.pem         what the server sends beside its certificate (s_server -cert_chain):
#                       int, or int and root in server-valid-full.pem
#   gost.cnf            OpenSSL configuration that loads the GOST engine (OPENSSL_CONF)
set -euo pipefail

OUT=${1:?usage: make-tls-pki.sh OUTDIR}
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
W="$OUT/work"
rm -rf "$W"
mkdir -p "$W"
cd "$OUT"
source "$HERE/../pki/ca-steps.sh"

engine=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')
cat >gost.cnf <<CNF
openssl_conf = openssl_def
[openssl_def]
engines = engine_section
[engine_section]
gost = gost_section
[gost_section]
engine_id = gost
dynamic_path = $engine/gost.so
default_algorithms = ALL
CNF
export OPENSSL_CONF=$OUT/gost.cnf

newkey() {
    case $1 in
    rsa-*) ossl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" ;;
    client) ossl genpkey -algorithm gost2012_512 -pkeyopt paramset:A -out "$1.key" ;;
    *) ossl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$1.key" ;;
    esac
}

# ca_conf NAME: the database and configuration of the CA NAME.pem with the key NAME.key
ca_conf() {
    ca_database "$1" "$OUT/$1.pem" "$OUT/$1.key" md_gost12_256
    cat >>"$W/$1/ca.cnf" <<CNF
[ any ]
commonName = supplied
organizationName = optional
[ v3_ca ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ v3_server ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ v3_server_ipsan ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1, IP:fe80::1
[ v3_server_nosan ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = serverAuth
[ v3_server_addrdns ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, DNS:127.0.0.1, DNS:::1
[ v3_server_noeku ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
subjectAltName = DNS:localhost
[ v3_wronghost ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.example
[ v3_clientusage ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = clientAuth
subjectAltName = DNS:localhost
[ v3_client ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ crl_ext ]
authorityKeyIdentifier = keyid
CNF
}

# selfsigned NAME CN
selfsigned() {
    newkey "$1"
    ossl req -new -x509 -key "$1.key" -days 3650 -subj "/O=Zantu Tests/CN=$2" \
        -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -addext "subjectKeyIdentifier=hash" -out "$1.pem"
    der "$1"
    ca_conf "$1"
}

# sign CA NAME CN EXT STARTDAYS ENDDAYS [KEYNAME]
sign() {
    local ca=$1 name=$2 cn=$3 ext=$4 start=$5 end=$6 key=${7:-$2}
    [ -f "$key.key" ] || newkey "$key"
    ossl req -new -key "$key.key" -subj "/O=Zantu Tests/CN=$cn" -out "$W/$name.csr"
    ca_issue "$ca" "$W/$name.csr" "$name.pem" "$ext" "$start" "$end"
    der "$name"
}

gencrl() {
    ca_crl "$1" "$W/$1.crl.pem" -1 30
    ossl crl -in "$W/$1.crl.pem" -outform DER -out "$1.crl"
}

selfsigned root "Zantu Root"
selfsigned other-root "Zantu Other Root"
sign root int "Zantu Intermediate" v3_ca -1 3000
ca_conf int
sign root int-nocrl "Zantu Intermediate Without CRL" v3_ca -1 3000
ca_conf int-nocrl

sign int server-valid localhost v3_server -1 365
sign int server-valid-b localhost v3_server -1 365
sign int server-noeku localhost v3_server_noeku -1 365
sign int server-expired localhost v3_server -400 -30
sign int server-notyet localhost v3_server 30 400
sign int server-wronghost wrong.example v3_wronghost -1 365
sign int server-clientusage localhost v3_clientusage -1 365
sign int server-ipsan localhost v3_server_ipsan -1 365
# Two common names: the CN argument carries the second one.
sign int server-addrcn "127.0.0.1/CN=::1" v3_server_nosan -1 365
sign int server-addrdns localhost v3_server_addrdns -1 365
sign int server-revoked localhost v3_server -1 365
sign int-nocrl server-nocrl localhost v3_server -1 365
sign other-root server-untrusted localhost v3_server -1 365
sign int rsa-server localhost v3_server -1 365
sign int client "Zantu Client" v3_client -1 365

# The client's key again, in a certificate of about 40 KB (a long comment extension).
comment=$(head -c 40000 /dev/zero | tr '\0' 'z')
printf '[ v3_big ]\nbasicConstraints = CA:false\nextendedKeyUsage = clientAuth\nnsComment = %s\n' "$comment" >>"$W/int/ca.cnf"
sign int client-big "Zantu Big Client" v3_big -1 365 client

ossl ca -batch -config "$W/int/ca.cnf" -revoke server-revoked.pem -crl_reason keyCompromise
gencrl int
gencrl root

# Two CAs that issued each other: a walk up their issuers never reaches a self-issued one.
newkey cycle-x
newkey cycle-y
ossl req -new -x509 -key cycle-y.key -days 3650 -subj "/O=Zantu Tests/CN=Zantu Cycle Y" -addext "subjectKeyIdentifier=hash" -out "$W/cycle-y-self.pem"
ossl req -new -x509 -key cycle-x.key -days 3650 -subj "/O=Zantu Tests/CN=Zantu Cycle X" -addext "subjectKeyIdentifier=hash" -out "$W/cycle-x-self.pem"
cp "$W/cycle-y-self.pem" cycle-y.pem
cp "$W/cycle-x-self.pem" cycle-x.pem
ca_conf cycle-y
ca_conf cycle-x
sign cycle-y cycle-x-by-y "Zantu Cycle X" v3_ca -1 3000 cycle-x
sign cycle-x cycle-y-by-x "Zantu Cycle Y" v3_ca -1 3000 cycle-y
sign cycle-x server-cycle localhost v3_server -1 365
cat cycle-x-by-y.pem cycle-y-by-x.pem >server-cycle-chain.pem

for leaf in server-valid server-valid-b server-noeku server-expired server-notyet server-wronghost server-clientusage \
    server-revoked rsa-server server-ipsan server-addrcn server-addrdns; do
    cat int.pem >"$leaf-chain.pem"
done
cat int-nocrl.pem >server-nocrl-chain.pem
cat other-root.pem >server-untrusted-chain.pem
cat int.pem root.pem >server-valid-full.pem
rm -rf "$W"
