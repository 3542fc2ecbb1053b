"""zfg-verify and the FITS checksum convention, on a real run of the recorder with FitsStandardKeys=1 on
simulated cards (stopped with ESC about 1 s after "Frame grabber started"):
- every file passes fitsverify (checksums consistent) and opens in astropy with checksum=True without a
  warning, and zfg-verify finds the run sound (exit 0);
- copies of it with one flipped bit each, in the primary and the extension header (a comment, the blank
  padding after END), in the pixel data and in the zero padding after it, are each named by zfg-verify:
  the file, the HDU and whether its header or its data changed (exit 1), where the other checks see nothing;
- a file whose CHECKSUM and DATASUM cards were removed from one HDU only is named too."""
import os
import shutil
import subprocess
import sys
import tempfile
import json

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import fits_check  # noqa: E402
import program_run  # noqa: E402

VERIFY, PROGRAM = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
PER_FILE = 4
BLOCK = 2880
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


def verify(folder):
    run = subprocess.run([VERIFY, "--json", folder], capture_output=True, text=True,
                         timeout=120 * program_run.TIMEOUT_SCALE)
    try:
        return run.returncode, json.loads(run.stdout)
    except json.JSONDecodeError as e:
        failures.append(f"{folder}: --json output is not JSON ({e}): {run.stdout[:300]} {run.stderr[:300]}")
        return run.returncode, None


def flip(offset):
    def damage(path):
        with open(path, "r+b") as f:
            f.seek(offset)
            byte = f.read(1)[0]
            f.seek(offset)
            f.write(bytes([byte ^ 0x04]))
    return damage


def find(path, text, occurrence):
    """Offset of the occurrence-th (0-based) appearance of text in the file."""
    with open(path, "rb") as f:
        data = f.read()
    at = -1
    for _ in range(occurrence + 1):
        at = data.index(text.encode("ascii"), at + 1)
    return at


def flip_text(text, occurrence, inside=2):
    return lambda path: flip(find(path, text, occurrence) + inside)(path)


def drop_checksum_cards(occurrence):
    """Renames CHECKSUM and DATASUM of one HDU to unknown keywords (COMMENT cards), keeping its size."""
    def damage(path):
        for key in ("CHECKSUM=", "DATASUM ="):
            at = find(path, key, occurrence)
            with open(path, "r+b") as f:
                f.seek(at)
                f.write(b"COMMENT  ")
    return damage


# 64 x 32 pixels: 4096 data bytes, padded with 1664 zeros to 5760. The primary header takes two blocks,
# an extension header one: HDU 1 data at 5760, HDU 2 header at 11520, its data at 14400.
DATA_1, HDU_2, DATA_2 = 2 * BLOCK, 4 * BLOCK, 5 * BLOCK
FLIPS = [
    ("a primary header comment", flip_text("Non-standard Zarno", 0), 1, "header changed"),
    ("the primary header's padding", flip(2 * BLOCK - 5), 1, "header changed"),
    ("a pixel of the primary HDU", flip(DATA_1 + 1001), 1, "data changed"),
    ("the primary HDU's data padding", flip(DATA_1 + 4096 + 17), 1, "data changed"),
    ("an extension header comment", flip_text("Non-standard Zarno", 1), 2, "header changed"),
    ("an extension header's padding", flip(HDU_2 + BLOCK - 1), 2, "header changed"),
    ("a pixel of an extension", flip(DATA_2 + 7), 2, "data changed"),
    ("an extension's data padding", flip(DATA_2 + 2 * BLOCK - 1), 2, "data changed"),
    ("CHECKSUM and DATASUM gone from one extension", drop_checksum_cards(1), 2, "carries no CHECKSUM/DATASUM"),
]

with tempfile.TemporaryDirectory() as work:
    sound = os.path.join(work, "sound")
    process = program_run.start(PROGRAM, [f"RootFolder={sound}", f"FramesPerFile={PER_FILE}", "FitsStandardKeys=1"],
                                "cards=1 rate=300000 width=64 height=32 pattern=ramp", work,
                                stdin=subprocess.PIPE)
    code, out, err = program_run.stop_with_keys(process, 1.0)
    files = sorted(f for f in os.listdir(sound) if f.endswith(".fits")) if os.path.isdir(sound) else []
    check(code == 0 and len(files) >= 6, f"recorder: exit code {code}, {len(files)} files, {out[-400:]} {err[-300:]}")
    for path in fits_check.sample([os.path.join(sound, f) for f in files], 12):
        problem = fits_check.checksum_problem(path)
        check(problem is None, f"{path}: {problem}")
    code, result = verify(sound)
    check(result is not None and code == 0 and result["ok"], f"sound run: exit {code}, {result and result['problems']}")
    # The victim: a full file of thread 0 that is not the last (the last may hold fewer frames).
    victim = [f for f in files if f.startswith("Image_0_0_")][1]
    for what, damage, hdu, reason in FLIPS:
        copy = os.path.join(work, "copy")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(sound, copy)
        damage(os.path.join(copy, victim))
        code, result = verify(copy)
        if result is None:
            continue
        thread = next(t for t in result["threads"] if (t["card"], t["thread"]) == (0, 0))
        reasons = [d["reason"] for d in thread["damaged_reasons"]]
        check(code == 1 and thread["damaged_files"] == [victim], f"{what}: exit {code}, damaged {thread['damaged_files']}")
        check(len(reasons) == 1 and f"HDU {hdu}:" in reasons[0] and reason in reasons[0],
              f"{what}: reasons {reasons}, expected HDU {hdu} and '{reason}'")
        check(any(victim in p and f"HDU {hdu}" in p for p in result["problems"]), f"{what}: problems {result['problems']}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("zfg-verify: checksums verified, every flipped byte named")
