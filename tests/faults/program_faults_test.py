"""The whole program under faults, without a terminal:
- a full disk (a file size limit, so every file write fails with EFBIG): each file is reported once with its
  path, acquisition goes on, nothing is left under a final or temporary name, exit code 0;
- card library failures at the start and during the run: a clean report or a clean run, exit code 0;
- SIGINT and SIGTERM at random moments: a clean stop, every file that exists is complete and valid;
- kill -9 at random moments of heavy writing: no file under a final name is partial (only ".*.part" may be).
Usage: program_faults_test.py PROGRAM"""
import json
import os
import random
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time

T0 = time.time()


def lap(what):
    if os.environ.get("ZFG_FAULT_TIMES"):
        print(f"{time.time() - T0:.1f} s: {what}", file=sys.stderr)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import program_run  # noqa: E402

PROGRAM = sys.argv[1]
CHECK = os.path.join(HERE, "..", "support", "fits_check.py")
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


def series(root):
    """(hdus, part files, bad files) of a root folder, from fitsverify and astropy."""
    run = subprocess.run(["/usr/bin/python3", CHECK, "folder", root], capture_output=True, text=True,
                         timeout=600 * program_run.TIMEOUT_SCALE)
    hdus = [line.split()[1:] for line in run.stdout.splitlines() if line.startswith("HDU ")]
    parts = [line.split()[1] for line in run.stdout.splitlines() if line.startswith("PART ")]
    bad = [line for line in run.stdout.splitlines() if line.startswith("BAD ")]
    if run.returncode != 0 and not bad:
        bad = [run.stdout[-300:] + run.stderr[-300:]]
    return hdus, parts, bad


def start(arguments, sim, cwd, limit_bytes=None):
    def limit():
        if limit_bytes is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # stays ignored across exec: writes fail with EFBIG
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit_bytes, limit_bytes))
    env = dict(os.environ, PCIDASK_SIM=sim)
    return subprocess.Popen([PROGRAM] + arguments, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit)


def clean_stop(label, code, out, sig=signal.SIGINT):
    """A clean end: exit code 0, the stop reported, and the exit prompt last unless the signal was SIGTERM,
    after which nobody is there to answer it and the program ends without it."""
    check(code == 0, f"{label}: exit code {code}")
    check("Frame grabber stopped\n" in out, f"{label}: no 'Frame grabber stopped'")
    if sig == signal.SIGTERM:
        check(program_run.EXIT_PROMPT.strip() not in out, f"{label}: an exit prompt after SIGTERM")
    else:
        check(out.endswith(program_run.EXIT_PROMPT), f"{label}: no exit prompt at the end")


# --- A full disk ---
with tempfile.TemporaryDirectory() as work:
    root = os.path.join(work, "out")
    # Files of 100 frames of 128 x 64 pixels take 1.9 MB; the limit lets none of them be written. (Fewer
    # frames per file would make files faster than a card delivers its buffers: the savers would refuse
    # frames for that reason, and shorter files would fit.)
    process = start([f"RootFolder={root}", "FramesPerFile=100"], "cards=1 width=128 height=64 rate=2000000", work,
                    limit_bytes=1000000)
    code, out, err = program_run.stop_with_signal(process, lambda output: output.count("Error writing file") >= 4)
    clean_stop("disk full", code, out)
    reported = re.findall(r"Error writing file (\S+): (.+)\n", out)
    reasons = {reason for _, reason in reported}
    check(reasons <= {"No space left on device", "File too large"}, f"disk full: reasons {reasons}")
    reported = [path for path, _ in reported]
    check(len(reported) >= 4, f"disk full: {len(reported)} files reported")
    check(len(reported) == len(set(reported)), "disk full: a file reported more than once")
    check(all(p.startswith(root + "/") and p.endswith(".fits") for p in reported), f"disk full: paths {reported[:3]}")
    left = os.listdir(root) if os.path.isdir(root) else ["(no root folder)"]
    # The run summary tells the same story as the console.
    summary_path = os.path.join(root, "ZarnoFrameGrabber-run.json")
    summary = json.load(open(summary_path)) if os.path.exists(summary_path) else {}
    check(summary.get("files_not_written", 0) >= len(reported) and summary.get("files_not_written_reasons"),
          f"disk full: the run summary does not list the files not written: {str(summary)[:300]}")
    left = [n for n in left if n != "ZarnoFrameGrabber-run.json"]
    # Only a last file shorter than the limit (the run stopped early in it) can be written; nothing else,
    # and no temporary file, is left behind.
    written = [n for n in left if n.endswith(".fits") and not n.startswith(".")
               and os.path.getsize(os.path.join(root, n)) <= 1000000 and os.path.join(root, n) not in reported]
    check(sorted(left) == sorted(written) and len(written) <= 2, f"disk full: files left behind: {left[:5]}")
    status = program_run.final_status(out)
    hdus, _, _ = series(root)
    for t in (0, 1):
        s = status.get((0, t), {})
        # Acquisition went on: frames kept coming and every decoded frame was taken by the saver.
        check(s.get("CameraFrames", 0) >= 40 and s.get("GrabberFrames") == s.get("CameraFrames"),
              f"disk full: thread {t} status {s}")
        check(s.get("FrameProcessingErrors") == 0, f"disk full: thread {t} {s}")
        # The frames of the files that could not be written count as dropped: the files hold the rest.
        mine = [h for h in hdus if h[0].startswith(f"Image_0_{t}_")]
        check(s.get("DroppedFiles", 0) > 0 and len(mine) == s.get("GrabberFrames", 0) - s.get("DroppedFiles", 0),
              f"disk full: thread {t}: {len(mine)} frames in files, status {s}")
