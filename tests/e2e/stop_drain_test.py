"""Every frame is in a file or in a dropped count, and the stop drains every card together.

For every data thread at the end: frames in its files = GrabberFrames - DroppedFiles, and
DroppedFrames = CameraFrames - frames in its files. Cases:
- a burst of 100 frames per thread in one card buffer at rate=0 (the card waits for the program): all kept;
- two cards on a slow disk (every write and sync of the root folder 20 ms late), stopped by ESC: the
  progress shows, card 1 refuses no more than card 0, the stop ends well within its bound;
- the same at 200 ms per call, abandoned by a second ESC: the program ends within seconds, no temporary
  file stays behind, and the abandoned frames count in DroppedFiles;
- frames larger than the file buffer: counted as dropped, not as saved;
- a frame that completes before the run's first frame number: not part of the recording, so the counters
  agree.
Arguments: the program, the slow-disk library (preloaded)."""
import glob
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import camera_replay  # noqa: E402
import fits_check  # noqa: E402
import program_run  # noqa: E402

PROGRAM, SLOW_DISK = sys.argv[1], sys.argv[2]
failures = []


def check(ok, text):
    if not ok:
        failures.append(text)


def check_identity(label, out, root):
    status = program_run.final_status(out) if "Frame grabber stopped\n" in out else {}
    check(status, f"{label}: no final status in {out[-500:]!r}")
    counts = fits_check.frames_per_thread(root)
    for key, s in sorted(status.items()):
        kept = counts.get(key, 0)
        check(kept == s["GrabberFrames"] - s["DroppedFiles"],
              f"{label}: card {key[0]} thread {key[1]}: {kept} frames in files, status {s}")
        check(kept == s["CameraFrames"] - s["DroppedFrames"],
              f"{label}: card {key[0]} thread {key[1]}: {kept} frames in files, status {s}")
    return status, counts


