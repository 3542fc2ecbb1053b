"""A console that takes no output never costs a frame, and the program still ends when asked.

Standard output is a pipe that the test stops reading and fills up itself (with blank lines) while a full
disk (a file size limit) makes the writer threads report failed files. Every message then meets a full
pipe; the program goes on:
- read again later: the messages come whole, the final status shows CameraFrames == GrabberFrames;
- never read again: SIGTERM still ends the program, and its run summary shows no frame lost before decoding.
Usage: blocked_console_test.py PROGRAM"""
import fcntl
import json
import os
import re
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import program_run  # noqa: E402

PROGRAM = sys.argv[1]
SCALE = program_run.TIMEOUT_SCALE
# Files of 2 frames of 128 x 64 pixels take 35 KB: none fits under the limit, each one makes a message.
SIM = "cards=1 width=128 height=64"
LIMIT = 30000
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAIL:", text, flush=True)


def start(root, work):
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # stays ignored across exec: writes fail with EFBIG
        resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))
    env = dict(os.environ, PCIDASK_SIM=SIM)
    # The test keeps the pipe's write end too, to fill the pipe.
    read_end, write_end = os.pipe()
    process = subprocess.Popen([PROGRAM, f"RootFolder={root}", "FramesPerFile=2"], cwd=work, env=env,
                               stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE,
                               preexec_fn=limit)
    os.set_blocking(write_end, False)
    process.output_fd = read_end
    process.filler_fd = write_end
    return process


class GatedReader:
    """Reads the program's output on a thread of its own, only while the gate is open."""

    def __init__(self, process):
        self.process = process
        self.chunks = []
        self.gate = threading.Event()
        self.gate.set()
        self.started = threading.Event()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        fd = self.process.output_fd
        while True:
            self.gate.wait()
            try:
                data = os.read(fd, 4096)
            except OSError:
                break
            if not data:
                break
            self.chunks.append(data)
            if b"Frame grabber started" in b"".join(self.chunks[-2:]):
                self.started.set()
        self.started.set()

    def text(self):
        return b"".join(self.chunks).decode("latin-1")


def unread_bytes(process):
    buf = fcntl.ioctl(process.output_fd, termios.FIONREAD, struct.pack("i", 0))
    return struct.unpack("i", buf)[0]


def wait_for(condition, limit, what):
    deadline = time.monotonic() + limit * SCALE
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    check(False, f"no {what} within {limit * SCALE:.0f} s")
    return False


def block_until_full(process, reader, label):
    """Closes the gate once the run has started and waits until the pipe holds all it can."""
    if not reader.started.wait(120 * SCALE):
        check(False, f"{label}: no 'Frame grabber started'")
    reader.gate.clear()
    # The reader may be inside one more read; after that nothing takes the output. The test tops the pipe
    # up with blank lines until it takes no more, not even one byte. A count of the bytes in it would not
    # tell: the system keeps a pipe in pages and starts a new page for a write that does not fit the last
    # one, so a full pipe may hold well below its size, depending on the lengths of the program's lines.
    size = fcntl.fcntl(process.output_fd, 1032)  # F_GETPIPE_SZ

    def filled():
        for chunk in (512, 1):
            try:
                while True:
                    os.write(process.filler_fd, b"\n" * chunk)
            except BlockingIOError:
                pass
        return unread_bytes(process) > 0

    wait_for(filled, 60, f"{label}: full pipe (at most {size} bytes)")
    os.close(process.filler_fd)


def summary_threads(root):
    path = os.path.join(root, "ZarnoFrameGrabber-run.json")
    if not os.path.exists(path):
        return None
    return json.load(open(path)).get("threads", [])


def check_no_loss(label, threads):
    check(threads and len(threads) == 2, f"{label}: threads in the run summary: {threads}")
    for s in threads or []:
        check(s.get("CameraFrames", 0) >= 40 and s.get("CameraFrames") == s.get("GrabberFrames"),
              f"{label}: frames lost before decoding: {s}")


# --- The pipe read again after a while ---
with tempfile.TemporaryDirectory() as work:
    root = os.path.join(work, "out")
    process = start(root, work)
    reader = GatedReader(process)
    label = "read again"
    try:
        block_until_full(process, reader, label)
        # Some seconds of messages while nothing is read: longer than the card's ring of buffers lasts
        # (3.2 s at the simulator's 10 million samples per second) when a message blocks its thread.
        time.sleep(5)
        reader.gate.set()
        process.send_signal(signal.SIGINT)
        process.wait(timeout=120 * SCALE)
    finally:
        if process.poll() is None:
            process.kill()
        reader.gate.set()
    reader.thread.join(30 * SCALE)
    out = reader.text()
    check(process.returncode == 0, f"{label}: exit code {process.returncode}")
    check("Frame grabber stopped\n" in out and out.endswith(program_run.EXIT_PROMPT),
          f"{label}: no clean end: {out[-300:]!r}")
    # Messages are whole lines: none cut or run into another.
    # The first failures one line each, then one line a second with the count and the latest.
    lines = [line for line in out.split("\n") if "Error writing file" in line]
    check(len(lines) >= 5, f"{label}: only {len(lines)} messages")
    bad = [line for line in lines
           if not (re.fullmatch(r"Error writing file \S+\.fits: [^:]+(\S| )*", line) or
                   re.fullmatch(r"Error writing files: [0-9]+ more not written \([0-9]+ so far\), the latest "
                                r"\S+\.fits: [^:]+(\S| )*", line))
           or line.count("Error writing file") != 1]
    check(not bad, f"{label}: broken messages {bad[:3]}")
    status = program_run.final_status(out)
    for t in (0, 1):
        s = status.get((0, t), {})
        check(s.get("CameraFrames", 0) >= 40 and s.get("GrabberFrames") == s.get("CameraFrames"),
              f"{label}: thread {t} lost frames: {s}")
    dropped = re.findall(r"([0-9]+) console messages dropped", out)
    print(f"{label}: {len(lines)} messages read, dropped counts {dropped[-3:]}", flush=True)
    check_no_loss(label, summary_threads(root))

# --- The pipe never read again ---
with tempfile.TemporaryDirectory() as work:
    root = os.path.join(work, "out")
    process = start(root, work)
    reader = GatedReader(process)
    label = "never read"
    try:
        block_until_full(process, reader, label)
        time.sleep(5)
        process.send_signal(signal.SIGTERM)
        began = time.monotonic()
        try:
            process.wait(timeout=60 * SCALE)
            print(f"{label}: ended {time.monotonic() - began:.1f} s after SIGTERM", flush=True)
        except subprocess.TimeoutExpired:
            check(False, f"{label}: the program did not end within {60 * SCALE:.0f} s of SIGTERM")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        reader.gate.set()
    reader.thread.join(30 * SCALE)
    check(process.returncode == 0, f"{label}: exit code {process.returncode}")
    check_no_loss(label, summary_threads(root))

if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)
print("blocked console: OK")
