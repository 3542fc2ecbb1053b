"""A whole run without a terminal: a replay file with known frames and known faults on one simulated card,
stopped by SIGINT. The final status lines must carry exactly the expected counters, and the FITS series
must hold exactly the expected frames (astropy reads every pixel; fitsverify finds no problem). With
ZFG_EMULATOR set (the Windows .exe under wine) the run is stopped with ESC instead of SIGINT."""
import glob
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import camera_replay  # noqa: E402
import fits_check  # noqa: E402
import program_run  # noqa: E402

from astropy.io import fits  # noqa: E402

PROGRAM = sys.argv[1]
WIDTH, HEIGHT, FRAMES, PER_FILE = 16, 6, 40, 10
# Sync samples after each file's frames: more than one card buffer (524288 samples with one card), so
# every file's frames arrive about 100 ms after the previous file's at 5e6 samples per second.
PAUSE = 600000
CCD = {0: 5, 1: 6}
# Faults by thread and frame number; "noline" comes in addition to a good frame.
FAULTS = {
    0: {3: "ccd", 7: "frame", 11: "startline", 15: "order", 19: "short", 23: "noline"},
    1: {2: "short", 30: "ccd", 31: "ccd"},
}

failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


with tempfile.TemporaryDirectory() as work:
    replay = os.path.join(work, "camera.raw")
    camera_replay.write_replay(
        replay,
        camera_replay.thread_stream(CCD[0], FRAMES, WIDTH, HEIGHT, FAULTS[0], PER_FILE, PAUSE),
        camera_replay.thread_stream(CCD[1], FRAMES, WIDTH, HEIGHT, FAULTS[1], PER_FILE, PAUSE))
    root = os.path.join(work, "out")
    # Every file but the last finished: the last file's frames came in one card buffer with the first of
    # them, and the stop decodes what the card delivered.
    ALL_SENT = program_run.files_done(root, FRAMES // PER_FILE - 1)
    arguments = [f"RootFolder={root}", f"FramesPerFile={PER_FILE}", "SequenceName=Replay"]
    sim = f"cards=1 rate=5000000 replay={replay}"
    if program_run.EMULATOR:
        process = program_run.start(PROGRAM, arguments, sim, work, stdin=subprocess.PIPE)
        code, out, err = program_run.stop_with_keys(process, ALL_SENT)
    else:
        process = program_run.start(PROGRAM, arguments, sim, work)
        code, out, err = program_run.stop_with_signal(process, ALL_SENT)
    check(code == 0, f"exit code {code}")
    check("Frame grabber stopped\n" in out, "no 'Frame grabber stopped'")
    check(out.endswith(program_run.EXIT_PROMPT), "no exit prompt at the end")
    check(not program_run.ERROR.search(out), "error report in a good run")

    status = program_run.final_status(out)
    for t in (0, 1):
        faults = FAULTS[t]
        dropped = sorted(n for n, f in faults.items() if f != "noline")
        good = [n for n in range(FRAMES) if n not in dropped]
        expected = {
            "CCDNumber": CCD[t], "FrameNumber": FRAMES - 1, "CameraFrames": FRAMES,
            "GrabberFrames": len(good), "DroppedFrames": len(dropped), "DroppedFiles": 0,
            "FrameProcessingErrors": 0,
        }
        for name in camera_replay.FAULT_COUNTERS.values():
            expected[name] = sum(1 for f in faults.values() if camera_replay.FAULT_COUNTERS[f] == name)
        got = status.get((0, t), {})
        for name, value in expected.items():
            check(got.get(name) == value, f"thread {t}: {name} = {got.get(name)}, expected {value}")

        # The files: one per file index that holds a good frame, the good frames in order.
        files = sorted(glob.glob(os.path.join(root, f"Replay_0_{t}_{CCD[t]:02d}_*.fits")))
        expected_files = sorted({n // PER_FILE for n in good})
        check([int(f[-14:-5]) for f in files] == expected_files, f"thread {t}: files {files}")
        seen = []
        for path in files:
            problem = fits_check.fitsverify_problem(path)
            check(problem is None, f"{path}: {problem}")
            with fits.open(path) as hdus:
                primary = hdus[0].header
                first = primary["FRAMINDX"]
                check(primary["CARDINDX"] == 0 and primary["THRDINDX"] == t and primary["SEQNAME"] == "Replay",
                      f"{path}: CARDINDX/THRDINDX/SEQNAME")
                check(primary["FILEINDX"] == first // PER_FILE and primary["FRAMEMAX"] == PER_FILE,
                      f"{path}: FILEINDX/FRAMEMAX")
                for hdu in hdus:
                    h = hdu.header
                    n = h["FRAMINDX"]
                    seen.append(n)
                    check(h["CCDNUM"] == CCD[t] and n // PER_FILE == first // PER_FILE, f"{path}: frame {n}")
                    check(h["FRAMENUM"] == n and h["SAVEINDX"] == good.index(n) and h["GRABINDX"] == good.index(n),
                          f"{path}: frame {n} indices")
                    data = hdu.data
                    check(data.shape == (HEIGHT, WIDTH), f"{path}: shape {data.shape}")
                    bad = [(x, y) for y in range(HEIGHT) for x in range(WIDTH)
                           if int(data[y][x]) != camera_replay.pixel_value(x, y, n)]
                    check(not bad, f"{path}: frame {n} pixels differ at {bad[:3]}")
        check(seen == good, f"thread {t}: frames in files {seen}, expected {good}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("replay run: counters and FITS series as expected")
