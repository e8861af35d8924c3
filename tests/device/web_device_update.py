#!/usr/bin/env python3
"""The web device takes a new site over the network, with curl, and shows it without a reset.

    web_device_update.py --qemu PROGRAM --elf FIRMWARE --site DIR --update FILE --back FILE

FIRMWARE serves DIR (examples/site) from its image slot A; FILE is the update file of another
site, whose page's title differs (written by tarnvik_add_image(UPDATE_FILE)), and --back the
firmware's own site's update file (its build's site.upd). In order, on one boot:
  - headless Chromium shows the page, with the site's title;
  - a corrupted update (one byte of the image changed) is refused with 422, and a truncated one (the
    client half-closes after half the body) with 400; the old page is still served after each;
  - the update is posted in pieces by a slow client; meanwhile a second upload gets 409 and
    another client's GETs are each answered within 1 s; the upload is answered 200;
  - the next page load in Chromium shows the new site's title, with every file of the page;
  - curl posts --back, the firmware's own site, into the slot the first one left: the page's title
    is the old one again.

Without Chromium, curl or the firmware the test is skipped, unless TARNVIK_REQUIRE_DEVICE_TESTS is
set, which makes that a failure.
"""

import base64
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

# The modules imported from the source tree leave no compiled copies in it.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "serve"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import browser_test as browser_driver  # noqa: E402
import web_device  # noqa: E402
import web_device_browser  # noqa: E402

# What a GET may take while an upload goes on.
ANSWER_SECONDS = 1.0
# The offset, in the update file, of the byte a corrupted upload changes: inside the image.
CORRUPTED_AT = 1000


def title_of(page):
    match = re.search(rb"<title>([^<]*)</title>", page)
    return match.group(1).decode() if match else None


# The example's build-time credentials (examples/web-device/CMakeLists.txt's test defaults), which
# POST /update takes as POST /led does.
USER = "admin"
PASSWORD = "change-this-password"


def curl_post(url, path, credentials=True):
    """curl's status line number and body for a POST of the file, as a person would send it."""
    login = ["-u", "%s:%s" % (USER, PASSWORD)] if credentials else []
    done = subprocess.run(["curl", "-sS", "--max-time", "30", "-w", "\n%{http_code}"] + login
                          + ["--data-binary", "@" + path, url], capture_output=True, check=False)
    body, _, code = done.stdout.rpartition(b"\n")
    return int(code or 0), body.decode("utf-8", "replace").strip()


def answer_of(connection):
    """The status and body of the one answer on the connection, read until it closes or is whole."""
    received = b""
    while True:
        head, separator, body = received.partition(b"\r\n\r\n")
        if separator:
            length = re.search(rb"(?i)content-length: *(\d+)", head)
            if length and len(body) >= int(length.group(1)):
                break
        chunk = connection.recv(65536)
        if not chunk:
            break
        received += chunk
    status = re.match(rb"HTTP/1\.1 (\d{3})", received)
    return (int(status.group(1)) if status else 0), received.partition(b"\r\n\r\n")[2]


def get(device, path):
    """The status, body and seconds of a GET on a fresh connection."""
    started = time.monotonic()
    with device.connect() as connection:
        connection.sendall(b"GET %s HTTP/1.1\r\nHost: device\r\nConnection: close\r\n\r\n"
                           % path.encode())
        status, body = answer_of(connection)
    return status, body, time.monotonic() - started


def post_head(length):
    login = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode())
    return (b"POST /update HTTP/1.1\r\nHost: device\r\nAuthorization: Basic %s\r\n"
            b"Content-Length: %d\r\n\r\n" % (login, length))


def browser_title(browser, url):
    """The page's title as Chromium shows it after a fresh load, with every image loaded."""
    browser.command("Page.navigate", {"url": url}, session=True)
    browser_driver.wait_until(lambda: browser.evaluate(
        "document.readyState === 'complete' && "
        "Array.from(document.images).every(function (i) { return i.complete; })"))
    return browser.evaluate("document.title")


def expect_old_page(device, old_title, after, failures):
    status, page, _ = get(device, "/")
    if status != 200 or title_of(page) != old_title:
        failures.append("after %s the page is %d %r, not the old site's %r"
                        % (after, status, title_of(page), old_title))


