# Our client: the stand-in gateway (tunnel endpoint on a TUN device of its own) in the gateway
# namespace; the stand-in tunnel service (TUN mode) and console_client in the client namespace.
# Sourced by run-bench after netns.sh. Inner network 198.19.1.0/24: the gateway's device has
# 198.19.1.1 (where iperf3 listens), the client's 198.19.1.2.
#
# ours_up [MODE] - MODE chooses the TLS both ends speak:
#   (none)      the client over OpenSSL straight to the gateway (whatever they agree on)
#   ossl-rsa    the client over OpenSSL, nginx in front of the gateway: TLS 1.2, ECDHE-RSA, AES-GCM
#   zantu-rsa   the same nginx server, the client over "zantu" (stand-in provider installed)
#   zantu-gost  the client over "zantu", nginx with OpenSSL's GOST engine: TLS 1.2, GOST suites
# In the nginx modes the server side is the gateway and nginx (master and worker).
OURS_BASE=${OURS_DIR:-$WORK/ours}
OURS_INNER=198.19.1.1
OURS_PORT=4443
OURS_NGINX_RSA_PORT=4444
OURS_NGINX_GOST_PORT=4445
OURS_TUN=ccbtun0

# ours_pki DIR: an RSA CA and gateway certificate, and a GOST CA and gateway certificate, for
# the gateway's address on the link.
ours_pki() {
    local d=$1
    [ -f "$d/gost-gw-chain.pem" ] && return 0
    mkdir -p "$d"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" -days 2 \
        -subj "/CN=bench CA" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout "$d/gw.key" -out "$d/gw.csr" -subj "/CN=$GW_ADDR" 2>/dev/null
    printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' "$GW_ADDR" > "$d/gw.ext"
    openssl x509 -req -in "$d/gw.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
        -days 2 -extfile "$d/gw.ext" -out "$d/gw.pem" 2>/dev/null
    openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out "$d/gost-ca.key" 2>/dev/null
    openssl req -engine gost -x509 -new -key "$d/gost-ca.key" -md_gost12_256 -days 2 -subj "/CN=bench GOST CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$d/gost-ca.pem" 2>/dev/null
    openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out "$d/gost-gw.key" 2>/dev/null
    openssl req -engine gost -new -key "$d/gost-gw.key" -md_gost12_256 -subj "/CN=$GW_ADDR" -out "$d/gost-gw.csr" 2>/dev/null
    openssl x509 -engine gost -req -in "$d/gost-gw.csr" -CA "$d/gost-ca.pem" -CAkey "$d/gost-ca.key" -CAcreateserial \
        -md_gost12_256 -days 2 -extfile "$d/gw.ext" -out "$d/gost-gw.pem" 2>/dev/null
    cat "$d/gost-gw.pem" "$d/gost-ca.pem" > "$d/gost-gw-chain.pem"
}

ours_up() {
    OURS_MODE=${1:-}
    OURS_DIR=$OURS_BASE${OURS_MODE:+-$OURS_MODE}
    local pki=$OURS_BASE-pki url_port=$OURS_PORT
    case "$OURS_MODE" in
        "") ;;
        ossl-rsa | zantu-rsa) url_port=$OURS_NGINX_RSA_PORT ;;
        zantu-gost) url_port=$OURS_NGINX_GOST_PORT ;;
        *) echo "ours: unknown mode $OURS_MODE" >&2; return 1 ;;
    esac
    mkdir -p "$OURS_DIR"
    chmod 755 "$OURS_DIR"
    ours_pki "$pki"
    # The tunnel goes where the client logs in: to nginx when nginx is in front.
    python3 - "$OURS_DIR/scenario.json" "$OURS_INNER" "$url_port" <<'PY'
