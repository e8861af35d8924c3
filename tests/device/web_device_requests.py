#!/usr/bin/env python3
"""The web device on the emulated board, asked over raw sockets.

    web_device_requests.py --qemu PROGRAM --elf FIRMWARE --site DIR --image IMAGE [--at-once N]

FIRMWARE serves IMAGE, packed from DIR (examples/site). One boot answers every check:
  - start-up: the ready line over semihosting, the forwarded port from QEMU's monitor;
  - every file of DIR byte for byte with its headers, in its plain and its gzip form, and by HEAD;
    gzip accepted, refused with q=0 and not asked for; 304 on its entity tag; 404; 400 for an
    escaped slash, an escaped NUL and a dot-dot; 405 with the Allow of the files and of POST-only
    /led; 414 and 431; pipelined requests;
  - 1,000 requests one after another on one connection, while a slow client sends its request one
    byte a second and is answered in the end;
  - N connections open at once (twice the slots, kept alive; 20 unless --at-once says otherwise),
    each with its whole answer within 5 s of its request;
  - GET /status.json, and POST /led toggling the LED (413 for a body over its limit);
  - the same 1,000 requests timed alone;
  - QEMU ends with status 0 when stopped by its PID.
Then a boot that wakes on the millisecond tick only (-append wake-on-tick) times the 1,000
requests again: waking on the controller's interrupt must make them at least 2 times faster (a
ratio within one run, printed; the tick alone takes a millisecond a request, while the interrupt's
rounds are bound by QEMU's emulation of the controller's registers, 0.25 to 0.35 ms each, so that
a main loop that never wakes on the interrupt shows a ratio near 1). Then two short boots without a network: a fault and a failed
assertion, provoked through QEMU's -append, each end QEMU with the status that says so.

The rows reuse the shared HTTP table's builders and runner (tests/http). Exit status 0 when every
check held, 1 otherwise; skipped when the firmware was not built (a failure where
TARNVIK_REQUIRE_DEVICE_TESTS is set).
"""

import json
import os
import sys
import threading
import time
import types
import zlib

# The modules imported from the source tree leave no compiled copies in it.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "http"))
import http_cases as cases  # noqa: E402
import run_http_cases as runner  # noqa: E402
import web_device  # noqa: E402

MIME = {"htm": "text/html", "html": "text/html", "css": "text/css", "js": "text/javascript",
        "png": "image/png", "txt": "text/plain", "gz": "application/gzip"}
ALLOW = "GET, HEAD"
# The example's CACHE rule (WEB_DEVICE_CACHE in examples/web-device/CMakeLists.txt): img/ is kept.
KEPT = "max-age=31536000, immutable"


def cache_of(name):
    return KEPT if name.startswith("img/") else "no-cache"


def mime_of(name):
    extension = name.rsplit(".", 1)[-1] if "." in name.rsplit("/", 1)[-1] else ""
    return MIME.get(extension, "application/octet-stream")


def file_cases(site):
    """Every file of the site, each form and HEAD."""
    names = sorted(n.decode("utf-8") for n in site.files)
    rows = []
    for name in names:
        plain_type = mime_of(name)
        has_gzip = name + ".gz" in names
        plain = cases.ok(name, plain_type, vary=has_gzip, cache=cache_of(name))
        rows.append(cases.one("GET /%s" % name, cases.get("/" + name), plain))
        rows.append(cases.one("HEAD /%s" % name, cases.request("HEAD", "/" + name), plain))
        if has_gzip:
            gzip = cases.ok(name + ".gz", plain_type, gzip=True, vary=True, cache=cache_of(name))
            rows += [
                cases.one("GET /%s, gzip accepted" % name,
                          cases.get("/" + name, cases.ae("gzip")), gzip),
                cases.one("GET /%s, gzip;q=0" % name,
                          cases.get("/" + name, cases.ae("gzip;q=0")), plain),
                cases.one("GET /%s, 304 on the gzip form's tag" % name,
                          cases.get("/" + name, cases.ae("gzip"),
                                    "If-None-Match: {etag:%s.gz}" % name),
                          cases.not_modified(name + ".gz", vary=True, cache=cache_of(name))),
            ]
        # A .gz named itself is sent as it is: the tag of that form.
        rows.append(cases.one("GET /%s, 304 on its tag" % name,
                              cases.get("/" + name, "If-None-Match: {etag-as-is:%s}" % name),
                              cases.not_modified(name, vary=has_gzip, gzip=False,
                                                 cache=cache_of(name))))
    index = next(n for n in ("index.html", "index.htm") if n in names)
    rows.append(cases.one("GET / gives " + index, cases.get("/"), cases.ok(index, "text/html")))
    return rows


