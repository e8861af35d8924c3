#!/usr/bin/env python3
"""Holds README.md's requirements to scripts/setup, which installs them, and .ci/run to both.

    tests/readme/check_requirements.py [--readme PATH] [--setup PATH] [--ci PATH]

The requirements table of README.md (the table under "## Requirements"; a package is a word in
backticks in a row's last column) is the reference, and scripts/setup, which the README's two
commands and .ci/run install with, holds one line of packages for each of its rows (its `rows=(`
list). The check requires

  - the table's rows and the script's lines to be as many, and each row to name exactly the
    packages of its line (the first row, the tools', is what `scripts/setup tool` installs),
  - .ci/run to install through the script (`scripts/setup all`), and each package that its
    `install_missing` lines name (a line that ends in a backslash goes on in the next) to be one of
    the table's, so that no block of CI needs what the README does not name.

Each difference is named, one line each, and the check ends with status 1; with none it prints one
line and ends with 0.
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


def setup_rows(path):
    """The package lines of scripts/setup's `rows=(` list, as (line number, packages)."""
    with open(path, encoding="utf-8") as stream:
        lines = stream.read().split("\n")
    rows = []
    inside = False
    for number, line in enumerate(lines, 1):
        text = line.split("#", 1)[0].strip()
        if text == "rows=(":
            inside = True
        elif inside and text == ")":
            break
        elif inside and text:
            rows.append((number, text.strip('"').split()))
    return rows


def readme_table_rows(lines):
    """The rows of the requirements table, as (line number, packages)."""
    rows = []
    in_section = False
    for number, line in enumerate(lines, 1):
        if line.startswith("## "):
            in_section = line.strip() == "## Requirements"
            continue
        if not in_section or not line.startswith("|"):
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        packages = [word for word in re.findall(r"`([^`]*)`", cells[-1]) if PACKAGE.match(word)]
        if packages:
            rows.append((number, packages))
    return rows


def shown(path):
    """A path inside the repository as a path from its top, any other as given."""
    inside = os.path.relpath(path, REPO_DIR)
    return path if inside.startswith("..") else inside


def check(readme_path, setup_path, ci_path):
    """The problems found, one line of text each."""
    readme_name, setup_name, ci_name = shown(readme_path), shown(setup_path), shown(ci_path)
    with open(readme_path, encoding="utf-8") as stream:
        lines = stream.read().split("\n")
    table = readme_table_rows(lines)
    script = setup_rows(setup_path)
    problems = []
    if not table:
        problems.append("%s: no requirements table found under \"## Requirements\"" % readme_name)
    if not script:
        problems.append("%s: no rows=( list of packages found" % setup_name)
    if len(table) != len(script):
        problems.append("%s: %d rows of packages in the requirements table, but %s has %d lines "
                        "in its rows=( list" % (readme_name, len(table), setup_name, len(script)))
    for (table_line, listed), (setup_line, installed) in zip(table, script):
        for package in sorted(set(installed) - set(listed)):
            problems.append("%s:%d: this row lacks %s, which %s installs for it (line %d)"
                            % (readme_name, table_line, package, setup_name, setup_line))
        for package in sorted(set(listed) - set(installed)):
            problems.append("%s:%d: this row names %s, which %s does not install (line %d)"
                            % (readme_name, table_line, package, setup_name, setup_line))
    with open(ci_path, encoding="utf-8") as stream:
        if not re.search(r"^\s*scripts/setup all\b", stream.read(), re.MULTILINE):
            problems.append("%s: installs without scripts/setup all" % ci_name)
    named = set(package for _, row in table for package in row)
    for package, line in sorted(ci_packages(ci_path).items()):
        if package not in named:
            problems.append("%s:%d: %s is not in %s's requirements table"
                            % (ci_name, line, package, readme_name))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--readme", default=os.path.join(REPO_DIR, "README.md"))
    parser.add_argument("--setup", default=os.path.join(REPO_DIR, "scripts", "setup"))
    parser.add_argument("--ci", default=os.path.join(REPO_DIR, ".ci", "run"))
    args = parser.parse_args()
    problems = check(os.path.abspath(args.readme), os.path.abspath(args.setup),
                     os.path.abspath(args.ci))
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("%s's requirements table and %s name the same %d packages, and %s installs "
          "through it" % (shown(os.path.abspath(args.readme)), shown(os.path.abspath(args.setup)),
                          sum(len(row) for _, row in setup_rows(args.setup)),
                          shown(os.path.abspath(args.ci))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
