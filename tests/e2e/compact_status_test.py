"""The status in a window too small for the blocks (tmux, 80 x 24, two cards): a compact table with a row
for every card and data thread whose counters grow, the disk line whole with FilesNotWritten; the full
blocks once the window has grown; ESC stops the run and the final status of every data thread is printed
whole when the table was shown."""
import os
import re
import shlex
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import tmux_session  # noqa: E402
from program_run import TIMEOUT_SCALE  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
failures = []
term = tmux_session.TmuxSession(f"zfg-e2e-{os.getpid()}", failures)
screen, wait_for, values, check = term.screen, term.wait_for, tmux_session.values, term.check
ROW = re.compile(r"^ +(\d+) +(\d+) +(\d+) +(\d+) +(\d+) +(\d+) +(\d+) +(\d+) ?([*]?) *$", re.M)


def rows(shown):
    """{(card, thread): CameraFrames} of the table rows on the screen."""
    return {(int(m[0]), int(m[1])): int(m[3]) for m in ROW.findall(shown)}


def wait_until(condition, seconds, what):
    deadline = time.time() + seconds * TIMEOUT_SCALE
    while time.time() < deadline:
        shown = screen()
        if condition(shown):
            return shown
        time.sleep(0.1)
    failures.append(f"{what} did not show; screen:\n{screen()}")
    return screen()


with tempfile.TemporaryDirectory() as work:
    root = os.path.join(work, "out")
    done = os.path.join(work, "exit-code")
    command = (f"cd {shlex.quote(work)} && PCIDASK_SIM='cards=2 width=128 height=64' "
               f"{shlex.quote(PROGRAM)} RootFolder={shlex.quote(root)}; " + tmux_session.write_exit_code(done))
    term.start(command, width=80, height=24)
    try:
        wait_for("Frame grabber started", seconds=60)
        shown = wait_until(lambda s: len(rows(s)) == 4 and min(rows(s).values()) > 0, 20,
                           "four table rows with frames")
        check("Card Thr   CCD CameraFrames GrabberFrames DroppedFrames DroppedFiles  Errors" in shown,
              "no table header")
        check(sorted(rows(shown)) == [(0, 0), (0, 1), (1, 0), (1, 1)], f"rows {sorted(rows(shown))}")
        shown = wait_until(lambda s: "FilesNotWritten = 0" in s and "TimeLeft = " in s, 20, "the whole disk line")
        check(not any(len(line) > 80 for line in shown.splitlines()), "a line wider than the window")
        before = rows(shown)
        shown = wait_until(lambda s: len(rows(s)) == 4 and all(rows(s)[k] > before[k] for k in before), 20,
                           "growing counters in every row")

        # A window that grows gets the full blocks back: four of them, all counting.
        term.tmux("resize-window", "-t", "main", "-x", "120", "-y", "100")
        shown = wait_until(lambda s: len(values(s, "CameraFrames")) == 4, 20, "four full blocks")
        first = values(shown, "CameraFrames")
        shown = wait_until(lambda s: len(values(s, "CameraFrames")) == 4 and
                           all(b > a for a, b in zip(first, values(s, "CameraFrames"))), 20,
                           "growing counters in the blocks")
        # Small again: the table comes back.
        term.tmux("resize-window", "-t", "main", "-x", "80", "-y", "24")
        wait_until(lambda s: len(rows(s)) == 4, 20, "the table after shrinking")

        term.keys("Escape")
        shown = wait_for("Press any key to exit", seconds=60)
        # The final status after the table: every data thread's block printed whole, under its title.
        term.tmux("resize-window", "-t", "main", "-x", "120", "-y", "200")
        shown = term.tmux("capture-pane", "-p", "-S", "-300", "-t", "main").stdout
        for c in (0, 1):
            for t in (0, 1):
                check(f"Card {c} thread {t}" in shown, f"no final status of card {c} thread {t}")
        check("Frame grabber stopped" in shown, "no 'Frame grabber stopped'")
        term.keys("x")
        code = term.exit_code(done)
        check(code == "0", f"exit code {code}")
    finally:
        term.close()

tmux_session.report(failures, "compact status: table, disk line, switching with the window, final status")
