#!/usr/bin/env python3
"""Times tarnvik beside the floor program and the packers a user might pick instead.

    bench/bench.py [--trees DIR] [--tool PATH]            side by side on web, many, big, deep
    bench/bench.py [--trees DIR] [--tool PATH] --scale    cost per file as `many` grows
    bench/bench.py --quick                                tiny trees, few runs (a smoke test)
    bench/bench.py [--tool PATH] [--inspect PATH] --search  tarnvik-inspect --offset auto

The trees are made deterministically (fixed seed, fixed mtimes, the same bytes on every machine)
under DIR, or under a temporary folder that is removed afterwards; a DIR given is kept and reused
by later runs. Every command runs once as a warm-up, then the commands take turns, a different one
first in each round, each run writing to a fresh output path whose predecessor was removed, and the
tree read once, untimed, before each run, so that every run starts from a warm page cache. Ratios
are the medians of the per-round ratios; peak memory comes from `/usr/bin/time -f %M`.

After the timed rounds, one more run of tarnvik (and of the baseline) on each tree is counted with
`strace -c -f` when strace is installed: the system calls in all, per file and of each main kind.

The first line of the report names the commit each binary was built from (`git rev-parse --short
HEAD` of its source tree). Each target is printed with its figure and whether it was met; the quick
trees are too small for that to mean anything, so quick mode prints no verdicts.

Peers: `tar -cf`, and `genromfs` and `mksquashfs` when they are installed. Only the Python standard
library, a C++ compiler (for bench/floor.cpp) and the peers are used.
"""

import argparse
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)

SEED = 0x7A3E5C91
MTIME = 1577836800  # 2020-01-01 00:00:00 UTC, on every file and folder
TREE_VERSION = "1"  # bump when a generator changes, so that stale trees are made again
MIB = 1024 * 1024

# The targets: tarnvik's time over the floor's and over tar's, per tree.
TARGETS = {
    "web": {"floor": 1.15, "tar": 0.80},
    "many": {"floor": 1.15, "tar": 0.80},
    "deep": {"floor": 1.15, "tar": 0.80},
    "big": {"floor": 1.15, "tar": 0.80},
}
PEAK_ABOVE_LARGEST_FILE_AND_TABLES_MIB = 4.0
# The system calls of one run on deep, as `strace -c` counts them: no allocator call per folder, no
# fcntl per listing, and the calls per file (a status query before and after each file's read).
DEEP_CALL_TARGETS = {"brk": 20, "fcntl": 10}
DEEP_CALLS_PER_FILE_TARGET = 8.5
SHOWN_SYSCALLS = ["newfstatat", "openat", "close", "read", "getdents64", "fcntl", "brk", "write"]
STDOUT_TO_FILE_TARGET = 1.10
SLOW_SECONDS = 5.0
SCALING_TARGET = 1.30


# ----------------------------------------------------------------------------------------------
# Deterministic trees


