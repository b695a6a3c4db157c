#!/usr/bin/env python3
"""The benchmark behind `make bench`: qtinit /S against standard tools doing
the same job (moving every data file of an installation directory into the
data directory of its extension, copying only what is newer, keeping dates).
The *-x fixtures have their data directories on another file system (a
tmpfs, mounted for the bench as root, else /dev/shm), linked from the
installation directory.

    python3 bench/bench.py build/qtinit [--dir build/bench] [--quick] [--on FS]

It generates its fixtures under --dir, installs or checks its tools
(hyperfine, GNU time, rsync; as root where apt-get is, saying so; a peer
whose tool stays missing is named and left out) and gives each fixture to
one hyperfine call: hyperfine does the repetitions, the statistics and the
JSON export. Its --prepare step checks the tree the previous run left (if
any) and lays down a fresh copy of the fixture (copy, sync, and a wait until
the disk is idle, untimed); its --cleanup step checks the last run's tree.
With --on FS (as root) every fixture lies on a fresh file system of that kind
(ext4, ext4-nojournal, ext2, xfs, btrfs) made in an image file under --dir and
mounted there: on one with a journal (ext4, xfs) or copy on write (btrfs)
qtinit moves a file by one rename, on one without (ext2, ext4-nojournal) it
gives the file a hard link first, then syncs, then removes the old name.
A tree is checked against the expected one: paths without regard to case,
sizes and contents by hash, modification times to the second, and nothing
more or less (other files kept, no left-overs). A wrong tree or a failing
command stops the benchmark with exit code 1. Peak memory of every run
comes from /usr/bin/time -v. What is the project's own: the fixtures, the
checks and the ratios against the targets.

    python3 bench/bench.py step --manifest M --fixture F --tree T --log L prepare|cleanup

is such a prepare or cleanup step.
"""

import argparse
import hashlib
import json
import os
import platform
import random
import shlex
import shutil
import subprocess
import sys
import time

STARTED = time.monotonic()
HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "peers.sh")
GNU_TIME = "/usr/bin/time"

# Data directories and their extensions, in the order the utility visits them.
SLOTS = [
    ("GRAPHICS", "qpl"),
    ("BOOKS", "qbk"),
    ("MELODY", "qml"),
    ("SOUNDS", "voc"),
    ("TEXT", "txt"),
    ("FMMUSIC", "cmf"),
    ("SCRIPTS", "qsl"),
    ("PCX", "pcx"),
]
T0 = 1709294400  # 2024-03-01 12:00:00 UTC
DAY = 86400
WORDS = ["title", "chapter", "intro", "theme", "bell", "logo", "cover",
         "organ", "readme", "scene", "level", "voice"]
# Names that must stay: other extensions, and near misses of the data ones.
OTHER_NAMES = ["notes{:06d}.doc", "Data{:06d}.QBK.bak", "readme{:06d}.1st",
               "file{:06d}.qb", "FILE{:06d}.QPLX", "plain{:06d}qbk",
               "arc{:06d}.zip", "Story{:06d}.tx", "pic{:06d}.pcx~",
               "Setup{:06d}.ini"]

# The commands measured, by key, with the labels the report shows.
COMMANDS = {
    "qtinit": "qtinit /S",
    "mv": "mv -u + rm",
    "cp": "cp -pu + rm",
    "rsync": "rsync + rm",
    "cp-sync": "cp -pu + sync + rm",
}


def digest(data):
    return hashlib.blake2b(data, digest_size=16).hexdigest()


def mixed_case(text, rng):
    return "".join(c.upper() if rng.random() < 0.5 else c for c in text)


class Tree:
    """Writes a fixture and records the tree a correct run leaves."""

    def __init__(self, root):
        self.root = root
        self.expected = {}  # relative path -> [size, hash, mtime]
        self.dirs = [d for d, _ in SLOTS]
        self.outside = None  # where the data directories go, if elsewhere
        self.data_files = 0
        self.data_bytes = 0
        if os.path.exists(root):
            shutil.rmtree(root)
        os.makedirs(root)

    def write(self, relative, data, mtime):
        path = os.path.join(self.root, relative)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (mtime, mtime))

    def keep(self, relative, data, mtime):
        """A file that is there before and after the run."""
        self.write(relative, data, mtime)
        self.expected[relative] = [len(data), digest(data), mtime]

    def data(self, name, directory, data, mtime, copy=None):
        """A data file for directory; copy = (data, mtime) of the copy already
        there under the same name. The newer one ends up as the copy."""
        self.write(name, data, mtime)
        self.data_files += 1
        self.data_bytes += len(data)
        relative = os.path.join(directory, name)
        if copy is not None:
            self.write(relative, copy[0], copy[1])
            if copy[1] >= mtime:
                data, mtime = copy
        self.expected[relative] = [len(data), digest(data), mtime]

    def mkdir(self, directory):
        os.makedirs(os.path.join(self.root, directory), exist_ok=True)

    def save(self, path):
        with open(path, "w") as f:
            manifest = {"dirs": self.dirs, "files": self.expected}
            if self.outside:
                manifest.update(outside=self.outside, elsewhere=self.dirs)
            json.dump(manifest, f)


