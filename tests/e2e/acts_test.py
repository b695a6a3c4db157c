"""Every act on a file is made on the file judged, and a user's file never
changes hands or opens up.

The windows between a check and its act are held open by the test build's
fault points: QTINIT_FAULT=stop:NAME:N stops the process (SIGSTOP) at the
Nth call of the service NAME, before that call acts; the test changes the
files and continues it (SIGCONT). stop-around:NAME:N stops once more right
after that call, where a test may kill it. No sleeps, no polling.

Rights are checked the way they matter: by reading the copy as the other
user (setpriv). Access lists are real ones (setfacl), on a tmpfs with a
default list and on btrfs mounted without access lists.
"""

import os
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

import harness
from harness import skip_or_fail
from harness import NEW, OLD, console, file_lines, stop
from harness import file_state as state, place as put

SEC = 10**9
QUIET = harness.QUIET_START + "\n\n"
HERE = os.path.dirname(os.path.abspath(__file__))

SECRET = b"private: nobody else may read this"
JUDGED = (b"the file judged", NEW * SEC + 5)


def require_root(case):
    if os.geteuid() != 0:
        skip_or_fail(case, "SKIPPED: owners, mounts and access lists need root")


def require_tools(case, *pairs):
    for tool, package in pairs:
        if not shutil.which(tool):
            skip_or_fail(case, f"SKIPPED: '{tool}' is not installed; install the Debian "
                         f"package '{package}'")


def hidden(root):
    return sorted(os.path.relpath(os.path.join(d, n), root) for d, _, names in os.walk(root)
                  for n in names if n.startswith(".qtinit-"))


def line(decision, name="t.qbk", code=0):
    return console(QUIET + file_lines((decision, name)) + (stop(code) if code else ""))


def run(inst, program=None, umask=None, env=None):
    """A quiet run; gives (output, exit code)."""
    def set_umask():
        if umask is not None:
            os.umask(umask)
    proc = subprocess.run([*(program or [harness.QTINIT]), "/S"], cwd=inst,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120, env=env, preexec_fn=set_umask)
    return proc.stdout, proc.returncode


