"""Benchmark runs of the burst and the stop, written as JSON for summarize.py.

  stop_run.py PROGRAM SLOW_DISK_LIBRARY RESULT.json WORK_FOLDER RUN_SECONDS

burst: 100 frames of 64 x 64 per data thread in the first card buffer of a replay at rate=0, 10 frames per
       file: the share of frames in the files.
stop:  2 cards at 1,000,000 samples/s, 64 x 32 frames, one frame per file, every write and sync of the root
       folder 20 ms late (the slow-disk library, preloaded); ESC after RUN_SECONDS: how long from ESC to the
       first progress line and to "Frame grabber stopped", and the frames each card refused."""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
import camera_replay  # noqa: E402
import fits_check  # noqa: E402
import status_text  # noqa: E402

PROGRAM, SLOW_DISK, RESULT, WORK, RUN_SECONDS = sys.argv[1:6]
RUN_SECONDS = float(RUN_SECONDS)


def run(arguments, sim, extra_env, escape_after):
    """Runs the program without a terminal, presses ESC escape_after seconds after "Frame grabber started",
    answers the exit prompt; returns (times of marks after ESC, output)."""
    env = dict(os.environ, PCIDASK_SIM=sim, **extra_env)
    process = subprocess.Popen([PROGRAM] + arguments, cwd=WORK, env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines, marks = [], {}

    def read():
        for line in iter(process.stdout.readline, b""):
            text = line.decode("latin-1")
            lines.append(text)
            for mark in ("Frame grabber started", "still to write", "Frame grabber stopped", "Press any key"):
                if mark in text and mark not in marks:
                    marks[mark] = time.monotonic()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    deadline = time.monotonic() + 120
    while "Frame grabber started" not in marks and time.monotonic() < deadline and process.poll() is None:
        time.sleep(0.01)
    time.sleep(escape_after)
    escape = time.monotonic()
    process.stdin.write(b"\x1b")
    process.stdin.flush()
    deadline = time.monotonic() + 600
    while "Press any key" not in marks and time.monotonic() < deadline and process.poll() is None:
        time.sleep(0.01)
    try:
        process.stdin.write(b"x")
        process.stdin.close()
    except OSError:
        pass
    process.wait(timeout=60)
    reader.join(10)
    return {k: v - escape for k, v in marks.items()}, "".join(lines)


result = {}
with tempfile.TemporaryDirectory(dir=WORK) as work:
    replay = os.path.join(work, "burst.raw")
    camera_replay.write_replay(replay, *[camera_replay.thread_stream(ccd, 100, 64, 64, {}) for ccd in (0, 1)])
    root = os.path.join(work, "burst")
    _, out = run([f"RootFolder={root}", "FramesPerFile=10"], f"cards=1 rate=0 replay={replay}", {}, 1.5)
    counts = fits_check.frames_per_thread(root)
    result["burst"] = {"kept": sum(counts.values()), "sent": 200}

    root = os.path.join(work, "slow")
    slow = {"LD_PRELOAD": SLOW_DISK, "ZFG_SLOW_DISK_ROOT": root, "ZFG_SLOW_DISK_MS": "20"}
    marks, out = run([f"RootFolder={root}", "FramesPerFile=1"], "cards=2 rate=1000000 width=64 height=32", slow,
                     RUN_SECONDS)
    status = status_text.final_status(out) if "Frame grabber stopped\n" in out else {}
    counts = fits_check.frames_per_thread(root)
    result["stop"] = {
        "progress_s": marks.get("still to write"),
        "stopped_s": marks.get("Frame grabber stopped"),
        "run_s": RUN_SECONDS,
        "dropped": [sum(status.get((c, t), {}).get("DroppedFiles", 0) for t in (0, 1)) for c in (0, 1)],
        "grabbed": [sum(status.get((c, t), {}).get("GrabberFrames", 0) for t in (0, 1)) for c in (0, 1)],
        "identity": all(counts.get(k, 0) == s.get("GrabberFrames", 0) - s.get("DroppedFiles", 0)
                        for k, s in status.items()) and bool(status),
    }
with open(RESULT, "w") as f:
    json.dump(result, f)