def small_fixture(root, count, size, seed, copy_of, copy_dirs):
    """count data files of size bytes over all eight extensions, mixed-case
    names (some with spaces and inner dots), count // 50 files of other
    extensions, and copies already in copy_dirs where copy_of(i) says 'older'
    or 'newer'. Data directories not in copy_dirs are made by the run."""
    rng = random.Random(seed)
    pool = rng.randbytes(1 << 20)
    tree = Tree(root)

    def content(kind, i):
        head = f"{kind} {i}\n".encode()
        at = (i * 4099) % (len(pool) - size)
        return head + pool[at:at + size - len(head)]

    tree.keep("quill.exe", content("main program", 0), T0)
    for directory in copy_dirs:
        tree.mkdir(directory)
        ext = dict(SLOTS)[directory]
        for j in range(10):  # unrelated files already there: they stay
            tree.keep(os.path.join(directory, f"KEEP{j:04d}.{ext.upper()}"),
                      content("kept", j), T0 - DAY)
    for i in range(count):
        directory, ext = SLOTS[i % len(SLOTS)]
        word = WORDS[i % len(WORDS)]
        base = f"{word} {i:06d}.v2" if i % 97 == 0 else f"{word}{i:06d}"
        name = mixed_case(base, rng) + "." + mixed_case(ext, rng)
        mtime = T0 + i
        copy = None
        age = copy_of(i // len(SLOTS))  # counted within the slot
        if age is not None and directory in copy_dirs:
            shift = -30 * DAY if age == "older" else 30 * DAY
            copy = (content("copy", i), mtime + shift)
        tree.data(name, directory, content("data", i), mtime, copy)
    for j in range(count // 50):
        name = OTHER_NAMES[j % len(OTHER_NAMES)].format(j)
        tree.keep(name, content("other", j), T0 + j)
    return tree


def large_fixture(root, count, size, seed):
    """count files of size bytes, two per extension, no copies yet."""
    rng = random.Random(seed)
    tree = Tree(root)
    tree.keep("quill.exe", b"main program\n", T0)
    tree.keep("Manual.PDF", rng.randbytes(1 << 16), T0)
    for i in range(count):
        directory, ext = SLOTS[i % len(SLOTS)]
        name = mixed_case(f"movie{i:02d}", rng) + "." + mixed_case(ext, rng)
        tree.data(name, directory, rng.randbytes(size), T0 + i)
    return tree


# --- The check ----------------------------------------------------------------

def check_tree(manifest, root):
    """Problems of the tree at root against the manifest (empty: correct)."""
    problems = []
    found = {}  # folded relative path -> (relative path, is a directory)
    linked = {d.lower() for d in manifest.get("elsewhere", [])}
    for top, dirs, files in os.walk(root, followlinks=bool(linked)):
        for name in dirs + files:
            path = os.path.join(top, name)
            relative = os.path.relpath(path, root)
            is_dir = os.path.isdir(path) and (not os.path.islink(path)
                                              or relative.lower() in linked)
            key = relative.lower()
            if key in found:
                problems.append(f"case twins: {found[key][0]!r} and {relative!r}")
            found[key] = (relative, is_dir)
    for directory in manifest["dirs"]:
        entry = found.pop(directory.lower(), None)
        if entry is None or not entry[1]:
            problems.append(f"data directory missing: {directory}")
    for relative, (size, hash_, mtime) in manifest["files"].items():
        entry = found.pop(relative.lower(), None)
        if entry is None:
            problems.append(f"missing: {relative}")
            continue
        path = os.path.join(root, entry[0])
        st = os.lstat(path)
        if entry[1] or not os.path.isfile(path) or os.path.islink(path):
            problems.append(f"not a plain file: {entry[0]}")
        elif st.st_size != size:
            problems.append(f"size {st.st_size}, expected {size}: {entry[0]}")
        elif int(st.st_mtime) != mtime:
            problems.append(f"time {int(st.st_mtime)}, expected {mtime}: {entry[0]}")
        else:
            with open(path, "rb") as f:
                if digest(f.read()) != hash_:
                    problems.append(f"contents differ: {entry[0]}")
    for relative, is_dir in sorted(found.values()):
        problems.append(f"unexpected {'directory' if is_dir else 'file'}: {relative}")
    return problems


def check_logged(manifest_path, tree, log_path):
    """Checks tree, appending 'ok' or the problems to the log; True if ok."""
    with open(manifest_path) as f:
        manifest = json.load(f)
    problems = check_tree(manifest, tree)
    with open(log_path, "a") as log:
        if not problems:
            log.write(f"ok {tree}\n")
            return True
        log.write(f"WRONG TREE {tree}: {len(problems)} problem(s)\n")
        for problem in problems[:20]:
            log.write(f"  {problem}\n")
    return False


def disk_stats(path):
    """The /proc/diskstats fields of the disk holding path, or None."""
    device = os.stat(path).st_dev
    key = (str(os.major(device)), str(os.minor(device)))
    with open("/proc/diskstats") as f:
        for line in f:
            fields = line.split()
            if (fields[0], fields[1]) == key:
                return fields
    return None


def settle(path, quiet_polls=3, interval=0.1, limit=5.0):
    """Syncs, then waits until the disk under path has nothing in flight and
    has completed no write and no discard for quiet_polls polls in a row, so
    that the write-back and discards of what came before do not land in the
    next timed run. Gives up after limit seconds (other processes may keep
    the disk busy)."""
    began = time.monotonic()
    os.sync()
    deadline = time.monotonic() + limit
    last, quiet = None, 0
    while quiet < quiet_polls and time.monotonic() < deadline:
        fields = disk_stats(path)
        if fields is None:
            return time.monotonic() - began
        # writes completed, requests in flight, and discards where reported
        now = (fields[7], fields[11], fields[14] if len(fields) > 14 else "")
        quiet = quiet + 1 if now == last and fields[11] == "0" else 0
        last = now
        time.sleep(interval)
    return time.monotonic() - began


def move_data_dirs(tree, outside, names):
    """Puts the data directories of tree (made empty where missing) on the
    other file system under outside, each linked from its place in tree."""
    os.makedirs(outside)
    for name in names:
        inside, there = os.path.join(tree, name), os.path.join(outside, name)
        if os.path.isdir(inside):
            subprocess.run(["cp", "-a", inside, there], check=True)
            shutil.rmtree(inside)
        else:
            os.mkdir(there)
        os.symlink(there, inside)


def step_command(args):
    """hyperfine's untimed steps around the runs. prepare: the check of the
    tree the previous run left, if any, then a fresh copy of the fixture,
    synced, the disk left idle. cleanup: the check of the last run's tree,
    then its removal. A wrong tree stays for a look and gives exit code 1
    (the log says why)."""
    with open(args.manifest) as f:
        manifest = json.load(f)
    outside = None
    if manifest.get("outside"):
        outside = os.path.join(manifest["outside"], os.path.basename(args.tree))
    # The tree of the run before: checked, then removed. Before the first
    # run of a command there is none (the cleanup of the one before removed
    # it); after its last, the cleanup finds it.
    if os.path.isdir(args.tree):
        if not check_logged(args.manifest, args.tree, args.log):
            return 1
    elif args.step == "cleanup":
        with open(args.log, "a") as log:
            log.write(f"WRONG TREE {args.tree}: not there after the run\n")
        return 1
    for path in (args.tree, outside):
        if path and os.path.lexists(path):
            subprocess.run(["rm", "-rf", path], check=True)
    if args.step == "prepare":
        subprocess.run(["cp", "-a", args.fixture, args.tree], check=True)
        if outside:
            move_data_dirs(args.tree, outside, manifest["elsewhere"])
    waited = settle(os.path.dirname(args.tree))
    with open(os.path.join(os.path.dirname(args.log), "steps.log"), "a") as log:
        log.write(f"{args.step} {args.tree}: {time.monotonic() - STARTED:.2f} s, "
                  f"of which {waited:.2f} s sync and wait for the disk\n")
    return 0


# --- Peers and tools ------------------------------------------------------------

# Peers that need a tool of their own: command -> (tool, Debian package).
PEER_TOOLS = {"rsync": ("rsync", "rsync")}
# Peers left out because their tool is missing.
MISSING_PEERS = set()


def ensure_tools():
    """hyperfine, GNU time and the peers' tools: what is missing is
    installed as `make test` installs its packages (as root where apt-get
    is, saying so) or named with the apt-get line to run. A peer whose tool
    is still missing is left out; without hyperfine or GNU time nothing can
    be measured."""
    needed = [("hyperfine", "hyperfine"), (GNU_TIME, "time")]
    wanted = needed + list(PEER_TOOLS.values())
    missing = sorted({package for tool, package in wanted if not shutil.which(tool)})
    if missing:
        subprocess.run(["sh", os.path.join(HERE, "..", ".ci", "packages.sh"), "make bench",
                        *missing], check=False)
    still = [package for tool, package in needed if not shutil.which(tool)]
    if still:
        sys.exit(f"bench: cannot measure without the Debian package(s) {' '.join(still)}")
    for command, (tool, package) in PEER_TOOLS.items():
        if not shutil.which(tool):
            MISSING_PEERS.add(command)
            print(f"bench: the peer '{COMMANDS[command]}' is left out: '{tool}' is missing "
                  f"(Debian package '{package}')", flush=True)


def tool_version(tool, package):
    """The first line of `tool --version`, or a line that says it is missing."""
    try:
        out = subprocess.run([tool, "--version"], capture_output=True, text=True).stdout
        return out.splitlines()[0].strip()
    except (OSError, IndexError):
        return f"{tool} missing (Debian package {package})"


def other_file_system(base):
    """A directory on a tmpfs, another file system than base's, and the
    function that gives it back; or (None, why not)."""
    if os.geteuid() == 0:
        path = os.path.join(base, "elsewhere")
        os.makedirs(path, exist_ok=True)
        if not os.path.ismount(path):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2g,mode=0755",
                            "qtinit-bench", path], check=True)
        return path, lambda: subprocess.run(["umount", path], check=False)
    with open("/proc/mounts") as mounts:
        shm_is_tmpfs = any(line.split()[1:3] == ["/dev/shm", "tmpfs"] for line in mounts)
    if not shm_is_tmpfs or not os.access("/dev/shm", os.W_OK):
        return None, "not root, and /dev/shm is no writable tmpfs"
    if os.stat("/dev/shm").st_dev == os.stat(base).st_dev:
        return None, "/dev/shm is the file system of the bench directory"
    path = os.path.join("/dev/shm", f"qtinit-bench-{os.getpid()}")
    os.makedirs(path)
    return path, lambda: shutil.rmtree(path, ignore_errors=True)


