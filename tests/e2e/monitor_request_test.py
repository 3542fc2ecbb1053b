#!/usr/bin/python3
"""The monitor answers on both systems (the Windows .exe under wine too): a short recording on one simulated
card with MonitorPort set; /status.json, /metrics and an unknown path are asked for while it runs, then ESC
stops it.

Usage: monitor_request_test.py PROGRAM
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_run  # noqa: E402

WAIT = 60 * program_run.TIMEOUT_SCALE


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(url):
    """(status, body) of a GET; the server may need a moment after "Frame grabber started" under wine."""
    deadline = time.monotonic() + WAIT
    while True:
        try:
            with urllib.request.urlopen(url, timeout=WAIT) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()
        except (urllib.error.URLError, ConnectionError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def main():
    program = sys.argv[1]
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    answers = {}
    with tempfile.TemporaryDirectory() as work:
        process = program_run.start(program, [f"RootFolder={os.path.join(work, 'run')}", f"MonitorPort={port}"],
                                    "cards=1 rate=2000000 width=128 height=128", work, stdin=subprocess.PIPE)

        def look_then_stop():
            try:
                answers["status"] = fetch(base + "/status.json")
                answers["metrics"] = fetch(base + "/metrics")
                answers["unknown"] = fetch(base + "/unknown")
            finally:
                process.stdin.write(b"\x1b")
                process.stdin.flush()
                time.sleep(0.5)
                process.stdin.write(b"x")
                process.stdin.close()

        code, out, err = program_run.stop_after(process, look_then_stop, timeout=WAIT)
    assert code == 0, f"exit code {code}\n{out}\n{err}"
    assert f"Monitor page     = {base}/" in out, out
    status, body = answers["status"]
    assert status == 200, status
    document = json.loads(body)
    assert document["cards"] == 1 and len(document["threads"]) == 2, document
    assert answers["metrics"][0] == 200 and b"zfg_grabber_frames_total{card=\"0\",thread=\"1\"}" in answers["metrics"][1]
    assert answers["unknown"][0] == 404
    assert "Frame grabber stopped" in out
    print("ok")


if __name__ == "__main__":
    main()
