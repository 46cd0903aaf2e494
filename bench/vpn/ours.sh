# Our client: the stand-in gateway (tunnel endpoint on a TUN device of its own) in the gateway
# namespace; the stand-in tunnel service (TUN mode) and console_client in the client namespace.
# Sourced by run-bench after netns.sh. Inner network 198.19.1.0/24: the gateway's device has
# 198.19.1.1 (where iperf3 listens), the client's 198.19.1.2.
OURS_DIR=${OURS_DIR:-$WORK/ours}
OURS_INNER=198.19.1.1
OURS_PORT=4443
OURS_TUN=ccbtun0

ours_up() {
    mkdir -p "$OURS_DIR"
    chmod 755 "$OURS_DIR"
    # A CA and a gateway certificate for the gateway's address on the link.
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$OURS_DIR/ca.key" -out "$OURS_DIR/ca.pem" -days 2 \
        -subj "/CN=bench CA" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout "$OURS_DIR/gw.key" -out "$OURS_DIR/gw.csr" -subj "/CN=$GW_ADDR" 2>/dev/null
    printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' "$GW_ADDR" > "$OURS_DIR/gw.ext"
    openssl x509 -req -in "$OURS_DIR/gw.csr" -CA "$OURS_DIR/ca.pem" -CAkey "$OURS_DIR/ca.key" -CAcreateserial \
        -days 2 -extfile "$OURS_DIR/gw.ext" -out "$OURS_DIR/gw.pem" 2>/dev/null
    python3 - "$OURS_DIR/scenario.json" "$OURS_INNER" <<'PY'
import json, sys, time
now = int(time.time())
entry = {"ClientAddress": "198.19.1.2", "Netmask": "255.255.255.0", "GatewayAddress": sys.argv[2],
         "RemoteURI": "wss://@HOST@:@PORT@@TUNNELPATH@", "MTU": 1400,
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
        --cert "$OURS_DIR/gw.pem" --key "$OURS_DIR/gw.key" --uri-host "$GW_ADDR" --user bench --password bench-password \
        --scenario "$OURS_DIR/scenario.json" -- --tun "$OURS_TUN" --inner 198.19.1.254 \
        > "$OURS_DIR/gateway.out" 2> "$OURS_DIR/gateway.err" &
    OURS_GATEWAY_PID=$!
    for _ in $(seq 50); do grep -q READY "$OURS_DIR/gateway.out" 2>/dev/null && break; sleep 0.1; done
    grep -q READY "$OURS_DIR/gateway.out" || { echo "ours: gateway did not start" >&2; cat "$OURS_DIR/gateway.err" >&2; return 1; }

    # Client side: service and client share a private /tmp (the service's socket) and /var/opt
    # (the client's CA bundle), so that nothing of the host is touched.
    cat > "$OURS_DIR/client-side.sh" <<SH
#!/bin/bash
mkdir -p /var/opt/tslkkavri/CA/root
cp "$OURS_DIR/ca.pem" /var/opt/tslkkavri/CA/root/ca-bundle.crt
: > /var/opt/tslkkavri/CA/root/int-bundle.crt
"$BUILD/testbed/tunnel-service/tunnel-service" --tun --record-packets none --stats "$OURS_DIR/service.stats" \
    > "$OURS_DIR/service.out" 2> "$OURS_DIR/service.err" &
echo \$! > "$OURS_DIR/service.pid"
for _ in \$(seq 50); do grep -q listening "$OURS_DIR/service.out" && break; sleep 0.1; done
echo \$\$ > "$OURS_DIR/client.pid"
exec ${OURS_CLIENT_WRAP:-} "$BUILD/client/console_client" -N -vvv -u bench -p bench-password -l "$OURS_DIR/journal.log" \
    "https://$GW_ADDR:$OURS_PORT"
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
    [ -n "${OURS_RUNNER_PID:-}" ] && wait "$OURS_RUNNER_PID" 2>/dev/null || true
    [ -n "${OURS_GATEWAY_PID:-}" ] && wait "$OURS_GATEWAY_PID" 2>/dev/null || true
    ip netns exec "$NS_GW" ip tuntap del dev "$OURS_TUN" mode tun 2>/dev/null || true
    OURS_CLIENT_PID= OURS_SERVICE_PID= OURS_GATEWAY_PID= OURS_RUNNER_PID=
}