# --- Measuring --------------------------------------------------------------------

class Bench:
    def __init__(self, qtinit, base):
        self.qtinit = qtinit
        self.base = base
        self.fixtures = os.path.join(base, "fixtures")
        self.work = os.path.join(base, "work")
        self.logs = os.path.join(base, "logs")
        for path in (self.fixtures, self.work, self.logs):
            os.makedirs(path, exist_ok=True)
        self.results = {}  # (fixture, command) -> result

    def command_line(self, command, tree, memory_log):
        timed = f"{GNU_TIME} -v -a -o {shlex.quote(memory_log)}"
        if command == "qtinit":
            return f"cd {shlex.quote(tree)} && {timed} {shlex.quote(self.qtinit)} /S"
        return f"{timed} sh {shlex.quote(PEERS)} {command} {shlex.quote(tree)}"

    def measure(self, fixture, tree, commands, runs, copies):
        """Times each command runs times on fresh copies of tree (a Tree) in
        one hyperfine call. Every run's tree is checked; a wrong tree, or a
        command that fails, ends the benchmark. copies: whether qtinit and
        mv copy bytes here (data directories on another file system)."""
        commands = [command for command in commands if command not in MISSING_PEERS]
        name = os.path.basename(tree.root)
        manifest = os.path.join(self.fixtures, f"{name}.json")
        work = os.path.join(self.work, name)
        tag = os.path.join(self.logs, name)
        check_log, json_out = tag + ".check", tag + ".json"
        memory = {command: f"{tag}-{command}.time" for command in commands}
        for path in [check_log, json_out, tag + ".hyperfine", *memory.values()]:
            if os.path.exists(path):
                os.remove(path)
        if os.path.lexists(work):
            subprocess.run(["rm", "-rf", work], check=True)
        step = " ".join(shlex.quote(word) for word in [
            sys.executable, os.path.abspath(__file__), "step", "--manifest", manifest,
            "--fixture", tree.root, "--tree", work, "--log", check_log])
        argv = ["hyperfine", "--runs", str(runs), "--style", "basic",
                "--prepare", step + " prepare", "--cleanup", step + " cleanup",
                "--export-json", json_out]
        for command in commands:
            argv += ["-n", COMMANDS[command], self.command_line(command, work, memory[command])]
        began = time.monotonic()
        with open(tag + ".hyperfine", "w") as out:
            done = subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT)
        if done.returncode in (130, -2):  # hyperfine stopped by Ctrl-C first
            raise KeyboardInterrupt
        wrong = [line for line in read_lines(check_log) if not line.startswith("ok ")]
        if done.returncode != 0 or wrong:
            print(f"\nbench: FAILED on the {fixture} fixture (hyperfine exit code "
                  f"{done.returncode})", file=sys.stderr)
            for line in wrong:
                print(line, end="", file=sys.stderr)
            if wrong:
                print(f"the wrong tree is kept in {work}", file=sys.stderr)
            print("hyperfine said:\n" + "".join(read_lines(tag + ".hyperfine")[-15:]),
                  file=sys.stderr)
            sys.exit(1)
        checked = sum(1 for line in read_lines(check_log) if line.startswith("ok "))
        if checked != runs * len(commands):
            sys.exit(f"bench: {fixture}: {checked} checked trees, expected "
                     f"{runs * len(commands)}")
        with open(json_out) as f:
            timed = {r["command"]: r for r in json.load(f)["results"]}
        shown = []
        for command in commands:
            r = timed[COMMANDS[command]]
            rss = [int(line.split(":")[1]) for line in read_lines(memory[command])
                   if "Maximum resident set size" in line]
            if len(r["times"]) != runs or len(rss) != runs:
                sys.exit(f"bench: {COMMANDS[command]} on {fixture}: {len(r['times'])} timed "
                         f"runs, {len(rss)} memory readings; expected {runs} of each")
            self.results[(fixture, command)] = {
                "label": COMMANDS[command], "runs": runs, "median": r["median"],
                "min": r["min"], "max": r["max"], "rss_bytes": max(rss) * 1024,
                "files": tree.data_files, "bytes": tree.data_bytes,
                "copies": copies or command not in ("qtinit", "mv"),
            }
            shown.append(f"{COMMANDS[command]} {seconds(r['median'])} s")
        print(f"  {fixture:<8} {runs} runs each, {time.monotonic() - began:.0f} s in all; "
              "medians: " + ", ".join(shown), flush=True)


