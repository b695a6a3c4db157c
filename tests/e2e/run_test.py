"""End-to-end runs of the whole utility from start to exit: the place
check, the question and its keys, the switches, the final removals and a
second run. Each case compares standard output byte for byte, the exit code
and the directory tree afterwards."""

import os
import stat
import subprocess
import unittest

import harness
from harness import BANNER, COMPLETED, QUIET_START, TreeCase, console, put, snapshot, stop

DATA_DIRS = ("GRAPHICS", "BOOKS", "MELODY", "SOUNDS", "TEXT", "FMMUSIC", "SCRIPTS", "PCX")

# A FIFO or another special file must never make a run wait: a hang fails
# the case instead of holding the suite.
SHORT_TIMEOUT = 20

ASKED = BANNER + "\n\n"
DECLINED = ASKED + stop(0)
ESCAPED = BANNER
ANSWERED_YES = ASKED + COMPLETED
QUIET_DONE = QUIET_START + "\n\n"


def completed(before, *gone):
    """The tree after a completed run: the given entries removed and the
    eight data directories present."""
    tree = {path: entry for path, entry in before.items() if path not in gone}
    for name in DATA_DIRS:
        tree[name] = ("dir",)
    return tree


def fifo(root, name):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.mkfifo(path)
    return path


def run_argv(argv, cwd, stdin=subprocess.DEVNULL):
    """Runs argv (which starts the utility somewhere inside) and gives
    (standard output bytes, exit code)."""
    proc = subprocess.run(argv, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=SHORT_TIMEOUT)
    if proc.stderr:
        print(proc.stderr.decode("latin-1"))
    return proc.stdout, proc.returncode


class CaseTreeMixin:
    """One fresh directory per case of a table, inside the test's root."""

    def case_dir(self, label):
        self.cases_made = getattr(self, "cases_made", 0) + 1
        path = os.path.join(self.root, "%02d-" % self.cases_made + "".join(
            ch if ch.isalnum() else "_" for ch in label))
        os.makedirs(path)
        return path

    def check(self, cwd, args, keys, expected_text, expected_code, expected_tree, tree_root=None):
        tree_root = tree_root or cwd
        out, code = harness.run(cwd, args, keys, timeout=SHORT_TIMEOUT)
        self.assertEqual(console(expected_text), out, "standard output")
        self.assertEqual(expected_code, code, "exit code")
        self.assertEqual(expected_tree, snapshot(tree_root), "tree afterwards")


