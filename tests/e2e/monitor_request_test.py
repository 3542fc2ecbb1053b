#!/usr/bin/python3
"""The monitor's settings and its answer, on both systems (the Windows .exe under wine too).

Bad settings are refused before anything is touched; an address other than loopback is warned about in the
settings printout; a monitor that cannot listen (an address this machine does not have) is one console
line and the recording goes on; a short recording on one simulated card with MonitorPort set answers
/status.json, /metrics and an unknown path while it runs, then ESC stops it.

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


# (label, settings, the line the refusal prints).
REFUSALS = [
    ("port out of range", ["MonitorPort=70000"], "Setting MonitorPort=70000 refused"),
    ("port not a number", ["MonitorPort=80a"], "Setting MonitorPort=80a refused"),
    ("address by name", ["MonitorPort=8080", "MonitorAddress=localhost"], "Setting MonitorAddress=localhost refused"),
    ("address without a port", ["MonitorAddress=127.0.0.1"], "it needs MonitorPort"),
]


def check_settings(program):
    with tempfile.TemporaryDirectory() as work:
        root = os.path.join(work, "run")
        for label, settings, line in REFUSALS:
            code, out, err = program_run.run_to_end(program, [f"RootFolder={root}"] + settings, "cards=1", work,
                                                    timeout=WAIT)
            assert code == 0, f"{label}: exit code {code}"
            assert line in out and program_run.ERROR.search(out), f"{label}:\n{out}"
            assert "Frame grabber opened" not in out and not os.path.exists(root), f"{label}: went on"
            print(f"{label}: refused")
        # 192.0.2.1 (an address for documentation) is none of this machine's: warned, not listened on, recorded.
        process = program_run.start(program, [f"RootFolder={root}", f"MonitorPort={free_port()}",
                                              "MonitorAddress=192.0.2.1"], "cards=1 rate=2000000 width=128 height=128",
                                    work, stdin=subprocess.PIPE)
        code, out, err = program_run.stop_with_keys(process, 0.5, timeout=WAIT)
        assert code == 0, f"exit code {code}\n{out}\n{err}"
        assert "Warning: the monitor listens on 192.0.2.1, not on the loopback address: anyone who can reach" in out, out
        assert "The monitor could not start: " in out and "the recording goes on without it" in out, out
        assert program_run.final_status(out) or "Frame grabber stopped" in out, out
        print("unreachable address: warned, not started, recorded")


def main():
    program = sys.argv[1]
    check_settings(program)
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