class Rng:
    """splitmix64: the same numbers from the same seed on every machine and Python version."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFFFFFFFFFF

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & 0xFFFFFFFFFFFFFFFF
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & 0xFFFFFFFFFFFFFFFF
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def unit(self):
        return (self.next() >> 11) / float(1 << 53)


class Contents:
    """File bytes: slices of one pseudo-random pool, so that no tree compresses unusually well."""

    POOL_SIZE = 4 * MIB

    def __init__(self):
        self.pool = hashlib.shake_256(b"tarnvik bench %d" % SEED).digest(self.POOL_SIZE)

    def small(self, rng, size):
        start = rng.below(self.POOL_SIZE - size + 1)
        return self.pool[start : start + size]

    def large(self, index, size):
        shift = (index * 4099) % self.POOL_SIZE
        rotated = self.pool[shift:] + self.pool[:shift]
        whole, rest = divmod(size, self.POOL_SIZE)
        return rotated * whole + rotated[:rest]


def write_file(path, data):
    with open(path, "wb") as stream:
        stream.write(data)
    os.utime(path, (MTIME, MTIME))


def fix_folder_mtimes(root):
    for folder, _, _ in os.walk(root, topdown=False):
        os.utime(folder, (MTIME, MTIME))


def make_web(root, contents, scale=1.0):
    """A web site: about 300 files of 200 B to 200 KB, most of them small, 4 levels of folders."""
    rng = Rng(SEED ^ 0x1)
    folders = [""]
    for first in range(5):
        top = "section%d" % first
        folders.append(top)
        for second in range(3):
            middle = "%s/part%d" % (top, second)
            folders.append(middle)
            for third in range(2):
                folders.append("%s/page%d" % (middle, third))
    for folder in folders[1:]:
        os.makedirs(os.path.join(root, folder))
    extensions = ["html", "css", "js", "png", "jpg", "svg", "json", "woff2"]
    for index in range(max(1, int(300 * scale))):
        folder = folders[rng.below(len(folders))]
        name = "asset%03d.%s" % (index, extensions[rng.below(len(extensions))])
        size = 200 + int(199800 * rng.unit() ** 3.3)
        write_file(os.path.join(root, folder, name), contents.small(rng, size))


def make_many(root, contents, file_count):
    """Small files, 0 to 4 KB, about 20 per folder, in folders up to 6 deep."""
    rng = Rng(SEED ^ 0x2)
    folders = [("", 0)]
    for index in range(max(1, file_count // 20)):
        parent, depth = _pick_shallow_folder(rng, folders)
        path = "%s/dir%04d" % (parent, index) if parent else "dir%04d" % index
        os.makedirs(os.path.join(root, path))
        folders.append((path, depth + 1))
    for index in range(file_count):
        folder = folders[rng.below(len(folders))][0]
        write_file(os.path.join(root, folder, "file%06d.dat" % index),
                   contents.small(rng, rng.below(4097)))


def _pick_shallow_folder(rng, folders):
    # Drawing until a folder less than 6 deep turns up picks uniformly among those folders, without
    # building their list for every new folder.
    while True:
        folder = folders[rng.below(len(folders))]
        if folder[1] < 6:
            return folder


def make_big(root, contents, size=64 * MIB, count=8):
    """A few large files: 8 of 64 MiB."""
    for index in range(count):
        write_file(os.path.join(root, "image%d.bin" % index), contents.large(index, size))


def make_deep(root, contents, depth=200):
    """200 folders nested one inside the other, 5 files in each."""
    rng = Rng(SEED ^ 0x4)
    folder = root
    for _ in range(depth):
        folder = os.path.join(folder, "d")
        os.mkdir(folder)
        for index in range(5):
            write_file(os.path.join(folder, "f%d" % index), contents.small(rng, rng.below(4097)))


def tree_makers(quick):
    if quick:
        return {
            "web": lambda root, c: make_web(root, c, scale=0.1),
            "many": lambda root, c: make_many(root, c, 500),
            "big": lambda root, c: make_big(root, c, size=MIB, count=2),
            "deep": lambda root, c: make_deep(root, c, depth=20),
        }
    return {
        "web": make_web,
        "many": lambda root, c: make_many(root, c, 50000),
        "big": make_big,
        "deep": make_deep,
    }


def ensure_tree(trees_dir, name, maker, contents_cache):
    """Makes the tree `name` under trees_dir unless a complete one of this version is there."""
    root = os.path.join(trees_dir, name)
    stamp = os.path.join(trees_dir, ".%s.done" % name)
    if os.path.isdir(root) and os.path.exists(stamp):
        with open(stamp) as stream:
            if stream.read().strip() == TREE_VERSION:
                return root
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    started = time.monotonic()
    if not contents_cache:
        contents_cache.append(Contents())
    maker(root, contents_cache[0])
    fix_folder_mtimes(root)
    with open(stamp, "w") as stream:
        stream.write(TREE_VERSION + "\n")
    print("made tree %s in %.1f s" % (name, time.monotonic() - started), file=sys.stderr)
    return root


def warm_tree(root, buffer=bytearray(1 << 20)):
    """Reads every file of the tree once, so that the run that follows starts from a warm page
    cache even on a machine that pages out memory it has seen unused for a while."""
    view = memoryview(buffer)
    for folder, _, names in os.walk(root):
        for name in names:
            try:
                descriptor = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NONBLOCK)
            except OSError:
                continue
            try:
                while os.readv(descriptor, [view]) == len(view):
                    pass
            except OSError:
                pass
            finally:
                os.close(descriptor)


def tree_stats(root):
    """Files, their bytes, the largest file, and the bytes of the tables the tool must hold: the
    header, 12 bytes of entry per file and every file's name with a NUL."""
    files = 0
    total = 0
    largest = 0
    name_bytes = 0
    for folder, _, names in os.walk(root):
        prefix = len(os.fsencode(os.path.relpath(folder, root))) + 1 if folder != root else 0
        for name in names:
            size = os.stat(os.path.join(folder, name)).st_size
            files += 1
            total += size
            largest = max(largest, size)
            name_bytes += prefix + len(os.fsencode(name)) + 1
    return files, total, largest, 12 + 12 * files + name_bytes