def held_run(case, inst, fault, at_stop, after_stop=None, order=None):
    """Runs the test build with QTINIT_FAULT=fault (and the move order
    given, else the harness's); at_stop() runs while the process is
    stopped, then it goes on; with stop-around, after_stop(pid) runs at the
    second stop. Gives (output, exit code)."""
    if not os.path.exists(harness.FAULTY):
        skip_or_fail(case, f"SKIPPED: no fault build at {harness.FAULTY}")
    env = dict(os.environ, QTINIT_FAULT=fault)
    if order:
        env["QTINIT_MOVE_ORDER"] = order
    proc = subprocess.Popen([harness.FAULTY, "/S"], cwd=inst, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    for act in (at_stop, after_stop):
        if act is None:
            break
        if not harness.wait_stopped(proc):
            case.fail(f"{fault}: the process ended without stopping there")
        act() if act is at_stop else act(proc.pid)
        os.kill(proc.pid, signal.SIGCONT)
    out, err = proc.communicate(timeout=120)
    if b"qtinit-fault: stop" not in err:
        case.fail(f"{fault}: no stop reported: {err!r}")
    return out, proc.returncode


def fingerprint(node, size, mtime_ns):
    """The fingerprint a set-aside name records: FNV-1a over node, size and
    modification time (seconds, nanoseconds), 8 little-endian bytes each."""
    value = 14695981039346656037
    for part in (node, size, mtime_ns // SEC, mtime_ns % SEC):
        for byte in (part & (2**64 - 1)).to_bytes(8, "little"):
            value = ((value ^ byte) * 1099511628211) % 2**64
    return f"{value or 1:016x}"


def user(uid, gid=None, groups=()):
    """The setpriv words that run a command as uid (and gid, groups)."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid if gid is None else gid}",
            *(["--groups=" + ",".join(map(str, groups))] if groups else ["--clear-groups"])]


def can_read(path, uid, gid=None, groups=()):
    """True when that user can read the file at path."""
    return subprocess.run([*user(uid, gid, groups), "cat", path], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


class Case(unittest.TestCase):
    def setUp(self):
        require_root(self)
        self.root = tempfile.mkdtemp(prefix="qtinit-acts-")
        os.chmod(self.root, 0o755)
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.addCleanup(harness.unmount_below, self.root)
        self.inst = os.path.join(self.root, "inst")
        self.books = os.path.join(self.inst, "BOOKS")
        self.source = os.path.join(self.inst, "t.qbk")
        self.copy = os.path.join(self.books, "t.qbk")

    def fresh(self, other_fs=False, mode=0o755):
        """An empty installation (with BOOKS on a tmpfs when other_fs)."""
        harness.unmount_below(self.inst)
        shutil.rmtree(self.inst, ignore_errors=True)
        os.makedirs(self.books)
        os.chmod(self.inst, mode)
        if other_fs:
            harness.mount_tmpfs(self, self.books, "4m")
        harness.installation(self.inst)

    def program_for(self, uid, gid=None, groups=()):
        """The utility as that user: a copy of the binary everyone may run."""
        require_tools(self, ("setpriv", "util-linux"))
        if not hasattr(self, "bindir"):
            self.bindir = tempfile.mkdtemp(prefix="qtinit-bin-")
            self.addCleanup(shutil.rmtree, self.bindir, ignore_errors=True)
            os.chmod(self.bindir, 0o755)
            shutil.copy2(harness.QTINIT, os.path.join(self.bindir, "qtinit"))
        return [*user(uid, gid, groups), os.path.join(self.bindir, "qtinit")]


# --- Windows between a check and its act ------------------------------------------

class Windows(Case):
    def test_owner_write_goes_to_the_file_moved(self):
        """A moved source without owner write gets it, but only the file
        moved: a link or another name of a private read-only file put in the
        copy's place meanwhile keeps its mode. The source's name in the
        installation goes only while the copy's name holds the file, so here
        it stays, and the run stops."""
        for kind in ("link to a private file", "hard link of a private file"):
            with self.subTest(kind):
                self.fresh()
                secret = os.path.join(self.root, "secret")
                if os.path.exists(secret):
                    os.unlink(secret)
                put(secret, SECRET, OLD * SEC, 0o400)
                put(self.source, *JUDGED, 0o444)
                hold = os.path.join(self.root, "held")

                def swap():
                    os.rename(self.copy, hold)
                    if kind.startswith("link"):
                        os.symlink(secret, self.copy)
                    else:
                        os.link(secret, self.copy)

                out, code = held_run(self, self.inst, "stop:file_allow_writing:1", swap)
                self.assertEqual((line("T", code=21), 255), (out, code), kind)
                self.assertEqual((SECRET, OLD * SEC, 0o400), state(secret), kind)
                self.assertEqual(JUDGED + (0o444,), state(hold), kind)
                self.assertEqual(JUDGED + (0o444,), state(self.source), kind)
                os.unlink(hold)

    def test_the_temporary_copy_is_known_by_its_handle(self):
        """Across file systems, the finished temporary copy is replaced by
        another file of the same size before it takes the copy's name: that
        file never becomes the copy, the source stays, stop 21."""
        for title, old_copy, fault in (("no copy before", False, "stop:file_rename:2"),
                                       ("an older copy", True, "stop:file_set_aside:1")):
            with self.subTest(title):
                self.fresh(other_fs=True)
                put(self.source, *JUDGED)
                if old_copy:
                    put(self.copy, b"the older copy", OLD * SEC)
                before_copy = state(self.copy)

                def swap():
                    temps = [n for n in os.listdir(self.books) if n.startswith(".qtinit-")]
                    self.assertEqual(1, len(temps), temps)
                    other = os.path.join(self.books, "other")
                    put(other, b"X" * len(JUDGED[0]), JUDGED[1])
                    os.rename(other, os.path.join(self.books, temps[0]))

                out, code = held_run(self, self.inst, fault, swap)
                self.assertEqual((line("T", code=21), 255), (out, code), title)
                self.assertEqual(JUDGED + (0o644,), state(self.source), title)
                self.assertEqual(before_copy, state(self.copy), title)

    def test_the_installation_directory_moved_away_meanwhile(self):
        """The installation directory is renamed while the run is held at
        its first move, and another installation is put at its old path:
        the run goes on in the directory it locked and judged, and the other
        one is left as it was."""
        other_file = (b"another installation's file", OLD * SEC)
        for order in ("link-first", "rename"):
            with self.subTest(order):
                moved = os.path.join(self.root, "inst.moved")
                shutil.rmtree(moved, ignore_errors=True)
                self.fresh()
                put(self.source, *JUDGED)

                def swap():
                    os.rename(self.inst, moved)
                    os.makedirs(self.books)
                    harness.installation(self.inst)
                    put(self.source, *other_file)

                out, code = held_run(self, self.inst, "stop:file_rename:1", swap, order=order)
                self.assertEqual((line("T"), 0), (out, code), order)
                self.assertEqual(JUDGED + (0o644,),
                                 state(os.path.join(moved, "BOOKS", "t.qbk")), order)
                self.assertEqual([], sorted(n for n in os.listdir(moved)
                                            if n.endswith((".qbk", ".exe", ".dat"))
                                            and n != "quill.exe"), order)
                self.assertEqual(other_file + (0o644,), state(self.source), order)
                self.assertEqual([], os.listdir(self.books), order)
                self.assertTrue(os.path.exists(os.path.join(self.inst, "install.exe")), order)

    def test_a_skip_looks_at_its_copy_again(self):
        """A source skipped for a newer copy: the copy is replaced by an
        older file, or removed, before the source's removal: the source
        stays, stop 21."""
        for other_fs in (False, True):
            for swapped_for in ("older file", "nothing"):
                title = f"{swapped_for}, {'across file systems' if other_fs else 'one file system'}"
                with self.subTest(title):
                    self.fresh(other_fs)
                    put(self.source, *JUDGED)
                    put(self.copy, b"a newer copy", (NEW + 1000) * SEC)

                    def swap():
                        os.unlink(self.copy)
                        if swapped_for == "older file":
                            put(self.copy, b"an older file", OLD * SEC)

                    out, code = held_run(self, self.inst, "stop:fs_sync:1", swap)
                    self.assertEqual((line("S", code=21), 255), (out, code), title)
                    self.assertEqual(JUDGED + (0o644,), state(self.source), title)
                    self.assertEqual([], hidden(self.inst), title)

    def test_a_new_save_while_its_old_version_is_set_aside_then_a_kill(self):
        """The user saves a new version while the old one is set aside, and
        the run is killed in that instant: the next run gives the new
        version back and moves it; nothing stays hidden."""
        new_save = (b"the user's new version", (NEW + 5000) * SEC)
        # on one file system the set-aside goes into BOOKS; across, into the
        # data directory is tried first and then beside the source
        for other_fs, fault in ((False, "stop-around:file_set_aside:1"),
                                (True, "stop-around:file_set_aside:2")):
            title = "across file systems" if other_fs else "one file system"
            with self.subTest(title):
                self.fresh(other_fs)
                put(self.source, *JUDGED)
                put(self.copy, b"a newer copy", (NEW + 1000) * SEC)

                def save():
                    saved = os.path.join(self.inst, "saving")
                    put(saved, *new_save)
                    os.rename(saved, self.source)

                out, code = held_run(self, self.inst, fault, save,
                                     lambda pid: os.kill(pid, signal.SIGKILL))
                self.assertEqual(-signal.SIGKILL, code, title)
                self.assertEqual(1, len(hidden(self.inst)), title)
                out, code = run(self.inst)
                self.assertEqual((line("T"), 0), (out, code), title)
                self.assertEqual(new_save + (0o644,), state(self.copy), title)
                self.assertIsNone(state(self.source), title)
                self.assertEqual([], hidden(self.inst), title)


# --- Access lists, groups and owners ------------------------------------------------

READER = 4301       # a user another list would let read
GROUP = 4400        # the source's group
MEMBER = 4302       # a member of it


class Rights(Case):
    def setUp(self):
        super().setUp()
        require_tools(self, ("setfacl", "acl"), ("getfacl", "acl"), ("setpriv", "util-linux"))

    def test_a_default_access_list_of_the_data_directory_is_not_inherited(self):
        self.fresh(other_fs=True)
        subprocess.run(["setfacl", "-d", "-m", f"u:{READER}:r", self.books], check=True)
        put(self.source, *JUDGED, 0o640)
        self.assertEqual((line("T"), 0), run(self.inst))
        self.assertEqual(JUDGED + (0o640,), state(self.copy))
        self.assertFalse(can_read(self.copy, READER), "the default list's user reads it")

    def mount_btrfs_without_access_lists(self):
        require_tools(self, ("mkfs.btrfs", "btrfs-progs"))
        image = os.path.join(self.root, "btrfs.img")
        with open(image, "wb") as f:
            f.truncate(128 << 20)
        subprocess.run(["mkfs.btrfs", "-q", image], stdout=subprocess.DEVNULL, check=True)
        proc = subprocess.run(["mount", "-o", "loop,noacl", image, self.books],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if proc.returncode != 0:
            skip_or_fail(self, "SKIPPED: cannot mount btrfs: " + proc.stdout.decode().strip())
        self.addCleanup(harness.unmount_below, self.books)

    def test_an_access_list_the_copy_cannot_keep_narrows_its_mode(self):
        """The source's list lets a named user read and write and its own
        group nothing (the mode shows 0660 through the mask); on btrfs
        mounted without lists the copy's mode lets the group nothing."""
        self.fresh()
        self.mount_btrfs_without_access_lists()
        put(self.source, *JUDGED, 0o640, owner=(0, GROUP))
        subprocess.run(["setfacl", "-m", f"u:{READER}:rw,g::---", self.source], check=True)
        self.assertEqual(0o660, stat.S_IMODE(os.stat(self.source).st_mode))
        self.assertEqual((line("T"), 0), run(self.inst))
        self.assertEqual(JUDGED + (0o600,), state(self.copy))
        self.assertFalse(can_read(self.copy, MEMBER, MEMBER, [GROUP]), "the group reads it")

    def test_a_copier_outside_the_sources_group(self):
        """An ordinary user copies their own file of a group they are not
        in: the copy cannot have that group, so its own group gets nothing."""
        copier = 4303
        self.fresh(other_fs=True, mode=0o755)
        os.chown(self.inst, copier, copier)
        os.chmod(self.books, 0o777)
        put(self.source, *JUDGED, 0o640, owner=(copier, GROUP))
        self.assertEqual((line("T"), 0), run(self.inst, self.program_for(copier)))
        st = os.stat(self.copy)
        self.assertEqual((copier, copier), (st.st_uid, st.st_gid))
        self.assertEqual(JUDGED + (0o600,), state(self.copy))
        self.assertFalse(can_read(self.copy, 4304, copier), "the copier's group reads it")

    def test_a_file_never_changes_hands_in_a_sticky_installation(self):
        """User A's run may not rename user B's file in a sticky directory
        everyone writes: nothing is copied, stop 21; B's run moves it."""
        a, b = 4401, 4402
        self.fresh(mode=0o1777)
        os.chmod(self.books, 0o1777)
        for directory in ("GRAPHICS", "MELODY", "SOUNDS", "TEXT", "FMMUSIC", "SCRIPTS", "PCX"):
            os.mkdir(os.path.join(self.inst, directory), 0o1777)
            os.chmod(os.path.join(self.inst, directory), 0o1777)
        put(self.source, *JUDGED, 0o644, owner=(b, b))
        self.assertEqual((line("T", code=21), 255), run(self.inst, self.program_for(a)))
        self.assertIsNone(state(self.copy))
        self.assertEqual(b, os.stat(self.source).st_uid)
        self.assertEqual((line("T"), 0), run(self.inst, self.program_for(b)))
        self.assertEqual(JUDGED + (0o644,), state(self.copy))
        self.assertEqual(b, os.stat(self.copy).st_uid)
        self.assertIsNone(state(self.source))

    def test_root_in_a_users_installation(self):
        """Data directories made by root belong to the installation: its
        owner, group and bits, whatever root's umask; the owner's own update
        run afterwards completes."""
        owner = 4501
        for umask in (0o077, 0o022):
            with self.subTest(f"umask {umask:03o}"):
                self.fresh()
                shutil.rmtree(self.books)
                os.chown(self.inst, owner, owner)
                put(self.source, *JUDGED, 0o644, owner=(owner, owner))
                self.assertEqual((line("T"), 0), run(self.inst, umask=umask))
                for directory in ("GRAPHICS", "BOOKS", "PCX"):
                    st = os.stat(os.path.join(self.inst, directory))
                    self.assertEqual((owner, owner, 0o755),
                                     (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), directory)
                newer = (b"the owner's update", (NEW + 100) * SEC)
                put(self.source, *newer, 0o644, owner=(owner, owner))
                self.assertEqual((line("T"), 0), run(self.inst, self.program_for(owner)))
                self.assertEqual(newer + (0o644,), state(self.copy))
        with self.subTest("killed right after the first directory was made"):
            self.fresh()
            shutil.rmtree(self.books)
            os.chown(self.inst, owner, owner)
            held_run(self, self.inst, "stop-around:dir_make:1", lambda: None,
                     lambda pid: os.kill(pid, signal.SIGKILL))
            st = os.stat(os.path.join(self.inst, "GRAPHICS"))
            self.assertEqual((owner, owner, 0o755),
                             (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)))


# --- Names: hard links, a user's hidden files, installers, temporary names -----------

class Names(Case):
    def test_two_hard_linked_sources_across_file_systems(self):
        """The removal of the first name changes the file's change time:
        that is the run's own doing, and the second name goes too."""
        self.fresh(other_fs=True)
        put(self.source, *JUDGED)
        os.link(self.source, os.path.join(self.inst, "u.qbk"))
        out, code = run(self.inst)
        self.assertEqual((console(QUIET + file_lines(("T", "t.qbk"), ("T", "u.qbk"))), 0),
                         (out, code))
        self.assertEqual(JUDGED + (0o644,), state(self.copy))
        self.assertEqual(JUDGED + (0o644,), state(os.path.join(self.books, "u.qbk")))
        self.assertEqual([], [n for n in os.listdir(self.inst) if n.endswith(".qbk")])

    def test_a_users_files_named_like_left_overs(self):
        """Only names of exactly the run's own pattern are left-overs."""
        self.fresh()
        text = os.path.join(self.inst, "TEXT")
        users = {os.path.join(text, ".qtinit-notes"): b"my notes",
                 os.path.join(text, ".qtinit-abcdefg"): b"seven letters",
                 os.path.join(text, ".qtinit-abcdef-notes"): b"no record",
                 os.path.join(self.inst, ".qtinit-abc123"): b"not where copies are made"}
        for path, data in users.items():
            put(path, data, OLD * SEC)
        put(os.path.join(self.inst, "r.txt"), *JUDGED)
        self.assertEqual((line("T", "r.txt"), 0), run(self.inst))
        for path, data in users.items():
            self.assertEqual((data, OLD * SEC, 0o644), state(path), path)

    def test_names_that_record_what_they_hold(self):
        """A name a run set aside goes only while it holds the file it
        records (a fingerprint of node, size and time); anything else under
        it comes back under the name it had where that is free, else under
        the hidden name without its dot; '+' sends it back to the
        installation directory, where this run then moves it."""
        self.fresh()
        books = self.books
        put(os.path.join(books, "x.qbk"), b"the copy there", OLD * SEC)
        kept = (b"someone's file", NEW * SEC)
        rows = {  # hidden name -> (fingerprint of it, or a wrong one; where it ends)
            "-x.qbk": (False, "BOOKS/qtinit-abc001-{p}-x.qbk"),
            "-v.qbk": (False, "BOOKS/v.qbk"),
            "-y.qbk": (True, None),
            "+z.qbk": (False, "BOOKS/z.qbk"),
            "-w.qbk": ("zeros", "BOOKS/w.qbk"),
        }
        ends = {}
        for number, (tail, (matching, end)) in enumerate(rows.items(), 1):
            made = os.path.join(books, "made")
            put(made, kept[0] + tail.encode(), kept[1])
            st = os.stat(made)
            print_ = fingerprint(st.st_ino, st.st_size, st.st_mtime_ns)
            if matching is not True:
                print_ = "0" * 16 if matching == "zeros" else f"{int(print_, 16) ^ 1:016x}"
            os.rename(made, os.path.join(books, f".qtinit-abc{number:03d}-{print_}{tail}"))
            if end:
                ends[end.format(p=print_)] = kept[0] + tail.encode()
        out, code = run(self.inst)
        self.assertEqual((line("T", "z.qbk"), 0), (out, code))
        self.assertEqual([], hidden(self.inst))
        for end, data in ends.items():
            self.assertEqual((data, kept[1], 0o644), state(os.path.join(self.inst, end)), end)
        self.assertEqual((b"the copy there", OLD * SEC, 0o644), state(os.path.join(books, "x.qbk")))
        self.assertIsNone(state(os.path.join(books, "y.qbk")))

    def test_an_unreadable_installer_the_runner_may_remove(self):
        owner = 4601
        self.fresh()
        os.chown(self.inst, owner, owner)
        for name in ("install.exe", "setup.dat"):
            path = os.path.join(self.inst, name)
            os.chown(path, owner, owner)
            os.chmod(path, 0)
        out, code = run(self.inst, self.program_for(owner))
        self.assertEqual((console(QUIET), 0), (out, code))
        self.assertEqual(["BOOKS", "FMMUSIC", "GRAPHICS", "MELODY", "PCX", "SCRIPTS", "SOUNDS",
                          "TEXT", "quill.exe"], sorted(os.listdir(self.inst)))

    def test_a_temporary_name_another_process_took(self):
        """A signal in the instant before the run creates its temporary copy,
        whose name another process has just taken: that file stays."""
        require_tools(self, ("cc", "gcc"))
        program = harness.plain_program()
        if program is None:
            skip_or_fail(self, "SKIPPED: no build without sanitizers (QTINIT_PLAIN)")
        shim = os.path.join(self.root, "temp_shim.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", shim,
                        os.path.join(HERE, "temp_shim.c"), "-ldl"], check=True)
        self.fresh(other_fs=True)
        put(self.source, *JUDGED)
        out, code = run(self.inst, [program],
                        env=dict(os.environ, LD_PRELOAD=shim, TEMP_TAKEN_BY_OTHER="1"))
        self.assertEqual(-signal.SIGTERM, code)
        others = [n for n in os.listdir(self.books) if n.startswith(".qtinit-")]
        self.assertEqual(1, len(others), others)
        with open(os.path.join(self.books, others[0]), "rb") as f:
            self.assertEqual(b"another process's file\n", f.read())
        self.assertEqual(JUDGED + (0o644,), state(self.source))


