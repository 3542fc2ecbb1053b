"""zfg-verify on real runs of the recorder on simulated cards, each stopped with ESC about 1.5 s after
"Frame grabber started":
- a sound run reconciles exactly with its run summary (exit 0): per data thread, the frames in the files are
  GrabberFrames - DroppedFiles, the frames lost before decoding CameraFrames - GrabberFrames, the frames
  refused by the saver DroppedFiles;
- copies of it with a file removed, a file cut, and a file whose CCDNUM was changed (by astropy) each name
  that file, count its frames as missing and end with exit code 1;
- a run with decoding errors (errors=0.05) counts the frames the decoder lost, as the summary does;
- --images writes per data thread a quick-look PNG and a rate plot PNG that decode (signature, IHDR,
  the whole IDAT stream inflated to the size IHDR gives), of the last frame or of --frame N.
The run summary is the recorder's own; its counts are also compared with the final status it prints."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(__file__)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import program_run  # noqa: E402
import run_writer  # noqa: E402

from astropy.io import fits  # noqa: E402

VERIFY, PROGRAM = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
PER_FILE = 7
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


def record(root, sim):
    """Runs the recorder into root; returns its final status {(card, thread): {name: value}}."""
    process = program_run.start(PROGRAM, [f"RootFolder={root}", f"FramesPerFile={PER_FILE}"], sim,
                                os.path.dirname(root), stdin=subprocess.PIPE)
    code, out, err = program_run.stop_with_keys(process, 1.5)
    if code != 0 or "Frame grabber stopped\n" not in out:
        failures.append(f"recorder ({sim}): exit code {code}, output {out[-500:]} {err[-300:]}")
        return {}
    status = program_run.final_status(out)
    check(os.path.exists(os.path.join(root, run_writer.SUMMARY_NAME)), f"recorder ({sim}): no run summary")
    return status


def verify(folder, *options):
    run = subprocess.run([VERIFY, "--json", *options, folder], capture_output=True, text=True, timeout=120)
    try:
        return run.returncode, json.loads(run.stdout)
    except json.JSONDecodeError as e:
        failures.append(f"{folder}: --json output is not JSON ({e}): {run.stdout[:300]} {run.stderr[:300]}")
        return run.returncode, None


def threads(result):
    return {(t["card"], t["thread"]): t for t in result["threads"]}


def reconciles(label, result, status):
    """The files hold what the final status says was saved, lost and refused."""
    got = threads(result)
    check(sorted(got) == sorted(status), f"{label}: data threads {sorted(got)}, status {sorted(status)}")
    for key, s in status.items():
        t = got.get(key)
        if t is None:
            continue
        want = (s["GrabberFrames"] - s["DroppedFiles"], s["CameraFrames"] - s["GrabberFrames"], s["DroppedFiles"])
        have = (t["frames"], t["lost_before_decoding"], t["refused_by_saver"])
        check(have == want, f"{label} {key}: frames, lost, refused {have}, expected {want}")
        summary = t["run_summary"] or {}
        # zfg-verify reports the 14 status values; the repeat counts beside them are not its concern.
        shown = {name: value for name, value in s.items() if not name.startswith("Repeated")}
        check(summary.get("matches_files") and all(summary.get(name) == value for name, value in shown.items()),
              f"{label} {key}: run summary {summary}, final status {s}")


def png_size(path):
    """(width, height, channels) of a PNG whose chunks and compressed image data are whole; None else."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    at, idat, ihdr = 8, b"", None
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        crc = struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0]
        if zlib.crc32(kind + body) != crc:
            return None
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        at += 12 + length
    if ihdr is None:
        return None
    width, height, depth, colour = ihdr
    channels = {0: 1, 2: 3}.get(colour)
    if depth != 8 or channels is None or len(zlib.decompress(idat)) != height * (1 + width * channels):
        return None
    return width, height, channels


