#!/usr/bin/env bash
# Runs every benchmark and prints each figure beside its peer, with the ratio and its target, in one run.
#
#   bench/run_all.sh BUILD_DIR        (BUILD_DIR configured with -DZFG_BENCH=ON and built)
#
# Environment:
#   ZFG_BENCH_QUICK=1            shorter runs (fewer repetitions, 4 s program runs, 15 s real-time run)
#   ZFG_BENCH_SECONDS            length of each whole-program run at full speed (default 10)
#   ZFG_BENCH_REALTIME_SECONDS   length of the real-time run (default 60)
#   ZFG_BENCH_CPU_SECONDS        measured time of each CPU and wake-ups run (default 30, quick 10)
#   ZFG_BENCH_DIR                folder in which a temporary folder for the files written is made (default
#                                BUILD_DIR); it should be on the disk the program writes to
#   ZFG_BENCH_STORED_SECONDS     length of each run of the stored-files step (default 12)
#   ZFG_BENCH_SMALL_SECONDS      length of each run of the small-frames step (default 20)
#   ZFG_BENCH_STEPS              steps to run, blank-separated (default all): micro disk program realtime
#                                stored small stop verify checksums cpu rename; the dd figure (disk) is measured whenever a program step runs
#   ZFG_BENCH_CHECKSUM_FRAMES    frames per data thread in the checksums step's zfg-verify folder (default 400)
#
# Figures:
#   decoder     bench_decoder: one data thread over 64 MiB of 32-bit samples, every path, vs memcpy
#   FITS        bench_fits: frame encoding vs memcpy; 100-frame file in memory and on disk vs CFITSIO
#   disk        bench_fits' writer thread (one sync per file, and the program's batched syncs: 16 files,
#               then the file syncer's flush) vs dd oflag=direct conv=fdatasync of 16 files' size, in turns
#   program     ZarnoFrameGrabber on simulated 1024 x 1024 cards: rate=0 (as fast as it goes) for the
#               card and stored bytes per second, then fixed rates at 50, 70 and 90% of the dd figure;
#               the highest without a dropped frame is the sustained rate; the disk figure is the peer
#   real time   2 cards at 20,000,000 samples per second each: dropped frames and the process's CPU time
#               as a share of the machine; again with cards that report one full buffer per poll
#               (ready=each)
#   CPU and wake-ups  bench/cpu_wakeups.sh: 2, 4 and 8 cards at 20,000,000 samples per second each: the
#               program's threads' CPU share (the simulator's producers apart) and context switches per
#               second per thread kind, dropped frames
#   rename      bench_rename: writing and renaming one finished file with and without the folder fsync
#               that makes its name survive a power cut; the extra time per file against the time per file
#   stored      1 and 2 cards at rate=0 with 1024 x 512 frames and the default FramesPerFile=10: the bytes of
#               the files in the folder after the run per second, from "Frame grabber started" until the
#               last file is written, vs dd oflag=direct run just before and just after (the disk is shared)
#   small       2 cards of small frames without overload (64 x 16 at 200,000 samples/s, 4 frames per file;
#               64 x 32 at 1,000,000 samples/s, 5 frames per file): frames the savers refused (DroppedFiles)
#   stop        a 100-frame burst per data thread at rate=0 (frames kept); 2 cards at 1,000,000 samples/s,
#               64 x 32, one frame per file, every write and sync 20 ms late, ESC after 10 s: the progress
#               shown after ESC, the stop's length, the frames each card refused (bench/stop_run.py)
#   verify      zfg-verify on run folders of 2,000 and 20,000 files (one 64 x 32 frame each, written by
#               bench/verify_run.py): seconds per check and peak memory, 20,000 files against 2,000
#   checksums   FitsStandardKeys=1: the program at rate=0 (1 and 2 cards, 100-frame files) with the setting
#               and without it, in turns, stored bytes vs dd; the real-time case (2 cards x 80 MB/s) with it;
#               zfg-verify reading a folder of such files (bench/checksum_read.py) vs cat of the same files
#               to /dev/null, cold and warm page cache
# Micro-benchmarks report the median of their repetitions; the CPU-bound ones use CPU time, the disk
# ones real time.
set -euo pipefail

