#!/usr/bin/env python3
"""The benchmark behind `make bench`: qtinit /S against standard tools doing
the same job (moving every data file of an installation directory into the
data directory of its extension, copying only what is newer, keeping dates).
The *-x fixtures have their data directories on another file system (a
tmpfs, mounted for the bench as root, else /dev/shm), linked from the
installation directory.

    python3 bench/bench.py build/qtinit [--dir build/bench] [--quick]

It generates its fixtures under --dir, installs or checks its peers (rsync,
hyperfine, GNU time; as root where apt-get is, saying so; a peer whose tool
stays missing is skipped), and times every command with hyperfine, one run per
hyperfine call, the commands taking turns, each run on a fresh copy of the
fixture (copy, sync, and a wait until the disk is idle: hyperfine's --prepare,
untimed). hyperfine's --cleanup checks the tree each run leaves against the
expected tree before its time counts: paths without regard to case, sizes and
contents by hash, modification times to the second, and nothing more or less
(other files kept, no left-overs). A wrong tree or a failing command stops the
benchmark with exit code 1. Peak memory of every run comes from
/usr/bin/time -v.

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
import statistics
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
    """hyperfine's untimed steps around a run. prepare: a fresh copy of the
    fixture, synced, the disk left idle. cleanup: the check of the tree the
    run left, then its removal; a wrong tree stays for a look and gives exit
    code 1 (the log says why)."""
    with open(args.manifest) as f:
        manifest = json.load(f)
    outside = None
    if manifest.get("outside"):
        outside = os.path.join(manifest["outside"], os.path.basename(args.tree))
    if args.step == "prepare":
        for path in (args.tree, outside):
            if path and os.path.exists(path):
                subprocess.run(["rm", "-rf", path], check=True)
        subprocess.run(["cp", "-a", args.fixture, args.tree], check=True)
        if outside:
            move_data_dirs(args.tree, outside, manifest["elsewhere"])
    else:
        if not os.path.isdir(args.tree):
            with open(args.log, "a") as log:
                log.write(f"WRONG TREE {args.tree}: not there after the run\n")
            return 1
        if not check_logged(args.manifest, args.tree, args.log):
            return 1
        for path in (args.tree, outside):
            if path:
                subprocess.run(["rm", "-rf", path], check=True)
    waited = settle(os.path.dirname(args.tree))
    with open(os.path.join(os.path.dirname(args.log), "steps.log"), "a") as log:
        log.write(f"{args.step} {args.tree}: {time.monotonic() - STARTED:.2f} s, "
                  f"of which {waited:.2f} s sync and wait for the disk\n")
    return 0


# --- Peers and tools ------------------------------------------------------------

# Peers that need a tool of their own: command -> (tool, Debian package).
PEER_TOOLS = {"rsync": ("rsync", "rsync")}
# Peers left out because their tool is missing.
SKIPPED_PEERS = set()


def ensure_tools():
    """hyperfine, GNU time and the peers' tools: what is missing is
    installed as `make test` installs its packages (as root where apt-get
    is, saying so) or named with the apt-get line to run. A peer whose tool
    is still missing is skipped; without hyperfine or GNU time nothing can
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
            SKIPPED_PEERS.add(command)
            print(f"bench: skipping the peer '{COMMANDS[command]}': install the Debian "
                  f"package '{package}'", flush=True)


