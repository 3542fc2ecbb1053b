"""The .exe in a console under wine (wine gives it one inside a tmux terminal): the status blocks are
rewritten in place with WriteConsoleOutputCharacterA and their counters grow, Ctrl-C stops the run like
ESC through SetConsoleCtrlHandler, a second Ctrl-C at the exit prompt ends the program with exit code 0,
and the FITS files are written. Keys are written into the console by console_keys_test.py."""
import os
import shlex
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import tmux_session  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
EMULATOR = " ".join(shlex.quote(w) for w in os.environ.get("ZFG_EMULATOR", "wine").split())
failures = []
term = tmux_session.TmuxSession(f"zfg-windows-{os.getpid()}", failures)
screen, values, check = term.screen, tmux_session.values, term.check


def wait_for(text, times=1):
    return term.wait_for(text, seconds=60, times=times)  # wine starts slowly


with tempfile.TemporaryDirectory() as work:
    root = os.path.join(work, "out")
    env = " ".join(f"{k}={shlex.quote(os.environ[k])}" for k in ("WINEPREFIX", "WINEDEBUG") if k in os.environ)
    command, done = tmux_session.program_command(work, f"{EMULATOR} {shlex.quote(PROGRAM)}", root, prefix=env)
    term.start(command)
    try:
        wait_for("Frame grabber started")
        wait_for("FrameProcessingErrors", times=2)
        shown = term.counters_grow(seconds=60)
        check(len(values(shown, "CCDNumber")) == 2, "the status blocks were printed again instead of rewritten")

        term.keys("C-c")
        term.finish_run("C-c", done, root, seconds=60)  # wine ends slowly too
    finally:
        term.close()

tmux_session.report(failures, "console run under wine: status blocks in place, Ctrl-C stops, exit code 0")
