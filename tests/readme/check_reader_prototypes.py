#!/usr/bin/env python3
"""Checks that docs/reader.md's "Every function" block declares each public function of the C headers.

    tests/readme/check_reader_prototypes.py

The public functions are those that include/tarnvik/*.h declare with TARNVIK_API; the block is the
first C block under the heading "## Every function" of docs/reader.md. (That the prototypes there
are the headers' own, the docs' test shows: it compiles the block, which includes the headers.)
Each function missing from the block, or declared there but by no header, is named, one line each,
and the check ends with status 1; with none it prints one line and ends with 0.
"""

import glob
import os
import re
import sys

REPO_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DECLARED = re.compile(r"\b(tarnvik_[a-z0-9_]+)\s*\(")


def header_functions():
    names = set()
    for path in glob.glob(os.path.join(REPO_DIR, "include", "tarnvik", "*.h")):
        with open(path, encoding="utf-8") as stream:
            for line in stream:
                if line.startswith("TARNVIK_API "):
                    names.update(DECLARED.findall(line)[:1])
    return names


def documented_functions():
    with open(os.path.join(REPO_DIR, "docs", "reader.md"), encoding="utf-8") as stream:
        text = stream.read()
    section = re.search(r"^## Every function\n(.*?)^```c\n(.*?)^```", text, re.M | re.S)
    if not section:
        return None
    code = re.sub(r"/\*.*?\*/", "", section.group(2), flags=re.S)
    return set(DECLARED.findall(code))


def main():
    public = header_functions()
    documented = documented_functions()
    if documented is None:
        print("docs/reader.md: no C block under \"## Every function\"")
        return 1
    problems = ["docs/reader.md: %s, a public function, has no prototype in \"Every function\""
                % name for name in sorted(public - documented)]
    problems += ["docs/reader.md: \"Every function\" declares %s, which no header declares" % name
                 for name in sorted(documented - public)]
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("docs/reader.md gives the prototype of each of the %d public functions" % len(public))
    return 0


if __name__ == "__main__":
    sys.exit(main())
