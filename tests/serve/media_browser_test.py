#!/usr/bin/env python3
"""App routes and byte ranges in headless Chromium, against `tarnvik-inspect serve`.

    media_browser_test.py --tarnvik PROGRAM --inspect PROGRAM --site DIR

DIR (tests/http/site) packed and served with the shared table's fallback page (SERVER_SETTINGS in
tests/http/http_cases.py). Checks, as a person would see it and as the server logged it:
  - an app route (/settings/wifi) opens the fallback page, which the log shows sent with 200;
  - a <video> plays clip.webm (a 3-second WebM of DIR), reports the whole clip seekable, and seeks
    into its last second; the browser's requests for it got 206 with Content-Range, and the log
    shows 206 answers for the clip.

Chromium is driven as tests/serve/browser_test.py drives it; without it the test is skipped
unless $TARNVIK_REQUIRE_SERVE_TESTS is set (tests/support/requirements.py). Exit status 0 when
every check holds, 1 otherwise.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

# The modules imported from the source tree leave no compiled copies in it.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "http"))
sys.path.insert(0, HERE)
import browser_test  # noqa: E402
import chromium  # noqa: E402
import http_cases  # noqa: E402
import requirements  # noqa: E402

CLIP = "/clip.webm"
SEEK_TO = 2.5  # seconds into the 3-second clip

# A muted video may play without a gesture; its events are kept for the checks.
PLAY_CLIP = """
window.clipEvents = [];
var video = document.createElement('video');
video.muted = true;
['playing', 'seeked', 'error'].forEach(function (name) {
  video.addEventListener(name, function () { clipEvents.push(name); });
});
video.src = %s;
document.body.appendChild(video);
video.play().catch(function (error) { clipEvents.push('refused: ' + error); });
""" % json.dumps(CLIP)


def events(browser):
    return browser.evaluate("window.clipEvents") or []


def check_app_route(browser, server):
    failures = []
    url = server.url + "settings/wifi"
    browser.command("Page.navigate", {"url": url}, session=True)
    if not browser_test.wait_until(lambda: browser.evaluate(
            "document.readyState === 'complete' && location.href === %s" % json.dumps(url))):
        return ["the app route %s did not load" % url]
    title = browser.evaluate("document.title")
    if title != "home":
        failures.append("the app route shows %r, not the index page (\"home\")" % title)
    if "GET /settings/wifi 200 %s" % http_cases.SERVER_SETTINGS["fallback"] not in server.lines:
        failures.append("the log does not show the app route answered with the fallback page")
    return failures


def check_clip(browser, server):
    failures = []
    browser.evaluate(PLAY_CLIP)
    if not browser_test.wait_until(lambda: "playing" in events(browser)
                                   or any(e != "playing" for e in events(browser))):
        return ["the clip did not start playing: %s" % events(browser)]
    if events(browser) != ["playing"]:
        return ["the clip did not play: %s" % events(browser)]
    # A server that ignores Range lets a browser seek only in what it has buffered.
    seekable = browser.evaluate("video.seekable.length ? video.seekable.end(0) : 0")
    if not seekable or seekable < SEEK_TO:
        failures.append("the clip is seekable to %s s only" % seekable)
    browser.evaluate("video.currentTime = %s" % SEEK_TO)
    if not browser_test.wait_until(lambda: "seeked" in events(browser)):
        failures.append("the seek did not end: %s" % events(browser))
    position = browser.evaluate("video.currentTime")
    if position is None or position < SEEK_TO - 0.01:
        failures.append("the clip stands at %s s after the seek to %s" % (position, SEEK_TO))
    if browser.evaluate("video.error ? video.error.message || 'error' : null"):
        failures.append("the video reports an error")

    answers = [(status, headers) for path, status, headers
               in browser_test.responses(browser, server.url[:-1]) if path == CLIP]
    if not any(status == 206 and headers.get("content-range", "").startswith("bytes ")
               for status, headers in answers):
        failures.append("no 206 with Content-Range among the clip's answers: %s"
                        % [status for status, _ in answers])
    if not any(line.startswith("GET %s 206 " % CLIP) for line in server.lines):
        failures.append("the log shows no 206 answer for the clip")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("--tarnvik", "--inspect", "--site"):
        parser.add_argument(name, required=True)
    options = parser.parse_args()

    executable = chromium.find()
    if executable is None:
        return requirements.skip_test("SERVE", chromium.MISSING)

    with tempfile.TemporaryDirectory() as scratch:
        image = os.path.join(scratch, "site.img")
        subprocess.run([options.tarnvik, options.site, image], check=True,
                       stdout=subprocess.DEVNULL)
        failures, lines = browser_test.served_in_chromium(
            executable, options.inspect, image, scratch,
            lambda browser, server: check_app_route(browser, server) + check_clip(browser, server),
            "--fallback", http_cases.SERVER_SETTINGS["fallback"])
    return browser_test.report(failures, lines, "media browser test: every check held")


if __name__ == "__main__":
    sys.exit(main())
