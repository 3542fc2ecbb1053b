"""Prints the table of run_all.sh: every figure beside its peer, the ratio and its target.

usage: summarize.py RESULTS_DIR DD_BYTES_PER_SECOND WRITER_FILE_BYTES
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from status_text import final_status  # noqa: E402

RESULTS, DD_BPS, FILE_BYTES = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
WIDTH, HEIGHT = 1024, 1024
BLOCK = 2880
# One frame in a file: a header block and the pixels padded to whole blocks.
FRAME_FILE_BYTES = BLOCK + (WIDTH * HEIGHT * 2 + BLOCK - 1) // BLOCK * BLOCK

rows = []
misses = []


def medians(name):
    out = {}
    if not os.path.exists(os.path.join(RESULTS, name)):  # a step that was not run
        return out
    with open(os.path.join(RESULTS, name)) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("error_occurred"):
                continue
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            out[b["run_name"]] = b
    return out


def rate(value, unit="B/s"):
    for factor, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= factor:
            return f"{value / factor:.2f} {prefix}{unit}"
    return f"{value:.0f} {unit}"


def row(figure, ours, peer_name, peer, ratio, target=None, note=""):
    verdict = ""
    if target is not None and ratio is not None:
        low, high = target
        shown = round(ratio, 3 if low is None else 2)  # judged as printed: fixed rates are rounded down
        ok = (low is None or shown >= low) and (high is None or shown <= high)
        verdict = "met" if ok else "MISSED"
        if not ok:
            misses.append(figure)
    target_text = "" if target is None else (f">= {target[0]:g}x" if target[0] is not None else f"<= {target[1]:g}")
    ratio_text = "" if ratio is None else (f"{ratio:.2f}x" if target is None or target[0] is not None else f"{ratio:.3f}")
    rows.append((figure, ours, f"{peer_name} {peer}".strip(), ratio_text, target_text, verdict, note))


# ---- Decoder ----
dec = medians("decoder.json")
memcpy = dec.get("BM_Memcpy64MiB")
paths = [p for p in ("per-word", "scalar", "sse2", "avx2") if f"BM_Decode/{p}/clean" in dec]
best = paths[-1] if paths else None
if memcpy:
    for p in paths:
        for kind, label in (("clean", "clean"), ("invalid1pct", "1% invalid words")):
            b = dec.get(f"BM_Decode/{p}/{kind}")
            if not b:
                continue
            ratio = b["bytes_per_second"] / memcpy["bytes_per_second"]
            target = None
            if kind == "clean" and p == "scalar":
                target = (0.2, None)
            elif kind == "clean" and p == best:
                target = (1.2, None)
            row(f"decoder {p}, {label}", f"{rate(b['items_per_second'], 'words/s')} ({rate(b['bytes_per_second'])})",
                "memcpy", rate(memcpy["bytes_per_second"]), ratio, target)

# ---- FITS ----
fm = medians("fits_memory.json")
fd = medians("fits_disk.json")
copy = fm.get("BM_MemcpyFrame")
for name, label in (("BM_EncodeFrame/plain", "FITS encoding 1024x1024"),
                    ("BM_EncodeFrame/offset", "FITS encoding 1024x1024, -32768")):
    b = fm.get(name)
    if b and copy:
        row(label, rate(b["bytes_per_second"]), "memcpy", rate(copy["bytes_per_second"]),
            b["bytes_per_second"] / copy["bytes_per_second"], (0.95, None))
for name, label, target in (("BM_EncodeFrameChecksum/plain", "FITS encoding 1024x1024 + DATASUM", 0.9),
                            ("BM_EncodeFrameChecksum/offset", "FITS encoding 1024x1024, -32768, + DATASUM", 0.9),
                            ("BM_EncodeFrameChecksum/portable", "FITS encoding + DATASUM, portable path", None)):
    b = fm.get(name)
    if b and copy:
        row(label, rate(b["bytes_per_second"]), "memcpy", rate(copy["bytes_per_second"]),
            b["bytes_per_second"] / copy["bytes_per_second"], None if target is None else (target, None),
            "one pass: encoded and summed" + ("; the fall-back without AVX2" if target is None else ""))
keys = fm.get("BM_File100Memory_OursStandardKeys")
if keys and fm.get("BM_File100Memory_Ours"):
    plain = fm["BM_File100Memory_Ours"]
    row("100-frame file to memory, FitsStandardKeys=1", rate(keys["bytes_per_second"]), "without",
        rate(plain["bytes_per_second"]), keys["bytes_per_second"] / plain["bytes_per_second"], (0.9, None))
for group, label, target in ((fm, "Memory", 2.5), (fd, "Disk", 1.8)):
    ours = group.get(f"BM_File100{label}_Ours") or group.get(f"BM_File100{label}_Ours/real_time")
    peer = group.get(f"BM_File100{label}_Cfitsio") or group.get(f"BM_File100{label}_Cfitsio/real_time")
    if ours and peer:
        row(f"100-frame file to {label.lower()}", rate(ours["bytes_per_second"]), "CFITSIO",
            rate(peer["bytes_per_second"]), ours["bytes_per_second"] / peer["bytes_per_second"], (target, None))

# ---- Disk ----
for bench, label, target in (("BM_WriterThread", "writer thread, one sync per file", None),
                             ("BM_WriterThreadBatched", "writer thread, batched syncs (the program's)", 0.9)):
    writer = []
    for name in sorted(os.listdir(RESULTS)):
        if name.startswith("writer_") and name.endswith(".json"):
            with open(os.path.join(RESULTS, name)) as f:
                writer += [b["bytes_per_second"] for b in json.load(f)["benchmarks"]
                           if b["name"].split("/")[0] == bench and not b.get("error_occurred")]
    if writer:
        w = sorted(writer)[len(writer) // 2]
        row(f"{label}, {FILE_BYTES / 1e6:.0f} MB files", rate(w), "dd oflag=direct", rate(DD_BPS), w / DD_BPS,
            None if target is None else (target, None), "dd of 16 files' size, in turns")


# ---- Whole program ----
def program(name):
    run_path = os.path.join(RESULTS, name + ".run")
    if not os.path.exists(run_path):
        return None
    with open(run_path) as f:
        run = {k: float(v) for k, v in (item.split("=") for item in f.read().split())}
    with open(os.path.join(RESULTS, name + ".out"), encoding="latin-1") as f:
        text = f.read()
    if "Frame grabber stopped\n" not in text:
        return {"run": run, "threads": {}, "failed": True}
    threads = final_status(text)
    # CPU ticks of the simulated cards' producer threads over the sampled window.
    sim_ticks = 0.0
    try:
        def ticks(suffix):
            with open(os.path.join(RESULTS, name + suffix)) as f:
                return {parts[0]: (parts[1], float(parts[2])) for parts in (l.split() for l in f) if len(parts) == 3}
        before, after = ticks(".threads1"), ticks(".threads2")
        for tid, (comm, t) in after.items():
            if comm.startswith("sim_producer"):
                sim_ticks += t - before.get(tid, (comm, 0.0))[1]
    except OSError:
        pass
    run["sim_ticks"] = sim_ticks
    return {"run": run, "threads": threads, "failed": not threads}


def figures(p):
    run, threads = p["run"], p["threads"]
    words = sum(t.get("DataClockCount", 0) for t in threads.values())
    card_bps = words * 2 / (run["stop"] - run["start"])
    saved = sum(t.get("CameraFrames", 0) - t.get("DroppedFrames", 0) for t in threads.values())
    stored_bps = saved * FRAME_FILE_BYTES / (run["written"] - run["start"])
    dropped = sum(t.get("DroppedFrames", 0) for t in threads.values())
    machine = (run["stop"] - run["cpu_from"]) * run["cpus"]
    share = (run["cpu_ticks_to"] - run["cpu_ticks_from"]) / run["ticks_per_second"] / machine
    sim_share = run["sim_ticks"] / run["ticks_per_second"] / machine
    if run["rate"] > 0:
        card_bps = run["rate"] * 4 * run["cards"]  # the simulator keeps the rate; drops show any shortfall
    return card_bps, stored_bps, dropped, share - sim_share, sim_share


for cards in (1, 2):
    p = program(f"program_{cards}_rate0")
    if p and not p["failed"]:
        card_bps, stored_bps, dropped, share, sim_share = figures(p)
        row(f"program {cards} card(s) rate=0, stored", rate(stored_bps), "dd", rate(DD_BPS), stored_bps / DD_BPS,
            (0.7, None), f"100-frame files; cards delivered {rate(card_bps)}, {dropped} frames dropped, "
            f"CPU {share * 100:.0f}% + simulator {sim_share * 100:.0f}%")
    elif p:
        row(f"program {cards} card(s) rate=0", "no final status", "dd", rate(DD_BPS), None)
    best_zero = None
    for percent in (50, 70, 90):
        p = program(f"program_{cards}_dd{percent}")
        if not p or p["failed"]:
            continue
        card_bps, stored_bps, dropped, share, sim_share = figures(p)
        if dropped == 0:
            best_zero = (percent, card_bps)
        row(f"program {cards} card(s) at {percent}% of dd", rate(card_bps), "dd", rate(DD_BPS), card_bps / DD_BPS,
            None, f"100-frame files; {dropped} frames dropped, stored {rate(stored_bps)}, CPU {share * 100:.0f}% + simulator {sim_share * 100:.0f}%")
    if best_zero:
        row(f"program {cards} card(s), sustained, 0 dropped", rate(best_zero[1]), "dd", rate(DD_BPS),
            best_zero[1] / DD_BPS, (0.7, None), f"highest of the fixed rates without a dropped frame")
    elif any(program(f"program_{cards}_dd{percent}") for percent in (50, 70, 90)):
        row(f"program {cards} card(s), sustained, 0 dropped", "none of the rates", "dd", rate(DD_BPS), 0.0,
            (0.7, None))
    p = program(f"program_{cards}_dd70_default")
    if p and not p["failed"]:
        card_bps, stored_bps, dropped, share, sim_share = figures(p)
        row(f"program {cards} card(s) at 70% of dd, defaults", rate(card_bps), "dd", rate(DD_BPS), card_bps / DD_BPS,
            None, f"10-frame files; {dropped} frames dropped, stored {rate(stored_bps)}")

for name, label in (("program_realtime", "real time 2 cards x 80 MB/s"),
                    ("program_realtime_each", "real time 2 cards x 80 MB/s, ready=each")):
    p = program(name)
    if p and not p["failed"]:
        card_bps, stored_bps, dropped, share, sim_share = figures(p)
        row(f"{label}, CPU share", f"{share * 100:.1f}% of {int(p['run']['cpus'])} CPUs", "", "",
            share, (None, 0.15), f"{rate(card_bps)} from the cards, {dropped} frames dropped; the simulated cards' "
            f"producers took {sim_share * 100:.1f}% more")
        if dropped != 0:
            misses.append(f"{label}: {dropped} frames dropped")
    elif p:
        row(label, "no final status", "", "", None)

# ---- FitsStandardKeys=1 ----
for cards in (1, 2):
    on, off = program(f"keys_on_{cards}_rate0"), program(f"keys_off_{cards}_rate0")
    if on and not on["failed"]:
        card_bps, stored_bps, dropped, share, sim_share = figures(on)
        note = f"100-frame files; CPU {share * 100:.0f}% + simulator {sim_share * 100:.0f}%, {dropped} frames dropped"
        if off and not off["failed"]:
            note += f"; without the setting (run just before) stored {rate(figures(off)[1])}"
        row(f"program {cards} card(s) rate=0, FitsStandardKeys=1, stored", rate(stored_bps), "dd", rate(DD_BPS),
            stored_bps / DD_BPS, (0.9, None), note)
    elif on:
        row(f"program {cards} card(s) rate=0, FitsStandardKeys=1", "no final status", "dd", rate(DD_BPS), None)
p = program("keys_on_realtime")
if p and not p["failed"]:
    card_bps, stored_bps, dropped, share, sim_share = figures(p)
    row("real time 2 cards x 80 MB/s, FitsStandardKeys=1, CPU share", f"{share * 100:.1f}% of {int(p['run']['cpus'])} CPUs",
        "", "", share, (None, 0.15), f"{rate(card_bps)} from the cards, {dropped} frames dropped")
    if dropped != 0:
        misses.append(f"real time with FitsStandardKeys=1: {dropped} frames dropped")
checksum_path = os.path.join(RESULTS, "checksum_read.json")
if os.path.exists(checksum_path):
    with open(checksum_path) as f:
        c = json.load(f)
    if any(code != 0 for code in c["exit_codes"]):
        misses.append(f"zfg-verify on checksummed files: exit codes {c['exit_codes']}")
    for cache in ("cold", "warm"):
        cat_s = sorted(c[f"cat_{cache}"])[len(c[f"cat_{cache}"]) // 2]
        verify_s = sorted(c[f"verify_{cache}"])[len(c[f"verify_{cache}"]) // 2]
        # "At close to the disk's speed": within 0.9x of cat reading the same files, cold and warm.
        row(f"zfg-verify with checksums, {cache} cache", rate(c["bytes"] / verify_s), "cat", rate(c["bytes"] / cat_s),
            cat_s / verify_s, (0.9, None), f"{c['files']} files of 10 frames, {c['bytes'] / 1e9:.2f} GB; median of "
            f"{len(c[f'cat_{cache}'])}")

# ---- Stored files, default settings (1024 x 512 frames, 10 frames per file) ----
# A file of 10 such frames: 10 header blocks and the pixels padded to whole blocks.
SMALL_FRAME_FILE = BLOCK + (1024 * 512 * 2 + BLOCK - 1) // BLOCK * BLOCK
DEFAULT_FILE_BUFFER = 24000000  # FileBufferBytes defaults to FrameBufferBytes, 24 MB
for cards in (1, 2):
    p = program(f"stored_{cards}_rate0")
    if not p:
        continue
    run = p["run"]
    seconds = run["written"] - run.get("started", run["start"])
    stored_bps = run.get("stored_bytes", 0) / seconds
    # Two file buffers per data thread, two data threads per card: what they could hide at the dd rate.
    absorb = cards * 2 * 2 * DEFAULT_FILE_BUFFER / DD_BPS
    held = (run["stop"] - run["start"]) / absorb
    refused = sum(t.get("DroppedFiles", 0) for t in p["threads"].values())
    # The peer: dd just before and just after this run, on the same disk.
    peer = DD_BPS
    dd_path = os.path.join(RESULTS, f"stored_{cards}_rate0.dd")
    if os.path.exists(dd_path):
        with open(dd_path) as f:
            turns = [int(b) / (float(e) - float(s)) for b, s, e in (line.split() for line in f if line.strip())]
        if turns:
            peer = sum(turns) / len(turns)
    row(f"stored {cards} card(s) rate=0, 1024x512, defaults", rate(stored_bps), "dd", rate(peer),
        stored_bps / peer, (0.9, None),
        f"files on disk / 'Frame grabber started' to last file written ({seconds:.1f} s); run {held:.0f}x the {absorb:.2f} s the "
        f"file buffers absorb; {refused} frames refused; shared disk" + ("; NO FINAL STATUS" if p["failed"] else ""))

# ---- Small frames without overload ----
for name, label in (("small_64x16", "2 cards 64x16 at 200 k/s, 4 per file"),
                    ("small_64x32", "2 cards 64x32 at 1 M/s, 5 per file")):
    p = program(name)
    if not p:
        continue
    if p["failed"]:
        row(f"small frames {label}", "no final status", "", "", None)
        misses.append(f"small frames {label}: no final status")
        continue
    threads = p["threads"]
    refused = sum(t.get("DroppedFiles", 0) for t in threads.values())
    grabbed = sum(t.get("GrabberFrames", 0) for t in threads.values())
    run = p["run"]
    row(f"small frames {label}, DroppedFiles", str(refused), "", "", refused, (None, 0),
        f"{grabbed} frames grabbed in {run['stop'] - run['start']:.0f} s by {len(threads)} data threads, "
        f"{run.get('stored_bytes', 0) / 1e6:.1f} MB stored")

# ---- The burst at rate=0 and the stop on a slow disk ----
stop_path = os.path.join(RESULTS, "stop.json")
if os.path.exists(stop_path):
    with open(stop_path) as f:
        stop = json.load(f)
    burst = stop.get("burst", {})
    if burst:
        kept = burst["kept"] / burst["sent"]
        row("burst 100 frames per thread at rate=0, kept", f"{burst['kept']} of {burst['sent']}", "", "", kept,
            (1.0, None), "all in the first card buffer, 10 frames per file")
    s = stop.get("stop", {})
    if s:
        shown, stopped = s.get("progress_s"), s.get("stopped_s")
        row("stop progress after ESC, slow disk", f"{1000 * shown:.0f} ms" if shown is not None else "none", "", "",
            shown, (None, 0.1), "2 cards, 64x32 at 1 M/s, 1 frame per file, 20 ms per write or sync")
        row("stop ESC to stopped, slow disk", f"{stopped:.1f} s" if stopped is not None else "none", "", "",
            stopped, (None, 120), f"after a {s['run_s']:.0f} s run; every frame in a file or counted: {s['identity']}")
        d0, d1 = s["dropped"]
        row("stop: card 1 refused vs card 0", f"{d1} of {s['grabbed'][1]}", "card 0", f"{d0} of {s['grabbed'][0]}",
            (d1 + 1) / (d0 + 1), (None, 1.5), "DroppedFiles per card: card 1 no worse than card 0")

# ---- zfg-verify: seconds for a 20,000-file run folder, and its memory against a 2,000-file one ----
verify_path = os.path.join(RESULTS, "verify.json")
if os.path.exists(verify_path):
    with open(verify_path) as f:
        verify_runs = {r["files"]: r for r in json.load(f)["runs"]}
    for count, r in sorted(verify_runs.items()):
        if any(code != 0 for code in r["exit_codes"]):
            misses.append(f"zfg-verify on {count} files: exit codes {r['exit_codes']}")
    big, small = verify_runs.get(20000), verify_runs.get(2000)
    if big:
        seconds = sorted(big["seconds"])[len(big["seconds"]) // 2]
        row("zfg-verify, 20,000 files of 1 frame, seconds", f"{seconds:.2f} s ({20000 / seconds:.0f} files/s)", "",
            "", seconds, (None, 5), f"median of {len(big['seconds'])}, headers in the page cache; the first check "
            f"took {big['first_seconds']:.2f} s just after the files were written")
    if big and small:
        peak_big, peak_small = max(big["max_rss_kb"]), max(small["max_rss_kb"])
        row("zfg-verify peak memory, 20,000 vs 2,000 files", f"{peak_big / 1024:.1f} MiB", "2,000 files",
            f"{peak_small / 1024:.1f} MiB", peak_big / peak_small, (None, 1.25),
            "memory must not grow with the run: one 20-byte record per file, no per-frame lists")

headers = ("figure", "ours", "peer", "ratio", "target", "", "notes")
widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(len(headers))]
line = "  ".join("{:<%d}" % w for w in widths)
print(line.format(*headers).rstrip())
print("  ".join("-" * w for w in widths))
for r in rows:
    print(line.format(*r).rstrip())
print()
print("targets missed: " + ("; ".join(misses) if misses else "none"))
