"""Reliability beyond the fault sweep: random faults injected from outside
the program (libfiu), a full disk under the installation directory itself,
SIGINT, SIGTERM and SIGHUP while a file is being copied, permissions as an
ordinary user, and hostile trees (data directories linked back or to each
other, hard links, paths at the system's limit, files changed or removed by
another process while the run goes on).

Every case checks the exact output and exit code, then the invariant: each
data file is either intact where it was or whole, with its time, in its
data directory; a copy that was there holds its old bytes or the whole new
ones; a run that ended by itself leaves no temporary copy; and, where the
tree was left unfinished, a clean run afterwards ends in the tree a run
without trouble gives. Seeds and sizes are printed with every failure.
"""

import errno
import functools
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

import harness
from harness import QUIET_START, console, stop
from transfer_test import (INSTALL, NEW, OLD, SEC, SLOT_DIRS, SLOT_EXTS, UMASK, Dir, File, Link,
                           TransferCase, as_nobody, build, completed, data_dirs, expected, form,
                           quiet, skip_or_fail, snapshot)

TIMEOUT = 60  # seconds for one run; a run that hangs fails the case
EXT_DIRS = dict(zip(SLOT_EXTS, SLOT_DIRS))
MIB = 1 << 20


def setUpModule():
    global saved_umask
    saved_umask = os.umask(UMASK)


def tearDownModule():
    os.umask(saved_umask)


# --- The invariant ------------------------------------------------------------

def slot_dir_of(name):
    """The data directory of a data file's name; None for other names."""
    if name.startswith("."):
        return None
    for ext, directory in EXT_DIRS.items():
        if name.lower().endswith("." + ext):
            return directory
    return None


def find_nocase(directory, name):
    """name in directory without regard to the case of a to z: the exact
    name first, else the first variant in bytewise order."""
    if directory is None or not os.path.isdir(directory):
        return None
    if os.path.lexists(os.path.join(directory, name)):
        return os.path.join(directory, name)
    for entry in sorted(os.listdir(directory)):
        if entry.lower() == name.lower():
            return os.path.join(directory, entry)
    return None


def read_file(path):
    """(bytes, mtime in ns) of a regular file at path, or None."""
    state = harness.file_state(path)
    return None if state is None or state[0] == "not a file" else state[:2]


def check_invariant(case, root, before, label, temps_allowed=False):
    """before: the tree the case built below root (path -> File, Dir, Link),
    the installation files included. temps_allowed: a temporary copy may
    stay (its removal was made to fail)."""
    real_root = os.path.realpath(root)
    sources = {name: entry for name, entry in before.items()
               if "/" not in name and isinstance(entry, File) and slot_dir_of(name)}
    for name, source in sources.items():
        now = read_file(os.path.join(root, name))
        copy_path = find_nocase(find_nocase(root, slot_dir_of(name)), name)
        copy = read_file(copy_path) if copy_path else None
        old = before.get(os.path.relpath(os.path.realpath(copy_path), real_root)) if copy else None
        # stopped right after a rename exchanged the source with its older copy
        swapped = (isinstance(old, File) and now == (old.data, old.mtime)
                   and copy == (source.data, source.mtime))
        if now is not None and not swapped:
            case.assertEqual((source.data, source.mtime), now, f"{label}: source {name} damaged")
        if copy is not None:
            versions = [(twin.data, twin.mtime) for twin_name, twin in sources.items()
                        if twin_name.lower() == name.lower()]
            if isinstance(old, File):
                versions.append((old.data, old.mtime))
            case.assertIn(copy, versions, f"{label}: the copy of {name} is neither the old "
                                          "one nor a whole new one")
        if now is None:
            case.assertIsNotNone(copy, f"{label}: {name} lost")
            case.assertGreaterEqual(copy[1], source.mtime, f"{label}: {name}: older copy kept")
    for name, entry in before.items():  # everything else stays as it was
        if "/" in name or name in sources or name in ("install.exe", "setup.dat"):
            continue
        if isinstance(entry, File):
            case.assertEqual((entry.data, entry.mtime), read_file(os.path.join(root, name)),
                             f"{label}: {name} changed")
    if not temps_allowed:
        temps = [path for path in harness.snapshot(root)
                 if os.path.basename(path).startswith(".qtinit-") and path not in before]
        case.assertEqual([], temps, f"{label}: temporary copies left")


def run_in(root, program=None, timeout=TIMEOUT, env=None):
    """Runs the utility quietly in root: (standard output, exit code)."""
    old = os.umask(UMASK)
    try:
        proc = subprocess.run([*(program or [harness.QTINIT]), "/S"], cwd=root,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, env=env)
    finally:
        os.umask(old)
    if proc.stderr:
        sys.stderr.write(proc.stderr.decode("latin-1"))
    return proc.stdout, proc.returncode


def clear(root):
    harness.unmount_below(root)
    for name in os.listdir(root):
        full = os.path.join(root, name)
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        else:
            os.unlink(full)