# ----------------------------------------------------------------------------------------------
# Commands


class Command:
    """One way to pack a tree: its name, how to call it, and where its standard output goes."""

    def __init__(self, name, argv_for, stdout_to_file=False):
        self.name = name
        self.argv_for = argv_for  # (tree, output) -> argument vector
        self.stdout_to_file = stdout_to_file


def build_floor(work_dir):
    """Compiles bench/floor.cpp into work_dir; a plain compile line, no build system needed."""
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not compiler:
        sys.exit("bench: no C++ compiler found for bench/floor.cpp (set CXX)")
    binary = os.path.join(work_dir, "floor")
    subprocess.run([compiler, "-std=c++17", "-O2", "-Wall", "-Wextra", "-Wpedantic", "-o", binary,
                    os.path.join(BENCH_DIR, "floor.cpp")], check=True)
    return binary


def find_tool(tool):
    if tool:
        return os.path.abspath(tool)
    for candidate in ("build/default/tarnvik", "build/tool/tarnvik", "build/ci-gcc/tarnvik",
                      "build/ci-clang/tarnvik"):
        path = os.path.join(REPO_DIR, candidate)
        if os.access(path, os.X_OK):
            return path
    sys.exit("bench: no tarnvik binary found; build it first (cmake --preset tool && cmake --build"
             " --preset tool) or pass --tool")


