"""The zfg-verify step of run_all.sh: writes run folders of N series files (two data threads, one 64 x 32
frame per file, and a run summary) with tests/tools/run_writer.py, checks each once (it must find nothing
wrong), then times REPS more checks, each with its peak memory, by GNU time.

usage: verify_run.py ZFG_VERIFY RESULTS_JSON WORK_DIR REPS FILES...
"""
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
import run_writer  # noqa: E402

VERIFY, RESULTS, WORK, REPS = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
COUNTS = [int(n) for n in sys.argv[5:]]


def timed(folder):
    """(seconds, peak resident kB, exit code) of one zfg-verify run, output discarded. GNU time measures:
    the peak of a child forked from this Python process would count Python's pages from before the exec."""
    report = os.path.join(WORK, "verify.time")
    run = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", report, VERIFY, "--json", folder],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(report) as f:
        seconds, peak = f.read().split()[-2:]
    os.remove(report)
    return float(seconds), int(peak), run.returncode


runs = []
for count in COUNTS:
    folder = os.path.join(WORK, f"verify_{count}")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    started = os.times().elapsed
    entries = []
    for t in (0, 1):
        history = "s" * (count // 2)
        run_writer.write_thread(folder, history, thread_index=t, ccd=t, per_file=1, width=64, height=32)
        entries.append(run_writer.summary_thread(history, thread_index=t, ccd=t))
    run_writer.write_summary(folder, entries, per_file=1)
    written = os.times().elapsed - started
    first = timed(folder)  # also brings the headers into the page cache, as after a run
    seconds, memory, codes = [], [], [first[2]]
    for _ in range(REPS):
        s, m, code = timed(folder)
        seconds.append(s)
        memory.append(m)
        codes.append(code)
    runs.append({"files": count, "write_seconds": written, "first_seconds": first[0], "seconds": seconds,
                 "max_rss_kb": memory, "exit_codes": codes})
    shutil.rmtree(folder)
    print(f"[bench] zfg-verify on {count} files: first {first[0]:.2f} s, then {sorted(seconds)}", file=sys.stderr)

with open(RESULTS, "w") as f:
    json.dump({"runs": runs}, f, indent=1)
