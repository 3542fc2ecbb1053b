"""Keys and the console's width for the .exe under wine: zfg_console_driver (wine inside tmux, so that the
console is real) starts the program on its console and writes key presses into the console's input
(WriteConsoleInputW), as a user's keyboard does.
- The folder question: a "y" pressed before the program started (typed ahead) and input records that are no
  key press (key releases, focus, mouse, window size) neither answer it nor keep the program busy (its
  processor time grows by a trace while it waits), and "y" pressed after it empties the folder.
- During the run: "h" prints the help again below the blocks, which keep counting; ESC stops the run (sent
  as the key code without a character, as wine's console in a terminal sends it).
- A wider console buffer: the blocks are laid out afresh below the help and keep counting there.
- The exit prompt: it waits for a key without using the processor, and one key ends the program with exit
  code 0.

Usage: console_keys_test.py PROGRAM DRIVER"""
import os
import shlex
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import tmux_session  # noqa: E402
from program_run import TIMEOUT_SCALE  # noqa: E402

PROGRAM, DRIVER = (os.path.abspath(p) for p in sys.argv[1:3])
EMULATOR = " ".join(shlex.quote(w) for w in os.environ.get("ZFG_EMULATOR", "wine").split())
HELP_TITLE = "ZarnoFrameGrabber: command line arguments"
# A program waiting for a key wakes about ten times a second: under wine it used 20 ms of processor time in
# 2 s, where one that kept finding the input that is no key used 430 to 650 ms (the rest went to wineserver).
IDLE_SECONDS = 2.0
IDLE_CPU_MS = 150
failures = []


def windows_path(path):
    """The path as the program under wine names it (wine's drive Z: is the Linux root)."""
    return "Z:" + path.replace("/", "\\")


class Console:
    """The driver's command and answer files (see tests/windows/console_driver.cpp)."""

    def __init__(self, work):
        self.commands = os.path.join(work, "commands")
        self.answers = os.path.join(work, "answers")
        self.number = 0
        open(self.commands, "w").close()

    def wait_answer(self, text, seconds):
        """The answers once a line equal to text is among them; None after `seconds` (times TIMEOUT_SCALE;
        wine starts slowly)."""
        deadline = time.time() + seconds * TIMEOUT_SCALE
        while time.time() < deadline:
            lines = open(self.answers).read().splitlines() if os.path.exists(self.answers) else []
            if text in lines:
                return lines
            time.sleep(0.05)
        return None

    def run(self, command, seconds=20):
        """Runs one command; its answer lines (without the "done" line), [] when it never finished."""
        self.number += 1
        with open(self.commands, "a") as f:
            f.write(f"{self.number} {command}\n")
        lines = self.wait_answer(f"{self.number} done", seconds)
        if lines is None:
            failures.append(f"the driver did not finish '{command}' within {seconds} s")
            return []
        end = lines.index(f"{self.number} done")
        start = max((i for i in range(end) if lines[i].endswith(" done")), default=-1) + 1
        return [line for line in lines[start:end] if line != "started"]

    def screen(self):
        return "\n".join(line[2:] for line in self.run("screen") if line.startswith("| "))

    def wait_screen(self, text, times=1, seconds=60):
        """The screen once text shows on it `times` times; a failure is recorded when it does not within
        `seconds` (times TIMEOUT_SCALE)."""
        deadline = time.time() + seconds * TIMEOUT_SCALE
        shown = ""
        while time.time() < deadline:
            shown = self.screen()
            if shown.count(text) >= times:
                return shown
            time.sleep(0.2)
        failures.append(f"'{text}' not shown {times} time(s) within {seconds} s; screen:\n{shown[-3000:]}")
        return shown

    def idle_cpu(self, program, label):
        """Queues input records that are no key press, then checks that the waiting program used no more
        than a trace of processor time over IDLE_SECONDS and still waits."""
        before = program.cpu_ms()
        check(self.run("noise 40") == ["written"], f"{label}: the input records were not written")
        time.sleep(IDLE_SECONDS)
        after = program.cpu_ms()
        check(after is not None, f"{label}: the program ended on input that is no key")
        if before is not None and after is not None:
            check(after - before <= IDLE_CPU_MS,
                  f"{label}: {after - before} ms of processor time while waiting {IDLE_SECONDS} s for a key")


