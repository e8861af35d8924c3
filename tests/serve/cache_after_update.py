#!/usr/bin/env python3
"""After an update that changes one file of the site, a reload in headless Chromium revalidates the
others (304) and does not ask for the immutable ones at all; against `tarnvik-inspect serve`.

    cache_after_update.py --tarnvik PROGRAM --inspect PROGRAM --site DIR

DIR (examples/site) is packed as it is, and once more with style.css changed. serve answers the
first image on a loopback port with --cache "img/*=max-age=31536000, immutable" (the rule the
example device has), Chromium loads the page, serve is stopped and started again on the same port
with the second image, and Chromium reloads the page. Checked from Chromium's network events and
from the second server's log alike:
  - the changed style.css is sent again (200) and the page shows it;
  - every other file of the page that went to the server is answered 304, the first image's tag
    matching the second's (their bytes did not change);
  - no picture of img/ (immutable, within its max-age) is asked for at all.

The check itself, reload_checks(), is shared with tests/device/web_device_cache_update.py, which
holds the emulated device to it over a reboot into a next firmware. Chromium is found as
tests/support/chromium.py finds it; without it the test is skipped, unless
$TARNVIK_REQUIRE_SERVE_TESTS is set, as in CI (tests/support/requirements.py).
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import browser_test as browser_driver  # noqa: E402
import chromium  # noqa: E402
import requirements  # noqa: E402

CACHE_RULE = "img/*=max-age=31536000, immutable"
CHANGED = "/style.css"
IMMUTABLE_PREFIX = "/img/"
# The page's files that live in the image, and the routes only the device answers.
PAGE_FILES = ("/", "/style.css", "/app.js", "/img/logo.png", "/img/led-on.png")
NOT_FILES = ("/status.json", "/events", "/led", "/favicon.ico")
# Appended to style.css in the second image: a rule the page shows.
STYLE_CHANGE = "\nbody { outline-color: rgb(1, 2, 3); }\n"


def free_port():
    """A loopback port free now, for two servers one after the other (the cache's origin)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def network_requests(browser, origin, first_event):
    """{path: [(status, went to the server)]} of the page's requests since event `first_event`,
    from Chromium's Network events: a request served from its cache never reaches the server. The
    status is the one the server sent (responseReceivedExtraInfo): for the page itself Chromium's
    response shows the 200 it revalidated, where the server answered 304."""
    browser.drain_events()
    paths = {}
    from_cache = set()
    sent_status = {}
    answers = []
    for event in browser.events[first_event:]:
        method = event.get("method")
        params = event.get("params", {})
        if method == "Network.requestWillBeSent" and params["request"]["url"].startswith(origin):
            paths[params["requestId"]] = params["request"]["url"][len(origin):].split("?")[0]
        elif method == "Network.requestServedFromCache":
            from_cache.add(params["requestId"])
        elif method == "Network.responseReceivedExtraInfo":
            sent_status[params["requestId"]] = params.get("statusCode")
        elif method == "Network.responseReceived":
            answers.append((params["requestId"], params["response"]))
    seen = {}
    for request_id, response in answers:
        if request_id not in paths:
            continue
        cached = (request_id in from_cache or response.get("fromDiskCache") or
                  response.get("fromPrefetchCache"))
        status = sent_status.get(request_id) or response["status"]
        seen.setdefault(paths[request_id], []).append((status, not cached))
    return seen


def load(browser, url, reload=False):
    """Navigates to (or reloads) the page and waits for it and its pictures; a failure line or
    None."""
    if reload:
        browser.command("Page.reload", {}, session=True)
    else:
        browser.command("Page.navigate", {"url": url}, session=True)
    if not browser_driver.wait_until(lambda: browser.evaluate(
            "document.readyState === 'complete' && location.href === %r && "
            "Array.from(document.images).every(function (i) { return i.complete && "
            "i.naturalWidth > 0; })" % url)):
        return "the page did not load whole from %s" % url
    return None


def reload_checks(browser, url, restart):
    """Loads the page, calls restart() (the server or device comes back on the same port with the
    updated site), reloads, and returns (failures, the reload's requests as network_requests
    gives them)."""
    failures = []
    origin = url[:-1]
    problem = load(browser, url)
    if problem:
        return [problem], {}
    first = network_requests(browser, origin, 0)
    for path in PAGE_FILES:
        if not any(status == 200 for status, _ in first.get(path, [])):
            failures.append("the first load got no 200 for %s: %s" % (path, first))
    restart()
    browser.drain_events()
    mark = len(browser.events)
    problem = load(browser, url, reload=True)
    if problem:
        return failures + [problem], {}
    # The page's script asks /status.json once loaded; let its answer arrive too.
    browser_driver.wait_until(lambda: "/status.json" in network_requests(browser, origin, mark))
    again = network_requests(browser, origin, mark)
    reached = {path: [status for status, went in answers if went] for path, answers in
               again.items()}
    if reached.get(CHANGED) != [200]:
        failures.append("the changed %s answered %s on the reload, not one 200"
                        % (CHANGED, reached.get(CHANGED)))
    if browser.evaluate("getComputedStyle(document.body).outlineColor") != "rgb(1, 2, 3)":
        failures.append("the page does not show the changed style.css")
    for path in PAGE_FILES:
        went = reached.get(path, [])
        if path.startswith(IMMUTABLE_PREFIX):
            if went:
                failures.append("the immutable %s was asked for again: %s" % (path, went))
            if path not in again:
                failures.append("the page did not use %s on the reload" % path)
        elif path != CHANGED and went != [304]:
            failures.append("%s answered %s on the reload, not one 304" % (path, went))
    unknown = [path for path in reached if path not in PAGE_FILES and path not in NOT_FILES]
    if unknown:
        failures.append("the reload asked for files the page does not hold: %s" % unknown)
    print("the reload's requests, as Chromium saw them (status, reached the server): %s"
          % sorted(again.items()))
    return failures, reached


def updated_site(site, scratch):
    """A copy of `site` with style.css changed: the next version of the site."""
    updated = os.path.join(scratch, "updated-site")
    shutil.copytree(site, updated)
    with open(os.path.join(updated, "style.css"), "a", encoding="utf-8") as style:
        style.write(STYLE_CHANGE)
    return updated


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("--tarnvik", "--inspect", "--site"):
        parser.add_argument(name, required=True)
    options = parser.parse_args()
    executable = chromium.find()
    if executable is None:
        return requirements.skip_test("SERVE", chromium.MISSING)

    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        images = []
        for number, site in enumerate((options.site, updated_site(options.site, scratch)), 1):
            image = os.path.join(scratch, "site-%d.img" % number)
            subprocess.run([options.tarnvik, site, image], check=True, stdout=subprocess.DEVNULL,
                           timeout=60)
            images.append(image)
        port = str(free_port())
        flags = ["--cache", CACHE_RULE]
        servers = [browser_driver.Server(options.inspect, images[0], *flags, port=port)]

        def restart():
            if servers[0].stop() != 0:
                failures.append("the first server did not end with status 0")
            servers.append(browser_driver.Server(options.inspect, images[1], *flags, port=port))

        browser = browser_driver.Chromium(executable, scratch)
        try:
            found, reached = reload_checks(browser, "http://127.0.0.1:%s/" % port, restart)
            failures += found
        finally:
            browser.close()
            status = servers[-1].stop()
        if status != 0:
            failures.append("the second server did not end with status 0")
        # What the second server logged: the same answers, seen from its side.
        log = servers[-1].lines[1:]
        for path in PAGE_FILES:
            lines = [line for line in log if line.startswith("GET %s " % path)]
            if path.startswith(IMMUTABLE_PREFIX) and lines:
                failures.append("the second server's log has %s: %s" % (path, lines))
            elif path == CHANGED and not (len(lines) == 1 and " 200 " in lines[0]):
                failures.append("the second server's log for %s: %s" % (path, lines))
            elif not path.startswith(IMMUTABLE_PREFIX) and path != CHANGED and not (
                    len(lines) == 1 and " 304 " in lines[0]):
                failures.append("the second server's log for %s: %s" % (path, lines))
        print("\n".join(log))
    for failure in failures:
        print("FAIL " + failure)
    if failures:
        return 1
    print("after the update: one file sent again, the others 304, the immutable ones not asked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
