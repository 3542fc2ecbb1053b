"""Card library failures while a card runs, through the whole program: each failing call is named on the
console with the card index, the function, the error name and code. A poll query that fails once is tried
again and the card goes on; one that keeps failing ends that card's input, which the program says (the
card's frames stop, never silently); a failing start is named too; a call that never returns is left
behind after its bound, or within about half a second of a second stop request. Every run goes on to the
normal stop and exits with code 0."""
import os
import re
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import program_run  # noqa: E402

PROGRAM = sys.argv[1]
failures = []
NAMES = {-206: "ErrorContStatusIoctl (-206)", -33: "ErrorContIoActive (-33)"}
# (function, the calls that fail, code, whether the card's input ends)
CASES = [(function, calls, -206, calls.endswith("+"))
         for function in ("DI_ContStatus", "DI_AsyncDblBufferOverrun", "DI_AsyncMultiBufferNextReady")
         for calls in ("5", "5+")]
CASES.append(("DI_ContMultiBufferStart", "1", -33, True))
for function, calls, code_value, ends in CASES:
    label = f"{function}:{calls}"
    with tempfile.TemporaryDirectory() as work:
        process = program_run.start(PROGRAM, [f"RootFolder={os.path.join(work, 'out')}"],
                                    f"cards=1 width=64 height=32 fail={function}:{calls}:{code_value}", work)
        line = f"Card 0: {function} failed: {NAMES[code_value]}\n"
        # Stopped once the failure is reported (and, where the input ends, its end).
        texts = [line] + (["Card 0: input stopped after a card library failure"] if ends else [])
        code, out, err = program_run.stop_with_signal(process, program_run.printed(*texts))
        if code != 0:
            failures.append(f"{label}: exit code {code}")
        if out.count(line) != 1:
            failures.append(f"{label}: {line.strip()!r} expected once:\n{out[-1500:]}")
        stopped = "Card 0: input stopped after a card library failure" in out
        if stopped != ends:
            failures.append(f"{label}: input stopped reported: {stopped}, expected {ends}")
        if "Frame grabber stopped\n" not in out or not out.endswith(program_run.EXIT_PROMPT):
            failures.append(f"{label}: no clean stop")
# A clear that never returns: the stop leaves that card's input thread behind after 5 s, says so, and the
# run ends normally (the time includes the start-up, which sanitizer builds make slow). Both cards' inputs
# are asked to stop together, so either card's clear may be the second call.
with tempfile.TemporaryDirectory() as work:
    process = program_run.start(PROGRAM, [f"RootFolder={os.path.join(work, 'out')}"],
                                "cards=2 width=64 height=32 hang=DI_AsyncClear:2", work)
    began = time.monotonic()
    code, out, err = program_run.stop_with_signal(process, 1.5)
    took = time.monotonic() - began
    if code != 0:
        failures.append(f"hang: exit code {code}")
    hung = [line for line in out.splitlines() if "did not return within 5 s" in line]
    if len(hung) != 1 or not re.match(r"Card [01]: DI_AsyncClear did not return", hung[0]):
        failures.append(f"hang: one line naming a card and DI_AsyncClear expected:\n{out[-1500:]}")
    if "Frame grabber stopped\n" not in out or not out.endswith(program_run.EXIT_PROMPT):
        failures.append(f"hang: no clean stop:\n{out[-1500:]}")
    if took > 60:
        failures.append(f"hang: the run took {took:.1f} s to end")
# The same clear abandoned by a second stop request: the card's input thread is left within about half a
# second, not the 5 s bound, and the run ends. Waits for the program's own lines, never fixed times; the
# bound on the time after the second request is far above half a second and below the 5 s bound.
with tempfile.TemporaryDirectory() as work:
    process = program_run.start(PROGRAM, [f"RootFolder={os.path.join(work, 'out')}"],
                                "cards=2 width=64 height=32 hang=DI_AsyncClear:2", work)
    lines, times = [], {}

    def read():
        for raw in iter(process.stdout.readline, b""):
            text = raw.decode("latin-1")
            lines.append(text)
            for mark in ("Frame grabber started", "Stopping:", "Frame grabber stopped"):
                if mark in text:
                    times.setdefault(mark, time.monotonic())

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        if program_run.wait_until(lambda: "Frame grabber started" in times or process.poll() is not None, 120):
            process.send_signal(signal.SIGINT)
        if program_run.wait_until(lambda: "Stopping:" in times or process.poll() is not None, 60):
            times["second"] = time.monotonic()
            process.send_signal(signal.SIGINT)
        code = process.wait(timeout=120 * program_run.TIMEOUT_SCALE)
    finally:
        if process.poll() is None:
            process.kill()
    reader.join(30)
    out = "".join(lines)
    took = times.get("Frame grabber stopped", time.monotonic()) - times.get("second", 0.0)
    if code != 0:
        failures.append(f"hang, abandoned: exit code {code}")
    if not re.search(r"Card [01]: DI_AsyncClear did not return within 0.5 s; its card input thread", out):
        failures.append(f"hang, abandoned: the clear not left after 0.5 s:\n{out[-1500:]}")
    if "it was abandoned" not in out or not out.endswith(program_run.EXIT_PROMPT):
        failures.append(f"hang, abandoned: no abandoned stop:\n{out[-1500:]}")
    print(f"hang, abandoned: stopped {took:.2f} s after the second request")
    if took >= 5 * program_run.TIMEOUT_SCALE:
        failures.append(f"hang, abandoned: the stop ended {took:.1f} s after the second request")
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("failing card library calls are named, retried or reported, and the run stops cleanly")