def answer_cases():
    error = cases.error
    return [
        cases.one("absent", cases.get("/missing.html"), error(404)),
        cases.one("escaped slash", cases.get("/img%2Flogo.png"), error(400)),
        cases.one("escaped NUL", cases.get("/style.css%00"), error(400)),
        cases.one("dot-dot", cases.get("/img/../style.css"), error(400)),
        cases.one("DELETE of a file", cases.request("DELETE", "/style.css"),
                  error(405, allow=ALLOW)),
        cases.one("target over the limit", cases.get(cases.LONG_TARGET), error(414)),
        cases.one("header block over the limit", cases.get("/", cases.LONG_HEADER), error(431)),
        cases.Case("pipelined, in order",
                   [cases.get("/style.css"), cases.request("HEAD", "/app.js"),
                    cases.get("/missing"), cases.get("/img/logo.png")],
                   [cases.ok("style.css", "text/css"), cases.ok("app.js", MIME["js"], vary=True),
                    error(404), cases.ok("img/logo.png", "image/png", cache=KEPT)],
                   closes=False),
        cases.one("HTTP/1.0 closes",
                  cases.request("GET", "/style.css", version="HTTP/1.0", host=False),
                  cases.ok("style.css", "text/css"), closes=True),
    ]


def led_cases(authorization):
    """/led changes the device: it takes the build's Basic credentials (WEB_DEVICE_USER and
    WEB_DEVICE_PASSWORD), and without them, with others or with a malformed Authorization gets
    401 with the device's realm, never 400, on a connection that stays open. Its GET is 405 once
    the credentials are on it; the pages stay open to everyone."""
    token = authorization.split()[-1]
    refused = cases.Expect(401, authenticate='Basic realm="web-device", charset="UTF-8"')
    wrong = [
        ("no Authorization", None),
        ("a wrong password", cases.basic("admin", "not-the-password")),
        ("another scheme", "Authorization: Bearer " + token),
        ("no base64", "Authorization: Basic !!!!"),
        ("base64 cut short", authorization[:-2]),
        ("no colon", "Authorization: Basic YWRtaW4="),
        ("the scheme alone", "Authorization: Basic"),
        ("sent twice", (authorization, authorization)),
    ]
    rows = []
    for name, header in wrong:
        headers = [] if header is None else [header] if isinstance(header, str) else list(header)
        rows.append(cases.one("POST /led with " + name,
                              cases.request("POST", "/led", *headers, body="toggle=1"), refused,
                              closes=False))
    rows += [
        cases.one("GET of the POST-only /led, with the credentials",
                  cases.get("/led", authorization), cases.error(405, allow="POST")),
        cases.one("GET of /led without them", cases.get("/led"), refused),
        cases.one("a page without them", cases.get("/style.css"), cases.ok("style.css", "text/css")),
        cases.Case("POST /led refused, then the credentials on the same connection",
                   [cases.request("POST", "/led", body="toggle=1"),
                    cases.request("POST", "/led", authorization, body="toggle=1"),
                    cases.request("POST", "/led", authorization, body="toggle=1")],
                   [refused, cases.Expect(200), cases.Expect(200)], closes=False),
    ]
    return rows


def run_table(device, site):
    options = types.SimpleNamespace(host="127.0.0.1", port=device.port, timeout=5.0)
    failures = []
    table = file_cases(site) + answer_cases() + led_cases(web_device.authorization(device.elf))
    for case in table:
        try:
            problems = runner.run_case(case, site, options)
        except OSError as failure:
            problems = ["connection: %s" % failure]
        failures += ["%s: %s" % (case.name, p) for p in problems]
    print("device table: %d rows" % len(table))
    return failures


def exchange(connection, reader, text, head=False):
    connection.sendall(text.encode("latin-1"))
    return reader.answer(head)


