#!/usr/bin/python3
"""Writes the seed inputs of the fuzz corpora (tests/fuzz/corpus/<target>/seed_*).

Run it to recreate the seeds after changing an input layout; the files the fuzzer added (merged, named
by their hash) stay as they are. Input layouts: see the comments at the top of fuzz_parameters.cpp and
fuzz_decoder.cpp.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed_" + name), "wb") as f:
        f.write(data)


# Parameter parser: texts; NUL bytes separate command-line arguments.
PARAMETERS = {
    "empty": b"",
    "all_settings": b"RootFolder=/data/run1 SequenceName=Image FileExtension=fits FramesPerFile=10 "
                    b"MaxFrameCount=0 FrameBufferBytes=25165824 FileBufferBytes=25165824 PixelClockHz=1000000",
    "multiword_value": b"A=1 2 3 B=4",
    "spaced_equals": b"Name = some value\tOther =\n x",
    "repeated_names": b"a=1 A=2 a=3 b=-4 Zeta=5 zETA=6 [@`{=7",
    "words_before": b"ignored words Name=value",
    "comment_file": b"# settings\nRootFolder=/tmp ; trailing\n! other\nFramesPerFile=5 # five\n",
    "comment_in_value": b"A=#c\n1",
    "arguments": b"RootFolder=/tmp\0FramesPerFile\0=\0020\0frames",
    "argument_lf": b"A=1\0#x\nB=2",
    "scan_edges": b"a=2147483647 b=-2147483648 c=2147483648 d=-2147483649 e=+7 f=-0 g=0x10 h=20frames "
                  b"i=- j=+ k=99999999999999999999 l=007",
    "refused_double": b"A==1",
    "refused_no_name": b"=1",
    "refused_no_value": b"A=",
    "refused_value_comment": b"A= # nothing\n",
    "refused_value_as_name": b"A=1 =2",
    "refused_name_is_value": b"A= B=1",
    "file_with_nul": b"A=1\0B=2",
    "control_bytes": b"A=\x01\x7f\xff B=\xc3\xa9",
    "whitespace_only": b" \t\n\v\f\r",
}

for name, text in PARAMETERS.items():
    write("parameters", name, text)

# Stream decoder.
SYNC, INVALID = 0xFFFF, 0x8000


def header(v):
    return 0x4000 | (v & 0x3FFF)


def frame(ccd, number, width, height, gap=2, seed=0, line_numbers=None, widths=None, ccds=None, numbers=None):
    """Sync words, then per line the header words CCD, frame and line number and the pixels, then one
    trailer header word. The next frame's sync word completes it."""
    words = [SYNC] * gap
    for y in range(height):
        words += [header(ccds[y] if ccds else ccd), header(numbers[y] if numbers else number),
                  header(line_numbers[y] if line_numbers else y)]
        w = widths[y] if widths else width
        words += [(seed * 131 + (y * width + x) * 7 + 3) & 0x3FFF for x in range(w)]
    return words + [header(height)]


def decoder_input(words, two_threads=False, buffer=0, fail_events=False, cuts=()):
    options = (1 if two_threads else 0) | (buffer << 1) | (8 if fail_events else 0)
    data = bytes([options, len(cuts)]) + b"".join(struct.pack("<H", c) for c in cuts)
    return data + b"".join(struct.pack("<H", w) for w in words)


def frames(*fs):
    out = []
    for f in fs:
        out += f
    return out + [SYNC]


def interleave(a, b):
    n = max(len(a), len(b))
    a = a + [SYNC] * (n - len(a))
    b = b + [SYNC] * (n - len(b))
    return [w for pair in zip(a, b) for w in pair]