BUILD=${1:?usage: run_all.sh BUILD_DIR}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
PROGRAM="$BUILD/ZarnoFrameGrabber"
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3

QUICK=${ZFG_BENCH_QUICK:-0}
if [ "$QUICK" = 1 ]; then
    REPS=3; MIN_TIME=0.1; PROGRAM_SECONDS=${ZFG_BENCH_SECONDS:-4}; REALTIME_SECONDS=${ZFG_BENCH_REALTIME_SECONDS:-15}
else
    REPS=5; MIN_TIME=0.3; PROGRAM_SECONDS=${ZFG_BENCH_SECONDS:-10}; REALTIME_SECONDS=${ZFG_BENCH_REALTIME_SECONDS:-60}
fi
RESULTS="$BUILD/bench-results"
rm -rf "$RESULTS"
mkdir -p "$RESULTS" "${ZFG_BENCH_DIR:-$BUILD}"
# A folder of its own, removed at the end; nothing else in ZFG_BENCH_DIR is touched.
FILES=$(mktemp -d "$(cd "${ZFG_BENCH_DIR:-$BUILD}" && pwd)/zfg-bench.XXXXXX")
trap 'rm -rf "$FILES"' EXIT

for f in "$BUILD/bench/bench_decoder" "$BUILD/bench/bench_fits" "$BUILD/bench/bench_rename" "$PROGRAM" "$BUILD/zfg-verify"; do
    [ -x "$f" ] || { echo "missing $f: build $BUILD with -DZFG_BENCH=ON first" >&2; exit 1; }
done
command -v dd >/dev/null || { echo "dd is missing" >&2; exit 1; }
STEPS=${ZFG_BENCH_STEPS:-micro disk program realtime stored small stop verify checksums cpu rename}
STORED_SECONDS=${ZFG_BENCH_STORED_SECONDS:-12}
SMALL_SECONDS=${ZFG_BENCH_SMALL_SECONDS:-20}
# step NAME: true when NAME is one of the steps to run.
step() { [[ " $STEPS " == *" $1 "* ]]; }

note() { echo "[bench] $*" >&2; }
GB_FLAGS=(--benchmark_repetitions="$REPS" --benchmark_enable_random_interleaving=true
          --benchmark_report_aggregates_only=true --benchmark_format=json)

# ---- Micro-benchmarks ----
if step micro; then
note "decoder ($REPS repetitions)"
"$BUILD/bench/bench_decoder" "${GB_FLAGS[@]}" --benchmark_min_time="$MIN_TIME" >"$RESULTS/decoder.json"
note "FITS encoding and 100-frame files in memory"
"$BUILD/bench/bench_fits" "${GB_FLAGS[@]}" --benchmark_min_time="$MIN_TIME" \
    --benchmark_filter='Memcpy|Encode|Memory' >"$RESULTS/fits_memory.json"
note "100-frame files to disk"
ZFG_BENCH_DIR="$FILES" "$BUILD/bench/bench_fits" "${GB_FLAGS[@]}" --benchmark_min_time=1 \
    --benchmark_filter='Disk' >"$RESULTS/fits_disk.json"
fi

# ---- The writer thread and dd oflag=direct of the same size, taking turns ----
# Always: every whole-program figure is judged against dd.
note "writer thread and dd oflag=direct, $REPS turns each"
: >"$RESULTS/dd.txt"
for i in $(seq "$REPS"); do
    ZFG_BENCH_DIR="$FILES" "$BUILD/bench/bench_fits" --benchmark_filter='Writer' --benchmark_min_time=0.5 \
        --benchmark_format=json >"$RESULTS/writer_$i.json"
    FILE_BYTES=$("$PYTHON" -c 'import json,sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["name"].startswith("BM_WriterThread") and "file_bytes" in b: print(int(b["file_bytes"])); break' \
        "$RESULTS/writer_$i.json")
    # dd writes as much as one batch of the batched writer bench (16 files): the same total size.
    MIB=$(( 16 * ((FILE_BYTES + 1048575) / 1048576) ))
    start=$(date +%s.%N)
    dd if=/dev/zero of="$FILES/dd.bin" bs=1M count="$MIB" oflag=direct conv=fdatasync status=none
    end=$(date +%s.%N)
    echo "$(( MIB * 1048576 )) $start $end" >>"$RESULTS/dd.txt"
    rm -f "$FILES/dd.bin"
