"""The fault sweep: every file, directory and memory service call of a run,
made to fail one at a time (and from then on, and writes that store nothing
or too little, and a kill at each call), on an installation with every kind
of file. Three data directories are file systems of their own (small
tmpfs), so their files are copied in chunks; the others are moved by names
(a hard link first, and, swept once more, by one rename). After
each run: exit 0, or 255 with one of the stop messages after exactly the
lines a clean run prints up to there; no data file lost or damaged; no
temporary copy left unless the process was killed (a source or a replaced
copy set aside for its removal may stay under a hidden name when every
call failed from some point on); and a clean run afterwards ends in the
tree a run without faults leaves."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import NEW, OLD, console, stop

FAULTY = os.environ.get("QTINIT_FAULTS_BIN") or os.path.join(
    os.path.dirname(harness.QTINIT), "qtinit_faults")

SLOT_DIRS = {"qpl": "GRAPHICS", "qbk": "BOOKS", "qml": "MELODY", "voc": "SOUNDS",
             "txt": "TEXT", "cmf": "FMMUSIC", "qsl": "SCRIPTS", "pcx": "PCX"}

# Data files of the installation directory: name -> (bytes, mtime).
SOURCES = {
    "Title.QBK": (b"new book" * 500, NEW),       # older copy books/title.qbk
    "same.qbk": (b"same age", NEW),              # copy of the same age
    "kept.qbk": (b"older here", OLD),            # newer copy stays
    "locked.qml": (b"older here", OLD),          # newer read-only copy
    "empty.qpl": (b"", NEW),
    "chunk.voc": (bytes(range(256)) * 125, NEW),  # exactly 32000 bytes
    "big.pcx": (bytes(i % 253 for i in range(64001)), NEW),
    "readme.txt": (b"read me", NEW),
    "song.cmf": (b"fm", NEW),
    "run.qsl": (b"script", NEW),
}
COPIES = {
    "books/title.qbk": (b"old book", OLD),
    "books/same.qbk": (b"copy same age", NEW),
    "books/kept.qbk": (b"newer copy", NEW),
    "MELODY/locked.qml": (b"newer read-only", NEW),
    "PCX/.qtinit-left00": (b"left by a killed run", OLD),
}
OTHERS = {"quill.exe": (b"MZ", OLD), "install.exe": (b"MZ", OLD), "setup.dat": (b"s", OLD),
          "notes.doc": (b"stays", OLD), ".hidden.qbk": (b"hidden", OLD)}

STOPS = [console(stop(code)) for code in (7, 12, 20, 21)]

# Data directories on file systems of their own: an older copy replaced,
# copies of the same age and newer, an exactly one-chunk file, a two-chunk
# file and a left-over temporary copy.
OTHER_FS = ("books", "SOUNDS", "PCX")


def make_fixture(root):
    """The fixture in root; the OTHER_FS mounts stay and are emptied."""
    os.makedirs(root, exist_ok=True)
    for name in os.listdir(root):
        full = os.path.join(root, name)
        if name in OTHER_FS:
            for inner in os.listdir(full):
                inner_full = os.path.join(full, inner)
                shutil.rmtree(inner_full) if os.path.isdir(inner_full) else os.unlink(inner_full)
        elif os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        else:
            os.unlink(full)
    for table in (SOURCES, COPIES, OTHERS):
        for path, (data, mtime) in table.items():
            harness.put(root, path, data, mtime)
    os.chmod(os.path.join(root, "MELODY", "locked.qml"), 0o444)


def set_aside(path):
    """A hidden name the utility gives a file it is about to remove."""
    return os.path.basename(path).startswith(".qtinit-") and path != "PCX/.qtinit-left00"


def recorded(path):
    """A hidden name that records the file it holds: the next run removes
    it only while it holds that file."""
    return re.match(r"\.qtinit-[a-z0-9]{6}-[0-9a-f]{16}", os.path.basename(path)) is not None


def without_set_asides(tree):
    return {path: entry for path, entry in tree.items() if "/" in path or not set_aside(path)}


def find_nocase(directory, name):
    if not os.path.isdir(directory):
        return None
    for entry in sorted(os.listdir(directory)):
        if entry.lower() == name.lower():
            return os.path.join(directory, entry)
    return None


def read(path):
    with open(path, "rb") as f:
        return f.read(), os.stat(path).st_mtime_ns


def data_dir(root, name):
    return find_nocase(root, SLOT_DIRS[name.rsplit(".", 1)[1].lower()])


class FaultSweep(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(FAULTY):
            self.skipTest(f"no fault build at {FAULTY}")
        self.work = tempfile.mkdtemp(prefix="qtinit-faults-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        for root in ("clean", "case"):
            for directory in OTHER_FS:
                harness.mount_tmpfs(self, os.path.join(self.work, root, directory), "1m")
        clean = os.path.join(self.work, "clean")
        make_fixture(clean)
        self.clean_out, code = harness.run(clean)
        self.assertEqual(0, code)
        self.clean_tree = harness.snapshot(clean)

    def check_invariant(self, root, killed, label):
        for name, (data, mtime) in SOURCES.items():
            source = os.path.join(root, name)
            directory = data_dir(root, name)
            copy = find_nocase(directory, name) if directory else None
            old = COPIES.get(os.path.relpath(copy, root)) if copy else None
            copy_state = read(copy) if copy else None
            # stopped right after a rename exchanged the source with its older copy
            swapped = (old is not None and os.path.exists(source)
                       and read(source) == (old[0], old[1] * 10**9)
                       and copy_state == (data, mtime * 10**9))
            if os.path.exists(source) and not swapped:
                self.assertEqual((data, mtime * 10**9), read(source), f"{label}: {name} damaged")
            else:
                self.assertIsNotNone(copy_state, f"{label}: {name} lost")
            if copy_state is not None:
                complete = copy_state == (data, mtime * 10**9)
                untouched = old is not None and copy_state == (old[0], old[1] * 10**9)
                self.assertTrue(complete or untouched, f"{label}: copy of {name} is a mix")
                if not os.path.exists(source):
                    self.assertGreaterEqual(copy_state[1], mtime * 10**9, f"{label}: {name}")
        # Beside the sources only what was set aside for removal: a data file.
        held = {(data, mtime * 10**9) for data, mtime in [*SOURCES.values(), *COPIES.values()]}
        left = [path for path in harness.snapshot(root) if set_aside(path)]
        for path in left:
            if "/" not in path or recorded(path):
                self.assertIn(read(os.path.join(root, path)), held, f"{label}: {path}")
        if not killed and "fail-from" not in label:  # a file whose removal failed may stay
            self.assertEqual([], [p for p in left if not recorded(p)],
                             f"{label}: temporary copies left")

    def check_output(self, out, code, killed, label):
        if killed:
            self.assertTrue(self.clean_out.startswith(out), f"{label}: output {out!r}")
            return
        if code == 0:
            self.assertEqual(self.clean_out, out, label)
            return
        self.assertEqual(255, code, f"{label}: exit code")
        ending = [s for s in STOPS if out.endswith(s)]
        self.assertTrue(ending, f"{label}: no stop message in {out!r}")
        self.assertTrue(self.clean_out.startswith(out[: -len(ending[0])]),
                        f"{label}: lines before the stop differ: {out!r}")

    def sweep(self, mode, order="link-first"):
        runs = 0
        for n in range(1, 5000):
            label = f"{mode}:{n}"
            root = os.path.join(self.work, "case")
            make_fixture(root)
            proc = subprocess.run([FAULTY, "/S"], cwd=root, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=60,
                                  env=dict(os.environ, QTINIT_FAULT=label,
                                           QTINIT_MOVE_ORDER=order))
            report = proc.stderr.decode("latin-1")
            label = f"{label} ({order})"
            if "not reached" in report:
                self.assertEqual(0, proc.returncode, f"{label}: {report}")
                break
            runs += 1
            killed = proc.returncode == -9
            self.assertTrue(re.search(r"qtinit-fault: \S+ at", report), f"{label}: {report}")
            self.check_output(proc.stdout, proc.returncode, killed, label)
            self.check_invariant(root, killed, label)
            out, code = harness.run(root)
            self.assertEqual(0, code, f"{label}: the clean run after it")
            self.assertEqual(self.clean_tree, without_set_asides(harness.snapshot(root)),
                             f"{label}: no convergence")
        self.assertGreater(runs, 0)
        return runs

    def test_fail_once(self):
        self.sweep("fail")

    def test_fail_from_then_on(self):
        self.sweep("fail-from")

    def test_write_stores_nothing(self):
        self.sweep("zero-write")

    def test_short_writes(self):
        self.sweep("short-write")

    def test_killed_at_every_call(self):
        self.sweep("die")

    # Where the file system commits a rename whole, one rename moves a file:
    # the calls of that order, swept the same way.
    def test_fail_once_renaming(self):
        self.sweep("fail", "rename")

    def test_fail_from_then_on_renaming(self):
        self.sweep("fail-from", "rename")

    def test_killed_at_every_call_renaming(self):
        self.sweep("die", "rename")


if __name__ == "__main__":
    unittest.main()
