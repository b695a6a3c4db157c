"""End-to-end runs of directory preparation and the transfer pass.

Every case runs the real binary in a temporary installation directory and
compares the exact bytes of its standard output, its exit code and the whole
tree afterwards (contents, sizes, nanosecond times, modes, directory modes).
Trees are written as dicts: relative path -> File, Dir, Link, FIFO or SOCKET.
"""

import hashlib
import os
import random
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from typing import NamedTuple

import harness
from harness import skip_or_fail
from harness import BANNER, COMPLETED, QUIET_START, console, file_lines, stop

SEC = 1_000_000_000
OLD = harness.OLD * SEC
NEW = harness.NEW * SEC
UMASK = 0o022
SLOT_DIRS = ("GRAPHICS", "BOOKS", "MELODY", "SOUNDS", "TEXT", "FMMUSIC", "SCRIPTS", "PCX")
SLOT_EXTS = ("qpl", "qbk", "qml", "voc", "txt", "cmf", "qsl", "pcx")
TIMEOUT = 30  # a run that waits (on a FIFO, say) fails instead of hanging


class File(NamedTuple):
    data: bytes
    mtime: int = NEW  # nanoseconds since the epoch
    mode: int = 0o644


class Dir(NamedTuple):
    mode: int = 0o755


class Link(NamedTuple):
    target: str


FIFO = "fifo"
SOCKET = "socket"


def name_of(raw):
    """A file name given as bytes (not UTF-8, control bytes) as a str path."""
    return os.fsdecode(raw)


def shown(name):
    """The name as the console prints it: bytes below 32 and 127 as '?'."""
    raw = os.fsencode(name)
    return bytes(b if 32 <= b != 127 else ord("?") for b in raw).decode("latin-1")


def quiet(*entries, code=0):
    """Output of a quiet run: the per-file lines, then the stop if any."""
    return QUIET_START + "\n\n" + file_lines(*entries) + (stop(code) if code else "")


def exit_code(code):
    return 0 if code == 0 else 255


# The files harness.installation makes, as they are before a run.
INSTALL = {
    "quill.exe": File(b"MZ main program"),
    "install.exe": File(b"MZ installer"),
    "setup.dat": File(b"setup"),
}


def data_dirs(names=SLOT_DIRS, mode=0o755):
    return {name: Dir(mode) for name in names}


def completed(extra=None, dirs=SLOT_DIRS, dir_mode=0o755):
    """The tree after a completed run: the main program, the data
    directories and extra; the installer and the setup file are gone."""
    return {"quill.exe": INSTALL["quill.exe"], **data_dirs(dirs, dir_mode), **(extra or {})}


def stopped(extra=None, dirs=SLOT_DIRS):
    """The tree after a stop: the installation files are all still there."""
    return {**INSTALL, **data_dirs(dirs), **(extra or {})}


