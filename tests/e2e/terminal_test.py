"""The program in a real terminal (tmux): settings printout, live status blocks whose counters grow, "?"
printing the help below them while they keep updating, an arrow key ignored, ESC stopping the run, and one
key ending the program with exit code 0."""
import os
import shlex
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import tmux_session  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
failures = []
term = tmux_session.TmuxSession(f"zfg-e2e-{os.getpid()}", failures)
screen, wait_for, values, check = term.screen, term.wait_for, tmux_session.values, term.check

with tempfile.TemporaryDirectory() as work:
    root = os.path.join(work, "out")
    command, done = tmux_session.program_command(work, shlex.quote(PROGRAM), root)
    term.start(command)
    try:
        # A start under a sanitizer on a busy machine can take many seconds: a bound, not a timing check.
        shown = wait_for("Frame grabber started", seconds=60)
        check("CardCount        = 1" in shown and f"RootFolder       = {root}" in shown, "settings printout")
        term.counters_grow()

        term.keys("?")
        shown = wait_for("where FileIndex = FrameIndex / FramesPerFile", times=2)
        help_at = shown.rfind("Keyboard commands:")
        block_at = shown.find("CameraFrames")
        check(help_at > block_at >= 0, "help not printed below the status blocks")
        before = values(screen(), "CameraFrames")
        time.sleep(1.0)
        after = values(screen(), "CameraFrames")
        check(len(after) == 2 and all(b > a for a, b in zip(before, after)),
              f"blocks stopped updating after help: {before} -> {after}")

        term.keys("Up")
        time.sleep(0.5)
        check("Frame grabber stopped" not in screen(), "an arrow key stopped the run")
        check("\x1b" not in screen() and "[A" not in screen(), "escape garbage on screen")

        term.keys("Escape")
        term.finish_run("x", done, root)
    finally:
        term.close()

tmux_session.report(failures, "terminal run: status screen, help, keys and exit as expected")
