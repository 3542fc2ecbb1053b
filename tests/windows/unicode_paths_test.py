"""Names in any script under wine: the .exe in a Polish, a German and a Chinese folder. The check that the root
folder does not hold the program works for such a path; a root folder with such a name is recorded into
under exactly that name, shown in the settings as typed, and the question about an existing one shows it as
typed. (Wine sets the profile folder itself, whatever the environment says: its check is not tried here.)"""
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import program_run  # noqa: E402

PROGRAM = sys.argv[1]
SIM = "cards=1 width=64 height=32"
TIMEOUT = 120 * program_run.TIMEOUT_SCALE
failures = []
drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
base = os.path.join(drive_c, "zfg-unicode")


def run(program, arguments, keys=b"", extra_env=None):
    """(exit code, output as UTF-8 text) of a run with keys on standard input."""
    env = program_run.environment(SIM, extra_env)
    done = subprocess.run(program_run.EMULATOR + [program] + arguments, cwd=drive_c, env=env, input=keys,
                          capture_output=True, timeout=TIMEOUT)
    return done.returncode, done.stdout.decode("utf-8", errors="replace")


shutil.rmtree(base, ignore_errors=True)
for name in ["Łódź", "Größe", "数据"]:
    folder = os.path.join(base, name)
    os.makedirs(folder)
    program = os.path.join(folder, "ZarnoFrameGrabber.exe")
    shutil.copy(PROGRAM, program)
    windows_folder = "C:\\zfg-unicode\\" + name

    # The folder above the program's own: refused before the question, nothing touched.
    code, out = run(program, ["RootFolder=C:\\zfg-unicode"], b"y")
    if (f"holds this program {windows_folder}\\ZarnoFrameGrabber.exe" not in out or "OK to replace" in out
            or sorted(os.listdir(folder)) != ["ZarnoFrameGrabber.exe"]):
        failures.append(f"{name}: the folder holding the program was not refused:\n{out[-600:]}")

    # A new root folder under such a name: made under exactly that name, shown as typed, recorded into.
    root_name = "Röot " + name
    root = os.path.join(folder, root_name)
    windows_root = windows_folder + "\\" + root_name
    code, out = run(program, [f"RootFolder={windows_root}"], b"\x1bx")
    files = os.listdir(root) if os.path.isdir(root) else []
    if f"RootFolder       = {windows_root}\n" not in out or "Frame grabber stopped" not in out:
        failures.append(f"{name}: the run did not show its root folder as typed:\n{out[-900:]}")
    if not any(f.endswith(".fits") for f in files):
        failures.append(f"{name}: no FITS file in {root}: {files}; folders there: {os.listdir(folder)}")
    summary = os.path.join(root, "ZarnoFrameGrabber-run.json")
    if not os.path.exists(summary) or json.load(open(summary, encoding="utf-8"))["settings"]["RootFolder"] != windows_root:
        failures.append(f"{name}: the run summary does not name {windows_root}")

    # The same folder again: the question shows it as typed; "n" keeps it.
    code, out = run(program, [f"RootFolder={windows_root}"], b"n")
    if f"OK to replace existing folder {windows_root}? (y/n) " not in out or sorted(os.listdir(root)) != sorted(files):
        failures.append(f"{name}: the question does not show the folder as typed, or it was touched:\n{out[-600:]}")

shutil.rmtree(base, ignore_errors=True)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("names in Polish, German and Chinese: checked, recorded and shown as typed")
