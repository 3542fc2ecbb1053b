"""The .exe in a console under wine (wine gives it one inside a tmux terminal): the status blocks are
rewritten in place with WriteConsoleOutputCharacterA and their counters grow, Ctrl-C stops the run like
ESC through SetConsoleCtrlHandler, a second Ctrl-C at the exit prompt ends the program with exit code 0,
and the FITS files are written. Keys are not sent: wine's console does not pass them to _kbhit."""
import os
import shlex
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import tmux_session  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
EMULATOR = " ".join(shlex.quote(w) for w in os.environ.get("ZFG_EMULATOR", "wine").split())
failures = []
term = tmux_session.TmuxSession(f"zfg-windows-{os.getpid()}", failures)
screen, values = term.screen, tmux_session.values


def wait_for(text, times=1):
    return term.wait_for(text, seconds=60, times=times)  # wine starts slowly


def check(condition, text):
    if not condition:
        failures.append(text)


with tempfile.TemporaryDirectory() as work:
    root = os.path.join(work, "out")
    done = os.path.join(work, "exit-code")
    env = " ".join(f"{k}={shlex.quote(os.environ[k])}" for k in ("WINEPREFIX", "WINEDEBUG") if k in os.environ)
    command = (f"cd {shlex.quote(work)} && {env} PCIDASK_SIM='cards=1 width=128 height=64' "
               f"{EMULATOR} {shlex.quote(PROGRAM)} RootFolder={shlex.quote(root)}; " +
               tmux_session.write_exit_code(done))
    term.start(command)
    try:
        wait_for("Frame grabber started")
        wait_for("FrameProcessingErrors", times=2)
        time.sleep(1.0)
        first = values(screen(), "CameraFrames")
        time.sleep(1.5)
        shown = screen()
        second = values(shown, "CameraFrames")
        check(len(first) == 2 and len(second) == 2, f"two status blocks in place expected: {first} {second}")
        check(all(b > a > 0 for a, b in zip(first, second)), f"counters did not grow: {first} -> {second}")
        check(len(values(shown, "CCDNumber")) == 2, "the status blocks were printed again instead of rewritten")

        term.keys("C-c")
        shown = wait_for("Press any key to exit")
        check("Frame grabber stopped" in shown, "no 'Frame grabber stopped' after Ctrl-C")
        term.keys("C-c")
        code = term.exit_code(done, seconds=30)
        check(code == "0", f"exit code {code}")
        check(tmux_session.fits_files(root), "no FITS file written")
    finally:
        term.close()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("console run under wine: status blocks in place, Ctrl-C stops, exit code 0")
