#!/usr/bin/env python3
"""examples/site packed, served by `tarnvik-inspect serve` and opened in headless Chromium.

    browser_test.py --tarnvik PROGRAM --inspect PROGRAM --site DIR --screenshot PNG

Checks what a person would see, and what the browser was sent:
  - the stylesheet applied: the header's computed background colour is the one style.css gives it;
  - every <img> loaded (naturalWidth > 0);
  - no response of status 400 or above among the page's requests, but for the device's dynamic
    endpoints (/status.json, /led, the stream /events), which only the firmware answers, and
    /favicon.ico;
  - app.js arrived in its gzip form (Content-Encoding: gzip, as the browser saw it), the browser
    decoded it and ran it, and the server's log names app.js.gz as the file sent.
Saves a screenshot of the page to PNG.

Chromium is driven through its DevTools protocol over a pipe (--remote-debugging-pipe), with
nothing but Python's standard library, so any python3 runs the test. Chromium is found as
tests/support/chromium.py finds it; without it the test is skipped, unless
$TARNVIK_REQUIRE_SERVE_TESTS is set, as in CI, which makes that a failure
(tests/support/requirements.py). Exit status 0 when every check holds, 1 otherwise.
"""

import argparse
import base64
import json
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

# The modules imported from the source tree leave no compiled copies in it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import chromium  # noqa: E402
import requirements  # noqa: E402

ALLOWED_FAILURES = {"/status.json", "/led", "/events", "/favicon.ico"}
WAIT_SECONDS = 20


def header_colour(site):
    """The background colour style.css gives the header, as getComputedStyle prints it."""
    with open(os.path.join(site, "style.css"), encoding="utf-8") as css:
        rule = re.search(r"(?m)^\s*header\s*\{([^}]*)\}", css.read())
    value = re.search(r"background(?:-color)?\s*:\s*#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})\b",
                      rule.group(1)).group(1)
    if len(value) == 3:
        value = "".join(c * 2 for c in value)
    red, green, blue = (int(value[i:i + 2], 16) for i in (0, 2, 4))
    return "rgb(%d, %d, %d)" % (red, green, blue)


class Server:
    """tarnvik-inspect serve on a loopback port (a free one unless `port` is given, with serve's
    `flags`); its log lines collected as they come."""

    def __init__(self, inspect, image, *flags, port="0"):
        self.process = subprocess.Popen([inspect, "serve", "--port", port, *flags, image],
                                        stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.first_line = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        if not self.first_line.wait(WAIT_SECONDS) or not self.lines:
            self.process.kill()
            raise RuntimeError("tarnvik-inspect serve printed no first line")
        self.url = re.fullmatch(r"serving .* at (http://\S+/)", self.lines[0]).group(1)

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))
            self.first_line.set()
        self.first_line.set()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(WAIT_SECONDS)


