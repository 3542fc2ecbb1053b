#!/usr/bin/python3
"""Checks that every project include runs downward through the source layers (CONTRIBUTING.md, "Layers").

A C++ file in a source folder may include the headers of its own layer and of the layers below it, never
those of a layer above. Test code (tests/) may include any layer. Prints each offending include as
"file:line: includes header, but folder/ (layer n) may include only ..." and exits with 1; exits with 0
when every include runs downward. Run from anywhere: it checks the files git tracks in this repository.
"""
import pathlib
import re
import subprocess
import sys

# From the bottom up; the folders of one layer may include each other's headers.
LAYERS = [
    ["platform"],
    ["base"],
    ["cards", "sim"],
    ["acquisition", "storage"],
    ["monitor"],
    ["app"],
    ["tools", "bench"],
]
# Code that may include every layer.
UNCHECKED = {"tests"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(folder):
    for index, folders in enumerate(LAYERS):
        if folder in folders:
            return index
    return None


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    files = subprocess.run(["git", "ls-files", "*.cpp", "*.h"], cwd=root, check=True, capture_output=True,
                           text=True).stdout.split()
    faults = []
    for name in files:
        folder = name.split("/")[0]
        if folder in UNCHECKED:
            continue
        own = layer_of(folder)
        if own is None:
            faults.append(f"{name}: folder {folder}/ is in no layer of tests/layers_check.py")
            continue
        allowed = ", ".join(f + "/" for layer in LAYERS[:own + 1] for f in layer)
        lines = (root / name).read_text(encoding="utf-8", errors="replace").splitlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match or "/" not in match.group(1):
                continue  # a system header or one beside the file
            target = match.group(1).split("/")[0]
            layer = layer_of(target)
            if layer is None or layer > own:
                where = "no layer" if layer is None else f"layer {layer}"
                faults.append(f"{name}:{number}: includes {match.group(1)} ({where}), but {folder}/ "
                              f"(layer {own}) may include only {allowed}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) run up through the layers (CONTRIBUTING.md, \"Layers\")")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
