"""The one rule for a test that cannot run on this machine, for the Python tests;
tests/support/requirements.cmake is the same rule for the CMake scripts, and says it in full.

Each test belongs to a part (DEVICE, SERVE, BROWSER, MAN). When the environment sets
TARNVIK_REQUIRE_<part>_TESTS to anything but the empty string, as .ci/run does, what cannot run is a
failure. Otherwise the test prints one line "skipped: <reason>" and ends with status 0, which its
registration (tarnvik_test_may_skip) counts as a skip. "skipped: " begins a line only as a test's
last line: CTest counts a test whose output holds it as skipped even when it failed.

    import requirements
    if chromium.find() is None:
        return requirements.skip_test("BROWSER", "no chromium on PATH (Debian: chromium)")
"""

import os


def _variable(part):
    return "TARNVIK_REQUIRE_%s_TESTS" % part


def required(part):
    """Whether TARNVIK_REQUIRE_<part>_TESTS asks for the part's tests to run."""
    return os.environ.get(_variable(part), "") != ""


def skip_test(part, reason):
    """Reports a whole test that cannot run; returns the status the test must end with at once."""
    if required(part):
        print("cannot run: %s (%s is set)" % (reason, _variable(part)), flush=True)
        return 1
    print("skipped: %s (set %s to make this a failure)" % (reason, _variable(part)), flush=True)
    return 0

