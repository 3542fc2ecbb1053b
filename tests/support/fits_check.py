#!/usr/bin/python3
"""Checks FITS files written by the grabber with the real readers: fitsverify and astropy.

One module for every test that reads the files back. As a program it has three checks:

  fits_check.py expect EXPECTATIONS.json
      Listed files, keyword by keyword and pixel by pixel. fitsverify must report 0 warnings and 0 errors,
      and astropy must read back every expected keyword and pixel exactly. The JSON holds
      {"files": [{"path": ..., "hdus": [{"keywords": {name: value}, "absent": [names], "width": w,
      "height": h, "pixels": [...]}, ...]}]}; pixels are the unsigned values line after line.

  fits_check.py series RUN.json
      The series of a whole run: the folder holds exactly the expected files, every file passes fitsverify
      with no warning and no error, and astropy finds exactly the expected frames in them. RUN.json:
      {"folder", "sequence", "extension", "frames_per_file", "max_frame_count", "width", "height",
      "first_frame", "ccd", "pixel_clock_hz", "threads": [{"card", "thread", "frames"}]}; "frames" is the
      number of frames the data thread handed to its saver, with frame indices 0, 1, 2, ... and none lost.
      Frames at or above max_frame_count (when not 0) are not saved; frame k of card c, thread t is HDU
      k mod FRAMEMAX of file k div FRAMEMAX, named SEQ_c_t_CCD_FILEINDEX.EXT with CCD = ccd + 2c + t; its
      camera frame number is first_frame + k and pixel (x, y) is (x + y + frame number) mod 16384.

  fits_check.py folder FOLDER [--every N]
      Whatever a run left in a folder. Every file under a final name (not starting with ".") must pass
      fitsverify without warnings or errors and open in astropy with every HDU's data readable and of the
      size its header states. Prints one line "HDU <file> <FRAMINDX> <GRABINDX> <SAVEINDX>" per HDU and
      "PART <file>" per temporary (".*.part") file; exits 1 after printing "BAD <file> <reason>" for any
      file that fails. --every N: fitsverify only every N-th file; astropy reads all.

Every check prints "FAIL: ..." (expect, series) and exits 1 at the first fault.
"""
import json
import os
import subprocess
import tempfile
import sys
import warnings

import numpy
from astropy.io import fits

PRIMARY_ONLY = ["SEQNAME", "FILEINDX", "FRAMEMAX", "CARDINDX", "THRDINDX"]


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def fitsverify_problem(path):
    """None when fitsverify finds neither warning nor error in the file, else its report."""
    run = subprocess.run(["fitsverify", "-q", "-e", path], capture_output=True, text=True)
    if run.returncode != 0 or not run.stdout.startswith("verification OK"):
        return "fitsverify: " + run.stdout.strip()[:300]
    return None


def fitsverify_problems(paths):
    """fitsverify over many files in one run (one process, not one per file): the report line of every file
    that is not "verification OK", plus any failure of the run itself; empty when every file is sound."""
    if not paths:
        return []
    with tempfile.NamedTemporaryFile("w", suffix=".files", delete=False) as listing:
        listing.write("".join(p + "\n" for p in paths))
    try:
        run = subprocess.run(["fitsverify", "-q", "-e", "@" + listing.name], capture_output=True, text=True)
    finally:
        os.unlink(listing.name)
    lines = [line.strip() for line in run.stdout.splitlines() if line.strip()]
    ok = {"verification OK: " + p for p in paths}
    problems = [line for line in lines if line not in ok]
    missing = len(ok - set(lines))
    if missing and not problems:
        problems.append(f"fitsverify reported on {len(paths) - missing} of {len(paths)} files: {run.stderr[:300]}")
    return problems


def sample(paths, count):
    """Up to count of paths, spread evenly over their sorted order, the first and the last always among
    them: the files a run wrote early, late and in between, for checks too slow to run on thousands."""
    paths = sorted(paths)
    if len(paths) <= count:
        return paths
    step = (len(paths) - 1) / (count - 1)
    return [paths[round(index * step)] for index in range(count)]


