#!/usr/bin/env python3
"""Checks that every relative link of README.md and of the pages of docs/ leads somewhere.

    tests/readme/check_links.py [PAGE ...]

A link `[text](target)` or a picture `![text](target)` whose target is not a web address must name
a file of the repository, relative to the page that holds it, and a `#anchor` after it (or alone,
for the page itself) must be the anchor of one of that page's headings, made as the usual Markdown
renderers make it: the heading's text in lower case, without its punctuation but `-` and `_`, with
every space a `-`. Links inside fenced blocks and inline code are no links. Each broken link is
named with its page and line, and the check ends with status 1; with none, it prints one line.
"""

import os
import re
import sys

REPO_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
INLINE_CODE = re.compile(r"`[^`]*`")


def prose_lines(path):
    """The page's lines outside fenced blocks, with their numbers."""
    with open(path, encoding="utf-8") as stream:
        lines = stream.read().split("\n")
    in_block = False
    for number, line in enumerate(lines, 1):
        if line.startswith("```"):
            in_block = not in_block
            continue
        if not in_block:
            yield number, line


def anchors(path):
    found = set()
    for _, line in prose_lines(path):
        heading = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if heading:
            text = heading.group(1).lower().replace("`", "")
            found.add(re.sub(r"[^a-z0-9 _-]", "", text).replace(" ", "-"))
    return found


def broken_links(path):
    page_dir = os.path.dirname(path)
    problems = []
    for number, line in prose_lines(path):
        for target in LINK.findall(INLINE_CODE.sub("", line)):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # a web address or another scheme
            file_part, _, anchor = target.partition("#")
            linked = os.path.normpath(os.path.join(page_dir, file_part)) if file_part else path
            where = "%s:%d" % (os.path.relpath(path, REPO_DIR), number)
            if not os.path.exists(linked):
                problems.append("%s: %s names no file of the repository" % (where, target))
            elif anchor and linked.endswith(".md") and anchor not in anchors(linked):
                problems.append("%s: %s names no heading of %s" % (
                    where, target, os.path.relpath(linked, REPO_DIR)))
    return problems


def main():
    pages = [os.path.abspath(page) for page in sys.argv[1:]]
    if not pages:
        docs_dir = os.path.join(REPO_DIR, "docs")
        pages = [os.path.join(REPO_DIR, "README.md")] + sorted(
            os.path.join(docs_dir, name) for name in os.listdir(docs_dir) if name.endswith(".md"))
    problems = [problem for page in pages for problem in broken_links(page)]
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("every relative link of %d pages leads to a file and heading that exist" % len(pages))
    return 0


if __name__ == "__main__":
    sys.exit(main())