def many_requests_and_a_slow_client(device, site):
    """1,000 requests on one connection, all answered while a slow client is in the middle of its
    request, sending it a byte a second; it gets the rest of its bytes once the others are done,
    and then its answer."""
    failures = []
    slow_request = b"GET /style.css HTTP/1.1\r\nHost: d\r\n\r\n"
    slow_started = threading.Event()
    others_done = threading.Event()
    slow_result = {"bytes sent slowly": 0}

    def slow_client():
        try:
            with device.connect(timeout=30) as connection:
                sent = 0
                # A byte a second: at least three, and on until the others are done.
                while sent < len(slow_request) - 1:
                    connection.sendall(slow_request[sent:sent + 1])
                    sent += 1
                    slow_started.set()
                    time.sleep(1)
                    if sent >= 3 and others_done.is_set():
                        break
                slow_result["bytes sent slowly"] = sent
                others_done.wait()
                connection.sendall(slow_request[sent:])
                slow_result["answer"] = runner.Reader(connection, 10).answer(False)
        except (OSError, ValueError, TimeoutError) as failure:
            slow_result["failure"] = str(failure)
        finally:
            slow_started.set()

    slow = threading.Thread(target=slow_client)
    slow.start()
    slow_started.wait()
    started = time.monotonic()
    expected = site.contents("img/led-on.png")
    try:
        with device.connect() as connection:
            reader = runner.Reader(connection, 5)
            for number in range(1000):
                try:
                    answer = exchange(connection, reader, "GET /img/led-on.png HTTP/1.1\r\n"
                                                          "Host: d\r\n\r\n")
                except (OSError, ValueError, TimeoutError) as failure:
                    failures.append("request %d of 1,000 on one connection: %s"
                                    % (number + 1, failure))
                    break
                if answer.status != 200 or answer.body != expected:
                    failures.append("request %d of 1,000: status %d, %d bytes"
                                    % (number + 1, answer.status, len(answer.body)))
                    break
    finally:
        elapsed = time.monotonic() - started
        others_done.set()
        slow.join()
    if "failure" in slow_result:
        failures.append("the slow client: %s" % slow_result["failure"])
    elif slow_result["answer"].status != 200 or \
            slow_result["answer"].body != site.contents("style.css"):
        failures.append("the slow client got status %d" % slow_result["answer"].status)
    print("1,000 requests on one connection: %.2f s, while a slow client sent %d bytes of its %d"
          % (elapsed, slow_result["bytes sent slowly"], len(slow_request)))
    return failures


def time_requests(device, site, pick, count=1000, rounds=2):
    """Seconds for `count` requests one after another on one connection, the round that `pick`
    (min or max) chooses of `rounds`, or a failure text."""
    times = []
    for _ in range(rounds):
        seconds, failure = time_one_round(device, site, count)
        if failure:
            return None, failure
        times.append(seconds)
    return pick(times), None


def time_one_round(device, site, count):
    """Seconds for `count` requests one after another on one connection, or a failure text."""
    expected = site.contents("img/led-on.png")
    with device.connect() as connection:
        reader = runner.Reader(connection, 5)
        started = time.monotonic()
        for number in range(count):
            answer = exchange(connection, reader, "GET /img/led-on.png HTTP/1.1\r\nHost: d\r\n\r\n")
            if answer.status != 200 or answer.body != expected:
                return None, "request %d: status %d" % (number + 1, answer.status)
        return time.monotonic() - started, None


def waking_on_frames(options, site, with_interrupt):
    """The main loop wakes on the controller's interrupt, not only on the 1 ms tick: 1,000 round
    trips, each of which would wait for a tick, against a boot with the interrupt left off, which
    runs alone once the first boot has stopped. The interrupt's fastest round is held against the
    tick's slowest: a loaded host slows the one, and hurries the other, since QEMU then fires the
    ticks it owes in a burst."""
    tick_only = web_device.Device(options.qemu, options.elf, append="wake-on-tick")
    try:
        tick_only.boot()
        on_tick, failure = time_requests(tick_only, site, max)
    except (RuntimeError, OSError) as error:
        on_tick, failure = None, str(error)
    finally:
        tick_only.stop()
    if failure:
        return ["1,000 requests, woken by the tick only: " + failure]
    ratio = on_tick / with_interrupt
    print("1,000 requests on one connection: %.2f s woken by the Ethernet interrupt, %.2f s by "
          "the tick only (%.1f times faster)" % (with_interrupt, on_tick, ratio))
    if ratio < 2:
        return ["waking on the interrupt made 1,000 requests only %.1f times faster" % ratio]
    return []


def connections_at_once(device, site, count):
    """`count` connections open at once, twice the device's slots: each asks as soon as it is open
    (QEMU's forward may hold a connect for a second, and a connection that says nothing for that
    long while others wait gives its slot up), is read at once and stays open, kept alive, so that
    the later ones find every slot taken; each must get its whole answer within 5 s of its
    request."""
    expected = site.contents("img/logo.png")
    connections = []
    results = [None] * count

    def read(number, asked):
        try:
            answer = runner.Reader(connections[number], 5).answer(False)
            results[number] = (answer.status, answer.body == expected, time.monotonic() - asked)
        except (OSError, ValueError, TimeoutError) as failure:
            results[number] = (str(failure), False, time.monotonic() - asked)

    readers = []
    for number in range(len(results)):
        connections.append(device.connect())
        asked = time.monotonic()
        connections[-1].sendall(b"GET /img/logo.png HTTP/1.1\r\nHost: d\r\n\r\n")
        readers.append(threading.Thread(target=read, args=(number, asked)))
        readers[-1].start()
    for thread in readers:
        thread.join()
    for connection in connections:
        connection.close()
    failures = ["connection %d of %d: %s, whole body %s, after %.1f s"
                % (n + 1, count, s, whole, t)
                for n, (s, whole, t) in enumerate(results) if s != 200 or not whole or t > 5]
    print("%d connections at once: the slowest answer after %.2f s"
          % (count, max(r[2] for r in results)))
    return failures


