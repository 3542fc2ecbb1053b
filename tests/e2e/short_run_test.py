"""A run stopped in its first moments keeps every frame the card delivered: at the stop the buffers filled
since the last poll and the partly filled buffer are decoded, so a replay of a few frames that all fit in the
first, unfinished card buffer ends up whole in the files. Stopped by SIGINT 0.15 s after the start (the
first buffer of 524288 samples takes 0.52 s at 1e6 samples per second): every frame. Stopped by an ESC that
is already waiting at the first key check (rate=0): the card may have transferred nothing yet when the stop
comes, so there every frame decoded must be in the files, without a gap."""
import glob
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import camera_replay  # noqa: E402
import program_run  # noqa: E402

from astropy.io import fits  # noqa: E402

PROGRAM = sys.argv[1]
WIDTH, HEIGHT, FRAMES, PER_FILE = 16, 6, 5, 2
CCD = {0: 3, 1: 4}

failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


def run_signal(replay, root, work):
    process = program_run.start(PROGRAM, [f"RootFolder={root}", f"FramesPerFile={PER_FILE}"],
                                f"cards=1 rate=1000000 replay={replay}", work)
    return program_run.stop_with_signal(process, 0.15)


def run_escape(replay, root, work):
    # One file holds every frame here: this case is about the stop, and at rate=0 the card's ring is full at
    # once, where a file change that finds both file buffers busy may still refuse a frame (counted in
    # DroppedFiles) on a slow build.
    return program_run.run_to_end(PROGRAM, [f"RootFolder={root}", f"FramesPerFile={FRAMES}"],
                                  f"cards=1 rate=0 replay={replay}", work, stdin_bytes=b"\x1b", timeout=120)


for label, run, all_frames in (("SIGINT after 0.15 s", run_signal, True),
                               ("ESC waiting at the first key check", run_escape, False)):
    with tempfile.TemporaryDirectory() as work:
        replay = os.path.join(work, "camera.raw")
        camera_replay.write_replay(replay, camera_replay.thread_stream(CCD[0], FRAMES, WIDTH, HEIGHT, {}),
                                   camera_replay.thread_stream(CCD[1], FRAMES, WIDTH, HEIGHT, {}))
        root = os.path.join(work, "out")
        code, out, err = run(replay, root, work)
        check(code == 0 and "Frame grabber stopped\n" in out, f"{label}: exit code {code}, output {out[-400:]}")
        check("partly filled buffer" not in out, f"{label}: the end of the run was dropped")
        status = program_run.final_status(out)
        for t in (0, 1):
            got = status.get((0, t), {})
            grabbed = got.get("GrabberFrames", -1)
            check((grabbed == FRAMES or not all_frames) and got.get("DroppedFiles") == 0,
                  f"{label}: thread {t} status {got}")
            seen = []
            for path in sorted(glob.glob(os.path.join(root, f"*_0_{t}_{CCD[t]:02d}_*.fits"))):
                with fits.open(path) as hdus:
                    seen += [hdu.header["FRAMINDX"] for hdu in hdus]
            check(seen == list(range(grabbed)), f"{label}: thread {t} frames in files {seen}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("a short run keeps every frame")