import json, sys, time
now = int(time.time())
entry = {"ClientAddress": "198.19.1.2", "Netmask": "255.255.255.0", "GatewayAddress": sys.argv[2],
         "RemoteURI": "wss://@HOST@:%s@TUNNELPATH@" % sys.argv[3], "MTU": 1400,
         "Metric": {"Interface": {"Linux": 10}, "Route": {"Linux": 10}}, "DNSs": [],
         "Subnets": [{"Network": "198.19.2.0", "Netmask": "255.255.255.0"}],
         "grant_start_time": now, "grant_end_time": now + 8 * 3600, "DomainName": "bench.test"}
json.dump({"config": {"Version": "1", "IPTunnels": [entry], "GateAddresses": ["198.18.0.1"]}}, open(sys.argv[1], "w"))
PY
    # Gateway side: the endpoint's TUN device carries the inner address.
    ip netns exec "$NS_GW" ip tuntap add dev "$OURS_TUN" mode tun
    ip -n "$NS_GW" addr add "$OURS_INNER/24" dev "$OURS_TUN"
    ip -n "$NS_GW" link set "$OURS_TUN" up
    ip netns exec "$NS_GW" "$BUILD/testbed/gateway/gateway" --listen "$GW_ADDR" --port "$OURS_PORT" \
        --cert "$pki/gw.pem" --key "$pki/gw.key" --uri-host "$GW_ADDR" --user bench --password bench-password \
        --scenario "$OURS_DIR/scenario.json" -- --tun "$OURS_TUN" --inner 198.19.1.254 \
        > "$OURS_DIR/gateway.out" 2> "$OURS_DIR/gateway.err" &
    OURS_GATEWAY_PID=$!
    for _ in $(seq 50); do grep -q READY "$OURS_DIR/gateway.out" 2>/dev/null && break; sleep 0.1; done
    grep -q READY "$OURS_DIR/gateway.out" || { echo "ours: gateway did not start" >&2; cat "$OURS_DIR/gateway.err" >&2; return 1; }
    OURS_SERVER_PIDS=$OURS_GATEWAY_PID
    if [ -n "$OURS_MODE" ]; then
        ip netns exec "$NS_GW" "$root/tests/tools/gost-nginx" "$OURS_DIR/nginx" --listen "$GW_ADDR" --upstream "$GW_ADDR:$OURS_PORT" \
            --rsa "$OURS_NGINX_RSA_PORT:$pki/gw.pem:$pki/gw.key" --gost "$OURS_NGINX_GOST_PORT:$pki/gost-gw-chain.pem:$pki/gost-gw.key" \
            > "$OURS_DIR/nginx.out" 2>&1 &
        OURS_NGINX_PID=$!
        for _ in $(seq 100); do grep -q "start worker process" "$OURS_DIR/nginx/error.log" 2>/dev/null && break; sleep 0.1; done
        grep -q "start worker process" "$OURS_DIR/nginx/error.log" 2>/dev/null ||
            { echo "ours: nginx did not start" >&2; cat "$OURS_DIR/nginx.out" "$OURS_DIR/nginx/error.log" >&2; return 1; }
        OURS_SERVER_PIDS="$OURS_GATEWAY_PID $OURS_NGINX_PID"
    fi
    # The zantu modes: the stand-in provider in the client's mount namespace, trusting both CAs.
    # Revocation cannot be checked (the bench CAs publish no CRLs): -I lets that pass.
    local provider="" ignore=""
    if [ "${OURS_MODE#zantu}" != "$OURS_MODE" ]; then
        provider="export TESTBED_PROVIDER_DIR=$OURS_DIR/provider
\"$root/tests/tools/provider-install\" \"$BUILD/testbed/provider/libtestbed-provider.so\"
\"$BUILD/testbed/provider/provider-tool\" init
\"$BUILD/testbed/provider/provider-tool\" add-cert --store ROOT --cert \"$pki/ca.pem\"
\"$BUILD/testbed/provider/provider-tool\" add-cert --store ROOT --cert \"$pki/gost-ca.pem\""
        ignore=-I
    fi

    # Client side: service and client share a private /tmp (the service's socket) and /var/opt
    # (the client's CA bundle), so that nothing of the host is touched.
    cat > "$OURS_DIR/client-side.sh" <<SH