done
DD_BPS=$("$PYTHON" -c 'import statistics,sys
r=[int(b)/(float(e)-float(s)) for b,s,e in (l.split() for l in open(sys.argv[1]))]; print(int(statistics.median(r)))' \
    "$RESULTS/dd.txt")

# ---- Whole program ----
# Files of 100 frames (a 220 MB file buffer per buffer) for the throughput runs: the per-file costs (sync,
# rename, journal commits) are then small beside the data; one run per card count keeps the defaults (10
# frames per file in 24 MB buffers) to show those costs.
BIG_FILES=(FramesPerFile=100 FrameBufferBytes=220000000)

# thread_ticks PID: one line per thread: id, name (blanks as _), user + system clock ticks.
thread_ticks() {
    local t
    for t in /proc/"$1"/task/*; do
        echo "${t##*/} $(tr ' ' _ <"$t/comm" 2>/dev/null) $(awk '{print $14 + $15}' "$t/stat" 2>/dev/null)"
    done
}

# run_program NAME CARDS RATE SECONDS [PARAMETERS...] (SIM_EXTRA: more simulator settings): runs the program with stdin on a pipe held open, stops
# it with SIGINT, closes the pipe at the exit prompt. Writes NAME.out (its output) and NAME.run (timings, CPU).
# wait_for_text FILE TEXT PID STEPS SLEEP: waits until TEXT is in FILE, at most STEPS sleeps of SLEEP
# seconds, and no longer once process PID has ended.
wait_for_text() {
    local waited=0
    until grep -q "$2" "$1" 2>/dev/null; do
        if ! kill -0 "$3" 2>/dev/null || [ "$waited" -ge "$4" ]; then break; fi
        sleep "$5"
        waited=$(( waited + 1 ))
    done
}

run_program() {
    local name=$1 cards=$2 rate=$3 seconds=$4
    shift 4
    local dir="$FILES/$name"
    rm -rf "$dir"
    mkdir -p "$dir"
    mkfifo "$dir/stdin"
    PCIDASK_SIM="cards=$cards rate=$rate ${FRAME_SIM:-width=1024 height=1024} ${SIM_EXTRA:-}" \
        "$PROGRAM" "RootFolder=$dir/out" "$@" <"$dir/stdin" >"$RESULTS/$name.out" 2>"$RESULTS/$name.err" &
    local pid=$!
    local keep
    exec {keep}>"$dir/stdin"
    local t0 t1 t2 cpu1 cpu2 t3 tstarted
    t0=$(date +%s.%N)
    # The recording begins at "Frame grabber started" (after the cards are opened and the memory touched).
    wait_for_text "$RESULTS/$name.out" "Frame grabber started" "$pid" 400 0.01
    tstarted=$(date +%s.%N)
    # CPU ticks are sampled from 2 s in, past the start-up, to the stop signal: the process's, and each
    # thread's (by name) so that the simulated cards' producers can be told from the program.
    sleep 2
    t1=$(date +%s.%N)
    cpu1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    thread_ticks "$pid" >"$RESULTS/$name.threads1"
    sleep "$(( seconds - 2 ))"
    t2=$(date +%s.%N)
    cpu2=$(awk '{print $14 + $15}' "/proc/$pid/stat")
    thread_ticks "$pid" >"$RESULTS/$name.threads2"
    kill -INT "$pid"
    # Every file is written before the exit prompt appears.
    wait_for_text "$RESULTS/$name.out" "Press any key to exit" "$pid" 1200 0.05
    t3=$(date +%s.%N)
    exec {keep}>&-
    wait "$pid" || true
    # What reached the disk: the finished files in the folder (a leftover temporary file does not count).
    local stored
    stored=$(find "$dir/out" -type f -name '*.fits' -printf '%s\n' 2>/dev/null | awk '{s += $1} END {print s + 0}')
    echo "cards=$cards rate=$rate stored_bytes=$stored start=$t0 started=$tstarted cpu_from=$t1 cpu_ticks_from=$cpu1 stop=$t2 cpu_ticks_to=$cpu2 written=$t3 ticks_per_second=$(getconf CLK_TCK) cpus=$(nproc)" \
        >"$RESULTS/$name.run"
    rm -rf "$dir"
}

