"""What a move keeps, and that the file acted on is the file judged.

On one file system a move changes names only (one rename, or a hard link
first where a rename may not come through a power cut whole): the file keeps its bytes, its time to
the nanosecond, its owner, its permission bits (the owner's write permission
added), its links, extended attributes and access lists. Into a data
directory on another file system (a tmpfs here) the copy takes the source's
time, owner and group, permission bits (never setuid, setgid or sticky; the
owner may read and write) and extended attributes and access lists.

The windows between a decision and its acts are held open by the test
build, which stops itself at a named service call (after every check the
utility makes) while the test swaps the source for a link to a private
file, an older or a newer file, a directory, or removes it, and then lets
it go on: no link is followed, no copy is replaced by a file that was not
judged newer, nothing is left under a temporary name, and what was swapped
in stays where it was put.

Data directories on FAT through FUSE and on another tmpfs keep times their
own way: a copy is never dated after its source, and a newer source put in
later is moved, never lost. Files dated 1960 and 2300 move with their time.
"""

import os
import shutil
import stat
import subprocess
import signal
import tempfile
import unittest

import harness
from harness import skip_or_fail
from harness import NEW, OLD, console, file_lines, stop
from harness import file_state as state, place as put

SEC = 10**9
QUIET = harness.QUIET_START + "\n\n"


def require_root(case):
    if os.geteuid() != 0:
        skip_or_fail(case, "SKIPPED: owners, mounts and attributes need root")


def run(root, strace=None, env=None):
    proc = subprocess.run([*(strace or []), harness.QTINIT, "/S"], cwd=root,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120, env=env)
    return proc.stdout, proc.returncode


def temporaries(root):
    return [os.path.join(d, n) for d, _, names in os.walk(root) for n in names
            if n.startswith(".qtinit-")]


# --- What a move keeps ----------------------------------------------------------

OWNER, GROUP = 4321, 8765
ACL_READER = 6543  # a user the access list lets read


def acl_users(path):
    """The named users of the file's access list."""
    out = subprocess.run(["getfacl", "-n", "-p", "-c", path], stdout=subprocess.PIPE,
                         check=True).stdout.decode()
    return sorted(line for line in out.split() if line.startswith("user:") and line.split(":")[1])


