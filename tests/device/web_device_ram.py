#!/usr/bin/env python3
"""The web device's RAM by part, from the linker maps of its builds, side by side.

    web_device_ram.py --build DIR[:KIB] [--build DIR[:KIB]]... [--nm PROGRAM]

DIR is a build of examples/web-device (its web-device.map, and the object of ram_parts.c, which
gives the counts and sizes a map cannot tell: one connection's bytes, the pools' elements). A KIB
after the folder is the RAM that build must fit in: its map's RAM must be exactly that, and its
parts, the stack's reservation among them, must not pass it. Printed, as a Markdown table: lwIP's
heap; each of lwIP's pools (elements x bytes); lwIP's other state; the HTTP server per connection,
its streams of events and in all; the reader; the update (POST /update's slots and receiver); the
LAN9118 driver; the application; .data; the stack, reserved and at its deepest; what is left free;
the RAM in all.

The stack's deepest use is the one that the device tests recorded (tests/device/web_device.py,
in stack-use.txt) for the firmwares built beside DIR, the same configuration's. When it was
measured, the reservation must be at least twice the deepest use: that margin is what the stack
is sized with (docs/web-device.md). Exit status 0 when every build holds, 1 otherwise, 77 when a
build is missing (a failure where TARNVIK_REQUIRE_DEVICE_TESTS is set).
"""

import argparse
import glob
import os
import re
import subprocess
import sys

# The modules imported from the source tree leave no compiled copies in it.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import measure_web_device  # noqa: E402
import web_device  # noqa: E402

# The reservation must be at least this many times the deepest use measured.
STACK_MARGIN = 2
POOLS = {
    "PBUF_POOL": "received frames, one pbuf each",
    "TCP_PCB": "TCP connections",
    "TCP_PCB_LISTEN": "the listening pcb",
    "TCP_SEG": "queued TCP segments",
    "PBUF": "references to file bytes in FLASH",
    "SYS_TIMEOUT": "lwIP's timers",
}


# The RAM of POST /update in web_server.c: the slots, the receiver, the page buffer, the images.
UPDATE_SECTIONS = (".bss.slots", ".bss.receiver", ".bss.page_buffer", ".bss.images")

def ram_region(map_text):
    match = re.search(r"^RAM\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)", map_text, re.M)
    if not match:
        raise RuntimeError("the map has no RAM region")
    return int(match.group(1), 16), int(match.group(2), 16)


def part_sizes(build, nm):
    """{name: bytes} of the ram_part_* arrays of ram_parts.c's object."""
    objects = glob.glob(os.path.join(build, "CMakeFiles", "*", "ram_parts.c.o*"))
    objects = [path for path in objects if not path.endswith(".d")]
    if not objects:
        raise RuntimeError("%s holds no object of ram_parts.c" % build)
    listing = subprocess.run([nm, "-S", objects[0]], check=True, capture_output=True,
                             text=True).stdout
    return {match.group(2): int(match.group(1), 16)
            for match in re.finditer(r"^\S+ ([0-9a-f]+) \S ram_part_(\w+)$", listing, re.M)}


def deepest_stack(build):
    """The deepest stack use recorded by the tests of the firmwares beside `build`, or None."""
    deepest = None
    for record in glob.glob(os.path.join(build, "..", "*", web_device.STACK_RECORD)):
        with open(record, encoding="ascii") as stream:
            for line in stream:
                used = int(line.split()[0])
                deepest = used if deepest is None else max(deepest, used)
    return deepest