if step program; then
for cards in 1 2; do
    note "program, $cards card(s), rate=0, 100-frame files, ${PROGRAM_SECONDS} s"
    run_program "program_${cards}_rate0" "$cards" 0 "$PROGRAM_SECONDS" "${BIG_FILES[@]}"
    # Fixed rates at fractions of the dd figure, shared by the cards (4 bytes per sample).
    for percent in 50 70 90; do
        rate=$(( DD_BPS * percent / 100 / 4 / cards ))
        note "program, $cards card(s), $percent% of dd = $rate samples/s per card, 100-frame files, ${PROGRAM_SECONDS} s"
        run_program "program_${cards}_dd${percent}" "$cards" "$rate" "$PROGRAM_SECONDS" "${BIG_FILES[@]}"
    done
    rate=$(( DD_BPS * 70 / 100 / 4 / cards ))
    note "program, $cards card(s), 70% of dd, default files, ${PROGRAM_SECONDS} s"
    run_program "program_${cards}_dd70_default" "$cards" "$rate" "$PROGRAM_SECONDS"
done
fi
if step realtime; then
note "real time: 2 cards at 20000000 samples/s, default files, ${REALTIME_SECONDS} s"
run_program "program_realtime" 2 20000000 "$REALTIME_SECONDS"
note "real time, one buffer per report (ready=each): 2 cards at 20000000 samples/s, ${REALTIME_SECONDS} s"
SIM_EXTRA="ready=each" run_program "program_realtime_each" 2 20000000 "$REALTIME_SECONDS"
fi

# ---- Stored files with the default settings: what reaches the disk ----
if step stored; then
# dd_turn FILE: one dd oflag=direct of the writer bench's file size, appended to FILE as "bytes start end".
dd_turn() {
    local start end
    start=$(date +%s.%N)
    dd if=/dev/zero of="$FILES/dd.bin" bs=1M count="$MIB" oflag=direct conv=fdatasync status=none
    end=$(date +%s.%N)
    echo "$(( MIB * 1048576 )) $start $end" >>"$1"
    rm -f "$FILES/dd.bin"
}
for cards in 1 2; do
    note "stored: $cards card(s), rate=0, 1024 x 512 frames, default FramesPerFile=10, ${STORED_SECONDS} s, dd before and after"
    : >"$RESULTS/stored_${cards}_rate0.dd"
    dd_turn "$RESULTS/stored_${cards}_rate0.dd"
    FRAME_SIM="width=1024 height=512" run_program "stored_${cards}_rate0" "$cards" 0 "$STORED_SECONDS"
    dd_turn "$RESULTS/stored_${cards}_rate0.dd"
done
fi

# ---- Small frames without overload: bursts of a whole card buffer of frames ----
if step small; then
note "small frames: 2 cards, 64 x 16 at 200000 samples/s, FramesPerFile=4, ${SMALL_SECONDS} s"
FRAME_SIM="width=64 height=16" run_program "small_64x16" 2 200000 "$SMALL_SECONDS" FramesPerFile=4
note "small frames: 2 cards, 64 x 32 at 1000000 samples/s, FramesPerFile=5, ${SMALL_SECONDS} s"
FRAME_SIM="width=64 height=32" run_program "small_64x32" 2 1000000 "$SMALL_SECONDS" FramesPerFile=5
fi

