"""The terminal is left as it was found on every way a process can end that runs code, and handed back
while the process is stopped: a probe (the platform layer's keyboard and signals alone) and the program
run on a pseudo-terminal that is their controlling terminal; after each end the terminal must again echo,
read lines and keep XON/XOFF, and the process must have ended by the signal that ended it."""
import fcntl
import os
import signal
import subprocess
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_run import TIMEOUT_SCALE, wait_until  # noqa: E402

PROBE = os.path.abspath(sys.argv[1])
PROGRAM = os.path.abspath(sys.argv[2])
LINE_MODE = ("ECHO", "ICANON")
failures = []


def modes(fd):
    attrs = termios.tcgetattr(fd)
    lflag, iflag = attrs[3], attrs[0]
    on = {name for name in LINE_MODE if lflag & getattr(termios, name)}
    if iflag & termios.IXON:
        on.add("IXON")
    return on


class Run:
    """A process on a fresh pseudo-terminal, run as a job-control shell runs a job: a session leader owns
    the terminal and starts the process in a process group of its own in the foreground (so Ctrl-Z can
    stop it); the leader ends with the job's exit code, or 128 + the signal that ended it. The output is
    collected."""

    def __init__(self, command, cwd, env):
        self.master, self.slave = os.openpty()
        self.output = b""
        self.found = modes(self.slave)
        pid_read, pid_write = os.pipe()
        self.leader = os.fork()
        if self.leader == 0:
            try:
                os.close(pid_read)
                os.setsid()
                fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
                job = os.fork()
                if job == 0:
                    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
                    os.setpgid(0, 0)
                    os.tcsetpgrp(self.slave, os.getpid())
                    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
                    for fd in (0, 1, 2):
                        os.dup2(self.slave, fd)
                    os.chdir(cwd)
                    os.execve(command[0], command, env)
                os.write(pid_write, str(job).encode())
                os.close(pid_write)
                while True:
                    _, status = os.waitpid(job, 0)
                    if os.WIFSIGNALED(status):
                        os._exit(128 + os.WTERMSIG(status))
                    if os.WIFEXITED(status):
                        os._exit(os.WEXITSTATUS(status))
            finally:
                os._exit(127)
        os.close(pid_write)
        self.pid = int(os.read(pid_read, 64) or b"0")
        os.close(pid_read)
        self.code = None
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def send_signal(self, sig):
        os.kill(self.pid, sig)

    def read(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.output += chunk

    def wait_for(self, text, seconds=60):
        deadline = time.time() + seconds * TIMEOUT_SCALE
        while time.time() < deadline:
            if text in self.output:
                return True
            time.sleep(0.05)
        return False

    def state(self):
        return open(f"/proc/{self.pid}/stat").read().rsplit(")", 1)[1].split()[0]

    def end(self, seconds=60):
        """The job's end: its exit code, or minus the signal that ended it; None when it did not end."""
        deadline = time.time() + seconds * TIMEOUT_SCALE
        while time.time() < deadline:
            pid, status = os.waitpid(self.leader, os.WNOHANG)
            if pid != 0:
                code = os.WEXITSTATUS(status)
                self.code = code if code < 128 else 128 - code
                return self.code
            time.sleep(0.05)
        return None

    def close(self):
        if self.code is None:
            for pid in (self.pid, self.leader):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            os.waitpid(self.leader, 0)
        os.close(self.slave)
        os.close(self.master)


def check(condition, text):
    if not condition:
        failures.append(text)


work = os.path.abspath(os.environ.get("TMPDIR", "/tmp"))
env = dict(os.environ, PCIDASK_SIM="cards=1 width=64 height=32")

# How each run ends: (label, command, text that says it is running, signal sent then, expected end code).
program = [PROGRAM, f"RootFolder={os.path.join(work, f'zfg-terminal-restore-{os.getpid()}')}"]
CASES = [
    ("abort()", [PROBE, "abort"], b"ready", None, -signal.SIGABRT),
    ("exception escaping a thread", [PROBE, "terminate"], b"ready", None, -signal.SIGABRT),
    ("SIGQUIT", [PROBE, "wait"], b"ready", signal.SIGQUIT, -signal.SIGQUIT),
    ("SIGSEGV", [PROBE, "wait"], b"ready", signal.SIGSEGV, -signal.SIGSEGV),
    ("SIGUSR1", [PROBE, "wait"], b"ready", signal.SIGUSR1, -signal.SIGUSR1),
    ("program, SIGQUIT", program, b"Frame grabber started", signal.SIGQUIT, -signal.SIGQUIT),
    ("program, SIGTERM", program, b"Frame grabber started", signal.SIGTERM, 0),
]
# A sanitizer build's own handler takes the fault signals (it reports and ends the process its own way).
with open(PROBE, "rb") as probe_binary:
    PROBE_BYTES = probe_binary.read()
SANITIZED = any(name in PROBE_BYTES for name in (b"__asan_init", b"__tsan_init"))
if SANITIZED:
    CASES = [case for case in CASES if case[3] != signal.SIGSEGV]

for label, command, running, sig, expected in CASES:
    subprocess.run(["rm", "-rf", program[1].split("=", 1)[1]])
    run = Run(command, work, env)
    try:
        check(run.found >= {"ECHO", "ICANON", "IXON"}, f"{label}: the fresh terminal is not in line mode")
        if not run.wait_for(running):
            failures.append(f"{label}: never running; output {run.output[-400:]!r}")
        else:
            if sig is not None:
                # The signal comes once the terminal is raw: its restore is what the case checks.
                wait_until(lambda: not modes(run.slave) & {"ECHO", "ICANON", "IXON"}, 10, poll=0.05)
                run.send_signal(sig)
            code = run.end()
            check(code == expected, f"{label}: ended with {code}, expected {expected}")
            check(modes(run.slave) == run.found, f"{label}: terminal left with {sorted(modes(run.slave))}, "
                                                 f"found with {sorted(run.found)}")
    finally:
        run.close()

# Stopped (SIGTSTP, as Ctrl-Z sends it): the terminal is handed back while stopped, raw again after SIGCONT.
run = Run([PROBE, "wait"], work, env)
try:
    if run.wait_for(b"ready"):
        wait_until(lambda: not modes(run.slave) & {"ECHO", "ICANON", "IXON"}, 10, poll=0.05)
        check(not modes(run.slave) & {"ECHO", "ICANON", "IXON"}, f"raw mode not entered: {modes(run.slave)}")
        run.send_signal(signal.SIGTSTP)
        deadline = time.time() + 10 * TIMEOUT_SCALE
        while run.state() != "T" and time.time() < deadline:
            time.sleep(0.05)
        check(run.state() == "T", "SIGTSTP did not stop the process")
        check(modes(run.slave) == run.found, f"stopped with the terminal in {sorted(modes(run.slave))}")
        run.send_signal(signal.SIGCONT)
        deadline = time.time() + 10 * TIMEOUT_SCALE
        while modes(run.slave) and time.time() < deadline:
            time.sleep(0.05)
        check(run.state() != "T", "SIGCONT did not continue the process")
        check(not modes(run.slave), f"continued with the terminal in {sorted(modes(run.slave))}, not raw")
        # A second stop and continue works the same.
        run.send_signal(signal.SIGTSTP)
        deadline = time.time() + 10 * TIMEOUT_SCALE
        while run.state() != "T" and time.time() < deadline:
            time.sleep(0.05)
        check(modes(run.slave) == run.found, "second stop: terminal not handed back")
        run.send_signal(signal.SIGCONT)
        deadline = time.time() + 10 * TIMEOUT_SCALE
        while modes(run.slave) and time.time() < deadline:
            time.sleep(0.05)
        check(not modes(run.slave), "second continue: not raw")
        run.send_signal(signal.SIGQUIT)
        run.end()
        check(modes(run.slave) == run.found, "terminal not restored at the end after a stop")
    else:
        failures.append("probe never ready")
finally:
    run.close()
subprocess.run(["rm", "-rf", program[1].split("=", 1)[1]])

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("terminal restored after every end and handed back while stopped")