def tool_version(argv):
    try:
        out = subprocess.run(argv, capture_output=True, text=True).stdout
        return out.splitlines()[0].strip()
    except (OSError, IndexError):
        return "?"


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

    def measure(self, fixture, tree, commands, runs):
        """Times each command on fresh copies of tree (a Tree), runs times,
        the commands taking turns (round by round, the order rotating) so
        that slow spells of the disk fall on all of them alike. The tree every
        run leaves is checked before its time counts; a wrong tree, or a
        command that fails, ends the benchmark."""
        commands = [command for command in commands if command not in SKIPPED_PEERS]
        name = os.path.basename(tree.root)
        manifest = os.path.join(self.fixtures, f"{name}.json")
        series = {command: {"times": [], "user": [], "system": []} for command in commands}
        for command in commands:
            tag = os.path.join(self.logs, f"{name}-{command}")
            for suffix in (".check", ".time", ".json", ".hyperfine"):
                if os.path.exists(tag + suffix):
                    os.remove(tag + suffix)
        for round_ in range(runs):
            shown = []
            turn = commands[round_ % len(commands):] + commands[:round_ % len(commands)]
            for command in turn:
                seconds_ = self.run_once(fixture, name, manifest, tree.root, command)
                json_out = os.path.join(self.logs, f"{name}-{command}.json")
                with open(json_out) as f:
                    result = json.load(f)["results"][0]
                series[command]["times"] += result["times"]
                series[command]["user"].append(result.get("user", 0.0))
                series[command]["system"].append(result.get("system", 0.0))
                shown.append(f"{COMMANDS[command]} {seconds_:.3f} s")
            print(f"  {fixture:<8} run {round_ + 1}/{runs}: " + ", ".join(shown), flush=True)
        for command in commands:
            self.summarize(fixture, name, tree, command, runs, series[command])

    def run_once(self, fixture, name, manifest, fixture_root, command):
        """One timed run of command through hyperfine; its time in seconds."""
        work = os.path.join(self.work, f"{name}-{command}")
        tag = os.path.join(self.logs, f"{name}-{command}")
        check_log, memory_log, json_out = tag + ".check", tag + ".time", tag + ".json"
        step = " ".join(shlex.quote(word) for word in [
            "python3", os.path.abspath(__file__), "step", "--manifest", manifest,
            "--fixture", fixture_root, "--tree", work, "--log", check_log])
        label = COMMANDS[command]
        argv = ["hyperfine", "--runs", "1", "--style", "basic",
                "--prepare", step + " prepare", "--cleanup", step + " cleanup",
                "--export-json", json_out, "-n", label,
                self.command_line(command, work, memory_log)]
        with open(tag + ".hyperfine", "a") as out:
            done = subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT)
        wrong = [line for line in read_lines(check_log) if not line.startswith("ok ")]
        if done.returncode != 0 or wrong:
            print(f"\nbench: FAILED: {label} on the {fixture} fixture "
                  f"(hyperfine exit code {done.returncode})", file=sys.stderr)
            for line in wrong:
                print(line, end="", file=sys.stderr)
            if wrong:
                print(f"the wrong tree is kept in {work}", file=sys.stderr)
            else:
                print("hyperfine said:\n" + "".join(read_lines(tag + ".hyperfine")[-15:]),
                      file=sys.stderr)
            sys.exit(1)
        with open(json_out) as f:
            return json.load(f)["results"][0]["times"][0]

    def summarize(self, fixture, name, tree, command, runs, series):
        tag = os.path.join(self.logs, f"{name}-{command}")
        label = COMMANDS[command]
        checks = [line for line in read_lines(tag + ".check") if line.startswith("ok ")]
        memory = [int(line.split(":")[1]) for line in read_lines(tag + ".time")
                  if "Maximum resident set size" in line]
        times = series["times"]
        if not len(times) == len(checks) == len(memory) == runs:
            sys.exit(f"bench: {label} on {fixture}: {len(times)} timed runs, "
                     f"{len(checks)} checked trees, {len(memory)} memory readings; "
                     f"expected {runs} of each")
        self.results[(fixture, command)] = {
            "fixture": fixture, "command": command, "label": label, "runs": runs,
            "median": statistics.median(times), "min": min(times), "max": max(times),
            "user": statistics.median(series["user"]),
            "system": statistics.median(series["system"]),
            "rss_kib": max(memory), "files": tree.data_files, "bytes": tree.data_bytes,
        }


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
    header = (f"{'fixture':<9}{'files':>7} {'MB':>6}  {'command':<20}{'runs':>4} "
              f"{'median s':>9} {'min-max s':>15} {'files/s':>8} {'us/file':>8} "
              f"{'MB/s':>7} {'user s':>7} {'sys s':>7} {'peak RSS':>9}  qtinit/this")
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
            lead = (f"{fixture:<9}{r['files']:>7} {r['bytes'] / 1e6:>6.1f}" if first
                    else " " * 23)
            first = False
            print(f"{lead}  {r['label']:<20}{r['runs']:>4} {seconds(r['median']):>9} "
                  f"{seconds(r['min']) + '-' + seconds(r['max']):>15} "
                  f"{r['files'] / r['median']:>8.0f} {r['median'] / r['files'] * 1e6:>8.1f} "
                  f"{r['bytes'] / 1e6 / r['median']:>7.1f} {r['user']:>7.3f} "
                  f"{r['system']:>7.3f} {r['rss_kib']:>6} KiB  {ratio}")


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
    label = "scaling: us/file, 10x files / base"
    if mid and high:
        label = (f"scaling: us/file at {bench.results[(scale_high, 'qtinit')]['files']}"
                 f" / at {bench.results[(scale_mid, 'qtinit')]['files']}")
    rows.append((label, high / mid if mid and high else None, 1.3, ""))
    r_low = bench.results.get((scale_low, "qtinit"))
    r_high = bench.results.get((scale_high, "qtinit"))
    if r_low and r_high:
        growth = ((r_high["rss_kib"] - r_low["rss_kib"]) * 1024
                  / (r_high["files"] - r_low["files"]))
        rows.append((f"memory: growth per file, {r_low['files']} to {r_high['files']}",
                     growth, 100.0, "bytes"))
    for fixture in ("small", "update", "large"):
        q = bench.results.get((fixture, "qtinit"))
        p = bench.results.get((fixture, "rsync"))
        if q and p:
            rows.append((f"memory: qtinit / rsync peak RSS, {fixture}",
                         q["rss_kib"] / p["rss_kib"], 1.0, "below"))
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
            print(f"{label:<46}{'-':>9} {limit:>7}  not measured")
            continue
        if unit == "below":
            met = value < limit
        else:
            met = value <= limit
        shown = f"{value:.1f}" if unit == "bytes" else f"{value:.2f}"
        verdict = "met" if met else f"NOT met: {value / limit:.2f}x the limit"
        print(f"{label:<46}{shown:>9} {'<' if unit == 'below' else '<='}"
              f"{limit:>6g}  {verdict}")


