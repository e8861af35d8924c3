#!/usr/bin/env python3
"""Runs the shared table of HTTP cases (tests/http) against tarnvik-inspect serve.

    serve_http_table.py --tarnvik PROGRAM --inspect PROGRAM --site DIR --runner SCRIPT

Packs DIR with tarnvik into a temporary folder, serves the image on a free loopback port with the
table's settings (http_cases.SERVER_SETTINGS: a --cache for each of its Cache-Control rules), runs
SCRIPT (tests/http/run_http_cases.py) against it, then stops the server with SIGTERM. Fails when
a case fails, or when the server does not end with status 0 and an empty standard error.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http"))
import http_cases  # noqa: E402

WAIT_SECONDS = 20


def wait_for_port(out_path, server):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        with open(out_path, "rb") as stream:
            first = stream.readline().decode("utf-8", "replace")
        found = re.match(r"serving .* at http://127\.0\.0\.1:(\d+)/\n", first)
        if found:
            return int(found.group(1))
        if server.poll() is not None:
            return None
        time.sleep(0.02)
    return None


def main():
    parser = argparse.ArgumentParser()
    for name in ("--tarnvik", "--inspect", "--site", "--runner"):
        parser.add_argument(name, required=True)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        image = os.path.join(scratch, "site.img")
        subprocess.run([options.tarnvik, options.site, image], check=True,
                       stdout=subprocess.DEVNULL, timeout=60)
        out_path = os.path.join(scratch, "serve.out")
        err_path = os.path.join(scratch, "serve.err")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            settings = []
            for glob, value in http_cases.SERVER_SETTINGS["cache"]:
                settings += ["--cache", "%s=%s" % (glob, value)]
            server = subprocess.Popen([options.inspect, "serve", "--port", "0"] + settings + [image],
                                      stdout=out, stderr=err)
        try:
            port = wait_for_port(out_path, server)
            if port is None:
                print("the server printed no port", file=sys.stderr)
                return 1
            run = subprocess.run([sys.executable, options.runner, "--host", "127.0.0.1",
                                  "--port", str(port), "--site", options.site],
                                 timeout=300)
        finally:
            server.terminate()
            status = server.wait(timeout=WAIT_SECONDS)
        with open(err_path, "rb") as stream:
            errors = stream.read()
        if status != 0 or errors:
            print("the server ended with status %d: %r" % (status, errors[:500]), file=sys.stderr)
            return 1
        return run.returncode


if __name__ == "__main__":
    sys.exit(main())
