"""Writes run folders as the recorder lays them out, for the zfg-verify tests and bench: series files
SEQ_C_T_CC_IIIIIIIII.EXT (first frame in the primary HDU, every further one in an IMAGE extension, the
recorder's keywords) and the run summary ZarnoFrameGrabber-run.json. Written byte by byte from the FITS rules
(80-character cards, 2880-byte blocks), not with the recorder's code or CFITSIO, so that the tool under test
reads files made independently of both.

A data thread's history is a text with one letter per camera frame, in FRAMINDX order:
  s  decoded and saved          l  lost before decoding (never decoded)
  r  decoded, refused by the saver
  m  decoded and saved, but left out of its file (a saved frame the files lack)
frames(history) gives the saved frames' (FRAMINDX, GRABINDX, SAVEINDX) and latest(history) the indices of
the last camera frame, as the recorder's status holds them.
"""
import json
import os
import struct

BLOCK = 2880
SUMMARY_NAME = "ZarnoFrameGrabber-run.json"
ERROR_COUNTERS = ["BadCCDNumbers", "BadFrameNumbers", "NonZeroStartLineNumbers", "NonConsecutiveLineNumbers",
                  "BadLineLengths", "BadFrameSizes", "FrameProcessingErrors"]


def frames(history):
    """[(F, G, S, kept)] of every saved frame ('s' and 'm'); kept is False for 'm'."""
    out = []
    grab = save = -1
    for f, c in enumerate(history):
        if c in "srm":
            grab += 1
        if c in "sm":
            save += 1
            out.append((f, grab, save, c == "s"))
    return out


def latest(history):
    """(F, G, S) of the last camera frame: the counts a run summary is made from."""
    grab = sum(c in "srm" for c in history) - 1
    save = sum(c in "sm" for c in history) - 1
    return len(history) - 1, grab, save


def card(key, value=None, comment=None):
    if value is None:
        text = key.ljust(8) + ("  " + comment if comment else "")
    else:
        # Strings start in column 11, other values end in column 30 (the FITS fixed format).
        value = str(value)
        text = key.ljust(8) + "= " + (value.ljust(20) if value.startswith("'") else value.rjust(20))
        if comment:
            text += " / " + comment
    assert len(text) <= 80, text
    return text.ljust(80)


def fits_string(text):
    return "'" + text.replace("'", "''").ljust(8) + "'"


def header(cards):
    data = "".join(cards) + card("END")
    return (data + " " * (-len(data) % BLOCK)).encode("ascii")


def hdu(primary, width, height, keys, sequence, file_index, per_file, card_index, thread_index):
    cards = [card("SIMPLE", "T") if primary else card("XTENSION", fits_string("IMAGE")),
             card("BITPIX", 16), card("NAXIS", 2), card("NAXIS1", width), card("NAXIS2", height)]
    cards += [card("EXTEND", "T")] if primary else [card("PCOUNT", 0), card("GCOUNT", 1)]
    cards += [card("DATAMIN", 0), card("DATAMAX", 1000)]
    if primary:
        cards += [card("SEQNAME", fits_string(sequence)), card("FILEINDX", file_index),
                  card("FRAMEMAX", per_file), card("CARDINDX", card_index), card("THRDINDX", thread_index)]
    for name in ("CCDNUM", "FRAMENUM", "FRAMINDX", "GRABINDX", "SAVEINDX", "FRAMTIME", "TIMEBIAS", "PIXCLOCK",
                 "DATCLOCK", "PIXCLKHZ"):
        cards.append(card(name, keys[name]))
    pixels = width * height
    # A background of 1000 with a small ramp, so that a quick-look stretch has something to show.
    data = struct.pack(">%dh" % pixels, *[1000 + (i % width) for i in range(pixels)]) if pixels else b""
    return header(cards) + data + b"\0" * (-len(data) % BLOCK)


def file_name(sequence, card_index, thread_index, ccd, file_index, extension):
    return "%s_%d_%d_%02d_%09d.%s" % (sequence, card_index, thread_index, ccd, file_index, extension)


