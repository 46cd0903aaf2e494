# iperf3 through a path from the client namespace, with the CPU time and memory of the process
# that carries the traffic on the client side.
DURATION=${DURATION:-5}

cpu_ticks() { # utime+stime of a pid (and its threads), in clock ticks
    [ -n "$1" ] && [ -r "/proc/$1/stat" ] || { echo 0; return; }
    awk '{print $14 + $15}' "/proc/$1/stat"
}

rss_kib() {
    [ -n "$1" ] && [ -r "/proc/$1/status" ] || { echo 0; return; }
    awk '/^VmRSS:/ {print $2}' "/proc/$1/status"
}

# iperf_run TARGET EXTRA-ARGS... -> prints "bits_per_second bytes" (receiver side)
iperf_run() {
    local target=$1; shift
    ip netns exec "$NS_GW" iperf3 -s -1 -B "$target" >/dev/null 2>&1 &
    local srv=$!
    sleep 0.3
    # The report goes through a file: a long run's JSON is larger than an argument may be.
    local json
    json=$(mktemp)
    ip netns exec "$NS_CL" iperf3 -c "$target" -t "$DURATION" -J "$@" >"$json" 2>/dev/null || true
    wait "$srv" 2>/dev/null || true
    python3 - "$json" <<'PY'
import json, sys
try:
    d = json.load(open(sys.argv[1]))
    end = d["end"]
    if "lost_packets" not in end.get("sum", {}):
        s = end["sum_received"]
        print(int(s["bits_per_second"]), int(s["bytes"]), 0)
    else:  # UDP: packets that arrived, per second
        s = end["sum"]
        pkts = s.get("packets", 0) - s.get("lost_packets", 0)
        print(int(s["bits_per_second"]), int(s["bytes"]), int(pkts / max(s["seconds"], 1e-9)))
except Exception:
    print(0, 0, 0)
PY
    rm -f "$json"
}

# measure LABEL TARGET PID -> fills RESULT_<LABEL>_{up,down,pps,cpu_per_gb,rss_idle,rss_load}
measure() {
    local label=$1 target=$2 pid=$3
    local rss_idle t0 t1 up down pps bytes_total=0 rss_load
    rss_idle=$(rss_kib "$pid")
    t0=$(cpu_ticks "$pid")
    read -r up bytes _ < <(iperf_run "$target")
    bytes_total=$((bytes_total + bytes))
    rss_load=$(rss_kib "$pid")
    read -r down bytes _ < <(iperf_run "$target" -R)
    bytes_total=$((bytes_total + bytes))
    t1=$(cpu_ticks "$pid")
    read -r _ _ pps < <(iperf_run "$target" -u -l 64 -b 0)
    local hz; hz=$(getconf CLK_TCK)
    local cpu_per_gb
    cpu_per_gb=$(python3 -c "print(f'{(($t1-$t0)/$hz) / max($bytes_total/1e9, 1e-9):.2f}')")
    eval "RESULT_${label}_up=$up RESULT_${label}_down=$down RESULT_${label}_pps=$pps"
    eval "RESULT_${label}_cpu=$cpu_per_gb RESULT_${label}_rss_idle=$rss_idle RESULT_${label}_rss_load=$rss_load"
    printf '%-6s up %7.1f Mbit/s  down %7.1f Mbit/s  64B %8d pkt/s  cpu %6s s/GB  rss %s/%s KiB\n' \
        "$label" "$(python3 -c "print($up/1e6)")" "$(python3 -c "print($down/1e6)")" "$pps" "$cpu_per_gb" "$rss_idle" "$rss_load"
}
