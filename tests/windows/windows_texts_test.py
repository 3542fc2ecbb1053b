"""The Windows texts of the .exe under wine: the help lines with "C:\\ZarnoFrameGrabber" and "\\" exactly as
the Windows program prints them, and the default root folder created on drive C: of the wine prefix
(the run then ends at the missing card with the error report and the exit prompt)."""
import os
import shutil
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
for line in HELP_LINES:
    if line not in out:
        failures.append(f"help line missing: {line!r}")
if code != 0 or len(program_run.ERROR.findall(out)) != 1 or not out.endswith(program_run.EXIT_PROMPT):
    failures.append(f"no card: exit code {code}, output ends {out[-300:]!r}")
if "no PCI-7300A card found" not in out or os.path.exists(root):
    failures.append(f"no card: not refused before the root folder {root} was made: {out[-300:]!r}")

# With a card the default root folder is made and recorded into; ESC stops the run at once.
with tempfile.TemporaryDirectory() as work:
    code, out, err = program_run.run_to_end(PROGRAM, [], "cards=1 width=64 height=32", work,
                                            stdin_bytes=b"\x1bx", timeout=120)
if code != 0 or "Frame grabber stopped" not in out or "RootFolder       = C:\\ZarnoFrameGrabber\n" not in out:
    failures.append(f"one card: no clean run in the default root folder, output ends {out[-500:]!r}")
if not os.path.isfile(os.path.join(root, "ZarnoFrameGrabber-run.json")):
    failures.append(f"the default root folder {root} has no run summary: {os.listdir(root) if os.path.isdir(root) else None}")
if os.path.exists(os.path.join(root, "ZarnoFrameGrabber.lock")):
    failures.append("the lock file was left behind")
shutil.rmtree(root, ignore_errors=True)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("Windows texts and default root folder as expected")
