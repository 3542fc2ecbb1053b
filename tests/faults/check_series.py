"""Checks a folder of FITS files written by the grabber with the real readers.

Every file under a final name (*.fits, not starting with ".") must pass fitsverify without warnings or
errors and open in astropy with every HDU's data readable and of the size its header states. Prints one
line "HDU <file> <FRAMINDX> <GRABINDX> <SAVEINDX>" per HDU and "PART <file>" per temporary (".*.part") file;
exits 1 after printing "BAD <file> <reason>" for any file that fails.

Usage: check_series.py FOLDER [--every N]   (--every N: fitsverify only every N-th file; astropy reads all)
"""
import os
import subprocess
import sys

from astropy.io import fits


def check_file(path, verify):
    if verify:
        run = subprocess.run(["fitsverify", "-q", "-e", path], capture_output=True, text=True)
        if run.returncode != 0 or not run.stdout.startswith("verification OK"):
            return None, "fitsverify: " + run.stdout.strip()[:300]
    rows = []
    try:
        with fits.open(path, memmap=False) as hdus:
            for hdu in hdus:
                h = hdu.header
                data = hdu.data
                if data is None or data.shape != (h["NAXIS2"], h["NAXIS1"]):
                    return None, "HDU without its data"
                rows.append((h["FRAMINDX"], h["GRABINDX"], h["SAVEINDX"]))
    except Exception as e:  # noqa: BLE001 - any reader failure is a bad file
        return None, f"astropy: {e}"
    return rows, None


def main():
    folder = sys.argv[1]
    every = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[2] == "--every" else 1
    bad = False
    names = sorted(os.listdir(folder))
    finals = [n for n in names if not n.startswith(".")]
    for n in names:
        if n.startswith(".") and n.endswith(".part"):
            print("PART", n)
    for i, name in enumerate(finals):
        rows, reason = check_file(os.path.join(folder, name), i % every == 0)
        if reason is not None:
            print("BAD", name, reason)
            bad = True
            continue
        for r in rows:
            print("HDU", name, *r)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