def status_and_led(device):
    failures = []
    authorization = web_device.authorization(device.elf)

    def ask(method, body=""):
        text = "%s %s HTTP/1.1\r\nHost: d\r\n%s\r\nContent-Length: %d\r\n\r\n%s" % (
            method, "/status.json" if method == "GET" else "/led", authorization, len(body),
            body)
        with device.connect() as connection:
            return exchange(connection, runner.Reader(connection, 5), text)

    def state(answer, what):
        if answer.status != 200 or answer.headers.get("content-type") != "application/json":
            failures.append("%s: status %d, Content-Type %r" % (
                what, answer.status, answer.headers.get("content-type")))
            return None
        try:
            value = json.loads(answer.body)
        except ValueError:
            failures.append("%s: not JSON: %r" % (what, answer.body))
            return None
        kinds = {"uptime": int, "temp": (int, float), "led": bool}
        if set(value) != set(kinds) or any(
                not isinstance(value[k], t) or (t is int and isinstance(value[k], bool))
                for k, t in kinds.items()):
            failures.append("%s: %r is not {uptime, temp, led}" % (what, value))
            return None
        return value

    first = state(ask("GET"), "GET /status.json")
    toggled = state(ask("POST"), "POST /led")
    again = state(ask("POST", "x"), "POST /led with a body")
    if first and toggled and again:
        if toggled["led"] == first["led"] or again["led"] != first["led"]:
            failures.append("POST /led twice: led %s, %s, %s"
                            % (first["led"], toggled["led"], again["led"]))
        # The clock never runs backwards nor ahead of the host's: SysTick runs in real time under
        # QEMU. (It may fall behind on a loaded host, where QEMU misses ticks, so no lower bound.)
        host_seconds = time.monotonic() - device.started
        if not first["uptime"] <= again["uptime"] <= host_seconds + 1:
            failures.append("uptime %d s, then %d s, after %.1f s of the host's time"
                            % (first["uptime"], again["uptime"], host_seconds))
    oversized = ask("POST", "x" * 4096)
    if oversized.status != 413:
        failures.append("POST /led with 4,096 bytes: status %d, not 413" % oversized.status)
    return failures


def provoked_ends(options):
    """A fault and a failed assertion end QEMU at once, with their own status and message."""
    rows = [("provoke-fault", 2, "fault: exception 0x00000003 at pc 0x"),
            ("provoke-assertion", 1, "assertion failed: provoked (main.c:")]
    failures = []
    for command, status, message in rows:
        device = web_device.Device(options.qemu, options.elf, append=command, network=False)
        ended = device.wait()
        if ended is None:
            device.stop()
        if ended != status or message not in device.text():
            failures.append("-append %s: QEMU status %s (expected %d), output %r"
                            % (command, ended, status, device.text()))
    return failures


def main():
    options = web_device.parse_options(__doc__, ("qemu", "elf", "site", "image"),
                                       [("at-once", {"type": int, "default": 20})])
    if not os.path.exists(options.elf):
        return web_device.skip_or_fail("%s was not built" % options.elf)

    site = runner.Site(options.site)
    with open(options.image, "rb") as image:
        site.crc = zlib.crc32(image.read())

    def checks(device):
        print("device up on 127.0.0.1:%d after %.2f s" % (device.port,
                                                         time.monotonic() - device.started))
        failures = []
        for check in (run_table, many_requests_and_a_slow_client):
            failures += check(device, site)
        failures += connections_at_once(device, site, options.at_once)
        failures += status_and_led(device)
        seconds, failure = time_requests(device, site, min)
        if failure:
            return failures + ["1,000 requests, woken by the interrupt: " + failure]
        with_interrupt.append(seconds)
        return failures

    with_interrupt = []
    failures = web_device.failures_of_one_boot(options.qemu, options.elf, checks)
    if with_interrupt:
        failures += waking_on_frames(options, site, with_interrupt[0])
    failures += provoked_ends(options)

    return web_device.report(failures, "web device: every check held")


if __name__ == "__main__":
    sys.exit(main())