#!/bin/bash
install -d -m 0755 /var/opt/tslkkavri/CA /var/opt/tslkkavri/CA/root
install -m 0644 "$pki/ca.pem" /var/opt/tslkkavri/CA/root/ca-bundle.crt
install -m 0644 /dev/null /var/opt/tslkkavri/CA/root/int-bundle.crt
$provider
"$BUILD/testbed/tunnel-service/tunnel-service" --tun --record-packets none --stats "$OURS_DIR/service.stats" \
    > "$OURS_DIR/service.out" 2> "$OURS_DIR/service.err" &
echo \$! > "$OURS_DIR/service.pid"
for _ in \$(seq 50); do grep -q listening "$OURS_DIR/service.out" && break; sleep 0.1; done
echo \$\$ > "$OURS_DIR/client.pid"
exec ${OURS_CLIENT_WRAP:-} "$BUILD/client/console_client" -N -vvv $ignore -u bench -p bench-password -l "$OURS_DIR/journal.log" \
    "https://$GW_ADDR:$url_port"
SH
    chmod +x "$OURS_DIR/client-side.sh"
    ip netns exec "$NS_CL" "$root/tests/tools/nsrun" --keep "$WORK" --keep "$BUILD" --keep "$root" -- \
        "$OURS_DIR/client-side.sh" > "$OURS_DIR/client.out" 2>&1 &
    OURS_RUNNER_PID=$!
    for _ in $(seq 150); do grep -q "VPN Online" "$OURS_DIR/client.out" 2>/dev/null && break; sleep 0.1; done
    if ! grep -q "VPN Online" "$OURS_DIR/client.out"; then
        echo "ours: console_client did not go online" >&2
        tail -30 "$OURS_DIR/client.out" >&2
        return 1
    fi
    OURS_CLIENT_PID=$(cat "$OURS_DIR/client.pid")
    OURS_SERVICE_PID=$(cat "$OURS_DIR/service.pid")
    for _ in $(seq 50); do
        ip netns exec "$NS_CL" ping -c1 -W1 "$OURS_INNER" >/dev/null 2>&1 && break
        sleep 0.1
    done
}

ours_down() {
    [ -n "${OURS_CLIENT_PID:-}" ] && kill -INT "$OURS_CLIENT_PID" 2>/dev/null || true
    for _ in $(seq 50); do [ -n "${OURS_CLIENT_PID:-}" ] && kill -0 "$OURS_CLIENT_PID" 2>/dev/null || break; sleep 0.1; done
    [ -n "${OURS_SERVICE_PID:-}" ] && kill "$OURS_SERVICE_PID" 2>/dev/null || true
    [ -n "${OURS_GATEWAY_PID:-}" ] && kill "$OURS_GATEWAY_PID" 2>/dev/null || true
    [ -n "${OURS_NGINX_PID:-}" ] && kill -QUIT "$OURS_NGINX_PID" 2>/dev/null || true
    [ -n "${OURS_RUNNER_PID:-}" ] && wait "$OURS_RUNNER_PID" 2>/dev/null || true
    [ -n "${OURS_NGINX_PID:-}" ] && wait "$OURS_NGINX_PID" 2>/dev/null || true
    [ -n "${OURS_GATEWAY_PID:-}" ] && wait "$OURS_GATEWAY_PID" 2>/dev/null || true
    ip netns exec "$NS_GW" ip tuntap del dev "$OURS_TUN" mode tun 2>/dev/null || true
    OURS_CLIENT_PID= OURS_SERVICE_PID= OURS_GATEWAY_PID= OURS_RUNNER_PID= OURS_NGINX_PID= OURS_SERVER_PIDS=
}
