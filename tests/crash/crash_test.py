"""Power cuts at any moment of a run, on real file systems.

The recorder makes each file system on a loop device (direct I/O) over an
image file that the logging file system (logfs) passes through, lays an
installation from the case table, freezes the file systems to take a
snapshot of the images, and runs `qtinit /S` with the marker library
preloaded, so that the log holds every block write, zeroing and flush in the
order the device got them, with a marker after every call of the program
that changes a name, data or a time. It then unmounts the file system of the
sources first (the hard order for copies).

The replayer builds the states a power cut can leave: the snapshot plus
every prefix of the log's writes (so a cut at every flush, after every call
and between any two writes; the log of one run is short), and with
QTINIT_CRASH_LONG set also states in which random parts of a flush epoch
reached the device, as a volatile cache may reorder them. For each state it checks the
file systems (e2fsck -fy; xfs_repair -n and btrfs check --readonly after a
mount has replayed the log), mounts them, checks the invariant, runs the
program again and checks that every data directory then holds the newest
content. With the data directories on the sources' file system, the run
must take the move order the file system calls for: hard links first on
ext2 and on ext4 made without a journal, one rename on ext4 with its
journal, xfs and btrfs. The control, a build whose flush and sync before
removals do nothing, must be caught, or the harness proves nothing."""

import collections
import hashlib
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import NEW, OLD, QTINIT  # noqa: E402

# Every run here takes the move order its file system calls for, the control
# too: the test builds' switch is left unset.
os.environ.pop("QTINIT_MOVE_ORDER", None)