good = frames(frame(3, 10, 8, 4), frame(3, 11, 8, 4, seed=1), frame(3, 12, 8, 4, seed=2))
DECODER = {
    "good_frames": decoder_input(good),
    "good_frames_cut": decoder_input(good, cuts=(1, 7, 40, 41, 90)),
    "good_frames_fail_events": decoder_input(good, fail_events=True, cuts=(20,)),
    "two_threads": decoder_input(interleave(good, frames(frame(5, 12, 4, 6), frame(5, 13, 4, 6, seed=3))),
                                 two_threads=True, cuts=(9, 33)),
    "frame_number_wrap": decoder_input(frames(frame(1, 16382, 3, 2), frame(1, 16383, 3, 2), frame(1, 0, 3, 2),
                                              frame(1, 1, 3, 2)), cuts=(30,)),
    "frame_number_back": decoder_input(frames(frame(1, 50, 3, 2), frame(1, 40, 3, 2)), cuts=(5,)),
    "bad_ccd": decoder_input(frames(frame(2, 1, 4, 3, ccds=[2, 9, 2]), frame(2, 2, 4, 3)), cuts=(17,)),
    "bad_frame_number": decoder_input(frames(frame(2, 1, 4, 3, numbers=[1, 1, 6]), frame(2, 2, 4, 3))),
    "nonzero_start_line": decoder_input(frames(frame(2, 1, 4, 3, line_numbers=[1, 2, 3]), frame(2, 2, 4, 3))),
    "nonconsecutive_lines": decoder_input(frames(frame(2, 1, 4, 3, line_numbers=[0, 2, 3]), frame(2, 2, 4, 3))),
    "bad_line_length": decoder_input(frames(frame(2, 1, 4, 3, widths=[4, 5, 4]), frame(2, 2, 4, 3)), cuts=(12,)),
    "frame_too_big": decoder_input(frames(frame(2, 1, 64, 4), frame(2, 2, 4, 3)), buffer=2, cuts=(100, 200)),
    "pixels_no_buffer": decoder_input(frames(frame(2, 1, 4, 3)), buffer=3),
    "frame_without_lines": decoder_input([SYNC, SYNC, header(1), header(2), SYNC] + frames(frame(2, 1, 4, 3))),
    "invalid_words": decoder_input(frames(frame(2, 1, 4, 3)[:15] + [INVALID] + frame(2, 1, 4, 3)[15:],
                                          frame(2, 2, 4, 3)), cuts=(15, 16)),
    "sync_in_pixels": decoder_input(frames(frame(2, 1, 4, 3)[:10] + [SYNC] + frame(2, 2, 4, 3))),
    "short_header": decoder_input([SYNC, header(7), 1, 2, header(0), SYNC, SYNC, header(8), 3, header(1), SYNC],
                                  cuts=(3,)),
    "big_frame_4096": decoder_input(frames(frame(0, 7, 64, 32), frame(0, 8, 64, 32, seed=5)), cuts=(1000, 2100)),
}

for name, data in DECODER.items():
    write("decoder", name, data)

# zfg-verify's header reader: whole series files named Image_0_0_00_000000000.fits, written as the recorder
# lays them out (tests/tools/run_writer.py).
import sys  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import run_writer  # noqa: E402


def series_file(frames, per_file=4, width=8, height=4):
    out = b""
    for n, f in enumerate(frames):
        keys = {"CCDNUM": 0, "FRAMENUM": f + 100, "FRAMINDX": f, "GRABINDX": f, "SAVEINDX": f,
                "FRAMTIME": 1_800_000_000_000 + 10 * f, "TIMEBIAS": 0, "PIXCLOCK": 1000 * f, "DATCLOCK": 1000 * f,
                "PIXCLKHZ": 0}
        out += run_writer.hdu(n == 0, width, height, keys, "Image", 0, per_file, 0, 0)
    return out


FITS_HEADER = {
    "one_frame": series_file([0]),
    "four_frames": series_file([0, 1, 2, 3]),
    "gap": series_file([0, 3], per_file=10, width=3, height=5),
    "cut": series_file([0, 1])[:2880 * 3 + 100],
}
for name, data in FITS_HEADER.items():
    write("fits_header", name, data)

# zfg-verify's run summary reader: summaries as the recorder writes them, and with a state.
import json  # noqa: E402
import tempfile  # noqa: E402

with tempfile.TemporaryDirectory() as folder:
    history = "sssslrrsss"
    run_writer.write_summary(folder, [run_writer.summary_thread(history),
                                      run_writer.summary_thread("ss", thread_index=1, ccd=1)])
    with open(os.path.join(folder, run_writer.SUMMARY_NAME), "rb") as f:
        summary = f.read()
write("run_summary", "two_threads", summary)
recording = json.loads(summary)
recording.update(state="recording", stop_time="")
write("run_summary", "recording", json.dumps(recording).encode())
write("run_summary", "not_json", b"{\"program\": \"ZarnoFrameGrabber\", ")