def read_lines(path):
    try:
        with open(path) as f:
            return f.readlines()
    except FileNotFoundError:
        return []


# --- The report -------------------------------------------------------------------

def seconds(value):
    return f"{value:.3f}" if value < 10 else f"{value:.2f}"


def print_table(bench, order):
    header = (f"{'fixture':<9}{'files':>7} {'bytes/file':>10}  {'command':<20}{'runs':>4} "
              f"{'median s':>9} {'min-max s':>15} {'files/s':>8} {'MB/s':>7} "
              f"{'peak MiB':>8}  qtinit/this")
    print(header)
    print("-" * len(header))
    for fixture, commands in order:
        first = True
        for command in commands:
            r = bench.results.get((fixture, command))
            if r is None:
                continue
            q = bench.results.get((fixture, "qtinit"))
            ratio = "" if command == "qtinit" or q is None else f"{q['median'] / r['median']:.2f}"
            lead = (f"{fixture:<9}{r['files']:>7} {r['bytes'] // r['files']:>10}" if first
                    else " " * 27)
            first = False
            rate = f"{r['bytes'] / 1e6 / r['median']:>7.1f}" if r["copies"] else f"{'':>7}"
            print(f"{lead}  {r['label']:<20}{r['runs']:>4} {seconds(r['median']):>9} "
                  f"{seconds(r['min']) + '-' + seconds(r['max']):>15} "
                  f"{r['files'] / r['median']:>8.0f} {rate} "
                  f"{r['rss_bytes'] / 2**20:>8.1f}  {ratio}")


