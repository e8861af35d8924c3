"""Headless Chromium as every browser test starts it: found once, started with one set of flags.

Chromium is $TARNVIK_CHROMIUM, or the first of chromium, chromium-browser and google-chrome on
PATH (Debian: chromium). A test without it skips through tests/support/requirements.py.
"""

import os
import shutil

MISSING = "no chromium on PATH and no TARNVIK_CHROMIUM (Debian: chromium)"


def find():
    """The Chromium to run, or None."""
    return os.environ.get("TARNVIK_CHROMIUM") or next(
        filter(None, map(shutil.which, ("chromium", "chromium-browser", "google-chrome"))), None)


def command(executable, scratch, *flags):
    """The command line of a headless Chromium with a fresh profile below `scratch`, then `flags`.

    Without the network flags Chromium keeps calling out to hosts no test has anything to do with;
    the fresh profile keeps a run from depending on the user's."""
    line = [executable, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + os.path.join(scratch, "profile")]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        line.insert(1, "--no-sandbox")  # Chromium will not start as root with its sandbox
    return line + list(flags)
