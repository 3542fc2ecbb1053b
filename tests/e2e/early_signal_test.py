"""A stop signal that arrives during start-up is not lost: the run stops as soon as it has started, every
card is stopped and closed, and the program ends with exit code 0 without an exit prompt (SIGTERM: nobody
is there to answer it)."""
import os
import signal
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(__file__))
import program_run  # noqa: E402

PROGRAM = sys.argv[1]
WAIT_SECONDS = 120 * program_run.TIMEOUT_SCALE

with tempfile.TemporaryDirectory() as work:
    env = dict(os.environ, PCIDASK_SIM="cards=2 width=64 height=32")
    process = subprocess.Popen([PROGRAM, f"RootFolder={os.path.join(work, 'out')}"], cwd=work, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The help text is printed once the signal handlers are in place; the cards are opened after it.
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(process.stdout.readline() for _ in range(2)),
                              daemon=True)
    reader.start()
    reader.join(WAIT_SECONDS)
    if reader.is_alive():
        process.kill()
        print(f"no first two lines of the help text within {WAIT_SECONDS:.0f} s")
        sys.exit(1)
    first = b"".join(lines)
    process.send_signal(signal.SIGTERM)
    try:
        out, err = process.communicate(timeout=WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        print(f"the run did not end within {WAIT_SECONDS:.0f} s of a signal during start-up")
        sys.exit(1)
    out = (first + out).decode("latin-1")
    problems = []
    if process.returncode != 0:
        problems.append(f"exit code {process.returncode}")
    if "Frame grabber started" in out and "Frame grabber stopped\n" not in out:
        problems.append("started but never stopped")
    if "Press any key to exit" in out:
        problems.append("exit prompt after SIGTERM")
    if problems:
        print("\n".join(problems), "\n", out[-800:])
        sys.exit(1)
print("a signal during start-up stops the run cleanly")
