#!/usr/bin/env python3
"""Headless Chromium opens the web device's page, served by the firmware on the emulated board.

    web_device_browser.py --qemu PROGRAM --elf FIRMWARE --site DIR --screenshot PNG

FIRMWARE serves DIR (examples/site). Checks what a person would see, and what the browser was sent:
  - the stylesheet applied (the header's computed background is the one style.css gives it), and
    every <img> loaded;
  - app.js arrived in its gzip form (Content-Encoding: gzip, as the browser saw it) and ran;
  - the uptime shows a number, not "?", once the page's script has asked /status.json;
  - a mouse click on the button toggles the LED image's opacity (POST /led), and a second one
    toggles it back.
Saves a screenshot of the page to PNG, and prints the firmware's own time from the page's first
request to its last answer, as the device reports it over semihosting.

Chromium is driven as tests/serve/browser_test.py drives it (its DevTools pipe, Python's standard
library only), found as tests/support/chromium.py finds it. Without Chromium, or without the
firmware, the test is skipped, unless TARNVIK_REQUIRE_DEVICE_TESTS is set, which makes that a
failure.
"""

import base64
import json
import os
import re
import sys
import tempfile

# The modules imported from the source tree leave no compiled copies in it.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "serve"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import browser_test as browser_driver  # noqa: E402
import chromium  # noqa: E402
import web_device  # noqa: E402

LED_OPACITY = "getComputedStyle(document.getElementById('led')).opacity"


def click(browser, selector):
    """A real mouse click at the middle of the element, as a person would make it; False when the
    page has no such element."""
    box = browser.evaluate("(function () { var e = document.querySelector(%s); if (!e) return null;"
                           " var r = e.getBoundingClientRect(); return [r.x + r.width / 2,"
                           " r.y + r.height / 2]; })()" % json.dumps(selector))
    if box is None:
        return False
    for kind in ("mousePressed", "mouseReleased"):
        browser.command("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1],
                                                     "button": "left", "clickCount": 1},
                        session=True)
    return True


def check_page(browser, url, site, credentials):
    failures = []
    # The build's credentials on every request, as the browser sends them once a person has typed
    # them into its password dialog: POST /led takes them.
    user, password = credentials
    token = base64.b64encode(("%s:%s" % (user, password)).encode("utf-8")).decode("ascii")
    browser.command("Network.setExtraHTTPHeaders",
                    {"headers": {"Authorization": "Basic " + token}}, session=True)
    browser.command("Page.navigate", {"url": url}, session=True)
    loaded = browser_driver.wait_until(lambda: browser.evaluate(
        "document.readyState === 'complete' && "
        "Array.from(document.images).every(function (i) { return i.complete; })"))
    if not loaded:
        failures.append("the page and its images did not finish loading")

    expected = browser_driver.header_colour(site)
    colour = browser.evaluate("getComputedStyle(document.querySelector('header')).backgroundColor")
    if colour != expected:
        failures.append("the header's background is %s, style.css gives %s" % (colour, expected))
    images = browser.evaluate("Array.from(document.images).map(function (i) {"
                              " return [i.getAttribute('src'), i.naturalWidth]; })") or []
    if not images:
        failures.append("the page shows no image")
    failures += ["image %s did not load" % src for src, width in images if width <= 0]

    if not browser.evaluate("typeof refresh === 'function'"):
        failures.append("app.js did not run")
    seen = browser_driver.responses(browser, url[:-1])
    app = [headers for path, status, headers in seen if path == "/app.js" and status == 200]
    if not app or app[0].get("content-encoding") != "gzip":
        failures.append("app.js did not arrive gzip-encoded: %s" % app)
    failures += ["%s answered %d" % (path, status) for path, status, _ in seen
                 if status >= 400 and path != "/favicon.ico"]

    if not browser_driver.wait_until(lambda: re.fullmatch(r"\d+", browser.evaluate(
            "document.getElementById('uptime').textContent") or "")):
        failures.append("the uptime shows %r, not a number"
                        % browser.evaluate("document.getElementById('uptime').textContent"))

    before = browser.evaluate(LED_OPACITY)
    for turn in ("first", "second"):
        if not click(browser, "button"):
            failures.append("the page has no button")
            break
        if not browser_driver.wait_until(lambda: browser.evaluate(LED_OPACITY) != before):
            failures.append("the %s click left the LED's opacity at %s" % (turn, before))
            break
        after = browser.evaluate(LED_OPACITY)
        print("click on the button: the LED's opacity went from %s to %s" % (before, after))
        before = after
    return failures


def in_a_browser(options, checks, success):
    """Headless Chromium and one boot of options.elf: the failures of `checks(browser, device)`,
    with the boot's and QEMU's own, reported as the test's exit status after the device's output
    (`success` when none); a skip without Chromium or the firmware."""
    executable = chromium.find()
    if executable is None:
        return web_device.skip_or_fail(chromium.MISSING)
    if not os.path.exists(options.elf):
        return web_device.skip_or_fail("%s was not built" % options.elf)

    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        # The browser starts first: the device's reader thread must not run while it forks.
        browser = browser_driver.Chromium(executable, scratch)
        device = None
        try:
            device = web_device.Device(options.qemu, options.elf).boot()
            failures = checks(browser, device)
        except (RuntimeError, OSError) as failure:
            failures.append(str(failure))
        finally:
            browser.close()
            status = device.stop() if device is not None else 0
        if status != 0:
            failures.append("QEMU ended with status %s when stopped" % status)
    output = device.text() if device is not None else ""
    print(output, end="")
    return web_device.report(failures, success)


def main():
    options = web_device.parse_options(__doc__, ("qemu", "elf", "site", "screenshot"))

    def checks(browser, device):
        failures = check_page(browser, "http://127.0.0.1:%d/" % device.port, options.site,
                              web_device.credentials(options.elf))
        # Two clicks leave the LED as it was at first, so every run's screenshot is the same.
        browser_driver.save_screenshot(browser, options.screenshot)
        return failures

    return in_a_browser(options, checks, "browser test: every check held; screenshot in %s"
                        % options.screenshot)


if __name__ == "__main__":
    sys.exit(main())
