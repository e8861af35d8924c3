#!/usr/bin/env python3
"""Streamed bodies on the emulated board: the example's POST /upload.

    web_device_upload.py --qemu PROGRAM --elf FIRMWARE

FIRMWARE is examples/web-device built with its upload route (WEB_DEVICE_UPLOAD, the default). One
boot answers every check:
  - a 2 MiB POST reaches the route's sink byte for byte: the length and CRC-32 it answers are the
    body's, as zlib computes them;
  - 256 KiB to POST /upload?slow, whose sink is busy after each piece until the next millisecond:
    the server holds the client's bytes meanwhile and offers them again from the main loop (at the
    poll's pace alone, once a second, it would take minutes), still byte for byte;
  - 2 MiB sent as curl sends a body over 1 MiB: the head with "Expect: 100-continue", and the body
    only after the device's "100 Continue" (curl would wait a second for it, then send anyway);
  - a POST without Content-Length gets 411, to the upload route and to /led;
  - a client that stops mid-body, its connection open, gets 408 at the idle deadline (not before
    it; a loaded host's QEMU may run the device's clock late, so up to twice it) and is closed,
    and one that resets mid-body is forgotten; while the first waits, GET / is answered;
    the route's GET /upload then counts both bodies as cut short (its sink's end(0)).
Exit status 0 when every check held, 1 otherwise; skipped when the firmware was not built (a
failure where TARNVIK_REQUIRE_DEVICE_TESTS is set).
"""

import json
import os
import random
import socket
import struct
import sys
import time
import zlib

# The modules imported from the source tree leave no compiled copies in it.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "http"))
import run_http_cases as runner  # noqa: E402
import web_device  # noqa: E402

# The device's deadline for a request that makes no progress (TARNVIK_HTTP_HEAD_TIMEOUT_MS), and
# lwIP's poll of a second that notices it; the device's clock may run late on a loaded host.
DEADLINE_SECONDS = 10
POLL_SECONDS = 1
LATEST_SECONDS = 2 * DEADLINE_SECONDS + POLL_SECONDS


def post(device, target, body, timeout=60):
    """The answer to POST `target` with `body`, sent as fast as the device takes it."""
    with device.connect(timeout=timeout) as connection:
        head = "POST %s HTTP/1.1\r\nHost: d\r\nContent-Length: %d\r\n\r\n" % (target, len(body))
        connection.sendall(head.encode() + body)
        return runner.Reader(connection, timeout).answer(False)


def ask(device, text):
    with device.connect() as connection:
        connection.sendall(text.encode())
        return runner.Reader(connection, 5).answer(False)


def upload_state(device):
    answer = ask(device, "GET /upload HTTP/1.1\r\nHost: d\r\n\r\n")
    return json.loads(answer.body) if answer.status == 200 else {"status": answer.status}


def whole_body(device, target, length, seed):
    body = random.Random(seed).randbytes(length)
    started = time.monotonic()
    answer = post(device, target, body)
    seconds = time.monotonic() - started
    expected = {"length": length, "taken": length, "crc32": zlib.crc32(body)}
    try:
        got = json.loads(answer.body)
    except ValueError:
        got = {}
    print("POST %s of %d bytes: status %d after %.2f s (%.0f KiB/s)"
          % (target, length, answer.status, seconds, length / 1024 / seconds))
    if answer.status != 200 or any(got.get(k) != v for k, v in expected.items()):
        return ["POST %s of %d bytes: status %d, %r, expected %r"
                % (target, length, answer.status, got, expected)]
    return []


