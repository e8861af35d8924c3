#!/usr/bin/env python3
"""Runs every block of README.md and of the pages of docs/ as written, twice, in a temporary copy.

    tests/readme/run_readme_blocks.py [--keep] [--keep-going] [PAGE ...]

The copy holds the files that `git ls-files` lists, as they are in the work tree. The pages are read
in this order: README.md first, then the pages of docs/ named in DOCS_ORDER below, in that order,
then every other docs/*.md page by name (PAGE arguments replace the whole list, in the order given).
Every fenced block of each page is handled by its language, in the order in which the blocks stand,
each from the copy's top folder, so that a block may use what an earlier one made, on its own page
or on an earlier page. The README's first command, which builds the tool, is run this way too: it
is what makes the tool the later blocks use.

Once every block has run, the copy must hold no file (and no empty folder) that neither
`git ls-files` nor the repository's .gitignore accounts for: a block writes its outputs under
build/, or removes them. Then every block runs a second time, in the same copy, and must pass
again: a reader can follow the pages twice in one checkout.

    sh, bash, shell  run by `bash -e`, one shell per block; the block fails when a command fails
    console          a terminal transcript: a line that begins with "$ " is a command, the lines
                     up to the next one are what it prints on standard output and standard error
                     together. The commands run one after another in one shell, on a terminal (so
                     that the output interleaves as a user sees it), and the transcript they give
                     must equal the block line for line. A failing command does not end the block;
                     where the exit status matters, the block shows it (`$ echo $?`).
    cpp, c++         compiled: c++ -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I include
    c                compiled: cc -std=c99 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I include
    cmake            the CMakeLists.txt of a small project (after `cmake_minimum_required` and
                     `project` lines unless it has its own), configured with CMAKE_PREFIX_PATH set to
                     the copy's `build/stage` folder (where the README's Install section installs
                     the package) and built; every source file it names is made as a stub, which
                     includes the reader's header (<tarnvik/image_reader.h> in C,
                     <tarnvik/image_reader.hpp> in C++) when the snippet links a tarnvik target,
                     and the one named main.* (else the first named) holds `main`; every folder
                     named after DIRECTORY (of tarnvik_add_image) is made with an index.html
    text             not run: text that is no command (a layout, a sketch)

A block with no language, or another one, fails the test: every block must say what it is.

The marker convention, which every change to the pages keeps true:

    <!-- readme-test: skip: REASON -->

on the line just before a block (blank lines between are allowed) leaves that block out. It is
for what cannot run as written in a test: the test suite itself, the full benchmark (many minutes),
an install as root, a command that never ends. Give the reason; everything else runs.
"""

import argparse
import difflib
import errno
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

REPO_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BLOCK_TIMEOUT_SECONDS = 900
SKIP_MARKER = re.compile(r"^<!--\s*readme-test:\s*skip:\s*(\S.*?)\s*-->$")
FENCE = re.compile(r"^(`{3,})\s*([^`\s]*)\s*$")
SHELL_LANGUAGES = {"sh", "bash", "shell"}
KNOWN_LANGUAGES = SHELL_LANGUAGES | {"console", "cpp", "c++", "c", "cmake", "text"}
WARNINGS = ["-Wall", "-Wextra", "-Wpedantic", "-Werror"]
# The pages of docs/ in the order a reader meets them: the tool, its image, the firmware side, the
# host side, then the package, the benchmark and the internals. A block may use what a block of an
# earlier page made (the packed site.img, build/flash.bin, the package installed in build/stage).
DOCS_ORDER = ["tool.md", "image-format.md", "firmware.md", "reader.md", "cmake.md", "inspect.md",
              "http-server.md", "web-device.md", "packaging.md", "benchmark.md", "internals.md"]


class Block:
    def __init__(self, line, language, text, skip_reason):
        self.line = line  # of the opening fence, counted from 1
        self.language = language
        self.text = text
        self.skip_reason = skip_reason


class BlockFailure(Exception):
    def __init__(self, what, output):
        super().__init__(what)
        self.what = what
        self.output = output