lap("disk full")

# --- Card library failures at the start and during the run ---
CARD_CASES = [
    # (label, fail rule, expected message)
    ("input start refused", "DI_ContMultiBufferStart:1:-1", "The frame grabber did not start on every card"),
    ("buffer hand-back fails in the run", "DI_AsyncMultiBuffersHandled:3:-1", "DI_AsyncMultiBuffersHandled failed: "),
    ("clear fails at the stop", "DI_AsyncClear:1:-1", None),
]
for label, rule, message in CARD_CASES:
    with tempfile.TemporaryDirectory() as work:
        root = os.path.join(work, "out")
        process = start([f"RootFolder={root}"], f"cards=2 width=128 height=64 fail={rule}", work)
        code, out, err = program_run.stop_with_signal(process, program_run.printed(message or "started"))
        clean_stop(label, code, out)
        check(not program_run.ERROR.search(out), f"{label}: error report after the start")
        if message:
            check(message in out, f"{label}: no '{message}'")
        hdus, parts, bad = series(root)
        check(not bad and not parts, f"{label}: bad {bad[:2]} parts {parts[:2]}")
    lap(label)

# --- Stop signals at random moments ---
# ZFG_FAULT_ROUNDS: how many random signal and kill runs (the soak target runs many more).
ROUNDS = int(os.environ.get("ZFG_FAULT_ROUNDS", "2"))
rng = random.Random(int(os.environ.get("ZFG_FAULT_SEED", "10")))
for i in range(ROUNDS):
    sig = rng.choice([signal.SIGINT, signal.SIGTERM])
    delay = rng.uniform(0.0, 1.5)
    label = f"{signal.Signals(sig).name} after {delay:.2f} s"
    with tempfile.TemporaryDirectory() as work:
        root = os.path.join(work, "out")
        process = start([f"RootFolder={root}", "FramesPerFile=3"], "cards=2 width=256 height=256 rate=10000000", work)
        code, out, err = program_run.stop_with_signal(process, delay, sig)
        clean_stop(label, code, out, sig)
        hdus, parts, bad = series(root)
        check(not bad, f"{label}: invalid files {bad[:3]}")
        check(not parts, f"{label}: temporary files left after a clean stop: {parts[:3]}")
        # Every frame the savers took is in a file.
        status = program_run.final_status(out)
        for (c, t), s in status.items():
            saved = s["CameraFrames"] - s["DroppedFrames"]
            mine = [h for h in hdus if h[0].startswith(f"Image_{c}_{t}_")]
            check(len(mine) == saved, f"{label}: card {c} thread {t}: {len(mine)} HDUs, {saved} frames saved")
    lap(label)

# --- kill -9 at random moments of heavy writing ---
for i in range(ROUNDS):
    delay = rng.uniform(0.3, 2.0)
    label = f"kill -9 after {delay:.2f} s"
    with tempfile.TemporaryDirectory() as work:
        root = os.path.join(work, "out")
        process = start([f"RootFolder={root}", "FramesPerFile=4"], "cards=2 width=256 height=256 rate=10000000", work)
        time.sleep(delay)
        process.kill()
        process.communicate(timeout=60 * program_run.TIMEOUT_SCALE)
        if not os.path.isdir(root):  # killed before the folder was made: nothing to check
            lap(label)
            continue
        hdus, parts, bad = series(root)
        check(not bad, f"{label}: a final name holds an invalid file: {bad[:3]}")
        check(all(p.startswith(".") and p.endswith(".part") for p in parts), f"{label}: {parts[:3]}")
    lap(label)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("program faults: disk full, card failures, stop signals and kills as expected")
