#!/usr/bin/env python3
"""The web device's stream of events, on the emulated board, in headless Chromium.

    web_device_events.py --qemu PROGRAM --elf FIRMWARE

FIRMWARE is the device built with WEB_DEVICE_EVENT_BURST (tests/device/build_web_device.cmake's
"hostile" firmware), whose POST /events/burst sends 1,000 events "count", 0 to 999, one every
millisecond, to every open stream of /events. One boot:
  - Chromium opens the page, whose script opens the stream (app.js's `events`) and shows the
    device's state from its events "status";
  - a raw socket with a small receive buffer opens a second stream and then reads nothing; a third
    stream, beyond the device's two, gets 503, and a file asked after it on its connection 200;
  - the burst: the page's stream must receive all 1,000 events, in order, while /status.json,
    asked on a new connection every 200 ms, is answered within 1 s every time;
  - the stalled client then closes, and a stream opened on the slot it freed gets its head and the
    device's next "status".
QEMU's user network reads for the stalled client into buffers of its own and of the host's, far
larger than the burst, so the device itself does not see that client stop here; the engine's tests
(tests/http_engine/) and the lwIP glue's (tests/lwip_http/), where a client holds its window shut,
show the drop of a reader whose buffer is full.
Chromium is found as tests/support/chromium.py finds it and driven as tests/serve/browser_test.py
drives it; without it or the firmware the test is skipped, or fails where
TARNVIK_REQUIRE_DEVICE_TESTS is set.
"""

import os
import socket
import sys
import threading
import time

# The modules imported from the source tree leave no compiled copies in it.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "http"))
sys.path.insert(0, os.path.join(HERE, "..", "serve"))
import browser_test as browser_driver  # noqa: E402
import run_http_cases as runner  # noqa: E402
import web_device  # noqa: E402
import web_device_browser  # noqa: E402

BURST = 1000
BURST_SECONDS = 90
STATUS_LIMIT = 1.0
STATUS_EVERY = 0.2
STREAM_HEAD = b"GET /events HTTP/1.1\r\nHost: d\r\n\r\n"


def status_times(device, stop, times, failures):
    """GET /status.json on a new connection every STATUS_EVERY s until `stop` is set: the seconds
    each answer took, into `times`."""
    while not stop.is_set():
        started = time.monotonic()
        try:
            with device.connect(timeout=STATUS_LIMIT * 5) as connection:
                connection.sendall(b"GET /status.json HTTP/1.1\r\nHost: d\r\n\r\n")
                answer = runner.Reader(connection, STATUS_LIMIT * 5).answer(False)
            if answer.status != 200 or b'"uptime"' not in answer.body:
                failures.append("/status.json answered %d %r" % (answer.status, answer.body))
        except (OSError, ValueError, TimeoutError) as failure:
            failures.append("/status.json during the burst: %s" % failure)
        times.append(time.monotonic() - started)
        stop.wait(STATUS_EVERY)


def open_stalled_stream(device):
    """A stream whose client reads nothing, with a receive buffer as small as the host allows."""
    stalled = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    stalled.settimeout(5)
    stalled.connect(("127.0.0.1", device.port))
    stalled.sendall(STREAM_HEAD)
    return stalled


def check_burst(browser, device):
    failures = []
    if not browser_driver.wait_until(lambda: browser.evaluate(
            "events !== null && events.readyState === 1")):
        return ["the page's stream of events did not open: %s"
                % browser.evaluate("events && events.readyState")]
    if not browser_driver.wait_until(lambda: browser.evaluate(
            "/^\\d+$/.test(document.getElementById('uptime').textContent)")):
        failures.append("the page shows no uptime")
    browser.evaluate("window.counts = []; events.addEventListener('count', function (e) {"
                     " counts.push(parseInt(e.data, 10)); }); true")
    stalled = open_stalled_stream(device)
    try:
        time.sleep(0.5)
        failures += check_beyond_the_streams(device)
        with device.connect() as connection:
            connection.sendall(b"POST /events/burst HTTP/1.1\r\nHost: d\r\n"
                               b"Content-Length: 0\r\n\r\n")
            answer = runner.Reader(connection, 5).answer(False)
        if answer.status != 202:
            return failures + ["POST /events/burst answered %d" % answer.status]
        stop = threading.Event()
        times = []
        status_thread = threading.Thread(target=status_times,
                                         args=(device, stop, times, failures))
        status_thread.start()
        started = time.monotonic()
        while time.monotonic() - started < BURST_SECONDS:
            if browser.evaluate("counts.length") >= BURST:
                break
            time.sleep(0.2)
        seconds = time.monotonic() - started
        stop.set()
        status_thread.join()
        counts = browser.evaluate("counts")
        if counts != list(range(BURST)):
            failures.append("the page's stream had %d events of the burst, not 0 to %d in order "
                            "(the first out of place: %s)"
                            % (len(counts), BURST - 1,
                               next((c for n, c in enumerate(counts) if c != n), None)))
        print("burst: %d events to the page in %.1f s; /status.json %d times meanwhile, the "
              "slowest in %.2f s" % (len(counts), seconds, len(times), max(times, default=0)))
        if not times:
            failures.append("/status.json was not asked during the burst")
        slow = [t for t in times if t > STATUS_LIMIT]
        if slow:
            failures.append("/status.json took over %g s %d times during the burst (%.2f s)"
                            % (STATUS_LIMIT, len(slow), max(slow)))
    finally:
        stalled.close()
    failures += check_next_stream(device)
    return failures


def check_beyond_the_streams(device):
    """With the page's stream and the stalled one open, every stream is taken: one more gets 503,
    and its connection serves a file after it."""
    try:
        with device.connect() as connection:
            connection.sendall(STREAM_HEAD + b"GET /style.css HTTP/1.1\r\nHost: d\r\n\r\n")
            reader = runner.Reader(connection, 5)
            refused, then = reader.answer(False), reader.answer(False)
    except (OSError, ValueError, TimeoutError) as failure:
        return ["a stream beyond the device's two: %s" % failure]
    if refused.status != 503 or then.status != 200:
        return ["a stream beyond the device's two got %d, and a file after it %d"
                % (refused.status, then.status)]
    return []


def check_next_stream(device):
    """A stream opened once the stalled client has gone gets its head and the next "status"
    event (a 503 while the device has not yet seen that client's end)."""
    for _ in range(20):
        failures = next_stream(device)
        if not failures or "503" not in failures[0]:
            return failures
        time.sleep(0.2)
    return failures


def next_stream(device):
    try:
        with device.connect() as connection:
            connection.sendall(STREAM_HEAD)
            reader = runner.Reader(connection, 5)
            head = reader._until(b"\r\n\r\n")
            if head is None or not head.startswith(b"HTTP/1.1 200"):
                return ["a stream opened after the stalled one got %r" % head]
            if b"text/event-stream" not in head:
                return ["a stream's head has no text/event-stream: %r" % head]
            if reader._until(b"event: status\ndata: {") is None:
                return ["a stream opened after the stalled one got no status event"]
    except (OSError, ValueError, TimeoutError) as failure:
        return ["a stream opened after the stalled one: %s" % failure]
    return []


def main():
    options = web_device.parse_options(__doc__, ("qemu", "elf"))

    def checks(browser, device):
        browser.command("Page.navigate", {"url": "http://127.0.0.1:%d/" % device.port},
                        session=True)
        return check_burst(browser, device)

    return web_device_browser.in_a_browser(options, checks, "events: every check held")


if __name__ == "__main__":
    sys.exit(main())