class Program:
    """The program's own Linux process under wine, found by a text of its command line; its processor time
    comes from /proc (wine's GetProcessTimes does not give another process's times)."""

    def __init__(self, marker):
        self.marker = marker.encode()
        self.pid = None

    def find(self, seconds=60):
        deadline = time.time() + seconds * TIMEOUT_SCALE
        while self.pid is None and time.time() < deadline:
            for pid in (p for p in os.listdir("/proc") if p.isdigit()):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        line = f.read()
                except OSError:
                    continue
                if self.marker in line and b"zfg_console_driver" not in line:
                    self.pid = pid
            time.sleep(0.1)
        check(self.pid is not None, f"no process with {self.marker!r} in its command line")

    def cpu_ms(self):
        """User and system time so far in milliseconds; None when the process is gone or unknown."""
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, TypeError):
            return None
        return (int(fields[11]) + int(fields[12])) * 1000 // os.sysconf("SC_CLK_TCK")


def check(condition, text):
    if not condition:
        failures.append(text)


def counters_grow(console, label):
    """Waits until the last two status blocks count frames, then until both count on (60 s each: wine)."""
    tmux_session.counters_grow(console.screen, failures, label, blocks=2, last=True, seconds=60)


with tempfile.TemporaryDirectory() as work:
    root = os.path.join(work, "out")
    os.mkdir(root)
    with open(os.path.join(root, "old.fits"), "w") as f:
        f.write("data")
    console = Console(work)
    env = " ".join(f"{k}={shlex.quote(os.environ[k])}" for k in ("WINEPREFIX", "WINEDEBUG") if k in os.environ)
    command = (f"cd {shlex.quote(work)} && {env} ZFG_KEYS_BEFORE_START=y PCIDASK_SIM='default width=128 height=64' "
               f"{EMULATOR} "
               f"{shlex.quote(DRIVER)} commands answers {shlex.quote(windows_path(PROGRAM))} "
               f"RootFolder={shlex.quote(root)}")
    term = tmux_session.TmuxSession(f"zfg-keys-{os.getpid()}", failures)
    term.start(command)
    try:
        started = console.wait_answer("started", 60)
        check(started is not None, f"the driver did not start the program: {started}")
        program = Program(f"RootFolder={root}")
        if started is not None:
            program.find()
            shown = console.wait_screen("OK to replace existing folder")
            console.idle_cpu(program, "the folder question")
            shown = console.screen()
            check("Frame grabber" not in shown and "kept as it is" not in shown,
                  f"a key typed ahead or input that is no key answered the folder question:\n{shown[-800:]}")
            console.run("key y")
            shown = console.wait_screen("Frame grabber started")
            shown = console.wait_screen("CCDNumber", times=2)
            before = program.cpu_ms()
            counters_grow(console, "the run")
            after = program.cpu_ms()
            check(before is not None and after is not None and after > before,
                  f"the processor time of a recording program did not grow ({before} -> {after} ms): the "
                  "measure of the idle waits does not work")

            console.run("key h")
            shown = console.wait_screen(HELP_TITLE, times=2)
            console.run("noise 40")
            counters_grow(console, "after the help")

            answer = console.run("width 160")
            check(answer == ["width set"], f"the console's width could not be changed: {answer}")
            shown = console.wait_screen("CCDNumber", times=4)
            check(shown.rfind("CCDNumber") > shown.rfind(HELP_TITLE),
                  f"the blocks were not laid out afresh below the help:\n{shown[-2500:]}")
            counters_grow(console, "after the width change")

            # ESC as wine's console in a terminal sends it: the key code without a character.
            console.run("key esc0")
            shown = console.wait_screen("Press any key to exit")
            check("Frame grabber stopped" in shown, "no 'Frame grabber stopped' before the exit prompt")
            console.idle_cpu(program, "the exit prompt")
            console.run("key x")
            code = console.run("exit", seconds=70)
            check(code == ["exit 0"], f"the program did not end with exit code 0 after one key: {code}")
            names = os.listdir(root)
            check("old.fits" not in names and tmux_session.fits_files(root),
                  f"the folder was not emptied and recorded into: {sorted(names)[:10]}")
    finally:
        term.close()

tmux_session.report(failures, "keys under wine: folder question, help, width change, ESC, exit prompt, idle waits")