class Chromium:
    """Headless Chromium with one page, driven through the DevTools protocol on a pipe: it reads
    commands on its descriptor 3 and writes answers and events on 4, each a JSON text ended by
    a NUL byte."""

    def __init__(self, executable, scratch):
        to_browser_read, self._to_browser = os.pipe()
        self._from_browser, from_browser_write = os.pipe()
        command = chromium.command(executable, scratch, "--remote-debugging-pipe",
                                   "--window-size=720,360", "about:blank")

        def pipes_as_3_and_4():
            # Copied out of the way first: a pipe end may itself be 3 or 4, and dup2 onto the
            # same number would leave it closed on exec.
            reading, writing = os.dup(to_browser_read), os.dup(from_browser_write)
            os.dup2(reading, 3)
            os.dup2(writing, 4)

        # close_fds would close 3 and 4 after they were set; every other descriptor Python opens
        # is closed on exec anyway.
        self.process = subprocess.Popen(command, preexec_fn=pipes_as_3_and_4, close_fds=False,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_read)
        os.close(from_browser_write)
        self._messages = queue.Queue()
        self._next_id = 0
        self.events = []
        threading.Thread(target=self._read, daemon=True).start()
        target = self.command("Target.createTarget", {"url": "about:blank"})["targetId"]
        self._session = self.command("Target.attachToTarget",
                                     {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Network", "Runtime"):
            self.command(domain + ".enable", session=True)

    def _read(self):
        pending = b""
        while True:
            chunk = os.read(self._from_browser, 65536)
            if not chunk:
                self._messages.put(None)
                return
            pending += chunk
            *whole, pending = pending.split(b"\0")
            for text in whole:
                self._messages.put(json.loads(text))

    def command(self, method, params=None, session=False):
        """The result of one command; events that arrive meanwhile are kept in `events`."""
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self._session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            answer = self._messages.get(timeout=max(0.0, deadline - time.monotonic()))
            if answer is None:
                raise RuntimeError("Chromium ended during %s" % method)
            if answer.get("id") != self._next_id:
                self.events.append(answer)
                continue
            if "error" in answer:
                raise RuntimeError("%s: %s" % (method, answer["error"]))
            return answer["result"]

    def evaluate(self, expression):
        result = self.command("Runtime.evaluate", {"expression": expression,
                                                   "returnByValue": True}, session=True)
        return result["result"].get("value")

    def drain_events(self):
        while True:
            try:
                message = self._messages.get_nowait()
            except queue.Empty:
                return
            if message is not None:
                self.events.append(message)

    def close(self):
        try:
            self.command("Browser.close")
        except (RuntimeError, queue.Empty, OSError):
            pass
        try:
            self.process.wait(WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self._to_browser)


def responses(browser, origin):
    """Every response the page's requests got from `origin` (no "/" at its end), as (path, status,
    headers with lower-case names), from the Network.responseReceived events: the headers as the
    browser received them."""
    browser.drain_events()
    seen = []
    for event in browser.events:
        if event.get("method") != "Network.responseReceived":
            continue
        response = event["params"]["response"]
        if not response["url"].startswith(origin):
            continue
        headers = {name.lower(): value for name, value in response["headers"].items()}
        seen.append((response["url"][len(origin):], response["status"], headers))
    return seen


def wait_until(condition):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return False


def check_page(browser, server, site):
    """The failures seen, one line each."""
    failures = []
    browser.command("Page.navigate", {"url": server.url}, session=True)
    loaded = wait_until(lambda: browser.evaluate(
        "document.readyState === 'complete' && location.href === %s && "
        "Array.from(document.images).every(function (i) { return i.complete; })"
        % json.dumps(server.url)))
    if not loaded:
        failures.append("the page and its images did not finish loading")

    expected = header_colour(site)
    colour = browser.evaluate("getComputedStyle(document.querySelector('header')).backgroundColor")
    if colour != expected:
        failures.append("the header's background is %s, style.css gives %s" % (colour, expected))

    images = browser.evaluate("Array.from(document.images).map(function (i) {"
                              " return [i.getAttribute('src'), i.naturalWidth]; })")
    if not images:
        failures.append("the page shows no image")
    failures += ["image %s did not load" % src for src, width in images or [] if width <= 0]

    if not browser.evaluate("typeof refresh === 'function'"):
        failures.append("app.js did not run")

    # The page's own script asks for /status.json on load; wait for its answer to be among them.
    origin = server.url[:-1]
    wait_until(lambda: any(path == "/status.json" for path, _, _ in responses(browser, origin)))
    seen = responses(browser, origin)
    for path, status, _ in seen:
        if status >= 400 and path.split("?")[0] not in ALLOWED_FAILURES:
            failures.append("%s answered %d" % (path, status))
    for needed in ("/", "/style.css", "/app.js", "/img/logo.png"):
        if not any(path == needed and status == 200 for path, status, _ in seen):
            failures.append("no 200 response for %s among %s" % (needed, [p for p, _, _ in seen]))
    for path, status, headers in seen:
        if path == "/app.js" and headers.get("content-encoding") != "gzip":
            failures.append("app.js came with Content-Encoding %r, not gzip"
                            % headers.get("content-encoding"))
    if not any(line.startswith("GET /app.js 200 app.js.gz") for line in server.lines):
        failures.append("the server's log does not name app.js.gz as sent: %s" % server.lines)
    return failures


def save_screenshot(browser, path):
    data = browser.command("Page.captureScreenshot", {"format": "png"}, session=True)["data"]
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "wb") as png:
        png.write(base64.b64decode(data))


def served_in_chromium(executable, inspect, image, scratch, check, *flags):
    """Chromium, then serve on `image` (with serve's `flags`), and `check(browser, server)`: the
    failures it gives, with one for a server that does not end cleanly, and the server's log."""
    # The browser starts first: the server's reader thread must not be running while the
    # browser's process is forked.
    browser = Chromium(executable, scratch)
    server = None
    try:
        server = Server(inspect, image, *flags)
        failures = check(browser, server)
    finally:
        browser.close()
        status = server.stop() if server is not None else None
    if status != 0:
        failures.append("tarnvik-inspect serve ended with status %s on SIGTERM" % status)
    return failures, server.lines


def report(failures, lines, passed):
    """Prints the server's log and the failures; the exit status."""
    print("\n".join(lines))
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        return 1
    print(passed)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tarnvik", required=True)
    parser.add_argument("--inspect", required=True)
    parser.add_argument("--site", required=True)
    parser.add_argument("--screenshot", required=True)
    options = parser.parse_args()

    executable = chromium.find()
    if executable is None:
        return requirements.skip_test("SERVE", chromium.MISSING)

    with tempfile.TemporaryDirectory() as scratch:
        site = options.site
        image = os.path.join(scratch, "site.img")
        subprocess.run([options.tarnvik, site, image], check=True, stdout=subprocess.DEVNULL)

        def check(browser, server):
            failures = check_page(browser, server, site)
            save_screenshot(browser, options.screenshot)
            return failures

        failures, lines = served_in_chromium(executable, options.inspect, image, scratch, check)
    return report(failures, lines,
                  "browser test: every check held; screenshot in %s" % options.screenshot)


if __name__ == "__main__":
    sys.exit(main())
