"""The root folder that is checked is the folder that is emptied, and only a person answers the question.

Refused before the question, whatever is typed, with the folder exactly as it was: a folder whose path
leads through a link to the home folder, the home folder the system records for the user (whatever $HOME
says), a folder holding what cannot be removed (an immutable file, a file system mounted inside, a
root-owned subfolder or another user's entry in a sticky folder, each named with its reason), a folder
that cannot be made (the system's reason). Told before the question: unfinished files of an interrupted
run. Shown escaped: control characters in the path. Never blocking: a leftover lock file of another user.
Discarded: a "y" typed before the question. Mounts are made in a mount namespace of the run's own
(unshare); what the machine forbids is skipped with the reason."""
import os
import pwd
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import program_run  # noqa: E402
import tmux_session  # noqa: E402

PROGRAM = sys.argv[1]
SIM = "cards=1 width=64 height=32 rate=1000000"
QUESTION = "OK to replace existing folder"
NOBODY = 65534
failures = []


def snapshot(path):
    """What stands at path, at every depth: names, kinds, owners, modes and contents of files."""
    if not os.path.lexists(path):
        return None
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        return ("link", os.readlink(path))
    if stat.S_ISDIR(st.st_mode):
        return ("folder", st.st_uid, st.st_mode,
                {name: snapshot(os.path.join(path, name)) for name in sorted(os.listdir(path))})
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            return ("file", st.st_uid, f.read())
    return ("other", stat.S_IFMT(st.st_mode))


def run(arguments, cwd, stdin=b"yy", env=None, program=None, prefix=()):
    """Runs the program (after prefix, a command that runs it) to its end: (exit code, output)."""
    command = list(prefix) + [program or PROGRAM]
    try:
        code, out, err = program_run.run_to_end(command[0], command[1:] + arguments, SIM, cwd, stdin_bytes=stdin,
                                                timeout=60, extra_env=env)
    except subprocess.TimeoutExpired:
        return None, "no exit within 60 s"
    return code, out + err


def refused(label, arguments, reasons, watched, cwd, stdin=b"yy", env=None, prefix=()):
    """The run must end before the question with every text of reasons in its output and watched as it was."""
    before = snapshot(watched)
    code, out = run(arguments, cwd, stdin, env, prefix=prefix)
    if code != 0 or not program_run.ERROR.search(out):
        failures.append(f"{label}: no error report (exit code {code}):\n{out[-800:]}")
    if QUESTION in out:
        failures.append(f"{label}: the question was asked:\n{out[-800:]}")
    for reason in reasons:
        if reason not in out:
            failures.append(f"{label}: {reason!r} missing:\n{out[-800:]}")
    if snapshot(watched) != before:
        failures.append(f"{label}: {watched} changed")


def can_unshare():
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs zfg-test /mnt"], capture_output=True, text=True)
    return probe.returncode == 0, (probe.stderr.strip() or f"exit code {probe.returncode}")


def with_mount(options, point):
    """A command prefix that runs the program in a mount namespace of its own with a tmpfs at point."""
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            f"mount -t tmpfs -o {options} zfg-test {shlex.quote(point)} && exec \"$@\"", "sh"]


def set_immutable(path, on):
    return subprocess.run(["chattr", "+i" if on else "-i", path], capture_output=True).returncode == 0