def read_blocks(path):
    """The fenced blocks of a Markdown file, each with the skip reason of a marker before it."""
    with open(path, encoding="utf-8") as stream:
        lines = stream.read().split("\n")
    blocks = []
    pending_skip = None
    index = 0
    while index < len(lines):
        line = lines[index]
        marker = SKIP_MARKER.match(line.strip())
        fence = FENCE.match(line)
        if marker:
            pending_skip = marker.group(1)
        elif fence:
            start = index
            ticks = fence.group(1)
            body = []
            index += 1
            while index < len(lines) and lines[index].rstrip() != ticks:
                body.append(lines[index])
                index += 1
            if index == len(lines):
                sys.exit("%s:%d: a block that is never closed" % (path, start + 1))
            blocks.append(Block(start + 1, fence.group(2), "\n".join(body) + "\n", pending_skip))
            pending_skip = None
        elif line.strip() and pending_skip is not None:
            sys.exit("%s:%d: a skip marker must stand just before its block" % (path, index))
        index += 1
    return blocks


def copy_repository(destination):
    """Copies every file that git tracks, as it is in the work tree, into destination."""
    for name in sorted(tracked_files()):
        source = os.path.join(REPO_DIR, name)
        if not os.path.lexists(source):
            continue  # removed in the work tree, not yet in the index
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)


def run_shell(block, work_dir):
    script = os.path.join(work_dir, "build", "readme-block.sh")
    os.makedirs(os.path.dirname(script), exist_ok=True)
    with open(script, "w") as stream:
        stream.write(block.text)
    try:
        result = subprocess.run(["bash", "-e", script], cwd=work_dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=BLOCK_TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired as timeout:
        raise BlockFailure("did not end within %d s" % BLOCK_TIMEOUT_SECONDS,
                           (timeout.stdout or b"").decode("utf-8", "replace"))
    output = result.stdout.decode("utf-8", "replace")
    if result.returncode != 0:
        raise BlockFailure("exit status %d" % result.returncode, output)


def transcript_script(text):
    """A shell script that prints each command of a console block as "$ COMMAND" and runs it. The
    exit status of each command is kept across the printing of the next prompt, so that `echo $?`
    shows the status of the command before it, as in a terminal."""
    lines = ["readme_status() { return \"$1\"; }", "readme_last=0"]
    for line in text.rstrip("\n").split("\n"):
        if line.startswith("$ "):
            lines.append("printf '%%s\\n' %s" % shell_quote(line))
            lines.append("readme_status \"$readme_last\"")
            lines.append(line[2:])
            lines.append("readme_last=$?")
    if len(lines) == 2:
        raise BlockFailure("a console block without a \"$ \" command line", "")
    return "\n".join(lines) + "\n"


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


# The colour and style sequences that a program may print on a terminal (CMake's messages do): a
# terminal shows them as no text, so they are no part of a transcript.
TERMINAL_CONTROL = re.compile("\x1b\\[[0-9;?]*[A-Za-z]")


def run_on_terminal(argv, cwd):
    """Runs argv with standard output and standard error on one pseudo-terminal, as in a terminal
    window, and returns the text it printed, with the terminal's CR LF turned back into LF."""
    master, slave = pty.openpty()
    try:
        process = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=slave,
                                   stderr=slave, start_new_session=True)
    finally:
        os.close(slave)
    chunks = []
    deadline = time.monotonic() + BLOCK_TIMEOUT_SECONDS
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                process.kill()
                process.wait()
                raise BlockFailure("did not end within %d s" % BLOCK_TIMEOUT_SECONDS,
                                   b"".join(chunks).decode("utf-8", "replace"))
            ready, _, _ = select.select([master], [], [], min(left, 1.0))
            if not ready:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError as error:
                if error.errno == errno.EIO:  # every writer has closed the terminal
                    break
                raise
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(master)
    process.wait()
    text = b"".join(chunks).decode("utf-8", "replace").replace("\r\n", "\n")
    return TERMINAL_CONTROL.sub("", text)


def run_console(block, work_dir):
    script = os.path.join(work_dir, "build", "readme-block.sh")
    os.makedirs(os.path.dirname(script), exist_ok=True)
    with open(script, "w") as stream:
        stream.write(transcript_script(block.text))
    output = run_on_terminal(["bash", script], work_dir)
    if output != block.text:
        difference = "".join(difflib.unified_diff(
            block.text.splitlines(True), output.splitlines(True), "the block", "what it printed"))
        raise BlockFailure("the transcript differs from what the commands print", difference)


