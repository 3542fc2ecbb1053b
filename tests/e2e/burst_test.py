"""A burst of small frames is saved whole: a card buffer of 262144 samples (two cards) holds about 230
frames of 64 x 16 pixels, which reach the savers within milliseconds. With 4 frames per file that is far
more files than two file buffers per data thread hold at once; the data threads wait for the disk (the card
ring is nearly empty) instead of refusing frames. Each data thread must save frames 0 to 19 in files 0 to 4
(MaxFrameCount=20)."""
import glob
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import program_run  # noqa: E402

from astropy.io import fits  # noqa: E402

PROGRAM = sys.argv[1]
PER_FILE, MAX = 4, 20

failures = []
with tempfile.TemporaryDirectory() as work:
    root = os.path.join(work, "out")
    process = program_run.start(PROGRAM, [f"RootFolder={root}", f"FramesPerFile={PER_FILE}", f"MaxFrameCount={MAX}"],
                                "cards=2 rate=200000 width=64 height=16", work)
    # The first card buffer is full after 1.3 s; it holds every frame to save: the stop comes once every
    # data thread has finished its files but the last.
    code, out, err = program_run.stop_with_signal(process, program_run.files_done(root, MAX // PER_FILE - 1, 4))
    if code != 0 or "Frame grabber stopped\n" not in out:
        failures.append(f"exit code {code}, output {out[-400:]}")
    for card in (0, 1):
        for thread in (0, 1):
            frames = []
            files = sorted(glob.glob(os.path.join(root, f"Image_{card}_{thread}_*.fits")))
            for path in files:
                with fits.open(path) as hdus:
                    frames += [hdu.header["FRAMINDX"] for hdu in hdus]
            if frames != list(range(MAX)) or len(files) != MAX // PER_FILE:
                failures.append(f"card {card} thread {thread}: {len(files)} files, frames {frames}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("a burst of small frames is saved whole")
