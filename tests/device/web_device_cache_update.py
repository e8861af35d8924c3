#!/usr/bin/env python3
"""After a firmware update that changes one file of the site, a reload in headless Chromium gets
304 for the others from the emulated device, and asks nothing of its immutable pictures.

    web_device_cache_update.py --qemu PROGRAM --elf FIRMWARE --next-elf FIRMWARE

FIRMWARE serves examples/site; the next FIRMWARE serves it with style.css changed (both built by
tests/device/build_web_device.cmake, with the example's CACHE rule "img/*=max-age=31536000,
immutable" and its per-file tags). The first boots on a loopback port, Chromium loads the page,
QEMU is stopped, the next firmware boots on the same port (the cache's origin), and Chromium
reloads: the checks of tests/serve/cache_after_update.py, from Chromium's network events (the
device keeps no log of requests).
"""

import os
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "serve"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import browser_test as browser_driver  # noqa: E402
import cache_after_update  # noqa: E402
import chromium  # noqa: E402
import web_device  # noqa: E402


def main():
    options = web_device.parse_options(__doc__, ("qemu", "elf", "next-elf"))
    executable = chromium.find()
    if executable is None:
        return web_device.skip_or_fail(chromium.MISSING)
    for elf in (options.elf, options.next_elf):
        if not os.path.exists(elf):
            return web_device.skip_or_fail("%s was not built" % elf)

    failures = []
    port = cache_after_update.free_port()
    with tempfile.TemporaryDirectory() as scratch:
        # The browser starts first: the device's reader thread must not run while it forks.
        browser = browser_driver.Chromium(executable, scratch)
        devices = []

        def boot(elf):
            devices.append(web_device.Device(options.qemu, elf, host_port=port))
            devices[-1].boot()

        def restart():
            status = devices[-1].stop()
            if status != 0:
                failures.append("QEMU ended with status %s when stopped" % status)
            boot(options.next_elf)

        try:
            boot(options.elf)
            found, _ = cache_after_update.reload_checks(browser, "http://127.0.0.1:%d/" % port,
                                                        restart)
            failures += found
        except RuntimeError as failure:
            failures.append(str(failure))
        finally:
            browser.close()
            status = devices[-1].stop() if devices else 0
        if status != 0:
            failures.append("QEMU ended with status %s when stopped" % status)
    return web_device.report(failures, "after the next firmware: one file sent again, the others "
                                       "304, the immutable ones not asked")


if __name__ == "__main__":
    sys.exit(main())