def describe_mount(path):
    """The file system that holds path: type, device and options."""
    device, fstype, options = "?", "?", "?"
    best = ""
    with open("/proc/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            mount_point = fields[1]
            if os.path.abspath(path).startswith(mount_point) and len(mount_point) >= len(best):
                best, device, fstype, options = mount_point, fields[0], fields[2], fields[3]
    return f"{fstype} on {device} ({options})"


def describe_machine(path):
    return (f"{os.cpu_count()} cores, {platform.system()} {platform.release()}, "
            f"{describe_mount(path)}")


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
    args = parser.parse_args()
    started = time.monotonic()
    qtinit = os.path.abspath(args.qtinit)
    if not os.access(qtinit, os.X_OK):
        sys.exit(f"bench: {qtinit} is not an executable; build it first (make build)")
    ensure_tools()
    parts = set(args.only.split(","))

    if args.quick:
        count, runs, large_count, large_size = 400, 2, 16, 1 << 20
    else:
        count, runs, large_count, large_size = 10000, 5, 16, 32 << 20
    runs = args.runs or runs
    big_runs = min(runs, 3)
    small_size = 4096
    low, high = count // 10, count * 10

    bench = Bench(qtinit, os.path.abspath(args.dir))
    if os.path.exists(os.path.join(bench.logs, "steps.log")):
        os.remove(os.path.join(bench.logs, "steps.log"))
    print(f"qtinit benchmark{' (quick)' if args.quick else ''}: {qtinit}")
    print(f"machine: {describe_machine(bench.base)}")
    print(f"peers: {tool_version(['rsync', '--version'])}; "
          f"{tool_version(['cp', '--version'])}; {tool_version(['hyperfine', '--version'])}")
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

    print("\nfixtures and runs (each run on a fresh copy, its tree checked):", flush=True)
    order = []
    if parts & {"small", "scaling"}:
        tree = fixture("small", small_like(count, 1))
        bench.measure("small", tree, ["qtinit", "mv", "cp", "rsync"] if "small" in parts
                      else ["qtinit", "cp"], runs)
        shutil.rmtree(tree.root)
        if "small" in parts:
            order.append(("small", ["qtinit", "mv", "cp", "rsync"]))
    if "update" in parts:
        tree = fixture("update", lambda root: small_fixture(
            root, count, small_size, 2, half_copies, all_dirs))
        bench.measure("update", tree, ["qtinit", "mv", "cp", "rsync"], runs)
        shutil.rmtree(tree.root)
        order.append(("update", ["qtinit", "mv", "cp", "rsync"]))
    if "large" in parts:
        tree = fixture("large", lambda root: large_fixture(root, large_count, large_size, 3))
        bench.measure("large", tree, ["qtinit", "mv", "cp-sync", "cp", "rsync"], runs)
        shutil.rmtree(tree.root)
        order.append(("large", ["qtinit", "mv", "cp-sync", "cp", "rsync"]))
    if "cross" in parts:
        elsewhere, give_back = other_file_system(bench.base)
        if elsewhere is None:
            print(f"  no data directories on another file system: {give_back}")
        else:
            try:
                print(f"  data directories of the -x fixtures: {describe_mount(elsewhere)}")
                for name, make, commands in [
                        ("small-x", small_like(count, 5), ["qtinit", "cp", "mv"]),
                        ("large-x", lambda root: large_fixture(root, large_count, large_size, 6),
                         ["qtinit", "cp-sync", "cp", "mv"])]:
                    tree = fixture(name, make, outside=elsewhere)
                    bench.measure(name, tree, commands, runs)
                    shutil.rmtree(tree.root)
                    order.append((name, commands))
            finally:
                give_back()
    if "scaling" in parts:
        names = []
        for n, n_runs in ((low, runs), (high, big_runs)):
            name = f"n{n}"
            tree = fixture(name, small_like(n, 4))
            bench.measure(name, tree, ["qtinit", "cp"], n_runs)
            shutil.rmtree(tree.root)
            names.append(name)
        order.append((names[0], ["qtinit", "cp"]))
        if "small" not in parts:
            order.append(("small", ["qtinit", "cp"]))
        order.append((names[1], ["qtinit", "cp"]))

    print("\nresults (time: hyperfine, median and min-max of the runs; MB/s: bytes of the"
          "\ndata files handled per second; peak RSS: largest of the runs, /usr/bin/time -v;"
          "\nqtinit/this: ratio of medians, below 1 means qtinit is faster; -x: data"
          "\ndirectories on another file system, a tmpfs)\n")
    print_table(bench, order)
    if "scaling" in parts:
        print("\nscaling (qtinit and cp+rm; every fixture made like the small one):")
        for fixture_name in (f"n{low}", "small", f"n{high}"):
            q = bench.results.get((fixture_name, "qtinit"))
            c = bench.results.get((fixture_name, "cp"))
            if q and c:
                print(f"  {q['files']:>7} files: qtinit {q['median'] / q['files'] * 1e6:7.1f} "
                      f"us/file, cp+rm {c['median'] / c['files'] * 1e6:7.1f} us/file, "
                      f"qtinit peak RSS {q['rss_kib']} KiB")
    print()
    print_targets(bench, f"n{low}", "small", f"n{high}")
    elapsed = time.monotonic() - started
    print(f"\nload average at the end: {os.getloadavg()[0]:.2f}")
    print(f"benchmark took {elapsed / 60:.1f} minutes ({elapsed:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
