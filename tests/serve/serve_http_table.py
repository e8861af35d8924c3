#!/usr/bin/env python3
"""Runs the shared table of HTTP cases (tests/http) against tarnvik-inspect serve.

    serve_http_table.py --tarnvik PROGRAM --inspect PROGRAM --site DIR --runner SCRIPT

Packs DIR with tarnvik into a temporary folder, serves the image on a free loopback port with the
table's SERVER_SETTINGS as flags (tests/http/http_cases.py, beside SCRIPT: its fallback page, and a
--cache for each of its Cache-Control rules), runs SCRIPT (tests/http/run_http_cases.py) against
it, then stops the server with SIGTERM; then the same with the table's "auth" setting as well
(--user, and --password-file naming a file that holds the password), for the cases that need it.
Fails when a case fails, or when a server does not end with status 0 and an empty standard error.
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True  # no compiled copies in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http"))
import http_cases  # noqa: E402
import re
import subprocess
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http"))
import http_cases  # noqa: E402

WAIT_SECONDS = 20


def settings_flags():
    """serve's flags for the table's SERVER_SETTINGS that hold for the whole table."""
    flags = []
    if http_cases.SERVER_SETTINGS.get("fallback"):
        flags += ["--fallback", http_cases.SERVER_SETTINGS["fallback"]]
    for glob, value in http_cases.SERVER_SETTINGS["cache"]:
        flags += ["--cache", "%s=%s" % (glob, value)]
    return flags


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


def serve_and_run(options, scratch, image, flags, needs):
    """One server with `flags`, the runner against it for the cases that need `needs`."""
    out_path = os.path.join(scratch, "serve.out")
    err_path = os.path.join(scratch, "serve.err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        server = subprocess.Popen([options.inspect, "serve", "--port", "0"] + flags + [image],
                                  stdout=out, stderr=err)
    try:
        port = wait_for_port(out_path, server)
        if port is None:
            print("the server printed no port", file=sys.stderr)
            return 1
        command = [sys.executable, options.runner, "--host", "127.0.0.1", "--port", str(port),
                   "--site", options.site]
        run = subprocess.run(command + (["--needs", needs] if needs else []), timeout=300)
    finally:
        server.terminate()
        status = server.wait(timeout=WAIT_SECONDS)
    with open(err_path, "rb") as stream:
        errors = stream.read()
    if status != 0 or errors:
        print("the server ended with status %d: %r" % (status, errors[:500]), file=sys.stderr)
        return 1
    return run.returncode


def main():
    parser = argparse.ArgumentParser()
    for name in ("--tarnvik", "--inspect", "--site", "--runner"):
        parser.add_argument(name, required=True)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        image = os.path.join(scratch, "site.img")
        subprocess.run([options.tarnvik, options.site, image], check=True,
                       stdout=subprocess.DEVNULL, timeout=60)
        flags = settings_flags()
        auth = http_cases.SERVER_SETTINGS["auth"]
        password_file = os.path.join(scratch, "password")
        with open(password_file, "w", encoding="utf-8") as stream:
            stream.write(auth["password"] + "\n")
        plain = serve_and_run(options, scratch, image, flags, None)
        guarded = serve_and_run(options, scratch, image,
                                flags + ["--user", auth["user"], "--password-file", password_file],
                                "auth")
        return plain or guarded


if __name__ == "__main__":
    sys.exit(main())