class KeptAttributes(unittest.TestCase):
    """A source owned by another user, with its mode, an extended attribute
    and an access list, moved into BOOKS on the installation's own file
    system and into BOOKS on a tmpfs: with and without an older copy (of
    another owner and mode) in the way, read-only, and setuid."""

    def setUp(self):
        require_root(self)
        for tool, package in (("setfacl", "acl"), ("getfacl", "acl")):
            if not shutil.which(tool):
                skip_or_fail(self, f"SKIPPED: '{tool}' is not installed; install the Debian "
                             f"package '{package}'")
        self.root = tempfile.mkdtemp(prefix="qtinit-attrs-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.addCleanup(harness.unmount_below, self.root)

    def test_owner_mode_attributes_and_access_list(self):
        # (title, source mode, older copy in the way, mode the copy gets on one file system
        # and across one)
        rows = [
            ("private file", 0o640, False, 0o640, 0o640),
            ("private file over an older copy", 0o600, True, 0o600, 0o600),
            ("read-only file", 0o444, False, 0o644, 0o644),
            ("setuid program", 0o4755, True, 0o4755, 0o755),
        ]
        for place in ("one file system", "a tmpfs"):
            for title, mode, older_copy, same_fs_mode, other_fs_mode in rows:
                label = f"{title}, on {place}"
                with self.subTest(label):
                    inst = os.path.join(self.root, label.replace(" ", "_"))
                    books = os.path.join(inst, "BOOKS")
                    if place == "a tmpfs":
                        harness.mount_tmpfs(self, books, "4m")
                    harness.installation(inst)
                    source = os.path.join(inst, "t.qbk")
                    put(source, b"private words" * 100, NEW * SEC + 123456789, 0o600)
                    os.chown(source, OWNER, GROUP)
                    os.setxattr(source, "user.origin", b"scanned")
                    subprocess.run(["setfacl", "-m", f"u:{ACL_READER}:r", source], check=True)
                    os.chmod(source, mode)  # after the owner: a chown clears setuid
                    if older_copy:
                        put(os.path.join(books, "t.qbk"), b"old", OLD * SEC, 0o666)
                    before = state(source)
                    readers = acl_users(source)
                    inode = os.lstat(source).st_ino

                    out, code = run(inst)
                    self.assertEqual(console(QUIET + file_lines(("T", "t.qbk"))), out, label)
                    self.assertEqual(0, code, label)
                    copy = os.path.join(books, "t.qbk")
                    st = os.lstat(copy)
                    expected_mode = same_fs_mode if place == "one file system" else other_fs_mode
                    self.assertEqual((before[0], before[1], expected_mode), state(copy), label)
                    self.assertEqual((OWNER, GROUP), (st.st_uid, st.st_gid), f"{label}: owner")
                    self.assertEqual(b"scanned", os.getxattr(copy, "user.origin"), label)
                    self.assertEqual(readers, acl_users(copy), f"{label}: access list")
                    self.assertEqual(place == "one file system", st.st_ino == inode,
                                     f"{label}: renamed on one file system, copied across")
                    self.assertFalse(os.path.exists(source), label)
                    self.assertEqual([], temporaries(inst), label)

    def test_a_temporary_copy_is_private_from_its_creation(self):
        """Created 0600, whatever the umask, before it gets the source's
        rights: no moment in which others may read a private file's copy."""
        if not shutil.which("strace"):
            skip_or_fail(self, "SKIPPED: 'strace' is not installed; install the Debian "
                         "package 'strace'")
        inst = os.path.join(self.root, "inst")
        harness.mount_tmpfs(self, os.path.join(inst, "BOOKS"), "4m")
        harness.installation(inst)
        put(os.path.join(inst, "t.qbk"), b"secret", NEW * SEC, 0o600)
        trace = os.path.join(self.root, "trace")
        old = os.umask(0)
        try:
            out, code = run(inst, ["strace", "-f", "-qq", "-o", trace, "-e", "trace=openat"])
        finally:
            os.umask(old)
        self.assertEqual(0, code)
        with open(trace) as f:
            creations = [line for line in f if "O_CREAT" in line and ".qtinit-" in line]
        self.assertEqual(1, len(creations), creations)
        self.assertIn(", 0600)", creations[0])
        self.assertEqual(0o600, stat.S_IMODE(os.lstat(os.path.join(inst, "BOOKS",
                                                                   "t.qbk")).st_mode))


# --- The file acted on is the file judged ------------------------------------------

JUDGED = (b"the file judged", NEW * SEC + 5)
OLD_COPY = (b"the older copy", OLD * SEC)
NEWER_COPY = (b"a newer copy", (NEW + 1000) * SEC)
SECRET = b"private: nobody else may read this"


def swap_in(kind, source, hold, secret):
    """Moves the judged source out of the way (to hold) and puts kind in
    its place; gives what was put there."""
    os.rename(source, hold)
    if kind == "link to a private file":
        os.symlink(secret, source)
        return ("link", secret)
    if kind == "older file":
        put(source, b"an older file", (OLD - 1000) * SEC)
    elif kind == "newer file":
        put(source, b"a newer file", (NEW + 5000) * SEC)
    elif kind == "directory":
        os.mkdir(source)
        put(os.path.join(source, "inner.qbk"), b"inside", NEW * SEC)
        return ("directory",)
    elif kind == "nothing":
        return None
    return state(source)


def what_is_at(path):
    if os.path.islink(path):
        return ("link", os.readlink(path))
    if os.path.isdir(path):
        return ("directory",) if os.listdir(path) == ["inner.qbk"] else ("changed directory",)
    return state(path)


# (title, decision, data directory on a tmpfs, the copy before, the service call at which
# the test build stops: after the judgement and the file's line, before the call acts,
# the move order). Across file systems a set-aside is tried in the data directory first,
# which fails there, and then beside the source; an older copy is replaced through a
# set-aside of the finished copy first.
WINDOWS = [
    ("before the second name beside an older copy", "T", False, OLD_COPY,
     "file_link_aside:1", "link-first"),
    ("before the link, no copy", "T", False, None, "file_rename:1", "link-first"),
    ("before a linked source is removed", "T", False, None, "file_set_aside:1", "link-first"),
    ("before the attempt to link, across file systems", "T", True, OLD_COPY,
     "file_link_aside:1", "link-first"),
    ("before the rename, no copy", "T", False, None, "file_rename:1", "rename"),
    ("before the exchange with an older copy", "T", False, OLD_COPY, "file_rename:1", "rename"),
    ("before the attempt to rename, across file systems", "T", True, OLD_COPY,
     "file_rename:1", "rename"),
    ("before the open of the source", "T", True, OLD_COPY, "file_open:1", "link-first"),
    ("at the sync", "T", True, OLD_COPY, "fs_sync:1", "link-first"),
    ("before a copied source is removed", "T", True, OLD_COPY, "file_set_aside:2",
     "link-first"),
    ("after the line of a skip, at the sync", "S", False, NEWER_COPY, "fs_sync:1", "link-first"),
    ("before a skipped source is removed", "S", False, NEWER_COPY, "file_set_aside:1",
     "link-first"),
    ("before a skipped source is removed, across", "S", True, NEWER_COPY,
     "file_set_aside:1", "link-first"),
]
SWAPS = ("link to a private file", "older file", "newer file", "directory", "nothing")


class DecisionAndAct(unittest.TestCase):
    def setUp(self):
        require_root(self)
        if not os.path.exists(harness.FAULTY):
            skip_or_fail(self, f"SKIPPED: no fault build at {harness.FAULTY}")
        self.root = tempfile.mkdtemp(prefix="qtinit-window-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.addCleanup(harness.unmount_below, self.root)
        self.secret = os.path.join(self.root, "secret")
        put(self.secret, SECRET, OLD * SEC, 0o600)

    def one_run(self, label, decision, other_fs, copy_before, held, order, kind):
        """Runs the test build stopped at the held service call (stop:NAME:N),
        swaps the source meanwhile and lets it go on. Gives (output, exit
        code, what was put in, inst)."""
        inst = os.path.join(self.root, "inst")
        harness.unmount_below(inst)
        shutil.rmtree(inst, ignore_errors=True)
        held_path = os.path.join(self.root, "held")
        if os.path.lexists(held_path):
            os.unlink(held_path)
        books = os.path.join(inst, "BOOKS")
        if other_fs:
            harness.mount_tmpfs(self, books, "4m")
        harness.installation(inst)
        source = os.path.join(inst, "t.qbk")
        put(source, *JUDGED)
        if copy_before:
            put(os.path.join(books, "t.qbk"), *copy_before)
        proc = subprocess.Popen([harness.FAULTY, "/S"], cwd=inst, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=dict(os.environ, QTINIT_FAULT="stop:" + held,
                                         QTINIT_MOVE_ORDER=order))
        if not harness.wait_stopped(proc):
            self.fail(f"{label}: the run never stopped at {held}")
        put_in = swap_in(kind, source, held_path, self.secret)
        os.kill(proc.pid, signal.SIGCONT)
        out, _ = proc.communicate(timeout=120)
        return out, proc.returncode, put_in, inst

    def test_whatever_replaces_the_source(self):
        for title, decision, other_fs, copy_before, held, order in WINDOWS:
            for kind in SWAPS:
                label = f"{title} ({order}): swapped for {kind}"
                with self.subTest(label):
                    out, code, put_in, inst = self.one_run(label, decision, other_fs,
                                                           copy_before, held, order, kind)
                    line = console(QUIET + file_lines((decision, "t.qbk")))
                    self.assertIn((out, code), ((line, 0),
                                                (line + console(stop(21)), 255)), label)
                    copy = state(os.path.join(inst, "BOOKS", "t.qbk"))
                    judged_copy = JUDGED + (0o644,)
                    allowed = [copy_before + (0o644,)] if copy_before else [None]
                    if decision == "T":
                        allowed.append(judged_copy)
                    self.assertIn(copy, allowed, f"{label}: the copy")
                    # what was swapped in stays where it was put, untouched
                    self.assertEqual(put_in, what_is_at(os.path.join(inst, "t.qbk")),
                                     f"{label}: the source's place")
                    self.assertEqual((SECRET, OLD * SEC, 0o600), state(self.secret), label)
                    for directory, _, names in os.walk(inst):
                        for name in names:
                            found = state(os.path.join(directory, name))
                            self.assertFalse(found and found[0] == SECRET,
                                             f"{label}: the private file was read")
                    self.assertEqual([], temporaries(inst), label)


# --- Data directories that keep times their own way; the whole range of times -----

class TimesKept(unittest.TestCase):
    """Two runs with a data directory on FAT (through fusefat) or on another
    tmpfs: a source with an odd second and nanoseconds, then a newer one put
    in: the copy is never dated after its source and the newer source is
    moved, never skipped. Sources dated 1960 and 2300 move with their time
    where the file system holds it; on FAT, which cannot hold 1960, the run
    stops with 21 and the source stays."""

    def setUp(self):
        require_root(self)
        self.root = tempfile.mkdtemp(prefix="qtinit-times-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.addCleanup(harness.unmount_below, self.root)
        self.inst = os.path.join(self.root, "inst")
        self.books = os.path.join(self.inst, "BOOKS")
        os.makedirs(self.books)
        harness.installation(self.inst)

    def mount_fat(self):
        for tool, package in (("fusefat", "fusefat"), ("mkfs.fat", "dosfstools")):
            if not shutil.which(tool):
                skip_or_fail(self, f"SKIPPED: '{tool}' is not installed; install the Debian "
                             f"package '{package}'")
        image = os.path.join(self.root, "fat.img")
        with open(image, "wb") as f:
            f.truncate(8 << 20)
        subprocess.run(["mkfs.fat", image], stdout=subprocess.DEVNULL, check=True)
        proc = subprocess.run(["fusefat", "-o", "rw+", image, self.books],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if proc.returncode != 0 or not os.path.ismount(self.books):
            skip_or_fail(self, "SKIPPED: cannot mount FAT through FUSE: " +
                         proc.stdout.decode().strip())
        self.addCleanup(harness.unmount_below, self.books)

    def move(self, data, mtime_ns):
        """One run with t.qbk; gives (output, exit code)."""
        put(os.path.join(self.inst, "t.qbk"), data, mtime_ns)
        return run(self.inst)

    def check_two_runs(self, label):
        line = console(QUIET + file_lines(("T", "t.qbk")))
        for data, mtime in ((b"first", NEW * SEC + 3 * SEC // 2 + 7), (b"newer", (NEW + 3) * SEC)):
            out, code = self.move(data, mtime)
            self.assertEqual((line, 0), (out, code), f"{label}: {data}")
            copy = state(os.path.join(self.books, "t.qbk"))
            self.assertEqual(data, copy[0], label)
            self.assertLessEqual(copy[1], mtime, f"{label}: the copy is dated after its source")
            self.assertGreater(copy[1], mtime - 3 * SEC, label)
            self.assertFalse(os.path.exists(os.path.join(self.inst, "t.qbk")), label)
        self.assertEqual([], temporaries(self.inst), label)

    def test_fat_through_fuse(self):
        self.mount_fat()
        self.check_two_runs("FAT")
        # 1960 is before FAT's range: the copy would be dated later; the run stops, the
        # source stays and no copy is left
        os.unlink(os.path.join(self.books, "t.qbk"))
        out, code = self.move(b"from 1960", -315619200 * SEC)
        self.assertEqual(console(QUIET + file_lines(("T", "t.qbk")) + stop(21)), out)
        self.assertEqual(255, code)
        self.assertEqual((b"from 1960", -315619200 * SEC, 0o644),
                         state(os.path.join(self.inst, "t.qbk")))
        self.assertIsNone(state(os.path.join(self.books, "t.qbk")))
        self.assertEqual([], temporaries(self.inst))

    def test_another_tmpfs(self):
        harness.mount_tmpfs(self, self.books, "4m")
        self.check_two_runs("tmpfs")

    def test_dates_of_1960_and_2300(self):
        line = console(QUIET + file_lines(("T", "t.qbk")))
        for place in ("one file system", "a tmpfs"):
            if place == "a tmpfs":
                harness.mount_tmpfs(self, self.books, "4m")
            for year, mtime in (("1960", -315619200 * SEC + 250), ("2300", 10413792000 * SEC + 1)):
                label = f"{year}, {place}"
                out, code = self.move(year.encode(), mtime)
                self.assertEqual((line, 0), (out, code), label)
                self.assertEqual((year.encode(), mtime, 0o644),
                                 state(os.path.join(self.books, "t.qbk")), label)
                os.unlink(os.path.join(self.books, "t.qbk"))


if __name__ == "__main__":
    unittest.main()
