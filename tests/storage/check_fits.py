#!/usr/bin/python3
"""Checks FITS files with real readers: fitsverify must report 0 warnings and 0 errors, and astropy must
read back every expected keyword and pixel exactly.

Usage: check_fits.py EXPECTATIONS.json
The JSON holds {"files": [{"path": ..., "hdus": [{"keywords": {name: value}, "absent": [names],
"width": w, "height": h, "pixels": [...]}, ...]}]}; pixels are the unsigned values line after line.
"""
import json
import subprocess
import sys

import numpy
from astropy.io import fits


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def verify(path):
    run = subprocess.run(["fitsverify", "-e", path], capture_output=True, text=True)
    out = run.stdout + run.stderr
    if "0 warning(s) and 0 error(s)" not in out or run.returncode != 0:
        fail("fitsverify on %s:\n%s" % (path, out))
    run = subprocess.run(["fitsverify", path], capture_output=True, text=True)
    if "0 warning(s) and 0 error(s)" not in run.stdout:
        fail("fitsverify (warnings) on %s:\n%s" % (path, run.stdout))


def check_file(expected):
    path = expected["path"]
    verify(path)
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
            data = hdu.data
            expected = numpy.array(want["pixels"], dtype=numpy.int64).reshape(want["height"], want["width"])
            if data is None or data.shape != expected.shape:
                fail("%s: data shape %s, expected %s" % (where, None if data is None else data.shape, expected.shape))
            if not numpy.array_equal(data.astype(numpy.int64), expected):
                bad = numpy.argwhere(data.astype(numpy.int64) != expected)[0]
                fail("%s: pixel %s = %d, expected %d" % (where, bad, data[tuple(bad)], expected[tuple(bad)]))


def main():
    with open(sys.argv[1]) as f:
        expected = json.load(f)
    for file_expected in expected["files"]:
        check_file(file_expected)
    print("OK: %d files" % len(expected["files"]))


if __name__ == "__main__":
    main()