# Every mount of this suite lives in a mount namespace of its own. A test
# that unshares its mounts meanwhile (the DOSBox-X runs) would otherwise get
# a copy of a mount made here, which keeps its loop device busy after the
# suite unmounted it (btrfs check then cannot open the device). Where no
# namespace can be made private (a chroot whose root is no mount point, as
# those tests cannot run there either), the suite stays in the host's.
OWN_MOUNTS = ["unshare", "--mount", "--propagation", "private"]
if (os.geteuid() == 0 and not os.environ.get("QTINIT_CRASH_OWN_MOUNTS") and shutil.which("unshare")
        and subprocess.run(OWN_MOUNTS + ["true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL).returncode == 0):
    os.environ["QTINIT_CRASH_OWN_MOUNTS"] = "1"
    sys.stdout.flush()
    os.execvp("unshare", OWN_MOUNTS + [sys.executable, *sys.argv])

LOGFS = os.environ.get("QTINIT_CRASH_LOGFS")
MARKER = os.environ.get("QTINIT_CRASH_MARKER")
FAULTS_BIN = os.environ.get("QTINIT_FAULTS_BIN")
LONG = bool(os.environ.get("QTINIT_CRASH_LONG"))
SEED = int(os.environ.get("QTINIT_CRASH_SEED", "17"))
# A preloaded library comes before the sanitizer runtime of the test build.
PRELOAD_ENV = {"ASAN_OPTIONS": "verify_asan_link_order=0"}

# --- The installation ------------------------------------------------------

DIRECTORY = {"qbk": "BOOKS", "voc": "SOUNDS", "txt": "TEXT"}

# (name, source (size, time), copy in the data directory: (size, time), None, or
# "link": another name of the source)
CASES = [
    ("new.qbk", (3000, NEW), None),               # a new copy
    ("big.qbk", (70000, NEW), None),              # over two chunks
    ("older.qbk", (100, NEW), (50000, OLD)),      # an older copy replaced, small over large
    ("newer.qbk", (2000, OLD), (2100, NEW)),      # a newer copy: the source is skipped
    ("same.qbk", (1500, NEW), (1600, NEW)),       # equal times: skipped as well
    ("new.voc", (40000, NEW), None),
    ("older.voc", (64001, NEW), (10, OLD)),
    ("newer.voc", (5, OLD), (6, NEW)),
    ("read.txt", (700, NEW), None),               # its data directory is made by the run
    ("linked.voc", (800, NEW), "link"),           # the copy is another name of the source
]
# Files that are not data: they stay as they are.
KEPT = [("quill.exe", 900, OLD), ("notes.doc", 300, OLD), ("BOOKS/keep.qbk", 400, OLD),
        ("SOUNDS/keep.voc", 500, OLD)]
# Removed at the end of a run; until then as they were.
ENDED = [("install.exe", 800, OLD), ("setup.dat", 60, OLD)]


def content(name, role, size):
    """Bytes that no other file of the installation holds."""
    seed = hashlib.sha256(f"{name}/{role}".encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


def digest(data):
    return hashlib.sha256(data).hexdigest()


def expected():
    """name -> {content digest: time} allowed at a real name, and the
    (digest, time) that every run must end with."""
    allowed = {}
    final = {}
    for name, source, copy in CASES:
        where = f"{DIRECTORY[name.rsplit('.', 1)[1]]}/{name}"
        versions = {digest(content(name, "source", source[0])): source[1]}
        newest = ("source", source)
        if copy == "link":
            pass
        elif copy is not None:
            versions[digest(content(name, "copy", copy[0]))] = copy[1]
            if copy[1] >= source[1]:
                newest = ("copy", copy)
        allowed[name] = allowed[where] = versions
        role, (size, when) = newest
        final[where] = (digest(content(name, role, size)), when)
    for path, size, when in KEPT + ENDED:
        allowed[path] = {digest(content(path, "kept", size)): when}
    return allowed, final


ALLOWED, FINAL = expected()


def put(path, data, when):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, ns=(when * 10**9, when * 10**9))


def lay_out(mounts, two):
    """The installation at a/inst; with two file systems BOOKS is a link
    to b/BOOKS."""
    inst = os.path.join(mounts, "a", "inst")
    os.makedirs(inst)
    if two:
        os.makedirs(os.path.join(mounts, "b", "BOOKS"))
        os.symlink("../../b/BOOKS", os.path.join(inst, "BOOKS"))
    for name, source, copy in CASES:
        put(os.path.join(inst, name), content(name, "source", source[0]), source[1])
        where = f"{DIRECTORY[name.rsplit('.', 1)[1]]}/{name}"
        if copy == "link":
            os.link(os.path.join(inst, name), os.path.join(inst, where))
        elif copy is not None:
            put(os.path.join(inst, where), content(name, "copy", copy[0]), copy[1])
    for path, size, when in KEPT + ENDED:
        put(os.path.join(inst, path), content(path, "kept", size), when)
    return inst


def files_below(inst):
    """path -> (digest, mtime in seconds, size) of every regular file."""
    found = {}
    for dirpath, _, filenames in os.walk(inst, followlinks=True):
        for name in filenames:
            full = os.path.join(dirpath, name)
            if not os.path.isfile(full) or os.path.islink(full):
                found[os.path.relpath(full, inst)] = None
                continue
            with open(full, "rb") as f:
                data = f.read()
            found[os.path.relpath(full, inst)] = (digest(data), os.stat(full).st_mtime_ns, len(data))
    return found


def is_temporary(path):
    return os.path.basename(path).startswith(".qtinit-")


def check_state(inst):
    """What breaks the invariant in the state a cut left (empty: none)."""
    problems = []
    found = files_below(inst)
    for path, seen in sorted(found.items()):
        if is_temporary(path):
            continue  # the next run must clear it: checked after that run
        versions = ALLOWED.get(path)
        if versions is None:
            problems.append(f"{path}: a file the user never had")
        elif seen is None or seen[0] not in versions:
            problems.append(f"{path}: content the user never had there"
                            f" ({'not a plain file' if seen is None else f'{seen[2]} bytes'})")
        elif versions[seen[0]] * 10**9 != seen[1]:
            problems.append(f"{path}: its content with another time ({seen[1]})")
    for path, (newest, when) in FINAL.items():
        name = os.path.basename(path)
        if not any(found.get(p) is not None and found[p][0] == newest and found[p][1] == when * 10**9
                   for p in (name, path)):
            problems.append(f"{name}: its newest content is neither at its source name nor in "
                            f"{os.path.dirname(path)}")
    for path, size, when in KEPT:
        if path not in found:
            problems.append(f"{path}: gone")
    return problems


def check_final(inst):
    """What is wrong after a complete run."""
    problems = check_state(inst)
    found = files_below(inst)
    for path in sorted(found):
        if is_temporary(path):
            problems.append(f"{path}: a temporary name left")
        elif path in FINAL or path in [k[0] for k in KEPT]:
            continue
        else:
            problems.append(f"{path}: left behind")
    for path, (newest, when) in FINAL.items():
        seen = found.get(path)
        if seen is None or seen[0] != newest or seen[1] != when * 10**9:
            problems.append(f"{path}: not the newest content with its time")
    return problems


# --- File systems ----------------------------------------------------------

# Each file system: its type, image size, mkfs command, package, and the move
# order the program must take on it with the data directories there too: one
# rename where the file system commits a rename whole (a journal, copy on
# write), a hard link first where it may write the two directories of a
# rename in any order (ext2, ext4 made without a journal).
FileSystem = collections.namedtuple("FileSystem", "type size mkfs package order")
EXT_OPTIONS = ["-E", "lazy_itable_init=0,nodiscard"]
FILE_SYSTEMS = {
    "ext4": FileSystem("ext4", 32 << 20, ["mkfs.ext4", "-q", "-F", "-E",
                                          "lazy_itable_init=0,lazy_journal_init=0,nodiscard"],
                       "e2fsprogs", "rename"),
    "ext4_nojournal": FileSystem("ext4", 32 << 20,
                                 ["mkfs.ext4", "-q", "-F", "-O", "^has_journal"] + EXT_OPTIONS,
                                 "e2fsprogs", "link-first"),
    "ext2": FileSystem("ext2", 32 << 20, ["mkfs.ext2", "-q", "-F"] + EXT_OPTIONS, "e2fsprogs",
                       "link-first"),
    "xfs": FileSystem("xfs", 320 << 20, ["mkfs.xfs", "-q", "-f", "-K"], "xfsprogs", "rename"),
    "btrfs": FileSystem("btrfs", 128 << 20, ["mkfs.btrfs", "-q", "-f", "-K"], "btrfs-progs",
                        "rename"),
}
CHECKERS = {"ext4": "e2fsck", "ext2": "e2fsck", "xfs": "xfs_repair", "btrfs": "btrfs"}


def command(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


def check_device(args, tries=40):
    """A checker run on a device that something else (udev's probe, say)
    may hold for a moment: tried again while the device is busy."""
    for _ in range(tries):
        proc = command(args)
        if proc.returncode == 0 or b"Device or resource busy" not in proc.stdout:
            return proc
        time.sleep(0.25)
    return proc


def must(args, **kw):
    proc = command(args, **kw)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {proc.stdout.decode(errors='replace').strip()}")
    return proc.stdout.decode().strip()


def kernel_has(fs):
    def listed():
        with open("/proc/filesystems") as f:
            return any(line.split()[-1] == fs for line in f if line.strip())
    if not listed():
        command(["modprobe", fs])
    return listed()


def why_not_here(fs=None):
    """The reason this machine cannot run the suite (or fs), or None."""
    if os.geteuid() != 0:
        return "the crash suite needs root (loop devices, mounts)"
    for device in ("/dev/loop-control", "/dev/fuse"):
        if not os.path.exists(device):
            return f"the crash suite needs {device}"
    if not LOGFS or not os.path.exists(LOGFS) or not MARKER:
        return ("the logging file system is not built: install the Debian packages "
                "'libfuse3-dev' and 'pkg-config' and configure again")
    for tool, package in (("losetup", "util-linux"), ("fsfreeze", "util-linux"),
                          ("fusermount3", "fuse3")):
        if not shutil.which(tool):
            return f"'{tool}' is not installed; install the Debian package '{package}'"
    if fs is not None:
        kind = FILE_SYSTEMS[fs]
        for tool in (kind.mkfs[0], CHECKERS[kind.type]):
            if not shutil.which(tool):
                return f"'{tool}' is not installed; install the Debian package '{kind.package}'"
        if not kernel_has(kind.type):
            return f"the kernel has no {kind.type}"
    return None


class Machine:
    """Loop devices and mounts made by one recording or state, undone in
    reverse order (only ours)."""

    def __init__(self):
        self.undo = []

    def attach(self, image, direct=False):
        args = ["losetup", "-f", "--show"] + (["--direct-io=on"] if direct else []) + [image]
        device = must(args)
        self.undo.append(("loop", device))
        return device

    def mount(self, device, point, fs):
        os.makedirs(point, exist_ok=True)
        # Every state of an xfs image has the same identity, and a mount
        # that another mount namespace still holds keeps it taken.
        options = ["-o", "nouuid"] if fs == "xfs" else []
        proc = command(["mount", "-t", fs] + options + [device, point])
        if proc.returncode != 0:  # once more: a fresh loop device may not be ready yet
            time.sleep(0.2)
            proc = command(["mount", "-t", fs] + options + [device, point])
        if proc.returncode != 0:
            return proc.stdout.decode(errors="replace").strip() or "mount failed"
        self.undo.append(("mount", point))
        return None

    def unmount(self, point):
        must(["umount", point])
        self.undo.remove(("mount", point))

    def detach(self, device):
        command(["losetup", "-d", device])
        self.undo.remove(("loop", device))

    def close(self):
        while self.undo:
            kind, what = self.undo.pop()
            if kind == "mount":
                for attempt in range(50):  # a busy mount lets go in a moment
                    proc = command(["umount", what])
                    if proc.returncode == 0 or not os.path.ismount(what):
                        break
                    time.sleep(0.1)
                else:
                    sys.stderr.write(f"cannot unmount {what}: {proc.stdout.decode().strip()}\n")
                    command(["umount", "-l", what])
            else:
                command(["losetup", "-d", what])


# --- The log ---------------------------------------------------------------

WRITE, ZERO, FLUSH, MARK = 1, 2, 3, 4
HEADER = struct.Struct("<IIQQ")


def read_log(path):
    """(writes, cuts, calls) after the snapshot marker: writes are (kind,
    image, offset, length, data); cuts maps a count of writes to what ends
    there (a flush, or the call after which a marker came); calls are the
    program's marked calls in order."""
    with open(path, "rb") as f:
        log = f.read()
    writes, cuts, calls, started, at = [], {}, [], False, 0
    while at + HEADER.size <= len(log):
        kind, image, offset, length = HEADER.unpack_from(log, at)
        at += HEADER.size
        data = None
        if kind in (WRITE, MARK):
            data = log[at:at + length]
            at += length
        if kind == MARK and data == b"snapshot":
            writes, cuts, calls, started = [], {0: "the snapshot"}, [], True
        elif not started:
            continue
        elif kind in (WRITE, ZERO):
            writes.append((kind, image, offset, length, data))
        else:
            if kind == MARK:
                calls.append(data.decode(errors="replace"))
            cuts.setdefault(len(writes), "a flush" if kind == FLUSH else
                            "after " + data.decode(errors="replace"))
    cuts.setdefault(len(writes), "the end")
    return writes, cuts, calls


def apply(files, write):
    kind, image, offset, length, data = write
    if kind == WRITE:
        os.pwrite(files[image], data, offset)
    else:
        os.pwrite(files[image], bytes(length), offset)


# --- Recording and replay --------------------------------------------------


class Recording:
    def __init__(self, fs, two, program, fault=None):
        self.fs, self.two, self.program, self.fault = fs, two, program, fault
        self.work = tempfile.mkdtemp(prefix="qtinit-crash-")
        self.machine = Machine()
        self.images = ["0.img", "1.img"] if two else ["0.img"]

    def close(self):
        self.machine.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def record(self):
        """Runs the program once under the log; its output and exit code."""
        m = self.machine
        # Images in memory, so that states are cheap to build.
        os.makedirs(self.path("img"))
        must(["mount", "-t", "tmpfs", "-o", "size=1g,mode=700", "tmpfs", self.path("img")])
        m.undo.append(("mount", self.path("img")))
        kind = FILE_SYSTEMS[self.fs]
        for name in self.images:
            with open(self.path("img", name), "wb") as f:
                f.truncate(kind.size)
            must(kind.mkfs + [self.path("img", name)])
        os.makedirs(self.path("fuse"))
        logfs = subprocess.Popen([LOGFS, self.path("img"), self.path("log"), self.path("fuse"),
                                  "-f"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            for _ in range(500):
                if os.path.ismount(self.path("fuse")):
                    break
                if logfs.poll() is not None:
                    raise RuntimeError("logfs: " + logfs.stderr.read().decode(errors="replace"))
                time.sleep(0.01)
            m.undo.append(("mount", self.path("fuse")))
            points = [self.path("m", "a"), self.path("m", "b")][:len(self.images)]
            devices = [m.attach(self.path("fuse", name), direct=True) for name in self.images]
            for device, point in zip(devices, points):
                failed = m.mount(device, point, kind.type)
                if failed:
                    raise RuntimeError(failed)
            inst = lay_out(self.path("m"), self.two)
            # The snapshot: every file system frozen (all written and
            # flushed), the images copied, then the marker from which the
            # log counts.
            os.sync()
            for point in points:
                must(["fsfreeze", "-f", point])
            os.makedirs(self.path("snap"))
            for name in self.images:
                must(["cp", "--sparse=always", self.path("img", name), self.path("snap", name)])
            with open(self.path("fuse", ".mark"), "wb", buffering=0) as mark:
                mark.write(b"snapshot")
            for point in reversed(points):
                must(["fsfreeze", "-u", point])
            env = dict(os.environ, LD_PRELOAD=MARKER, QTINIT_CRASH_MARK=self.path("fuse", ".mark"),
                       **PRELOAD_ENV)
            if self.fault:
                env["QTINIT_FAULT"] = self.fault
            proc = subprocess.run([self.program, "/S"], cwd=inst, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env, timeout=120)
            for point in points:  # the sources' file system first
                m.unmount(point)
            for device in devices:
                m.detach(device)
        finally:
            if os.path.ismount(self.path("fuse")):
                command(["fusermount3", "-u", self.path("fuse")])
            if ("mount", self.path("fuse")) in m.undo:
                m.undo.remove(("mount", self.path("fuse")))
            try:
                logfs.wait(timeout=30)
            except subprocess.TimeoutExpired:  # its mount held in another namespace
                logfs.terminate()
                logfs.wait()
        self.writes, self.cuts, self.calls = read_log(self.path("log"))
        self.check_log()
        return proc

    def check_log(self):
        """The snapshot and the whole log must give the images as the
        device left them: a write that passed the log by would make every
        state a guess."""
        replayed = self.path("replayed")
        os.makedirs(replayed)
        for name in self.images:
            shutil.copyfile(self.path("snap", name), os.path.join(replayed, name))
        files = [os.open(os.path.join(replayed, name), os.O_RDWR) for name in self.images]
        try:
            for write in self.writes:
                apply(files, write)
        finally:
            for fd in files:
                os.close(fd)
        for name in self.images:
            if command(["cmp", "-s", self.path("img", name), os.path.join(replayed, name)]).returncode:
                raise AssertionError(f"the log does not give image {name} as the device left it")
        shutil.rmtree(replayed)

    def states(self):
        """(writes applied in order, extra writes of the next epoch, what)
        for every state to check, in the order of the first number."""
        found = [(n, (), self.cuts.get(n, "a write")) for n in range(len(self.writes) + 1)]
        if LONG:  # a volatile cache: any part of an epoch may have reached the device
            rng = random.Random(f"{SEED}/{self.fs}/{self.two}")
            bounds = sorted(n for n, what in self.cuts.items() if what == "a flush")
            for start, end in zip([0] + bounds, bounds + [len(self.writes)]):
                for _ in range(min(8, 2 ** max(0, end - start - 1) - 1)):
                    keep = tuple(i for i in range(start, end) if rng.random() < 0.5)
                    found.append((start, keep, f"{len(keep)} of the epoch's writes {start}..{end}"))
            found.sort(key=lambda state: state[0])
        return found

    def replay(self, program=QTINIT):
        """Problems of every state, as lines."""
        current = self.path("current")
        state_dir = self.path("state")
        os.makedirs(current)
        os.makedirs(state_dir)
        for name in self.images:
            shutil.copyfile(self.path("snap", name), os.path.join(current, name))
        files = [os.open(os.path.join(current, name), os.O_RDWR) for name in self.images]
        problems = []
        applied = 0
        try:
            for number, (count, extra, what) in enumerate(self.states()):
                while applied < count:
                    apply(files, self.writes[applied])
                    applied += 1
                # Fresh files for every state: a mount of an earlier state
                # that another mount namespace copied (a test that unshares
                # its mounts meanwhile) lives on there, and writes to the
                # file under its loop device, which must not be this one.
                state = os.path.join(state_dir, str(number))
                os.makedirs(state)
                for name in self.images:
                    must(["cp", "--sparse=always", os.path.join(current, name),
                          os.path.join(state, name)])
                if extra:
                    state_files = [os.open(os.path.join(state, n), os.O_RDWR)
                                   for n in self.images]
                    for i in extra:
                        apply(state_files, self.writes[i])
                    for fd in state_files:
                        os.close(fd)
                label = f"{self.fs}, {'two file systems' if self.two else 'one file system'}, " \
                        f"cut at write {count} of {len(self.writes)} ({what})"
                problems += [f"{label}: {p}" for p in self.check(state, program)]
                shutil.rmtree(state)
        finally:
            for fd in files:
                os.close(fd)
        return problems

    def check(self, state_dir, program):
        m = Machine()
        try:
            devices = [m.attach(os.path.join(state_dir, name)) for name in self.images]
            points = [self.path("r", "m", "a"), self.path("r", "m", "b")][:len(devices)]
            for device, point in zip(devices, points):
                failed = self.repair(m, device, point)
                if failed:
                    return [failed]
            inst = os.path.join(self.path("r", "m"), "a", "inst")
            problems = check_state(inst)
            proc = subprocess.run([program, "/S"], cwd=inst, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=120)
            if proc.returncode != 0:
                problems.append(f"the next run ends with {proc.returncode}: "
                                + proc.stdout.decode(errors="replace").strip().splitlines()[-1])
            else:
                problems += [f"after the next run: {p}" for p in check_final(inst)]
            return problems
        finally:
            m.close()

    def repair(self, m, device, point):
        """The file system checked as after a power cut, then mounted at
        point; what went wrong, or None."""
        fs = FILE_SYSTEMS[self.fs].type
        if fs in ("ext2", "ext4"):
            proc = command(["e2fsck", "-fy", device])
            if proc.returncode & ~3:
                return f"e2fsck leaves errors ({proc.returncode})"
        else:  # the log is replayed by a mount, then the file system checked
            failed = m.mount(device, point, fs)
            if failed:
                return f"{fs} does not mount: {failed}"
            m.unmount(point)
            check = (["xfs_repair", "-n", device] if fs == "xfs"
                     else ["btrfs", "check", "--readonly", device])
            proc = check_device(check)
            if proc.returncode != 0:
                return f"{check[0]} finds errors: " + proc.stdout.decode(errors="replace")[-300:]
        failed = m.mount(device, point, fs)
        return f"{fs} does not mount: {failed}" if failed else None


def summary(problems, limit=25):
    shown = problems[:limit]
    more = len(problems) - len(shown)
    return "\n".join(shown) + (f"\n... and {more} more" if more > 0 else "")


class PowerCut(unittest.TestCase):
    """Every state of every file system holds the invariant, with the data
    directories on the sources' file system and on another."""

    def run_case(self, fs, two):
        why = why_not_here(fs)
        if why:
            if os.environ.get("QTINIT_NO_SKIP"):
                self.fail(why)
            self.skipTest(why)
        recording = Recording(fs, two, QTINIT)
        self.addCleanup(recording.close)
        started = time.monotonic()
        proc = recording.record()
        self.assertEqual(0, proc.returncode, proc.stdout.decode(errors="replace"))
        if not two:  # the order this file system calls for: hard links or none
            order = "link-first" if "linkat" in recording.calls else "rename"
            self.assertEqual(FILE_SYSTEMS[fs].order, order, f"the move order on {fs}")
        states = recording.states()
        problems = recording.replay()
        print(f"\n{fs}, {'two file systems' if two else 'one file system'}: {len(states)} states "
              f"from {len(recording.writes)} writes in {time.monotonic() - started:.1f} s",
              file=sys.stderr, flush=True)
        self.assertEqual([], problems, summary(problems))


def power_cut_case(fs, two):
    def test(self):
        self.run_case(fs, two)
    test.__doc__ = f"{fs}, data directories on {'another' if two else 'the same'} file system"
    return test


for _fs in FILE_SYSTEMS:
    for _two in (False, True):
        setattr(PowerCut, f"test_{_fs}_{'two' if _two else 'one'}", power_cut_case(_fs, _two))


class Control(unittest.TestCase):
    """The same replay on a build whose copies are not flushed and whose
    removals do not wait for a sync must find lost data."""

    def test_unsynced_build_is_caught(self):
        why = why_not_here("ext4")
        if not why and not (FAULTS_BIN and os.path.exists(FAULTS_BIN)):
            why = "the test build of the program (QTINIT_FAULTS_BIN) is missing"
        if why:
            if os.environ.get("QTINIT_NO_SKIP"):
                self.fail(why)
            self.skipTest(why)
        recording = Recording("ext4", True, FAULTS_BIN, fault="skip:file_flush,fs_sync")
        self.addCleanup(recording.close)
        proc = recording.record()
        self.assertEqual(0, proc.returncode, proc.stdout.decode(errors="replace"))
        problems = recording.replay()
        lost = [p for p in problems if "newest content is neither" in p]
        states = {p.split(")")[0] for p in lost}
        print(f"\ncontrol: {len(states)} of {len(recording.states())} states lose data",
              file=sys.stderr, flush=True)
        self.assertTrue(lost, "the replay finds nothing wrong with a build that neither flushes "
                              "nor syncs: " + summary(problems))


if __name__ == "__main__":
    unittest.main()