class PlaceCheckTest(CaseTreeMixin, TreeCase):
    """The utility runs only where the main program file is: stop 7 comes
    before any banner, and nothing is touched."""

    def test_not_in_the_installation_directory(self):
        def no_main(d):
            harness.installation(d, main=False)
            put(d, "install.exe", b"MZ installer")
            put(d, "setup.dat", b"setup")
            return d

        def only_parent_has_it(d):
            harness.installation(d)
            os.mkdir(os.path.join(d, "sub"))
            return os.path.join(d, "sub")

        def main_is_directory(d):
            harness.installation(d, main=False)
            put(d, "quill.exe/inside", b"x")
            put(d, "setup.dat", b"setup")
            return d

        def main_is_fifo(d):
            fifo(d, "quill.exe")
            put(d, "setup.dat", b"setup")
            return d

        def dangling_link(d):
            os.symlink("gone.exe", os.path.join(d, "quill.exe"))
            put(d, "setup.dat", b"setup")
            return d

        def link_to_directory(d):
            os.mkdir(os.path.join(d, "elsewhere"))
            os.symlink("elsewhere", os.path.join(d, "quill.exe"))
            put(d, "setup.dat", b"setup")
            return d

        def similar_names(d):
            put(d, "quill.ex", b"MZ")
            put(d, "quill.exe.bak", b"MZ")
            put(d, "xquill.exe", b"MZ")
            put(d, "setup.dat", b"setup")
            return d

        fixtures = [
            ("no main program", no_main),
            ("only the parent has it", only_parent_has_it),
            ("main program is a directory", main_is_directory),
            ("main program is a FIFO", main_is_fifo),
            ("dangling link", dangling_link),
            ("link to a directory", link_to_directory),
            ("similar names only", similar_names),
        ]
        modes = [
            ((), b"y", stop(7)),  # interactive: no banner, the key is never read
            (("/S",), b"", QUIET_START + stop(7)),
            (("/v",), b"", QUIET_START + stop(7)),
        ]
        for label, build in fixtures:
            for args, keys, text in modes:
                with self.subTest(label, args=args):
                    d = self.case_dir(label + "".join(args))
                    cwd = build(d)
                    before = snapshot(d)
                    self.check(cwd, args, keys, text, 255, before, tree_root=d)

    def test_main_program_found(self):
        def named(name):
            def build(d):
                harness.installation(d, main=False)
                put(d, name, b"MZ main program")
                put(d, "install.exe", b"MZ installer")
                put(d, "setup.dat", b"setup")
                return d
            return build

        def linked(d):
            put(d, "program/quill.exe", b"MZ main program")
            os.symlink("program/quill.exe", os.path.join(d, "quill.exe"))
            put(d, "install.exe", b"MZ installer")
            put(d, "setup.dat", b"setup")
            return d

        def linked_twice(d):
            put(d, "program/quill.exe", b"MZ main program")
            os.symlink("program/quill.exe", os.path.join(d, "link.exe"))
            os.symlink("link.exe", os.path.join(d, "Quill.exe"))
            put(d, "install.exe", b"MZ installer")
            put(d, "setup.dat", b"setup")
            return d

        def read_only(d):
            harness.installation(d)
            os.chmod(os.path.join(d, "quill.exe"), 0o444)
            return d

        def empty_main(d):
            harness.installation(d)
            put(d, "quill.exe", b"")
            return d

        fixtures = [
            ("QUILL.EXE", named("QUILL.EXE")),
            ("Quill.Exe", named("Quill.Exe")),
            ("link to a regular file", linked),
            ("link to a link", linked_twice),
            ("read-only", read_only),
            ("empty", empty_main),
        ]
        for label, build in fixtures:
            with self.subTest(label):
                d = self.case_dir(label)
                build(d)
                before = snapshot(d)
                self.check(d, ("/S",), b"", QUIET_DONE, 0,
                           completed(before, "install.exe", "setup.dat"))

    def test_unreadable_main_program_is_there(self):
        """A main program file the runner cannot open for reading is there:
        existence is its entry, not an open (root can read anything, so the
        run drops to nobody). The run completes; the file stays as it was."""
        d = self.case_dir("unreadable")
        harness.installation(d)
        os.chmod(d, 0o777)
        os.chmod(self.root, 0o755)
        main = os.path.join(d, "quill.exe")
        before = snapshot(d)  # read while it can be, by an ordinary user too
        mode = os.stat(main).st_mode
        os.chmod(main, 0o000)
        argv = [harness.QTINIT, "/S"]
        if os.geteuid() == 0:
            harness.require_tool("setpriv", "util-linux")
            argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv
        old_umask = os.umask(0o022)
        try:
            out, code = run_argv(argv, d)
        finally:
            os.umask(old_umask)
        self.assertEqual(console(QUIET_DONE), out)
        self.assertEqual(0, code)
        self.assertEqual(0, stat.S_IMODE(os.stat(main).st_mode))
        os.chmod(main, mode)
        self.assertEqual(completed(before, "install.exe", "setup.dat"), snapshot(d))

    def test_current_directory_removed(self):
        """A current directory that no longer exists has no path: stop 7,
        never a run against the file-system root."""
        os.mkdir(os.path.join(self.root, "gone"))
        script = 'cd gone && rmdir ../gone && exec "$0" "$@"'
        for args, text in (((), stop(7)), (("/S",), QUIET_START + stop(7))):
            with self.subTest(args=args):
                os.makedirs(os.path.join(self.root, "gone"), exist_ok=True)
                out, code = run_argv(["sh", "-c", script, harness.QTINIT, *args], self.root)
                self.assertEqual(console(text), out)
                self.assertEqual(255, code)
                self.assertEqual({}, snapshot(self.root))


