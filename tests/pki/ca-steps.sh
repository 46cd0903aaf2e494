# The certificate-making steps the test PKI scripts share (tests/pki/make-pki.sh,
# tests/tls/make-tls-pki.sh); sourced, not run. The caller sets W, a scratch directory that it
# removes at the end: openssl's logs and each CA's database live there.

# Quiet openssl, but keep its errors on failure.
ossl() {
    local log
    log=$(mktemp "$W/log.XXXXXX")
    if ! openssl "$@" >"$log" 2>&1; then
        echo "openssl $* failed:" >&2
        cat "$log" >&2
        exit 1
    fi
    rm -f "$log"
}

# GeneralizedTime/UTCTime text for openssl ca, offset in days from now.
when() { date -u -d "$1 days" +%Y%m%d%H%M%SZ; }

# der NAME: NAME.pem as NAME.der
der() { ossl x509 -in "$1.pem" -outform DER -out "$1.der"; }

# ca_database NAME CERT KEY DIGEST: a minimal CA database for openssl ca in $W/NAME (explicit
# dates, the same subject twice allowed) and the head of its $W/NAME/ca.cnf, which ends inside
# the CA's section: the caller appends the CA's further settings, its "any" policy section and
# its extension sections.
ca_database() {
    local dir="$W/$1" cert=$2 key=$3 md=$4
    mkdir -p "$dir/new"
    : >"$dir/index.txt"
    echo "unique_subject = no" >"$dir/index.txt.attr"
    printf '%s\n' 1000 >"$dir/serial"
    printf '%s\n' 1000 >"$dir/crlnumber"
    cat >"$dir/ca.cnf" <<CNF
[ ca ]
default_ca = this_ca
[ this_ca ]
dir = $dir
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = $cert
private_key = $key
default_md = $md
default_crl_days = 30
policy = any
unique_subject = no
copy_extensions = none
preserve = yes
CNF
}

# ca_issue CA CSR OUT EXT STARTDAYS ENDDAYS [OPTION...]: CA signs the request CSR into OUT (PEM)
# with the extension section EXT; the options go to openssl ca (an engine, a digest).
ca_issue() {
    local ca=$1 csr=$2 out=$3 ext=$4 start=$5 end=$6
    shift 6
    ossl ca -batch -config "$W/$ca/ca.cnf" "$@" -extensions "$ext" -notext -preserveDN \
        -startdate "$(when "$start")" -enddate "$(when "$end")" -in "$csr" -out "$out"
}

# ca_crl CA OUT LASTUPDATE_DAYS NEXTUPDATE_DAYS [OPTION...]: CA's CRL into OUT (PEM)
ca_crl() {
    local ca=$1 out=$2 last=$3 next=$4
    shift 4
    ossl ca -batch -config "$W/$ca/ca.cnf" "$@" -gencrl -crlexts crl_ext \
        -crl_lastupdate "$(when "$last")" -crl_nextupdate "$(when "$next")" -out "$out"
}
