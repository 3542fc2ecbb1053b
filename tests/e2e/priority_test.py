"""Thread priorities follow the nice value the program was started with: under `nice -n 19` every thread
stays at 19; from 0 or -3 (root) the card's input and dispatch threads run 10 below the start value, its
workers, the file writers and the file syncer 5 below, the monitor's server 5 above (at most 19, also under
`nice -n 19`), and every other thread of the program at the start value. The start
values are absolute: the test may itself run under `nice -n 10`, and each run is started with the offset
from the test's own value that gives the wanted start."""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import program_run  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
OFFSETS = {"card input": -10, "card dispatch": -10, "card worker": -5, "zfg-writer": -5, "zfg-syncer": -5}
# Threads below the start value, whatever it is.
LOWER = {"zfg-monitor": 5}
failures = []


def thread_nice_values(pid):
    """{thread id: (name, nice)} from /proc/PID/task/*/stat (nice is field 19)."""
    values = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            stat = open(f"/proc/{pid}/task/{tid}/stat").read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        values[tid] = (name, int(fields[16]))
    return values


def expected(name, start):
    if name in LOWER:
        return min(19, start + LOWER[name])
    if start > 0:
        return start
    return max(-20, start + OFFSETS.get(name, 0))


def wait_started(process):
    """True once the run prints "Frame grabber started", False when it ends first or after the limit."""
    started = threading.Event()

    def read():
        for line in iter(process.stdout.readline, b""):
            if b"Frame grabber started" in line:
                started.set()
                break

    threading.Thread(target=read, daemon=True).start()
    print(f'waiting up to {120 * program_run.TIMEOUT_SCALE:.0f} s for "Frame grabber started"', flush=True)
    started.wait(120 * program_run.TIMEOUT_SCALE)
    return started.is_set()


# Raising a nice value needs no right, lowering one needs root (CAP_SYS_NICE).
own = os.nice(0)
starts = [19, 0, -3] if os.geteuid() == 0 else [19]
for start in starts:
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, PCIDASK_SIM="cards=1 width=64 height=32")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        process = subprocess.Popen(["nice", "-n", str(start - own), PROGRAM, f"RootFolder={os.path.join(work, 'out')}",
                                    f"MonitorPort={port}"],
                                   cwd=work, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        try:
            if not wait_started(process):
                failures.append(f"nice {start}: no \"Frame grabber started\" within "
                                f"{120 * program_run.TIMEOUT_SCALE:.0f} s (exit code {process.poll()})")
                continue
            # The threads set their priority as they begin to run, and the syncer begins with the first
            # file: look again until every thread is there at its value, or the limit says what was not.
            limit = time.monotonic() + 20 * program_run.TIMEOUT_SCALE
            while True:
                values = thread_nice_values(process.pid)
                names = sorted(name for name, _ in values.values())
                found = [f"nice {start}: no thread '{wanted}' among {names}" for wanted in list(OFFSETS) + list(LOWER)
                         if wanted not in names]
                for tid, (name, nice) in sorted(values.items()):
                    # The simulator's threads stand in for the cards' hardware; they inherit the value of
                    # the card thread that starts them, and only the started-lower case binds them.
                    if name.startswith("sim ") and start <= 0:
                        continue
                    if nice != expected(name, start):
                        found.append(f"nice {start}: thread {tid} '{name}' at {nice}, "
                                     f"expected {expected(name, start)}")
                if not found or time.monotonic() > limit:
                    break
                time.sleep(0.2)
            failures.extend(found)
        finally:
            try:
                process.stdin.write(b"\x1bx")
                process.stdin.close()
            except OSError:
                pass
            try:
                process.wait(timeout=120 * program_run.TIMEOUT_SCALE)
            except subprocess.TimeoutExpired:
                process.kill()
                failures.append(f"nice {start}: the run did not end after ESC")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"thread priorities relative to the start nice value as expected for {starts}")
