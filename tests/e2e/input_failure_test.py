"""Card library failures while a card runs, through the whole program: each failing call is named on the
console with the card index, the function, the error name and code. A poll query that fails once is tried
again and the card goes on; one that keeps failing ends that card's input, which the program says (the
card's frames stop, never silently); a failing start is named too; a call that never returns is left
behind after its bound. Every run goes on to the normal stop and exits with code 0."""
import os
import sys
import tempfile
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
# run ends normally (the time includes the start-up, which sanitizer builds make slow).
with tempfile.TemporaryDirectory() as work:
    process = program_run.start(PROGRAM, [f"RootFolder={os.path.join(work, 'out')}"],
                                "cards=2 width=64 height=32 hang=DI_AsyncClear:2", work)
    began = time.monotonic()
    code, out, err = program_run.stop_with_signal(process, 1.5)
    took = time.monotonic() - began
    if code != 0:
        failures.append(f"hang: exit code {code}")
    hung = [line for line in out.splitlines() if "did not return within 5 s" in line]
    if len(hung) != 1 or not hung[0].startswith("Card 1: DI_AsyncClear did not return"):
        failures.append(f"hang: one line naming card 1 and DI_AsyncClear expected:\n{out[-1500:]}")
    if "Frame grabber stopped\n" not in out or not out.endswith(program_run.EXIT_PROMPT):
        failures.append(f"hang: no clean stop:\n{out[-1500:]}")
    if took > 60:
        failures.append(f"hang: the run took {took:.1f} s to end")
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("failing card library calls are named, retried or reported, and the run stops cleanly")
