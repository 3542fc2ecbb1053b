#!/usr/bin/python3
"""The monitor as a user meets it: a recording on two simulated cards with MonitorPort set, its page opened
in Debian's headless Chromium (through chromedriver and Selenium).

Card 0 sends a generated sky, so its counters move while the page is open; card 1 replays 39 frames with
one frame number missing (one dropped frame) and then only sync words, so that its values stand still
and /status.json must agree with the final status block exactly. Checks: the counters on the page change,
every frame canvas is drawn (non-blank pixels), card 1's drop shows loud, a screenshot is saved;
/metrics parses with the Prometheus client's parser and a strict check of each line; bad requests get
their HTTP error and nothing else: an unknown path 404, POST 405, huge headers 431, a foreign Host 403, a
slow client 408, too many connections 503.

Usage: monitor_test.py PROGRAM [SCREENSHOT]
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import camera_replay  # noqa: E402
import program_run  # noqa: E402

SCALE = program_run.TIMEOUT_SCALE
WAIT = 60 * SCALE
PAGE_LINE = re.compile(r"Monitor page     = http://127\.0\.0\.1:(\d+)/")
REPLAY_FRAMES = [n for n in range(40) if n != 20]  # frame 20 never comes: one dropped frame
WIDTH, HEIGHT = 64, 48


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, condition, limit=WAIT, poll=0.1):
    """Polls condition until it returns a true value, which it returns; fails naming what after limit s."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {limit:.0f} s for {what}")
        time.sleep(poll)


def read_reply(sock, limit):
    """Everything the server sends until it closes (or limit s pass)."""
    sock.settimeout(limit)
    data = b""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def parse_reply(data):
    """(status, headers, body, rest): one HTTP/1.1 reply and whatever followed it."""
    head, separator, after = data.partition(b"\r\n\r\n")
    assert separator, f"no whole reply header in {data[:200]!r}"
    lines = head.decode("latin-1").split("\r\n")
    match = re.match(r"HTTP/1\.1 (\d{3}) ", lines[0])
    assert match, f"not a status line: {lines[0]!r}"
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    return int(match.group(1)), headers, after[:length], after[length:]


def request(port, data, limit=WAIT):
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as sock:
        try:
            sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may refuse before the whole request is sent
        return read_reply(sock, limit)


def get(port, path):
    status, headers, body, rest = parse_reply(
        request(port, f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()))
    assert not rest, f"{path}: bytes after the reply"
    return status, headers, body


