#!/usr/bin/env python3
"""The web device's speed in two or more builds side by side, in one run, for docs/web-device.md.

    measure_web_device_speed.py --build DIR --build DIR... [--rounds N] [--loads N]
                                [--qemu PROGRAM]

Each DIR is a build of examples/web-device serving examples/site (its web-device.elf). The builds
are booted in turn, round after round (3 unless --rounds says otherwise), so that the host's load
falls on all of them alike; each boot measures:
  - the page's first load in headless Chromium, from the first frame the device received to its
    answer to the script's /status.json, as the device itself reports it ("first page served");
  - the page loaded again (5 times unless --loads says otherwise) with the browser's cache off,
    from the navigation's start to the end of the last response (the script's /status.json), as
    the browser's own timing tells it, over the connections it keeps open;
  - 1,000 requests one after another on one connection, for the smallest image (img/led-on.png,
    117 bytes) and for the largest (img/logo.png, 1,133 bytes: one TCP segment of 1,460 bytes,
    three of 536);
  - where the build serves it (the hostile clients' firmware of tests/device/build_web_device.cmake
    does), 10 GETs of big.bin, 300,000 bytes, on one connection: the rate of a long answer.
Prints the median of each for each build as a Markdown table, a build named by the RAM its linker
map gives it. A measurement, not a test: it checks nothing, and the figures depend on the host
(QEMU and the browser share its cores).
"""

import argparse
import os
import re
import statistics
import sys
import tempfile
import time

# The modules imported from the source tree leave no compiled copies in it.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "http"))
sys.path.insert(0, os.path.join(HERE, "..", "serve"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import browser_test as browser_driver  # noqa: E402
import chromium as chromium_finder  # noqa: E402
import run_http_cases as runner  # noqa: E402
import web_device  # noqa: E402
import web_device_ram  # noqa: E402

FILES = ("img/led-on.png", "img/logo.png")
BIG = "big.bin"
BIG_BYTES = 300000
BIG_COUNT = 10
# The end of the last response of a load, in ms from the navigation's start, once the page's
# script has had its first /status.json answered (null before).
LOAD_END = ("(function () { var r = performance.getEntriesByType('resource');"
            " var s = r.filter(function (e) { return /\\/status\\.json$/.test(e.name); });"
            " if (!s.length || !s[0].responseEnd) return null;"
            " return Math.max.apply(null, r.filter(function (e) { return e.startTime <="
            " s[0].startTime; }).map(function (e) { return e.responseEnd; })"
            ".concat([s[0].responseEnd])); })()")


def page_loads(browser, device, loads):
    """(the device's first-page ms, [the browser's ms for each reload])."""
    url = "http://127.0.0.1:%d/" % device.port
    times = []
    for _ in range(loads + 1):
        browser.command("Page.navigate", {"url": url}, session=True)
        if not browser_driver.wait_until(lambda: browser.evaluate(LOAD_END) is not None):
            raise RuntimeError("the page did not load from %s" % device.elf)
        times.append(browser.evaluate(LOAD_END))
        browser.command("Page.navigate", {"url": "about:blank"}, session=True)
    if not device.wait_for_output(" ms\n", 5):
        raise RuntimeError("the device reported no first page:\n" + device.text())
    first = int(re.search(r"first page served in (\d+) ms", device.text()).group(1))
    return first, times[1:]


def sequential(device, path, count=1000):
    """Seconds for `count` GETs of `path`, one after another on one connection; None when the
    device has no such file."""
    request = ("GET /%s HTTP/1.1\r\nHost: d\r\n\r\n" % path).encode()
    with device.connect() as connection:
        reader = runner.Reader(connection, 10)
        started = time.monotonic()
        for _ in range(count):
            connection.sendall(request)
            status = reader.answer(False).status
            if status == 404:
                return None
            if status != 200:
                raise RuntimeError("GET /%s: status %d on %s" % (path, status, device.elf))
        return time.monotonic() - started


def ram_name(build):
    with open(os.path.join(build, "web-device.map"), encoding="utf-8") as stream:
        return web_device_ram.ram_name(web_device_ram.ram_region(stream.read())[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--loads", type=int, default=5)
    parser.add_argument("--qemu", default="qemu-system-arm")
    options = parser.parse_args()
    chromium = chromium_finder.find()
    if chromium is None:
        print(chromium_finder.MISSING, file=sys.stderr)
        return 1

    figures = {build: {"first": [], "reload": [], FILES[0]: [], FILES[1]: [], BIG: []}
               for build in options.build}
    with tempfile.TemporaryDirectory() as scratch:
        # The browser starts first: a device's reader thread must not run while it forks.
        browser = browser_driver.Chromium(chromium, scratch)
        try:
            browser.command("Network.setCacheDisabled", {"cacheDisabled": True}, session=True)
            for _ in range(options.rounds):
                for build in options.build:
                    elf = os.path.join(build, "web-device.elf")
                    device = web_device.Device(options.qemu, elf).boot()
                    try:
                        first, reloads = page_loads(browser, device, options.loads)
                        figures[build]["first"].append(first)
                        figures[build]["reload"] += reloads
                        for path in FILES:
                            figures[build][path].append(sequential(device, path))
                        big = sequential(device, BIG, BIG_COUNT)
                        if big is not None:
                            figures[build][BIG].append(BIG_COUNT * BIG_BYTES / big / 1024)
                    finally:
                        device.stop()
        finally:
            browser.close()

    print("| | " + " | ".join(ram_name(build) for build in options.build) + " |")
    print("|---|" + "---:|" * len(options.build))
    rows = [("page, first load (the device's time)", "first", "{:,.0f} ms"),
            ("page, loaded again (the browser's time)", "reload", "{:,.1f} ms")]
    rows += [("1,000 requests of %s" % path, path, "{:,.2f} s") for path in FILES]
    rows.append(("%d GETs of %s (%s bytes), the rate" % (BIG_COUNT, BIG, "{:,}".format(BIG_BYTES)),
                 BIG, "{:,.0f} KiB/s"))
    for title, key, form in rows:
        if not all(figures[build][key] for build in options.build):
            continue
        print("| %s | %s |" % (title, " | ".join(
            form.format(statistics.median(figures[build][key])) for build in options.build)))
    print("medians over rounds: %d, reloads in each: %d" % (options.rounds, options.loads))
    return 0


if __name__ == "__main__":
    sys.exit(main())