class SharedMemory(unittest.TestCase):
    """The copy path without root: a data directory in /dev/shm, a tmpfs
    on another file system than the installation."""

    def test_a_copy_into_dev_shm(self):
        if not os.path.isdir("/dev/shm") or not os.access("/dev/shm", os.W_OK):
            skip_or_fail(self, "SKIPPED: no writable /dev/shm")
        root = tempfile.mkdtemp(prefix="qtinit-shm-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        shm = tempfile.mkdtemp(prefix="qtinit-books-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, shm, ignore_errors=True)
        if os.stat(root).st_dev == os.stat(shm).st_dev:
            skip_or_fail(self, "SKIPPED: /dev/shm is on the installation's file system")
        inst = os.path.join(root, "inst")
        harness.installation(inst)
        os.symlink(shm, os.path.join(inst, "BOOKS"))
        put(os.path.join(inst, "t.qbk"), *JUDGED, 0o640)
        put(os.path.join(shm, "old.qbk"), b"an older copy", OLD * SEC)
        put(os.path.join(inst, "old.qbk"), *JUDGED, 0o600)
        out, code = run(inst)
        self.assertEqual((console(QUIET + file_lines(("T", "old.qbk"), ("T", "t.qbk"))), 0),
                         (out, code))
        self.assertEqual(JUDGED + (0o640,), state(os.path.join(shm, "t.qbk")))
        self.assertEqual(JUDGED + (0o600,), state(os.path.join(shm, "old.qbk")))
        self.assertEqual([], [n for n in os.listdir(inst) if n.endswith(".qbk")])
        self.assertEqual([], hidden(shm) + hidden(inst))


if __name__ == "__main__":
    unittest.main()
