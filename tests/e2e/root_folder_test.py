"""The root folder at start-up: nothing is destroyed that the user did not knowingly ask for.

Every refusal happens before the question (answered "y" on standard input all the same), says why on the
line before the error report, and leaves whatever stood at the path exactly as it was. Also: the question
shows the absolute path, a second copy of the program refuses a folder in use, and a stop signal during
the delete stops it without starting a run."""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import program_run  # noqa: E402

PROGRAM = sys.argv[1]
SIM = "cards=1 width=64 height=32 rate=1000000"
QUESTION = "OK to replace existing folder"
failures = []
IS_ROOT = os.geteuid() == 0


def snapshot(path):
    """What stands at path, at every depth: names, kinds, sizes and contents of small files."""
    if not os.path.lexists(path):
        return None
    mode = os.lstat(path).st_mode
    if stat.S_ISLNK(mode):
        return ("link", os.readlink(path))
    if stat.S_ISDIR(mode):
        return ("folder", {name: snapshot(os.path.join(path, name)) for name in sorted(os.listdir(path))})
    if stat.S_ISREG(mode):
        with open(path, "rb") as f:
            return ("file", f.read())
    return ("other", stat.S_IFMT(mode))


def refused(label, arguments, reason, watched, cwd, sim=SIM, env=None):
    """Runs the program with "y" waiting on standard input; it must refuse before the question with reason
    in its output, and leave watched (a path) as it was."""
    before = snapshot(watched)
    try:
        code, out, err = program_run.run_to_end(PROGRAM, arguments, sim, cwd, stdin_bytes=b"yy", timeout=60,
                                                extra_env=env)
    except subprocess.TimeoutExpired:
        failures.append(f"{label}: no exit within 60 s")
        return
    if code != 0 or not program_run.ERROR.search(out):
        failures.append(f"{label}: no error report (exit code {code}):\n{out[-600:]}\n{err[-300:]}")
    if QUESTION in out:
        failures.append(f"{label}: the question was asked before the refusal:\n{out[-600:]}")
    if reason not in out:
        failures.append(f"{label}: the reason {reason!r} is missing:\n{out[-600:]}")
    else:
        # The reason is the line just before the error report.
        lines = out[: program_run.ERROR.search(out).start()].rstrip("\n").split("\n")
        if reason not in lines[-1]:
            failures.append(f"{label}: the reason is not the line before the report: {lines[-3:]}")
    if snapshot(watched) != before:
        failures.append(f"{label}: {watched} changed")


