#!/usr/bin/env python3
"""The shared table of HTTP cases (tests/http/) against the lwIP server, through the bridge.

    run_shared_table.py BRIDGE TARNVIK SOURCE_DIR WORK_DIR

Packs tests/http/site with TARNVIK into WORK_DIR, starts BRIDGE on the image with the table's
SERVER_SETTINGS (its fallback page, its stream of events, and its Cache-Control rules, with a
table of per-file tags), runs the table's runner against the port it prints and stops the bridge
by its PID. Exit status: the runner's;
skipped when the tree holds no table (a failure where TARNVIK_REQUIRE_DEVICE_TESTS is set).
"""

import os
import subprocess
import sys

# The modules imported from the source tree leave no compiled copies in it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import requirements  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http"))
import http_cases  # noqa: E402


def main():
    bridge, tarnvik, source_dir, work_dir = sys.argv[1:5]
    runner = os.path.join(source_dir, "tests", "http", "run_http_cases.py")
    site = os.path.join(source_dir, "tests", "http", "site")
    if not os.path.exists(runner):
        return requirements.skip_test("DEVICE", "this tree holds no shared table of HTTP cases")
    os.makedirs(work_dir, exist_ok=True)
    image = os.path.join(work_dir, "site.img")
    subprocess.run([tarnvik, site, image], check=True, stdout=subprocess.DEVNULL)
    fallback = http_cases.SERVER_SETTINGS.get("fallback") or ""
    rules = ["%s=%s" % rule for rule in http_cases.SERVER_SETTINGS["cache"]]
    server = subprocess.Popen([bridge, image, "0", fallback,
                               http_cases.SERVER_SETTINGS["event_stream"]] + rules,
                              stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        if not line.startswith("listening on port "):
            print("the bridge did not start: %r" % line)
            return 1
        port = line.split()[-1]
        return subprocess.run([sys.executable, runner, "--host", "127.0.0.1", "--port", port,
                               "--site", site, "--provides", "events"],
                              timeout=300).returncode
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    sys.exit(main())
