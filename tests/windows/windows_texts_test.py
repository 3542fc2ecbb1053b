"""The Windows texts of the .exe under wine: the help lines with "C:\\ZarnoFrameGrabber" and "\\" exactly as
the Windows program prints them, and the default root folder: created on drive C: of the wine prefix, shown
in the settings, recorded into. Start-up checks the cards before it touches the folder, so a run without a
card leaves the missing folder missing; the run with one card is stopped with ESC and a key for the exit
prompt on standard input, its simulator set with the entry "default" (which cmd and PowerShell can set,
where an empty value deletes the variable) beside smaller frames."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import program_run  # noqa: E402

PROGRAM = sys.argv[1]
failures = []

HELP_LINES = [
    "RootFolder       = root folder path [C:\\ZarnoFrameGrabber]\n",
    "File path = RootFolder\\SequenceName_CardIndex_ThreadIndex_CCDNumber_FileIndex.FileExtension\n",
]

root = os.path.join(os.environ["WINEPREFIX"], "drive_c", "ZarnoFrameGrabber")
shutil.rmtree(root, ignore_errors=True)
with tempfile.TemporaryDirectory() as work:
    code, out, err = program_run.run_to_end(PROGRAM, [], "cards=0", work, timeout=120)
    if code != 0 or len(program_run.ERROR.findall(out)) != 1 or not out.endswith(program_run.EXIT_PROMPT):
        failures.append(f"no card: exit code {code}, output ends {out[-300:]!r}")
    if os.path.exists(root):
        failures.append(f"no card: the default root folder {root} was made")

    process = program_run.start(PROGRAM, [], "default width=64 height=32", work, stdin=subprocess.PIPE)
    code, out, err = program_run.stop_with_keys(process, program_run.files_begun(root))
for line in HELP_LINES:
    if line not in out:
        failures.append(f"help line missing: {line!r}")
if "RootFolder       = C:\\ZarnoFrameGrabber\n" not in out:
    failures.append(f"the default root folder is not in the settings:\n{out[-1500:]}")
if code != 0 or program_run.ERROR.search(out) or not out.endswith(program_run.EXIT_PROMPT):
    failures.append(f"one card: exit code {code}, output ends {out[-300:]!r}")
files = os.listdir(root) if os.path.isdir(root) else []
if not any(name.endswith(".fits") for name in files):
    failures.append(f"the default root folder {root} was not recorded into: {files}")
if "ZarnoFrameGrabber-run.json" not in files or "ZarnoFrameGrabber.lock" in files:
    failures.append(f"the default root folder {root}: no run summary, or the lock left behind: {files}")
shutil.rmtree(root, ignore_errors=True)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("Windows texts and default root folder as expected")