def pattern_file(size, seed, mtime=NEW):
    """A File of size bytes: a random block repeated, each MiB numbered."""
    block = random.Random(seed).randbytes(MIB)
    parts = [i.to_bytes(8, "little") + block[8:] for i in range(size // MIB + 1)]
    return File(b"".join(parts)[:size], mtime)


# --- 1. Random faults from outside: libfiu ------------------------------------

FIU_PRELOAD = "/usr/lib/fiu/fiu_posix_preload.so"

# An installation with every kind of data file: twins, copies older, of the
# same age and newer (one read-only), sizes around the chunk, a left-over.
FIU_FIXTURE = {
    **INSTALL,
    "Title.QBK": File(random.Random(1).randbytes(5000), NEW + 1),
    "books/title.qbk": File(b"old book", OLD),
    "same.qbk": File(b"same age", NEW + 2),
    "books/same.qbk": File(b"copy of the same age", NEW + 2),
    "kept.qbk": File(b"older here", OLD),
    "books/kept.qbk": File(b"newer copy", NEW),
    "a.qbk": File(b"lower-case twin", NEW + 7),
    "A.QBK": File(b"upper-case twin", NEW + 3),
    "locked.qml": File(b"older here", OLD),
    "MELODY/locked.qml": File(b"newer read-only copy", NEW, 0o444),
    "empty.qpl": File(b"", NEW + 4),
    "chunk.voc": File(bytes(range(256)) * 125, NEW + 5),
    "big.pcx": File(random.Random(2).randbytes(200_001), NEW + 6),
    "PCX/big.pcx": File(b"old picture", OLD),
    "readme.txt": File(b"read me", NEW + 8),
    "song.cmf": File(b"fm", NEW + 9),
    "run.qsl": File(b"script", NEW + 10),
    "PCX/.qtinit-left0": File(b"left by a killed run", OLD),
    "PCX/.qtinit-left00": File(b"left by a killed run too", OLD),
    "notes.doc": File(b"stays", OLD),
    ".hidden.qbk": File(b"hidden", OLD),
}

# Data directories of the fixture on file systems of their own.
FIU_OTHER_FS = ("books", "PCX")

# Failure points of libfiu's POSIX preload for the calls the utility makes,
# each with the errno values libfiu may give it. The utility syncs with
# syncfs, which libfiu does not wrap; the sync points are armed all the same
# in the last file row, for a build that falls back to fsync.
E = errno
FIU_POINTS = {
    "posix/io/oc/open": (E.EFAULT, E.EFBIG, E.EOVERFLOW, E.ELOOP, E.EMFILE, E.ENAMETOOLONG,
                         E.ENFILE, E.ENOENT, E.ENOMEM, E.ENOSPC, E.ENOTDIR, E.EROFS),
    "posix/io/oc/close": (E.EBADFD, E.EINTR, E.EIO),
    "posix/io/rw/read": (E.EBADFD, E.EFAULT, E.EINTR, E.EINVAL, E.EIO, E.EISDIR, E.EOVERFLOW),
    "posix/io/rw/write": (E.EBADFD, E.EFAULT, E.EFBIG, E.EINTR, E.EINVAL, E.EIO, E.ENOSPC),
    "posix/io/rw/read/reduce": (),
    "posix/io/rw/write/reduce": (),
    "posix/io/dir/opendir": (E.EACCES, E.EBADF, E.EMFILE, E.ENFILE, E.ENOENT, E.ENOMEM,
                             E.ENOTDIR),
    "posix/io/dir/readdir": (E.EBADF,),
    "posix/io/dir/closedir": (E.EBADF,),
    "posix/io/dir/unlink": (E.EACCES, E.EBUSY, E.EFAULT, E.EIO, E.EISDIR, E.ELOOP,
                            E.ENAMETOOLONG, E.ENOENT, E.ENOMEM, E.ENOTDIR, E.EPERM, E.EROFS),
    "posix/io/dir/rename": (E.EACCES, E.EBUSY, E.EFAULT, E.EINVAL, E.EISDIR, E.ELOOP, E.EMLINK,
                            E.ENAMETOOLONG, E.ENOENT, E.ENOMEM, E.ENOSPC, E.ENOTDIR,
                            E.ENOTEMPTY, E.EPERM, E.EROFS, E.EXDEV),
    "posix/io/sync/fsync": (E.EBADFD, E.EIO, E.EROFS, E.EINVAL),
    "posix/io/sync/fdatasync": (E.EBADFD, E.EIO, E.EROFS, E.EINVAL),
    "libc/mm/malloc": (E.ENOMEM,),
    "libc/mm/calloc": (E.ENOMEM,),
    "libc/mm/realloc": (E.ENOMEM,),
    "libc/str/strdup": (E.ENOMEM,),
}
FILE_POINTS = tuple(point for point in FIU_POINTS if not point.startswith("libc/"))
FIU_ROWS = [
    ("open and close", ("posix/io/oc/open", "posix/io/oc/close")),
    ("read and write fail", ("posix/io/rw/read", "posix/io/rw/write")),
    ("short reads and writes", ("posix/io/rw/read/reduce", "posix/io/rw/write/reduce")),
    ("directory reads", ("posix/io/dir/opendir", "posix/io/dir/readdir",
                         "posix/io/dir/closedir")),
    ("unlink and rename", ("posix/io/dir/unlink", "posix/io/dir/rename")),
    ("all file calls", FILE_POINTS),
    ("memory for listings and indexes", ("libc/mm/malloc", "libc/mm/calloc", "libc/mm/realloc",
                                         "libc/str/strdup")),
]
PROBABILITIES = (0.003, 0.01, 0.03, 0.1, 0.3)
FIU_SEEDS = int(os.environ.get("QTINIT_FIU_SEEDS", "50"))
FIU_SEED_BASE = int(os.environ.get("QTINIT_FIU_SEED_BASE", "1"))


def console_pieces(text_out):
    """The console writes of an output (one per text the utility prints)."""
    pieces = []
    rest = text_out
    for piece in (console(QUIET_START), console("\n\n")):
        assert rest.startswith(piece)
        pieces.append(piece)
        rest = rest[len(piece):]
    for line in rest.split(b"\n\r")[1:]:
        head, _, name = line.partition(b": ")
        pieces += [b"\n\r" + head + b": ", name]
    return pieces


def made_of_pieces(out, pieces):
    """True when out is the pieces in order, each whole, cut short or left
    out: what the console shows when some of its writes failed."""

    @functools.lru_cache(maxsize=None)
    def rest(i, j):
        if j == len(out):
            return True
        if i == len(pieces):
            return False
        piece = pieces[i]
        k = 0
        while k < len(piece) and j + k < len(out) and out[j + k] == piece[k]:
            k += 1
        return any(rest(i + 1, j + m) for m in range(k, -1, -1))

    return rest(0, 0)


class RandomFaults(unittest.TestCase):
    """fiu-run -x on the program without sanitizers: the armed calls fail
    at random with a probability (the reduce points make reads and writes
    do part of their work). Which calls fail comes from libfiu's generator,
    seeded by FIU_PRNG_SEED; the errno of each point is chosen per seed and
    passed as failinfo, so a seed replays its run. Only the lengths of
    short reads and writes come from random(), which libfiu seeds from the
    clock. Exit 0, or 255 with a stop message after the lines a clean run
    prints; where a console write failed, the output must be the clean one
    with pieces missing or cut short, and then only the exit code and the
    tree count."""

    def setUp(self):
        if not shutil.which("fiu-run"):
            skip_or_fail(self, "SKIPPED: 'fiu-run' is not installed; install the Debian "
                         "package 'fiu-utils'")
        if not os.path.exists(FIU_PRELOAD):
            skip_or_fail(self, f"SKIPPED: {FIU_PRELOAD} is missing; install the Debian "
                         "packages 'fiu-utils' and 'libfiu-dev'")
        self.program = harness.plain_program()
        if self.program is None:
            skip_or_fail(self, "SKIPPED: no build of qtinit without sanitizers; set "
                         "QTINIT_PLAIN (CTest does)")
        self.work = tempfile.mkdtemp(prefix="qtinit-fiu-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.addCleanup(harness.unmount_below, self.work)
        clean = os.path.join(self.work, "clean")
        self.make_fixture(clean)
        self.clean_out, code = run_in(clean)
        self.assertEqual(0, code, "the run without faults")
        self.reference = snapshot(clean)
        self.pieces = console_pieces(self.clean_out)
        # where a stop may come: after the first text, or after a whole line
        self.boundaries = {b"".join(self.pieces[:k]) for k in range(1, len(self.pieces) + 1)
                           if k == 1 or k % 2 == 0}

    def make_fixture(self, root):
        """FIU_FIXTURE, with books and PCX on file systems of their own:
        their files are copied, the other slots' renamed."""
        harness.unmount_below(root)
        shutil.rmtree(root, ignore_errors=True)
        for directory in FIU_OTHER_FS:
            harness.mount_tmpfs(self, os.path.join(root, directory), "4m")
        build(root, FIU_FIXTURE)

    def command(self, points, probability, seed):
        choice = random.Random(seed)
        words = ["fiu-run", "-x", "-f", ""]
        for point in points:
            failinfo = f",failinfo={choice.choice(FIU_POINTS[point])}" if FIU_POINTS[point] else ""
            words += ["-c", f"enable_random name={point},probability={probability}{failinfo}"]
        return words + [self.program]

    def judge_output(self, out, code, label):
        """'exact', 'stop N', or 'console' when console writes were lost."""
        self.assertIn(code, (0, 255), f"{label}: exit code")
        if code == 0 and out == self.clean_out:
            return "exact"
        if code == 255:
            for stop_code in (7, 12, 20, 21):
                ending = console(stop(stop_code))
                if out.endswith(ending) and out[: -len(ending)] in self.boundaries:
                    return f"stop {stop_code}"
        endings = [[]] if code == 0 else [
            [console("\n\n"), console(message), console(harness.NOT_COMPLETED)]
            for message in harness.MESSAGES.values()]
        self.assertTrue(any(made_of_pieces(out, self.pieces + ending) for ending in endings),
                        f"{label}: output {out!r}")
        return "console"

    def test_random_faults_in_file_calls(self):
        seeds = range(FIU_SEED_BASE, FIU_SEED_BASE + FIU_SEEDS)
        root = os.path.join(self.work, "case")
        for title, points in FIU_ROWS:
            # a temporary copy stays only where its removal was made to fail
            temps_allowed = "posix/io/dir/unlink" in points
            tally = {}
            with self.subTest(title):
                for seed in seeds:
                    probability = PROBABILITIES[seed % len(PROBABILITIES)]
                    words = self.command(points, probability, seed)
                    shown = " ".join(w if w and " " not in w else repr(w) for w in words)
                    label = (f"{title}, seed {seed}: replay with QTINIT_FIU_SEED_BASE={seed} "
                             f"QTINIT_FIU_SEEDS=1, or in the fixture FIU_FIXTURE with "
                             f"FIU_PRNG_SEED={seed} {shown} /S"
                             + (" (short counts come from the clock: run it a few times)"
                                if any(p.endswith("/reduce") for p in points) else ""))
                    self.make_fixture(root)
                    out, code = run_in(root, program=words,
                                       env=dict(os.environ, FIU_PRNG_SEED=str(seed)))
                    kind = self.judge_output(out, code, label)
                    tally[kind] = tally.get(kind, 0) + 1
                    check_invariant(self, root, FIU_FIXTURE, label, temps_allowed=temps_allowed)
                    if any(os.path.basename(path).startswith(".qtinit-")
                           for path in harness.snapshot(root) if path not in FIU_FIXTURE):
                        tally["temporary copy left"] = tally.get("temporary copy left", 0) + 1
                    out, code = run_in(root)
                    self.assertEqual(0, code, f"{label}: the clean run after it")
                    self.assertEqual(self.reference, snapshot(root), f"{label}: no convergence")
            sys.stderr.write(f"libfiu {title}: seeds {seeds.start}..{seeds.stop - 1}, "
                             f"outcomes {dict(sorted(tally.items()))}\n")


# --- 2. A full disk under a data directory -------------------------------------

class FullDataDisk(harness.TreeCase):
    """BOOKS is a small tmpfs of its own, so the copies into it fill it
    (the installation directory's other slots are renamed and need no
    room): stop 20 where the room runs out, the source and an older copy
    intact, no temporary copy, the files handled before done; with room
    made, a clean run finishes the job."""

    def setUp(self):
        super().setUp()
        self.inst = os.path.join(self.root, "inst")
        self.books = os.path.join(self.inst, "BOOKS")
        os.mkdir(self.inst)

    def fill(self, free):
        """Leaves exactly free bytes (whole pages) of room; gives the filler."""
        st = os.statvfs(self.books)
        filler = File(b"\xff" * (st.f_bavail * st.f_frsize - free), OLD)
        build(self.books, {"filler.bin": filler})
        st = os.statvfs(self.books)
        self.assertEqual(free, st.f_bavail * st.f_frsize, "room left on the tmpfs")
        return filler

    def test_copies_fill_the_data_disk(self):
        page = os.sysconf("SC_PAGESIZE")
        rng = random.Random(11)
        for title, free, size, code in [
            ("full at the first chunk", 0, 100_000, 20),
            ("full in the middle of the file", 16 * page, 200_000, 20),
            ("full at the last byte", 10 * page, 10 * page + 1, 20),
            ("exactly enough room", 10 * page, 10 * page, 0),
        ]:
            for old_copy in ({}, {"BOOKS/big.qbk": File(b"old copy", OLD)}):
                label = f"{title}, {'an older copy' if old_copy else 'no copy'}, size {size}"
                with self.subTest(label):
                    clear(self.inst)
                    harness.mount_tmpfs(self, self.books, "1m")
                    big = File(rng.randbytes(size), NEW + 5)
                    before = {**INSTALL, "p.qpl": File(b"", NEW + 1),
                              "a.qbk": File(b"", NEW + 2), "big.qbk": big, **old_copy}
                    build(self.inst, before)
                    before["BOOKS/filler.bin"] = self.fill(free)
                    out, got = run_in(self.inst)
                    self.assertEqual(console(quiet(("T", "p.qpl"), ("T", "a.qbk"),
                                                   ("T", "big.qbk"), code=code)), out, label)
                    done = {"GRAPHICS/p.qpl": before["p.qpl"], "BOOKS/a.qbk": before["a.qbk"],
                            "BOOKS/filler.bin": before["BOOKS/filler.bin"]}
                    if code == 0:
                        after = completed({**done, "BOOKS/big.qbk": big})
                    else:
                        after = {**INSTALL, **data_dirs(), **done, "big.qbk": big, **old_copy}
                    self.assertEqual(255 if code else 0, got, label)
                    self.assertEqual(expected(after), snapshot(self.inst), label)
                    check_invariant(self, self.inst, before, label)
                    if code:  # room made: the next run moves the rest
                        os.unlink(os.path.join(self.books, "filler.bin"))
                        out, got = run_in(self.inst)
                        self.assertEqual(console(quiet(("T", "big.qbk"))), out, label)
                        self.assertEqual(0, got, label)
                        del done["BOOKS/filler.bin"]
                        self.assertEqual(expected(completed({**done, "BOOKS/big.qbk": big})),
                                         snapshot(self.inst), label)


# --- 3. Signals while a file is being copied ------------------------------------

def temp_copies(directory):
    try:
        return [name for name in os.listdir(directory) if name.startswith(".qtinit-")]
    except FileNotFoundError:
        return []


def start_and_catch(root, directory, size):
    """Starts a quiet run of the test build in root, which stops itself at
    its third chunk write: the copy into directory is under way (more than
    two chunks, so not the copy of a small file), with most of size still
    to come. Gives the stopped process, and whether it stopped there;
    finish() lets it go on."""
    proc = subprocess.Popen([harness.FAULTY, "/S"], cwd=root, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, QTINIT_FAULT="stop:file_write:3"))
    return proc, harness.wait_stopped(proc)


def finish(proc, timeout=TIMEOUT):
    try:
        os.kill(proc.pid, signal.SIGCONT)
    except ProcessLookupError:
        pass
    out, err = proc.communicate(timeout=timeout)
    err = b"\n".join(line for line in err.split(b"\n") if not line.startswith(b"qtinit-fault:"))
    if err:
        sys.stderr.write(err.decode("latin-1"))
    return out, proc.returncode


# A copy of many chunks, held at its third.
RACE_SIZES = (4 * MIB,)


class SignalsDuringTheCopy(harness.TreeCase):
    """SIGINT, SIGTERM and SIGHUP while a large file is being copied (into
    BOOKS, a file system of its own): the
    process dies by that signal, prints nothing more, leaves no temporary
    copy and changes nothing else; a clean run afterwards converges."""

    def test_signal_while_copying(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            name = signal.Signals(number).name
            with self.subTest(name):
                for size in RACE_SIZES:
                    label = f"{name} while a copy of {size} bytes is written"
                    clear(self.root)
                    harness.mount_tmpfs(self, os.path.join(self.root, "BOOKS"), "1g")
                    before = {**INSTALL, "a.qpl": File(b"picture", NEW + 1),
                              "big.qbk": pattern_file(size, 3, NEW + 2),
                              "BOOKS/big.qbk": File(b"old copy", OLD),
                              "z.qbk": File(b"after it", NEW + 3), "t.txt": File(b"text", NEW + 4)}
                    build(self.root, before)
                    proc, caught = start_and_catch(self.root, os.path.join(self.root, "BOOKS"),
                                                   size)
                    if caught:
                        proc.send_signal(number)
                    out, code = finish(proc)
                    if caught:
                        break
                    self.assertEqual(0, code, f"{label}: the run that was not caught")
                else:
                    self.fail(f"{name}: no copy was caught under way (sizes {RACE_SIZES})")
                self.assertEqual(-number, code, f"{label}: death by the signal")
                self.assertEqual(console(quiet(("T", "a.qpl"), ("T", "big.qbk"))), out, label)
                check_invariant(self, self.root, before, label)
                moved = {"GRAPHICS/a.qpl": before["a.qpl"]}
                after = {**before, **data_dirs(), **moved}
                del after["a.qpl"]
                self.assertEqual(expected(after), snapshot(self.root), f"{label}: tree")
                out, code = run_in(self.root)
                self.assertEqual(console(quiet(("T", "big.qbk"), ("T", "z.qbk"), ("T", "t.txt"))),
                                 out, f"{label}: the clean run after it")
                self.assertEqual(0, code, f"{label}: the clean run after it")
                for path in ("big.qbk", "z.qbk", "t.txt"):
                    moved[f"{slot_dir_of(path)}/{path}"] = before[path]
                self.assertEqual(expected(completed(moved)), snapshot(self.root),
                                 f"{label}: no convergence")


# --- 4. Permissions, as an ordinary user ---------------------------------------

class AsNobody(TransferCase):
    """Runs under setpriv as nobody, for whom permissions hold (root's do
    not), on a copy of the binary in a folder everyone may read. The
    installation directory and the data directories are root's, with the
    modes each case gives."""

    def setUp(self):
        super().setUp()
        self.as_nobody = as_nobody(self)

    def check_rows(self, rows):
        """Rows: (title, mode of the installation directory, tree before
        (installation files added), lines, stop code or 0, tree after
        (installation files added unless the run completed))."""
        for title, inst_mode, before, lines, code, after in rows:
            with self.subTest(title):
                self.empty_root()
                before = {**INSTALL, **before}
                build(self.root, before)
                os.chmod(self.root, inst_mode)
                out, got = run_in(self.root, program=self.as_nobody)
                self.assertEqual(console(quiet(*lines, code=code)), out, f"{title}: output")
                self.assertEqual(255 if code else 0, got, f"{title}: exit code")
                self.assertEqual(expected(after if code == 0 else {**INSTALL, **after}),
                                 snapshot(self.root), f"{title}: tree")
                check_invariant(self, self.root, before, title)
                os.chmod(self.root, 0o755)

    def test_an_installation_directory_that_cannot_be_written(self):
        """Stop 20 when a data directory must be made there; with every
        data directory in place, stop 21 at the first file to transfer, whose
        rename is refused: nothing is copied (the copies would be nobody's,
        the sources root's), all sources where they were."""
        book = File(b"book", NEW + 1)
        pic1 = File(b"picture 1", NEW + 2)
        pic2 = File(b"picture 2", NEW + 3)
        kept = File(b"an older picture", OLD)
        newer = File(b"a newer copy", NEW)
        open_dirs = data_dirs(mode=0o777)
        copied = {"GRAPHICS/p1.qpl": pic1, "GRAPHICS/p2.qpl": pic2}
        files = {"t.qbk": book, "p1.qpl": pic1, "p2.qpl": pic2, "old.qpl": kept,
                 "GRAPHICS/old.qpl": newer}
        self.check_rows([
            ("BOOKS must be made: stop 20, nothing touched", 0o755,
             {"GRAPHICS": Dir(0o777), **files}, [], 20, {"GRAPHICS": Dir(0o777), **files}),
            ("every data directory there: stop 21 at the first transfer, nothing copied",
             0o755, {**open_dirs, **files}, [("S", "old.qpl"), ("T", "p1.qpl")], 21,
             {**open_dirs, **files}),
        ])
        # as root, the next run moves them
        out, code = run_in(self.root)
        self.assertEqual(console(quiet(("S", "old.qpl"), ("T", "p1.qpl"), ("T", "p2.qpl"),
                                       ("T", "t.qbk"))), out, "the run after it")
        self.assertEqual(0, code, "the run after it")
        self.assertEqual(expected(completed({"GRAPHICS/old.qpl": newer, **copied,
                                             "BOOKS/t.qbk": book}, dir_mode=0o777)),
                         snapshot(self.root), "the run after it")

    def test_a_data_directory_that_cannot_be_written(self):
        """No temporary copy can be made there: stop 21 after the file's
        line, nothing changed; a copy of the same age needs no writing
        there and is skipped."""
        book = File(b"book", NEW + 1)
        dirs = {**data_dirs(mode=0o777), "BOOKS": Dir(0o755)}
        older = File(b"older copy", OLD)
        self.check_rows([
            ("no copy yet", 0o777, {**dirs, "t.qbk": book}, [("T", "t.qbk")], 21,
             {**dirs, "t.qbk": book}),
            ("an older copy", 0o777, {**dirs, "t.qbk": book, "BOOKS/t.qbk": older},
             [("T", "t.qbk")], 21, {**dirs, "t.qbk": book, "BOOKS/t.qbk": older}),
            ("a copy of the same age is skipped", 0o777,
             {**dirs, "t.qbk": book, "BOOKS/t.qbk": older._replace(mtime=book.mtime)},
             [("S", "t.qbk")], 0,
             {"quill.exe": INSTALL["quill.exe"], **dirs,
              "BOOKS/t.qbk": older._replace(mtime=book.mtime)}),
        ])

    def test_a_source_that_cannot_be_read(self):
        """Neither its date nor a rename needs reading it: with a copy of
        the same age or newer it is skipped and removed; an older copy is
        replaced by the file itself (its mode is root's to change)."""
        secret = File(b"secret", NEW + 1, 0o000)
        dirs = data_dirs(mode=0o777)
        rows = []
        for title, copy_time, line in [
            ("a copy of the same age", secret.mtime, "S"),
            ("a newer copy", secret.mtime + SEC, "S"),
            ("an older copy", OLD, "T"),
        ]:
            copy = File(b"the copy", copy_time)
            before = {**dirs, "t.qbk": secret, "BOOKS/t.qbk": copy}
            after = {"quill.exe": INSTALL["quill.exe"], **dirs,
                     "BOOKS/t.qbk": secret if line == "T" else copy}
            rows.append((title, 0o777, before, [(line, "t.qbk")], 0, after))
        self.check_rows(rows)


# --- 5. Hostile trees ------------------------------------------------------------

class LinkedTrees(TransferCase):
    """Data directories that are symbolic links, and hard links: where a
    source and its "copy" are one name reached twice, nothing is removed and
    the run stops with 21 once the slot's removals find the copy gone with
    the source set aside; where they are two names of one file (a hard
    link), the installation's name goes."""

    def test_data_directories_linked(self):
        book = File(b"book", NEW + 1)
        pic = File(b"picture", NEW + 2)
        song = File(b"song", NEW + 3)
        others = lambda *names: tuple(d for d in SLOT_DIRS if d not in names)
        inst = os.path.basename(self.root)
        rows = []
        for how, target in [("'.'", "."), ("its absolute path", self.root),
                            ("'../' and its name", "../" + inst),
                            ("a chain through PCX", "PCX")]:
            extra = {"PCX": Link(".")} if target == "PCX" else {}
            rows.append((f"BOOKS leads back to the installation directory by {how}: "
                         "each book is its own copy, stop 21",
                         {"BOOKS": Link(target), **extra, "p.qpl": pic, "t.qbk": book,
                          "Title.QBK": book},
                         [("T", "p.qpl"), ("S", "t.qbk"), ("S", "Title.QBK")], 21,
                         {"BOOKS": Link(target), **extra, "GRAPHICS/p.qpl": pic, "t.qbk": book,
                          "Title.QBK": book},
                         others("BOOKS", *(["PCX"] if extra else []))))
        rows += [
            ("books in another case leads back: Title.QBK is its own copy",
             {"books": Link("."), "Title.QBK": book}, [("S", "Title.QBK")], 21,
             {"books": Link("."), "Title.QBK": book}, others("BOOKS")),
            ("MELODY is a link to BOOKS: both slots' files land in BOOKS",
             {"MELODY": Link("BOOKS"), "t.qbk": book, "s.qml": song},
             [("T", "t.qbk"), ("T", "s.qml")], 0,
             {"MELODY": Link("BOOKS"), "BOOKS/t.qbk": book, "BOOKS/s.qml": song},
             others("MELODY")),
            ("GRAPHICS and PCX are one directory elsewhere",
             {"shared": Dir(), "GRAPHICS": Link("shared"), "PCX": Link("./shared"),
              "p.qpl": pic, "p.pcx": song},
             [("T", "p.qpl"), ("T", "p.pcx")], 0,
             {"shared": Dir(), "GRAPHICS": Link("shared"), "PCX": Link("./shared"),
              "shared/p.qpl": pic, "shared/p.pcx": song},
             others("GRAPHICS", "PCX")),
        ]
        self.check_table(rows)

    def test_a_source_hard_linked_to_its_copy(self):
        """One file under two names: the installation's name goes, the
        copy's stays, and the run completes: nothing is lost."""
        book = File(b"book", NEW + 1)
        harness.installation(self.root)
        build(self.root, {"BOOKS": Dir(), "t.qbk": book})
        os.link(os.path.join(self.root, "t.qbk"), os.path.join(self.root, "BOOKS", "t.qbk"))
        out, code = run_in(self.root)
        self.assertEqual(console(quiet(("S", "t.qbk"))), out)
        self.assertEqual(0, code)
        self.assertEqual(expected(completed({"BOOKS/t.qbk": book})), snapshot(self.root))
        self.assertEqual(1, os.stat(os.path.join(self.root, "BOOKS", "t.qbk")).st_nlink)


# --- Paths at the system's limit ---------------------------------------------------

PATH_MAX = os.pathconf("/", "PC_PATH_MAX")  # 4096 here, the terminator included


def deep_directory(base, length):
    """Makes directories below base until the deepest one's absolute path
    is exactly length bytes long (beyond what one path may name: each is
    made relative to its parent). Gives an open descriptor of it."""
    path = base
    fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    while len(path) < length:
        need = length - len(path) - 1
        name = ("e" * need) if need <= 200 else "d" * min(200, need - 2)
        os.mkdir(name, dir_fd=fd)
        inner = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd, path = inner, path + "/" + name
    return fd


def put_at(fd, path, entry):
    """A File (or Dir) at path relative to the directory fd."""
    directory, _, name = path.rpartition("/")
    dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd) if directory else fd
    try:
        if isinstance(entry, Dir):
            os.mkdir(name, dir_fd=dir_fd)
            return
        out = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, entry.mode, dir_fd=dir_fd)
        os.write(out, entry.data)
        os.close(out)
        os.utime(name, ns=(entry.mtime, entry.mtime), dir_fd=dir_fd)
    finally:
        if directory:
            os.close(dir_fd)


def snapshot_at(fd):
    """transfer_test.snapshot of the tree below the directory fd."""
    tree = {}
    for dirpath, dirnames, filenames, dir_fd in os.fwalk(".", dir_fd=fd):
        for name in dirnames + filenames:
            rel = os.path.normpath(os.path.join(dirpath, name))
            st = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
            if stat.S_ISDIR(st.st_mode):
                tree[rel] = ("dir", stat.S_IMODE(st.st_mode))
            elif stat.S_ISREG(st.st_mode):
                f = os.open(name, os.O_RDONLY, dir_fd=dir_fd)
                with os.fdopen(f, "rb") as stream:
                    data = stream.read()
                tree[rel] = form(File(data, st.st_mtime_ns, stat.S_IMODE(st.st_mode)))
            else:
                tree[rel] = ("other",)
    return tree


class PathLimit(unittest.TestCase):
    """Installation directories so deep that the paths the utility composes
    reach the system's limit: just under, at and just over it. The run
    completes or stops with a message, and loses nothing; the sanitizers of
    the test build catch any write past a cell."""

    NAME = "n" * 36 + ".qbk"  # 40 bytes, longer than a temporary copy's name

    def test_paths_near_the_limit(self):
        base = tempfile.mkdtemp(prefix="qtinit-path-")
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        name = self.NAME
        book = File(b"book", NEW + 1)
        copy_of = lambda n: len("/BOOKS/") + len(n)  # added to the directory's path
        limit = PATH_MAX - 1  # the longest path a call takes
        dirs = data_dirs()
        for title, length, files, text, code, after in [
            ("a copy's path one byte under the limit", limit - 1 - copy_of(name),
             {name: book}, quiet(("T", name)), 0, {**dirs, "BOOKS/" + name: book}),
            ("a copy's path exactly at the limit", limit - copy_of(name),
             {name: book}, quiet(("T", name)), 0, {**dirs, "BOOKS/" + name: book}),
            ("a copy of the same age at the limit is skipped", limit - copy_of(name),
             {name: book, "BOOKS": Dir(), "BOOKS/" + name: book._replace(data=b"copy")},
             quiet(("S", name)), 0, {**dirs, "BOOKS/" + name: book._replace(data=b"copy")}),
            ("a copy's path one byte over: its line, then stop 21",
             limit + 1 - copy_of(name), {name: book}, quiet(("T", name), code=21), 21,
             {**dirs, name: book}),
            ("a source whose own path is one byte over: stop 21",
             limit + 1 - len("/" + name), {name: book}, quiet(code=21), 21,
             {**dirs, name: book}),
            ("a copy that fits but a temporary name would not: renamed, it needs none",
             limit - copy_of("t.qbk"), {"t.qbk": book}, quiet(("T", "t.qbk")), 0,
             {**dirs, "BOOKS/t.qbk": book}),
            ("quill.exe just fits; install.exe does not and stays", limit - len("/quill.exe"),
             {}, quiet(), 0, {**dirs, "install.exe": INSTALL["install.exe"]}),
            ("the installation directory at the limit: no room for quill.exe", limit, {},
             QUIET_START + stop(7), 7, {}),
            ("the installation directory beyond the limit", limit + 300, {},
             QUIET_START + stop(7), 7, {}),
        ]:
            label = f"{title} (installation directory of {length} bytes)"
            with self.subTest(label):
                top = os.path.join(base, "t")
                os.mkdir(top)
                fd = deep_directory(top, length)
                saved = os.getcwd()
                try:
                    before = {**INSTALL, **files}
                    for path, entry in sorted(before.items()):
                        put_at(fd, path, entry)
                    os.fchdir(fd)
                    out, got = run_in(None)
                finally:
                    os.chdir(saved)
                try:
                    self.assertEqual(console(text), out, f"{label}: output")
                    self.assertEqual(255 if code else 0, got, f"{label}: exit code")
                    tree = ({"quill.exe": INSTALL["quill.exe"], **after} if code == 0
                            else {**INSTALL, **after})
                    self.assertEqual(expected(tree), snapshot_at(fd), f"{label}: tree")
                finally:
                    os.close(fd)
                    shutil.rmtree(top)


# --- Files changed by another process while the run goes on ----------------------

CHANGED = NEW + 77 * SEC  # the time another process's change leaves


def changed(path):
    os.utime(path, ns=(CHANGED, CHANGED))


def grow(root, size):
    with open(os.path.join(root, "big.qbk"), "ab") as f:
        f.write(b"more")
    changed(os.path.join(root, "big.qbk"))


def shrink(root, size):
    os.truncate(os.path.join(root, "big.qbk"), size // 3)
    changed(os.path.join(root, "big.qbk"))


def rewrite(name, offset):
    """4 KiB rewritten in place at offset(size), with a new time."""
    def action(root, size):
        fd = os.open(os.path.join(root, name), os.O_WRONLY)
        os.pwrite(fd, b"\x00" * 4096, offset(size))
        os.close(fd)
        changed(os.path.join(root, name))
    return action


def replace_big(root, size):
    """Another file, written before the run, renamed over big.qbk."""
    os.rename(os.path.join(root, "incoming.tmp"), os.path.join(root, "big.qbk"))


def remove(name):
    return lambda root, size: os.unlink(os.path.join(root, name))


class ChangedWhileRunning(harness.TreeCase):
    """Another process grows, shrinks, rewrites, replaces or removes a file
    while the copy of big.qbk into BOOKS, a file system of its own, is being
    written (caught with its temporary copy less than a quarter written): a
    source that changed since it was
    judged is never removed, and the run stops with 21 once its slot's
    copies are done; a removed one is passed over, or its copy made whole
    from what was opened; a clean run afterwards converges."""

    def race(self, action, label, extra=None):
        """Runs with big.qbk, z.qbk after it and the extra files, and does
        action(root, size) while the copy of big.qbk is under way. Gives
        (tree before, output, exit code, size)."""
        for size in RACE_SIZES:
            clear(self.root)
            harness.mount_tmpfs(self, os.path.join(self.root, "BOOKS"), "1g")
            before = {**INSTALL, "big.qbk": pattern_file(size, 5, NEW + 2),
                      "BOOKS/big.qbk": File(b"old copy", OLD), "z.qbk": File(b"z", NEW + 3),
                      **(extra or {})}
            build(self.root, before)
            proc, caught = start_and_catch(self.root, os.path.join(self.root, "BOOKS"), size)
            if caught:
                action(self.root, size)
            out, code = finish(proc)
            if caught:
                return before, out, code, size
            self.assertEqual(0, code, f"{label}: the run that was not caught")
        self.fail(f"{label}: no copy was caught under way (sizes {RACE_SIZES})")

    def now(self, path):
        return File(*read_file(os.path.join(self.root, path)))

    def test_changed_while_copied(self):
        """What the copy ends as: 'old' when the copy saw the change (the
        old copy stays, and the run stops at once), 'opened' when it is the
        opened file, whole (the replacement came under another inode)."""
        old = File(b"old copy", OLD)
        another = File(b"another file", CHANGED)
        for title, action, extra, outcome in [
            ("grows", grow, {}, "old"),
            ("shrinks", shrink, {}, "old"),
            ("rewritten in place, with a new time", rewrite("big.qbk", lambda n: n // 2 & ~4095),
             {}, "old"),
            ("replaced by a newer file", replace_big, {"incoming.tmp": another}, "opened"),
        ]:
            with self.subTest(title):
                before, out, code, size = self.race(action, title, extra)
                label = f"{title}, a source of {size} bytes"
                source, changed_source = before["big.qbk"], self.now("big.qbk")
                lines = [("T", "big.qbk")] + ([("T", "z.qbk")] if outcome != "old" else [])
                self.assertEqual(console(quiet(*lines, code=21)), out, f"{label}: output")
                self.assertEqual(255, code, f"{label}: exit code")
                after = {**INSTALL, **data_dirs(), "big.qbk": changed_source,
                         "BOOKS/big.qbk": {"old": old, "opened": source}[outcome]}
                after.update({"z.qbk": before["z.qbk"]} if outcome == "old"
                             else {"BOOKS/z.qbk": before["z.qbk"]})
                self.assertEqual(expected(after), snapshot(self.root), f"{label}: tree")
                out, code = run_in(self.root)
                rest = [("T", "big.qbk")] + ([("T", "z.qbk")] if outcome == "old" else [])
                self.assertEqual(console(quiet(*rest)), out, f"{label}: the clean run after it")
                self.assertEqual(0, code, f"{label}: the clean run after it")
                self.assertEqual(expected(completed({"BOOKS/big.qbk": changed_source,
                                                     "BOOKS/z.qbk": before["z.qbk"]})),
                                 snapshot(self.root), f"{label}: no convergence")

    def test_changed_after_its_copy_was_made(self):
        """a.qbk, copied before big.qbk, is rewritten while big.qbk is
        copied: its removal, due after the slot, finds it changed and leaves
        it; the unchanged files of the slot go; stop 21."""
        small = File(b"a small book" * 400, NEW + 1)
        before, out, code, size = self.race(rewrite("a.qbk", lambda n: 0), "a.qbk rewritten",
                                            {"a.qbk": small})
        label = f"a.qbk rewritten while a source of {size} bytes is copied"
        self.assertEqual(console(quiet(("T", "a.qbk"), ("T", "big.qbk"), ("T", "z.qbk"),
                                       code=21)), out, f"{label}: output")
        self.assertEqual(255, code, f"{label}: exit code")
        changed_small = self.now("a.qbk")
        self.assertEqual(CHANGED, changed_small.mtime, label)
        moved = {"BOOKS/big.qbk": before["big.qbk"], "BOOKS/z.qbk": before["z.qbk"]}
        self.assertEqual(expected({**INSTALL, **data_dirs(), **moved, "a.qbk": changed_small,
                                   "BOOKS/a.qbk": small}), snapshot(self.root), f"{label}: tree")
        out, code = run_in(self.root)
        self.assertEqual(console(quiet(("T", "a.qbk"))), out, f"{label}: the clean run after it")
        self.assertEqual(0, code, f"{label}: the clean run after it")
        self.assertEqual(expected(completed({**moved, "BOOKS/a.qbk": changed_small})),
                         snapshot(self.root), f"{label}: no convergence")

    def test_removed_while_the_run_goes_on(self):
        for title, action, lines, moved in [
            ("the file being copied is removed: its copy is made whole all the same",
             remove("big.qbk"), [("T", "big.qbk"), ("T", "z.qbk")], ("big.qbk", "z.qbk")),
            ("a file removed before its turn is passed over without a line",
             remove("z.qbk"), [("T", "big.qbk")], ("big.qbk",)),
        ]:
            with self.subTest(title):
                before, out, code, size = self.race(action, title)
                label = f"{title}, a source of {size} bytes"
                self.assertEqual(console(quiet(*lines)), out, f"{label}: output")
                self.assertEqual(0, code, f"{label}: exit code")
                self.assertEqual(
                    expected(completed({f"BOOKS/{name}": before[name] for name in moved})),
                    snapshot(self.root), f"{label}: tree")


if __name__ == "__main__":
    unittest.main()
