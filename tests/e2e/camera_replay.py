"""Writes camera replay files for end-to-end runs: two data threads of known frames with known faults.

A replay file holds little-endian 32-bit samples; data thread 0 is the low half, data thread 1 the high
half. Each frame is: sync words, then per line three header words (CCD number, frame number, line
number) and the pixel words, then one header word and the sync word that ends the frame.
"""
import struct

SYNC = 0xFFFF
INVALID = 0x8000


def header(value):
    return 0x4000 | (value & 0x3FFF)


def pixel_value(x, y, frame):
    return (x + y + frame) % 16384


# Faults, and the counter each one raises. "noline" adds header words with no line (a frame of no size).
FAULT_COUNTERS = {
    "ccd": "BadCCDNumbers",
    "frame": "BadFrameNumbers",
    "startline": "NonZeroStartLineNumbers",
    "order": "NonConsecutiveLineNumbers",
    "short": "BadLineLengths",
    "noline": "BadFrameSizes",
}


def frame_words(ccd, number, width, height, fault=None, gap=8):
    """The words of one frame (with the gap of sync words before it)."""
    words = [SYNC] * gap
    if fault == "noline":
        words += [header(ccd), header(number), header(0)]
        words += [SYNC] * gap
    for y in range(height):
        line_ccd, line_frame, line_no, line_width = ccd, number, y, width
        if y == 1 and fault == "ccd":
            line_ccd = ccd + 1
        if y == 1 and fault == "frame":
            line_frame = number + 1
        if y == 0 and fault == "startline":
            line_no = 1
        if y == 2 and fault == "order":
            line_no = 3
        if y == 1 and fault == "short":
            line_width = width - 1
        words += [header(line_ccd), header(line_frame & 0x3FFF), header(line_no)]
        words += [pixel_value(x, y, number) for x in range(line_width)]
    words += [header(0), SYNC]
    return words


def thread_stream(ccd, frames, width, height, faults, pause_every=0, pause_words=0):
    """Words of frame numbers 0..frames-1; faults maps a frame number to a fault name. After every
    pause_every frames, pause_words sync words follow, so that a real-time card delivers those frames in
    a later buffer (a camera sends frames over time, not in one burst)."""
    words = []
    for n in range(frames):
        words += frame_words(ccd, n, width, height, faults.get(n))
        if pause_every and n % pause_every == pause_every - 1:
            words += [SYNC] * pause_words
    return words


def write_replay(path, thread0, thread1):
    length = max(len(thread0), len(thread1))
    thread0 = thread0 + [SYNC] * (length - len(thread0))
    thread1 = thread1 + [SYNC] * (length - len(thread1))
    with open(path, "wb") as f:
        f.write(b"".join(struct.pack("<HH", a, b) for a, b in zip(thread0, thread1)))
