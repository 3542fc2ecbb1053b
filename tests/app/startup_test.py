"""Start-up of the executable: help text, parameter errors and the exit prompt, with standard input at
its end (/dev/null), so the exit prompt's key read returns at once. The simulated driver reports no card,
so a command line that is accepted goes on to the output folder and ends at the grabber's open: its one
error report names that raise site, which differs from every parameter raise site."""
import os
import tempfile
import re
import subprocess
import sys

PROGRAM = sys.argv[1]

HELP = (
    "ZarnoFrameGrabber: command line arguments:\n"
    "\n"
    "RootFolder       = root folder path [ZarnoFrameGrabber]\n"
    "SequenceName     = sequence name [Image]\n"
    "FileExtension    = file extension [fits]\n"
    "FramesPerFile    = maximum number of frames per FITS file [10]\n"
    "MaxFrameCount    = maximum number of frames to grab [0 = no limit]\n"
    "FrameBufferBytes = frame buffer size [24MB]\n"
    "FileBufferBytes  = file buffer size  [FrameBufferBytes]\n"
    "PixelClockHz     = pixel clock frequency [0Hz]\n"
    "\n"
    "Keyboard commands:\n"
    "H/h/? = show help\n"
    "ESC   = exit\n"
    "\n"
    "Frames stored in series of uncompressed FITS files\n"
    "\n"
    "File path = RootFolder/SequenceName_CardIndex_ThreadIndex_CCDNumber_FileIndex.FileExtension\n"
    "\n"
    "where FileIndex = FrameIndex / FramesPerFile\n"
)
START = "\n" + HELP + "\n"
PROMPT = "\nPress any key to exit\n"
ERROR = re.compile(r"Error thrown in ZarnoFrameGrabber\.cpp at line ([0-9]+)\.\n")

# (label, arguments, True when the run must end with the error report)
CASES = [
    ("no arguments", [], False),
    ("all settings valid", ["RootFolder=out", "SequenceName=night", "run", "FileExtension=fit",
                            "FramesPerFile=12abc", "MaxFrameCount=7", "FrameBufferBytes=1000",
                            "FileBufferBytes=2000", "PixelClockHz=5", "Unknown=x"], False),
    ("unparsable command line", ["A==5"], True),
    ("name without value", ["FramesPerFile="], True),
    ("FramesPerFile not a number", ["FramesPerFile=abc"], True),
    ("MaxFrameCount not a number", ["MaxFrameCount=x"], True),
    ("FrameBufferBytes not a number", ["FrameBufferBytes=-"], True),
    ("FileBufferBytes not a number", ["FileBufferBytes=one"], True),
    ("PixelClockHz not a number", ["PixelClockHz=Hz"], True),
    ("number beyond 32 bits", ["FramesPerFile=2147483648"], True),
    ("first of two equal names wins", ["FramesPerFile=1", "FramesPerFile=abc"], False),
]

failures = []
error_lines = {}
for label, arguments, is_error in CASES:
    try:
        with tempfile.TemporaryDirectory() as work:
            run = subprocess.run([PROGRAM] + arguments, stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=20, cwd=work, env=dict(os.environ, PCIDASK_SIM="cards=0"))
    except subprocess.TimeoutExpired:
        failures.append(f"{label}: no exit within 20 s")
        continue
    out = run.stdout.decode("latin-1")
    if run.returncode != 0:
        failures.append(f"{label}: exit code {run.returncode}")
    if not out.startswith(START):
        failures.append(f"{label}: output does not start with the help text: {out!r}")
        continue
    rest = out[len(START):]
    match = ERROR.fullmatch(rest[: len(rest) - len(PROMPT)]) if rest.endswith(PROMPT) else None
    if match is None:
        failures.append(f"{label}: expected the error report and the exit prompt, got {rest!r}")
    else:
        error_lines[label] = match.group(1)

# Each refused number has a raise site of its own, apart from the parse failure's; every accepted command
# line ends at one further site (no card).
number_cases = [label for label, _, _ in CASES if label.endswith("not a number")]
sites = {error_lines.get(label) for label in number_cases + ["unparsable command line"]}
if len(sites) != len(number_cases) + 1:
    failures.append(f"raise sites are not distinct: {error_lines}")
accepted = {error_lines.get(label) for label, _, is_error in CASES if not is_error}
if len(accepted) != 1 or accepted & sites:
    failures.append(f"accepted command lines do not all end at the open: {error_lines}")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
