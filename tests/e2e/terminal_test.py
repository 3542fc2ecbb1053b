"""The program in a real terminal (tmux): settings printout, live status blocks whose counters grow, "?"
printing the help below them while they keep updating, an arrow key ignored, ESC stopping the run, and one
key ending the program with exit code 0."""
import os
import shlex
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import tmux_session  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
failures = []
term = tmux_session.TmuxSession(f"zfg-e2e-{os.getpid()}", failures)
screen, wait_for, values, check = term.screen, term.wait_for, tmux_session.values, term.check
HELP_END = "where FileIndex = FrameIndex / FramesPerFile"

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
        shown = wait_for(HELP_END, times=2)
        help_at = shown.rfind("Keyboard commands:")
        block_at = shown.find("CameraFrames")
        check(help_at > block_at >= 0, "help not printed below the status blocks")
        term.counters_grow("after the help")

        # The arrow key, then "?": once the help shows once more, the program has read the arrow key too.
        helps = term.history().count(HELP_END)
        term.keys("Up")
        term.keys("?")
        tmux_session.wait_until(lambda: term.history().count(HELP_END) > helps, 20)
        shown = term.history()
        check(shown.count(HELP_END) > helps, "no help after an arrow key and '?': the arrow key ended the run?")
        check("Frame grabber stopped" not in shown, "an arrow key stopped the run")
        check("\x1b" not in shown and "[A" not in shown, "escape garbage on screen")

        term.keys("Escape")
        term.finish_run("x", done, root)
    finally:
        term.close()

tmux_session.report(failures, "terminal run: status screen, help, keys and exit as expected")