def source_commit(binary):
    """The commit a binary was built from, as `git rev-parse --short HEAD` of its source tree gives
    it, with "-dirty" when tracked files differ from that commit; "unknown" when it cannot be told.
    The source tree is the one that the CMake cache of the binary's build folder names, or else the
    git work tree the binary lies in. A binary built from a plain copy of the source, with no .git,
    has no commit to tell."""
    source = None
    folder = os.path.dirname(binary)
    while source is None:
        cache = os.path.join(folder, "CMakeCache.txt")
        if os.path.isfile(cache):
            with open(cache, errors="replace") as stream:
                for line in stream:
                    if line.startswith("CMAKE_HOME_DIRECTORY:"):
                        source = line.split("=", 1)[1].strip()
                        break
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    if source is None:
        source = os.path.dirname(binary)

    def git(*arguments):
        try:
            return subprocess.run(["git", "-C", source] + list(arguments), capture_output=True,
                                  text=True, check=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            return None

    commit = git("rev-parse", "--short", "HEAD")
    if not commit:
        return "unknown"
    return commit + ("-dirty" if git("status", "--porcelain", "--untracked-files=no") else "")


def make_commands(tool, floor, peers, baseline=None):
    commands = [
        Command("tarnvik", lambda tree, out: [tool, tree, out]),
        Command("floor", lambda tree, out: [floor, tree, out]),
        Command("floor-by-path", lambda tree, out: [floor, "--by-path", tree, out]),
        Command("tar", lambda tree, out: ["tar", "-cf", out, "-C", tree, "."]),
    ]
    if baseline:
        commands.append(Command("baseline", lambda tree, out: [baseline, tree, out]))
    if "genromfs" in peers:
        commands.append(Command("genromfs", lambda tree, out: ["genromfs", "-f", out, "-d", tree]))
    if "mksquashfs" in peers:
        commands.append(Command("mksquashfs", lambda tree, out: [
            "mksquashfs", tree, out, "-noappend", "-no-progress", "-quiet"]))
    return commands


def installed_peers(wanted):
    return [peer for peer in wanted if shutil.which(peer)]


class Runner:
    """Runs commands with fresh output paths and measures their wall time. The previous run's
    output, whatever command made it, is removed just before the next run starts: every run then
    meets the same page cache, with no earlier output left dirty for the kernel to write back, and
    the memory that output held is free for this run's own output at once, before a virtual
    machine's host may have taken it back."""

    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.serial = 0
        self.previous = []  # the files of the last run

    def remove_previous(self):
        for path in self.previous:
            if os.path.exists(path):
                os.remove(path)
        self.previous = []

    def _fresh_paths(self, command):
        self.remove_previous()
        self.serial += 1
        output = os.path.join(self.out_dir, "%s-%d.out" % (command.name, self.serial))
        stdout = os.path.join(self.out_dir, "%s-%d.stdout" % (command.name, self.serial))
        self.previous = [output, stdout]
        return output, stdout

    def run(self, command, tree, prefix=()):
        """Runs once; returns the wall time in seconds and the peak resident memory in KiB that the
        kernel accounted to the child. A failed run ends the benchmark."""
        output, stdout_path = self._fresh_paths(command)
        argv = list(prefix) + command.argv_for(tree, output)
        stderr_path = os.path.join(self.out_dir, "stderr.txt")
        stdout_fd = os.open(stdout_path if command.stdout_to_file else os.devnull,
                            os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        stderr_fd = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        actions = [(os.POSIX_SPAWN_DUP2, stdout_fd, 1), (os.POSIX_SPAWN_DUP2, stderr_fd, 2),
                   (os.POSIX_SPAWN_CLOSE, stdout_fd), (os.POSIX_SPAWN_CLOSE, stderr_fd)]
        started = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        elapsed = time.perf_counter() - started
        os.close(stdout_fd)
        os.close(stderr_fd)
        if os.waitstatus_to_exitcode(status) != 0:
            with open(stderr_path, errors="replace") as stream:
                message = stream.read()[-2000:]
            sys.exit("bench: %s failed on %s (status %d):\n%s" % (
                " ".join(argv), tree, os.waitstatus_to_exitcode(status), message))
        return elapsed, usage.ru_maxrss

    def syscall_counts(self, command, tree):
        """The system calls of one run, by name, with "total", as `strace -c -f` counts them; None
        without strace."""
        if not shutil.which("strace"):
            return None
        report = os.path.join(self.out_dir, "strace.txt")
        self.run(command, tree, prefix=["strace", "-f", "-c", "-o", report])
        counts = {}
        with open(report) as stream:
            for line in stream:
                fields = line.split()
                # "% time, seconds, usecs/call, calls, [errors,] syscall", the last line "total".
                if len(fields) >= 5 and fields[3].isdigit():
                    counts[fields[-1]] = int(fields[3])
        return counts

    def peak_kib(self, command, tree):
        """Peak resident memory of one run, in KiB, as `/usr/bin/time -f %M` reports it; without
        /usr/bin/time, the same figure from the kernel's accounting of the child."""
        if not os.access("/usr/bin/time", os.X_OK):
            return self.run(command, tree)[1]
        report = os.path.join(self.out_dir, "time.txt")
        self.run(command, tree, prefix=["/usr/bin/time", "-o", report, "-f", "%M"])
        with open(report) as stream:
            return int(stream.read().split()[-1])


def time_in_turns(runner, commands, tree, rounds):
    """A warm-up run of each command, which also measures its peak memory, then `rounds` rounds in
    which every command runs once, the first of each round moving on by one. A peer whose warm-up
    took over SLOW_SECONDS and 30 times tarnvik's joins the first round only: it is far off, and a
    quadratic one could take hours. Returns ({name: [seconds per round]}, {name: peak KiB})."""
    peaks = {}
    warm_up = {}
    for command in commands:
        started = time.perf_counter()
        peaks[command.name] = runner.peak_kib(command, tree)
        warm_up[command.name] = time.perf_counter() - started
    slow = {name for name, seconds in warm_up.items()
            if seconds > SLOW_SECONDS and seconds > 30 * warm_up["tarnvik"]}
    if slow:
        print("  %s: one round only (warm-up %s)" % (", ".join(sorted(slow)), ", ".join(
            "%.0f s" % warm_up[name] for name in sorted(slow))), file=sys.stderr)
    times = {command.name: [] for command in commands}
    for round_index in range(rounds):
        shift = round_index % len(commands)
        for command in commands[shift:] + commands[:shift]:
            if round_index == 0 or command.name not in slow:
                warm_tree(tree)
                times[command.name].append(runner.run(command, tree)[0])
    return times, peaks


def median_ratio(times, first, second):
    return statistics.median(a / b for a, b in zip(times[first], times[second]))


def ratio_range(times, first, second):
    ratios = [a / b for a, b in zip(times[first], times[second])]
    return min(ratios), max(ratios)


# ----------------------------------------------------------------------------------------------
# The side-by-side benchmark


class TreeResult:
    def __init__(self, name, tree, times, peaks, calls):
        self.name = name
        self.files, self.total, self.largest, self.tables = tree_stats(tree)
        self.times = times  # command name -> seconds per round
        self.peaks = peaks  # command name -> KiB
        self.calls = calls  # command name -> {system call -> count} of one run, or None


def side_by_side(args, trees_dir, runner, commands):
    makers = tree_makers(args.quick)
    contents_cache = []
    default_rounds = {"web": 21, "many": 9, "big": 11, "deep": 21}
    results = []
    names = args.only.split(",") if args.only else ["web", "many", "big", "deep"]
    for name in names:
        tree = ensure_tree(trees_dir, name, makers[name], contents_cache)
        rounds = args.runs or (3 if args.quick else default_rounds[name])
        run_commands = list(commands)
        if name == "many":
            run_commands.append(Command("tarnvik>file", commands[0].argv_for, stdout_to_file=True))
        print("timing %s: %d rounds of %s" % (name, rounds, ", ".join(c.name for c in run_commands)),
              file=sys.stderr)
        times, peaks = time_in_turns(runner, run_commands, tree, rounds)
        calls = {c.name: runner.syscall_counts(c, tree) for c in commands
                 if c.name in ("tarnvik", "baseline")}
        runner.remove_previous()
        results.append(TreeResult(name, tree, times, peaks, calls))
    return results


def print_table(columns, rows):
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns))
    for cells in rows:
        print("| " + " | ".join(cells) + " |")


