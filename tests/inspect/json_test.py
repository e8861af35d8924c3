#!/usr/bin/env python3
"""`tarnvik-inspect list --json` and `size --json` read back by Python's json, against `list`.

    json_test.py --tarnvik PROGRAM --inspect PROGRAM

Packs a tree whose names hold bytes 0x80-0xFF (valid UTF-8 and not), control bytes, quotes and
backslashes, then checks that:
  - each document is UTF-8 that Python's json parses;
  - every entry of list --json gives its name's exact bytes: "name_hex" where the name is not valid
    UTF-8 (and only there), else "name" itself; "name" is always the bytes decoded with every
    ill-formed part replaced by U+FFFD, as Python decodes them;
  - the names, sizes and offsets are those of `list`, line by line, and the names those of the tree;
  - size --json has the folder totals, the ten largest files, the overhead and the total that
    follow from the listing and the image's length.
Exit status 0 when every check holds, 1 otherwise.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

# The tree's files: names as bytes, each with its size.
TREE = {
    b"plain.txt": 10,
    b"caf\xc3\xa9/men\xc3\xba.html": 300,        # valid UTF-8
    b"caf\xc3\xa9/\xf0\x9f\x98\x80.png": 45,     # four bytes
    b"latin1/\xe9t\xe9.txt": 7,                  # ISO 8859-1, not UTF-8
    b"latin1/\xff\xfe": 0,
    b"bad/cut\xe2\x82": 3,                       # a character cut short
    b"bad/surrogate\xed\xa0\x80": 2,
    b"quote\"back\\slash": 1,
    b"tab\tand\x7fdel": 5,
    b"deep/a/b/c/\x80\x81\x82": 64,
    b"deep/a/big.bin": 2000,
}


def run(command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)


def printable(name):
    """A name as `list` prints it: control bytes and backslashes escaped, every other byte raw."""
    out = bytearray()
    for byte in name:
        if byte == 0x5C:
            out += b"\\\\"
        elif byte < 0x20 or byte == 0x7F:
            out += b"\\x%02x" % byte
        else:
            out.append(byte)
    return bytes(out)


def is_utf8(raw):
    try:
        raw.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def exact_name(entry, failures):
    """The name's bytes from an object of a document, after checking "name" and "name_hex"."""
    raw = bytes.fromhex(entry["name_hex"]) if "name_hex" in entry else entry["name"].encode("utf-8")
    if ("name_hex" in entry) == is_utf8(raw):
        failures.append("name_hex %s for %r" % ("given" if "name_hex" in entry else "missing", raw))
    if entry["name"] != raw.decode("utf-8", "replace"):
        failures.append("name %r is not %r decoded" % (entry["name"], raw))
    return raw


def document(inspect, arguments, failures):
    result = run([inspect] + arguments)
    if result.returncode != 0 or result.stderr:
        failures.append("%s: status %d, %r" % (arguments, result.returncode, result.stderr))
        return None
    # Strict UTF-8, then JSON.
    return json.loads(result.stdout.decode("utf-8"))


def listing(inspect, image):
    """(size, offset, printed name) for every line of `list`."""
    lines = run([inspect, "list", image]).stdout.split(b"\n")[:-1]
    return [(int(line[0:10]), int(line[11:21]), line[23:]) for line in lines]


def check_list(inspect, image, failures):
    listed = document(inspect, ["list", "--json", image], failures)
    if listed is None:
        return None
    entries = []
    for entry in listed["files"]:
        entries.append((exact_name(entry, failures), entry["size"], entry["offset"]))
    lines = listing(inspect, image)
    if [(size, offset, printable(raw)) for raw, size, offset in entries] != lines:
        failures.append("list --json and list differ:\n%s\n%s" % (entries, lines))
    if sorted(raw for raw, _, _ in entries) != sorted(TREE):
        failures.append("the names are not the tree's: %s" % [raw for raw, _, _ in entries])
    if listed["size"] != os.path.getsize(image) or listed["offset"] != 0:
        failures.append("size %s, offset %s" % (listed["size"], listed["offset"]))
    return entries


def check_size(inspect, image, entries, failures):
    sized = document(inspect, ["size", "--json", image], failures)
    if sized is None:
        return
    folders = {b"": [0, 0]}
    for raw, size, _ in entries:
        parts = raw.split(b"/")
        for depth in range(1, len(parts)):
            folders.setdefault(b"/".join(parts[:depth]), [0, 0])
        for depth in range(0, len(parts)):
            total = folders[b"/".join(parts[:depth])]
            total[0] += size
            total[1] += 1
    # Each folder is given by its own name and the index of the folder it lies in, which stands
    # before it; its path is its parent's path and its name.
    paths = []
    for folder in sized["folders"]:
        name = exact_name(folder, failures)
        parent = folder["parent"]
        if parent is None:
            paths.append(name)
            depth = 0
        else:
            paths.append(paths[parent] + b"/" + name if paths[parent] else name)
            depth = sized["folders"][parent]["depth"] + 1
        if folder["depth"] != depth:
            failures.append("folder %s at depth %s, not %s" % (paths[-1], folder["depth"], depth))
    got = {path: [folder["bytes"], folder["files"]]
           for path, folder in zip(paths, sized["folders"])}
    if got != folders:
        failures.append("folders %s, not %s" % (got, folders))
    # The largest first, a tie in table order (the order of `list`).
    ranked = sorted(range(len(entries)), key=lambda i: (-entries[i][1], i))[:10]
    largest = [(exact_name(entry, failures), entry["bytes"]) for entry in sized["largest_files"]]
    if largest != [(entries[i][0], entries[i][1]) for i in ranked]:
        failures.append("largest files %s" % largest)
    names = sum(len(raw) + 1 for raw, _, _ in entries)
    overhead = {"header": 12, "entry_table": 12 * len(entries), "filename_area": names,
                "total": 12 + 12 * len(entries) + names}
    if sized["overhead"] != overhead:
        failures.append("overhead %s, not %s" % (sized["overhead"], overhead))
    contents = sum(size for _, size, _ in entries)
    if sized["total"] != os.path.getsize(image) or sized["total"] != overhead["total"] + contents:
        failures.append("total %s" % sized["total"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tarnvik", required=True)
    parser.add_argument("--inspect", required=True)
    options = parser.parse_args()
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        root = os.path.join(os.fsencode(scratch), b"tree")
        for name, size in TREE.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as file:
                file.write(bytes((i * 7) & 0xFF for i in range(size)))
        image = os.path.join(scratch, "tree.img")
        packed = run([options.tarnvik, root, os.fsencode(image)])
        if packed.returncode != 0:
            print("tarnvik failed: %r" % packed.stderr)
            return 1
        entries = check_list(options.inspect, image, failures)
        if entries is not None:
            check_size(options.inspect, image, entries, failures)
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        return 1
    print("json test: list --json and size --json agree with list for %d names" % len(TREE))
    return 0


if __name__ == "__main__":
    sys.exit(main())
