"""The .exe under wine with standard output a pipe nobody reads and that the test fills up itself (with blank
lines), while a full disk (a file size limit) makes the writers report failed files: every message meets a
full pipe, the recording goes on without losing a frame
(CameraFrames = GrabberFrames in the run summary), and ESC on standard input still stops the run and a key
ends the program."""
import fcntl
import json
import os
import resource
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import program_run  # noqa: E402

PROGRAM = sys.argv[1]
SCALE = program_run.TIMEOUT_SCALE
LIMIT = 30000  # files of 2 frames of 128 x 64 pixels take 35 KB: none is written
failures = []
drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
root = os.path.join(drive_c, "zfg-blocked-output")
shutil.rmtree(root, ignore_errors=True)


def limit():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # stays ignored across exec: writes fail with EFBIG
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))


def unread_bytes(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, struct.pack("i", 0)))[0]


env = program_run.environment("cards=1 width=128 height=64")
# The test keeps the pipe's write end too, to fill the pipe; nothing reads its other end.
read_end, write_end = os.pipe()
process = subprocess.Popen(program_run.EMULATOR + [PROGRAM, "RootFolder=C:\\zfg-blocked-output", "FramesPerFile=2"],
                           cwd=drive_c, env=env, stdin=subprocess.PIPE, stdout=write_end,
                           stderr=subprocess.DEVNULL, preexec_fn=limit)
os.set_blocking(write_end, False)
try:
    # Once the run has begun its files, the test tops the pipe up until it takes no more.
    size = fcntl.fcntl(read_end, 1032)  # F_GETPIPE_SZ
    deadline = time.monotonic() + 120 * SCALE
    while not os.path.isdir(root) and time.monotonic() < deadline and process.poll() is None:
        time.sleep(0.1)
    while unread_bytes(read_end) < size - 4096 and time.monotonic() < deadline and process.poll() is None:
        try:
            while True:
                os.write(write_end, b"\n" * 512)
        except BlockingIOError:
            pass
        time.sleep(0.1)
    os.close(write_end)
    if unread_bytes(read_end) < size - 4096:
        failures.append(f"the pipe did not fill within {120 * SCALE:.0f} s: {unread_bytes(read_end)} bytes")
    # Longer than the card's ring of buffers lasts when a message blocks its thread.
    time.sleep(5)
    process.stdin.write(b"\x1bx")
    process.stdin.close()
    try:
        process.wait(timeout=60 * SCALE)
    except subprocess.TimeoutExpired:
        failures.append(f"ESC did not end the program within {60 * SCALE:.0f} s")
finally:
    if process.poll() is None:
        process.kill()
        process.wait()
if process.returncode != 0:
    failures.append(f"exit code {process.returncode}")
summary = os.path.join(root, "ZarnoFrameGrabber-run.json")
threads = json.load(open(summary)).get("threads", []) if os.path.exists(summary) else []
if len(threads) != 2:
    failures.append(f"no run summary with two data threads: {threads}")
for s in threads:
    if s.get("CameraFrames", 0) < 40 or s.get("CameraFrames") != s.get("GrabberFrames"):
        failures.append(f"frames lost before decoding: {s}")
shutil.rmtree(root, ignore_errors=True)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("output nobody reads: no frame lost, ESC still ends the program")
