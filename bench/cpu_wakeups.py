"""Prints the table of cpu_wakeups.sh: per card count and thread kind, the CPU share of the machine and the
context switches per second per thread, the dropped frames, and the target for 2 cards.

usage: cpu_wakeups.py RESULTS_DIR CARDS...
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from status_text import final_status  # noqa: E402

RESULTS, COUNTS = sys.argv[1], [int(c) for c in sys.argv[2:]]
# Share of the machine's CPUs that the program's own threads may use with 2 cards at 80 MB/s each.
TARGET_2_CARDS = 0.05
UNIT_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
KINDS = (("card_input", "input"), ("card_dispatch", "dispatch"), ("card_worker", "worker"),
         ("zfg-writer", "writer"), ("sim_producer", "sim producer"))


def kind(comm):
    for prefix, label in KINDS:
        if comm.startswith(prefix):
            return label
    return "main"


def samples(path):
    out = {}
    with open(path) as f:
        for parts in (line.split() for line in f):
            if len(parts) == 5:
                out[parts[0]] = (parts[1], float(parts[2]), int(parts[3]), int(parts[4]))
    return out


def dropped(name):
    with open(os.path.join(RESULTS, name + ".out"), encoding="latin-1") as f:
        text = f.read()
    counts = [values["DroppedFrames"] for values in final_status(text).values() if "DroppedFrames" in values]
    return sum(counts) if counts else None


misses = []
lines = []
for cards in COUNTS:
    name = f"cpu_{cards}"
    if os.path.exists(os.path.join(RESULTS, name + ".skipped")):
        lines.append(f"{cards} cards: skipped, not enough free disk space for the files")
        continue
    if not os.path.exists(os.path.join(RESULTS, name + ".run")):
        continue
    with open(os.path.join(RESULTS, name + ".run")) as f:
        run = dict(item.split("=", 1) for item in f.read().split())
    window = float(run["to"]) - float(run["from"])
    cpus, hz = int(run["cpus"]), float(run["ticks_per_second"])
    before, after = samples(os.path.join(RESULTS, name + ".threads1")), samples(os.path.join(RESULTS, name + ".threads2"))
    groups = {}
    for tid, (comm, ticks, vol, invol) in after.items():
        b = before.get(tid, (comm, 0.0, 0, 0))
        g = groups.setdefault(kind(comm), [0, 0.0, 0, 0])
        g[0] += 1
        g[1] += ticks - b[1]
        g[2] += vol - b[2]
        g[3] += invol - b[3]
    share = lambda ticks: ticks / hz / (window * cpus)
    own = [g for k, g in groups.items() if k != "sim producer"]
    total = share(sum(g[1] for g in own))
    switches = sum(g[2] + g[3] for g in own) / window
    drops = dropped(name)
    verdict = ""
    if cards == 2:
        ok = round(total, 3) <= TARGET_2_CARDS and drops == 0
        verdict = "; target <= 5% and 0 dropped: " + ("met" if ok else "MISSED")
        if not ok:
            misses.append(f"{cards} cards")
    lines.append(f"{cards} cards x 80 MB/s, {window:.0f} s, load average {run['load'].replace(',', ' ')}")
    lines.append(f"  program {total * 100:.1f}% of {cpus} CPUs, {switches:.0f} context switches/s, "
                 f"{'?' if drops is None else drops} frames dropped{verdict}")
    lines.append(f"  {'thread kind':<13} {'threads':>7} {'CPU %':>6} {'voluntary/s':>12} {'involuntary/s':>14}")
    order = ["main", "input", "dispatch", "worker", "writer", "sim producer"]
    for k in order:
        if k not in groups:
            continue
        n, ticks, vol, invol = groups[k]
        lines.append(f"  {k:<13} {n:>7} {share(ticks) * 100:>6.2f} {vol / window / n:>12.1f} {invol / window / n:>14.1f}")
event_lines = []
event_path = os.path.join(RESULTS, "event.json")
if os.path.exists(event_path):
    with open(event_path) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("aggregate_name") == "median" and not b.get("error_occurred"):
                others = re.search(r"other_waiters:(\d+)", b["run_name"])
                event_lines.append(f"event set/wait round trip beside {others.group(1) if others else '?'} other "
                             f"waiting threads: {b['real_time'] * UNIT_US[b.get('time_unit', 'ns')]:.1f} us")
print("CPU and wake-ups: CPU % of the machine; context switches per second of one thread of each kind;")
print("the simulated cards' producer threads are not counted in the program's share")
print("\n".join(event_lines + lines))
print("targets missed: " + ("; ".join(misses) if misses else "none"))