def print_side_by_side(results, commands, header):
    peers = [command.name for command in commands if command.name != "tarnvik"]
    print(header)
    print()
    print("Wall time: tarnvik's median, and the medians of the per-round ratios.")
    print()
    print_table(["tree", "files", "MiB", "tarnvik ms"] + ["tarnvik / %s" % p for p in peers], [
        [r.name, str(r.files), "%.1f" % (r.total / MIB),
         "%.1f" % (1000 * statistics.median(r.times["tarnvik"]))] +
        ["%.2f" % median_ratio(r.times, "tarnvik", peer) for peer in peers] for r in results])
    print()
    print("Peak memory in MiB; tables = header, entry table and filename area, which tarnvik holds.")
    print()
    print_table(["tree"] + [c.name for c in commands] + [
        "largest file", "tables", "tarnvik - largest", "tarnvik - largest - tables"], [
        [r.name] + ["%.1f" % (r.peaks[c.name] / 1024) for c in commands] + [
            "%.2f" % (r.largest / MIB), "%.2f" % (r.tables / MIB),
            "%.2f" % (peak_above_largest(r)), "%.2f" % (peak_above_largest(r) - r.tables / MIB)]
        for r in results])
    print()
    print("Spread of the per-round ratios, lowest to highest:")
    print()
    print_table(["tree", "rounds"] + ["tarnvik / %s" % p for p in peers], [
        [r.name, str(len(r.times["tarnvik"]))] + ["%.2f to %.2f" % ratio_range(r.times, "tarnvik", p)
                                                  for p in peers] for r in results])
    if "floor" in peers and "tar" in peers:
        # How far below tar the least a two-walk packer can do lies on this machine: a tar target
        # below this cannot be met by any packer bound to the same rules.
        print()
        print("floor / tar, the same rounds: " + ", ".join(
            "%s %.2f" % (r.name, median_ratio(r.times, "floor", "tar")) for r in results))
    for r in results:
        if "tarnvik>file" in r.times:
            print()
            print("%s, standard output to a file instead of /dev/null: %.2fx" % (
                r.name, median_ratio(r.times, "tarnvik>file", "tarnvik")))
    print_syscalls(results)