def expecting_continue(device, length, seed):
    """The head, then the body once the interim answer came: curl's way with a large body."""
    body = random.Random(seed).randbytes(length)
    head = ("POST /upload HTTP/1.1\r\nHost: d\r\nExpect: 100-continue\r\n"
            "Content-Length: %d\r\n\r\n" % length).encode()
    with device.connect(timeout=60) as connection:
        connection.sendall(head)
        asked = time.monotonic()
        reader = runner.Reader(connection, 5)
        try:
            interim = reader.answer(False)
        except (OSError, ValueError, TimeoutError) as failure:
            return ["Expect: 100-continue: no interim answer: %s" % failure]
        waited = time.monotonic() - asked
        connection.sendall(body)
        reader.timeout = 60
        answer = reader.answer(False)
    got = json.loads(answer.body) if answer.status == 200 else {}
    if interim.status != 100 or answer.status != 200 or \
            got.get("crc32") != zlib.crc32(body) or got.get("length") != length:
        return ["Expect: 100-continue: %d, then %d %r" % (interim.status, answer.status, got)]
    print("POST /upload of %d bytes after its 100 Continue, which came after %.0f ms: its CRC-32 "
          "held" % (length, 1000 * waited))
    return []


def without_length(device):
    failures = []
    for target in ("/upload", "/led"):
        answer = ask(device, "POST %s HTTP/1.1\r\nHost: d\r\n\r\n" % target)
        if answer.status != 411:
            failures.append("POST %s without Content-Length: status %d, not 411"
                            % (target, answer.status))
    return failures


def stopped_mid_body(device, before):
    """A client stops half-way, its connection open: 408 at the deadline, then closed. Another
    resets half-way. Both bodies are counted as cut short."""
    failures = []
    head = b"POST /upload HTTP/1.1\r\nHost: d\r\nContent-Length: 1048576\r\n\r\n"
    reset = device.connect()
    reset.sendall(head + bytes(30000))
    stopped = device.connect(timeout=LATEST_SECONDS + POLL_SECONDS)
    stopped.sendall(head + bytes(100000))
    last_byte = time.monotonic()
    time.sleep(0.5)
    reset.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    reset.close()
    answer = ask(device, "GET / HTTP/1.1\r\nHost: d\r\n\r\n")
    if answer.status != 200:
        failures.append("GET / while an upload is stalled: status %d" % answer.status)
    reader = runner.Reader(stopped, LATEST_SECONDS + POLL_SECONDS)
    try:
        answer = reader.answer(False)
        waited = time.monotonic() - last_byte
        closed = reader.sees_close()
    except (OSError, ValueError, TimeoutError) as failure:
        failures.append("the stopped upload: %s" % failure)
        return failures
    finally:
        stopped.close()
    print("an upload stopped mid-body: %d after %.1f s, closed: %s" % (answer.status, waited,
                                                                      closed))
    if answer.status != 408 or not closed:
        failures.append("the stopped upload: status %d, closed %s (expected 408 and closed)"
                        % (answer.status, closed))
    if not DEADLINE_SECONDS - 1 <= waited <= LATEST_SECONDS:
        failures.append("the stopped upload was answered after %.1f s, not at the %d s deadline"
                        % (waited, DEADLINE_SECONDS))
    after = upload_state(device)
    if after.get("aborted") != before.get("aborted", 0) + 2:
        failures.append("GET /upload after two bodies cut short: %r (before: %r)"
                        % (after, before))
    return failures


def main():
    options = web_device.parse_options(__doc__, ("qemu", "elf"))
    if not os.path.exists(options.elf):
        return web_device.skip_or_fail("%s was not built" % options.elf)

    def checks(device):
        failures = whole_body(device, "/upload", 2 * 1024 * 1024, 27)
        failures += whole_body(device, "/upload?slow", 256 * 1024, 28)
        failures += expecting_continue(device, 2 * 1024 * 1024, 29)
        failures += without_length(device)
        before = upload_state(device)
        if before.get("complete") != 3 or before.get("aborted") != 0:
            failures.append("GET /upload after three whole bodies: %r" % before)
        return failures + stopped_mid_body(device, before)

    failures = web_device.failures_of_one_boot(options.qemu, options.elf, checks)
    return web_device.report(failures, "web device: streamed uploads held")


if __name__ == "__main__":
    sys.exit(main())
