# iperf3 through a path from the client namespace, with the CPU time of the processes that
# carry the traffic at either end and the memory of the client process.
DURATION=${DURATION:-5}

cpu_ticks() { # utime+stime of the given pids (each with all its threads), in clock ticks
    local pid total=0
    for pid in "$@"; do
        [ -n "$pid" ] && [ -r "/proc/$pid/stat" ] || continue
        # The command name may hold spaces: count the fields after its closing parenthesis.
        total=$((total + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
    done
    echo "$total"
}

process_tree() { # PID -> that pid and all its descendants, one a line
    [ -n "${1:-}" ] || return 0
    echo "$1"
    local child
    for child in $(pgrep -P "$1" || true); do process_tree "$child"; done
}

rss_kib() {
    [ -n "$1" ] && [ -r "/proc/$1/status" ] || { echo 0; return; }
    awk '/^VmRSS:/ {print $2}' "/proc/$1/status"
}

# iperf_run TARGET EXTRA-ARGS... -> prints "bits_per_second bytes packets_per_second seconds"
# (receiver side; the packet rate for UDP runs only; seconds: how long the data flowed)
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
        print(int(s["bits_per_second"]), int(s["bytes"]), 0, s["seconds"])
    else:  # UDP: packets that arrived, per second
        s = end["sum"]
        pkts = s.get("packets", 0) - s.get("lost_packets", 0)
        print(int(s["bits_per_second"]), int(s["bytes"]), int(pkts / max(s["seconds"], 1e-9)), s["seconds"])
except Exception:
    print(0, 0, 0, 0)
PY
    rm -f "$json"
}

# measure LABEL TARGET "CLIENT_PIDS" "SERVER_PIDS"
# CLIENT_PIDS: the client process first, then the other processes of the client side that carry
# its packets (ours: the tunnel service, which does the TUN I/O for it). SERVER_PIDS: the server's
# processes, each counted with all its children (ocserv's per-client worker, nginx's worker). Fills
# RESULT_<LABEL>_{up,down,pps,rss_idle,rss_load} and, with processes given,
# RESULT_<LABEL>_cpu_{client,side,server} in CPU seconds per gigabyte carried both ways.
measure() {
    local label=$1 target=$2 pid=${3%% *}
    local -a side server
    read -ra side <<<"$3"
    local p
    mapfile -t server < <(for p in ${4:-}; do process_tree "$p"; done)
    local hz; hz=$(getconf CLK_TCK)
    local rss_idle rss_load up down pps bytes seconds bytes_total=0
    local -a client_t side_t server_t flowed

    sample() { # appends the counters of this moment
        client_t+=("$(cpu_ticks "$pid")")
        side_t+=("$(cpu_ticks "${side[@]}")")
        server_t+=("$(cpu_ticks "${server[@]}")")
    }

    rss_idle=$(rss_kib "$pid")
    sample
    read -r up bytes _ seconds < <(iperf_run "$target")
    flowed+=("$seconds")
    bytes_total=$((bytes_total + bytes))
    rss_load=$(rss_kib "$pid")
    sample
    read -r down bytes _ seconds < <(iperf_run "$target" -R)
    flowed+=("$seconds")
    bytes_total=$((bytes_total + bytes))
    sample
    read -r _ _ pps _ < <(iperf_run "$target" -u -l 64 -b 0)

    eval "RESULT_${label}_up=$up RESULT_${label}_down=$down RESULT_${label}_pps=$pps"
    eval "RESULT_${label}_rss_idle=$rss_idle RESULT_${label}_rss_load=$rss_load"
    printf '%-6s up %7.1f Mbit/s  down %7.1f Mbit/s  64B %8d pkt/s  rss %s/%s KiB\n' \
        "$label" "$(python3 -c "print($up/1e6)")" "$(python3 -c "print($down/1e6)")" "$pps" "$rss_idle" "$rss_load"
    [ ${#side[@]} -gt 0 ] || return 0

    local figures
    # The share of a core is taken over the time the data flowed: the process is all but idle
    # while iperf3 starts, connects and reports.
    figures=$(python3 - "$hz" "$bytes_total" "${client_t[*]}" "${side_t[*]}" "${server_t[*]}" "${flowed[*]}" <<'PY'
import sys
hz, total = float(sys.argv[1]), float(sys.argv[2])
client, side, server, flowed = ([float(v) for v in a.split()] for a in sys.argv[3:7])
per_gb = lambda t: f"{(t[2] - t[0]) / hz / max(total / 1e9, 1e-9):.2f}"
busy = lambda t, i: f"{100 * (t[i + 1] - t[i]) / hz / max(flowed[i], 1e-9):.0f}%"
print(per_gb(client), per_gb(side), per_gb(server),
      *(busy(t, i) for i in (0, 1) for t in (client, side, server)))
PY
)
    local cpu_client cpu_side cpu_server up_c up_s up_g down_c down_s down_g
    read -r cpu_client cpu_side cpu_server up_c up_s up_g down_c down_s down_g <<<"$figures"
    eval "RESULT_${label}_cpu_client=$cpu_client RESULT_${label}_cpu_side=$cpu_side RESULT_${label}_cpu_server=$cpu_server"
    printf '       cpu s/GB  client process %s  client side %s (%d process(es))  server side %s (%d process(es))\n' \
        "$cpu_client" "$cpu_side" "${#side[@]}" "$cpu_server" "${#server[@]}"
    printf '       busy (of one core)  up: client process %s  client side %s  server side %s' "$up_c" "$up_s" "$up_g"
    printf '   down: client process %s  client side %s  server side %s\n' "$down_c" "$down_s" "$down_g"
}