def size_problems(paths):
    """The files whose size is not a positive whole number of 2880-byte FITS blocks (a cut file); a cheap
    check for every file of a run, where fitsverify checks a sample."""
    problems = []
    for path in paths:
        size = os.path.getsize(path)
        if size == 0 or size % 2880 != 0:
            problems.append(f"{path}: {size} bytes, not a whole number of 2880-byte blocks")
    return problems


def files_per_thread(folder):
    """{(card, thread): finished series files in the folder}, by their names alone (temporary files left
    out): cheap enough to poll while a run writes."""
    counts = {}
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        if name.startswith(".") or not name.endswith(".fits"):
            continue
        key = tuple(int(x) for x in name.split("_")[1:3])
        counts[key] = counts.get(key, 0) + 1
    return counts


def frames_per_thread(folder):
    """{(card, thread): HDUs in the finished series files of the folder} (temporary files left out)."""
    counts = {}
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        if name.startswith(".") or not name.endswith(".fits"):
            continue
        card, thread = (int(x) for x in name.split("_")[1:3])
        with fits.open(os.path.join(folder, name)) as hdus:
            counts[(card, thread)] = counts.get((card, thread), 0) + len(hdus)
    return counts


def hdu_indices(path):
    """[(FRAMINDX, GRABINDX, SAVEINDX)] of every HDU, read by astropy; every HDU's data must be readable and
    of the size its header states. Raises ValueError (or astropy's own error) otherwise."""
    rows = []
    with fits.open(path, memmap=False) as hdus:
        for hdu in hdus:
            h = hdu.header
            data = hdu.data
            if data is None or data.shape != (h["NAXIS2"], h["NAXIS1"]):
                raise ValueError("HDU without its data")
            rows.append((h["FRAMINDX"], h["GRABINDX"], h["SAVEINDX"]))
    return rows


def file_problem(path):
    """None when the file passes fitsverify and astropy reads every HDU's data, else the reason."""
    problem = fitsverify_problem(path)
    if problem is not None:
        return problem
    try:
        hdu_indices(path)
    except Exception as e:  # noqa: BLE001 - any reader failure is a bad file
        return f"astropy: {e}"
    return None


# ---- expect: listed files, every keyword and pixel ----

def verify_strict(path):
    run = subprocess.run(["fitsverify", "-e", path], capture_output=True, text=True)
    out = run.stdout + run.stderr
    if "0 warning(s) and 0 error(s)" not in out or run.returncode != 0:
        fail("fitsverify on %s:\n%s" % (path, out))
    run = subprocess.run(["fitsverify", path], capture_output=True, text=True)
    if "0 warning(s) and 0 error(s)" not in run.stdout:
        fail("fitsverify (warnings) on %s:\n%s" % (path, run.stdout))


def checksum_problem(path):
    """None when fitsverify finds the CHECKSUM and DATASUM of every HDU consistent (it warns about each one
    that is not) and astropy opens the file with checksum=True without a warning (astropy only warns about
    a wrong checksum), every HDU carrying both keywords; else the reason."""
    run = subprocess.run(["fitsverify", path], capture_output=True, text=True)
    bad = [line.strip() for line in run.stdout.splitlines() if "checksum" in line.lower()]
    if bad or "0 warning(s) and 0 error(s)" not in run.stdout:
        return "fitsverify: %s" % (bad or run.stdout[-300:])
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with fits.open(path, mode="readonly", memmap=False, checksum=True) as hdul:
                for hdu in hdul:
                    if "CHECKSUM" not in hdu.header or "DATASUM" not in hdu.header:
                        return "astropy: an HDU without CHECKSUM or DATASUM"
                    hdu.data  # noqa: B018 - reading the data verifies DATASUM
    except Exception as e:  # noqa: BLE001 - a warning or an error is a failed check
        return "astropy checksum=True: %s" % e
    return None