def run_compile(block, work_dir):
    if block.language == "c":
        compiler = os.environ.get("CC") or "cc"
        argv = [compiler, "-std=c99"]
        suffix = ".c"
    else:
        compiler = os.environ.get("CXX") or "c++"
        argv = [compiler, "-std=c++17"]
        suffix = ".cpp"
    source = os.path.join(work_dir, "build", "readme-snippet" + suffix)
    os.makedirs(os.path.dirname(source), exist_ok=True)
    with open(source, "w") as stream:
        stream.write(block.text)
    result = subprocess.run(argv + WARNINGS + ["-fsyntax-only", "-I", "include", source],
                            cwd=work_dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise BlockFailure("does not compile", result.stdout.decode("utf-8", "replace"))


SOURCE_NAME = re.compile(r"[\w./-]+\.(?:c|cc|cpp|cxx)\b")
FOLDER_NAME = re.compile(r"\bDIRECTORY\s+([\w.-]+)")


def run_cmake(block, work_dir):
    project = os.path.join(work_dir, "build", "readme-cmake-%d" % block.line)
    shutil.rmtree(project, ignore_errors=True)
    os.makedirs(project)
    text = block.text
    if not re.search(r"^\s*project\s*\(", text, re.MULTILINE | re.IGNORECASE):
        text = "cmake_minimum_required(VERSION 3.25)\nproject(readme_snippet LANGUAGES C CXX)\n" + text
    with open(os.path.join(project, "CMakeLists.txt"), "w") as stream:
        stream.write(text)
    sources = list(dict.fromkeys(SOURCE_NAME.findall(block.text)))  # in the order named
    with_main = next((name for name in sources if os.path.basename(name).startswith("main.")),
                     sources[0] if sources else None)
    for name in sources:
        path = os.path.join(project, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        header = "image_reader.h" if name.endswith(".c") else "image_reader.hpp"
        with open(path, "w") as stream:
            if "tarnvik::" in block.text:
                stream.write("#include <tarnvik/%s>\n" % header)
            stream.write("int main(void) { return 0; }\n" if name == with_main
                         else "typedef int readme_stub_unit;\n")
    for folder in FOLDER_NAME.findall(block.text):
        os.makedirs(os.path.join(project, folder), exist_ok=True)
        with open(os.path.join(project, folder, "index.html"), "w") as stream:
            stream.write("<!doctype html><title>stub</title>\n")
    steps = [["cmake", "-S", project, "-B", os.path.join(project, "build"), "-G", "Ninja",
              "-DCMAKE_PREFIX_PATH=" + os.path.join(work_dir, "build", "stage")],
             ["cmake", "--build", os.path.join(project, "build")]]
    output = ""
    for step in steps:
        result = subprocess.run(step, cwd=work_dir, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        output += result.stdout.decode("utf-8", "replace")
        if result.returncode != 0:
            raise BlockFailure("%s failed" % " ".join(step[:2]), output)


def default_pages():
    """README.md, then the pages of docs/ in DOCS_ORDER, then the other pages of docs/ by name."""
    docs_dir = os.path.join(REPO_DIR, "docs")
    present = sorted(name for name in os.listdir(docs_dir) if name.endswith(".md"))
    ordered = [name for name in DOCS_ORDER if name in present]
    ordered += [name for name in present if name not in ordered]
    return [os.path.join(REPO_DIR, "README.md")] + [os.path.join(docs_dir, n) for n in ordered]


def tracked_files():
    listing = subprocess.run(["git", "-C", REPO_DIR, "ls-files", "-z"], check=True,
                             capture_output=True).stdout
    return set(name for name in listing.decode("utf-8", "surrogateescape").split("\0") if name)


def unaccounted_files(work_dir, tracked):
    """The files (and empty folders, named with a trailing "/") of the copy that are neither
    tracked nor ignored by the repository's .gitignore."""
    candidates = []
    for folder, folders, files in os.walk(work_dir):
        relative = os.path.relpath(folder, work_dir)
        prefix = "" if relative == "." else relative + "/"
        for name in files:
            if prefix + name not in tracked:
                candidates.append(prefix + name)
        for name in folders:
            if os.path.islink(os.path.join(folder, name)) and prefix + name not in tracked:
                candidates.append(prefix + name)
        if not folders and not files and prefix:
            candidates.append(prefix)
    if not candidates:
        return []
    # --no-index: the patterns alone decide, whatever the repository's index holds.
    result = subprocess.run(["git", "-C", REPO_DIR, "check-ignore", "--no-index", "-z", "--stdin"],
                            input="\0".join(candidates).encode("utf-8", "surrogateescape") + b"\0",
                            capture_output=True)
    if result.returncode not in (0, 1):
        raise RuntimeError("git check-ignore failed: " + result.stderr.decode("utf-8", "replace"))
    ignored = set(result.stdout.decode("utf-8", "surrogateescape").split("\0"))
    return sorted(path for path in candidates if path not in ignored)


def run_pass(pages, work_dir, args, number, counts):
    """Runs every block of the pages once; returns the number of blocks that failed."""
    runners = {"console": run_console, "cpp": run_compile, "c++": run_compile, "c": run_compile,
               "cmake": run_cmake}
    failed = 0
    for page_name, blocks in pages:
        for block in blocks:
            label = "%d %s:%d %s" % (number, page_name, block.line, block.language)
            if block.skip_reason is not None:
                counts["skipped"] += 1
                print("%-32s skipped: %s" % (label, block.skip_reason))
                continue
            if block.language == "text":
                counts["text"] += 1
                continue
            runner = run_shell if block.language in SHELL_LANGUAGES else runners[block.language]
            block_started = time.monotonic()
            try:
                runner(block, work_dir)
            except BlockFailure as failure:
                failed += 1
                print("%-32s FAILED: %s" % (label, failure.what))
                print("---- the block ----")
                sys.stdout.write(block.text)
                print("---- its output ----")
                sys.stdout.write(failure.output if failure.output.endswith("\n") or
                                 not failure.output else failure.output + "\n")
                print("----")
                if not args.keep_going:
                    return failed
                continue
            counts["run"] += 1
            print("%-32s ok (%.1f s)" % (label, time.monotonic() - block_started))
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("pages", nargs="*", metavar="PAGE",
                        help="the pages to run, in order (default: README.md, then docs/)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary copy")
    parser.add_argument("--keep-going", action="store_true",
                        help="run the blocks after a failed one too (they may depend on it)")
    args = parser.parse_args()

    started = time.monotonic()
    paths = [os.path.abspath(page) for page in args.pages] or default_pages()
    pages = []
    unknown = 0
    for path in paths:
        page_name = os.path.relpath(path, REPO_DIR)
        blocks = read_blocks(path)
        for block in blocks:
            if block.language not in KNOWN_LANGUAGES:
                unknown += 1
                print("%s:%d: a block of language %r; say which it is (%s)" % (
                    page_name, block.line, block.language, ", ".join(sorted(KNOWN_LANGUAGES))))
        pages.append((page_name, blocks))
    if unknown:
        return 1

    work_dir = tempfile.mkdtemp(prefix="tarnvik-readme-")
    copy_repository(work_dir)
    failed = 0
    counts = {"run": 0, "skipped": 0, "text": 0}
    try:
        failed = run_pass(pages, work_dir, args, 1, counts)
        if not failed:
            left = unaccounted_files(work_dir, tracked_files())
            if left:
                failed += 1
                print("after the blocks ran, the copy holds what neither git nor .gitignore "
                      "accounts for (write it under build/, or remove it in the block):")
                for path in left:
                    print("  " + path)
        if not failed or args.keep_going:
            failed += run_pass(pages, work_dir, args, 2, counts)
    finally:
        if args.keep:
            print("the copy is kept in %s" % work_dir)
        else:
            shutil.rmtree(work_dir, ignore_errors=True)
    print("blocks of %d pages, run twice: %d runs, %d failed, %d skipped by marker, %d text; "
          "%.1f s" % (len(pages), counts["run"], failed, counts["skipped"], counts["text"],
                      time.monotonic() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