def write_thread(folder, history, card_index=0, thread_index=0, ccd=0, per_file=4, sequence="Image",
                 extension="fits", width=8, height=4, start_ms=1_800_000_000_000, period_ms=10):
    """Writes one data thread's files for history; returns the names written in order."""
    by_file = {}
    for f, g, s, kept in frames(history):
        if kept:
            by_file.setdefault(f // per_file, []).append((f, g, s))
    names = []
    for file_index, rows in sorted(by_file.items()):
        name = file_name(sequence, card_index, thread_index, ccd, file_index, extension)
        with open(os.path.join(folder, name), "wb") as out:
            for n, (f, g, s) in enumerate(rows):
                keys = {"CCDNUM": ccd, "FRAMENUM": f + 100, "FRAMINDX": f, "GRABINDX": g, "SAVEINDX": s,
                        "FRAMTIME": start_ms + f * period_ms, "TIMEBIAS": 0, "PIXCLOCK": 1000 * f,
                        "DATCLOCK": 1000 * f, "PIXCLKHZ": 0}
                out.write(hdu(n == 0, width, height, keys, sequence, file_index, per_file, card_index,
                              thread_index))
        names.append(name)
    return names


def summary_thread(history, card_index=0, thread_index=0, ccd=0, errors=None):
    f, g, s = latest(history)
    entry = {"card": card_index, "thread": thread_index, "CCDNumber": ccd, "FrameNumber": f + 100,
             "CameraFrames": f + 1, "GrabberFrames": g + 1, "DroppedFrames": f - s, "DroppedFiles": g - s,
             "DataClockCount": 1000 * f}
    for name in ERROR_COUNTERS:
        entry[name] = (errors or {}).get(name, 0)
    return entry


def write_summary(folder, threads, per_file=4, sequence="Image", extension="fits", files_not_written=0,
                  reasons=(), max_frame_count=0):
    """threads: the entries summary_thread made (or a status from the recorder's output)."""
    cards = 1 + max((t["card"] for t in threads), default=0)
    summary = {"program": "ZarnoFrameGrabber", "summary_version": 1,
               "settings": {"RootFolder": folder, "SequenceName": sequence, "FileExtension": extension,
                            "FramesPerFile": per_file, "MaxFrameCount": max_frame_count,
                            "FrameBufferBytes": 25165824, "FileBufferBytes": 25165824, "PixelClockHz": 0,
                            "CardCount": cards, "ThreadsPerCard": 2, "CardLibrary": "simulated cards"},
               "start_time": "2027-01-15T08:00:00.000Z", "stop_time": "2027-01-15T09:00:00.000Z",
               "threads": threads, "files_not_written": files_not_written,
               "files_not_written_reasons": list(reasons)}
    with open(os.path.join(folder, SUMMARY_NAME), "w") as out:
        json.dump(summary, out, indent=1)


def edit_card(path, key, value, occurrence=0):
    """Replaces the occurrence-th card KEY (0: the primary header's) of the file with KEY = value, in place;
    value None renames the card so that KEY is missing."""
    with open(path, "r+b") as f:
        data = f.read()
        at = -1
        for _ in range(occurrence + 1):
            at = data.index(key.ljust(8).encode("ascii") + b"=", at + 1)
            while at % 80 != 0:
                at = data.index(key.ljust(8).encode("ascii") + b"=", at + 1)
        new = card(key, value) if value is not None else card("X" + key[1:], 0)
        f.seek(at)
        f.write(new.encode("ascii"))


def card_at(data, key, occurrence=0):
    """Offset of the occurrence-th card KEY (0: the first, the primary header's) in a file's bytes."""
    at = -1
    for _ in range(occurrence + 1):
        at = data.index(key.ljust(8).encode("ascii"), at + 1)
        while at % 80 != 0:
            at = data.index(key.ljust(8).encode("ascii"), at + 1)
    return at


def read_card(path, key, occurrence=0):
    """The value text of the occurrence-th card KEY of the file (an integer for whole numbers)."""
    with open(path, "rb") as f:
        data = f.read()
    at = card_at(data, key + " " * (8 - len(key)) + "=", occurrence) if len(key) <= 8 else -1
    text = data[at + 10:at + 80].decode("ascii").split("/")[0].strip()
    try:
        return int(text)
    except ValueError:
        return text


def replace_card(path, key, new_card, occurrence=0):
    """Overwrites the occurrence-th card whose keyword is KEY (COMMENT, BZERO, ...) with new_card (80
    characters, from card()), in place: the block layout stays as it was."""
    with open(path, "r+b") as f:
        data = f.read()
        at = card_at(data, key, occurrence)
        f.seek(at)
        f.write(new_card.encode("ascii"))
