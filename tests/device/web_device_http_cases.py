#!/usr/bin/env python3
"""The shared table of HTTP cases (tests/http) against the web device on the emulated board.

    web_device_http_cases.py --qemu PROGRAM --elf FIRMWARE --site DIR

FIRMWARE serves the image packed from DIR (tests/http/site), with its per-file tags and the table's
Cache-Control rules (http_cases.SERVER_SETTINGS, which tests/device/build_web_device.cmake builds
it with): the same cases that `tarnvik-inspect serve` is held to, through
tests/http/run_http_cases.py, over the port QEMU forwards, with those that need the stream of
events (the example's /events, SERVER_SETTINGS's path). Exit status 0
when every case held and QEMU stopped cleanly, 1 otherwise; skipped when the firmware was not built
(a failure where TARNVIK_REQUIRE_DEVICE_TESTS is set).
"""

import os
import subprocess
import sys

# The modules imported from the source tree leave no compiled copies in it.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import web_device  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "http"))
import http_cases  # noqa: E402

# The example's stream of events (examples/web-device/web_server.c), which the table's cases that
# need it ask at this path.
EXAMPLE_EVENT_STREAM = "/events"


def main():
    options = web_device.parse_options(__doc__, ("qemu", "elf", "site"))
    if not os.path.exists(options.elf):
        return web_device.skip_or_fail("%s was not built" % options.elf)
    if http_cases.SERVER_SETTINGS["event_stream"] != EXAMPLE_EVENT_STREAM:
        print("FAIL the table asks its stream of events at %s, the example opens it at %s"
              % (http_cases.SERVER_SETTINGS["event_stream"], EXAMPLE_EVENT_STREAM))
        return 1

    device = web_device.Device(options.qemu, options.elf)
    try:
        device.boot()
        runner = os.path.join(HERE, "..", "http", "run_http_cases.py")
        cases = subprocess.run([sys.executable, "-B", runner,
                                "--host", "127.0.0.1", "--port", str(device.port),
                                "--site", options.site, "--provides", "events"], check=False)
        alive = device.alive()
    finally:
        status = device.stop()
    if not alive or status != 0:
        print("FAIL QEMU ended with status %s:\n%s" % (status, device.text()))
        return 1
    return 0 if cases.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
