"""Start-up failures of the whole program: each ends with "Error thrown in ZarnoFrameGrabber.cpp at line
<n>.", the exit prompt and exit code 0, and a declined prompt leaves the folder and its files untouched."""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import program_run  # noqa: E402

PROGRAM = sys.argv[1]
failures = []

# The cases with paths of a given length need a short folder to begin from, wherever the temporary
# folders are (a CI machine may set TMPDIR deep inside its workspace): /tmp when TMPDIR is long.
BASE = tempfile.gettempdir() if len(tempfile.gettempdir()) <= 60 else "/tmp"


def deep_folder(work, length):
    """An existing folder path of exactly length characters under work (folders of at most 50 characters)."""
    if len(work) + 2 > length:
        raise ValueError(f"{work} is too long for a path of {length} characters")
    path = work
    while len(path) < length:
        room = length - len(path) - 1
        path = os.path.join(path, "d" * (50 if room > 100 else room))
    os.makedirs(path)
    return path


# (label, arguments, PCIDASK_SIM, standard input or None, the root folder exists, the root folder: None for
# work/out, a number for a folder path of that length, a text for that path). Every refused setting is
# refused before the prompt: with the folder present and "y" waiting on the input, the folder and its file
# stay as they were.
CASES = [
    ("unparsable command line", ["A==5"], "cards=1", None, False, None),
    ("FramesPerFile not a number", ["FramesPerFile=abc"], "cards=1", None, False, None),
    ("prompt declined", [], "cards=1", b"n", True, None),
    ("prompt at end of input", [], "cards=1", None, True, None),
    ("no card", [], "cards=0", None, False, None),
    ("card library call fails while opening", [], "cards=1 fail=DI_7300B_Config:1:-35", None, False, None),
    ("second card fails while opening", [], "cards=2 fail=DI_7300B_Config:2:-35", None, False, None),
    ("bad simulator setting", [], "cards=1 colour=red", None, False, None),
    ("FramesPerFile of 0", ["FramesPerFile=0"], "cards=1", b"y", True, None),
    ("negative MaxFrameCount", ["MaxFrameCount=-1"], "cards=1", b"y", True, None),
    ("FrameBufferBytes of 0", ["FrameBufferBytes=0"], "cards=1", b"y", True, None),
    ("file buffer of 0 bytes", ["FileBufferBytes=0"], "cards=1", b"y", True, None),
    ("sequence name over 99 characters", ["SequenceName=" + "s" * 100], "cards=1", b"y", True, None),
    ("file names over 99 characters", ["SequenceName=" + "s" * 83], "cards=1", b"y", True, None),
    ("file names over 99 characters with eleven cards", ["SequenceName=" + "s" * 82], "cards=11", b"y", True,
     None),
    ("sequence name with a path separator", ["SequenceName=../up"], "cards=1", b"y", True, None),
    ("file extension over 9 characters", ["FileExtension=fitsfitsfi"], "cards=1", b"y", True, None),
    ("file extension with a byte outside printable ASCII", ["FileExtension=fit\x7f"], "cards=1", b"y", True,
     None),
    ("root folder over 299 characters", [], "cards=1", b"y", True, 300),
    ("root folder of 1200 characters", [], "cards=1", b"y", True, 1200),
    ("paths over 399 characters", ["SequenceName=" + "s" * 82], "cards=1", b"y", True, 295),
    ("the file system root", [], "cards=1", b"y", False, "/"),
]

# The Windows build refuses names Windows cannot store, and checks the path length against the absolute root
# folder, however short the typed one: (label, arguments, the line that says why, the folder the program runs
# in: None for work, a number for a folder path of that length). On Linux these runs are no error exits.
WINDOWS_CASES = [
    ("sequence name with a ?", ["SequenceName=M31?"], "SequenceName M31? refused: Windows file names cannot "
     "contain ?", None),
    ("sequence name that makes a device name", ["SequenceName=con.night"], "SequenceName con.night refused: "
     "Windows keeps the name con for a device", None),
    ("file extension ending in a dot", ["FileExtension=fits."], "FileExtension fits. refused: Windows file "
     "names cannot end in a dot", None),
    ("relative root folder in a deep current folder", [], "refused: file paths would have", 230),
] if program_run.EMULATOR else []
CASES += [(label, arguments, "cards=1", b"y", True, None) for label, arguments, _, _ in WINDOWS_CASES]
REFUSAL_LINES = {label: (line, where) for label, _, line, where in WINDOWS_CASES}