def expect_file(expected):
    path = expected["path"]
    verify_strict(path)
    if expected.get("checksums"):
        problem = checksum_problem(path)
        if problem is not None:
            fail("%s: %s" % (path, problem))
    with fits.open(path, mode="readonly", memmap=False, do_not_scale_image_data=False) as hdul:
        hdul.verify("exception")
        if len(hdul) != len(expected["hdus"]):
            fail("%s: %d HDUs, expected %d" % (path, len(hdul), len(expected["hdus"])))
        for index, (hdu, want) in enumerate(zip(hdul, expected["hdus"])):
            where = "%s HDU %d" % (path, index)
            header = hdu.header
            for name, value in want["keywords"].items():
                if name not in header:
                    fail("%s: keyword %s missing" % (where, name))
                got = header[name]
                if type(got) is bool or type(value) is bool:
                    same = got is value
                else:
                    same = got == value and type(got) is type(value)
                if not same:
                    fail("%s: %s = %r (%s), expected %r" % (where, name, got, type(got).__name__, value))
            for name in want.get("absent", []):
                if name in header:
                    fail("%s: keyword %s must be absent" % (where, name))
            pixels = numpy.array(want["pixels"], dtype=numpy.int64).reshape(want["height"], want["width"])
            compare_pixels(where, hdu.data, pixels, "pixel")


def compare_pixels(where, data, pixels, label):
    if data is None or data.shape != pixels.shape:
        fail("%s: data shape %s, expected %s" % (where, None if data is None else data.shape, pixels.shape))
    if not numpy.array_equal(data.astype(numpy.int64), pixels):
        bad = numpy.argwhere(data.astype(numpy.int64) != pixels)[0]
        fail("%s: %s %s = %d, expected %d" % (where, label, bad, data[tuple(bad)], pixels[tuple(bad)]))


def check_expectations(json_path):
    with open(json_path) as f:
        expected = json.load(f)
    for file_expected in expected["files"]:
        expect_file(file_expected)
    print("OK: %d files" % len(expected["files"]))


# ---- series: the files of a whole run ----

def expect_keyword(where, header, name, value):
    if name not in header:
        fail("%s: keyword %s missing" % (where, name))
    got = header[name]
    if got != value or type(got) is not type(value):
        fail("%s: %s = %r, expected %r" % (where, name, got, value))


