"""zfg-verify on real runs of the recorder on simulated cards, each stopped with ESC about 1.5 s after
"Frame grabber started":
- a sound run reconciles exactly with its run summary (exit 0): per data thread, the frames in the files are
  GrabberFrames - DroppedFiles, the frames lost before decoding CameraFrames - GrabberFrames, the frames
  refused by the saver DroppedFiles;
- copies of it with a file removed, a file cut, and a file whose CCDNUM was changed (by astropy) each name
  that file, count its frames as missing and end with exit code 1;
- copies damaged so that every file stays valid FITS (a file of another run spliced in, FRAMTIME, DATCLOCK
  and FRAMENUM edited, NAXIS1, BZERO and BSCALE edited in place, a cut at an HDU boundary, a summary a
  year away or with bad fields) and hostile entries (FIFOs, links and folders under series names and as
  the summary, a newline in a name, a leftover .part) are each named, with the exit code they call for;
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


def record(root, sim, files=2):
    """Runs the recorder into root until each data thread has finished `files` files; returns its final
    status {(card, thread): {name: value}}."""
    process = program_run.start(PROGRAM, [f"RootFolder={root}", f"FramesPerFile={PER_FILE}"], sim,
                                os.path.dirname(root), stdin=subprocess.PIPE)
    code, out, err = program_run.stop_with_keys(process, program_run.files_done(root, files))
    if code != 0 or "Frame grabber stopped\n" not in out:
        failures.append(f"recorder ({sim}): exit code {code}, output {out[-500:]} {err[-300:]}")
        return {}
    status = program_run.final_status(out)
    check(os.path.exists(os.path.join(root, run_writer.SUMMARY_NAME)), f"recorder ({sim}): no run summary")
    return status


def verify(folder, *options):
    run = subprocess.run([VERIFY, "--json", *options, folder], capture_output=True, text=True,
                         timeout=120 * program_run.TIMEOUT_SCALE)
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
        # zfg-verify reports the 14 status values; the repeat and stop-loss counts beside them are not its
        # concern.
        shown = {name: value for name, value in s.items()
                 if not name.startswith("Repeated") and name != "FramesLostAtStop"}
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

        # ---- Damage that keeps every file a valid FITS file, and hostile entries ----
        # (what, damage(copy folder, victim path), card and thread, exit code, text in the problem that
        # names the victim; None: no problem, text in a note instead). Each on a fresh copy of the sound run.
        donor = os.path.join(work, "donor")
        record(donor, "cards=1 rate=2000000 width=64 height=32")
        victim0, last0 = thread0[2], thread0[-1]

        def splice(folder, path):
            shutil.copy(os.path.join(donor, os.path.basename(path)), path)

        def shift_time(delta):
            def damage(folder, path):
                run_writer.edit_card(path, "FRAMTIME", run_writer.read_card(path, "FRAMTIME") + delta)
            return damage

        def set_card(key, value, occurrence=0):
            def damage(folder, path):
                run_writer.edit_card(path, key, value, occurrence)
            return damage

        def repeat_frame_number(folder, path):
            run_writer.edit_card(path, "FRAMENUM", run_writer.read_card(path, "FRAMENUM", 0), 1)

        def summary_a_year_off(folder, path):
            summary_path = os.path.join(folder, run_writer.SUMMARY_NAME)
            with open(summary_path) as f:
                summary = json.load(f)
            for key in ("start_time", "stop_time"):
                summary[key] = str(int(summary[key][:4]) + 1) + summary[key][4:]
            with open(summary_path, "w") as f:
                json.dump(summary, f)

        def toggle_scaling(key, value):
            """Adds KEY = value over the first COMMENT card, or, when the header has it, sets it to value."""
            def damage(folder, path):
                try:
                    run_writer.edit_card(path, key, value)
                except ValueError:
                    run_writer.replace_card(path, "COMMENT", run_writer.card(key, value))
            return damage

        def cut_at_hdu(folder, path):
            # The first HDU only: header block, then the frame's data padded to whole blocks.
            width, height = run_writer.read_card(path, "NAXIS1"), run_writer.read_card(path, "NAXIS2")
            with open(path, "r+b") as f:
                f.truncate(2880 + -(-2 * width * height // 2880) * 2880)

        def replace_with(kind):
            def damage(folder, path):
                os.remove(path)
                if kind == "fifo":
                    os.mkfifo(path)
                elif kind == "link":
                    os.symlink(os.path.join(donor, os.path.basename(path)), path)
                else:
                    os.mkdir(path)
            return damage

        def summary_fifo(folder, path):
            os.remove(os.path.join(folder, run_writer.SUMMARY_NAME))
            os.mkfifo(os.path.join(folder, run_writer.SUMMARY_NAME))

        def part_left(folder, path):
            open(os.path.join(folder, "." + os.path.basename(path) + ".part"), "wb").close()

        def summary_field(key, value):
            def damage(folder, path):
                summary_path = os.path.join(folder, run_writer.SUMMARY_NAME)
                with open(summary_path) as f:
                    summary = json.load(f)
                summary[key] = value
                with open(summary_path, "w") as f:
                    json.dump(summary, f)
            return damage

        DAMAGE = [
            ("a file of another run spliced in", splice, (0, 0), 1, victim0),
            ("FRAMTIME a minute back", shift_time(-60_000), (0, 0), 1, "FRAMTIME"),
            ("a frame stamped in 2100", set_card("FRAMTIME", 4_102_444_800_000), (0, 0), 1, "after the run summary's stop_time"),
            ("DATCLOCK set back to 0", set_card("DATCLOCK", 0, 1), (0, 0), 1, "DATCLOCK 0 goes back"),
            ("a camera frame saved twice", repeat_frame_number, (0, 0), 1, "saved twice"),
            ("the run summary a year away", summary_a_year_off, (0, 0), 1, "before the run summary's start_time"),
            ("NAXIS1 one less", set_card("NAXIS1", 63), (0, 0), 1, "NAXIS1 63"),
            ("BZERO added or removed", toggle_scaling("BZERO", "32768.0"), (0, 0), 1, "BZERO"),
            ("BSCALE 0", toggle_scaling("BSCALE", "0.0"), (0, 0), 1, victim0),
            ("a file cut at an HDU boundary", cut_at_hdu, (0, 0), 1, victim0),
            ("a FIFO under a series name", replace_with("fifo"), (0, 0), 1, "not a regular file"),
            ("a symbolic link under a series name", replace_with("link"), (0, 0), 1, "not a regular file"),
            ("a folder under a series name", replace_with("folder"), (0, 0), 1, "not a regular file"),
            ("a FIFO as the run summary", summary_fifo, (0, 0), 1, "not a regular file"),
            ("files_not_written -2", summary_field("files_not_written", -2), (0, 0), 1, "files_not_written -2"),
            ("start_time not a time", summary_field("start_time", "x"), (0, 0), 1, "start_time"),
            ("a count of 2^64 - 1", summary_field("files_not_written", 2**64 - 1), (0, 0), 1,
             "18446744073709551615 is out of range"),
            ("a leftover .part file", part_left, (0, 0), 0, None),
        ]
        for what, damage, key, want_code, text in DAMAGE:
            copy = os.path.join(work, "copy")
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(sound, copy, symlinks=True)
            victim = os.path.join(copy, victim0)
            damage(copy, victim)
            code, result = verify(copy)
            if result is None:
                continue
            check(code == want_code and result["ok"] == (want_code == 0),
                  f"{what}: exit code {code}, problems {result['problems']}")
            if text is None:
                check(any("unfinished file from an interrupted run" in n for n in result["notes"]),
                      f"{what}: notes {result['notes']}")
                continue
            check(any(text in p for p in result["problems"]), f"{what}: no problem says '{text}': {result['problems']}")
            if what.endswith("series name"):
                t = threads(result)[key]
                check(t["damaged_files"] == [victim0] and t["missing_files"] == [],
                      f"{what}: damaged {t['damaged_files']}, missing {t['missing_files']}")

        # A frame whose pixels leave DATAMIN..DATAMAX: seen when --images reads it.
        copy = os.path.join(work, "copy")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(sound, copy)
        last = os.path.join(copy, last0)
        count = 0
        with open(last, "rb") as f:
            data = f.read()
        while True:
            try:
                run_writer.card_at(data, "DATAMIN =", count)
            except ValueError:
                break
            count += 1
        low, high = run_writer.read_card(last, "DATAMIN", count - 1), run_writer.read_card(last, "DATAMAX", count - 1)
        if low < high:
            run_writer.edit_card(last, "DATAMIN", low + 1, count - 1)
            code, result = verify(copy, "--images", os.path.join(work, "range-images"))
            if result is not None:
                check(code == 1 and any("outside DATAMIN..DATAMAX" in p and last0 in p for p in result["problems"]),
                      f"pixels outside DATAMIN..DATAMAX: exit {code}, problems {result['problems']}")

        # A file name with a newline cannot forge a line of the human report.
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(sound, copy)
        os.remove(os.path.join(copy, victim0))
        open(os.path.join(copy, "x\nResult: OK, every saved frame is in a sound file"), "wb").close()
        run = subprocess.run([VERIFY, copy], capture_output=True, text=True, timeout=120)
        check(run.returncode == 1 and not any(line.startswith("Result: OK") for line in run.stdout.splitlines()),
              f"a newline in a name: exit {run.returncode}\n{run.stdout}")

        # An entry the system will not open is unreadable, not damaged: exit code 2 with its reason. Root
        # reads any file, so this is seen only without root's rights.
        if os.geteuid() != 0:
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(sound, copy)
            os.chmod(os.path.join(copy, victim0), 0)
            code, result = verify(copy)
            if result is not None:
                t = threads(result)[(0, 0)]
                check(code == 2 and t["damaged_files"] == [] and
                      any("Permission denied" in u["reason"] for u in t["unreadable_files"]),
                      f"an unreadable file: exit {code}, {t['unreadable_files']}")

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
    # 140 frames per data thread: some are lost to the decoding errors.
    status = record(errors, "cards=1 rate=2000000 width=64 height=32 errors=0.05 seed=3", files=20)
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
