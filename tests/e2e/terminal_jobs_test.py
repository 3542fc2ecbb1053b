"""The program under a job-control shell in a real terminal (tmux): Ctrl-Z then `fg` brings it back in raw
mode without echo, with the status blocks drawn afresh, so ESC alone (no Enter) still stops the run;
Ctrl-S does not freeze it (no XON/XOFF flow control); after the help text and a narrower window the status
lines are drawn where they are shown, never over the help text."""
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tmux_session  # noqa: E402
from program_run import TIMEOUT_SCALE, wait_until  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
SESSION = f"zfg-jobs-{os.getpid()}"
LABELS = ("CCDNumber", "FrameNumber", "CameraFrames", "GrabberFrames", "DroppedFrames", "DroppedFiles",
          "DataClockCount", "BadCCDNumbers", "BadFrameNumbers", "NonZeroStartLineNumbers",
          "NonConsecutiveLineNumbers", "BadLineLengths", "BadFrameSizes", "FrameProcessingErrors")
failures = []


def tmux(*args):
    return subprocess.run(["tmux", *args], capture_output=True, text=True, timeout=10)


def screen():
    return tmux("capture-pane", "-p", "-t", SESSION).stdout


def wait_for(condition, what, seconds=30):
    deadline = time.time() + seconds * TIMEOUT_SCALE
    while time.time() < deadline:
        shown = screen()
        if condition(shown):
            return True
        time.sleep(0.1)
    failures.append(f"{what}; screen:\n{screen()}")
    return False


def last_camera_frames(shown):
    values = re.findall(r"^CameraFrames += (\d+)", shown, re.M)
    return int(values[-1]) if values else -1


def check(condition, text):
    if not condition:
        failures.append(text)


def keeps_counting(what):
    """Waits for the last status block to count frames and then to count on (bounded, scaled)."""
    tmux_session.counters_grow(screen, failures, f"{what}: the status blocks stopped updating", blocks=1,
                               last=True, seconds=10)


def status_lines_whole(shown):
    """The status lines on the screen that are not whole lines of their own (written over other text)."""
    return [line for line in shown.splitlines() for label in LABELS
            if re.search(rf"\b{label} += ", line) and not re.fullmatch(rf"{label} += -?\d+ *", line)]


def program_running():
    """Whether a process with this run's root folder on its command line is still there."""
    marker = f"RootFolder={root}".encode()
    for pid in (p for p in os.listdir("/proc") if p.isdigit()):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if marker in f.read():
                    return True
        except OSError:
            pass
    return False


with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as work:
    root = os.path.join(work, "out")
    tmux("new-session", "-d", "-s", SESSION, "-x", "120", "-y", "80",
         "env", "PS1=$ ", "bash", "--norc", "--noprofile", "-i")
    try:
        tmux("send-keys", "-t", SESSION,
             f"cd {shlex.quote(work)} && PCIDASK_SIM='cards=1 width=128 height=64' "
             f"{shlex.quote(PROGRAM)} RootFolder={shlex.quote(root)}", "Enter")
        if wait_for(lambda s: "Frame grabber started" in s, "never started", 60):
            keeps_counting("after the start")

            # Ctrl-Z, then fg: raw mode again, the blocks drawn afresh below the shell's lines.
            tmux("send-keys", "-t", SESSION, "C-z")
            wait_for(lambda s: "Stopped" in s, "Ctrl-Z did not stop the program")
            blocks = screen().count("CameraFrames")
            tmux("send-keys", "-t", SESSION, "fg", "Enter")
            wait_for(lambda s: s.count("CameraFrames") > blocks, "the blocks were not drawn again after fg")
            keeps_counting("after fg")
            # An echo would show at once, before the status lines drawn after the keys.
            tmux("send-keys", "-t", SESSION, "qwz")
            keeps_counting("after keys")
            check("qwz" not in screen(), "keys echoed after fg")

            # Ctrl-S: no flow control, the blocks keep updating.
            tmux("send-keys", "-t", SESSION, "C-s")
            keeps_counting("after Ctrl-S")

            # The help, then a narrower window: every status line shown whole, in its own row.
            tmux("send-keys", "-t", SESSION, "?")
            wait_for(lambda s: "where FileIndex" in s.split("Stopped")[-1], "no help after '?'")
            tmux("resize-window", "-t", SESSION, "-x", "60")
            keeps_counting("after the window narrowed")
            wait_until(lambda: not status_lines_whole(screen()), 10)
            for line in status_lines_whole(screen()):
                failures.append(f"status line written over other text: {line!r}")

            # ESC alone stops the run; one key ends the program with code 0.
            tmux("send-keys", "-t", SESSION, "Escape")
            wait_for(lambda s: "Press any key to exit" in s, "ESC did not stop the run after Ctrl-Z and fg")
            tmux("send-keys", "-t", SESSION, "x")
            wait_for(lambda s: s.rstrip().endswith("$"), "no shell prompt after the key at the exit prompt")
            tmux("send-keys", "-t", SESSION, "echo exit-code=$?", "Enter")
            wait_for(lambda s: "exit-code=0" in s, "no exit code 0")
    finally:
        tmux("kill-session", "-t", SESSION)
        # A program still running ends on the hang-up before its folder is removed.
        wait_until(lambda: not program_running(), 10)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("Ctrl-Z and fg, Ctrl-S and a narrower window: the run stays usable and the screen correct")