def expected_files(run):
    """{file name: (card, thread, ccd, file index, [frame indices])} for every file the run must leave."""
    files = {}
    per_file = run["frames_per_file"]
    for entry in run["threads"]:
        c, t, frames = entry["card"], entry["thread"], entry["frames"]
        saved = frames if run["max_frame_count"] == 0 else min(frames, run["max_frame_count"])
        ccd = run["ccd"] + 2 * c + t
        for k in range(saved):
            name = "%s_%d_%d_%02d_%09d.%s" % (run["sequence"], c, t, ccd, k // per_file, run["extension"])
            files.setdefault(name, (c, t, ccd, k // per_file, []))[4].append(k)
    return files


def verify_listed(folder, paths):
    listing = folder + ".files"
    with open(listing, "w") as f:
        f.write("".join(p + "\n" for p in paths))
    run = subprocess.run(["fitsverify", "-q", "@" + listing], capture_output=True, text=True)
    lines = [line.strip() for line in run.stdout.splitlines() if line.strip()]
    want = ["verification OK: " + p for p in paths]
    if run.returncode != 0 or sorted(lines) != sorted(want):
        bad = [line for line in lines if line not in want]
        fail("fitsverify: exit %d, %s\n%s" % (run.returncode, bad[:5], run.stderr))


def series_file(run, path, card, thread, ccd, file_index, indices):
    width, height = run["width"], run["height"]
    ramp = numpy.add.outer(numpy.arange(height), numpy.arange(width))
    with fits.open(path, mode="readonly", memmap=False) as hdul:
        hdul.verify("exception")
        if len(hdul) != len(indices):
            fail("%s: %d HDUs, expected %d" % (path, len(hdul), len(indices)))
        if len(indices) > run["frames_per_file"] or indices[0] % run["frames_per_file"] != 0:
            fail("%s: frames %s do not fill the file from its start" % (path, indices))
        for position, (hdu, k) in enumerate(zip(hdul, indices)):
            where = "%s HDU %d" % (path, position)
            header = hdu.header
            number = run["first_frame"] + k
            if position == 0:
                expect_keyword(where, header, "SEQNAME", run["sequence"])
                expect_keyword(where, header, "FILEINDX", file_index)
                expect_keyword(where, header, "FRAMEMAX", run["frames_per_file"])
                expect_keyword(where, header, "CARDINDX", card)
                expect_keyword(where, header, "THRDINDX", thread)
            else:
                expect_keyword(where, header, "XTENSION", "IMAGE")
                for name in PRIMARY_ONLY:
                    if name in header:
                        fail("%s: %s stands in an extension header" % (where, name))
            expect_keyword(where, header, "NAXIS1", width)
            expect_keyword(where, header, "NAXIS2", height)
            expect_keyword(where, header, "CCDNUM", ccd)
            expect_keyword(where, header, "FRAMENUM", number)
            expect_keyword(where, header, "FRAMINDX", k)
            expect_keyword(where, header, "GRABINDX", k)
            expect_keyword(where, header, "SAVEINDX", k)
            expect_keyword(where, header, "PIXCLKHZ", run["pixel_clock_hz"])
            pixels = (ramp + number % 16384) % 16384
            expect_keyword(where, header, "DATAMIN", int(pixels.min()))
            expect_keyword(where, header, "DATAMAX", int(pixels.max()))
            compare_pixels(where, hdu.data, pixels, "pixel (y, x)")


def check_series(json_path):
    with open(json_path) as f:
        run = json.load(f)
    files = expected_files(run)
    present = sorted(n for n in os.listdir(run["folder"]) if n not in PROGRAM_ENTRIES)
    if present != sorted(files):
        fail("files in %s:\n  unexpected %s\n  missing %s" % (
            run["folder"], sorted(set(present) - set(files))[:10], sorted(set(files) - set(present))[:10]))
    paths = [os.path.join(run["folder"], name) for name in sorted(files)]
    verify_listed(run["folder"], paths)
    for name in sorted(files):
        series_file(run, os.path.join(run["folder"], name), *files[name])
    print("OK: %d files" % len(files))


# ---- folder: whatever a run left ----

# The program's own entries in a root folder beside the series: the run's lock and its summary.
PROGRAM_ENTRIES = {"ZarnoFrameGrabber.lock", "ZarnoFrameGrabber-run.json"}

def check_folder(folder, every):
    bad = False
    names = sorted(os.listdir(folder))
    finals = [n for n in names if not n.startswith(".") and n not in PROGRAM_ENTRIES]
    for n in names:
        if n.startswith(".") and n.endswith(".part"):
            print("PART", n)
    # fitsverify in one run over the chosen files; only when it finds a fault, once per file to name it.
    chosen = [os.path.join(folder, n) for i, n in enumerate(finals) if i % every == 0]
    suspects = set(chosen) if fitsverify_problems(chosen) else set()
    for name in finals:
        path = os.path.join(folder, name)
        reason = fitsverify_problem(path) if path in suspects else None
        rows = []
        if reason is None:
            try:
                rows = hdu_indices(path)
            except Exception as e:  # noqa: BLE001 - any reader failure is a bad file
                reason = f"astropy: {e}"
        if reason is not None:
            print("BAD", name, reason)
            bad = True
            continue
        for r in rows:
            print("HDU", name, *r)
    return not bad


def main(args):
    usage = "usage: fits_check.py expect JSON | series JSON | folder FOLDER [--every N]"
    if len(args) < 2:
        sys.exit(usage)
    if args[0] == "expect":
        check_expectations(args[1])
    elif args[0] == "series":
        check_series(args[1])
    elif args[0] == "folder":
        every = int(args[3]) if len(args) > 3 and args[2] == "--every" else 1
        sys.exit(0 if check_folder(args[1], every) else 1)
    else:
        sys.exit(usage)


if __name__ == "__main__":
    main(sys.argv[1:])
