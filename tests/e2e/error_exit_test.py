"""Start-up failures of the whole program: each ends with "Error thrown in ZarnoFrameGrabber.cpp at line
<n>.", the exit prompt and exit code 0, and a declined prompt leaves the folder and its files untouched."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import program_run  # noqa: E402

PROGRAM = sys.argv[1]
failures = []

# (label, arguments (ROOT = the root folder), PCIDASK_SIM, standard input or None, the root folder exists)
CASES = [
    ("unparsable command line", ["A==5"], "cards=1", None, False),
    ("FramesPerFile not a number", ["FramesPerFile=abc"], "cards=1", None, False),
    ("prompt declined", [], "cards=1", b"n", True),
    ("prompt at end of input", [], "cards=1", None, True),
    ("no card", [], "cards=0", None, False),
    ("card library call fails while opening", [], "cards=1 fail=DI_7300B_Config:1:-35", None, False),
    ("second card fails while opening", [], "cards=2 fail=DI_7300B_Config:2:-35", None, False),
    ("sequence name too long", ["SequenceName=" + "s" * 100], "cards=1", None, False),
    ("sequence name with a path separator", ["SequenceName=../up"], "cards=1", None, False),
    ("file buffer of 0 bytes", ["FileBufferBytes=0"], "cards=1", None, False),
    ("bad simulator setting", [], "cards=1 colour=red", None, False),
]

for label, arguments, sim, stdin, exists in CASES:
    with tempfile.TemporaryDirectory() as work:
        root = os.path.join(work, "out")
        if exists:
            os.mkdir(root)
            with open(os.path.join(root, "keep.fits"), "w") as f:
                f.write("data")
        try:
            code, out, err = program_run.run_to_end(PROGRAM, [f"RootFolder={root}"] + arguments, sim, work,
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
        if exists and os.listdir(root) != ["keep.fits"]:
            failures.append(f"{label}: the existing folder was touched: {os.listdir(root)}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"{len(CASES)} error exits as expected")