with tempfile.TemporaryDirectory() as work:
    # ---- A sound run ----
    sound = os.path.join(work, "sound")
    status = record(sound, "cards=1 rate=2000000 width=64 height=32")
    if status:
        code, result = verify(sound)
        if result is not None:
            check(code == 0 and result["ok"] and result["problems"] == [],
                  f"sound run: exit {code}, problems {result['problems']}")
            reconciles("sound run", result, status)
            for key, t in threads(result).items():
                check(t["frames"] > 2 * PER_FILE and t["missing_files"] == [] and t["damaged_files"] == [],
                      f"sound run {key}: {t['frames']} frames")
                check(t["mean_rate_hz"] is not None and t["mean_rate_hz"] > 0, f"sound run {key}: rate")

        # ---- Copies with one fault each: (what, damage, card and thread, the file's fate) ----
        files = sorted(f for f in os.listdir(sound) if f.endswith(".fits"))
        thread0 = [f for f in files if f.startswith("Image_0_0_")]
        thread1 = [f for f in files if f.startswith("Image_0_1_")]

        def remove(path):
            os.remove(path)

        def cut(path):
            with open(path, "r+b") as f:
                f.truncate(os.path.getsize(path) - 100)

        def change_ccd(path):
            with fits.open(path, mode="update") as hdus:
                hdus[0].header["CCDNUM"] = 42

        FAULTS = [("a file removed", remove, (0, 0), thread0[2], "missing_files"),
                  ("a file cut", cut, (0, 1), thread1[1], "damaged_files"),
                  ("a keyword changed", change_ccd, (0, 0), thread0[3], "damaged_files")]
        for what, damage, key, victim, fate in FAULTS:
            copy = os.path.join(work, "copy")
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(sound, copy)
            damage(os.path.join(copy, victim))
            code, result = verify(copy)
            if result is None:
                continue
            t = threads(result)[key]
            s = status[key]
            other = "damaged_files" if fate == "missing_files" else "missing_files"
            check(code == 1 and not result["ok"], f"{what}: exit code {code}")
            check(t[fate] == [victim] and t[other] == [], f"{what}: {fate} {t[fate]}, {other} {t[other]}")
            check(t["missing_frames"] == PER_FILE and t["frames"] == s["GrabberFrames"] - s["DroppedFiles"] - PER_FILE,
                  f"{what}: frames {t['frames']}, missing {t['missing_frames']}")
            check(any(victim in p for p in result["problems"]), f"{what}: problems {result['problems']}")
            if what == "a keyword changed":
                check(any("CCDNUM 42, the name says 0" in p for p in result["problems"]), f"{what}: reason")

        # ---- Quick-look images ----
        images = os.path.join(work, "images")
        for options, frame in (([], None), (["--frame", "5"], 5)):
            shutil.rmtree(images, ignore_errors=True)
            code, result = verify(sound, "--images", images, *options)
            if result is None:
                continue
            check(code == 0, f"--images {options}: exit {code}")
            for (c, t), entry in threads(result).items():
                index = entry["last_frame_index"] if frame is None else frame
                quick = os.path.join(images, f"Image_{c}_{t}_frame_{index:09d}.png")
                plot = os.path.join(images, f"Image_{c}_{t}_rate.png")
                check(sorted(result["images"]).count(quick) == 1 and plot in result["images"],
                      f"--images {options}: images {result['images']}")
                check(os.path.exists(quick) and png_size(quick) == (256, 128, 1),
                      f"{quick}: {png_size(quick) if os.path.exists(quick) else 'missing'}")
                check(os.path.exists(plot) and png_size(plot) == (1000, 700, 3),
                      f"{plot}: {png_size(plot) if os.path.exists(plot) else 'missing'}")

    # ---- Decoding errors ----
    errors = os.path.join(work, "errors")
    status = record(errors, "cards=1 rate=2000000 width=64 height=32 errors=0.05 seed=3")
    if status:
        code, result = verify(errors)
        if result is not None:
            check(code == 0 and result["ok"], f"decoding errors: exit {code}, problems {result['problems']}")
            reconciles("decoding errors", result, status)
            lost = sum(t["lost_before_decoding"] for t in result["threads"])
            check(lost > 0, f"decoding errors: no frame lost before decoding in {status}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("zfg-verify: recorded runs reconcile, faults are named, images decode")