def print_targets(bench, scale_low, scale_mid, scale_high):
    def ratio(fixture, peer):
        q = bench.results.get((fixture, "qtinit"))
        p = bench.results.get((fixture, peer))
        return None if q is None or p is None else q["median"] / p["median"]

    def per_file(fixture):
        r = bench.results.get((fixture, "qtinit"))
        return None if r is None else r["median"] / r["files"]

    rows = [
        ("one file system", None, None, "section"),
        ("small: qtinit / mv -u+rm", ratio("small", "mv"), 1.3, ""),
        ("small: qtinit / cp+rm", ratio("small", "cp"), 0.4, ""),
        ("small: qtinit / rsync", ratio("small", "rsync"), 0.8, ""),
        ("update: qtinit / cp+rm", ratio("update", "cp"), 0.5, ""),
        ("update: qtinit / rsync", ratio("update", "rsync"), 0.8, ""),
        ("large: qtinit / mv -u+rm", ratio("large", "mv"), 3.0, ""),
        ("large: qtinit / cp+rm", ratio("large", "cp"), 0.2, ""),
        ("large: qtinit / cp+sync+rm", ratio("large", "cp-sync"), 1.0, ""),
        ("data directories on another file system (tmpfs)", None, None, "section"),
        ("small-x: qtinit / cp+rm", ratio("small-x", "cp"), 1.1, ""),
        ("large-x: qtinit / cp+sync+rm", ratio("large-x", "cp-sync"), 1.2, ""),
        ("scaling and memory", None, None, "section"),
    ]
    mid, high = per_file(scale_mid), per_file(scale_high)
    label = "scaling: time per file, 10x files / base"
    if mid and high:
        label = (f"scaling: time per file, {bench.results[(scale_high, 'qtinit')]['files']}"
                 f" / {bench.results[(scale_mid, 'qtinit')]['files']} files")
    rows.append((label, high / mid if mid and high else None, 1.3, ""))
    r_low = bench.results.get((scale_low, "qtinit"))
    r_high = bench.results.get((scale_high, "qtinit"))
    growth = None
    if r_low and r_high:
        growth = (r_high["rss_bytes"] - r_low["rss_bytes"]) / (r_high["files"] - r_low["files"])
    rows.append(("memory: peak growth, bytes per file", growth, 100.0, "bytes"))
    for fixture in ("small", "update", "large"):
        if (fixture, "qtinit") in bench.results and (fixture, "rsync") in bench.results:
            q, p = bench.results[(fixture, "qtinit")], bench.results[(fixture, "rsync")]
            rows.append((f"memory: qtinit / rsync peak, {fixture}",
                         q["rss_bytes"] / p["rss_bytes"], 1.0, "below"))
    print("targets: ratios of the medians of one benchmark run; qtinit syncs its")
    print("copies before it removes their sources (durability on), the peers do not,")
    print("but for cp+sync+rm\n")
    print(f"{'target':<46}{'value':>9} {'limit':>7}  result")
    print("-" * 80)
    for label, value, limit, unit in rows:
        if unit == "section":
            print(f"{label}:")
            continue
        if value is None:
            print(f"{label:<46}{'-':>9} {limit:>7}  not measured in this run")
            continue
        met = value < limit if unit == "below" else value <= limit
        shown = f"{value:.1f}" if unit == "bytes" else f"{value:.2f}"
        verdict = "met" if met else f"NOT met: {value / limit:.2f} times the limit"
        print(f"{label:<46}{shown:>9} {'<' if unit == 'below' else '<='}"
              f"{limit:>6g}  {verdict}")


