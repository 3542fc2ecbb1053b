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
screen, wait_for, values = term.screen, term.wait_for, tmux_session.values


def check(condition, text):
    if not condition:
        failures.append(text)


with tempfile.TemporaryDirectory() as work:
    root = os.path.join(work, "out")
    done = os.path.join(work, "exit-code")
    command = (f"cd {shlex.quote(work)} && PCIDASK_SIM='cards=1 width=128 height=64' "
               f"{shlex.quote(PROGRAM)} RootFolder={shlex.quote(root)}; " +
               tmux_session.write_exit_code(done))
    term.start(command)
    try:
        shown = wait_for("Frame grabber started")
        check("CardCount        = 1" in shown and f"RootFolder       = {root}" in shown, "settings printout")
        time.sleep(1.0)
        first = values(screen(), "CameraFrames")
        time.sleep(1.0)
        second = values(screen(), "CameraFrames")
        check(len(first) == 2 and len(second) == 2, f"two status blocks expected: {first} {second}")
        check(all(b > a > 0 for a, b in zip(first, second)), f"counters did not grow: {first} -> {second}")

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
        shown = wait_for("Press any key to exit")
        check("Frame grabber stopped" in shown, "no 'Frame grabber stopped'")
        term.keys("x")
        code = term.exit_code(done)
        check(code == "0", f"exit code {code}")
        check(tmux_session.fits_files(root), "no FITS file written")
    finally:
        term.close()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("terminal run: status screen, help, keys and exit as expected")
