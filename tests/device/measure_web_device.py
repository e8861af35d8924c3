#!/usr/bin/env python3
"""Figures of the web device for docs/web-device.md, measured on a build of examples/web-device.

    measure_web_device.py --build DIR [--qemu PROGRAM] [--idle-seconds N] [--check]

  - flash (.text, .rodata) and RAM (.data, .bss) of each part of the linked firmware, from the
    linker's map (DIR/web-device.map): the HTTP server, the image reader and URL lookup, lwIP, the
    LAN9118 driver, the rest of the device, the C library, and the image itself;
  - the host CPU that QEMU takes while the booted device idles (no request), from /proc.

A measurement: it prints a table. With --check it also holds the serving code's flash (the .text and
.rodata of the HTTP server, the engine counted in it, and of the reader code it calls) to its
budget, 10 % over what the same took before the engine, and fails over it; --idle-seconds 0 leaves the idle device out. The firmware's time for the
page (first request to last answer) is printed by the device itself in the browser test.
"""

import argparse
import os
import re
import sys
import time

# The modules imported from the source tree leave no compiled copies in it.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import web_device  # noqa: E402

KINDS = (".text", ".rodata", ".data", ".bss")
HTTP_SERVER = "HTTP server (tarnvik_http and its engine)"
READER = "reader + URL lookup"
SLOTS = "image slots + update receiver"
# The serving code's flash before the engine: the server (5,572 bytes of .text and 984 of .rodata)
# and the reader's URL lookup that it called (1,104 and 416), which the engine now does itself by
# narrowing the entry table as the path arrives. The two rows are held together, so that code moved
# between them counts once; the budget is 10 % over.
SERVING_BEFORE = 5572 + 984 + 1104 + 416
SERVING_BUDGET = SERVING_BEFORE * 110 // 100
# The part an input section belongs to, by the first pattern that "SECTION FILE" matches. The reader
# and the URL lookup are inline functions of their headers, compiled into the files that call them:
# their sections are told by the functions' names (tarnvik_open itself is inlined into its caller).
PARTS = [
    # The slots' code, with the copies of the reader's inline functions compiled into it.
    (SLOTS, re.compile(r"slots/(image_slots|update_receiver)\.c")),
    (READER, re.compile(r"^\.\w+\.(tarnvik_(?!http_)|types\.)")),
    (HTTP_SERVER, re.compile(r"ports/lwip/|tarnvik_http\.c|http_engine\.c")),
    ("the server's state (its connections)", re.compile(r"^\.bss\.server .*web_server\.c")),
    ("lwIP", re.compile(r"liblwip\.a")),
    ("LAN9118 driver", re.compile(r"liblan9118\.a")),
    ("image (examples/site)", re.compile(r"site\.c\.obj")),
    ("C library", re.compile(r"libc_nano\.a|libgcc\.a|libnosys\.a")),
    ("the device (main, board, state)", re.compile(r".")),
]


def input_sections(map_text):
    """(section name, size, input file) of every input section placed in the firmware."""
    body = map_text.split("Linker script and memory map", 1)[1]
    pending = None
    for line in body.splitlines():
        one_line = re.match(r"^ (\.\S+|COMMON)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if one_line:
            yield one_line.group(1), int(one_line.group(3), 16), one_line.group(4)
            pending = None
            continue
        name_only = re.match(r"^ (\.\S+|COMMON)$", line)
        if name_only:
            pending = name_only.group(1)
            continue
        address_line = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if pending and address_line:
            yield pending, int(address_line.group(2), 16), address_line.group(3)
        pending = None


def kind_of(section):
    if section == "COMMON":
        return ".bss"
    if section == ".site":  # the image in its slot
        return ".rodata"
    return next((kind for kind in KINDS if section.startswith(kind)), None)


def sizes(map_path):
    with open(map_path, encoding="utf-8") as stream:
        text = stream.read()
    table = {name: dict.fromkeys(KINDS, 0) for name, _ in PARTS}
    for section, size, source in input_sections(text):
        kind = kind_of(section)
        if kind is None or size == 0:
            continue
        part = next(name for name, pattern in PARTS if pattern.search(section + " " + source))
        table[part][kind] += size
    return table


def idle_cpu(qemu, elf, seconds):
    """Host CPU seconds (user + system) that QEMU used over `seconds` of an idle device."""
    device = web_device.Device(qemu, elf).boot()
    try:
        time.sleep(1)
        ticks = os.sysconf("SC_CLK_TCK")

        def used():
            with open("/proc/%d/stat" % device.process.pid, encoding="ascii") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / ticks

        before, started = used(), time.monotonic()
        time.sleep(seconds)
        return used() - before, time.monotonic() - started
    finally:
        device.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--qemu", default="qemu-system-arm")
    parser.add_argument("--idle-seconds", type=float, default=10)
    parser.add_argument("--check", action="store_true")
    options = parser.parse_args()

    map_path = os.path.join(options.build, "web-device.map")
    if not os.path.exists(map_path):
        return web_device.skip_or_fail("%s was not built" % map_path)
    table = sizes(map_path)
    print("| part | .text | .rodata | .data | .bss |")
    print("|---|---:|---:|---:|---:|")
    for name, _ in PARTS:
        row = table[name]
        print("| %s | %s |" % (name, " | ".join("{:,}".format(row[k]) for k in KINDS)))
    if options.idle_seconds > 0:
        used, over = idle_cpu(options.qemu, os.path.join(options.build, "web-device.elf"),
                              options.idle_seconds)
        print("idle device: %.2f s of host CPU over %.1f s (%.1f %% of one core)"
              % (used, over, 100 * used / over))
    flash = sum(table[part][kind] for part in (HTTP_SERVER, READER) for kind in (".text", ".rodata"))
    print("HTTP server and the reader code it calls, in flash: {:,} bytes, {:+.1f} % against {:,} "
          "before the engine (budget {:,})".format(
              flash, 100.0 * (flash - SERVING_BEFORE) / SERVING_BEFORE, SERVING_BEFORE,
              SERVING_BUDGET))
    if options.check and flash > SERVING_BUDGET:
        print("FAIL the HTTP server and the reader code it calls take {:,} bytes of flash, over "
              "their budget of {:,}".format(flash, SERVING_BUDGET))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