# ---- FitsStandardKeys=1: the whole program with checksums, and zfg-verify reading them ----
if step checksums; then
for cards in 1 2; do
    note "checksums: $cards card(s), rate=0, 100-frame files, ${PROGRAM_SECONDS} s without and with FitsStandardKeys=1"
    run_program "keys_off_${cards}_rate0" "$cards" 0 "$PROGRAM_SECONDS" "${BIG_FILES[@]}"
    run_program "keys_on_${cards}_rate0" "$cards" 0 "$PROGRAM_SECONDS" "${BIG_FILES[@]}" FitsStandardKeys=1
done
note "checksums: real time, 2 cards at 20000000 samples/s, FitsStandardKeys=1, ${REALTIME_SECONDS} s"
run_program "keys_on_realtime" 2 20000000 "$REALTIME_SECONDS" FitsStandardKeys=1
note "checksums: zfg-verify reading a folder of checksummed files vs cat, cold and warm, $REPS turns"
"$PYTHON" "$HERE/checksum_read.py" "$PROGRAM" "$BUILD/zfg-verify" "$RESULTS/checksum_read.json" "$FILES" "$REPS" \
    "${ZFG_BENCH_CHECKSUM_FRAMES:-400}"
fi

# ---- A burst at rate=0, and the stop of two cards on a slow disk ----
if step stop; then
[ "$QUICK" = 1 ] && STOP_SECONDS=4 || STOP_SECONDS=10
note "stop: a 100-frame burst per thread at rate=0; 2 cards on a disk 20 ms late per call, ESC after ${STOP_SECONDS} s"
"$PYTHON" "$HERE/stop_run.py" "$PROGRAM" "$BUILD/bench/libbench_slow_disk.so" "$RESULTS/stop.json" "$FILES" "$STOP_SECONDS"
fi

# ---- zfg-verify: a run folder of 20,000 files checked in seconds, its memory flat in the run's size ----
if step verify; then
note "zfg-verify on 2000 and 20000 files, $REPS timed checks each"
"$PYTHON" "$HERE/verify_run.py" "$BUILD/zfg-verify" "$RESULTS/verify.json" "$FILES" "$REPS" 2000 20000
fi

"$PYTHON" "$HERE/summarize.py" "$RESULTS" "$DD_BPS" "$FILE_BYTES" | tee "$RESULTS/table.txt"

# ---- CPU and wake-ups per thread kind ----
if step cpu; then
echo
[ "$QUICK" = 1 ] && CPU_SECONDS=${ZFG_BENCH_CPU_SECONDS:-10} || CPU_SECONDS=${ZFG_BENCH_CPU_SECONDS:-30}
ZFG_BENCH_CPU_SECONDS=$CPU_SECONDS "$HERE/cpu_wakeups.sh" "$BUILD" "$RESULTS" 2 4 8 | tee "$RESULTS/cpu_table.txt"
fi

# ---- Durable rename: the folder fsync after each finished file's rename, a step of its own ----
if step rename; then
note "rename with and without the folder fsync ($REPS repetitions)"
ZFG_BENCH_DIR="$FILES" "$BUILD/bench/bench_rename" "${GB_FLAGS[@]}" --benchmark_min_time="$MIN_TIME" \
    >"$RESULTS/rename.json"
"$PYTHON" - "$RESULTS/rename.json" <<'PY' | tee -a "$RESULTS/table.txt"
import json, sys
times = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        name, size = b["run_name"].split("/")[:2]
        times[(name, int(size))] = b["real_time"]
print("\nDurable rename (median ms per file: write, fdatasync, rename; then the folder fsync)")
for size in sorted({s for _, s in times}):
    plain, synced = times.get(("BM_RenamePlain", size)), times.get(("BM_RenameSyncFolder", size))
    if plain is None or synced is None:
        continue
    extra = synced - plain
    print(f"  {size:>9} B file: {plain:8.2f} ms plain, {synced:8.2f} ms with the folder fsync, "
          f"{extra:+7.2f} ms per file ({100 * extra / plain:+.1f}%, {1000 / plain:.0f} vs {1000 / synced:.0f} files/s)")
PY
fi
