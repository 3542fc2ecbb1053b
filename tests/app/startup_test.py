"""Start-up of the executable: help text, parameter errors and the exit prompt, with standard input at
its end (/dev/null), so the exit prompt's key read returns at once. The simulated driver reports no card,
so a command line that is accepted ends at the card count, before anything is made in the current folder.
Each refusal names its setting and the reason on the line before the error report."""
import os
import tempfile
import re
import subprocess
import sys

# Every limit on a wait is multiplied by ZFG_TIMEOUT_SCALE (1 when not set), as in the other test scripts.
TIMEOUT_SCALE = float(os.environ.get("ZFG_TIMEOUT_SCALE") or 1)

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
    "FitsStandardKeys = 1: DATE-OBS, TIMESYS, CHECKSUM, DATASUM in every HDU [0]\n"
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

# (label, arguments, the line printed just before the error report, warnings printed first)
NO_CARD = "no PCI-7300A card found"
CASES = [
    ("no arguments", [], NO_CARD, []),
    ("all settings valid", ["RootFolder=out", "SequenceName=night", "run", "FileExtension=fit",
                            "FramesPerFile=12", "MaxFrameCount=7", "FrameBufferBytes=1000",
                            "FileBufferBytes=2000", "PixelClockHz= 5 ", "Unknown=x", "rootfoler=y"], NO_CARD,
     ["Unknown setting Unknown ignored", "Unknown setting rootfoler ignored",
      "Warning: SequenceName=night run holds a blank: the words of a value are joined by one blank, whatever "
      "stood between them (no quoting)"]),
    ("unparsable command line", ["A==5"], "The command line cannot be read", []),
    ("name without value", ["FramesPerFile="], "The command line cannot be read", []),
    ("FramesPerFile not a number", ["FramesPerFile=abc"], "Setting FramesPerFile=abc refused", []),
    ("FramesPerFile with trailing text", ["FramesPerFile=12abc"], "Setting FramesPerFile=12abc refused", []),
    ("MaxFrameCount not a number", ["MaxFrameCount=x"], "Setting MaxFrameCount=x refused", []),
    ("FrameBufferBytes not a number", ["FrameBufferBytes=-"], "Setting FrameBufferBytes=- refused", []),
    ("FrameBufferBytes with a unit", ["FrameBufferBytes=24MB"], "Setting FrameBufferBytes=24MB refused", []),
    ("FileBufferBytes not a number", ["FileBufferBytes=one"], "Setting FileBufferBytes=one refused", []),
    ("PixelClockHz not a number", ["PixelClockHz=Hz"], "Setting PixelClockHz=Hz refused", []),
    ("number beyond 32 bits", ["FramesPerFile=2147483648"], "Setting FramesPerFile=2147483648 refused", []),
    ("first of two equal names wins", ["FramesPerFile=1", "FramesPerFile=abc"], NO_CARD,
     ["Warning: FramesPerFile is given 2 times; the first counts: FramesPerFile=1"]),
    ("FramesPerFile below 1", ["FramesPerFile=0"], "FramesPerFile=0 refused", []),
    ("FitsStandardKeys neither 0 nor 1", ["FitsStandardKeys=2"], "FitsStandardKeys=2 refused", []),
    ("FitsStandardKeys on", ["fitsstandardkeys=1"], NO_CARD, []),
]

failures = []
for label, arguments, reason, warnings in CASES:
    try:
        with tempfile.TemporaryDirectory() as work:
            run = subprocess.run([PROGRAM] + arguments, stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=20 * TIMEOUT_SCALE, cwd=work, env=dict(os.environ, PCIDASK_SIM="cards=0"))
            if os.listdir(work):
                failures.append(f"{label}: the refused run left {os.listdir(work)} behind")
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
    match = ERROR.search(rest)
    if match is None or rest[match.end():] != PROMPT:
        failures.append(f"{label}: expected the error report and the exit prompt, got {rest!r}")
        continue
    lines = rest[: match.start()].rstrip("\n").split("\n")
    if not lines[-1].startswith(reason):
        failures.append(f"{label}: expected {reason!r} before the report, got {lines[-1]!r}")
    if lines[:-1] != warnings:
        failures.append(f"{label}: expected the lines {warnings}, got {lines[:-1]}")

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
