#!/usr/bin/env python3
"""Hostile clients against the web device on the emulated board: none of them may take the
device off the network for the others.

    web_device_hostile.py --qemu PROGRAM --elf FIRMWARE --site DIR --lwipopts HEADER

FIRMWARE is the device built with WEB_DEVICE_LWIP_STATS (tests/device/build_web_device.cmake's
"hostile" firmware): it serves DIR (examples/site and a 300,000-byte big.bin) and answers
GET /lwip-stats.json with lwIP's pool counts. HEADER is its lwipopts.h, which gives the slot count.
One boot, two attacks, each followed by the device's counts returning to those of the idle device
(free pool pbufs, TCP pcbs in use but for those in TIME_WAIT, which lwIP takes back when it needs
one, and the pbufs and segments of queued answers):
  - one connection pipelines 12 GETs of big.bin with a 2 KiB receive window, so that the answers
    stall on a shut window, then sends 40 one-byte segments 50 ms apart, each of which took one
    pool pbuf of its own before; meanwhile a second client's GET /style.css, on a new connection
    every 100 ms, must be answered whole within 1 s every time, and while it lasts the attacker
    may pin no more than two pool pbufs;
  - every slot is held, half by clients whose heads trickle in and never end and half by clients
    that stop reading their answers; a fresh client then loads the page (the HTML and its 4
    assets) within 2 s, as many times as there are slots, each on a connection of its own that it
    keeps: the first loads take the slow heads' slots (each of which gets its 408), the later
    ones those of the clients that stop reading (aborted);
  - a POST to /led whose body stops after its first byte holds the engine's one buffer, which
    every route's answer needs: GET /status.json must still be answered within 6 s, and the POST
    gets its 408. The device takes about 2 s of its own time (the slow-head limit of 1 s and the
    server's poll of a second), which a QEMU starved by a loaded host stretches (3.8 s seen on two
    busy cores); 6 s stays well below the head deadline of 10 s that held every route before.
Every loop is bounded, every client on the loopback. Exit status 0 when every check held, 1
otherwise; skipped when the firmware was not built (a failure where TARNVIK_REQUIRE_DEVICE_TESTS
is set).
"""

import json
import os
import re
import socket
import sys
import threading
import time

# The modules imported from the source tree leave no compiled copies in it.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "http"))
import run_http_cases as runner  # noqa: E402
import web_device  # noqa: E402

PAGE = ["/", "/style.css", "/app.js", "/img/logo.png", "/img/led-on.png"]
BIG_GETS = b"GET /big.bin HTTP/1.1\r\nHost: d\r\n\r\n" * 12
SMALL_WINDOW = 2048
PROBE_LIMIT = 1.0
PAGE_LIMIT = 2.0
STATUS_LIMIT = 6.0
IDLE_WAIT = 15.0


def slot_count(lwipopts):
    with open(lwipopts, encoding="utf-8") as header:
        match = re.search(r"^#define TARNVIK_HTTP_CONNECTIONS (\d+)", header.read(), re.M)
    if not match:
        raise RuntimeError("%s sets no TARNVIK_HTTP_CONNECTIONS" % lwipopts)
    return int(match.group(1))


def get(device, connection, reader, path):
    connection.sendall(("GET %s HTTP/1.1\r\nHost: d\r\n\r\n" % path).encode())
    return reader.answer(False)


def counts(device):
    """lwIP's counts as the device reports them, on a connection of their own."""
    try:
        with device.connect() as connection:
            answer = get(device, connection, runner.Reader(connection, 5), "/lwip-stats.json")
    except (OSError, ValueError, TimeoutError) as failure:
        raise RuntimeError("GET /lwip-stats.json: %s" % failure) from failure
    if answer.status != 200:
        raise RuntimeError("GET /lwip-stats.json: status %d" % answer.status)
    value = json.loads(answer.body)
    return {"free pool pbufs": value["pbuf_pool_free"],
            "TCP pcbs (but TIME_WAIT)": value["tcp_pcbs"] - value["tcp_pcbs_time_wait"],
            "pbufs of answers": value["pbufs"], "TCP segments": value["tcp_segments"]}


