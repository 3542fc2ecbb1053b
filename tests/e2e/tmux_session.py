"""A program in a terminal: a tmux server of its own (so the session runs with this process's environment,
whatever other tmux servers run), screen captures, waiting for a text, and the status values shown."""
import os
import re
import shlex
import subprocess
import time


class TmuxSession:
    def __init__(self, socket, failures):
        self.socket = socket
        self.failures = failures

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True, timeout=10)

    def start(self, command, width=120, height=100):
        self.tmux("new-session", "-d", "-s", "main", "-x", str(width), "-y", str(height), "bash", "-c", command)

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "main", *keys)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "main").stdout

    def wait_for(self, text, seconds=20, times=1):
        """The screen once text shows on it `times` times; a failure is recorded when it never does."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            shown = self.screen()
            if shown.count(text) >= times:
                return shown
            time.sleep(0.1)
        self.failures.append(f"'{text}' did not appear; screen:\n{self.screen()}")
        return self.screen()

    def exit_code(self, done, seconds=20):
        """The exit code the session's command wrote to the file `done` ("none" when it never came)."""
        deadline = time.time() + seconds
        while not os.path.exists(done) and time.time() < deadline:
            time.sleep(0.1)
        return open(done).read().strip() if os.path.exists(done) else "none"

    def close(self):
        self.tmux("kill-server")


def write_exit_code(done):
    """Shell text that stores the exit code of the command before it in `done`: written under another name
    and renamed, so the file never appears empty."""
    q = shlex.quote(done)
    return f"echo $? > {q}.part && mv {q}.part {q}"


def fits_files(root):
    return [f for f in (os.listdir(root) if os.path.isdir(root) else []) if f.endswith(".fits")]


def values(shown, label):
    """The values of every status line `label = n` on the screen, top to bottom."""
    return [int(v) for v in re.findall(rf"^{label} += (-?\d+)", shown, re.M)]
