"""A program in a terminal: a tmux server of its own (so the session runs with this process's environment,
whatever other tmux servers run), screen captures, waiting for a text, and the status values shown."""
import os
import re
import shlex
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_run import TIMEOUT_SCALE, wait_until  # noqa: E402


class TmuxSession:
    def __init__(self, socket, failures):
        self.socket = socket
        self.failures = failures

    def check(self, condition, text):
        if not condition:
            self.failures.append(text)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True, timeout=10)

    def start(self, command, width=120, height=100):
        self.tmux("new-session", "-d", "-s", "main", "-x", str(width), "-y", str(height), "bash", "-c", command)

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "main", *keys)

    def screen(self):
        """The screen, lines the terminal wrapped joined again (a long path wraps in a deep folder)."""
        return self.tmux("capture-pane", "-p", "-J", "-t", "main").stdout

    def history(self):
        """The screen with every line scrolled off above it."""
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "main").stdout

    def wait_for(self, text, seconds=20, times=1):
        """The screen once text shows on it `times` times; a failure is recorded when it never does."""
        deadline = time.time() + seconds * TIMEOUT_SCALE
        while time.time() < deadline:
            shown = self.screen()
            if shown.count(text) >= times:
                return shown
            time.sleep(0.1)
        self.failures.append(f"'{text}' did not appear; screen:\n{self.screen()}")
        return self.screen()

    def exit_code(self, done, seconds=20):
        """The exit code the session's command wrote to the file `done` ("none" when it never came)."""
        deadline = time.time() + seconds * TIMEOUT_SCALE
        while not os.path.exists(done) and time.time() < deadline:
            time.sleep(0.1)
        return open(done).read().strip() if os.path.exists(done) else "none"

    def close(self):
        self.tmux("kill-server")

    def counters_grow(self, label="the run", seconds=20):
        """Waits for the two status blocks to count frames and then to count on (counters_grow below);
        returns the last screen."""
        return counters_grow(self.screen, self.failures, label, seconds=seconds)

    def finish_run(self, exit_key, done, root, seconds=20):
        """After the run was told to stop: the exit prompt with "Frame grabber stopped" above it, then
        `exit_key` ends the program with exit code 0 and the run left FITS files in root."""
        shown = self.wait_for("Press any key to exit", seconds=seconds)
        self.check("Frame grabber stopped" in shown, "no 'Frame grabber stopped'")
        self.keys(exit_key)
        code = self.exit_code(done, seconds=seconds)
        self.check(code == "0", f"exit code {code}")
        self.check(fits_files(root), "no FITS file written")


def program_command(work, program, root, prefix=""):
    """Shell text that runs `program` (a shell word list, quoted by the caller) in work on one simulated
    card of 128x64 frames, writing under root, and stores its exit code; returns it with the exit-code file.
    prefix comes before the program (environment settings, an emulator)."""
    done = os.path.join(work, "exit-code")
    command = (f"cd {shlex.quote(work)} && {prefix} PCIDASK_SIM='cards=1 width=128 height=64' "
               f"{program} RootFolder={shlex.quote(root)}; " + write_exit_code(done))
    return command, done


def report(failures, success):
    """Ends the test script: the failures and exit status 1, or the success line."""
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print(success)


def write_exit_code(done):
    """Shell text that stores the exit code of the command before it in `done`: written under another name
    and renamed, so the file never appears empty."""
    q = shlex.quote(done)
    return f"echo $? > {q}.part && mv {q}.part {q}"


def fits_files(root):
    return [f for f in (os.listdir(root) if os.path.isdir(root) else []) if f.endswith(".fits")]


def counters_grow(screen, failures, label, blocks=2, last=False, seconds=20):
    """Waits until the screen (screen() gives it) shows `blocks` status blocks, or with `last` has them as
    its last ones, with CameraFrames above 0, then until each of them has counted on past that first look.
    Records a failure naming label when either does not come within seconds (times TIMEOUT_SCALE), as on a
    screen looked at before the first frame. Returns the last screen."""
    seen = {"shown": "", "counters": []}

    def look(condition):
        seen["shown"] = screen()
        found = values(seen["shown"], "CameraFrames")
        seen["counters"] = found[-blocks:] if last else found
        return len(seen["counters"]) == blocks and condition(seen["counters"])

    if not wait_until(lambda: look(lambda counters: all(c > 0 for c in counters)), seconds):
        failures.append(f"{label}: no {blocks} status blocks counting frames within {seconds} s: "
                        f"{seen['counters']}")
        return seen["shown"]
    first = seen["counters"]
    if not wait_until(lambda: look(lambda counters: all(b > a for a, b in zip(first, counters))), seconds):
        failures.append(f"{label}: the status blocks did not count on within {seconds} s: {first} -> "
                        f"{seen['counters']}")
    return seen["shown"]


def values(shown, label):
    """The values of every status line `label = n` on the screen, top to bottom."""
    return [int(v) for v in re.findall(rf"^{label} += (-?\d+)", shown, re.M)]
