"""Shared helpers of the end-to-end tests: run the program on simulated cards and read its output."""
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from status_text import final_status  # noqa: E402,F401  (the scripts call program_run.final_status)

ERROR = re.compile(r"Error thrown in ZarnoFrameGrabber\.cpp at line ([0-9]+)\.\n")
EXIT_PROMPT = "\nPress any key to exit\n"
# Every limit on a wait is multiplied by this (ZFG_TIMEOUT_SCALE, the CMake option of the same name that
# also scales every test's time-out; 1 when not set): slow machines and emulators raise it.
TIMEOUT_SCALE = float(os.environ.get("ZFG_TIMEOUT_SCALE") or 1)
# The command that runs the program, when it is another system's build: "wine" for the Windows .exe.
EMULATOR = os.environ.get("ZFG_EMULATOR", "").split()


def wait_until(look, seconds, poll=0.1):
    """Calls look() every poll seconds until it returns a true value or seconds (times TIMEOUT_SCALE) have
    passed; returns the last value look() gave."""
    deadline = time.monotonic() + seconds * TIMEOUT_SCALE
    while True:
        value = look()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(poll)


def environment(sim, extra=None):
    """The program's environment: PCIDASK_SIM=sim, or without PCIDASK_SIM when sim is None (the program
    then loads the vendor's card library), plus the variables in extra."""
    env = dict(os.environ, **(extra or {}))
    env.pop("PCIDASK_SIM", None)
    if sim is not None:
        env["PCIDASK_SIM"] = sim
    return env


def start(program, arguments, sim, cwd, stdin=subprocess.DEVNULL, extra_env=None):
    env = environment(sim, extra_env)
    return subprocess.Popen(EMULATOR + [program] + arguments, cwd=cwd, env=env, stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def run_to_end(program, arguments, sim, cwd, stdin_bytes=None, timeout=30, extra_env=None):
    """Runs the program to its end, for at most timeout seconds (times TIMEOUT_SCALE); returns (exit code,
    stdout text, stderr text)."""
    env = environment(sim, extra_env)
    run = subprocess.run(EMULATOR + [program] + arguments, cwd=cwd, env=env,
                         input=stdin_bytes, stdin=None if stdin_bytes is not None else subprocess.DEVNULL,
                         capture_output=True, timeout=timeout * TIMEOUT_SCALE)
    return run.returncode, run.stdout.decode("latin-1"), run.stderr.decode("latin-1")


def stop_with_signal(process, after, sig=signal.SIGINT, timeout=120 * TIMEOUT_SCALE):
    """Waits until a started run prints "Frame grabber started" (sanitizer builds start slowly), then for
    `after`, then stops it with a signal; returns (code, stdout, stderr). `after` is what the test needs
    before the stop: a condition until(output so far) waited for up to timeout (see files_done and
    printed), or a number of seconds where the run's length itself is the point (a random moment)."""
    return _stop(process, after, lambda: process.send_signal(sig), timeout)


def stop_with_keys(process, after, timeout=120 * TIMEOUT_SCALE):
    """As stop_with_signal, but stops the run with ESC and, once the exit prompt shows, answers it with
    another key, both on standard input (a process started with stdin=subprocess.PIPE): a Windows build
    under wine gets no POSIX signals."""
    prompted = threading.Event()

    def press():
        process.stdin.write(b"\x1b")
        process.stdin.flush()
        if not prompted.wait(timeout):
            print(f"no exit prompt within {timeout:.0f} s of ESC; answering it anyway")
        process.stdin.write(b"x")
        process.stdin.close()
    return _stop(process, after, press, timeout, prompted)


def stop_after(process, action, timeout=120 * TIMEOUT_SCALE):
    """As stop_with_keys, with the stop done by action (called once the run has started)."""
    return _stop(process, 0, action, timeout)


def files_done(root, files, threads=2):
    """A condition for stop_with_signal: every one of `threads` data threads has `files` finished series
    files in root (a file is finished once the next one begins, the last one at the stop)."""
    def done(_output):
        counts = {}
        for name in os.listdir(root) if os.path.isdir(root) else []:
            if name.endswith(".fits") and not name.startswith("."):
                key = tuple(name.split("_")[1:3])
                counts[key] = counts.get(key, 0) + 1
        return len(counts) >= threads and all(n >= files for n in counts.values())
    return done


def files_begun(root):
    """A condition for stop_with_signal: the run has begun a series file in root (finished or not; the
    stop finishes it)."""
    def begun(_output):
        names = os.listdir(root) if os.path.isdir(root) else []
        return any(n.endswith(".fits") or n.endswith(".fits.part") for n in names)
    return begun


def printed(*texts):
    """A condition for stop_with_signal: the run has printed every one of texts."""
    return lambda output: all(text in output for text in texts)


def _stop(process, after, stop, timeout, prompted=None):
    chunks = []
    started = threading.Event()

    def read():
        for line in iter(process.stdout.readline, b""):
            chunks.append(line)
            if b"Frame grabber started" in line:
                started.set()
            if prompted is not None and EXIT_PROMPT.strip().encode() in line:
                prompted.set()
        started.set()
        if prompted is not None:
            prompted.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    # Said before the wait: when CTest's own time-out ends the script first, its output still says what
    # it waited for.
    print(f'waiting up to {timeout:.0f} s for "Frame grabber started"', flush=True)
    if not started.wait(timeout):
        print(f'no "Frame grabber started" within {timeout:.0f} s; stopping the run anyway')
    if callable(after):
        deadline = time.monotonic() + timeout
        while not after(b"".join(chunks).decode("latin-1")) and process.poll() is None:
            if time.monotonic() > deadline:
                print(f"what the test waits for did not come within {timeout:.0f} s; stopping the run anyway")
                break
            time.sleep(0.05)
    else:
        time.sleep(after)
    stop()
    print(f"stopped; waiting up to {timeout:.0f} s for the run to end", flush=True)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        print(f"the run did not end within {timeout:.0f} s of its stop; killed")
        raise
    finally:
        if process.poll() is None:
            process.kill()
    reader.join(timeout)
    err = process.stderr.read()
    return process.returncode, b"".join(chunks).decode("latin-1"), err.decode("latin-1")
