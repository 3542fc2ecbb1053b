#!/usr/bin/env bash
# CPU share and wake-ups of the program's own threads on simulated cards at the camera's real-time rate.
#
#   bench/cpu_wakeups.sh BUILD_DIR RESULTS_DIR [CARDS ...]      (default card counts: 2 4 8)
#
# Each card runs at 20,000,000 samples per second (80 MB/s), 1024 x 1024 frames, default settings. Every
# thread's CPU ticks and voluntary and involuntary context switches are read from /proc/PID/task 2 s after
# the start (past the start-up) and ZFG_BENCH_CPU_SECONDS later (default 30). The simulated cards' producer
# threads ('sim producer') are the cards, not the program: they are shown apart and left out of the share.
# A card count whose files would not fit twice into the free space of ZFG_BENCH_DIR is skipped. First,
# bench_event (when built) gives the cost of one event round trip beside 0, 8 and 32 other waiting threads.
#
# Environment: ZFG_BENCH_CPU_SECONDS (default 30), ZFG_BENCH_DIR (folder for the files; default BUILD_DIR).
# Prints one table; the raw samples stay in RESULTS_DIR/cpu_CARDS.*.
set -euo pipefail

BUILD=$(cd "${1:?usage: cpu_wakeups.sh BUILD_DIR RESULTS_DIR [CARDS ...]}" && pwd)
RESULTS=${2:?usage: cpu_wakeups.sh BUILD_DIR RESULTS_DIR [CARDS ...]}
shift 2
CARD_COUNTS=("$@")
[ ${#CARD_COUNTS[@]} -gt 0 ] || CARD_COUNTS=(2 4 8)
HERE=$(cd "$(dirname "$0")" && pwd)
PROGRAM="$BUILD/ZarnoFrameGrabber"
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
SECONDS_MEASURED=${ZFG_BENCH_CPU_SECONDS:-30}
RATE=20000000
[ -x "$PROGRAM" ] || { echo "missing $PROGRAM" >&2; exit 1; }
mkdir -p "$RESULTS" "${ZFG_BENCH_DIR:-$BUILD}"
FILES=$(mktemp -d "$(cd "${ZFG_BENCH_DIR:-$BUILD}" && pwd)/zfg-cpu.XXXXXX")
trap 'rm -rf "$FILES"' EXIT

# threads PID: one line per thread: id, name (blanks as _), user + system ticks, voluntary and involuntary
# context switches.
threads() {
    local t
    for t in /proc/"$1"/task/*; do
        echo "${t##*/} $(tr ' ' _ <"$t/comm" 2>/dev/null) $(awk '{print $14 + $15}' "$t/stat" 2>/dev/null)" \
             "$(awk '/^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2} END {print v, n}' \
                 "$t/status" 2>/dev/null)"
    done
}

if [ -x "$BUILD/bench/bench_event" ]; then
    echo "[bench] event round trip beside other waiting threads" >&2
    "$BUILD/bench/bench_event" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        --benchmark_min_time=0.3 --benchmark_format=json >"$RESULTS/event.json"
fi

for cards in "${CARD_COUNTS[@]}"; do
    name="cpu_$cards"
    need=$(( cards * RATE * 4 * (SECONDS_MEASURED + 4) ))
    free=$(( $(df -Pk "$FILES" | awk 'NR == 2 {print $4}') * 1024 ))
    if [ "$free" -lt $(( need * 2 )) ]; then
        echo "[bench] cpu: $cards cards skipped: $(( need / 1000000000 )) GB of files, $(( free / 1000000000 )) GB free" >&2
        echo "skipped need=$need free=$free" >"$RESULTS/$name.skipped"
        continue
    fi
    echo "[bench] cpu and wake-ups: $cards cards x 80 MB/s, ${SECONDS_MEASURED} s" >&2
    dir="$FILES/$name"
    mkdir -p "$dir"
    mkfifo "$dir/stdin"
    PCIDASK_SIM="cards=$cards rate=$RATE width=1024 height=1024" \
        "$PROGRAM" "RootFolder=$dir/out" <"$dir/stdin" >"$RESULTS/$name.out" 2>"$RESULTS/$name.err" &
    pid=$!
    exec {keep}>"$dir/stdin"
    sleep 2
    t1=$(date +%s.%N)
    threads "$pid" >"$RESULTS/$name.threads1"
    sleep "$SECONDS_MEASURED"
    t2=$(date +%s.%N)
    threads "$pid" >"$RESULTS/$name.threads2"
    load=$(cut -d' ' -f1-3 </proc/loadavg)
    kill -INT "$pid"
    # The final status with the dropped frames is printed once every file is written.
    for _ in $(seq 2400); do
        grep -q "Press any key to exit" "$RESULTS/$name.out" 2>/dev/null && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    exec {keep}>&-
    wait "$pid" || true
    echo "cards=$cards from=$t1 to=$t2 ticks_per_second=$(getconf CLK_TCK) cpus=$(nproc) load=${load// /,}" \
        >"$RESULTS/$name.run"
    rm -rf "$dir"
done

"$PYTHON" "$HERE/cpu_wakeups.py" "$RESULTS" "${CARD_COUNTS[@]}"
