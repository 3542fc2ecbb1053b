#!/usr/bin/python3
"""Checks every test registered in a build folder: each has a time-out and gets ZFG_TIMEOUT_SCALE in its
environment as an entry of its own, with the value this check got. A scale that runs into another entry
("A=1;ZFG_TIMEOUT_SCALE=2" passed as one value) never reaches the test, whose waits then keep their unscaled
limits. Names each test that lacks either and exits with 1; exits with 0 when every test has both.

Usage: environment_check.py CTEST BUILD_FOLDER"""
import json
import os
import subprocess
import sys

CTEST, BUILD = sys.argv[1:3]
SCALE = os.environ.get("ZFG_TIMEOUT_SCALE", "")
listing = subprocess.run([CTEST, "--test-dir", BUILD, "--show-only=json-v1"], capture_output=True, text=True,
                         timeout=120 * int(SCALE or 1))
if listing.returncode != 0:
    print(f"ctest --show-only failed ({listing.returncode}):\n{listing.stderr[-2000:]}")
    sys.exit(1)
tests = json.loads(listing.stdout)["tests"]
problems = []
for test in tests:
    properties = {p["name"]: p["value"] for p in test.get("properties", [])}
    environment = properties.get("ENVIRONMENT", [])
    if f"ZFG_TIMEOUT_SCALE={SCALE}" not in environment:
        problems.append(f"{test['name']}: no entry ZFG_TIMEOUT_SCALE={SCALE} in its environment {environment}")
    if not properties.get("TIMEOUT"):
        problems.append(f"{test['name']}: no TIMEOUT")
if not SCALE or not tests:
    problems.append(f"nothing to check: ZFG_TIMEOUT_SCALE is '{SCALE}', {len(tests)} tests listed")
if problems:
    print("\n".join(problems))
    sys.exit(1)
print(f"{len(tests)} tests, each with a time-out and ZFG_TIMEOUT_SCALE={SCALE} in its environment")
