# The peer VPN for comparison: ocserv in the gateway namespace, openconnect (TLS only) in the
# client namespace. Sourced by run-bench after netns.sh.
PEER_DIR=${PEER_DIR:-$WORK/peer}
PEER_INNER=198.19.0.1

peer_up() {
    mkdir -p "$PEER_DIR"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$PEER_DIR/key.pem" -out "$PEER_DIR/cert.pem" \
        -days 2 -subj "/CN=$GW_ADDR" -addext "subjectAltName=IP:$GW_ADDR" 2>/dev/null
    printf 'bench-password\nbench-password\n' | ocpasswd -c "$PEER_DIR/passwd" bench
    cat > "$PEER_DIR/ocserv.conf" <<CONF
auth = "plain[passwd=$PEER_DIR/passwd]"
tcp-port = 443
run-as-user = nobody
run-as-group = nogroup
socket-file = $PEER_DIR/ocserv.sock
server-cert = $PEER_DIR/cert.pem
server-key = $PEER_DIR/key.pem
isolate-workers = false
max-clients = 4
keepalive = 32400
dpd = 90
try-mtu-discovery = false
auth-timeout = 240
cookie-timeout = 300
rekey-time = 172800
rekey-method = ssl
use-occtl = false
pid-file = $PEER_DIR/ocserv.pid
device = vpns
predictable-ips = true
ipv4-network = 198.19.0.0
ipv4-netmask = 255.255.255.0
ping-leases = false
CONF
    ip netns exec "$NS_GW" ocserv -c "$PEER_DIR/ocserv.conf" -f > "$PEER_DIR/ocserv.log" 2>&1 &
    PEER_SERVER_PID=$!
    local fp
    fp=$(openssl x509 -in "$PEER_DIR/cert.pem" -noout -pubkey | openssl pkey -pubin -outform der \
        | openssl dgst -sha256 -binary | base64)
    for _ in $(seq 50); do
        ip netns exec "$NS_GW" ss -ltn | grep -q ":443 " && break
        sleep 0.1
    done
    # ocserv listens before its worker side is ready for TLS; retry the first connect.
    local ok=0
    for _ in 1 2 3 4 5; do
        sleep 0.5
        if echo bench-password | timeout 30 ip netns exec "$NS_CL" openconnect --no-dtls --passwd-on-stdin \
            -u bench --servercert "pin-sha256:$fp" -b --pid-file="$PEER_DIR/openconnect.pid" \
            "https://$GW_ADDR/" >> "$PEER_DIR/openconnect.log" 2>&1; then ok=1; break; fi
    done
    [ $ok = 1 ] || { echo "peer: openconnect failed" >&2; cat "$PEER_DIR/openconnect.log" >&2; return 1; }
    for _ in $(seq 50); do
        ip netns exec "$NS_CL" ping -c1 -W1 "$PEER_INNER" >/dev/null 2>&1 && break
        sleep 0.1
    done
    PEER_CLIENT_PID=$(cat "$PEER_DIR/openconnect.pid")
}

peer_down() {
    [ -n "${PEER_CLIENT_PID:-}" ] && kill "$PEER_CLIENT_PID" 2>/dev/null || true
    [ -n "${PEER_SERVER_PID:-}" ] && kill "$PEER_SERVER_PID" 2>/dev/null || true
    PEER_CLIENT_PID= PEER_SERVER_PID=
}
