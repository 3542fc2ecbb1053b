#!/usr/bin/python3
"""Checks the FITS series of a whole run: the folder holds exactly the expected files, every file passes
fitsverify with no warning and no error, and astropy finds exactly the expected frames in them.

Usage: check_series.py RUN.json
RUN.json: {"folder", "sequence", "extension", "frames_per_file", "max_frame_count", "width", "height",
"first_frame", "ccd", "pixel_clock_hz", "threads": [{"card", "thread", "frames"}]}; "frames" is the number of
frames the data thread handed to its saver, with frame indices 0, 1, 2, ... and none lost.

Expected: frames at or above max_frame_count (when not 0) are not saved; frame k of card c, thread t is HDU
k mod FRAMEMAX of file k div FRAMEMAX, named SEQ_c_t_CCD_FILEINDEX.EXT with CCD = ccd + 2c + t; its camera
frame number is first_frame + k and pixel (x, y) is (x + y + frame number) mod 16384.
"""
import json
import os
import subprocess
import sys

import numpy
from astropy.io import fits

PRIMARY_ONLY = ["SEQNAME", "FILEINDX", "FRAMEMAX", "CARDINDX", "THRDINDX"]


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def expect(where, header, name, value):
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


def verify(folder, paths):
    listing = folder + ".files"
    with open(listing, "w") as f:
        f.write("".join(p + "\n" for p in paths))
    run = subprocess.run(["fitsverify", "-q", "@" + listing], capture_output=True, text=True)
    lines = [line.strip() for line in run.stdout.splitlines() if line.strip()]
    want = ["verification OK: " + p for p in paths]
    if run.returncode != 0 or sorted(lines) != sorted(want):
        bad = [line for line in lines if line not in want]
        fail("fitsverify: exit %d, %s\n%s" % (run.returncode, bad[:5], run.stderr))


def check_file(run, path, card, thread, ccd, file_index, indices):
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
                expect(where, header, "SEQNAME", run["sequence"])
                expect(where, header, "FILEINDX", file_index)
                expect(where, header, "FRAMEMAX", run["frames_per_file"])
                expect(where, header, "CARDINDX", card)
                expect(where, header, "THRDINDX", thread)
            else:
                expect(where, header, "XTENSION", "IMAGE")
                for name in PRIMARY_ONLY:
                    if name in header:
                        fail("%s: %s stands in an extension header" % (where, name))
            expect(where, header, "NAXIS1", width)
            expect(where, header, "NAXIS2", height)
            expect(where, header, "CCDNUM", ccd)
            expect(where, header, "FRAMENUM", number)
            expect(where, header, "FRAMINDX", k)
            expect(where, header, "GRABINDX", k)
            expect(where, header, "SAVEINDX", k)
            expect(where, header, "PIXCLKHZ", run["pixel_clock_hz"])
            pixels = (ramp + number % 16384) % 16384
            expect(where, header, "DATAMIN", int(pixels.min()))
            expect(where, header, "DATAMAX", int(pixels.max()))
            data = hdu.data
            if data is None or data.shape != pixels.shape:
                fail("%s: data shape %s, expected %s" % (where, None if data is None else data.shape, pixels.shape))
            if not numpy.array_equal(data.astype(numpy.int64), pixels):
                bad = numpy.argwhere(data.astype(numpy.int64) != pixels)[0]
                fail("%s: pixel (y, x) %s = %d, expected %d" % (where, bad, data[tuple(bad)], pixels[tuple(bad)]))


def main():
    with open(sys.argv[1]) as f:
        run = json.load(f)
    files = expected_files(run)
    present = sorted(os.listdir(run["folder"]))
    if present != sorted(files):
        fail("files in %s:\n  unexpected %s\n  missing %s" % (
            run["folder"], sorted(set(present) - set(files))[:10], sorted(set(files) - set(present))[:10]))
    paths = [os.path.join(run["folder"], name) for name in sorted(files)]
    verify(run["folder"], paths)
    for name in sorted(files):
        check_file(run, os.path.join(run["folder"], name), *files[name])
    print("OK: %d files" % len(files))


if __name__ == "__main__":
    main()