class AnswerTest(CaseTreeMixin, TreeCase):
    """The keys at the question: Y goes on, N stops with 255, Escape and a
    Ctrl-C character exit 1; every other key, extended keys and escape
    sequences are passed over; the end of the input is the answer N."""

    CASES = [
        # label, keys, outcome
        ("N", b"N", "declined"),
        ("n", b"n", "declined"),
        ("Y", b"Y", "completed"),
        ("y", b"y", "completed"),
        ("Escape", b"\x1b", "escaped"),
        ("Ctrl-C character", b"\x03", "escaped"),
        ("only the first answer counts", b"ny", "declined"),
        ("Y then N", b"Yn", "completed"),
        ("digits, Enter, space, letters", b"0123456789\r\n qwertzQ\ty", "completed"),
        ("other bytes", b"\x01\x7f\x80\xff\xd9\xce!?", "declined"),
        ("Ctrl-Z and Ctrl-backslash", b"\x1a\x1cn", "declined"),
        ("extended key then Y", b"\x00Hy", "completed"),
        ("extended key byte Y is discarded", b"\x00Yn", "declined"),
        ("extended key byte N is discarded", b"\x00Ny", "completed"),
        ("extended key byte Escape is discarded", b"\x00\x1bn", "declined"),
        ("extended key byte 3 is discarded", b"\x00\x03y", "completed"),
        ("two extended keys", b"\x00\x00\x00Hn", "declined"),
        ("arrow", b"\x1b[Ay", "completed"),
        ("function key F1", b"\x1bOPn", "declined"),
        ("function key F5", b"\x1b[15~y", "completed"),
        ("modified arrow", b"\x1b[1;5An", "declined"),
        ("sequence ends at its final byte y", b"\x1b[12yn", "declined"),
        ("sequence ends at its final byte N", b"\x1b[Ny", "completed"),
        ("Escape inside a sequence", b"\x1b[1\x1b~y", "completed"),
        ("Alt-x", b"\x1bxn", "declined"),
        ("Alt-y is no answer", b"\x1byn", "declined"),
        ("Alt-n is no answer", b"\x1bny", "completed"),
        ("Escape Escape", b"\x1b\x1bn", "declined"),
        ("Escape then Ctrl-C", b"\x1b\x03y", "completed"),
        ("ignored keys then Escape", b"\x1b[A\x00P7\x1b", "escaped"),
        ("ignored keys then Ctrl-C", b"abc\x03y", "escaped"),
        ("no input", b"", "declined"),
        ("only ignored keys", b"abc 123\r\n\x1b[B\x00P", "declined"),
        ("input ends inside an extended key", b"\x00", "declined"),
        ("input ends inside a sequence", b"\x1b[1;", "declined"),
    ]

    def test_keys(self):
        for label, keys, outcome in self.CASES:
            with self.subTest(label, keys=keys):
                d = self.case_dir(label)
                harness.installation(d)
                before = snapshot(d)
                if outcome == "completed":
                    self.check(d, (), keys, ANSWERED_YES, 0,
                               completed(before, "install.exe", "setup.dat"))
                elif outcome == "declined":
                    self.check(d, (), keys, DECLINED, 255, before)
                else:
                    self.check(d, (), keys, ESCAPED, 1, before)

    def test_input_that_cannot_be_read_is_the_answer_n(self):
        """A read error (standard input is a directory) or a closed standard
        input stops like N, never waits."""
        harness.installation(self.root)
        before = snapshot(self.root)
        with self.subTest("input is a directory"):
            fd = os.open(self.root, os.O_RDONLY)
            try:
                out, code = run_argv([harness.QTINIT], self.root, stdin=fd)
            finally:
                os.close(fd)
            self.assertEqual(console(DECLINED), out)
            self.assertEqual(255, code)
            self.assertEqual(before, snapshot(self.root))
        with self.subTest("input closed"):
            out, code = run_argv(["sh", "-c", 'exec "$0" <&-', harness.QTINIT], self.root)
            self.assertEqual(console(DECLINED), out)
            self.assertEqual(255, code)
            self.assertEqual(before, snapshot(self.root))