def build(root, tree):
    """Makes tree below root (the installation files are not included):
    directories, links, FIFOs and sockets as given, files with exact bytes,
    modes and nanosecond times; directory modes are set last, deepest first."""
    for path, entry in sorted(tree.items()):
        full = os.path.join(root, path)
        if isinstance(entry, Dir):
            os.makedirs(full, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if isinstance(entry, File):
            harness.put(root, path, entry.data, mtime=entry.mtime // SEC, mode=entry.mode)
            os.utime(full, ns=(entry.mtime, entry.mtime))
        elif isinstance(entry, Link):
            os.symlink(entry.target, full)
        elif entry == FIFO:
            os.mkfifo(full)
        elif entry == SOCKET:
            with socket.socket(socket.AF_UNIX) as sock:
                sock.bind(full)
        else:
            raise ValueError(entry)
    for path, entry in sorted(tree.items(), key=lambda item: -item[0].count("/")):
        if isinstance(entry, Dir):
            os.chmod(os.path.join(root, path), entry.mode)


def form(entry):
    """One entry in the form of snapshot()."""
    if isinstance(entry, File):
        digest = hashlib.sha256(entry.data).hexdigest()[:16]
        return ("file", len(entry.data), digest, entry.mtime, entry.mode)
    if isinstance(entry, Dir):
        return ("dir", entry.mode)
    if isinstance(entry, Link):
        return ("link", entry.target)
    return ("other",)


def expected(tree):
    """tree in the form of snapshot()."""
    return {path: form(entry) for path, entry in tree.items()}


def snapshot(root):
    """harness.snapshot with the modes of directories as well."""
    tree = harness.snapshot(root)
    for path, entry in tree.items():
        if entry[0] == "dir":
            tree[path] = ("dir", stat.S_IMODE(os.lstat(os.path.join(root, path)).st_mode))
    return tree


def run(cwd, args=("/S",), keys=b"", umask=UMASK, program=None):
    """Runs the utility (program: the words that start it, setpriv for
    example) with the given umask; gives (standard output, exit code)."""
    old = os.umask(umask)
    try:
        proc = subprocess.run([*(program or [harness.QTINIT]), *args], cwd=cwd, input=keys,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
    finally:
        os.umask(old)
    if proc.stderr:
        sys.stderr.write(proc.stderr.decode("latin-1"))
    return proc.stdout, proc.returncode


def setUpModule():
    global saved_umask
    saved_umask = os.umask(UMASK)


def tearDownModule():
    os.umask(saved_umask)


class TransferCase(harness.TreeCase):
    """Builds a tree, runs, and compares output, code and the whole tree."""

    def check(self, before, args, keys, text, code, after, umask=UMASK, root=None):
        root = root or self.root
        harness.installation(root)
        build(root, before)
        out, got = run(root, args, keys, umask)
        self.assertEqual(console(text), out, "standard output")
        self.assertEqual(code, got, "exit code")
        self.assertEqual(expected(after), snapshot(root), "tree after the run")
        if code == 0:  # a second run finds nothing to do and changes nothing
            out, got = run(root, umask=umask)
            self.assertEqual(console(QUIET_START + "\n\n"), out, "output of the second run")
            self.assertEqual(0, got, "exit code of the second run")
            self.assertEqual(expected(after), snapshot(root), "tree after the second run")

    def check_table(self, rows):
        """Rows: (title, tree before, lines, stop code or 0, extra entries of
        the tree after[, data directories there after the run])."""
        for title, before, lines, code, after, *dirs in rows:
            with self.subTest(title):
                self.empty_root()
                dirs = dirs[0] if dirs else SLOT_DIRS
                tree = completed(after, dirs) if code == 0 else stopped(after, dirs)
                self.check(before, ("/S",), b"", quiet(*lines, code=code), exit_code(code), tree)

    def empty_root(self):
        """Empties the installation directory between the rows of a table."""
        for name in os.listdir(self.root):
            full = os.path.join(self.root, name)
            if os.path.isdir(full) and not os.path.islink(full):
                shutil.rmtree(full)
            else:
                os.unlink(full)


# --- A sample installation: every slot, name order, files left alone -------

def t(k):
    """Distinct source times with nanoseconds."""
    return NEW + k * 1_000_000_007 + 123_456_789


# (name, data directory, mode of the source); the order within a slot is the
# order of the lines.
SAMPLE_DATA = [
    ("pic.qpl", "GRAPHICS", 0o444),
    ("Pic2.QPL", "GRAPHICS", 0o644),
    (name_of(b"\x01ctl.qbk"), "BOOKS", 0o644),
    ("aa.qbk", "BOOKS", 0o644),  # upper-cased 'A' comes before '_'
    ("a_.qbk", "BOOKS", 0o600),
    (name_of(b"caf\xe9.qbk"), "BOOKS", 0o644),  # not UTF-8; 0xE9 after the letters
    ("long name with spaces.qbk", "BOOKS", 0o644),
    ("Title.QBK", "BOOKS", 0o644),
    ("x.qbk.qbk", "BOOKS", 0o644),
    ("a.b.c.qml", "MELODY", 0o644),
    ("bang.voc", "SOUNDS", 0o644),
    (name_of(b"del\x7f.txt"), "TEXT", 0o644),
    ("notes.TXT", "TEXT", 0o644),
    ("Read.Me.txt", "TEXT", 0o644),
    ("song.cmf", "FMMUSIC", 0o644),
    ("intro.qsl", "SCRIPTS", 0o644),
    ("logo.pcx", "PCX", 0o644),
]

# Entries no pass may touch: other extensions and kinds that are passed over.
SAMPLE_LEFT_ALONE = {
    "manual.doc": File(b"manual", t(100)),
    "x.qbkx": File(b"not a book", t(101)),
    "tool.exe": File(b"MZ tool", t(102)),
    "qbk": File(b"no dot", t(103)),
    "notes.qbk.bak": File(b"backup", t(104)),
    ".x.qbk": File(b"hidden", t(105)),
    "d.qbk": Dir(),
    "d.qbk/inner.qbk": File(b"inside a directory", t(106)),
    "l.qbk": Link("manual.doc"),
    "dangling.qbk": Link("nowhere.qbk"),
    "f.qbk": FIFO,
    "s.qbk": SOCKET,
}


def sample():
    """(tree before, per-file lines, tree after a completed run)."""
    before = dict(SAMPLE_LEFT_ALONE)
    after = dict(SAMPLE_LEFT_ALONE)
    lines = []
    for k, (name, directory, mode) in enumerate(SAMPLE_DATA):
        data = f"{name!r} #{k}".encode() * (k + 1)
        before[name] = File(data, t(k), mode)
        after[f"{directory}/{name}"] = File(data, t(k), mode | 0o200)  # the owner may write
        lines.append(("T", shown(name)))
    return before, lines, completed(after)


class SampleInstallation(TransferCase):
    def test_quiet_run_moves_every_slot_in_order(self):
        before, lines, after = sample()
        self.check(before, ("/S",), b"", quiet(*lines), 0, after)

    def test_interactive_run_answered_y(self):
        before, lines, after = sample()
        self.check(before, (), b"y", BANNER + "\n\n" + file_lines(*lines) + COMPLETED, 0, after)

    def test_wildcards_in_the_installation_path_are_literal(self):
        before, lines, after = sample()
        for sibling in ("inst a?[x] dir", "inst ab[x] dir"):  # what a pattern would match
            os.mkdir(os.path.join(self.root, sibling))
            harness.put(self.root, sibling + "/decoy.qbk", b"decoy")
        root = os.path.join(self.root, "inst *?[x] dir")
        os.mkdir(root)
        self.check(before, ("/S",), b"", quiet(*lines), 0, after, root=root)
        for sibling in ("inst a?[x] dir", "inst ab[x] dir"):
            self.assertEqual(["decoy.qbk"], os.listdir(os.path.join(self.root, sibling)))


# --- Directory preparation ---------------------------------------------------

class DirectoryPreparation(TransferCase):
    def test_directories(self):
        book = File(b"book", t(1))
        pic = File(b"picture", t(2))
        all_but = lambda *names: tuple(d for d in SLOT_DIRS if d not in names)
        self.check_table([
            ("missing directories are made with upper-case names, mode 0777 less the umask",
             {}, [], 0, {}),
            ("an existing books counts as BOOKS and gets the copies",
             {"books": Dir(), "Graphics": Dir(), "t.qbk": book, "p.qpl": pic},
             [("T", "p.qpl"), ("T", "t.qbk")], 0,
             {"books": Dir(), "Graphics": Dir(), "books/t.qbk": book, "Graphics/p.qpl": pic},
             all_but("BOOKS", "GRAPHICS")),
            ("of BOOKS and books the exact name is used",
             {"books": Dir(), "BOOKS": Dir(), "t.qbk": book},
             [("T", "t.qbk")], 0, {"books": Dir(), "BOOKS/t.qbk": book}),
            ("a linked data directory is followed",
             {"store": Dir(), "BOOKS": Link("store"), "t.qbk": book},
             [("T", "t.qbk")], 0, {"store": Dir(), "BOOKS": Link("store"), "store/t.qbk": book},
             all_but("BOOKS")),
            ("a plain file books blocks BOOKS: stop 20, GRAPHICS made, nothing moved",
             {"books": File(b"a plain file", t(3)), "t.qbk": book, "p.qpl": pic},
             [], 20, {"books": File(b"a plain file", t(3)), "t.qbk": book, "p.qpl": pic},
             ("GRAPHICS",)),
            ("a plain file PCX stops after all the other directories were made",
             {"PCX": File(b"", t(3)), "t.qbk": book},
             [], 20, {"PCX": File(b"", t(3)), "t.qbk": book}, all_but("PCX")),
            ("a dangling link BOOKS stops with 20",
             {"BOOKS": Link("gone"), "t.qbk": book},
             [], 20, {"BOOKS": Link("gone"), "t.qbk": book}, ("GRAPHICS",)),
            ("a FIFO books stops with 20 without waiting",
             {"books": FIFO, "t.qbk": book},
             [], 20, {"books": FIFO, "t.qbk": book}, ("GRAPHICS",)),
        ])

    def test_directory_modes_follow_the_installation_a_moved_file_keeps_its_own(self):
        """Made by root, a data directory has the installation directory's
        bits; made by its user, the umask's (both 0750 here)."""
        book = File(b"book", t(1), 0o644)
        os.chmod(self.root, 0o750)
        self.check({"t.qbk": book}, ("/S",), b"", quiet(("T", "t.qbk")), 0,
                   completed({"BOOKS/t.qbk": book}, dir_mode=0o750), umask=0o027)


# --- The decision and the move of one file ----------------------------------

class Decision(TransferCase):
    def test_decisions(self):
        src = File(b"new contents", NEW + 500_000_000)
        old = File(b"old contents", OLD)
        longer = File(b"an older copy that is longer than the source" * 100, OLD)
        rw = 0o644
        ro = 0o444
        b = lambda name: "BOOKS/" + name
        self.check_table([
            ("no copy: copied with the source's exact time, source gone",
             {"t.qbk": src}, [("T", "t.qbk")], 0, {b("t.qbk"): src}),
            ("a name of 255 bytes, the longest a directory entry holds",
             {"x" * 251 + ".qbk": src}, [("T", "x" * 251 + ".qbk")], 0,
             {b("x" * 251 + ".qbk"): src}),
            ("a read-only source is moved with owner write permission added",
             {"t.qbk": src._replace(mode=0o400)}, [("T", "t.qbk")], 0,
             {b("t.qbk"): src._replace(mode=0o600)}),
            ("an older copy is replaced",
             {"t.qbk": src, b("t.qbk"): old}, [("T", "t.qbk")], 0, {b("t.qbk"): src}),
            ("an older, longer copy is replaced whole",
             {"t.qbk": src, b("t.qbk"): longer}, [("T", "t.qbk")], 0, {b("t.qbk"): src}),
            ("the copy of Title.QBK is books/title.qbk and is replaced under its name",
             {"Title.QBK": src, "books/title.qbk": old}, [("T", "Title.QBK")], 0,
             {"books": Dir(), "books/title.qbk": src},
             tuple(d for d in SLOT_DIRS if d != "BOOKS")),
            ("a copy of the same age is skipped and the source removed",
             {"t.qbk": src, b("t.qbk"): old._replace(mtime=src.mtime)}, [("S", "t.qbk")], 0,
             {b("t.qbk"): old._replace(mtime=src.mtime)}),
            ("a newer copy is skipped",
             {"t.qbk": src, b("t.qbk"): old._replace(mtime=src.mtime + SEC)}, [("S", "t.qbk")],
             0, {b("t.qbk"): old._replace(mtime=src.mtime + SEC)}),
            ("a source newer by half a second is copied",
             {"t.qbk": src, b("t.qbk"): old._replace(mtime=NEW)}, [("T", "t.qbk")], 0,
             {b("t.qbk"): src}),
            ("a source newer by one nanosecond is copied",
             {"t.qbk": src, b("t.qbk"): old._replace(mtime=src.mtime - 1)}, [("T", "t.qbk")], 0,
             {b("t.qbk"): src}),
            ("a copy newer by one nanosecond is kept",
             {"t.qbk": src, b("t.qbk"): old._replace(mtime=src.mtime + 1)}, [("S", "t.qbk")], 0,
             {b("t.qbk"): old._replace(mtime=src.mtime + 1)}),
            ("dates before 1970 are older",
             {"t.qbk": src._replace(mtime=-SEC // 2), b("t.qbk"): old._replace(mtime=-3 * SEC)},
             [("T", "t.qbk")], 0, {b("t.qbk"): src._replace(mtime=-SEC // 2)}),
            ("a source from before 1970 does not replace a later copy",
             {"t.qbk": src._replace(mtime=-SEC), b("t.qbk"): old._replace(mtime=SEC)},
             [("S", "t.qbk")], 0, {b("t.qbk"): old._replace(mtime=SEC)}),
            ("an older read-only copy: Transfering, then stop 21 and nothing changed",
             {"t.qbk": src, b("t.qbk"): old._replace(mode=ro)}, [("T", "t.qbk")], 21,
             {"t.qbk": src, b("t.qbk"): old._replace(mode=ro)}),
            ("a read-only copy of the same age is skipped",
             {"t.qbk": src, b("t.qbk"): old._replace(mtime=src.mtime, mode=ro)},
             [("S", "t.qbk")], 0, {b("t.qbk"): old._replace(mtime=src.mtime, mode=ro)}),
            ("a newer read-only copy is skipped and the source removed",
             {"t.qbk": src, b("t.qbk"): old._replace(mtime=src.mtime + SEC, mode=ro)},
             [("S", "t.qbk")], 0, {b("t.qbk"): old._replace(mtime=src.mtime + SEC, mode=ro)}),
            ("files handled before a stop in the slot and in earlier slots are done",
             {"p.qpl": src, "a.qbk": src, "b.qbk": src, b("b.qbk"): old._replace(mode=ro)},
             [("T", "p.qpl"), ("T", "a.qbk"), ("T", "b.qbk")], 21,
             {"GRAPHICS/p.qpl": src, b("a.qbk"): src, "b.qbk": src,
              b("b.qbk"): old._replace(mode=ro)}),
            ("a directory in the copy's place stops with 21, nothing touched",
             {"t.qbk": src, b("t.qbk"): Dir(), b("t.qbk/in.qbk"): old}, [("T", "t.qbk")], 21,
             {"t.qbk": src, b("t.qbk"): Dir(), b("t.qbk/in.qbk"): old}),
            ("a directory in another case in the copy's place stops with 21",
             {"t.qbk": src, b("T.QBK"): Dir()}, [("T", "t.qbk")], 21,
             {"t.qbk": src, b("T.QBK"): Dir()}),
            ("a link to an older file in the copy's place is not followed: stop 21",
             {"t.qbk": src, "target.dat": old, b("t.qbk"): Link("../target.dat")},
             [("T", "t.qbk")], 21,
             {"t.qbk": src, "target.dat": old, b("t.qbk"): Link("../target.dat")}),
            ("a dangling link in the copy's place stops with 21",
             {"t.qbk": src, b("t.qbk"): Link("gone")}, [("T", "t.qbk")], 21,
             {"t.qbk": src, b("t.qbk"): Link("gone")}),
            ("a FIFO in the copy's place stops with 21 without waiting",
             {"t.qbk": src, b("t.qbk"): FIFO}, [("T", "t.qbk")], 21,
             {"t.qbk": src, b("t.qbk"): FIFO}),
        ])

    def test_case_twins(self):
        """Twins are versions of one name: the newest ends up as the copy."""
        lower = File(b"lower-case twin", NEW + 7)
        upper = File(b"upper-case twin", NEW + 3)
        copy = File(b"copy", OLD)
        self.check_table([
            ("the newer twin second replaces the copy the first left",
             {"a.qbk": lower, "A.QBK": upper}, [("T", "A.QBK"), ("T", "a.qbk")], 0,
             {"BOOKS/A.QBK": lower}),
            ("the older twin second is skipped",
             {"a.qbk": upper, "A.QBK": lower}, [("T", "A.QBK"), ("S", "a.qbk")], 0,
             {"BOOKS/A.QBK": lower}),
            ("twins of the same age: the second is skipped",
             {"a.qbk": upper, "A.QBK": upper._replace(data=b"other")},
             [("T", "A.QBK"), ("S", "a.qbk")], 0, {"BOOKS/A.QBK": upper._replace(data=b"other")}),
            ("an old copy books/a.qbk is replaced in place by both in turn",
             {"a.qbk": lower, "A.QBK": upper, "BOOKS/a.qbk": copy},
             [("T", "A.QBK"), ("T", "a.qbk")], 0, {"BOOKS/a.qbk": lower}),
            ("a copy between the twins' times: the older twin is skipped",
             {"a.qbk": lower, "A.QBK": upper, "BOOKS/a.qbk": copy._replace(mtime=NEW + 5)},
             [("S", "A.QBK"), ("T", "a.qbk")], 0, {"BOOKS/a.qbk": lower}),
        ])

    def test_sizes(self):
        rng = random.Random(20240601)
        sizes = [0, 1, 31999, 32000, 32001, 64000, 64001, 3 * 1024 * 1024 + 17]
        before, after, lines = {}, {}, []
        for k, size in enumerate(sizes):
            name = f"s{size:08d}.qbk"
            data = rng.randbytes(size)
            before[name] = File(data, t(k))
            after["BOOKS/" + name] = File(data, t(k))
            lines.append(("T", name))
        # an older copy longer than its source, and one shorter
        before["BOOKS/s00032001.qbk"] = File(rng.randbytes(70000), OLD)
        before["BOOKS/s00064000.qbk"] = File(rng.randbytes(100), OLD)
        self.check(before, ("/S",), b"", quiet(*lines), 0, completed(after))


# --- Left-over temporary copies ----------------------------------------------

class LeftOvers(TransferCase):
    LEFT = {
        "BOOKS/.qtinit-abc123": File(b"half a copy", NEW),
        "PCX/.qtinit-zz99zz": File(b"", NEW, 0o600),
    }
    KEPT = {  # the prefix elsewhere or not exactly: never a left-over
        ".qtinit-abc123": File(b"in the installation directory", NEW),
        "BOOKS/qtinit-abc123": File(b"no dot", NEW),
        "BOOKS/.qtinit-dir": Dir(),
        "BOOKS/.qtinitabc": File(b"no dash", NEW),
    }

    def test_removed_by_a_run_that_reaches_the_transfer_pass(self):
        book = File(b"book", t(1))
        self.check({**self.LEFT, **self.KEPT, "t.qbk": book}, ("/S",), b"",
                   quiet(("T", "t.qbk")), 0, completed({**self.KEPT, "BOOKS/t.qbk": book}))

    def test_kept_by_runs_that_do_not_reach_it(self):
        dirs = data_dirs(("BOOKS", "PCX"))
        melody = {"MELODY": File(b"a plain file blocks MELODY", NEW)}
        for title, args, keys, text, code, main, extra_before, extra_after in [
            ("answered N", (), b"n", BANNER + "\n\n" + stop(0), 255, True, {}, {}),
            ("Escape at the question", (), b"\x1b", BANNER, 1, True, {}, {}),
            ("stop 7", ("/S",), b"", QUIET_START + stop(7), 255, False, {}, {}),
            ("stop 20 while the directories are made", ("/S",), b"", quiet(code=20), 255, True,
             melody, data_dirs(("GRAPHICS",))),
        ]:
            with self.subTest(title):
                self.empty_root()
                before = {**self.LEFT, **self.KEPT, **dirs, **extra_before}
                if main:
                    harness.installation(self.root)
                build(self.root, before)
                out, got = run(self.root, args, keys)
                self.assertEqual(console(text), out, "standard output")
                self.assertEqual(code, got, "exit code")
                after = {**(INSTALL if main else {}), **before, **extra_after}
                self.assertEqual(expected(after), snapshot(self.root), "tree after the run")


# --- Permissions: runs as an ordinary user ----------------------------------

def as_nobody(case):
    """The command that runs the utility as nobody: setpriv, on a copy of
    the binary in a folder everyone may read (removed after the test).
    Skips (or fails, under QTINIT_NO_SKIP) without setpriv or root."""
    if not shutil.which("setpriv"):
        skip_or_fail(case, "SKIPPED: 'setpriv' is not installed; install the Debian "
                     "package 'util-linux'")
    if os.geteuid() != 0:
        skip_or_fail(case, "SKIPPED: dropping privileges with setpriv needs root")
    bindir = tempfile.mkdtemp(prefix="qtinit-bin-")
    case.addCleanup(shutil.rmtree, bindir, ignore_errors=True)
    os.chmod(bindir, 0o755)
    binary = os.path.join(bindir, "qtinit")
    shutil.copy2(harness.QTINIT, binary)
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", binary]


class AsOrdinaryUser(TransferCase):
    """Runs under setpriv as nobody (permissions bind it, unlike root), in
    an installation directory others may write, with a copy of the binary
    that nobody can run."""

    def setUp(self):
        super().setUp()
        self.as_nobody = as_nobody(self)
        os.chmod(self.root, 0o777)

    def check_as_nobody(self, before, text, code, after):
        harness.installation(self.root)
        build(self.root, before)
        out, got = run(self.root, program=self.as_nobody)
        self.assertEqual(console(text), out, "standard output")
        self.assertEqual(code, got, "exit code")
        self.assertEqual(expected(after), snapshot(self.root), "tree after the run")

    def test_a_directory_that_cannot_be_entered_stops_with_20(self):
        book = File(b"book", t(1))
        for mode in (0o000, 0o666):
            with self.subTest(mode=oct(mode)):
                self.empty_root()
                before = {"BOOKS": Dir(mode), "BOOKS/old.qbk": File(b"old", OLD), "t.qbk": book}
                self.check_as_nobody(before, quiet(code=20), 255, stopped(before, ("GRAPHICS",)))

    def test_a_source_that_cannot_be_read_is_renamed_all_the_same(self):
        """A rename reads nothing; the file keeps its mode, since its owner
        is another user."""
        secret = File(b"secret", t(1), 0o000)
        self.check_as_nobody({"t.qbk": secret}, quiet(("T", "t.qbk")), 0,
                             completed({"BOOKS/t.qbk": secret}))

    def test_a_source_that_cannot_be_removed_stops_with_21(self):
        """The installation directory is not writable for the user: the
        rename is refused, nothing is copied (the copy would be the user's,
        the source another's), the source stays, and a run of its owner
        moves it."""
        book = File(b"book", t(1))
        os.chmod(self.root, 0o755)
        open_dirs = data_dirs(mode=0o777)
        self.check_as_nobody({**open_dirs, "t.qbk": book}, quiet(("T", "t.qbk"), code=21), 255,
                             {**INSTALL, **open_dirs, "t.qbk": book})
        out, code = run(self.root)
        self.assertEqual(console(quiet(("T", "t.qbk"))), out)
        self.assertEqual(0, code)
        self.assertEqual(expected(completed({"BOOKS/t.qbk": book}, dir_mode=0o777)),
                         snapshot(self.root))


# --- A really full disk ---------------------------------------------------------

class FullDisk(TransferCase):
    """A small tmpfs mounted on a directory of the installation and filled,
    so that writes fail where the case says."""

    def mount(self, path, options):
        if os.geteuid() != 0:
            skip_or_fail(self, "SKIPPED: mounting a small tmpfs needs root")
        os.makedirs(path, exist_ok=True)
        proc = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if proc.returncode != 0:
            skip_or_fail(self, "SKIPPED: cannot mount a tmpfs: " + proc.stdout.decode().strip())
        self.addCleanup(lambda: os.path.ismount(path) and subprocess.run(["umount", path]))

    def fill(self, directory, free):
        """Leaves exactly free bytes (a multiple of the page size) of room;
        gives the filler file."""
        st = os.statvfs(directory)
        filler = File(b"\xff" * (st.f_bavail * st.f_frsize - free), OLD)
        build(directory, {"filler.bin": filler})
        st = os.statvfs(directory)
        self.assertEqual(free, st.f_bavail * st.f_frsize, "room left on the tmpfs")
        return filler

    def test_copy_on_a_full_disk(self):
        """An empty file fits, the big one does not: stop 20, the source and
        an older copy intact, no temporary copy, the files handled before
        done."""
        rng = random.Random(7)
        page = os.sysconf("SC_PAGESIZE")
        pic = File(b"picture", t(3))
        empty = File(b"", t(4))
        old = File(b"old copy", OLD)
        for title, free, size, code in [
            ("full at the first chunk", 0, 100_000, 20),
            ("full in the middle of the file", 16 * page, 200_000, 20),
            ("full at the last byte", 10 * page, 10 * page + 1, 20),
            ("exactly enough room", 10 * page, 10 * page, 0),
        ]:
            for old_copy in ({}, {"BOOKS/big.qbk": old}):
                with self.subTest(title, old_copy=bool(old_copy)):
                    self.empty_root()
                    books = os.path.join(self.root, "BOOKS")
                    self.mount(books, "size=1m,mode=0755")
                    try:
                        big = File(rng.randbytes(size), t(5))
                        harness.installation(self.root)
                        build(self.root, {"p.qpl": pic, "a.qbk": empty, "big.qbk": big,
                                          **old_copy})
                        filler = self.fill(books, free)
                        done = {"GRAPHICS/p.qpl": pic, "BOOKS/a.qbk": empty,
                                "BOOKS/filler.bin": filler}
                        if code == 0:
                            after = completed({**done, "BOOKS/big.qbk": big})
                        else:
                            after = stopped({**done, "big.qbk": big, **old_copy})
                        out, got = run(self.root)
                        self.assertEqual(
                            console(quiet(("T", "p.qpl"), ("T", "a.qbk"), ("T", "big.qbk"),
                                          code=code)), out, "standard output")
                        self.assertEqual(exit_code(code), got, "exit code")
                        self.assertEqual(expected(after), snapshot(self.root), "tree after")
                    finally:
                        subprocess.run(["umount", books])

    def test_no_room_for_a_directory(self):
        """Every inode of the installation's file system in use but two: the
        third data directory cannot be made and the run stops with 20."""
        inner = os.path.join(self.root, "inst")
        self.mount(inner, "size=1m,nr_inodes=16,mode=0755")
        harness.installation(inner)
        fillers = {}
        for k in range(100):
            try:
                build(inner, {f"filler{k:02d}": File(b"", OLD)})
            except OSError:
                break
            fillers[f"filler{k:02d}"] = File(b"", OLD)
        self.assertLess(len(fillers), 100, "the tmpfs ran out of inodes")
        for name in ("filler00", "filler01"):  # room for GRAPHICS and BOOKS
            os.unlink(os.path.join(inner, name))
            del fillers[name]
        out, code = run(inner)
        self.assertEqual(console(quiet(code=20)), out)
        self.assertEqual(255, code)
        self.assertEqual(expected(stopped(fillers, ("GRAPHICS", "BOOKS"))), snapshot(inner))


# --- Runs killed at random moments -------------------------------------------

class KilledRuns(unittest.TestCase):
    """Runs killed with SIGKILL at random moments, then run to the end:
    every file's data ends up in its data directory exactly once, whole and
    with its time; nothing is lost or damaged."""

    ROUNDS = int(os.environ.get("QTINIT_KILL_ROUNDS", "30"))

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qtinit-kill-")
        os.chmod(self.root, 0o755)
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    @staticmethod
    def plan(rng):
        """[(name, directory, source File, existing copy File or None)]."""
        files = []
        for i in range(40):
            slot = rng.randrange(len(SLOT_DIRS))
            ext = SLOT_EXTS[slot]
            name = f"f{i:02d}." + (ext.upper() if rng.random() < 0.3 else ext)
            if i < 3:
                size = rng.randrange(2_000_000, 4_000_000)
            elif rng.random() < 0.4:
                size = rng.choice([0, 1, 31999, 32000, 32001, 64000, 64001])
            else:
                size = rng.randrange(300_000)
            source = File(rng.randbytes(size), NEW + i * 1_000_000_001 + rng.randrange(SEC))
            kind = rng.random()
            if kind < 0.5:
                copy = None
            else:
                delta = (-SEC * 1000 if kind < 0.75 else 0 if kind < 0.85 else SEC * 1000)
                copy = File(rng.randbytes(rng.randrange(100_000)), source.mtime + delta)
            files.append((name, SLOT_DIRS[slot], source, copy))
        return files

    @staticmethod
    def final(source, copy):
        return source if copy is None or copy.mtime < source.mtime else copy

    def read(self, path):
        """The file at path as a File, or None when there is none."""
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            return None
        with open(path, "rb") as f:
            return File(f.read(), st.st_mtime_ns, stat.S_IMODE(st.st_mode))

    def check_after_kill(self, files):
        """Each source intact or gone (or exchanged with its older copy,
        which the next run removes); each copy the old one or the whole new
        one; a gone source's data in its copy; nothing else but temporary
        copies in the data directories."""
        known = set(INSTALL) | set(SLOT_DIRS)
        for name, directory, source, copy in files:
            known |= {name, f"{directory}/{name}"}
            now_source = self.read(os.path.join(self.root, name))
            now_copy = self.read(os.path.join(self.root, directory, name))
            swapped = (copy is not None and now_source is not None and now_copy is not None
                       and (form(now_source), form(now_copy)) == (form(copy), form(source)))
            if now_source is not None and not swapped:  # killed right after an exchange
                self.assertEqual(form(source), form(now_source), f"source {name}")
            if now_copy is None:
                self.assertIsNotNone(now_source, f"{name} lost")
            else:
                allowed = [form(self.final(source, copy))] + ([form(copy)] if copy else [])
                self.assertIn(form(now_copy), allowed, f"copy {directory}/{name}")
            if now_source is None:
                self.assertEqual(form(self.final(source, copy)), form(now_copy),
                                 f"copy {directory}/{name} of a removed source")
        for path in harness.snapshot(self.root):
            directory, _, name = path.rpartition("/")
            if path not in known and not (directory in SLOT_DIRS and name.startswith(".qtinit-")):
                self.fail(f"unexpected entry {path}")

    def clean_run_text(self, files):
        lines = []
        for directory in SLOT_DIRS:
            left = sorted((n for n, d, _, _ in files if d == directory
                           and os.path.exists(os.path.join(self.root, n))),
                          key=lambda n: (n.upper(), n))
            for name in left:
                source = next(f[2] for f in files if f[0] == name)
                copy = self.read(os.path.join(self.root, directory, name))
                transfer = copy is None or copy.mtime < source.mtime
                lines.append(("T" if transfer else "S", name))
        return quiet(*lines)

    def one_round(self, rng, max_delay):
        for name in os.listdir(self.root):
            full = os.path.join(self.root, name)
            shutil.rmtree(full) if os.path.isdir(full) else os.unlink(full)
        files = self.plan(rng)
        harness.installation(self.root)
        tree = {}
        for name, directory, source, copy in files:
            tree[name] = source
            if copy is not None:
                tree[f"{directory}/{name}"] = copy
        build(self.root, tree)
        os.sync()  # the runs' syncs then wait for their own writes only
        for _ in range(rng.randrange(1, 4) if max_delay else 0):
            proc = subprocess.Popen([harness.QTINIT, "/S"], cwd=self.root,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            time.sleep(max_delay * rng.random() ** 2)  # early moments more often
            proc.kill()
            proc.wait()
            self.check_after_kill(files)
        text = self.clean_run_text(files)
        started = time.monotonic()
        out, code = run(self.root)
        took = time.monotonic() - started
        self.assertEqual(console(text), out, "output of the clean run")
        self.assertEqual(0, code, "exit code of the clean run")
        after = completed({f"{d}/{n}": self.final(s, c) for n, d, s, c in files})
        self.assertEqual(expected(after), snapshot(self.root), "tree after the clean run")
        return took

    def test_killed_runs_lose_nothing(self):
        seed = int(os.environ.get("QTINIT_KILL_SEED") or random.randrange(2**32))
        rng = random.Random(seed)
        round_number = 0
        try:
            full_run = self.one_round(rng, 0)  # how long a whole run takes
            for round_number in range(1, self.ROUNDS + 1):
                self.one_round(rng, 1.2 * full_run)
        except AssertionError as failure:
            raise AssertionError(f"seed {seed} (QTINIT_KILL_SEED={seed}), round {round_number}: "
                                 f"{failure}") from failure


if __name__ == "__main__":
    unittest.main()
