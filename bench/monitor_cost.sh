#!/usr/bin/env bash
# CPU cost of the monitor: 2 simulated cards at 20,000,000 samples per second each (80 MB/s, 1024 x 1024
# frames), once with the monitor off and once with MonitorPort set and a client that asks what the page
# asks (/status.json every 0.4 s, every data thread's frame once a second).
#
#   bench/monitor_cost.sh BUILD_DIR [SECONDS]      (default 30 s measured per run)
#
# The program's threads' CPU ticks (user + system, without the simulated cards' producer threads, which
# are the cards) are read 2 s after the start and SECONDS later. Prints the share of one core of each run
# and of the monitor's server thread alone (the workers' copies are inside the whole), the difference of
# the two runs (noisy on a busy machine: the server thread's share is the steadier figure), and the dropped
# frames of every data thread. Files go to ZFG_BENCH_DIR (default
# BUILD_DIR): about 2 x 160 MB per second measured.
set -euo pipefail

BUILD=$(cd "${1:?usage: monitor_cost.sh BUILD_DIR [SECONDS]}" && pwd)
SECONDS_MEASURED=${2:-30}
PROGRAM="$BUILD/ZarnoFrameGrabber"
HERE=$(cd "$(dirname "$0")" && pwd)
[ -x "$PROGRAM" ] || { echo "missing $PROGRAM" >&2; exit 1; }
FILES=$(mktemp -d "$(cd "${ZFG_BENCH_DIR:-$BUILD}" && pwd)/zfg-monitor.XXXXXX")
POLLER=
trap '[ -n "$POLLER" ] && kill "$POLLER" 2>/dev/null; rm -rf "$FILES"' EXIT
TICKS=$(getconf CLK_TCK)

# ticks PID [NAME]: user + system ticks of the program's threads, the simulated cards' producers left out;
# with NAME, of the threads of that name only.
ticks() {
    local t sum=0 comm
    for t in /proc/"$1"/task/*; do
        comm=$(cat "$t/comm" 2>/dev/null || true)
        case "$comm" in sim_producer*) continue ;; esac
        [ -n "${2:-}" ] && [ "$comm" != "$2" ] && continue
        sum=$(( sum + $(awk '{print $14 + $15}' "$t/stat" 2>/dev/null || echo 0) ))
    done
    echo "$sum"
}

for mode in off on; do
    dir="$FILES/$mode"
    mkdir -p "$dir"
    mkfifo "$dir/stdin"
    arguments=("RootFolder=$dir/out")
    port=0
    if [ "$mode" = on ]; then
        port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        arguments+=("MonitorPort=$port")
    fi
    PCIDASK_SIM="cards=2 rate=20000000 width=1024 height=1024" \
        "$PROGRAM" "${arguments[@]}" <"$dir/stdin" >"$dir/out.txt" 2>"$dir/err.txt" &
    pid=$!
    exec {keep}>"$dir/stdin"
    sleep 2
    if [ "$mode" = on ]; then
        /usr/bin/python3 - "$port" <<'PY' &
import http.client, sys, time
connection = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
def get(path):
    connection.request("GET", path)
    connection.getresponse().read()
next_frames = 0.0
while True:
    get("/status.json")
    if time.monotonic() >= next_frames:
        next_frames = time.monotonic() + 1.0
        for card in range(2):
            for thread in range(2):
                get(f"/frame?card={card}&thread={thread}")
    time.sleep(0.4)
PY
        POLLER=$!
    fi
    t1=$(date +%s.%N)
    c1=$(ticks "$pid")
    m1=$(ticks "$pid" zfg-monitor)
    sleep "$SECONDS_MEASURED"
    t2=$(date +%s.%N)
    c2=$(ticks "$pid")
    m2=$(ticks "$pid" zfg-monitor)
    [ -n "$POLLER" ] && kill "$POLLER" 2>/dev/null && wait "$POLLER" 2>/dev/null || true
    POLLER=
    kill -INT "$pid"
    for _ in $(seq 2400); do
        grep -q "Press any key to exit" "$dir/out.txt" 2>/dev/null && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    exec {keep}>&-
    wait "$pid" || true
    share=$(awk -v c="$(( c2 - c1 ))" -v t="$TICKS" -v a="$t1" -v b="$t2" 'BEGIN {printf "%.2f", 100 * c / t / (b - a)}')
    server=$(awk -v c="$(( m2 - m1 ))" -v t="$TICKS" -v a="$t1" -v b="$t2" 'BEGIN {printf "%.2f", 100 * c / t / (b - a)}')
    echo "$mode $share" >>"$FILES/shares"
    dropped=$(/usr/bin/python3 -c '
import sys; sys.path.insert(0, sys.argv[2])
from status_text import final_status
status = final_status(open(sys.argv[1], encoding="latin-1").read())
print(" ".join("%d.%d:%s" % (c, t, v.get("DroppedFrames", "?")) for (c, t), v in sorted(status.items())))' \
        "$dir/out.txt" "$HERE/../tests/support")
    echo "monitor $mode: ${share} % of one core (its server thread ${server} %); DroppedFrames ${dropped};" \
         "load $(cut -d' ' -f1-3 </proc/loadavg)"
    rm -rf "$dir/out"
done
awk '{s[$1] = $2} END {printf "monitor cost: %+.2f %% of one core\n", s["on"] - s["off"]}' "$FILES/shares"