def print_syscalls(results):
    rows = []
    for r in results:
        for name, counts in sorted(r.calls.items()):
            if counts is None:
                continue
            rows.append([r.name, name, str(counts.get("total", 0)),
                         "%.2f" % (counts.get("total", 0) / max(1, r.files))] +
                        [str(counts.get(call, 0)) for call in SHOWN_SYSCALLS])
    print()
    if not rows:
        print("System calls: not counted (strace is not installed).")
        return
    print("System calls of one run (strace -c -f), in all and per file:")
    print()
    print_table(["tree", "binary", "calls", "per file"] + SHOWN_SYSCALLS, rows)


def peak_above_largest(result):
    return (result.peaks["tarnvik"] * 1024 - result.largest) / MIB


def target_checks(results):
    """Each target with its figure, as (text, met)."""
    checks = []
    for r in results:
        for peer, limit in TARGETS[r.name].items():
            ratio = median_ratio(r.times, "tarnvik", peer)
            checks.append(("%s: tarnvik / %s %.2f, at most %.2f" % (r.name, peer, ratio, limit),
                           ratio <= limit))
        above = peak_above_largest(r) - r.tables / MIB
        checks.append(("%s: peak %.2f MiB above the largest file and the tables, at most %.0f" % (
            r.name, above, PEAK_ABOVE_LARGEST_FILE_AND_TABLES_MIB),
            above <= PEAK_ABOVE_LARGEST_FILE_AND_TABLES_MIB))
        if "tarnvik>file" in r.times:
            ratio = median_ratio(r.times, "tarnvik>file", "tarnvik")
            checks.append(("%s: standard output to a file %.2fx, at most %.2f" % (
                r.name, ratio, STDOUT_TO_FILE_TARGET), ratio <= STDOUT_TO_FILE_TARGET))
        counts = r.calls.get("tarnvik")
        if r.name == "deep" and counts is not None:
            for call, limit in DEEP_CALL_TARGETS.items():
                checks.append(("deep: %d %s calls in one run, at most %d" % (
                    counts.get(call, 0), call, limit), counts.get(call, 0) <= limit))
            per_file = counts.get("total", 0) / max(1, r.files)
            checks.append(("deep: %.2f system calls per file, at most %.2f" % (
                per_file, DEEP_CALLS_PER_FILE_TARGET), per_file <= DEEP_CALLS_PER_FILE_TARGET))
    return checks


def report_results(results):
    """Prints each target with its verdict; returns whether all were met."""
    print()
    for text, met in results:
        print("%s  %s" % ("met    " if met else "MISSED ", text))
    return all(met for _, met in results)


# ----------------------------------------------------------------------------------------------
# The scaling mode


def scaling(args, trees_dir, runner, commands):
    """Times `many` at each size. The start-up and the fixed steps of a run are timed on a tree of
    one file and taken off, so that the cost per file is what each further file costs."""
    sizes = [int(size) for size in args.sizes.split(",")]
    contents_cache = []
    timed = [c for c in commands if c.name in ("tarnvik", "floor", "tar", "baseline")]
    rounds = args.runs or (3 if args.quick else 5)
    medians = {}
    for size in [1] + sizes:
        name = "many" if size == 50000 and not args.quick else "many-%d" % size
        tree = ensure_tree(trees_dir, name, lambda root, c, n=size: make_many(root, c, n),
                           contents_cache)
        print("timing %s: %d rounds" % (name, rounds), file=sys.stderr)
        times, _ = time_in_turns(runner, timed, tree, rounds)
        runner.remove_previous()
        medians[size] = {c.name: statistics.median(times[c.name]) for c in timed}
    fixed = medians[1]
    rows = [(size, {name: (medians[size][name] - fixed[name]) / (size - 1) for name in fixed},
             medians[size]["tarnvik"]) for size in sizes]
    return rows, [c.name for c in timed], fixed["tarnvik"]