class SwitchTest(CaseTreeMixin, TreeCase):
    """Only a slash and the letter after it count, in either case; S and V
    make the run quiet, V keeps the setup file; everything else is
    ignored."""

    CASES = [
        # args, keys, expected text, setup file kept
        (("/S",), b"", QUIET_DONE, False),
        (("/s",), b"", QUIET_DONE, False),
        (("/V",), b"", QUIET_DONE, True),
        (("/v",), b"", QUIET_DONE, True),
        (("/SILENT",), b"", QUIET_DONE, False),
        (("/silent",), b"", QUIET_DONE, False),
        (("/SV",), b"", QUIET_DONE, False),
        (("/VS",), b"", QUIET_DONE, True),
        (("/S", "/V"), b"", QUIET_DONE, True),
        (("/V", "/S"), b"", QUIET_DONE, True),
        (("/s", "/v", "/s"), b"", QUIET_DONE, True),
        (("/X", "/S"), b"", QUIET_DONE, False),
        (("", "/S"), b"", QUIET_DONE, False),
        (("-help", "/v"), b"", QUIET_DONE, True),
        (("/S",), b"n", QUIET_DONE, False),  # keys are never read
        (("/S",), b"\x1b", QUIET_DONE, False),
        (("-S",), b"y", ANSWERED_YES, False),
        (("-V",), b"y", ANSWERED_YES, False),
        (("/X",), b"y", ANSWERED_YES, False),
        (("/",), b"y", ANSWERED_YES, False),
        (("S",), b"y", ANSWERED_YES, False),
        (("V",), b"n", DECLINED, None),
        (("--HELP",), b"y", ANSWERED_YES, False),
        (("--help=", "-version", "--versions", "help"), b"y", ANSWERED_YES, False),
        (("-h", "-s", "x/S"), b"n", DECLINED, None),
        ((" /S",), b"n", DECLINED, None),
        (("\\S",), b"n", DECLINED, None),
        (("//S",), b"n", DECLINED, None),
        ((), b"y", ANSWERED_YES, False),
    ]

    # A switch counts however many words come before it: past the 32,767
    # words of a 16-bit count, past 65,536, behind words that look like other
    # switches and behind many copies of another switch.
    MANY_WORDS = [
        # words before, their text, last word, keys, expected text, setup file kept
        (32766, "x", "/V", b"", QUIET_DONE, True),
        (40000, "x", "/V", b"", QUIET_DONE, True),
        (40000, "/X", "/v", b"", QUIET_DONE, True),
        (40000, "/S", "/V", b"", QUIET_DONE, True),
        (65535, "x", "/S", b"", QUIET_DONE, False),
        (40000, "x", "y", b"n", DECLINED, None),  # no switch at all: asked
    ]

    def check_switches(self, label, args, keys, text, setup_kept):
        d = self.case_dir(label)
        harness.installation(d)
        before = snapshot(d)
        if setup_kept is None:
            self.check(d, args, keys, text, 255, before)
            return
        gone = ("install.exe",) if setup_kept else ("install.exe", "setup.dat")
        self.check(d, args, keys, text, 0, completed(before, *gone))

    def test_switches(self):
        for args, keys, text, setup_kept in self.CASES:
            with self.subTest(args=args, keys=keys):
                self.check_switches(" ".join(args) or "none", args, keys, text, setup_kept)

    def test_a_switch_after_many_words(self):
        for count, word, last, keys, text, setup_kept in self.MANY_WORDS:
            with self.subTest(count=count, word=word, last=last):
                self.check_switches(f"{count} {word} {last}", [word] * count + [last], keys,
                                    text, setup_kept)