def back_to_idle(device, idle, attack):
    """Waits (bounded) for the counts to return to the idle device's; a failure text if not."""
    deadline = time.monotonic() + IDLE_WAIT
    started = time.monotonic()
    while True:
        now = counts(device)
        if now == idle:
            print("%s: the counts are the idle device's again after %.1f s"
                  % (attack, time.monotonic() - started))
            return []
        if time.monotonic() > deadline:
            return ["%s: %.0f s later the counts are %s, idle %s" % (attack, IDLE_WAIT, now, idle)]
        time.sleep(0.25)


def small_window_client(device):
    """A connection whose receive buffer holds 2 KiB, so that what it does not read soon stalls."""
    connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SMALL_WINDOW)
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    connection.settimeout(5)
    connection.connect(("127.0.0.1", device.port))
    return connection


class Prober(threading.Thread):
    """GET /style.css on a new connection every 100 ms until stopped; the time of each answer."""

    def __init__(self, device, expected):
        super().__init__(daemon=True)
        self.device, self.expected = device, expected
        self.times, self.failures = [], []
        self.stopped = threading.Event()

    def run(self):
        for _ in range(200):  # at most 20 s of probes
            if self.stopped.is_set():
                return
            started = time.monotonic()
            try:
                with self.device.connect(timeout=PROBE_LIMIT + 2) as connection:
                    reader = runner.Reader(connection, PROBE_LIMIT + 2)
                    answer = get(self.device, connection, reader, "/style.css")
                took = time.monotonic() - started
                self.times.append(took)
                if answer.status != 200 or answer.body != self.expected:
                    self.failures.append("GET /style.css: status %d" % answer.status)
                elif took > PROBE_LIMIT:
                    self.failures.append("GET /style.css answered after %.2f s" % took)
            except (OSError, ValueError, TimeoutError) as failure:
                self.failures.append("GET /style.css after %.2f s: %s"
                                     % (time.monotonic() - started, failure))
            time.sleep(0.1)


def one_connection_attack(device, site, idle):
    failures = []
    prober = Prober(device, site.contents("style.css"))
    attacker = small_window_client(device)
    try:
        attacker.sendall(BIG_GETS)
        prober.start()
        time.sleep(1.0)  # the answers fill QEMU's buffers on the way and stall on the shut window
        for _ in range(40):
            attacker.send(b"X")
            time.sleep(0.05)
        during = counts(device)
        pinned = idle["free pool pbufs"] - during["free pool pbufs"]
        print("one-connection attack: %d free pool pbufs of %d while it lasts"
              % (during["free pool pbufs"], idle["free pool pbufs"]))
        if pinned > 2:
            failures.append("one-connection attack: %d pool pbufs held, not at most 2" % pinned)
        time.sleep(0.5)
    finally:
        prober.stopped.set()
        prober.join()
        attacker.close()
    failures += ["one-connection attack: " + f for f in prober.failures]
    if prober.times:
        print("one-connection attack: %d answers of GET /style.css meanwhile, the slowest after "
              "%.0f ms" % (len(prober.times), 1000 * max(prober.times)))
    else:
        failures.append("one-connection attack: no GET /style.css was answered")
    return failures + back_to_idle(device, idle, "one-connection attack")


def load_page(device, site):
    """The page and its assets on one new connection, which stays open; (seconds, failure)."""
    started = time.monotonic()
    connection = device.connect(timeout=PAGE_LIMIT + 2)
    reader = runner.Reader(connection, PAGE_LIMIT + 2)
    for path in PAGE:
        answer = get(device, connection, reader, path)
        name = "index.htm" if path == "/" else path[1:]
        if answer.status != 200 or answer.body != site.contents(name):
            return connection, time.monotonic() - started, "%s: status %d" % (path, answer.status)
    return connection, time.monotonic() - started, None