def describe_file_system(path):
    """The file system that holds path: its type, device and options from
    /proc/mounts, or where the mount table has no entry for it (a chroot),
    the type statfs gives."""
    proc = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True)
    fstype = proc.stdout.strip() or "a file system of unknown type"
    if fstype == "ext2/ext3":  # statfs tells the ext family, ext4 included, by one number
        fstype = "ext2/ext3/ext4"
    best, where = "", ""
    try:
        with open("/proc/mounts") as mounts:
            for line in mounts:
                fields = line.split()
                point = fields[1]
                inside = os.path.abspath(path) == point or os.path.abspath(path).startswith(
                    point.rstrip("/") + "/")
                if inside and len(point) >= len(best):
                    best, fstype, where = point, fields[2], f" on {fields[0]} ({fields[3]})"
    except OSError:
        pass
    return fstype + where


def describe_machine(path):
    return (f"{os.cpu_count()} cores, {platform.system()} {platform.release()}, "
            f"{describe_file_system(path)}")


# statfs types whose renames come through a power cut whole, as qtinit tells
# them: xfs, btrfs, tmpfs, ramfs; the ext family only with its journal.
WHOLE_RENAME_TYPES = {"58465342", "9123683e", "1021994", "858458f6"}


def move_order(path):
    """How qtinit moves a file within the file system that holds path."""
    proc = subprocess.run(["stat", "-f", "-c", "%t", path], capture_output=True, text=True)
    kind = proc.stdout.strip().lower()
    whole = kind in WHOLE_RENAME_TYPES
    if kind == "ef53":
        dev = os.stat(path).st_dev
        try:
            name = os.path.basename(os.readlink(f"/sys/dev/block/{os.major(dev)}:{os.minor(dev)}"))
            whole = any(entry.startswith(name + "-") for entry in os.listdir("/proc/fs/jbd2"))
        except OSError:
            whole = False
    return ("one rename per file (the file system commits a rename whole)" if whole else
            "a hard link first, a sync, then the old name removed (no journal here)")


