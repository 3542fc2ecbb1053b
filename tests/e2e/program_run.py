"""Shared helpers of the end-to-end tests: run the program on simulated cards and read its output."""
import os
import re
import signal
import subprocess
import time

ERROR = re.compile(r"Error thrown in ZarnoFrameGrabber\.cpp at line ([0-9]+)\.\n")
EXIT_PROMPT = "\nPress any key to exit\n"


def start(program, arguments, sim, cwd, stdin=subprocess.DEVNULL):
    env = dict(os.environ, PCIDASK_SIM=sim)
    return subprocess.Popen([program] + arguments, cwd=cwd, env=env, stdin=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def run_to_end(program, arguments, sim, cwd, stdin_bytes=None, timeout=30):
    """Runs the program to its end; returns (exit code, stdout text, stderr text)."""
    env = dict(os.environ, PCIDASK_SIM=sim)
    run = subprocess.run([program] + arguments, cwd=cwd, env=env,
                         input=stdin_bytes, stdin=None if stdin_bytes is not None else subprocess.DEVNULL,
                         capture_output=True, timeout=timeout)
    return run.returncode, run.stdout.decode("latin-1"), run.stderr.decode("latin-1")


def stop_with_signal(process, after_seconds, sig=signal.SIGINT, timeout=60):
    """Lets a started run go on for a while, then stops it with a signal; returns (code, stdout, stderr)."""
    time.sleep(after_seconds)
    process.send_signal(sig)
    out, err = process.communicate(timeout=timeout)
    return process.returncode, out.decode("latin-1"), err.decode("latin-1")


def final_status(text):
    """The final status printed after "Frame grabber stopped" without a terminal:
    {(card, thread): {label: value}}."""
    status = {}
    current = None
    tail = text.split("Frame grabber stopped\n", 1)[1]
    for line in tail.splitlines():
        m = re.match(r"Card (\d+) thread (\d+)$", line)
        if m:
            current = status.setdefault((int(m.group(1)), int(m.group(2))), {})
            continue
        m = re.match(r"(\w+) += (-?\d+) *$", line)
        if m and current is not None:
            current[m.group(1)] = int(m.group(2))
    return status
