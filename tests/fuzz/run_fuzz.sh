#!/bin/bash
# Runs every libFuzzer target of a ZFG_FUZZ build for a bounded time on a copy of its committed corpus.
#   tests/fuzz/run_fuzz.sh BUILD_DIR [SECONDS_PER_TARGET]
# Work folder: BUILD_DIR/fuzz-work/<target>/ with corpus/ (the copy, grown by the run), crash-*, leak-*,
# timeout-* (inputs that failed) and log.txt. The committed corpus is left unchanged; to keep what a run
# found, merge it back minimised:
#   BUILD_DIR/tests/fuzz/fuzz_<target> -merge=1 tests/fuzz/corpus/<target> BUILD_DIR/fuzz-work/<target>/corpus
# Exit status 1 when any target found a failing input or did not run.
set -u
build=${1:?usage: run_fuzz.sh BUILD_DIR [SECONDS_PER_TARGET]}
seconds=${2:-60}
source_dir=$(cd "$(dirname "$0")" && pwd)
failed=0
summary=""
for target in parameters decoder fits_header run_summary; do
    program="$build/tests/fuzz/fuzz_$target"
    work="$build/fuzz-work/$target"
    rm -rf "$work"
    mkdir -p "$work/corpus"
    cp "$source_dir/corpus/$target/"* "$work/corpus/"
    before=$(ls "$work/corpus" | wc -l)
    echo "=== fuzz_$target: $seconds s on $before inputs (log: $work/log.txt)"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/" "$work/corpus" >"$work/log.txt" 2>&1
    status=$?
    after=$(ls "$work/corpus" | wc -l)
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log.txt" | grep -o '[0-9]*$')
    cov=$(grep -o 'cov: [0-9]*' "$work/log.txt" | tail -1)
    artifacts=$(ls "$work" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' || true)
    if [ $status -ne 0 ] || [ -n "$artifacts" ]; then
        failed=1
        line="fuzz_$target: FAILED (exit $status) after ${runs:-?} runs; inputs: ${artifacts:-none saved}"
        grep -m1 -E 'invariant failed|ERROR: AddressSanitizer|runtime error|ERROR: libFuzzer' "$work/log.txt"
    else
        line="fuzz_$target: ok, ${runs:-?} runs, $cov, corpus $before -> $after inputs"
    fi
    echo "$line"
    summary+="$line"$'\n'
done
echo "=== fuzz summary"
printf '%s' "$summary"
exit $failed
