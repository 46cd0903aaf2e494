# Shared by the benchmark scripts: two network namespaces joined by a veth pair on
# 198.18.0.0/30 (the benchmarking range; nothing else is ever addressed).
#   bench-gw  198.18.0.1  the gateway side (ocserv, the stand-in gateway, iperf3 servers)
#   bench-cl  198.18.0.2  the client side (openconnect, console_client + tunnel service)
NS_GW=${NS_GW:-ccbench-gw}
NS_CL=${NS_CL:-ccbench-cl}
GW_ADDR=198.18.0.1
CL_ADDR=198.18.0.2

netns_up() {
    netns_down
    ip netns add "$NS_GW"
    ip netns add "$NS_CL"
    ip link add ccb-gw type veth peer name ccb-cl
    ip link set ccb-gw netns "$NS_GW"
    ip link set ccb-cl netns "$NS_CL"
    ip -n "$NS_GW" addr add "$GW_ADDR/30" dev ccb-gw
    ip -n "$NS_CL" addr add "$CL_ADDR/30" dev ccb-cl
    for ns in "$NS_GW" "$NS_CL"; do
        ip -n "$ns" link set lo up
    done
    ip -n "$NS_GW" link set ccb-gw up
    ip -n "$NS_CL" link set ccb-cl up
}

netns_down() {
    for ns in "$NS_GW" "$NS_CL"; do
        if ip netns list | grep -qw "$ns"; then
            ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
            sleep 0.2
            ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
            ip netns del "$ns" 2>/dev/null || true
        fi
    done
}