# --on: the file systems a bench can be made on, and how.
IMAGE_FILE_SYSTEMS = {
    "ext4": ("ext4", ["mkfs.ext4", "-q", "-F"]),
    "ext4-nojournal": ("ext4", ["mkfs.ext4", "-q", "-F", "-O", "^has_journal"]),
    "ext2": ("ext2", ["mkfs.ext2", "-q", "-F"]),
    "xfs": ("xfs", ["mkfs.xfs", "-q", "-f"]),
    "btrfs": ("btrfs", ["mkfs.btrfs", "-q", "-f"]),
}


def file_system_image(base, kind, size):
    """A fresh file system of kind (IMAGE_FILE_SYSTEMS) in a sparse image
    file of size bytes under base, mounted at base/on-KIND; its mount point,
    and the function that unmounts it and removes the image."""
    fstype, mkfs = IMAGE_FILE_SYSTEMS[kind]
    if os.geteuid() != 0:
        sys.exit("bench: --on makes and mounts a file system: it needs root")
    if not shutil.which(mkfs[0]):
        sys.exit(f"bench: '{mkfs[0]}' is not installed (--on {kind})")
    os.makedirs(base, exist_ok=True)
    image, point = os.path.join(base, f"{kind}.img"), os.path.join(base, f"on-{kind}")
    if os.path.ismount(point):
        subprocess.run(["umount", point], check=True)
    with open(image, "wb") as f:
        f.truncate(size)
    subprocess.run(mkfs + [image], check=True, stdout=subprocess.DEVNULL)
    os.makedirs(point, exist_ok=True)
    subprocess.run(["mount", "-t", fstype, "-o", "loop", image, point], check=True)

    def give_back():
        if subprocess.run(["umount", point], check=False).returncode == 0:
            os.rmdir(point)
        os.remove(image)
    return point, give_back


# --- Main ---------------------------------------------------------------------------

def main():
    if len(sys.argv) > 1 and sys.argv[1] == "step":
        parser = argparse.ArgumentParser(prog="bench.py step")
        parser.add_argument("--manifest", required=True)
        parser.add_argument("--fixture", required=True)
        parser.add_argument("--tree", required=True)
        parser.add_argument("--log", required=True)
        parser.add_argument("step", choices=["prepare", "cleanup"])
        return step_command(parser.parse_args(sys.argv[2:]))

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("qtinit", help="the qtinit binary (a release build)")
    parser.add_argument("--dir", default="build/bench",
                        help="where fixtures and working copies go (same disk as the job)")
    parser.add_argument("--quick", action="store_true",
                        help="small sizes and 2 runs, to try the benchmark out")
    parser.add_argument("--runs", type=int, default=None,
                        help="runs per command (default 5, with --quick 2; 3 at most "
                             "on the largest scaling fixture)")
    parser.add_argument("--only", default="small,update,large,cross,scaling",
                        help="comma-separated parts to run (default: all)")
    parser.add_argument("--on", choices=sorted(IMAGE_FILE_SYSTEMS), default=None,
                        help="run on a fresh file system of this kind in an image file under "
                             "--dir (root)")
    args = parser.parse_args()
    qtinit = os.path.abspath(args.qtinit)
    if not os.access(qtinit, os.X_OK):
        sys.exit(f"bench: {qtinit} is not an executable; build it first (make build)")
    ensure_tools()
    base, give_back = os.path.abspath(args.dir), None
    if args.on:  # room for the largest part twice over: its fixture and a working copy
        base, give_back = file_system_image(base, args.on, (8 if not args.quick else 1) << 30)
        base = os.path.join(base, "bench")
    bench = Bench(qtinit, base)
    try:
        return run_parts(bench, args)
    except KeyboardInterrupt:
        where = (f"stay in {bench.base}" if give_back is None else
                 f"went with the file system under {os.path.abspath(args.dir)}")
        print(f"\nbench: interrupted; fixtures and working copies {where}", file=sys.stderr)
        return 130
    finally:
        if give_back:
            give_back()


