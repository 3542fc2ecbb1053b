"""A card library failure while a card runs ends that card's input: the program says so on the console
(the card's frames stop, never silently), goes on to the normal stop and exits with code 0."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import program_run  # noqa: E402

PROGRAM = sys.argv[1]
failures = []
# The poll queries of a running card, each failing once after a few polls.
for function in ("DI_ContStatus", "DI_AsyncDblBufferOverrun", "DI_AsyncMultiBufferNextReady"):
    with tempfile.TemporaryDirectory() as work:
        process = program_run.start(PROGRAM, [f"RootFolder={os.path.join(work, 'out')}"],
                                    f"cards=1 width=64 height=32 fail={function}:5:-206", work)
        code, out, err = program_run.stop_with_signal(process, 1.5)
        if code != 0:
            failures.append(f"{function}: exit code {code}")
        if "Card 0: input stopped after a card library failure" not in out:
            failures.append(f"{function}: the stopped input is not reported")
        if "Frame grabber stopped\n" not in out or not out.endswith(program_run.EXIT_PROMPT):
            failures.append(f"{function}: no clean stop")
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("a card that stops on a library failure is reported and the run stops cleanly")