class OwnOutputTest(CaseTreeMixin, TreeCase):
    """What the run writes is no data: a file of the installation directory
    that is its standard output or standard error (the same file, under any
    name) stays where it is, even with a data extension; one elsewhere
    changes nothing."""

    LINES = harness.file_lines(("T", "notes.txt"))
    CASES = [
        # title, standard output, standard error, hard links made of the output
        ("output", "log.txt", None, ()),
        ("output, upper case", "RUN.TXT", None, ()),
        ("error", None, "errors.txt", ()),
        ("both into one file", "log.txt", "log.txt", ()),
        ("output and its hard link", "log.txt", None, ("other.txt",)),
        ("output outside the installation", "../outside.txt", None, ()),
    ]

    def test_output_into_a_data_file(self):
        for title, out_name, err_name, links in self.CASES:
            with self.subTest(title):
                d = self.case_dir(title)
                harness.installation(d, files=[("notes.txt", b"notes", harness.OLD)])
                streams = {}
                for name in {out_name, err_name} - {None}:
                    streams[name] = open(os.path.join(d, name), "wb")
                    self.addCleanup(streams[name].close)
                for link in links:
                    os.link(os.path.join(d, out_name), os.path.join(d, link))
                before = snapshot(d)
                proc = subprocess.run(
                    [harness.QTINIT, "/S"], cwd=d, stdin=subprocess.DEVNULL,
                    stdout=streams.get(out_name, subprocess.PIPE),
                    stderr=streams.get(err_name, subprocess.PIPE), timeout=SHORT_TIMEOUT)
                for stream in streams.values():
                    stream.close()
                self.assertEqual(0, proc.returncode, "exit code")
                text = console(QUIET_DONE + self.LINES)
                written = {name: data for name, data in ((err_name, b""), (out_name, text))
                           if name is not None}
                if out_name is None:
                    self.assertEqual(text, proc.stdout, "standard output")
                for name, data in written.items():
                    with open(os.path.join(d, name), "rb") as f:
                        self.assertEqual(data, f.read(), name)
                tree = snapshot(d)
                expected = completed(before, "install.exe", "setup.dat", "notes.txt")
                self.assertEqual(set(expected) | {"TEXT/notes.txt"}, set(tree), "tree afterwards")
                self.assertEqual(before["notes.txt"][:4], tree["TEXT/notes.txt"][:4],
                                 "the data file moved")


class HelpVersionTest(CaseTreeMixin, TreeCase):
    """--help and --version, as exact words anywhere on the command line,
    print plain text (no carriage returns), exit 0 and touch nothing, in an
    installation directory and outside one; the first of them counts."""

    HELP, VERSION = "help", "version"
    CASES = [
        (("--help",), HELP),
        (("/S", "--help"), HELP),
        (("/V", "x", "--help", "--version"), HELP),
        (("--version",), VERSION),
        (("/s", "--version"), VERSION),
        (("--version", "--help"), VERSION),
    ]

    def test_words(self):
        version = f"qtinit {harness.project_version()}\n".encode()
        for args, kind in self.CASES:
            for installed in (True, False):
                with self.subTest(args=args, installed=installed):
                    d = self.case_dir(" ".join(args))
                    if installed:
                        harness.installation(d, [("TITLE.QBK", b"book")])
                    before = snapshot(d)
                    out, code = run_argv([harness.QTINIT, *args], d)
                    self.assertEqual(0, code)
                    self.assertEqual(before, snapshot(d))
                    if kind == self.VERSION:
                        self.assertEqual(version, out)
                        continue
                    text = out.decode("ascii")
                    self.assertTrue(text.startswith("Usage: qtinit [/S | /V]\n"), text)
                    self.assertTrue(text.endswith("See qtinit(1) for the full description.\n"))
                    for word in ("/V", "quill.exe", "Exit status: 0", "255"):
                        self.assertIn(word, text)
                    self.assertNotIn("\r", text)
                    self.assertLessEqual(max(map(len, text.splitlines())), 79)


