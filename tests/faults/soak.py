"""Soak run: two simulated cards at a realistic rate for a long time, without a terminal.

While the program runs, every file that appears under a final name is checked (its FITS structure parsed
in full: headers, sizes, exact length; every 50th file also with fitsverify and astropy) and then deleted,
so the disk never fills. The program's memory (VmRSS) is sampled every second. At the end the run is
stopped with SIGINT and:
- memory stayed flat: the largest VmRSS of the second half exceeds that of the first half (after a warm-up)
  by at most RSS_GROWTH_MIB;
- every file was valid, and no temporary file is left after the stop;
- no frame was lost without a counter: for each card and thread, the save indices found in the files are
  exactly 0 .. CameraFrames - DroppedFrames - 1, each once.
Usage: soak.py PROGRAM SECONDS [PCIDASK_SIM settings]"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import fits_check  # noqa: E402
import program_run  # noqa: E402

PROGRAM = sys.argv[1]
SECONDS = float(sys.argv[2])
SIM = sys.argv[3] if len(sys.argv) > 3 else "cards=2 rate=20000000 width=512 height=512"
RSS_GROWTH_MIB = 16
VERIFY_EVERY = 50
BLOCK = 2880
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


def parse_fits(path):
    """[(FRAMINDX, GRABINDX, SAVEINDX)] of every HDU, reading the headers and seeking over the data; raises
    ValueError for any structural fault (a cut header or data, a length that is not the sum of its HDUs)."""
    length = os.path.getsize(path)
    rows, offset = [], 0
    with open(path, "rb") as f:
        while offset < length:
            cards = {}
            ended = False
            while not ended:
                f.seek(offset)
                block = f.read(BLOCK)
                if len(block) != BLOCK:
                    raise ValueError(f"header cut at {offset}")
                offset += BLOCK
                text = block.decode("ascii")
                for i in range(0, BLOCK, 80):
                    card = text[i:i + 80]
                    key = card[:8].strip()
                    if key == "END":
                        ended = True
                        break
                    if card[8:10] == "= ":
                        cards[key] = card[10:].split("/")[0].strip()
            first = not rows
            if first and cards.get("SIMPLE") != "T":
                raise ValueError("no SIMPLE = T")
            if not first and cards.get("XTENSION", "").strip("' ") != "IMAGE":
                raise ValueError("extension is no IMAGE")
            if cards.get("BITPIX") != "16" or cards.get("NAXIS") != "2":
                raise ValueError("BITPIX or NAXIS")
            size = int(cards["NAXIS1"]) * int(cards["NAXIS2"]) * 2
            offset += (size + BLOCK - 1) // BLOCK * BLOCK
            if offset > length:
                raise ValueError("data cut")
            rows.append((int(cards["FRAMINDX"]), int(cards["GRABINDX"]), int(cards["SAVEINDX"])))
    if offset != length:
        raise ValueError("length is not the sum of its HDUs")
    return rows


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


saved = {}          # (card, thread) -> list of SAVEINDX seen
bad_files = []
checked = 0


def sweep(root, final=False):
    """Checks and deletes every file under a final name."""
    global checked
    try:
        names = sorted(os.listdir(root))
    except OSError:
        return
    for name in names:
        # Temporary files, the lock and the run summary are the program's own, not series files: they stay.
        if name.startswith(".") or name in fits_check.PROGRAM_ENTRIES:
            continue
        path = os.path.join(root, name)
        m = re.match(r"Image_(\d+)_(\d+)_\d+_\d+\.fits$", name)
        try:
            rows = parse_fits(path)
            reason = fits_check.file_problem(path) if checked % VERIFY_EVERY == 0 or final else None
        except (ValueError, KeyError, UnicodeDecodeError) as e:
            rows, reason = [], str(e)
        if reason or not m:
            bad_files.append(f"{name}: {reason}")
        else:
            saved.setdefault((int(m.group(1)), int(m.group(2))), []).extend(r[2] for r in rows)
        checked += 1
        os.unlink(path)


with tempfile.TemporaryDirectory(dir=os.environ.get("SOAK_DIR")) as work:
    root = os.path.join(work, "out")
    process = program_run.start(PROGRAM, [f"RootFolder={root}"], SIM, work)
    chunks = []
    reader = threading.Thread(target=lambda: chunks.extend(iter(process.stdout.readline, b"")), daemon=True)
    reader.start()
    samples = []  # (seconds since start, VmRSS KiB), one a second on a thread of its own
    t0 = time.time()
    sampling = threading.Event()

    def sample():
        while not sampling.wait(1.0):
            rss = rss_kib(process.pid)
            if rss is not None:
                samples.append((time.time() - t0, rss))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    next_report = 60
    while time.time() - t0 < SECONDS and process.poll() is None:
        sweep(root)
        if time.time() - t0 >= next_report:
            rss = samples[-1][1] if samples else None
            print(f"{time.time() - t0:.0f} s: VmRSS {rss} KiB, {checked} files checked", flush=True)
            next_report += 60
        time.sleep(0.2)
    sampling.set()
    sampler.join()
    check(process.poll() is None, f"the program ended early with code {process.returncode}")
    process.send_signal(signal.SIGINT)
    try:
        process.wait(timeout=120 * program_run.TIMEOUT_SCALE)
    except subprocess.TimeoutExpired:
        process.kill()
        failures.append("no end within 120 s of SIGINT")
    reader.join(10 * program_run.TIMEOUT_SCALE)
    out = b"".join(chunks).decode("latin-1")
    parts = [n for n in os.listdir(root) if n.startswith(".")] if os.path.isdir(root) else []
    check(not parts, f"temporary files left after the stop: {parts[:3]}")
    sweep(root, final=True)

    check("Frame grabber stopped\n" in out, "no 'Frame grabber stopped'")
    status = program_run.final_status(out)
    check(len(status) == 4, f"status of {len(status)} data threads")
    for key, s in sorted(status.items()):
        expected = s["CameraFrames"] - s["DroppedFrames"]
        # A file the saver had to request twice (its buffer was busy at a file change) is written twice
        # with the same frames; each saved frame counts once.
        got = sorted(set(saved.get(key, [])))
        check(got == list(range(expected)),
              f"card {key[0]} thread {key[1]}: {len(got)} saved frames in files, expected {expected} "
              f"(first missing: {next((i for i, v in enumerate(got) if v != i), len(got))})")
        print(f"card {key[0]} thread {key[1]}: CameraFrames {s['CameraFrames']}, GrabberFrames {s['GrabberFrames']}, "
              f"DroppedFrames {s['DroppedFrames']}, DroppedFiles {s['DroppedFiles']}, frames in files {len(got)}")
    check(not bad_files, f"invalid files: {bad_files[:5]}")
    check(program_run.ERROR.search(out) is None and "Error writing file" not in out, "error messages in the run")

    # Memory: after a warm-up of a tenth of the run, the second half's peak against the first half's.
    steady = [(t, r) for t, r in samples if t >= SECONDS * 0.1]
    if len(steady) >= 4:
        half = len(steady) // 2
        first = max(r for _, r in steady[:half])
        second = max(r for _, r in steady[half:])
        print(f"VmRSS peak: first half {first} KiB, second half {second} KiB, {len(samples)} samples")
        check(second - first <= RSS_GROWTH_MIB * 1024, f"memory grew: {first} KiB -> {second} KiB")
    else:
        failures.append(f"too few memory samples: {len(samples)}")
    print(f"{checked} files checked")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"soak: {SECONDS:.0f} s, memory flat, every file valid, every saved frame in a file")
