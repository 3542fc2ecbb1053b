"""The program's final status as it prints it without a terminal, read back: the one parser of that text
for the tests and the benchmarks.

After "Frame grabber stopped" the program prints, per card and data thread, a line "Card C thread T" and
then one "Name = value" line per status value (the status screen's names)."""
import re

STOPPED = "Frame grabber stopped\n"


def final_status(text):
    """{(card, thread): {name: value}} from the final status in text; {} when text has no stopped line."""
    status = {}
    if STOPPED not in text:
        return status
    current = None
    for line in text.split(STOPPED, 1)[1].splitlines():
        m = re.match(r"Card (\d+) thread (\d+)$", line)
        if m:
            current = status.setdefault((int(m.group(1)), int(m.group(2))), {})
            continue
        m = re.match(r"(\w+) += (-?\d+) *$", line)
        if m and current is not None:
            current[m.group(1)] = int(m.group(2))
    return status