def print_scaling(rows, names, fixed, header):
    """Prints the table; returns the scaling target's check as (text, met)."""
    print(header)
    print()
    print("Cost per file beyond a run on a one-file tree (tarnvik's: %.1f ms)." % (1000 * fixed))
    print()
    smallest = rows[0][1]["tarnvik"]
    print_table(["files", "tarnvik ms"] + ["%s µs/file" % name for name in names] + [
        "tarnvik / floor", "tarnvik vs smallest"], [
        [str(size), "%.1f" % (1000 * total)] + ["%.2f" % (1e6 * per_file[name]) for name in names] +
        ["%.2f" % (per_file["tarnvik"] / per_file["floor"]),
         "%.2f" % (per_file["tarnvik"] / smallest)] for size, per_file, total in rows])
    costs = [per_file["tarnvik"] for _, per_file, _ in rows]
    print()
    print("tarnvik cost per file, dearest over cheapest size: %.2f" % (max(costs) / min(costs)))
    largest_over_smallest = costs[-1] / costs[0]
    return [("scaling: tarnvik cost per file, largest tree over smallest %.2f, at most %.2f" % (
        largest_over_smallest, SCALING_TARGET), largest_over_smallest <= SCALING_TARGET)]


# ----------------------------------------------------------------------------------------------
# The search mode: tarnvik-inspect --offset auto


SEARCH_SECONDS_TARGET = 1.0  # on the fake-header file
SEARCH_PEAK_OVER_SIZE_TARGET = 1.10  # on the large firmware


def find_inspect(tool, inspect):
    """The tarnvik-inspect given, or the one built beside the tarnvik binary."""
    path = os.path.abspath(inspect) if inspect else os.path.join(
        os.path.dirname(tool), "tarnvik-inspect")
    if not os.access(path, os.X_OK):
        sys.exit("bench: no tarnvik-inspect at %s; build it or pass --inspect" % path)
    return path


def write_fake_headers(path, size, image):
    """`size` bytes with a fake header every 64 bytes, then the image: the magic, a count of 1 and
    one entry whose name begins after the table and whose contents end where the image begins,
    0x01 bytes up to the next header and one NUL before the image. Each fake's filename area runs
    over every later fake: a search that reads it before it looks where the fake ends costs the
    square of the size."""
    blob = bytearray(b"\x01" * size)
    for at in range(0, size - 64, 64):
        blob[at:at + 24] = b"Vantorin" + (1).to_bytes(4, "little") + (24).to_bytes(
            4, "little") + (size - at).to_bytes(4, "little") + bytes(4)
    blob[size - 1] = 0
    write_file(path, bytes(blob) + image)


def write_firmware(path, size, image):
    """`size` bytes of a fixed pseudo-random firmware, then the image."""
    rng = random.Random(SEED)
    write_file(path, b"".join(rng.randbytes(min(MIB, size - at)) for at in range(0, size, MIB)) +
               image)


def search_mode(args, trees_dir, runner, tool, header):
    """Times tarnvik-inspect --offset auto verify on a file of fake headers and on a large firmware,
    each with examples/site appended, and measures its peak memory; returns the checks."""
    inspect = find_inspect(tool, args.inspect)
    image_path = os.path.join(runner.out_dir, "site.img")
    subprocess.run([tool, os.path.join(REPO_DIR, "examples", "site"), image_path], check=True,
                   stdout=subprocess.DEVNULL)
    with open(image_path, "rb") as stream:
        image = stream.read()
    files = [("fake headers", MIB if args.quick else 8 * MIB, write_fake_headers),
             ("firmware", 4 * MIB if args.quick else 256 * MIB, write_firmware)]
    command = Command("tarnvik-inspect", lambda path, output: [
        inspect, "--offset", "auto", "verify", path])
    rows = []
    for name, size, write in files:
        path = os.path.join(trees_dir, "search-%s-%d.bin" % (name.replace(" ", "-"), size))
        write(path, size, image)
        rounds = args.runs or (3 if args.quick else 11)
        print("timing --offset auto on %s: %d rounds" % (name, rounds), file=sys.stderr)
        peak = runner.peak_kib(command, path)  # also the warm-up run
        seconds = statistics.median(runner.run(command, path)[0] for _ in range(rounds))
        runner.remove_previous()
        file_size = os.path.getsize(path)
        rows.append((name, file_size, seconds, peak * 1024 / file_size))
        os.remove(path)
    print(header + "; tarnvik-inspect = %s (commit %s)" % (shown_path(inspect),
                                                           source_commit(inspect)))
    print()
    print_table(["file", "bytes", "--offset auto verify s", "peak / file size"], [
        [name, str(file_size), "%.3f" % seconds, "%.2f" % peak] for name, file_size, seconds, peak
        in rows])
    return [("search: fake headers %.3f s, at most %.1f" % (rows[0][2], SEARCH_SECONDS_TARGET),
             rows[0][2] <= SEARCH_SECONDS_TARGET),
            ("search: firmware peak %.2f times its size, at most %.2f" % (
                rows[1][3], SEARCH_PEAK_OVER_SIZE_TARGET),
             rows[1][3] <= SEARCH_PEAK_OVER_SIZE_TARGET)]