for label, arguments, sim, stdin, exists, root_length in CASES:
    with tempfile.TemporaryDirectory(dir=BASE) as work:
        if root_length is None:
            root = os.path.join(work, "out")
            if exists:
                os.mkdir(root)
        elif isinstance(root_length, str):
            root = root_length
        else:
            root = deep_folder(work, root_length)
        if exists:
            with open(os.path.join(root, "keep.fits"), "w") as f:
                f.write("data")
        line, where = REFUSAL_LINES.get(label, (None, None))
        here = work if where is None else deep_folder(os.path.join(work, "here"), where)
        if where is not None:
            root = os.path.join(here, "out")  # typed relative to the current folder, as "out"
            os.mkdir(root)
            with open(os.path.join(root, "keep.fits"), "w") as f:
                f.write("data")
        try:
            code, out, err = program_run.run_to_end(
                PROGRAM, [f"RootFolder={root if where is None else 'out'}"] + arguments, sim, here,
                stdin_bytes=stdin)
        except Exception as e:  # a hang or a crash
            failures.append(f"{label}: {e}")
            continue
        lines = program_run.ERROR.findall(out)
        if code != 0:
            failures.append(f"{label}: exit code {code}")
        if len(lines) != 1:
            failures.append(f"{label}: expected one error report, output:\n{out[-600:]}")
        if not out.endswith(program_run.EXIT_PROMPT) or out.count(program_run.EXIT_PROMPT) != 1:
            failures.append(f"{label}: the exit prompt is not printed once at the end")
        if "Frame grabber started" in out:
            failures.append(f"{label}: the grabber started")
        if stdin == b"y" and "OK to replace" in out:
            failures.append(f"{label}: the refused setting was not found before the prompt")
        if exists and os.listdir(root) != ["keep.fits"]:
            failures.append(f"{label}: the existing folder was touched: {os.listdir(root)}")
        if line is not None and not any(line in shown for shown in out.splitlines()):
            failures.append(f"{label}: no line '{line}':\n{out[-600:]}")

# The longest root folder accepted, present: the question is printed whole, "y" empties the folder, and the run
# starts (and stops at once: ESC waits behind the "y"). Windows file calls take paths of at most 259 characters: there such a
# folder is refused before the question, and the folder stays as it was.
with tempfile.TemporaryDirectory(dir=BASE) as work:
    root = deep_folder(work, 299)
    with open(os.path.join(root, "old.fits"), "w") as f:
        f.write("data")
    code, out, err = program_run.run_to_end(PROGRAM, [f"RootFolder={root}"], "cards=1 width=64 height=32", work,
                                            stdin_bytes=b"y\x1bx", timeout=120)
    if program_run.EMULATOR:
        if "OK to replace" in out or len(program_run.ERROR.findall(out)) != 1 or os.listdir(root) != ["old.fits"]:
            failures.append(f"299-character root folder on Windows: not refused before the question:\n{out[-700:]}")
    elif f"OK to replace existing folder {root}? (y/n) \n" not in out:
        failures.append(f"299-character root folder: the question is not printed whole:\n{out[-700:]}")
    elif "old.fits" in os.listdir(root) or "Frame grabber stopped" not in out:
        failures.append(f"299-character root folder: not emptied and used after y: {os.listdir(root)}\n{out[-500:]}")

# A card-library call that never returns while the cards are opened (the second card's configuration): the
# program ends within the call bound (5 s) with a line naming the card and the function and exit code 3,
# before the question, and the folder stays as it was.
with tempfile.TemporaryDirectory(dir=BASE) as work:
    root = os.path.join(work, "out")
    os.mkdir(root)
    with open(os.path.join(root, "keep.fits"), "w") as f:
        f.write("data")
    began = time.monotonic()
    try:
        code, out, err = program_run.run_to_end(PROGRAM, [f"RootFolder={root}"], "cards=2 hang=DI_7300B_Config:2",
                                                work, stdin_bytes=b"y", timeout=60)
    except Exception as e:  # the hang held the program
        failures.append(f"hang while opening: {e}")
    else:
        took = time.monotonic() - began
        if code != 3 or "Card 1: DI_7300B_Config did not return within 5 s" not in out:
            failures.append(f"hang while opening: exit code {code}, output:\n{out[-600:]}")
        if "OK to replace" in out or os.listdir(root) != ["keep.fits"]:
            failures.append(f"hang while opening: the folder was asked for or touched: {os.listdir(root)}")
        if took > 30 * program_run.TIMEOUT_SCALE:
            failures.append(f"hang while opening: the program took {took:.1f} s to end")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"{len(CASES)} error exits as expected")