with tempfile.TemporaryDirectory() as work:
    os.chmod(work, 0o755)
    people = os.path.join(work, "people")
    home = os.path.join(people, "alice")
    os.makedirs(home)
    with open(os.path.join(home, "thesis.txt"), "w") as f:
        f.write("years of work")
    # "s/alice" reads like a scratch folder but s leads to the folder that holds the home folder.
    os.symlink(people, os.path.join(work, "s"))
    refused("a path through a link to the home folder", ["RootFolder=s/alice"], ["holds your home folder"], people,
            work, env={"HOME": home})

    # The user's home as the system records it, with $HOME elsewhere. Answered "n" all the same: this is a
    # real home folder.
    recorded = pwd.getpwuid(os.geteuid()).pw_dir
    if os.path.isdir(recorded):
        code, out = run([f"RootFolder={recorded}"], work, stdin=b"n", env={"HOME": home})
        if "holds your home folder" not in out or QUESTION in out:
            failures.append(f"recorded home {recorded}: not refused before the question:\n{out[-800:]}")
    else:
        print(f"recorded home skipped: {recorded} is no folder")

    # Control characters in the path are shown escaped, in the question as everywhere.
    tricky = "precious\x1b[8Dscratch1"
    os.mkdir(os.path.join(work, tricky))
    code, out = run([f"RootFolder={tricky}"], work, stdin=b"n")
    if f"{QUESTION} {os.path.realpath(work)}/precious\\x1B[8Dscratch1? (y/n) " not in out or "\x1b" in out:
        failures.append(f"control characters: not shown escaped:\n{out[-800:]!r}")

    # Unfinished files of an interrupted run are announced before the question; a leftover lock file of
    # another user, unreadable to everyone, does not block.
    crashed = os.path.join(work, "crashed")
    os.mkdir(crashed)
    for index in range(3):
        with open(os.path.join(crashed, f".Image_0_0_00_{index:09d}.fits.part"), "wb") as f:
            f.write(b"x" * 2880)
    leftover = os.path.join(crashed, "ZarnoFrameGrabber.lock")
    open(leftover, "w").close()
    os.chmod(leftover, 0)
    if os.geteuid() == 0:
        os.chown(leftover, NOBODY, NOBODY)
    before = snapshot(crashed)
    code, out = run(["RootFolder=crashed"], work, stdin=b"n")
    told = "holds 3 unfinished files from an interrupted run (.part: their data may be complete); they are " \
           "deleted too\n"
    if told not in out or out.find(told) > out.find(QUESTION):
        failures.append(f"unfinished files: not told before the question:\n{out[-800:]}")
    if "kept as it is" not in out or snapshot(crashed) != before:
        failures.append(f"leftover lock file: blocked the run or the folder changed:\n{out[-800:]}")

    # An immutable file inside: named before the question, nothing deleted.
    held = os.path.join(work, "held")
    os.makedirs(os.path.join(held, "sub"))
    for name in ("a.fits", "sub/locked", "z.fits"):
        with open(os.path.join(held, name), "w") as f:
            f.write("data")
    if set_immutable(os.path.join(held, "sub", "locked"), True):
        try:
            refused("immutable file", ["RootFolder=held"], ["  sub/locked is immutable (chattr +i)\n",
                                                            "cannot be emptied; nothing is touched"], held, work)
        finally:
            set_immutable(os.path.join(held, "sub", "locked"), False)
    else:
        print("immutable file skipped: chattr +i is refused here")

    mounts, why = can_unshare()
    if mounts:
        # A file system mounted inside: named before the question; the mounted disk is never entered.
        os.makedirs(os.path.join(held, "disk"))
        refused("file system mounted inside", ["RootFolder=held"],
                ["  disk has a file system mounted on it, which is never emptied from here"], held, work,
                prefix=with_mount("size=1m", os.path.join(held, "disk")))
        os.rmdir(os.path.join(held, "disk"))
        # A folder on a read-only file system cannot be made: the system's reason, not "No such file".
        readonly = os.path.join(work, "readonly")
        os.mkdir(readonly)
        refused("read-only file system", ["RootFolder=readonly/new"],
                [f"RootFolder {readonly}/new cannot be created: Read-only file system\n"], readonly, work,
                prefix=with_mount("ro,size=1m", readonly))
    else:
        print(f"mounted file systems skipped: no mount namespace of its own here ({why})")

    # Another user's shared folder, entered as that user: a root-owned subfolder and a root-owned file in a
    # sticky folder cannot be removed, and both are named.
    if os.geteuid() == 0 and shutil.which("setpriv"):
        group = os.path.join(work, "group")
        os.makedirs(os.path.join(group, "rootsub"))
        os.makedirs(os.path.join(group, "sticky"))
        for name in ("rootsub/f", "sticky/f"):
            with open(os.path.join(group, name), "w") as f:
                f.write("root's")
        with open(os.path.join(group, "own.fits"), "w") as f:
            f.write("mine")
        os.chown(group, NOBODY, NOBODY)
        os.chown(os.path.join(group, "own.fits"), NOBODY, NOBODY)
        os.chmod(os.path.join(group, "sticky"), 0o1777)
        as_nobody = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        refused("another user's entries", ["RootFolder=group"],
                ["  rootsub may not be written by this program: Permission denied\n",
                 "  sticky/f belongs to another user in a folder with the sticky bit"], group, work,
                env={"HOME": home}, prefix=as_nobody)
    else:
        print("another user's entries skipped: needs root and setpriv to act as another user")

    # A "y" typed before the question does not answer it: typed into the terminal before the program even
    # runs (the terminal echoes it, so it is known to be there), it is discarded, and the "n" typed after the
    # question keeps the folder.
    typed = os.path.join(work, "typed")
    os.mkdir(typed)
    with open(os.path.join(typed, "night1.fits"), "w") as f:
        f.write("precious")
    go = os.path.join(work, "go")
    os.mkfifo(go)
    session = tmux_session.TmuxSession(f"zfg-held-{os.getpid()}", failures)
    done = os.path.join(work, "exit-code")
    session.start(f"cd {shlex.quote(work)} && read _ < go && PCIDASK_SIM='{SIM}' {shlex.quote(PROGRAM)} "
                  f"RootFolder=typed; " + tmux_session.write_exit_code(done))
    try:
        session.keys("y")
        session.wait_for("y")
        with open(go, "w") as f:
            f.write("\n")
        session.wait_for(QUESTION, seconds=60)
        session.keys("n")
        deadline = time.monotonic() + 60 * program_run.TIMEOUT_SCALE
        shown = session.screen()
        while time.monotonic() < deadline and "kept as it is" not in shown and "Frame grabber started" not in shown:
            time.sleep(0.1)
            shown = session.screen()
        if "kept as it is" not in shown:
            failures.append(f"typed ahead: the early key answered the question:\n{shown}")
            session.keys("Escape")
        session.wait_for("Press any key to exit", seconds=60)
        session.keys("x")
        session.exit_code(done, seconds=60)
    finally:
        session.close()
    if not os.path.exists(os.path.join(typed, "night1.fits")):
        failures.append("typed ahead: the folder was emptied")

tmux_session.report(failures, "every root folder is checked as it is opened, and only a key after the question "
                              "answers it")