# ----------------------------------------------------------------------------------------------


def shown_path(binary):
    return os.path.relpath(binary, REPO_DIR) if binary.startswith(REPO_DIR + os.sep) else binary


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--trees", help="folder for the trees and outputs; kept and reused")
    parser.add_argument("--tool", help="the tarnvik binary (default: the first of build/default,"
                        " build/tool, build/ci-gcc and build/ci-clang that holds one)")
    parser.add_argument("--scale", action="store_true", help="scale `many` and print cost per file")
    parser.add_argument("--sizes", default="1000,2000,5000,10000,20000,50000,100000,200000",
                        help="file counts of the scaling mode")
    parser.add_argument("--only", help="comma-separated trees, e.g. many,big")
    parser.add_argument("--runs", type=int, help="rounds per tree (default: 21, 9, 11, 21; scaling 5)")
    parser.add_argument("--peers", default="genromfs,mksquashfs",
                        help="optional peers, used when installed, or none (default:"
                        " genromfs,mksquashfs)")
    parser.add_argument("--baseline", help="an earlier tarnvik binary, timed as one more peer")
    parser.add_argument("--quick", action="store_true", help="tiny trees and 3 rounds: a smoke test")
    parser.add_argument("--search", action="store_true",
                        help="time tarnvik-inspect --offset auto on a file of fake headers and on a"
                        " large firmware instead")
    parser.add_argument("--inspect", help="the tarnvik-inspect binary for --search (default: the"
                        " one built beside --tool)")
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args()
    if args.quick and args.check:
        parser.error("--check judges the targets, which the --quick trees are too small for")
    if args.quick and args.scale and args.sizes == parser.get_default("sizes"):
        args.sizes = "200,400,800"

    tool = find_tool(args.tool)
    temporary = None
    if args.trees:
        trees_dir = os.path.abspath(args.trees)
        os.makedirs(trees_dir, exist_ok=True)
    else:
        temporary = tempfile.mkdtemp(prefix="tarnvik-bench-")
        trees_dir = temporary
    if args.quick:
        trees_dir = os.path.join(trees_dir, "quick")
        os.makedirs(trees_dir, exist_ok=True)
    out_dir = os.path.join(trees_dir, "out")
    os.makedirs(out_dir, exist_ok=True)
    try:
        floor = build_floor(out_dir)
        peers = installed_peers(args.peers.split(",") if args.peers not in ("", "none") else [])
        baseline = os.path.abspath(args.baseline) if args.baseline else None
        commands = make_commands(tool, floor, peers, baseline)
        runner = Runner(out_dir)
        header = "%s, %d cores (nproc), %s; tarnvik = %s (commit %s)" % (
            time.strftime("%Y-%m-%d"), os.cpu_count(), " ".join(["bench/bench.py"] + sys.argv[1:]),
            shown_path(tool), source_commit(tool))
        if baseline:
            header += "; baseline = %s (commit %s)" % (shown_path(baseline), source_commit(baseline))
        if args.search:
            checks = search_mode(args, trees_dir, runner, tool, header)
        elif args.scale:
            rows, names, fixed = scaling(args, trees_dir, runner, commands)
            checks = print_scaling(rows, names, fixed, header)
        else:
            results = side_by_side(args, trees_dir, runner, commands)
            print_side_by_side(results, commands, header)
            checks = target_checks(results)
        if args.quick:
            # Trees this small say nothing about the targets: no verdict is printed for them.
            print()
            print("quick mode: the trees are too small to judge the targets; no verdicts.")
            met = True
        else:
            met = report_results(checks)
    finally:
        if temporary:
            shutil.rmtree(temporary, ignore_errors=True)
    return 1 if args.check and not met else 0


if __name__ == "__main__":
    sys.exit(main())