def check_bad_requests(port):
    cases = [
        ("unknown path", b"GET /nothing/here HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 404),
        ("POST", b"POST /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", 405),
        ("PUT", b"PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405),
        ("GET with a body", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc", 413),
        ("huge headers", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n", 431),
        ("foreign host", b"GET /status.json HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 403),
        ("HTTP/1.0 without a Host", b"GET /status.json HTTP/1.0\r\n\r\n", 200),
        ("garbage", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http\r\n\r\n", 400),
        ("bad frame query", b"GET /frame?card=9&thread=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         404),
    ]
    for name, data, expected in cases:
        status, headers, body, rest = parse_reply(request(port, data))
        assert status == expected, f"{name}: {status}, expected {expected}"
        assert not rest, f"{name}: bytes after the error reply: {rest[:100]!r}"
        if expected == 405:
            assert headers.get("allow") == "GET, HEAD", f"{name}: Allow {headers.get('allow')!r}"
        print(f"{name}: {status}")

    # HEAD: the header of the GET, no body.
    status, headers, body, rest = parse_reply(
        request(port, b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    assert status == 200 and int(headers["content-length"]) > 1000 and body == b"" and rest == b""

    # A slow client: a request that never ends gets 408 once its time is up.
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        sent = 0
        sock.settimeout(0.5)
        deadline = time.monotonic() + WAIT
        data = b""
        while time.monotonic() < deadline:
            try:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            except socket.timeout:
                try:
                    sock.sendall(b"X-Slow-%d: a\r\n" % sent)
                    sent += 1
                except (BrokenPipeError, ConnectionResetError):
                    break
            except ConnectionResetError:
                break
        status, _, _, rest = parse_reply(data)
        assert status == 408, f"slow client: {status}"
        print(f"slow client: 408 after {sent} header lines")

    # Too many connections: the ones beyond the limit get 503 at once and are closed; the others wait for a
    # request. Once they are closed the server answers new requests.
    import select
    opened = time.monotonic()
    sockets = [socket.create_connection(("127.0.0.1", port), timeout=WAIT) for _ in range(40)]
    refused = 0
    try:
        waiting = list(sockets)
        deadline = time.monotonic() + 2 * SCALE
        while waiting and time.monotonic() < deadline:
            readable, _, _ = select.select(waiting, [], [], 0.1)
            for sock in readable:
                waiting.remove(sock)
                data = read_reply(sock, 5 * SCALE)
                if not data and time.monotonic() - opened > 5:
                    continue  # an accepted connection that sent nothing, closed after its time-out
                status, _, _, rest = parse_reply(data)
                assert status == 503 and not rest, f"a connection beyond the limit: {status}"
                refused += 1
    finally:
        for sock in sockets:
            sock.close()
    assert refused >= 40 - 32, f"only {refused} of 40 connections refused"
    print(f"many connections: {refused} of 40 refused with 503")
    # The server counts the closed connections out as it reads their ends.
    wait_for("an answer once the connections are closed", lambda: get(port, "/status.json")[0] == 200)


def check_metrics(port):
    from prometheus_client.parser import text_string_to_metric_families
    status, headers, body = get(port, "/metrics")
    assert status == 200 and headers["content-type"].startswith("text/plain; version=0.0.4")
    text = body.decode("utf-8")
    name = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
    line_format = re.compile(rf'# HELP {name} .+|# TYPE {name} (counter|gauge)|'
                             rf'{name}(\{{[a-zA-Z_]\w*="[^"\\]*"(,[a-zA-Z_]\w*="[^"\\]*")*\}})? -?\d+(\.\d+)?')
    assert text.endswith("\n")
    for line in text.splitlines():
        assert line_format.fullmatch(line), f"not a line of the text format: {line!r}"
    families = {family.name: family for family in text_string_to_metric_families(text)}
    grabbed = {(s.labels["card"], s.labels["thread"]): s.value
               for s in families["zfg_grabber_frames"].samples}
    assert set(grabbed) == {("0", "0"), ("0", "1"), ("1", "0"), ("1", "1")}, grabbed
    assert families["zfg_dropped_frames"].type == "counter"
    assert families["zfg_ccd_number"].type == "gauge"
    assert families["zfg_monitor_refused_connections"].samples[0].value >= 8
    assert families["zfg_monitor_timed_out_clients"].samples[0].value >= 1
    return families


def open_page(url, screenshot, chrome_dir):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--no-first-run", "--disable-extensions", "--disable-background-networking",
                     "--disable-sync", "--window-size=1200,1400", f"--user-data-dir={chrome_dir}"]:
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.set_page_load_timeout(WAIT)
        driver.get(url)
        cell = "return (document.getElementById(arguments[0]) || {}).textContent"
        first = wait_for("the page's first status", lambda: driver.execute_script(cell, "v-0-0-GrabberFrames"))
        wait_for("GrabberFrames of card 0 thread 0 to change on the page",
                 lambda: driver.execute_script(cell, "v-0-0-GrabberFrames") not in (None, first))
        pixels = """
            const c = document.getElementById(arguments[0]);
            if (!c || !c.dataset.frames) return null;
            const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
            let min = 255, max = 0, lit = 0;
            for (let i = 0; i < d.length; i += 4) { min = Math.min(min, d[i]); max = Math.max(max, d[i]);
                                                     if (d[i] > 0) ++lit; }
            return [c.width, c.height, min, max, lit];"""
        for c in range(2):
            for t in range(2):
                drawn = wait_for(f"card {c} thread {t}'s frame drawn with non-blank pixels",
                                 lambda: (lambda p: p if p and p[3] > p[2] and p[4] > 0 else None)(
                                     driver.execute_script(pixels, f"img-{c}-{t}")))
                print(f"card {c} thread {t}: canvas {drawn[0]}x{drawn[1]}, values {drawn[2]}..{drawn[3]}")
        # Card 1's dropped frame: its cell and panel show it loudly.
        for t in range(2):
            wait_for(f"card 1 thread {t}'s drop shown loudly", lambda: driver.execute_script(
                "return document.getElementById(arguments[0]).className.includes('bad') && "
                "document.getElementById(arguments[1]).className.includes('alarm')",
                f"v-1-{t}-DroppedFrames", f"panel-1-{t}"))
        loads = driver.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name)"
            ".filter(n => !n.startsWith(location.origin))")
        assert not loads, f"the page loaded from elsewhere: {loads}"
        driver.save_screenshot(screenshot)
        print(f"screenshot: {screenshot}")
        # Loud on a drop counter that moves and on less than an hour of disk; the stop's progress while
        # stopping: the page's own show() fed with the last status and a changed copy, read at once.
        loud = driver.execute_script("""
            const before = JSON.parse(JSON.stringify(last)), after = JSON.parse(JSON.stringify(last));
            after.threads[0].DroppedFrames += 3;
            after.disk.TimeLeft = 1800; after.disk.WriteRate = 100e6;
            after.state = "stopping"; after.stop = [{card: 0, frames: 12, files: 3}, {card: 1, frames: 0, files: 0}];
            show(before); show(after);
            const banner = document.getElementById("banner");
            return [banner.className, banner.textContent, document.getElementById("disk").className,
                    document.getElementById("stop").textContent, document.getElementById("state").textContent];""")
        assert loud[0] == "on", loud
        assert "Frames dropped: card 0 thread 0 DroppedFrames +3" in loud[1], loud
        assert "Less than an hour of disk left: 0:30:00" in loud[1], loud
        assert loud[2] == "low", loud
        assert "Card 0: 12 frames in 3 files still to write" in loud[3], loud
        assert "stopping" in loud[4], loud
        print(f"loud: {loud[1]!r}")
    finally:
        driver.quit()


def main():
    program = sys.argv[1]
    screenshot = sys.argv[2] if len(sys.argv) > 2 else os.path.abspath("monitor_page.png")
    with tempfile.TemporaryDirectory() as work:
        replay = os.path.join(work, "card1.raw")
        threads = []
        for ccd in (2, 3):
            words = []
            for n in REPLAY_FRAMES:
                words += camera_replay.frame_words(ccd, n, WIDTH, HEIGHT)
            threads.append(words)
        camera_replay.write_replay(replay, threads[0], threads[1])
        port = free_port()
        sim = f"cards=2 rate=2000000 width=256 height=256 replay.1={replay}"
        process = program_run.start(program, [f"RootFolder={work}/run", f"MonitorPort={port}"], sim, work)
        lines = []
        started = threading.Event()

        def read():
            for line in iter(process.stdout.readline, b""):
                lines.append(line.decode("latin-1"))
                if b"Frame grabber started" in line:
                    started.set()
            started.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        try:
            assert started.wait(WAIT), "no \"Frame grabber started\""
            match = PAGE_LINE.search("".join(lines))
            assert match, "no \"Monitor page\" line:\n" + "".join(lines)
            assert int(match.group(1)) == port
            url = f"http://127.0.0.1:{port}/"
            status, headers, page = get(port, "/")
            assert status == 200 and headers["content-type"].startswith("text/html")
            assert b"http://" not in page and b"https://" not in page, "the page names an outside address"

            open_page(url, screenshot, os.path.join(work, "chrome"))
            check_bad_requests(port)
            families = check_metrics(port)
            print(f"/metrics: {len(families)} families parsed")

            # Card 1 stands still once its replay has been decoded.
            def card1_done():
                status = json.loads(get(port, "/status.json")[2])
                threads = [t for t in status["threads"] if t["card"] == 1]
                done = all(t["CameraFrames"] == REPLAY_FRAMES[-1] + 1 for t in threads)
                return status if done else None
            before = wait_for("card 1's replay decoded", card1_done)
            assert before["state"] == "recording"
            assert set(before["disk"]) == {"FreeDiskSpace", "WriteRate", "TimeLeft", "FilesNotWritten"}
        finally:
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
            try:
                process.wait(timeout=WAIT)
            finally:
                if process.poll() is None:
                    process.kill()
            reader.join(WAIT)
        output = "".join(lines)
        errors = process.stderr.read().decode("latin-1")
        assert process.returncode == 0, f"exit code {process.returncode}\n{output}\n{errors}"
        assert "ThreadSanitizer" not in errors and "AddressSanitizer" not in errors, errors
        final = program_run.final_status(output)
        assert final, "no final status:\n" + output
        for entry in before["threads"]:
            key = (entry["card"], entry["thread"])
            shown = {name: value for name, value in entry.items() if name not in ("card", "thread")}
            # The page shows the 14 values of the status block; the final lines also count repeats and the
            # frames lost at the stop.
            final[key] = {name: value for name, value in final[key].items()
                          if not name.startswith("Repeated") and name != "FramesLostAtStop"}
            assert set(shown) == set(final[key]), f"{key}: {sorted(shown)} against {sorted(final[key])}"
            if entry["card"] == 1:
                assert shown == final[key], f"card 1 thread {entry['thread']}: {shown} against {final[key]}"
            else:
                for name in ("CameraFrames", "GrabberFrames", "DataClockCount"):
                    assert 0 < shown[name] <= final[key][name], f"{key} {name}: {shown[name]}, {final[key][name]}"
                assert shown["CCDNumber"] == final[key]["CCDNumber"]
        for t in range(2):
            assert final[(1, t)]["DroppedFrames"] == 1, final[(1, t)]
        # The refused connections and the slow client are said once on the console, never silently dropped.
        assert output.count("Monitor: a connection refused, 32 open;") == 1, output
        assert output.count("Monitor: a client too slow with its request or reply was cut off;") == 1, output
        print("/status.json agrees with the final status block")
    print("ok")


if __name__ == "__main__":
    main()
