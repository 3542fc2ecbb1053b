"""zfg-verify on run folders written by run_writer.py: runs with known losses (overruns, saver refusals,
removed files) give exactly the counts, ranges and names they should, with and without the run summary;
each kind of damaged file is named with its fault; a summary that disagrees with the files is a problem;
bad usage ends with exit code 2. Every run is checked through --json (which must be valid JSON) and its
exit code."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import run_writer as w  # noqa: E402

# Every limit on a wait is multiplied by ZFG_TIMEOUT_SCALE (1 when not set), as in the other test scripts.
TIMEOUT_SCALE = float(os.environ.get("ZFG_TIMEOUT_SCALE") or 1)

VERIFY = sys.argv[1]
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


def verify(folder, *options):
    """(exit code, the JSON result or None, stderr)."""
    run = subprocess.run([VERIFY, "--json", *options, folder], capture_output=True, text=True, timeout=60 * TIMEOUT_SCALE)
    try:
        result = json.loads(run.stdout) if run.stdout else None
    except json.JSONDecodeError as e:
        failures.append(f"{folder}: --json output is not JSON ({e}): {run.stdout[:300]}")
        result = None
    return run.returncode, result, run.stderr


def thread(result, card, thread_index):
    for t in result["threads"]:
        if (t["card"], t["thread"]) == (card, thread_index):
            return t
    return None


def name(file_index, card=0, thread_index=0, ccd=0):
    return w.file_name("Image", card, thread_index, ccd, file_index, "fits")


# ---- Runs with known losses: (what, history, files removed, summary written, expected) ----
# 4 frames per file. Expected: exit code, frames, lost (count, ranges), refused (count, ranges), missing files.
RUNS = [
    ("a sound run", "s" * 14, [], True, dict(code=0, frames=14, lost=(0, []), refused=(0, []), missing=[])),
    ("an overrun", "sssss" + "l" * 7 + "ssss", [], True,
     dict(code=0, frames=9, lost=(7, [[5, 11, 7]]), refused=(0, []), missing=[])),
    ("saver refusals: a whole file, part of one, and at the end", "ssss" + "rrrr" + "ssrr" + "ssss" + "rr", [], True,
     dict(code=0, frames=10, lost=(0, []), refused=(8, [[4, 7, 4], [10, 11, 2], [16, 17, 2]]), missing=[])),
    ("a file removed", "s" * 16, [1], True,
     dict(code=1, frames=12, lost=(0, []), refused=(0, []), missing=[name(1)])),
    ("the last file removed, with the summary", "s" * 14, [3], True,
     dict(code=1, frames=12, lost=(0, []), refused=(0, []), missing=[name(3)])),
    ("the last file removed, without the summary: not seen", "s" * 14, [3], False,
     dict(code=0, frames=12, lost=(0, []), refused=(0, []), missing=[])),
    ("the first file removed", "s" * 12, [0], True,
     dict(code=1, frames=8, lost=(0, []), refused=(0, []), missing=[name(0)])),
    ("a saved frame left out of its file", "sssmssss", [], True,
     dict(code=1, frames=7, lost=(0, []), refused=(0, []), missing=[])),
]

for what, history, removed, with_summary, want in RUNS:
    with tempfile.TemporaryDirectory() as folder:
        w.write_thread(folder, history)
        for index in removed:
            os.remove(os.path.join(folder, name(index)))
        if with_summary:
            w.write_summary(folder, [w.summary_thread(history)])
        code, result, err = verify(folder)
        if result is None:
            continue
        t = thread(result, 0, 0)
        got = dict(code=code, frames=t["frames"],
                   lost=(t["lost_before_decoding"],
                         [[r["first"], r["last"], r["frames"]] for r in t["lost_before_decoding_ranges"]]),
                   refused=(t["refused_by_saver"],
                            [[r["first"], r["last"], r["frames"]] for r in t["refused_by_saver_ranges"]]),
                   missing=t["missing_files"])
        check(got == want, f"{what}: got {got}, expected {want}; problems {result['problems']}")
        check(result["ok"] == (want["code"] == 0), f"{what}: ok {result['ok']}")
        check((result["run_summary"] is not None) == with_summary, f"{what}: run_summary {result['run_summary']}")
        for missing in want["missing"]:
            check(any(missing in p for p in result["problems"]), f"{what}: no problem names {missing}")

# ---- Damaged files: (what, how the file Image_0_0_00_000000001.fits is damaged, text of the reason) ----


def cut(path, size):
    with open(path, "r+b") as f:
        f.truncate(size if size > 0 else os.path.getsize(path) + size)


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


def overwrite(path, data):
    with open(path, "wb") as f:
        f.write(data)


DAMAGE = [
    ("cut inside its last data unit", lambda p: cut(p, -1000), "cut:"),
    ("cut inside a header", lambda p: cut(p, 2880 * 4 + 100), "after HDU"),
    ("a whole block after the last HDU", lambda p: append(p, b"\0" * 2880), "bytes after the last HDU"),
    ("a few bytes after the last HDU", lambda p: append(p, b"x" * 10), "after HDU"),
    ("not FITS at all", lambda p: overwrite(p, b"hello\n" * 1000), "not readable as FITS"),
    ("CCDNUM differs from the name", lambda p: w.edit_card(p, "CCDNUM", 1), "CCDNUM 1, the name says 0"),
    ("FILEINDX differs from the name", lambda p: w.edit_card(p, "FILEINDX", 2), "FILEINDX 2"),
    ("CARDINDX differs from the name", lambda p: w.edit_card(p, "CARDINDX", 1), "CARDINDX 1"),
    ("THRDINDX differs from the name", lambda p: w.edit_card(p, "THRDINDX", 1), "THRDINDX 1"),
    ("SEQNAME differs from the name", lambda p: w.edit_card(p, "SEQNAME", "'Other'"), "SEQNAME 'Other'"),
    ("FRAMEMAX is not the run's FramesPerFile", lambda p: w.edit_card(p, "FRAMEMAX", 5), "FRAMEMAX 5"),
    ("GRABINDX missing in an extension", lambda p: w.edit_card(p, "GRABINDX", None, 2), "keyword GRABINDX missing"),
    ("FRAMTIME not a number", lambda p: w.edit_card(p, "FRAMTIME", "'noon'"), "FRAMTIME is not a whole number"),
    ("FRAMINDX of another file", lambda p: w.edit_card(p, "FRAMINDX", 9, 1), "belongs in file index 2"),
    ("FRAMINDX out of order", lambda p: w.edit_card(p, "FRAMINDX", 4, 2), "HDU 3: indices FRAMINDX 4"),
    ("SAVEINDX repeated", lambda p: w.edit_card(p, "SAVEINDX", 4, 2), "do not follow"),
    ("NAXIS1 0", lambda p: w.edit_card(p, "NAXIS1", 0), "NAXIS1 0 NAXIS2 4, not a frame of lines"),
    ("NAXIS1 one less in one HDU", lambda p: w.edit_card(p, "NAXIS1", 7, 1), "HDU 2: CCDNUM 0 NAXIS1 7 NAXIS2 4, HDU 1"),
    ("FRAMTIME INT64_MIN", lambda p: w.edit_card(p, "FRAMTIME", -2**63), "FRAMTIME -9223372036854775808 is outside"),
    ("FRAMENUM 2^63 - 1", lambda p: w.edit_card(p, "FRAMENUM", 2**63 - 1, 3), "FRAMENUM 9223372036854775807 is outside"),
    ("BZERO added", lambda p: w.replace_card(p, "TIMEBIAS", w.card("BZERO", "32768.0"), 1),
     "HDU 2: DATAMAX 1000 is below 32768, yet BZERO is there"),
    ("DATAMIN above DATAMAX", lambda p: w.edit_card(p, "DATAMIN", 2000), "DATAMIN 2000 is above DATAMAX 1000"),
]

HISTORY = "s" * 12
for what, damage, reason in DAMAGE:
    with tempfile.TemporaryDirectory() as folder:
        w.write_thread(folder, HISTORY)
        w.write_summary(folder, [w.summary_thread(HISTORY)])
        damage(os.path.join(folder, name(1)))
        code, result, err = verify(folder)
        if result is None:
            continue
        t = thread(result, 0, 0)
        check(code == 1 and not result["ok"], f"damaged, {what}: exit code {code}")
        check(t["damaged_files"] == [name(1)] and t["missing_files"] == [],
              f"damaged, {what}: damaged {t['damaged_files']}, missing {t['missing_files']}")
        check(t["frames"] == 8 and t["missing_frames"] == 4,
              f"damaged, {what}: frames {t['frames']}, missing frames {t['missing_frames']}")
        reasons = [d["reason"] for d in t["damaged_reasons"]]
        check(len(reasons) == 1 and reason in reasons[0], f"damaged, {what}: reason {reasons}, expected '{reason}'")
        check(any(name(1) in p and reason in p for p in result["problems"]),
              f"damaged, {what}: problems {result['problems']}")

# A one-frame file with NAXIS1 0 as the last one of its thread: damaged, and --images draws the frame before
# it (it never turns the verdict into "no image to write").
with tempfile.TemporaryDirectory() as folder:
    w.write_thread(folder, "s" * 3, per_file=1)
    w.edit_card(os.path.join(folder, name(2)), "NAXIS1", 0)
    code, result, err = verify(folder, "--images", os.path.join(folder, "looks"))
    if result is not None:
        t = thread(result, 0, 0)
        check(code == 1 and t["damaged_files"] == [name(2)] and len(result["images"]) == 2,
              f"NAXIS1 0 with --images: exit {code}, damaged {t['damaged_files']}, images {result['images']} {err}")

# A second file of the same file index under another CCD number.
with tempfile.TemporaryDirectory() as folder:
    w.write_thread(folder, HISTORY)
    shutil.copy(os.path.join(folder, name(1)), os.path.join(folder, name(1, ccd=5)))
    code, result, err = verify(folder)
    if result is not None:
        t = thread(result, 0, 0)
        check(code == 1 and t["damaged_files"] == [name(1, ccd=5)] and t["frames"] == 12,
              f"duplicate file index: exit {code}, damaged {t['damaged_files']}, frames {t['frames']}")

# ---- The run summary against the files ----
with tempfile.TemporaryDirectory() as folder:
    # Two cards, each data thread with its own CCD number and losses; thread (1, 1) wrote no file at all.
    histories = {(0, 0): "s" * 9, (0, 1): "ssllss" + "s" * 5, (1, 0): "ssssrrrrss", (1, 1): "ssss"}
    entries = []
    for (c, t), history in histories.items():
        if (c, t) != (1, 1):
            w.write_thread(folder, history, card_index=c, thread_index=t, ccd=2 * c + t)
        entries.append(w.summary_thread(history, card_index=c, thread_index=t, ccd=2 * c + t))
    w.write_summary(folder, entries)
    code, result, err = verify(folder)
    if result is not None:
        got = {(t["card"], t["thread"]): (t["frames"], t["lost_before_decoding"], t["refused_by_saver"],
                                          t["missing_files"]) for t in result["threads"]}
        want = {(0, 0): (9, 0, 0, []), (0, 1): (9, 2, 0, []), (1, 0): (6, 0, 4, []),
                (1, 1): (0, 0, 0, [name(0, 1, 1, 3)])}
        check(code == 1 and got == want, f"two cards: exit {code}, got {got}")

SUMMARY_CASES = [
    # (what, change to the summary's JSON, text of the problem)
    ("DroppedFiles 0 where the files show refusals",
     lambda s: s["threads"][0].update(DroppedFiles=0, DroppedFrames=0, GrabberFrames=12),
     "SAVEINDX 7 to the run summary's latest frame"),
    ("files not written", lambda s: s.update(files_not_written=1, files_not_written_reasons=["x: disk full"]),
     "could not be written (run summary); x: disk full"),
    ("a data thread the summary does not list", lambda s: s.update(threads=[]), "does not list"),
    ("not a run summary", lambda s: s.clear(), "unusable"),
    ("a count of 2^64 - 1", lambda s: s["threads"][0].update(CameraFrames=2**64 - 1),
     "CameraFrames 18446744073709551615 is out of range"),
    ("a negative count", lambda s: s["threads"][0].update(DroppedFiles=-1), "DroppedFiles -1 is out of range"),
    ("the stop before the start", lambda s: s.update(stop_time="2027-01-15T07:00:00.000Z"), "is before start_time"),
    ("a state of no known kind", lambda s: s.update(state="paused"), "state is not"),
    ("FramesPerFile 0", lambda s: s["settings"].update(FramesPerFile=0), "FramesPerFile 0 is out of range"),
    # A run that never finished (a crash, a kill) cannot be shown complete.
    ("a run still recording", lambda s: s.update(state="recording", stop_time="", updated_time="2027-01-15T07:59:00.000Z"),
     "the run did not finish; its counts hold up to 2027-01-15T07:59:00.000Z"),
]
# Summary fields that are notes, not problems: an abandoned stop, another RootFolder.
NOTE_CASES = [
    # Counts of a moment before the end: files written after it are no fault.
    ("an abandoned run", lambda s: (s.pop("stop_time"), s.update(state="abandoned"),
                                    s["threads"][0].update(CameraFrames=3, GrabberFrames=3, DroppedFrames=0,
                                                           DroppedFiles=0)), 'state is "abandoned"'),
    ("a moved run folder", lambda s: s["settings"].update(RootFolder="D:\\data\\elsewhere"),
     "RootFolder D:\\data\\elsewhere is not this folder by name"),
]
# Each case: the summary of a sound thread changed, then the verdict: a problem (exit 1) or a note (exit 0).
for cases, kind, code_wanted in ((SUMMARY_CASES, "problems", 1), (NOTE_CASES, "notes", 0)):
    for what, change, text in cases:
        with tempfile.TemporaryDirectory() as folder:
            history = "ssssrrrrssss"
            w.write_thread(folder, history)
            w.write_summary(folder, [w.summary_thread(history)])
            path = os.path.join(folder, w.SUMMARY_NAME)
            with open(path) as f:
                summary = json.load(f)
            change(summary)
            with open(path, "w") as f:
                json.dump(summary, f)
            code, result, err = verify(folder)
            if result is not None:
                check(code == code_wanted and any(text in p for p in result[kind]),
                      f"summary, {what}: exit {code}, problems {result['problems']}, notes {result['notes']}")

# ---- The folder's other entries, and FramesPerFile from the files ----
with tempfile.TemporaryDirectory() as folder:
    w.write_thread(folder, "s" * 10, per_file=3)
    w.write_thread(folder, "s" * 2, sequence="Old", per_file=3)
    for other in ("ZarnoFrameGrabber.lock", ".Image_0_0_00_000000004.fits.part", "notes.txt"):
        open(os.path.join(folder, other), "w").close()
    os.mkdir(os.path.join(folder, "sub"))  # a folder of another name is left alone
    code, result, err = verify(folder)
    if result is not None:
        check(code == 0 and result["frames_per_file"] == 3 and result["frames_per_file_from"] == "FRAMEMAX",
              f"other entries: exit {code}, frames per file {result['frames_per_file']}")
        check(sorted(result["ignored_files"]) == sorted(
            [".Image_0_0_00_000000004.fits.part", "sub", "Old_0_0_00_000000000.fits",
             "ZarnoFrameGrabber.lock", "notes.txt"]), f"other entries: ignored {result['ignored_files']}")
        check(any("another series (Old_*.fits)" in n for n in result["notes"]), f"notes {result['notes']}")
        check(any(".Image_0_0_00_000000004.fits.part: unfinished file from an interrupted run" in n
                  for n in result["notes"]), f"notes {result['notes']}")
        check(thread(result, 0, 0)["frames"] == 10, "other entries: frames")

# A FIFO under any name is a problem, and never opened (opening it for reading would wait for a writer).
with tempfile.TemporaryDirectory() as folder:
    w.write_thread(folder, "s" * 8)
    os.mkfifo(os.path.join(folder, "notes.fifo"))
    code, result, err = verify(folder)
    if result is not None:
        check(code == 1 and "notes.fifo: not a regular file (a FIFO, device or socket)" in result["problems"],
              f"a FIFO: exit {code}, problems {result['problems']}")

# Entries the system will not open are unreadable, not damaged: exit code 2 with the system's reason. Root
# reads everything, so as root zfg-verify runs as the user nobody (setpriv) on a folder it may read.
UNREADABLE = [
    # (what, how the folder is made unreadable, how many files are unreadable)
    ("a file of mode 000", lambda folder: os.chmod(os.path.join(folder, name(1)), 0), 1),
    ("a folder of mode 444", lambda folder: os.chmod(folder, 0o444), 3),
]
as_user = []
if os.geteuid() == 0:
    as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if shutil.which("setpriv") else None
for what, damage, unreadable in UNREADABLE if as_user is not None else []:
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        folder = os.path.join(top, "run")
        os.mkdir(folder)
        w.write_thread(folder, HISTORY)
        w.write_summary(folder, [w.summary_thread(HISTORY)])
        os.chmod(os.path.join(folder, w.SUMMARY_NAME), 0o644)
        damage(folder)
        run = subprocess.run(as_user + [VERIFY, "--json", folder], capture_output=True, text=True, timeout=60)
        os.chmod(folder, 0o755)
        try:
            result = json.loads(run.stdout)
        except json.JSONDecodeError:
            failures.append(f"{what}: output {run.stdout[:300]} {run.stderr[:300]}")
            continue
        reasons = [u["reason"] for t in result["threads"] for u in t["unreadable_files"]]
        damaged = [d for t in result["threads"] for d in t["damaged_files"]]
        check(run.returncode == 2 and "could not be read" in run.stderr and not result["ok"] and damaged == []
              and len(reasons) == unreadable and all("Permission denied" in r for r in reasons)
              and result["unreadable_count"] >= unreadable,
              f"{what}: exit {run.returncode}, unreadable {reasons}, damaged {damaged}, {run.stderr[:200]}")

# The human report: problems first in the thread's block, each naming its file.
with tempfile.TemporaryDirectory() as folder:
    w.write_thread(folder, "s" * 12)
    w.write_summary(folder, [w.summary_thread("s" * 12)])
    os.remove(os.path.join(folder, name(2)))
    run = subprocess.run([VERIFY, folder], capture_output=True, text=True, timeout=60 * TIMEOUT_SCALE)
    block = run.stdout.split("Card 0 thread 0: ", 1)[-1].splitlines()
    check(run.returncode == 1 and block[0] == "1 problem(s)" and block[1].startswith("  problem: missing file " + name(2)),
          f"report: exit {run.returncode}\n{run.stdout}")

# ---- Bad usage: exit code 2 and a message ----
with tempfile.TemporaryDirectory() as folder:
    w.write_thread(folder, "s" * 4)
    plain = os.path.join(folder, name(0))
    USAGE = [
        ([], "no run folder"),
        (["--bogus", folder], "unknown option --bogus"),
        ([folder, folder], "one run folder only"),
        ([os.path.join(folder, "absent")], "cannot read folder"),
        ([plain], "cannot read folder"),
        (["--frame", "3", folder], "give --images too"),
        (["--images", os.path.join(folder, "i"), "--frame", "x", folder], "--frame needs a frame index"),
        (["--images", os.path.join(plain, "sub"), folder], "cannot make the image folder"),
    ]
    for arguments, text in USAGE:
        run = subprocess.run([VERIFY, *arguments], capture_output=True, text=True, timeout=60 * TIMEOUT_SCALE)
        check(run.returncode == 2 and text in run.stderr,
              f"usage {arguments}: exit {run.returncode}, stderr {run.stderr[:200]}")
    run = subprocess.run([VERIFY, "--help"], capture_output=True, text=True, timeout=60 * TIMEOUT_SCALE)
    check(run.returncode == 0 and run.stdout.startswith("usage: zfg-verify"), "--help")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("zfg-verify: synthetic runs, damaged files, summaries and usage as expected")
