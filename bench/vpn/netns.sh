# Shared by the benchmark scripts: two network namespaces joined by a veth pair on
# 198.18.0.0/30 (the benchmarking range; nothing else is ever addressed).
#   bench-gw  198.18.0.1  the gateway side (ocserv, the stand-in gateway, iperf3 servers)
#   bench-cl  198.18.0.2  the client side (openconnect, console_client + tunnel service)
# Names carry the pid, so that two runs never tear down each other's namespaces.
NS_GW=${NS_GW:-ccbench-gw-$$}
NS_CL=${NS_CL:-ccbench-cl-$$}
VETH_GW=ccbg$$
VETH_CL=ccbc$$
GW_ADDR=198.18.0.1
CL_ADDR=198.18.0.2

netns_up() {
    netns_down
    ip netns add "$NS_GW"
    ip netns add "$NS_CL"
    ip link add $VETH_GW type veth peer name $VETH_CL
    ip link set $VETH_GW netns "$NS_GW"
    ip link set $VETH_CL netns "$NS_CL"
    ip -n "$NS_GW" addr add "$GW_ADDR/30" dev $VETH_GW
    ip -n "$NS_CL" addr add "$CL_ADDR/30" dev $VETH_CL
    for ns in "$NS_GW" "$NS_CL"; do
        ip -n "$ns" link set lo up
    done
    ip -n "$NS_GW" link set $VETH_GW up
    ip -n "$NS_CL" link set $VETH_CL up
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
