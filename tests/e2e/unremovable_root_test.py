"""A root folder that cannot itself be removed, the current folder "." or a mount point (a tmpfs here, when
the test may mount one), is emptied after "y" and then used: the run records into it and stops normally."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import program_run  # noqa: E402

PROGRAM = sys.argv[1]
SIM = "cards=1 width=64 height=32 rate=1000000"
failures = []


def record(label, root, cwd):
    """Runs the program on root with "y" at the question; returns the names in root afterwards."""
    process = program_run.start(PROGRAM, [f"RootFolder={root}"], SIM, cwd, stdin=subprocess.PIPE)
    process.stdin.write(b"y")
    process.stdin.close()
    process.stdin = None
    code, out, err = program_run.stop_with_signal(process, program_run.files_done(os.path.join(cwd, root), 1))
    if code != 0 or program_run.ERROR.search(out) or "Frame grabber stopped\n" not in out:
        failures.append(f"{label}: no clean run (exit code {code}):\n{out[-800:]}\n{err[-400:]}")
    return os.listdir(os.path.join(cwd, root))


def check(label, names):
    if "old.fits" in names:
        failures.append(f"{label}: the old file was not removed")
    if not any(n.startswith("Image_0_0_") and n.endswith(".fits") for n in names):
        failures.append(f"{label}: no file was recorded: {sorted(names)[:5]}")


with tempfile.TemporaryDirectory() as work:
    with open(os.path.join(work, "old.fits"), "w") as f:
        f.write("data")
    for root in (".", "./"):
        check(f"RootFolder={root}", record(f"RootFolder={root}", root, work))

with tempfile.TemporaryDirectory() as work:
    disk = os.path.join(work, "disk")
    os.mkdir(disk)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "zfg-test", disk],
                             capture_output=True).returncode == 0
    if not mounted:
        print("tmpfs mount point skipped: cannot mount here")
    else:
        try:
            with open(os.path.join(disk, "old.fits"), "w") as f:
                f.write("data")
            check("mount point", record("mount point", disk, work))
            if not os.path.ismount(disk):
                failures.append("mount point: no longer a mount point")
        finally:
            subprocess.run(["umount", "-l", disk])

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("the current folder and a mount point are emptied and used")
