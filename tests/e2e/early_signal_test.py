"""A stop signal that arrives during start-up is not lost: the run stops as soon as it has started, every
card is stopped and closed, and the program ends with exit code 0 without an exit prompt (SIGTERM: nobody
is there to answer it)."""
import os
import signal
import subprocess
import sys
import tempfile

PROGRAM = sys.argv[1]

with tempfile.TemporaryDirectory() as work:
    env = dict(os.environ, PCIDASK_SIM="cards=2 width=64 height=32")
    process = subprocess.Popen([PROGRAM, f"RootFolder={os.path.join(work, 'out')}"], cwd=work, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The help text is printed once the signal handlers are in place; the cards are opened after it.
    first = process.stdout.readline() + process.stdout.readline()
    process.send_signal(signal.SIGTERM)
    try:
        out, err = process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        process.kill()
        print("the run did not stop after a signal during start-up")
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