def every_slot_held(device, site, idle, slots):
    failures = []
    slow_heads, non_readers, loaders = [], [], []
    stop = threading.Event()

    def trickle():
        # A header line every 300 ms: the heads grow and never end.
        for _ in range(100):
            if stop.wait(0.3):
                return
            for connection in slow_heads:
                try:
                    connection.send(b"X-Pad: 1\r\n")
                except OSError:
                    pass

    try:
        for _ in range(slots // 2):
            connection = device.connect()
            connection.sendall(b"GET /index.htm HTTP/1.1\r\nHost: d\r\n")
            slow_heads.append(connection)
        for _ in range(slots - slots // 2):
            connection = small_window_client(device)
            connection.sendall(BIG_GETS)
            non_readers.append(connection)
        trickler = threading.Thread(target=trickle, daemon=True)
        trickler.start()
        # Every head unfinished for 3 s, every answer stalled for more than 2 s.
        time.sleep(3.5)
        times = []
        for load in range(slots):
            try:
                connection, took, failure = load_page(device, site)
                loaders.append(connection)
            except (OSError, ValueError, TimeoutError) as error:
                took, failure = None, str(error)
            if failure:
                failures.append("every slot held: load %d of the page: %s" % (load + 1, failure))
            elif took > PAGE_LIMIT:
                failures.append("every slot held: load %d of the page took %.2f s"
                                % (load + 1, took))
            if took is not None:
                times.append(took)
        stop.set()
        trickler.join()
        refused = sum(1 for connection in slow_heads if answered_408(connection))
        if refused != len(slow_heads):
            failures.append("every slot held: %d of the %d slow heads got a 408"
                            % (refused, len(slow_heads)))
        print("every slot held (%d slow heads, %d clients that stop reading): the page loaded in %s"
              " ms; %d slow heads closed with 408" % (len(slow_heads), len(non_readers),
                                                      ", ".join("%.0f" % (1000 * t) for t in times),
                                                      refused))
    finally:
        stop.set()
        for connection in slow_heads + non_readers + loaders:
            connection.close()
    return failures + back_to_idle(device, idle, "every slot held")


def half_sent_post(device, idle):
    failures = []
    with device.connect() as poster:
        # With the credentials: only a body the guard lets on is stored in the buffer.
        poster.sendall(("POST /led HTTP/1.1\r\nHost: d\r\n%s\r\nContent-Length: 64\r\n\r\nx"
                        % web_device.authorization(device.elf)).encode("latin-1"))
        time.sleep(0.1)
        started = time.monotonic()
        try:
            with device.connect(timeout=STATUS_LIMIT + 2) as connection:
                answer = get(device, connection, runner.Reader(connection, STATUS_LIMIT + 2),
                             "/status.json")
            took = time.monotonic() - started
            if answer.status != 200:
                failures.append("half-sent POST: GET /status.json: status %d" % answer.status)
            elif took > STATUS_LIMIT:
                failures.append("half-sent POST: GET /status.json answered after %.2f s" % took)
            print("half-sent POST: GET /status.json answered after %.0f ms" % (1000 * took))
        except (OSError, ValueError, TimeoutError) as failure:
            failures.append("half-sent POST: GET /status.json: %s" % failure)
        if not answered_408(poster, STATUS_LIMIT):
            failures.append("half-sent POST: the POST got no 408")
    return failures + back_to_idle(device, idle, "half-sent POST")


def answered_408(connection, seconds=0.2):
    connection.settimeout(seconds)
    try:
        return connection.recv(64).startswith(b"HTTP/1.1 408 ")
    except OSError:
        return False


def main():
    options = web_device.parse_options(__doc__, ("qemu", "elf", "site", "lwipopts"))
    if not os.path.exists(options.elf):
        return web_device.skip_or_fail("%s was not built" % options.elf)
    site = runner.Site(options.site)
    slots = slot_count(options.lwipopts)

    def checks(device):
        idle = counts(device)
        print("idle device: %s" % idle)
        return (one_connection_attack(device, site, idle) +
                every_slot_held(device, site, idle, slots) + half_sent_post(device, idle))

    failures = web_device.failures_of_one_boot(options.qemu, options.elf, checks)
    return web_device.report(failures, "hostile clients: every check held")


if __name__ == "__main__":
    sys.exit(main())