class FinalRemovalTest(CaseTreeMixin, TreeCase):
    """The installer and the setup file go at the end, found without regard
    to case; missing ones are no failure, and anything that is not a plain
    file stays where it is."""

    def test_removals(self):
        def files(*names):
            def build(d):
                put(d, "quill.exe", b"MZ main program")
                for name in names:
                    put(d, name, b"contents of " + name.encode())
            return build

        def with_special(kind, name, *others):
            def build(d):
                files(*others)(d)
                if kind == "dir":
                    put(d, name + "/keep.txt", b"inside")
                elif kind == "fifo":
                    fifo(d, name)
                else:
                    put(d, "elsewhere/target", b"target")
                    os.symlink("elsewhere/target", os.path.join(d, name))
            return build

        cases = [
            # label, build, args, gone
            ("both present", files("install.exe", "setup.dat"), ("/S",),
             ("install.exe", "setup.dat")),
            ("no installer", files("setup.dat"), ("/S",), ("setup.dat",)),
            ("no setup file", files("install.exe"), ("/S",), ("install.exe",)),
            ("neither", files(), ("/S",), ()),
            ("neither, setup kept", files(), ("/V",), ()),
            ("neither, interactive", files(), (), ()),
            ("upper case", files("INSTALL.EXE", "SETUP.DAT"), ("/S",),
             ("INSTALL.EXE", "SETUP.DAT")),
            ("mixed case", files("Install.Exe", "Setup.Dat"), ("/S",),
             ("Install.Exe", "Setup.Dat")),
            ("mixed case, setup kept", files("Install.Exe", "Setup.Dat"), ("/V",),
             ("Install.Exe",)),
            ("exact name wins over a case twin", files("install.exe", "INSTALL.EXE"), ("/S",),
             ("install.exe",)),
            ("first case twin in byte order", files("Install.exe", "INSTALL.EXE"), ("/S",),
             ("INSTALL.EXE",)),
            ("other names stay", files("install.exe", "setup.dat", "install.ex", "setup.dat.bak",
                                       "setup.da", "install"), ("/S",),
             ("install.exe", "setup.dat")),
            ("installer is a directory", with_special("dir", "install.exe", "setup.dat"),
             ("/S",), ("setup.dat",)),
            ("setup file is a directory", with_special("dir", "setup.dat", "install.exe"),
             ("/S",), ("install.exe",)),
            ("installer is a FIFO", with_special("fifo", "install.exe", "setup.dat"),
             ("/S",), ("setup.dat",)),
            ("setup file is a FIFO", with_special("fifo", "Setup.Dat", "INSTALL.EXE"),
             ("/S",), ("INSTALL.EXE",)),
            ("installer is a link: the link goes, its target stays",
             with_special("link", "install.exe", "setup.dat"), ("/S",),
             ("install.exe", "setup.dat")),
        ]
        for label, build, args, gone in cases:
            with self.subTest(label, args=args):
                d = self.case_dir(label + "".join(args))
                build(d)
                before = snapshot(d)
                text = ANSWERED_YES if not args else QUIET_DONE
                self.check(d, args, b"y", text, 0, completed(before, *gone))

    def test_read_only_files_are_removed(self):
        harness.installation(self.root)
        for name in ("install.exe", "setup.dat"):
            os.chmod(os.path.join(self.root, name), 0o444)
        before = snapshot(self.root)
        self.check(self.root, ("/S",), b"", QUIET_DONE, 0,
                   completed(before, "install.exe", "setup.dat"))

    def test_nothing_is_removed_when_the_run_does_not_complete(self):
        for label, args, keys, text, code in [
            ("N", (), b"n", DECLINED, 255),
            ("Escape", (), b"\x1b", ESCAPED, 1),
        ]:
            with self.subTest(label):
                d = self.case_dir(label)
                files = [("install.exe", b"MZ installer"), ("setup.dat", b"setup"),
                         ("GRAPHICS/old.qpl", b"old")]
                harness.installation(d, files=files)
                before = snapshot(d)
                self.check(d, args, keys, text, code, before)


class SecondRunTest(CaseTreeMixin, TreeCase):
    """A second run straight after a successful one finds nothing to do and
    reports the same, without file lines."""

    def test_second_run(self):
        lines = harness.file_lines(("T", "title.qbk"))
        for args, keys, first_text, text, gone in [
            (("/S",), b"", QUIET_DONE + lines, QUIET_DONE, ("install.exe", "setup.dat")),
            (("/V",), b"", QUIET_DONE + lines, QUIET_DONE, ("install.exe",)),
            ((), b"y", ASKED + lines + COMPLETED, ANSWERED_YES, ("install.exe", "setup.dat")),
        ]:
            with self.subTest(args=args):
                d = self.case_dir(" ".join(args) or "interactive")
                harness.installation(d, files=[("title.qbk", b"book", harness.OLD)])
                before = snapshot(d)
                expected = completed(before, "title.qbk", *gone)
                expected["BOOKS/title.qbk"] = before["title.qbk"]
                self.check(d, args, keys, first_text, 0, expected)
                self.check(d, args, keys, text, 0, expected)


if __name__ == "__main__":
    unittest.main()
