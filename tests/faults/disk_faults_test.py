"""The whole program on a disk that stalls, fills or fails, through the slow-disk library (preloaded):
- one file whose create never returns, the stop abandoned: the finished summary ("abandoned") names it
  in flight, and the counts hold;
- a disk that stops answering, stop abandoned by a second ESC or by SIGTERM: the program ends within about
  a second of the second request, the final lines name the disk call still stuck and its file, the stop
  progress shows the frames to decode, the files to write and the drain rate, and the folder keeps the run
  summary of the last state written ("recording"), which zfg-verify reads as a run that did not finish;
- a full disk: the summary, its space reserved at the start, is finished ("complete") and holds every
  count; the console shows the first failures in full and then grouped lines;
- failing renames, a failing syncfs, failing folder syncs: every frame is in a file or in a count, and a
  summary in place is never reported as "could not be written";
- frames larger than the file buffer: no file without frames;
- a kill -9 during the run: the folder keeps the summary of the last refresh, with its counts so far;
- a replay of two data threads whose first frames are 11 camera frames apart, several times: the run starts
  at the earliest, and the same input gives the same files every time.
For every finished run: frames in the files = GrabberFrames - DroppedFiles = CameraFrames - DroppedFrames
per data thread, against the summary.
Arguments: the program, the slow-disk library, zfg-verify."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import camera_replay  # noqa: E402
import fits_check  # noqa: E402
import program_run  # noqa: E402

PROGRAM, SLOW_DISK, VERIFY = sys.argv[1], sys.argv[2], sys.argv[3]
SCALE = program_run.TIMEOUT_SCALE
SUMMARY = "ZarnoFrameGrabber-run.json"
failures = []


def check(ok, text):
    if not ok:
        failures.append(text)


class Run:
    """The program without a terminal on the shim's disk, keys on standard input, output read as it comes."""

    def __init__(self, label, root, arguments, sim, work, disk):
        self.label = label
        extra = {"LD_PRELOAD": SLOW_DISK, "ZFG_SLOW_DISK_ROOT": root,
                 "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
        extra.update(disk)
        self.process = program_run.start(PROGRAM, [f"RootFolder={root}"] + arguments, sim, work,
                                         stdin=subprocess.PIPE, extra_env=extra)
        self.lines = []
        self.times = {}
        self.last_line = 0.0  # when the program printed its latest line
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in iter(self.process.stdout.readline, b""):
            text = line.decode("latin-1")
            self.lines.append(text)
            self.last_line = time.monotonic()
            for mark in ("Frame grabber started", "Stopping:", "still to write", "Abandoning",
                         "Frame grabber stopped", "Press any key to exit"):
                if mark in text and mark not in self.times:
                    self.times[mark] = time.monotonic()

    def wait_for(self, mark, seconds):
        deadline = time.monotonic() + seconds * SCALE
        while mark not in self.times and time.monotonic() < deadline and self.process.poll() is None:
            time.sleep(0.02)
        if mark not in self.times:
            time.sleep(0.2)  # the reader may still hold the last lines of an ended process
        check(mark in self.times, f"{self.label}: no '{mark}' within {seconds * SCALE:.0f} s")
        return mark in self.times

    def key(self, data):
        try:
            self.process.stdin.write(data)
            self.process.stdin.flush()
        except OSError:
            pass

    def finish(self, seconds=60):
        """Answers the exit prompt (when there is one) and returns (exit code, output)."""
        if self.process.poll() is None:
            self.wait_for("Press any key to exit", seconds)
            self.key(b"x")
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=30 * SCALE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            failures.append(f"{self.label}: the program did not end within 30 s of the exit prompt's key")
            self.process.wait()
        self.reader.join(30)
        return self.process.returncode, "".join(self.lines)


def summary_of(root):
    path = os.path.join(root, SUMMARY)
    if not os.path.exists(path):
        return {}
    with open(path, encoding="latin-1") as f:
        return json.load(f)


def check_identity(label, root, summary):
    """Frames in the files against every data thread of the summary."""
    counts = fits_check.frames_per_thread(root)
    threads = summary.get("threads", [])
    check(threads, f"{label}: the summary lists no data thread: {str(summary)[:300]}")
    for s in threads:
        key = (s["card"], s["thread"])
        kept = counts.get(key, 0)
        check(kept == s["GrabberFrames"] - s["DroppedFiles"] == s["CameraFrames"] - s["DroppedFrames"],
              f"{label}: card {key[0]} thread {key[1]}: {kept} frames in files, summary {s}")
    return counts


def escape_run(label, root, arguments, sim, work, disk, seconds):
    """A run stopped by ESC after seconds: (exit code, output, summary)."""
    run = Run(label, root, arguments, sim, work, disk)
    if run.wait_for("Frame grabber started", 60):
        time.sleep(seconds)
        run.key(b"\x1b")
    code, out = run.finish(120)
    check(code == 0, f"{label}: exit code {code}")
    check(not program_run.ERROR.search(out), f"{label}: error exit: {out[-400:]!r}")
    return code, out, summary_of(root)


def stalled_stop(work, second):
    """A disk that stops answering during the run; the stop abandoned by second ("esc" or "sigterm")."""
    label = f"stalled disk, {second}"
    root = os.path.join(work, f"stalled_{second}")
    stall = os.path.join(work, f"stall_{second}")
    run = Run(label, root, ["FramesPerFile=1"], "cards=2 rate=1000000 width=64 height=32", work,
              {"ZFG_SLOW_DISK_STALL_FILE": stall})
    try:
        if not run.wait_for("Frame grabber started", 60):
            return
        # Let the summary's first refresh and some files reach the disk, then stall it.
        time.sleep(2.5)
        open(stall, "w").close()
        time.sleep(0.5)
        run.key(b"\x1b")
        if not run.wait_for("Stopping:", 10):
            return
        time.sleep(0.5)
        asked = time.monotonic()
        if second == "esc":
            run.key(b"\x1b")
            run.wait_for("Frame grabber stopped", 20)
            took = run.times.get("Frame grabber stopped", time.monotonic()) - asked
            run.wait_for("Press any key to exit", 20)
            took_all = run.times.get("Press any key to exit", time.monotonic()) - asked
        else:
            run.process.send_signal(signal.SIGTERM)
            try:
                run.process.wait(timeout=20 * SCALE)
            except subprocess.TimeoutExpired:
                pass
            # The program's end is its last line: a thread left in a disk call that the kernel holds
            # (a real sync of a busy shared disk) can delay the process's exit itself.
            reaped = time.monotonic() - asked
            run.reader.join(5 * SCALE)
            took = took_all = run.last_line - asked
            print(f"{label}: the process was reaped {reaped:.2f} s after the second request")
        print(f"{label}: stopped {took:.2f} s, ended {took_all:.2f} s after the second request")
        # About a second: the grace for writes in progress, the wait for the dispatch runs, the summary's
        # last try. A loaded machine or a sanitizer may take a few more.
        check(took_all < 5 * SCALE, f"{label}: the program ended {took_all:.1f} s after the second request")
        code, out = run.finish(30)
    finally:
        if os.path.exists(stall):
            os.remove(stall)
    check(code == 0, f"{label}: exit code {code}")
    check("A disk call was still stuck at the end (" in out and root + "/" in out.split("still stuck")[1][:400],
          f"{label}: the final lines name no stuck disk call: {out[-1200:]!r}")
    check("it was abandoned" in out, f"{label}: {out[-600:]!r}")
    check("frames to decode" in out and "files/s" in out, f"{label}: no full stop progress: {out[-1500:]!r}")
    summary = summary_of(root)
    # The disk stopped answering before the end: the folder holds a state written while recording.
    check(summary.get("state") == "recording" and summary.get("updated_time"),
          f"{label}: summary state {summary.get('state')!r}, updated {summary.get('updated_time')!r}")
    verify = subprocess.run([VERIFY, root], capture_output=True, timeout=120 * SCALE)
    said = verify.stdout.decode("latin-1") + verify.stderr.decode("latin-1")
    check(verify.returncode != 0 and "the run did not finish; its counts hold up to " in said,
          f"{label}: zfg-verify on the unfinished run: {said[-600:]!r}")


def one_file_stuck(work):
    """One file's create never returns; the rest of the disk answers: the abandoned stop ends within the
    bound, and the finished summary names the file in flight."""
    label = "one file stuck"
    root = os.path.join(work, "one_stuck")
    stall = os.path.join(work, "stall_one")
    stuck = "Image_0_0_00_000000003.fits"
    open(stall, "w").close()
    run = Run(label, root, ["FramesPerFile=1"], "cards=1 rate=1000000 width=64 height=32", work,
              {"ZFG_SLOW_DISK_STALL_FILE": stall, "ZFG_SLOW_DISK_STALL_MATCH": stuck})
    try:
        if run.wait_for("Frame grabber started", 60):
            time.sleep(2)
            run.key(b"\x1b")
            if run.wait_for("Stopping:", 10):
                time.sleep(0.5)
                asked = time.monotonic()
                run.key(b"\x1b")
                run.wait_for("Press any key to exit", 20)
                took = run.times.get("Press any key to exit", time.monotonic()) - asked
                check(took < 5 * SCALE, f"{label}: the exit prompt came {took:.1f} s after the second request")
        code, out = run.finish(30)
    finally:
        os.remove(stall)
    check(code == 0, f"{label}: exit code {code}")
    # The final lines name the first stuck files (the shared disk's own syncs may hold others too).
    check(f"A disk call was still stuck at the end (creating {root}/{stuck}, 1 frames)" in out or
          ("A disk call was still stuck at the end (" in out and "more files in stuck disk calls" in out),
          f"{label}: the final lines do not name the stuck file: {out[-1000:]!r}")
    summary = summary_of(root)
    check(summary.get("state") == "abandoned", f"{label}: summary state {summary.get('state')!r}")
    check({"file": f"{root}/{stuck}", "call": "creating", "frames": 1} in summary.get("in_flight_at_stop", []),
          f"{label}: in flight {summary.get('in_flight_at_stop')}")
    if summary:
        check_identity(label, root, summary)


with tempfile.TemporaryDirectory() as work:
    stalled_stop(work, "esc")
    stalled_stop(work, "sigterm")
    one_file_stuck(work)

    # A crash (kill -9) during the run: the folder keeps the summary of the last refresh.
    root = os.path.join(work, "killed")
    run = Run("killed", root, ["FramesPerFile=5"], "cards=1 rate=1000000 width=64 height=64", work, {})
    if run.wait_for("Frame grabber started", 60):
        time.sleep(4.5)  # two refreshes of the summary
        run.process.kill()
    run.process.wait(timeout=30 * SCALE)
    run.reader.join(30)
    summary = summary_of(root)
    threads = summary.get("threads", [])
    check(summary.get("state") == "recording" and summary.get("updated_time") and
          any(t["GrabberFrames"] > 0 for t in threads), f"killed: summary {str(summary)[:400]}")

    # A full disk: the summary keeps its reserved space and every count; the console stays readable.
    root = os.path.join(work, "full")
    code, out, summary = escape_run("full disk", root, ["FramesPerFile=5"],
                                    "cards=1 rate=2000000 width=64 height=64", work,
                                    {"ZFG_SLOW_DISK_FULL_AFTER": str(2 << 20)}, 3)
    check(summary.get("state") == "complete", f"full disk: summary state {summary.get('state')!r}")
    check(summary.get("files_not_written", 0) > 10 and
          "No space left on device" in summary.get("files_not_written_by_reason", {}),
          f"full disk: summary {str(summary)[-500:]}")
    full_lines = out.count("Error writing file ")
    check(full_lines == 5, f"full disk: {full_lines} failures reported in full, 5 expected")
    check("Error writing files: " in out, f"full disk: no grouped failure line: {out[-800:]!r}")
    check("could not be written" not in out and "could not be finished" not in out,
          f"full disk: the summary was refused: {out[-800:]!r}")
    if summary:
        check_identity("full disk", root, summary)

    # Failing renames of the series files, a failing syncfs, failing folder syncs.
    cases = [
        ("renames fail", {"ZFG_SLOW_DISK_FAIL_RENAME": ".fits"}, True),
        ("syncfs fails", {"ZFG_SLOW_DISK_FAIL_SYNCFS": "1"}, False),
        ("folder syncs fail", {"ZFG_SLOW_DISK_FAIL_FOLDER_SYNC": "1"}, False),
    ]
    for label, disk, lose in cases:
        root = os.path.join(work, label.replace(" ", "_"))
        code, out, summary = escape_run(label, root, ["FramesPerFile=5"], "cards=1 rate=1000000 width=64 height=64",
                                        work, disk, 2)
        check(summary.get("state") == "complete", f"{label}: summary state {summary.get('state')!r}")
        check("could not be written" not in out and "could not be finished" not in out,
              f"{label}: the summary in place was reported as not written: {out[-800:]!r}")
        check((summary.get("files_not_written", 0) > 0) == lose, f"{label}: summary {str(summary)[-400:]}")
        if summary:
            counts = check_identity(label, root, summary)
            check(bool(counts) != lose, f"{label}: frames in files {counts}")

    # Frames larger than the file buffer: counted as dropped, and no file without frames.
    root = os.path.join(work, "large")
    code, out, summary = escape_run("too large", root, ["FramesPerFile=10", "FileBufferBytes=60000"],
                                    "cards=1 rate=2000000 width=256 height=128", work, {}, 2)
    names = [n for n in os.listdir(root) if n.endswith(".fits")] if os.path.isdir(root) else []
    check(not names, f"too large: files without frames: {names[:5]}")
    for s in summary.get("threads", []):
        check(s["GrabberFrames"] > 0 and s["DroppedFiles"] == s["GrabberFrames"], f"too large: {s}")

    # The run's first frame: thread 1's first frame is 11 camera frames after thread 0's, in one buffer.
    replay = os.path.join(work, "offset.raw")
    streams = [sum((camera_replay.frame_words(0, n, 16, 6) for n in range(100, 140)), []),
               sum((camera_replay.frame_words(1, n, 16, 6) for n in range(111, 151)), [])]
    camera_replay.write_replay(replay, *streams)
    seen = []
    for attempt in range(4):
        root = os.path.join(work, f"offset_{attempt}")
        code, out, summary = escape_run(f"first frame {attempt}", root, ["FramesPerFile=5"],
                                        f"cards=1 rate=0 replay={replay}", work, {}, 1.5)
        counts = check_identity(f"first frame {attempt}", root, summary) if summary else {}
        by_thread = {(s["card"], s["thread"]): s for s in summary.get("threads", [])}
        t0, t1 = by_thread.get((0, 0), {}), by_thread.get((0, 1), {})
        check((t0.get("CameraFrames"), t0.get("DroppedFrames"), t1.get("CameraFrames"), t1.get("DroppedFrames"),
               t0.get("FramesBeforeFirstFrame"), t1.get("FramesBeforeFirstFrame")) == (40, 0, 51, 11, 0, 0)
              and counts.get((0, 0)) == 40 and counts.get((0, 1)) == 40,
              f"first frame {attempt}: {counts}, threads {t0} {t1}")
        seen.append(sorted(n for n in os.listdir(root) if n.endswith(".fits")))
    check(all(s == seen[0] for s in seen), f"first frame: the runs made different files: {seen}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("a stalled, full or failing disk: the stop ends when asked, the summary is there, every frame counted")