def measure(build, nm):
    """(rows, checks): rows are (part, bytes, how), in the table's order."""
    with open(os.path.join(build, "web-device.map"), encoding="utf-8") as stream:
        text = stream.read()
    origin, length = ram_region(text)
    names = ("__data_start__", "__bss_end__", "__stack_limit__", "__stack_top__")
    marks = web_device.map_symbols(text, names)
    if marks is None:
        raise RuntimeError("%s/web-device.map lacks one of %s" % (build, ", ".join(names)))
    counts = part_sizes(build, nm)

    heap = pools = lwip_rest = server = tags = reader = update = driver = application = data = 0
    pool_bytes = {}
    for section, size, source in measure_web_device.input_sections(text):
        kind = measure_web_device.kind_of(section)
        if kind not in (".data", ".bss") or size == 0:
            continue
        pool = re.match(r"\.bss\.memp_memory_(\w+)_base$", section)
        if kind == ".data":
            data += size
        elif section == ".bss.ram_heap":
            heap += size
        elif pool:
            pool_bytes[pool.group(1)] = size
            pools += size
        elif "liblwip.a" in source:
            lwip_rest += size
        elif section == ".bss.server" and "web_server.c" in source:
            server += size
        elif section == ".bss.file_tags" and "web_server.c" in source:
            tags += size
        elif section in (".bss.image", ".bss.site_image") and "web_server.c" in source:
            reader += size
        elif (section in UPDATE_SECTIONS and "web_server.c" in source) or "flash_sram.c" in source:
            update += size
        elif "liblan9118.a" in source:
            driver += size
        else:
            application += size

    rows = [("lwIP's heap (MEM_SIZE)", heap, "")]
    for name in sorted(pool_bytes, key=lambda n: -pool_bytes[n]):
        count = counts.get("pool_" + name, 0)
        how = "%d x %s" % (count, "{:,}".format((pool_bytes[name] - 3) // count)) if count else ""
        rows.append(("lwIP's pool %s (%s)" % (name, POOLS.get(name, name.lower())),
                     pool_bytes[name], how))
    rows.append(("lwIP's other state (pcb lists, ARP table, pools' heads)", lwip_rest, ""))
    connections = counts["connection_count"] * counts["connection_bytes"]
    waiting = counts["waiting_count"] * counts["waiting_bytes"]
    streams = counts.get("stream_count", 0) * counts.get("stream_bytes", 0)
    rows += [
        ("the server: its connections", connections,
         "%d x %s" % (counts["connection_count"], "{:,}".format(counts["connection_bytes"]))),
        ("the server: connections waiting for a slot", waiting,
         "%d x %s" % (counts["waiting_count"], "{:,}".format(counts["waiting_bytes"]))),
        ("the server: streams of events, each with its buffer", streams,
         "%d x %s" % (counts.get("stream_count", 0), "{:,}".format(counts.get("stream_bytes", 0)))),
        ("the server: the rest (the engine with its one buffer, the scratch, the listener)",
         server - connections - waiting - streams, ""),
        ("the server: the tables of per-file tags (WEB_DEVICE_FILES_MAX files, one a slot)", tags,
         "%d x 4" % (tags // 4)),
        ("**the server in all**", server + tags, ""),
        ("the reader (the image's handle)", reader, ""),
        ("the update (the slots' state, the receiver's, a FLASH page, each slot's image handle)",
         update, ""),
        ("the LAN9118 driver (a frame's buffer)", driver, ""),
        ("the application (the device's state, the command line)", application, ""),
        (".data", data, ""),
    ]
    padding = (marks["__bss_end__"] - marks["__data_start__"]) - (
        heap + pools + lwip_rest + server + tags + reader + update + driver + application + data)
    if padding:
        rows.append(("alignment between sections", padding, ""))
    reserved = marks["__stack_top__"] - marks["__stack_limit__"]
    deepest = deepest_stack(build)
    rows.append(("the stack, reserved", reserved,
                 "deepest use in the tests: %s" % ("{:,}".format(deepest) if deepest is not None
                                                   else "not measured")))
    rows.append(("free", marks["__stack_limit__"] - marks["__bss_end__"], ""))
    rows.append(("**RAM in all**", length, ""))

    used = marks["__bss_end__"] - origin + reserved
    checks = {"length": length, "used": used, "deepest": deepest, "reserved": reserved}
    return rows, checks


def number(value):
    return "{:,}".format(value)


def ram_name(length):
    """"4 MiB of RAM", "64 KiB of RAM"."""
    return "%d MiB of RAM" % (length >> 20) if length >= 1 << 20 and length % (1 << 20) == 0 \
        else "%s KiB of RAM" % number(length // 1024)


def print_table(names, measured):
    print("| part | " + " | ".join(names) + " |")
    print("|---|" + "---:|" * len(names))
    order = []
    for rows, _ in measured:
        order += [part for part, _, _ in rows if part not in order]
    for part in order:
        cells = []
        for rows, _ in measured:
            found = [(size, how) for name, size, how in rows if name == part]
            if not found:
                cells.append("")
                continue
            size, how = found[0]
            cell = ("%s = %s" % (how, number(size)) if how and " x " in how
                    else number(size) + (" (%s)" % how if how else ""))
            cells.append("**%s**" % cell if part.startswith("**") else cell)
        print("| %s | %s |" % (part, " | ".join(cells)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True, help="DIR or DIR:KIB")
    parser.add_argument("--nm", default="arm-none-eabi-nm")
    options = parser.parse_args()

    builds = []
    for argument in options.build:
        folder, _, kib = argument.partition(":")
        if not os.path.exists(os.path.join(folder, "web-device.map")):
            return web_device.skip_or_fail("%s holds no web-device.map" % folder)
        builds.append((folder, int(kib) * 1024 if kib else None))

    failures = []
    measured = []
    names = []
    for folder, limit in builds:
        rows, checks = measure(folder, options.nm)
        measured.append((rows, checks))
        names.append(ram_name(checks["length"]))
        if limit is not None and checks["length"] != limit:
            failures.append("%s: its RAM is %s bytes, not %s" % (folder, number(checks["length"]),
                                                                 number(limit)))
        if checks["used"] > checks["length"]:
            failures.append("%s: .data, .bss and the stack take %s bytes of its %s" % (
                folder, number(checks["used"]), number(checks["length"])))
        deepest = checks["deepest"]
        if deepest is not None and deepest * STACK_MARGIN > checks["reserved"]:
            failures.append("%s: the stack's deepest use, %s bytes, leaves less than its margin "
                            "(%d times) in the %s reserved" % (folder, number(deepest),
                                                               STACK_MARGIN,
                                                               number(checks["reserved"])))
    print_table(names, measured)
    return web_device.report(failures, "RAM by part: every build fits, with its stack's margin")


if __name__ == "__main__":
    sys.exit(main())
