#!/usr/bin/python3
"""Checks that clang's thread-safety pass checks something: compiles each case of cases.cpp with the compiler
given (clang++ by default) and -Wthread-safety -Werror. The case `ok` must compile; every other case must
fail with a -Wthread-safety diagnostic. Prints one line per case that does otherwise and exits with 1; exits
with 0 when every case behaves. Run from anywhere.
"""
import pathlib
import subprocess
import sys

# Case name: what the compiler must say (part of the diagnostic); None: must compile.
CASES = {
    "ok": None,
    "read_unlocked": "requires holding mutex",
    "write_after_unlock": "requires holding mutex",
    "pointee_unlocked": "requires holding mutex",
    "requires_unlocked": "requires holding mutex",
    "excludes_locked": "while mutex",
    "predicate_unannotated": "requires holding mutex",
    "role_unclaimed": "requires holding role",
    "role_state": "requires holding role",
}


def main():
    root = pathlib.Path(__file__).resolve().parent.parent.parent
    compiler = sys.argv[1] if len(sys.argv) > 1 else "clang++"
    source = root / "tests" / "thread_safety" / "cases.cpp"
    failures = 0
    for name, expected in CASES.items():
        command = [compiler, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Wthread-safety", "-Werror",
                   f"-I{root}", f"-DZFG_CASE_{name}=1", str(source)]
        result = subprocess.run(command, capture_output=True, text=True)
        output = result.stdout + result.stderr
        if expected is None:
            if result.returncode != 0:
                print(f"case {name}: must compile, but:\n{output}")
                failures += 1
        elif result.returncode == 0:
            print(f"case {name}: compiled, but must fail with \"{expected}\"")
            failures += 1
        elif "-Wthread-safety" not in output or expected not in output:
            print(f"case {name}: failed without \"{expected}\" from -Wthread-safety:\n{output}")
            failures += 1
    if failures == 0:
        print(f"thread-safety check: all {len(CASES)} cases behave")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