def refused_uploads(device, update, old_title, scratch, failures):
    url = "http://127.0.0.1:%d/update" % device.port
    corrupted = os.path.join(scratch, "corrupted.upd")
    data = bytearray(update)
    data[CORRUPTED_AT] ^= 0x20
    with open(corrupted, "wb") as stream:
        stream.write(data)
    status, text = curl_post(url, corrupted, credentials=False)
    print("an update without the credentials: %d" % status)
    if status != 401:
        failures.append("an update without the credentials got %d, not 401" % status)
    expect_old_page(device, old_title, "the update without the credentials", failures)

    status, text = curl_post(url, corrupted)
    print("a corrupted update: %d %s" % (status, text))
    if status != 422:
        failures.append("a corrupted update got %d (%s), not 422" % (status, text))
    expect_old_page(device, old_title, "the corrupted update", failures)

    with device.connect(timeout=10) as connection:
        connection.sendall(post_head(len(update)) + update[:len(update) // 2])
        connection.shutdown(socket.SHUT_WR)  # the client half-closes
        status, body = answer_of(connection)
    print("a truncated update: %d %s" % (status, body.decode("utf-8", "replace").strip()))
    if status != 400:
        failures.append("a truncated update got %d, not 400" % status)
    expect_old_page(device, old_title, "the truncated update", failures)


def slow_upload(device, update, failures):
    """Posts the update in pieces, with a second upload and timed GETs between them."""
    url = "http://127.0.0.1:%d/update" % device.port
    slowest = 0.0
    pieces = 8
    with device.connect(timeout=30) as connection:
        connection.sendall(post_head(len(update)))
        step = (len(update) + pieces - 1) // pieces
        for at in range(0, len(update), step):
            connection.sendall(update[at:at + step])
            time.sleep(0.1)
            if at == 0:
                # Refused before its body is read, whatever the body: an empty one will do.
                status, text = curl_post(url, os.devnull)
                if status != 409:
                    failures.append("a second upload during the first got %d (%s), not 409"
                                    % (status, text))
            status, _, seconds = get(device, "/style.css")
            slowest = max(slowest, seconds)
            if status != 200:
                failures.append("a GET during the upload got %d" % status)
        status, body = answer_of(connection)
    print("the update: %d %s" % (status, body.decode("utf-8", "replace").strip()))
    print("the slowest GET during the upload took %.3f s" % slowest)
    if status != 200:
        failures.append("the update got %d (%s), not 200" % (status, body))
    if slowest > ANSWER_SECONDS:
        failures.append("a GET during the upload took %.3f s, over %.1f s"
                        % (slowest, ANSWER_SECONDS))


def check_round_trip(browser, device, options, scratch):
    failures = []
    page_url = "http://127.0.0.1:%d/" % device.port
    with open(os.path.join(options.site, "index.htm"), "rb") as stream:
        old_title = title_of(stream.read())
    with open(options.update, "rb") as stream:
        update = stream.read()
    shown = browser_title(browser, page_url)
    print("Chromium shows %r" % shown)
    if shown != old_title:
        failures.append("Chromium shows %r at first, not %r" % (shown, old_title))

    refused_uploads(device, update, old_title, scratch, failures)
    slow_upload(device, update, failures)

    shown = browser_title(browser, page_url)
    print("after the update Chromium shows %r" % shown)
    if shown == old_title or not shown:
        failures.append("after the update Chromium still shows %r" % shown)
    seen = browser_driver.responses(browser, page_url[:-1])
    failures += ["%s answered %d after the update" % (path, status) for path, status, _ in seen
                 if status >= 400 and path != "/favicon.ico"]

    status, text = curl_post(page_url + "update", options.back)
    print("the firmware's own site posted back: %d %s" % (status, text))
    if status != 200:
        failures.append("posting the firmware's own site back got %d (%s)" % (status, text))
    shown = browser_title(browser, page_url)
    if shown != old_title:
        failures.append("with its own site back, Chromium shows %r, not %r" % (shown, old_title))
    return failures


def main():
    options = web_device.parse_options(__doc__, ("qemu", "elf", "site", "update", "back"))
    if shutil.which("curl") is None:
        return web_device.skip_or_fail("no curl on PATH (Debian: curl)")
    for path in (options.update, options.back):
        if not os.path.exists(path):
            return web_device.skip_or_fail("%s was not built" % path)

    def checks(browser, device):
        with tempfile.TemporaryDirectory() as scratch:
            return check_round_trip(browser, device, options, scratch)

    return web_device_browser.in_a_browser(options, checks, "update test: every check held")


if __name__ == "__main__":
    sys.exit(main())