class Run:
    """The program without a terminal, keys on standard input, output read as it comes."""

    def __init__(self, label, arguments, sim, work, slow_ms=None, root=None, threads=2):
        self.label = label
        self.threads = threads
        extra = {}
        if slow_ms is not None:
            extra = {"LD_PRELOAD": SLOW_DISK, "ZFG_SLOW_DISK_ROOT": root, "ZFG_SLOW_DISK_MS": str(slow_ms),
                     # The sanitizer build's runtime need not come first when a library is preloaded.
                     "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
        self.process = program_run.start(PROGRAM, arguments, sim, work, stdin=subprocess.PIPE, extra_env=extra)
        self.lines = []
        self.times = {}
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in iter(self.process.stdout.readline, b""):
            text = line.decode("latin-1")
            self.lines.append(text)
            for mark in ("Frame grabber started", "Stopping:", "still to write", "Frame grabber stopped",
                         "Press any key to exit"):
                if mark in text and mark not in self.times:
                    self.times[mark] = time.monotonic()

    def wait_for(self, mark, seconds):
        """Whether mark came within seconds (times TIMEOUT_SCALE); a failure is recorded when not."""
        deadline = time.monotonic() + seconds * program_run.TIMEOUT_SCALE
        while mark not in self.times and time.monotonic() < deadline and self.process.poll() is None:
            time.sleep(0.02)
        if mark not in self.times and self.process.poll() is not None:
            self.reader.join(10 * program_run.TIMEOUT_SCALE)  # the last lines of an ended process
        check(mark in self.times, f"{self.label}: no '{mark}' within {seconds} s")
        return mark in self.times

    def wait_files(self, root, files, seconds=60):
        """Waits until every data thread of the run has `files` finished files in root (not recorded as a
        failure: the checks after the stop say what is missing)."""
        threads = self.threads
        began = time.monotonic()
        program_run.wait_until(
            lambda: len(counts := fits_check.files_per_thread(root)) >= threads and
            all(n >= files for n in counts.values()), seconds)
        print(f"{self.label}: files per thread {fits_check.files_per_thread(root)} after "
              f"{time.monotonic() - began:.1f} s")

    def key(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def escape_after(self, root, files, finish_seconds):
        """ESC once every data thread has `files` finished files in root after "Frame grabber started",
        then the exit prompt: (exit code, output)."""
        if self.wait_for("Frame grabber started", 60):
            self.wait_files(root, files)
            self.key(b"\x1b")
        return self.finish(finish_seconds)

    def finish(self, seconds):
        """Answers the exit prompt and returns (exit code, output)."""
        self.wait_for("Press any key to exit", seconds)
        try:
            self.key(b"x")
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=30 * program_run.TIMEOUT_SCALE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            failures.append(f"{self.label}: the program did not end within 30 s of the exit prompt's key")
            self.process.wait()
        self.reader.join(30 * program_run.TIMEOUT_SCALE)
        return self.process.returncode, "".join(self.lines)


with tempfile.TemporaryDirectory() as work:
    # 1. A burst at rate=0: 100 frames of 64 x 64 per thread in the first card buffer, 10 frames per file.
    replay = os.path.join(work, "burst.raw")
    streams = [camera_replay.thread_stream(ccd, 100, 64, 64, {}) for ccd in (0, 1)]
    camera_replay.write_replay(replay, *streams)
    root = os.path.join(work, "burst")
    run = Run("burst", [f"RootFolder={root}", "FramesPerFile=10"], f"cards=1 rate=0 replay={replay}", work)
    # The whole burst decoded: nine files finished, the tenth (frames 91 to 100) ends with the run.
    code, out = run.escape_after(root, 9, 120)
    check(code == 0, f"burst: exit code {code}")
    status, counts = check_identity("burst", out, root)
    for key in ((0, 0), (0, 1)):
        check(counts.get(key) == 100 and status.get(key, {}).get("DroppedFiles") == 0,
              f"burst: thread {key}: {counts.get(key)} of 100 frames kept, status {status.get(key)}")

    # 2. Two cards on a slow disk, one frame per file, stopped by ESC: every card drains together.
    root = os.path.join(work, "slow")
    run = Run("slow disk", [f"RootFolder={root}", "FramesPerFile=1"], "cards=2 rate=1000000 width=64 height=32", work,
              slow_ms=20, root=root, threads=4)
    if run.wait_for("Frame grabber started", 60):
        run.wait_files(root, 1)  # every data thread of both cards writes
        run.key(b"\x1b")
        escape = time.monotonic()
        run.wait_for("still to write", 10)
        run.wait_for("Frame grabber stopped", 170)
        stopped = run.times.get("Frame grabber stopped", time.monotonic()) - escape
        shown = run.times.get("still to write", time.monotonic()) - escape
        print(f"slow disk: progress {1000 * shown:.0f} ms after ESC, stopped {stopped:.1f} s after ESC")
        check(stopped < 120, f"slow disk: the stop took {stopped:.0f} s")
    code, out = run.finish(60)
    check(code == 0, f"slow disk: exit code {code}")
    status, counts = check_identity("slow disk", out, root)
    dropped = [sum(status.get((c, t), {}).get("DroppedFiles", 0) for t in (0, 1)) for c in (0, 1)]
    grabbed = [sum(status.get((c, t), {}).get("GrabberFrames", 0) for t in (0, 1)) for c in (0, 1)]
    # Both cards run the same stream and share the disk: card 1 must not lose its backlog to card 0's drain.
    print(f"slow disk: DroppedFiles per card {dropped} of GrabberFrames {grabbed}")
    check(dropped[1] <= 1.5 * dropped[0] + 0.1 * grabbed[1], f"slow disk: dropped {dropped}, grabbed {grabbed}")
    check(not glob.glob(os.path.join(root, ".*.part")), "slow disk: temporary files left after the stop")

    # 3. The same at 200 ms per call, abandoned by a second ESC.
    root = os.path.join(work, "abandoned")
    run = Run("abandoned", [f"RootFolder={root}", "FramesPerFile=1"], "cards=2 rate=1000000 width=64 height=32", work,
              slow_ms=200, root=root, threads=4)
    if run.wait_for("Frame grabber started", 60):
        run.wait_files(root, 1)
        run.key(b"\x1b")
        if run.wait_for("Stopping:", 10):
            time.sleep(0.5)
            run.key(b"\x1b")
            second = time.monotonic()
            run.wait_for("Frame grabber stopped", 30)
            took = run.times.get("Frame grabber stopped", time.monotonic()) - second
            print(f"abandoned: stopped {took:.2f} s after the second ESC")
            # Within a second on a quiet machine; sanitizers and a busy machine may take a few.
            check(took < 10, f"abandoned: the stop ended {took:.1f} s after the second ESC")
    code, out = run.finish(60)
    check(code == 0, f"abandoned: exit code {code}")
    check("it was abandoned" in out and "Frames abandoned at the stop" in out, f"abandoned: {out[-600:]!r}")
    status, counts = check_identity("abandoned", out, root)
    check(not glob.glob(os.path.join(root, ".*.part")), "abandoned: temporary files left behind")

    # 4. Frames larger than the file buffer: 5 of every 10 fit; the rest count as dropped.
    root = os.path.join(work, "large")
    run = Run("too large", [f"RootFolder={root}", "FramesPerFile=10", "FileBufferBytes=700000"],
              "cards=1 rate=2000000 width=256 height=256", work)
    code, out = run.escape_after(root, 1, 60)
    status, counts = check_identity("too large", out, root)
    check(all(s["DroppedFiles"] > 0 for s in status.values()), f"too large: {status}")

    # 5. Thread 0's first frame (camera number 16383) arrives one card buffer after thread 1's frame 0 fixed
    # the first frame number: it is not part of the recording, and both threads count 20 frames.
    replay = os.path.join(work, "first.raw")
    late = [camera_replay.SYNC] * 600000 + camera_replay.frame_words(0, 16383, 16, 6)
    streams = [late + camera_replay.thread_stream(0, 20, 16, 6, {}),
               camera_replay.thread_stream(1, 20, 16, 6, {})]
    camera_replay.write_replay(replay, *streams)
    root = os.path.join(work, "first")
    run = Run("first frame", [f"RootFolder={root}", "FramesPerFile=5"], f"cards=1 rate=0 replay={replay}", work)
    code, out = run.escape_after(root, 3, 60)  # 15 of 20 frames per thread in files, the last 5 at the stop
    status, counts = check_identity("first frame", out, root)
    for key in ((0, 0), (0, 1)):
        s = status.get(key, {})
        check((s.get("CameraFrames"), s.get("GrabberFrames"), s.get("DroppedFrames"), s.get("DroppedFiles"))
              == (20, 20, 0, 0) and counts.get(key) == 20,
              f"first frame: thread {key}: {counts.get(key)} frames in files, status {s}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("every frame is in a file or a dropped count; the stop drains every card together")