with tempfile.TemporaryDirectory() as work:
    data = os.path.join(work, "data")
    os.mkdir(data)
    with open(os.path.join(data, "night1.fits"), "wb") as f:
        f.write(b"precious")
    thesis = os.path.join(work, "thesis.txt")
    with open(thesis, "w") as f:
        f.write("years of work")
    fifo = os.path.join(work, "pipe")
    os.mkfifo(fifo)
    os.symlink(os.path.join(work, "nowhere"), os.path.join(work, "dangling"))
    home = os.path.join(work, "people", "me")
    os.makedirs(home)
    # As many ".." as the folder lies deep, wherever the temporary folders are.
    up_to_root = work + "/.." * len(os.path.realpath(work).strip("/").split("/"))
    bindir = os.path.join(work, "bin")
    os.mkdir(bindir)
    copy = os.path.join(bindir, "ZarnoFrameGrabber")
    shutil.copy2(PROGRAM, copy)

    # (label, arguments, reason, watched path, simulator settings, extra environment)
    cases = [
        ("file with a trailing slash", ["RootFolder=thesis.txt/"], "is a file, not a folder", thesis, SIM, None),
        ("file", ["RootFolder=thesis.txt"], "is a file, not a folder", thesis, SIM, None),
        ("device with a trailing slash", ["RootFolder=/dev/null/"], "is a device, pipe or socket", "/dev/null",
         SIM, None),
        ("device", ["RootFolder=/dev/null"], "is a device, pipe or socket", "/dev/null", SIM, None),
        ("named pipe", ["RootFolder=pipe"], "is a device, pipe or socket", fifo, SIM, None),
        ("link to nothing", ["RootFolder=dangling"], "is a link that leads nowhere", work, SIM, None),
        ("file system root", ["RootFolder=/"], "is the root of a file system", data, SIM, None),
        ("root through ..", [f"RootFolder={up_to_root}"], "is the root of a file system", data, SIM, None),
        ("holds the home folder", ["RootFolder=people"], "holds your home folder", work, SIM, {"HOME": home}),
        ("is the home folder", [f"RootFolder={home}"], "holds your home folder", work, SIM, {"HOME": home}),
        ("missing parent folder", ["RootFolder=no/such/folder"], "cannot be resolved", work, SIM, None),
        ("no card", ["RootFolder=data"], "no PCI-7300A card found", data, "cards=0", None),
        ("too little DMA memory", ["RootFolder=data"], "DMA memory", data, SIM + " memory_kb=64", None),
        ("card refuses its configuration", ["RootFolder=data"], "DI_7300B_Config failed", data,
         SIM + " fail=DI_7300B_Config:1:-35", None),
        ("number with a unit", ["RootFolder=data", "FrameBufferBytes=24MB"], "FrameBufferBytes=24MB refused",
         data, SIM, None),
        ("number with trailing text", ["RootFolder=data", "FramesPerFile=12abc"], "FramesPerFile=12abc refused",
         data, SIM, None),
        ("more memory than the machine has", ["RootFolder=data", "FileBufferBytes=2147483647"],
         "Not enough memory", data, "cards=32", None),
    ]
    for label, arguments, reason, watched, sim, env in cases:
        refused(label, arguments, reason, watched, work, sim, env)

    # The program's own folder: a copy of it, so that a fault here cannot empty the build folder.
    before = snapshot(bindir)
    code, out, err = program_run.run_to_end(copy, [f"RootFolder={bindir}"], SIM, work, stdin_bytes=b"y",
                                            timeout=60)
    if "holds this program" not in out or QUESTION in out or snapshot(bindir) != before:
        failures.append(f"program's folder: not refused untouched:\n{out[-600:]}")

    if IS_ROOT:
        # A bind mount of / is the root by identity, whatever its path.
        mnt = os.path.join(work, "rootbind")
        os.mkdir(mnt)
        if subprocess.run(["mount", "--bind", "/", mnt], capture_output=True).returncode == 0:
            try:
                refused("bind mount of /", [f"RootFolder={mnt}"], "is the root of a file system", data, work)
            finally:
                subprocess.run(["umount", "-l", mnt])
        else:
            print("bind mount of / skipped: cannot mount here")
    else:
        print("bind mount of / skipped: needs root")

    # A misspelt setting is named, and the question shows the absolute path; "n" keeps everything.
    before = snapshot(data)
    code, out, err = program_run.run_to_end(PROGRAM, ["RootFoler=/x", "RootFolder=./data/../data"], SIM, work,
                                            stdin_bytes=b"n", timeout=60)
    if "Unknown setting RootFoler ignored\n" not in out:
        failures.append(f"misspelt setting: no warning:\n{out[-600:]}")
    if f"{QUESTION} {os.path.realpath(data)}? (y/n) " not in out:
        failures.append(f"question: not with the absolute path:\n{out[-600:]}")
    if snapshot(data) != before:
        failures.append("answer n: the folder changed")

    # A second copy of the program on a folder in use refuses before its question, names the run that holds it
