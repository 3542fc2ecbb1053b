"""Signals and pipes without a terminal. SIGTERM and SIGHUP stop the run as ESC does, print the stopped
text and the final status and end with code 0 at once, although standard input stays open (nobody answers
the exit prompt). SIGINT stops the run and the program waits at the exit prompt, where a second SIGINT
ends it. A reader that goes away (`| head -c 100`) does not end the program: ESC still stops it and every
file is written. Every run leaves whole FITS files (every file's size a whole number of FITS blocks) and a
sample of each run's files, first and last among them, passes fitsverify. Every wait has a limit and says
what it waited for."""
import glob
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import fits_check  # noqa: E402
import program_run  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
SIM = "cards=1 width=64 height=32"
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


# Files fitsverify checks per run: a run writes thousands of small files, and fitsverify over all of them
# took most of this test's time; the size check covers every file.
SAMPLED_FILES = 12
# The limit of each wait for the program (start-up, a stop), scaled for slow machines.
WAIT_SECONDS = 120 * program_run.TIMEOUT_SCALE


def check_files(label, root):
    files = glob.glob(os.path.join(root, "*.fits"))
    check(files, f"{label}: no FITS file written")
    check(not glob.glob(os.path.join(root, ".*.part")), f"{label}: temporary files left")
    problems = fits_check.size_problems(files)
    problems += fits_check.fitsverify_problems(fits_check.sample(files, SAMPLED_FILES))
    check(not problems, f"{label}: {problems[:3]}")


def wait_for(event, label, what):
    """Waits for event up to WAIT_SECONDS; a failure when it does not come, named by what it waited for."""
    if not event.wait(WAIT_SECONDS):
        failures.append(f"{label}: no {what} within {WAIT_SECONDS:.0f} s")
        return False
    return True


class Reader:
    """Collects a stream in the background; `started` is set once "Frame grabber started" has appeared,
    `seen` once text has (both also at the end of the stream, so that a wait on them ends)."""

    def __init__(self, stream, text=b"Frame grabber started"):
        self.data = b""
        self.seen = threading.Event()
        self.started = threading.Event()
        self.text = text
        self.thread = threading.Thread(target=self.run, args=(stream,), daemon=True)
        self.thread.start()

    def run(self, stream):
        for chunk in iter(lambda: stream.read1(4096), b""):
            self.data += chunk
            if b"Frame grabber started" in self.data:
                self.started.set()
            if self.text in self.data:
                self.seen.set()
        self.started.set()
        self.seen.set()


def started(label, work, **streams):
    root = os.path.join(work, label)
    env = dict(os.environ, PCIDASK_SIM=SIM)
    process = subprocess.Popen([PROGRAM, f"RootFolder={root}", "FramesPerFile=5"], cwd=work, env=env,
                               stdin=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               stdout=streams.get("stdout", subprocess.PIPE))
    return root, process


def recording(root):
    """Waits until both data threads have finished a file in root: the run counts frames on each."""
    program_run.wait_until(lambda: len(fits_check.files_per_thread(root)) >= 2, 120)


def ended(process, seconds=60 * program_run.TIMEOUT_SCALE):
    try:
        return process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None


with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as work:
    # SIGTERM and SIGHUP: a clean stop and an end without the exit prompt; standard input stays open.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        label = sig.name
        root, process = started(label, work)
        reader = Reader(process.stdout)
        wait_for(reader.started, label, '"Frame grabber started"')
        recording(root)
        process.send_signal(sig)
        code = ended(process)
        reader.thread.join(10 * program_run.TIMEOUT_SCALE)
        out = reader.data.decode("latin-1")
        check(code == 0, f"{label}: exit code {code} (None: it waited)")
        check("\nFrame grabber stopped\n" in out, f"{label}: no stopped text")
        status = program_run.final_status(out)
        check(sorted(status) == [(0, 0), (0, 1)] and all(s.get("CameraFrames", 0) > 0 for s in status.values()),
              f"{label}: final status {status}")
        check("Press any key to exit" not in out, f"{label}: exit prompt printed")
        check_files(label, root)
        process.stdin.close()

    # SIGINT: the exit prompt waits; a second SIGINT there ends the program.
    root, process = started("SIGINT", work)
    reader = Reader(process.stdout, b"Press any key to exit")
    wait_for(reader.started, "SIGINT", '"Frame grabber started"')
    recording(root)
    process.send_signal(signal.SIGINT)
    wait_for(reader.seen, "SIGINT", '"Press any key to exit" after the first SIGINT')
    time.sleep(1.0)
    check(process.poll() is None, "SIGINT: the program did not wait at the exit prompt")
    process.send_signal(signal.SIGINT)
    code = ended(process)
    check(code == 0, f"SIGINT: exit code {code} after the second SIGINT")
    check_files("SIGINT", root)
    process.stdin.close()

    # A reader that reads 100 bytes and goes away: the run goes on, ESC stops it, every file is written.
    read_end, write_end = os.pipe()
    root, process = started("pipe", work, stdout=write_end)
    os.close(write_end)
    os.read(read_end, 100)
    os.close(read_end)
    # Files are being written: the run has started and gone on after its reader went away.
    deadline = time.time() + WAIT_SECONDS
    while not glob.glob(os.path.join(root, "*.fits")) and process.poll() is None and time.time() < deadline:
        time.sleep(0.1)
    check(glob.glob(os.path.join(root, "*.fits")) or process.poll() is not None,
          f"pipe: no FITS file within {WAIT_SECONDS:.0f} s after the reader went away")
    check(process.poll() is None, f"pipe: ended with {process.poll()} when its reader went away")
    try:
        process.stdin.write(b"\x1b")
        process.stdin.flush()
        time.sleep(1.0)
        process.stdin.close()  # the exit prompt returns at the end of input
    except BrokenPipeError:
        pass
    code = ended(process)
    check(code == 0, f"pipe: exit code {code}")
    check_files("pipe", root)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("SIGTERM, SIGHUP, SIGINT and a closed output pipe end the run as expected")
