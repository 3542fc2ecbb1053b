#!/usr/bin/python3
"""Checks that every project include runs downward through the source layers and that only platform/
includes the operating system's headers (CONTRIBUTING.md, "Layers").

A C++ file in a source folder may include the headers of its own layer and of the layers below it, never
those of a layer above. Outside platform/ a file may include, besides the project's headers, only the C++
standard library's headers, the compiler's intrinsics and the libraries its folder is allowed (LIBRARIES
below). Every other header in angle brackets is refused: the operating system's (<unistd.h>, <pthread.h>,
<sys/stat.h>, <windows.h>), whose calls belong in platform/, and the C forms of standard headers (<errno.h>
for <cerrno>). Test code (tests/) may include anything. Prints each offending include as "file:line: ..."
and exits with 1; exits with 0 when every include is allowed. Run from anywhere: it checks the files git
tracks in this repository.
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
# Code that may include every layer and every header.
UNCHECKED = {"tests"}
# The one folder that includes the operating system's headers.
SYSTEM_FOLDER = "platform"

# The C++ standard library's headers (C++20, and C++23's where a compiler has them). <csignal> is left out:
# signal handlers are the platform's (platform/signals.h).
STANDARD = {
    "algorithm", "any", "array", "atomic", "barrier", "bit", "bitset", "cassert", "cctype", "cerrno", "cfenv",
    "cfloat", "charconv", "chrono", "cinttypes", "climits", "clocale", "cmath", "compare", "complex",
    "concepts", "condition_variable", "coroutine", "cstdarg", "cstddef", "cstdint", "cstdio", "cstdlib",
    "cstring", "ctime", "cuchar", "cwchar", "cwctype", "deque", "exception", "execution", "expected",
    "filesystem", "format", "forward_list", "fstream", "functional", "future", "initializer_list", "iomanip",
    "ios", "iosfwd", "iostream", "istream", "iterator", "latch", "limits", "list", "locale", "map", "memory",
    "memory_resource", "mutex", "new", "numbers", "numeric", "optional", "ostream", "print", "queue",
    "random", "ranges", "ratio", "regex", "scoped_allocator", "semaphore", "set", "shared_mutex",
    "source_location", "span", "sstream", "stack", "stdexcept", "stop_token", "streambuf", "string",
    "string_view", "syncstream", "system_error", "thread", "tuple", "type_traits", "typeindex", "typeinfo",
    "unordered_map", "unordered_set", "utility", "valarray", "variant", "vector", "version",
}
# The compiler's own headers, allowed in every folder: the x86 intrinsics of the SIMD paths (each behind a
# run-time check).
COMPILER = {"immintrin.h"}
# The libraries a folder uses through their own headers: a name ending in "/" allows that folder of headers.
# The recorder's layers (platform/ to app/) build with the compiler alone, but for the monitor's HTTP
# server; the tools and the benchmarks link the libraries they read, draw or measure with. The simulator's
# exported library interface (sim/library_exports.cpp) needs only the compiler's attributes, no header.
LIBRARIES = {
    "monitor": ["boost/"],  # Boost.Beast and Boost.Asio
    "tools": ["fitsio.h", "png.h", "plplot.h", "nlohmann/"],  # CFITSIO, libpng, PLplot, nlohmann-json
    "bench": ["benchmark/", "fitsio.h"],  # Google Benchmark, CFITSIO (the FITS writer's peer)
}

PROJECT_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ANGLE_INCLUDE = re.compile(r"^\s*#\s*include\s*<([^>]+)>")


def layer_of(folder):
    for index, folders in enumerate(LAYERS):
        if folder in folders:
            return index
    return None


def header_allowed(folder, header):
    """Whether a file in folder may include <header>."""
    if folder == SYSTEM_FOLDER or header in STANDARD or header in COMPILER:
        return True
    return any(header.startswith(allowed) if allowed.endswith("/") else header == allowed
               for allowed in LIBRARIES.get(folder, []))


def faults_in(name, text):
    """The faults of one tracked file: name is its path from the repository's top, text its contents."""
    folder = name.split("/")[0]
    if folder in UNCHECKED:
        return []
    own = layer_of(folder)
    if own is None:
        return [f"{name}: folder {folder}/ is in no layer of tests/layers_check.py"]
    allowed = ", ".join(f + "/" for layer in LAYERS[:own + 1] for f in layer)
    faults = []
    for number, line in enumerate(text.splitlines(), 1):
        angle = ANGLE_INCLUDE.match(line)
        if angle:
            header = angle.group(1).strip()
            c_form = header.endswith(".h") and "c" + header[:-2] in STANDARD
            if header_allowed(folder, header):
                pass
            elif c_form:
                faults.append(f"{name}:{number}: includes <{header}>: the C++ form is <c{header[:-2]}>")
            else:
                libraries = "".join(f", {allowed}" for allowed in LIBRARIES.get(folder, []))
                faults.append(f"{name}:{number}: includes <{header}>, a system header, but {folder}/ may "
                              f"include only the C++ standard library's headers{libraries}: its system "
                              f"calls belong in {SYSTEM_FOLDER}/")
            continue
        match = PROJECT_INCLUDE.match(line)
        if not match or "/" not in match.group(1):
            continue  # a header beside the file
        target = match.group(1).split("/")[0]
        layer = layer_of(target)
        if layer is None or layer > own:
            where = "no layer" if layer is None else f"layer {layer}"
            faults.append(f"{name}:{number}: includes {match.group(1)} ({where}), but {folder}/ "
                          f"(layer {own}) may include only {allowed}")
    return faults


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    files = subprocess.run(["git", "ls-files", "*.cpp", "*.h"], cwd=root, check=True, capture_output=True,
                           text=True).stdout.split()
    faults = []
    for name in files:
        faults += faults_in(name, (root / name).read_text(encoding="utf-8", errors="replace"))
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) run up through the layers or reach the system outside "
              f"{SYSTEM_FOLDER}/ (CONTRIBUTING.md, \"Layers\")")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