# and touches nothing.
    shared = os.path.join(work, "shared")
    first = program_run.start(PROGRAM, ["RootFolder=shared", "FramesPerFile=1"], SIM, work,
                              stdin=subprocess.PIPE)
    lines = []
    started = threading.Event()

    def read_first():
        for line in iter(first.stdout.readline, b""):
            lines.append(line.decode("latin-1"))
            if "Frame grabber started" in lines[-1]:
                started.set()
        started.set()

    reader = threading.Thread(target=read_first, daemon=True)
    reader.start()
    try:
        if not started.wait(60 * program_run.TIMEOUT_SCALE) or not any(
                "Frame grabber started" in line for line in lines):
            failures.append(f"second copy: the first run did not start within 60 s: {''.join(lines)[-600:]}")
        else:
            program_run.wait_until(lambda: len(os.listdir(shared)) >= 6, 30)
            names_before = set(os.listdir(shared))
            code, out, err = program_run.run_to_end(PROGRAM, ["RootFolder=shared"], SIM, work, stdin_bytes=b"y",
                                                    timeout=60)
            if (f"RootFolder {os.path.realpath(shared)} is in use by another recording (process {first.pid}, "
                    "started ") not in out:
                failures.append(f"second copy: not refused as in use:\n{out[-600:]}")
            if QUESTION in out:
                failures.append("second copy: asked the question")
            missing = names_before - set(os.listdir(shared)) - {n for n in names_before if n.endswith(".part")}
            if missing:
                failures.append(f"second copy: the first run's files went: {sorted(missing)[:5]}")
    finally:
        first.stdin.write(b"\x1bx")
        first.stdin.close()
        try:
            first.wait(timeout=60 * program_run.TIMEOUT_SCALE)
        except subprocess.TimeoutExpired:
            first.kill()
            failures.append("second copy: the first run did not end within 60 s of ESC")
        reader.join(10 * program_run.TIMEOUT_SCALE)
    if os.path.lexists(os.path.join(shared, "ZarnoFrameGrabber.lock")):
        failures.append("the lock entry was left behind after the run")

    # Another user of a shared folder (mode 1777, as a tmpfs mount point has) plants links and pipes at
    # the temporary names of files to come: the run removes them as entries, writes its files, and never
    # writes through a link (as root it could overwrite any file) nor blocks on a pipe.
    common = os.path.join(work, "common")
    os.mkdir(common)
    os.chmod(common, 0o1777)
    victim = os.path.join(work, "victim")
    with open(victim, "wb") as f:
        f.write(b"not yours")
    process = program_run.start(PROGRAM, ["RootFolder=common", "FramesPerFile=1"], SIM, work,
                                stdin=subprocess.PIPE)
    process.stdin.write(b"y")  # the folder exists: the question comes first
    process.stdin.flush()
    planted = []

    def plant():
        for index in range(20, 400):
            for thread in (0, 1):
                part = os.path.join(common, f".Image_0_{thread}_{thread:02d}_{index:09d}.fits.part")
                try:
                    if index % 2:
                        os.symlink(victim, part)
                    else:
                        os.mkfifo(part)
                    planted.append(part)
                except FileExistsError:  # the run got there first
                    pass

    def written_at_planted_name():
        return [n for n in os.listdir(common) if n.endswith(".fits") and int(n[-14:-5]) >= 20]

    def press():
        try:
            plant()
            program_run.wait_until(written_at_planted_name, 60)
        finally:
            process.stdin.write(b"\x1bx")
            process.stdin.close()

    code, out, err = program_run.stop_after(process, press)
    if code != 0 or "Frame grabber stopped" not in out:
        failures.append(f"planted entries: no clean run (exit code {code}):\n{out[-600:]}\n{err[-300:]}")
    with open(victim, "rb") as f:
        if f.read() != b"not yours":
            failures.append("planted entries: the run wrote through a planted link")
    if not planted:
        failures.append("planted entries: nothing could be planted")
    if not written_at_planted_name():
        failures.append(f"planted entries: no file was written at a planted name: {sorted(os.listdir(common))[:8]}")

    # A stop signal during the delete stops it: no run starts, and the program says how much is left.
    big = os.path.join(work, "big")
    os.mkdir(big)
    for i in range(60000):
        open(os.path.join(big, f"f{i:06d}"), "wb").close()
    process = program_run.start(PROGRAM, ["RootFolder=big"], SIM, work, stdin=subprocess.PIPE)
    out_chunks = []

    def read_big():
        for chunk in iter(lambda: process.stdout.read1(4096), b""):
            out_chunks.append(chunk)

    reader = threading.Thread(target=read_big, daemon=True)
    reader.start()
    program_run.wait_until(lambda: QUESTION in b"".join(out_chunks).decode("latin-1"), 60, poll=0.02)
    process.stdin.write(b"y")
    process.stdin.flush()
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=60 * program_run.TIMEOUT_SCALE)
    except subprocess.TimeoutExpired:
        process.kill()
        failures.append("signal during the delete: no exit within 60 s")
    reader.join(10 * program_run.TIMEOUT_SCALE)
    out = b"".join(out_chunks).decode("latin-1")
    if "stopped by a signal" not in out or "Frame grabber started" in out:
        failures.append(f"signal during the delete: not stopped before the start:\n{out[-600:]}")
    elif len(os.listdir(big)) == 0:
        failures.append("signal during the delete: everything was deleted all the same")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