def run_parts(bench, args):
    started = time.monotonic()
    parts = set(args.only.split(","))
    if args.quick:
        count, runs, large_count, large_size = 400, 2, 16, 1 << 20
    else:
        count, runs, large_count, large_size = 10000, 5, 16, 32 << 20
    runs = args.runs or runs
    big_runs = min(runs, 3)
    small_size = 4096
    low, high = count // 10, count * 10

    if os.path.exists(os.path.join(bench.logs, "steps.log")):
        os.remove(os.path.join(bench.logs, "steps.log"))
    print(f"qtinit benchmark{' (quick)' if args.quick else ''}: {bench.qtinit}")
    print(f"machine: {describe_machine(bench.base)}")
    print(f"moves within that file system: {move_order(bench.base)}")
    print(f"peers: {tool_version('rsync', 'rsync')}; {tool_version('cp', 'coreutils')}; "
          f"{tool_version('hyperfine', 'hyperfine')}")
    load = os.getloadavg()[0]
    print(f"load average at start: {load:.2f}"
          + ("  (other processes are busy: expect noisy times)" if load > 0.5 else ""))

    def fixture(name, make, outside=None):
        began = time.monotonic()
        tree = make(os.path.join(bench.fixtures, name))
        tree.outside = outside
        tree.save(os.path.join(bench.fixtures, f"{name}.json"))
        print(f"  fixture {name}: {tree.data_files} data files, "
              f"{tree.data_bytes / 1e6:.1f} MB, made in {time.monotonic() - began:.1f} s",
              flush=True)
        return tree

    def some_copies(i):  # a copy for 2 files in 10 of a slot: one older, one newer
        return {3: "older", 7: "newer"}.get(i % 10)

    def half_copies(i):  # a copy for every other file of a slot: older and newer by turns
        return {0: "older", 2: "newer"}.get(i % 4)

    copy_dirs = ["GRAPHICS", "MELODY", "TEXT", "SCRIPTS"]
    all_dirs = [d for d, _ in SLOTS]

    def small_like(n, seed):
        return lambda root: small_fixture(root, n, small_size, seed, some_copies, copy_dirs)

    def measured(name, make, commands, n_runs, outside=None):
        tree = fixture(name, make, outside)
        bench.measure(name, tree, commands, n_runs, copies=outside is not None)
        shutil.rmtree(tree.root)
        return (name, commands)

    print("\nfixtures and runs (each run on a fresh copy, its tree checked):", flush=True)
    order = []
    peers = ["qtinit", "mv", "cp", "rsync"]
    if parts & {"small", "scaling"}:
        row = measured("small", small_like(count, 1),
                       peers if "small" in parts else ["qtinit", "cp"], runs)
        if "small" in parts:
            order.append(row)
    if "update" in parts:
        order.append(measured("update", lambda root: small_fixture(
            root, count, small_size, 2, half_copies, all_dirs), peers, runs))
    if "large" in parts:
        order.append(measured("large", lambda root: large_fixture(
            root, large_count, large_size, 3), ["qtinit", "mv", "cp-sync", "cp", "rsync"], runs))
    if "cross" in parts:
        elsewhere, give_back = other_file_system(bench.base)
        if elsewhere is None:
            print(f"  no data directories on another file system: {give_back}")
        else:
            try:
                print(f"  data directories of the -x fixtures: {describe_file_system(elsewhere)}")
                order.append(measured("small-x", small_like(count, 5), ["qtinit", "cp", "mv"],
                                      runs, outside=elsewhere))
                order.append(measured("large-x", lambda root: large_fixture(
                    root, large_count, large_size, 6), ["qtinit", "cp-sync", "cp", "mv"], runs,
                    outside=elsewhere))
            finally:
                give_back()
    if "scaling" in parts:
        order.append(measured(f"n{low}", small_like(low, 4), ["qtinit", "cp"], runs))
        if "small" not in parts:
            order.append(("small", ["qtinit", "cp"]))
        order.append(measured(f"n{high}", small_like(high, 4), ["qtinit", "cp"], big_runs))

    print("\nresults (time: hyperfine, median and min-max of the runs; files/s: data files"
          "\nhandled per second; MB/s: bytes of the data files per second, where they are"
          "\ncopied (a rename copies none); peak MiB: the largest resident memory of the"
          "\nruns, /usr/bin/time -v; qtinit/this: ratio of the medians, below 1 means qtinit"
          "\nis faster; -x: data directories on another file system, a tmpfs)\n")
    print_table(bench, order)
    if "scaling" in parts:
        print("\nscaling (qtinit and cp+rm; every fixture made like the small one):")
        for fixture_name in (f"n{low}", "small", f"n{high}"):
            q = bench.results.get((fixture_name, "qtinit"))
            c = bench.results.get((fixture_name, "cp"))
            if q and c:
                print(f"  {q['files']:>7} files: qtinit {q['files'] / q['median']:8.0f} files/s, "
                      f"cp+rm {c['files'] / c['median']:8.0f} files/s, "
                      f"qtinit peak {q['rss_bytes'] / 2**20:.1f} MiB")
    print()
    print_targets(bench, f"n{low}", "small", f"n{high}")
    elapsed = time.monotonic() - started
    print(f"\nload average at the end: {os.getloadavg()[0]:.2f}")
    print(f"benchmark took {elapsed / 60:.1f} minutes ({elapsed:.0f} s)")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # Ctrl-C in a step, or before the parts begin
        sys.exit(130)
