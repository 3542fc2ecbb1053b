"""DATE-OBS against the simulated camera's true frame times (the simulator's times= record: when it produced
each frame's first header word), in whole runs with FitsStandardKeys=1 stopped with ESC about 1 s after
"Frame grabber started":
- 1 card and 2 cards sampling at their own rate: every HDU carries DATE-OBS (ISO-8601 with milliseconds),
  MJD-OBS of the same instant (to its 9 decimals, 0.09 ms) and TIMESYS 'UTC'; DATE-OBS is the true start of its frame within a few
  milliseconds (the median error must stay below 10 ms, every error below 100 ms, both times
  ZFG_TIMEOUT_SCALE: a completion stamp would be late by a frame and a buffer, tens of milliseconds);
- rate=0 (the card fills buffers only as the program hands them back, as a replay does): the sample count
  tells no time, so no HDU carries DATE-OBS or MJD-OBS, and each says so in a COMMENT;
- every file passes fitsverify with its checksums and astropy with checksum=True.
Prints the errors measured, the figures README.md states."""
import datetime
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import fits_check  # noqa: E402
import program_run  # noqa: E402

from astropy.io import fits  # noqa: E402

PROGRAM = os.path.abspath(sys.argv[1])
EPOCH = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)
SCALE = program_run.TIMEOUT_SCALE
NO_TIME = "DATE-OBS, MJD-OBS left out: the card's sample clock gave no start time"
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


def file_time(text):
    """100-ns units since 1601 of an ISO-8601 UTC time with milliseconds."""
    t = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=datetime.timezone.utc)
    return (t - EPOCH) // datetime.timedelta(microseconds=1) * 10


def record(work, label, sim, *settings):
    root, times = os.path.join(work, label), os.path.join(work, label + ".times")
    process = program_run.start(PROGRAM, [f"RootFolder={root}", "FramesPerFile=10", "FitsStandardKeys=1", *settings],
                                f"{sim} width=256 height=128 times={times}", work, stdin=subprocess.PIPE)
    code, out, err = program_run.stop_with_keys(process, 1.0)
    check(code == 0 and "Frame grabber stopped\n" in out, f"{label}: exit {code}, {out[-300:]} {err[-300:]}")
    true = {}
    if os.path.exists(times):
        with open(times) as f:
            for line in f:
                card, clock, _, utc = map(int, line.split())
                true[(card, clock)] = utc
    paths = sorted(os.path.join(root, n) for n in os.listdir(root) if n.endswith(".fits")) if os.path.isdir(root) else []
    check(len(paths) >= 4, f"{label}: {len(paths)} files")
    for path in fits_check.sample(paths, 6):
        problem = fits_check.checksum_problem(path)
        check(problem is None, f"{label} {path}: {problem}")
    return paths, true


def errors_ms(label, paths, true):
    errors = []
    for path in paths:
        card = int(os.path.basename(path).split("_")[1])
        with fits.open(path) as hdus:
            for index, hdu in enumerate(hdus):
                h = hdu.header
                where = f"{label} {os.path.basename(path)} HDU {index + 1}"
                if "DATE-OBS" not in h:
                    failures.append(f"{where}: no DATE-OBS")
                    continue
                check(h.get("TIMESYS") == "UTC", f"{where}: TIMESYS {h.get('TIMESYS')!r}")
                check(len(h["DATE-OBS"]) == 23, f"{where}: DATE-OBS {h['DATE-OBS']!r}")
                start = file_time(h["DATE-OBS"])
                mjd_ms = (h["MJD-OBS"] - 40587) * 86400000
                check(abs(mjd_ms - ((start - 116444736000000000) / 1e4)) < 0.05, f"{where}: MJD-OBS {h['MJD-OBS']}")
                key = (card, h["DATCLOCK"])
                if key not in true:
                    failures.append(f"{where}: DATCLOCK {h['DATCLOCK']} not in the simulator's record")
                    continue
                errors.append((start - true[key]) / 1e4)
    return errors


with tempfile.TemporaryDirectory() as work:
    for label, sim in (("1 card", "cards=1 rate=4000000"), ("2 cards", "cards=2 rate=4000000")):
        paths, true = record(work, label.replace(" ", "_"), sim)
        errors = errors_ms(label, paths, true)
        if not errors:
            failures.append(f"{label}: no DATE-OBS measured")
            continue
        size = sorted(abs(e) for e in errors)
        median, worst = size[len(size) // 2], size[-1]
        print(f"{label}: {len(errors)} frames, DATE-OBS - true start: mean {statistics.mean(errors):+.2f} ms, "
              f"median |error| {median:.2f} ms, largest {worst:.2f} ms")
        check(median < 10 * SCALE and worst < 100 * SCALE, f"{label}: median {median:.2f} ms, largest {worst:.2f} ms")
    paths, _ = record(work, "rate_0", "cards=1 rate=0", "MaxFrameCount=100")
    for path in paths:
        with fits.open(path) as hdus:
            for index, hdu in enumerate(hdus):
                h = hdu.header
                where = f"rate=0 {os.path.basename(path)} HDU {index + 1}"
                check("DATE-OBS" not in h and "MJD-OBS" not in h, f"{where}: DATE-OBS {h.get('DATE-OBS')}")
                check(any(NO_TIME in str(c) for c in h.get("COMMENT", [])), f"{where}: no comment says why")
                check(h.get("TIMESYS") == "UTC", f"{where}: TIMESYS {h.get('TIMESYS')!r}")
    print(f"rate=0: {len(paths)} files, none with DATE-OBS")

if failures:
    print("\n".join(failures[:20]))
    sys.exit(1)
print("DATE-OBS: true frame starts within the bounds; none where the card gives no time")
