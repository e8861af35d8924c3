#!/usr/bin/env python3
"""Holds README.md's requirements to the packages that .ci/run installs, so that the two cannot drift.

    tests/readme/check_requirements.py [--readme PATH] [--ci PATH]

The packages of .ci/run are the words of its `install_missing` lines (a line that ends in a
backslash goes on in the next). README.md must then

  - name every one of them in its requirements table (the table under "## Requirements"; a
    package is a word in backticks in a row's last column),
  - name no package there that .ci/run does not install, so that no row promises what CI does not
    try, and
  - hold exactly one `apt-get install` line in its blocks, which lists exactly those packages.

Each package that is missing on one side is named with the side that has it, one line each, and
the check ends with status 1; with nothing missing it prints one line and ends with 0.
"""

import argparse
import os
import re
import sys

REPO_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE = re.compile(r"^[a-z0-9][a-z0-9+.-]+$")


def ci_packages(path):
    """Each package of the install_missing lines, with the number of the line that names it first."""
    with open(path, encoding="utf-8") as stream:
        lines = stream.read().split("\n")
    packages = {}
    index = 0
    while index < len(lines):
        number = index + 1
        command = lines[index]
        while command.endswith("\\") and index + 1 < len(lines):
            index += 1
            command = command[:-1] + " " + lines[index]
        index += 1
        words = command.split("#", 1)[0].split()
        if len(words) < 2 or words[0] != "install_missing" or words[1].startswith("("):
            continue  # not a call (the function's own definition is `install_missing() {`)
        for word in words[1:]:
            packages.setdefault(word, number)
    return packages


def readme_table_packages(lines):
    """The packages of the requirements table, each with its line number."""
    packages = {}
    in_section = False
    for number, line in enumerate(lines, 1):
        if line.startswith("## "):
            in_section = line.strip() == "## Requirements"
            continue
        if not in_section or not line.startswith("|"):
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        for word in re.findall(r"`([^`]*)`", cells[-1]):
            if PACKAGE.match(word):
                packages.setdefault(word, number)
    return packages


def readme_install_lines(lines):
    """The `apt-get install` lines inside fenced blocks, as (line number, packages)."""
    found = []
    in_block = False
    for number, line in enumerate(lines, 1):
        if line.startswith("```"):
            in_block = not in_block
            continue
        if in_block and re.search(r"\bapt-get\s+install\b", line):
            words = line.split("install", 1)[1].split()
            found.append((number, [word for word in words if not word.startswith("-")]))
    return found


def shown(path):
    """A path inside the repository as a path from its top, any other as given."""
    inside = os.path.relpath(path, REPO_DIR)
    return path if inside.startswith("..") else inside


def check(readme_path, ci_path):
    """The problems found, one line of text each."""
    readme_name = shown(readme_path)
    ci_name = shown(ci_path)
    with open(readme_path, encoding="utf-8") as stream:
        lines = stream.read().split("\n")
    installed = ci_packages(ci_path)
    table = readme_table_packages(lines)
    problems = []
    if not installed:
        problems.append("%s: no install_missing line found" % ci_name)
    if not table:
        problems.append("%s: no requirements table found under \"## Requirements\"" % readme_name)
    for package, line in sorted(installed.items()):
        if package not in table:
            problems.append("%s: %s is installed by %s (line %d) but missing from the "
                            "requirements table" % (readme_name, package, ci_name, line))
    for package, line in sorted(table.items()):
        if package not in installed:
            problems.append("%s:%d: %s is in the requirements table but %s does not install it"
                            % (readme_name, line, package, ci_name))
    install_lines = readme_install_lines(lines)
    if len(install_lines) != 1:
        problems.append("%s: %d apt-get install lines in blocks (at lines %s); there must be "
                        "exactly one" % (readme_name, len(install_lines),
                                         ", ".join(str(n) for n, _ in install_lines) or "none"))
    else:
        number, listed = install_lines[0]
        for package, line in sorted(installed.items()):
            if package not in listed:
                problems.append("%s:%d: the apt-get install line lacks %s, which %s installs "
                                "(line %d)" % (readme_name, number, package, ci_name, line))
        for package in sorted(set(listed) - set(installed)):
            problems.append("%s:%d: the apt-get install line lists %s, which %s does not install"
                            % (readme_name, number, package, ci_name))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--readme", default=os.path.join(REPO_DIR, "README.md"))
    parser.add_argument("--ci", default=os.path.join(REPO_DIR, ".ci", "run"))
    args = parser.parse_args()
    problems = check(os.path.abspath(args.readme), os.path.abspath(args.ci))
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("%s's requirements and %s's install lines name the same %d packages" % (
        shown(os.path.abspath(args.readme)), shown(os.path.abspath(args.ci)),
        len(ci_packages(args.ci))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
