"""The checksums step of run_all.sh, zfg-verify's reading: records a run folder with FitsStandardKeys=1
(one card at rate=0, 1024 x 1024 frames, 10 per file, FRAMES frames per data thread), then times, cold
(every file's pages dropped from the page cache first, posix_fadvise DONTNEED) and warm (just read),
`cat` of all its files to /dev/null and zfg-verify of the folder (which reads every byte for the
checksums), REPS turns each, taking turns.

usage: checksum_read.py PROGRAM ZFG_VERIFY RESULTS_JSON WORK_DIR REPS FRAMES
"""
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import program_run  # noqa: E402

PROGRAM, VERIFY, RESULTS, WORK = sys.argv[1:5]
REPS, FRAMES = int(sys.argv[5]), int(sys.argv[6])
PER_FILE = 10

folder = os.path.join(WORK, "checksum_read")
shutil.rmtree(folder, ignore_errors=True)
process = program_run.start(PROGRAM, [f"RootFolder={folder}", f"FramesPerFile={PER_FILE}", f"MaxFrameCount={FRAMES}",
                                      "FitsStandardKeys=1"], "cards=1 rate=0 width=1024 height=1024", WORK,
                            stdin=subprocess.PIPE)
want = 2 * FRAMES // PER_FILE


def files():
    return sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".fits")) \
        if os.path.isdir(folder) else []


deadline = time.monotonic() + 600
while len(files()) < want and time.monotonic() < deadline and process.poll() is None:
    time.sleep(0.2)
code, _, _ = program_run.stop_with_keys(process, 0)
paths = files()
size = sum(os.path.getsize(p) for p in paths)


def drop_cache():
    for p in paths:
        fd = os.open(p, os.O_RDONLY)
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)


def timed(command):
    start = time.monotonic()
    run = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start, run.returncode


cat = ["sh", "-c", 'cat "$@" >/dev/null', "cat"] + paths
verify = [VERIFY, "--json", folder]
turns = {"cat_cold": [], "verify_cold": [], "cat_warm": [], "verify_warm": []}
codes = []
for _ in range(REPS):
    for name, command in (("cat", cat), ("verify", verify)):
        drop_cache()
        seconds, rc = timed(command)
        turns[name + "_cold"].append(seconds)
        codes.append(rc)
        seconds, rc = timed(command)
        turns[name + "_warm"].append(seconds)
        codes.append(rc)
shutil.rmtree(folder)
with open(RESULTS, "w") as f:
    json.dump({"files": len(paths), "bytes": size, "recorder_exit": code, "exit_codes": codes, **turns}, f, indent=1)
print(f"[bench] checksum read: {len(paths)} files, {size / 1e9:.2f} GB: {turns}", file=sys.stderr)
