"""QTINIT.EXE in DOSBox: the portable case table in one DOSBox session, and
one installation run through both programs with the results compared."""

import os
import shutil
import tempfile
import unittest

import cases
import dosbox
import harness
from harness import OLD, NEW
from portable import fill, read_tree



def folded(tree):
    return {path.upper(): data for path, data in tree.items()}


@dosbox.on_each_emulator
class DosCases(dosbox.EmulatorTest):
    def test_portable_cases(self):
        self.assertTrue(os.path.exists(dosbox.DOS_EXE), dosbox.DOS_EXE)
        session = self.session()
        runs = []
        for name, files, args, keys, text, code, after in cases.CASES:
            case = session.add(args, keys)
            fill(case.dir, files)
            runs.append((name, case, text, code, after))
        session.run()
        for name, case, text, code, after in runs:
            with self.subTest(name):
                self.assertEqual(harness.console(text), case.output)
                self.assertEqual(code, case.code)
                self.assertEqual(after, read_tree(case.dir))


@dosbox.on_each_emulator
class DriveRoot(dosbox.EmulatorTest):
    """An installation at the root of a drive: paths are C:\\QUILL.EXE and
    C:\\BOOKS, never with a doubled backslash."""

    def test_installation_at_the_root(self):
        session = self.session()
        case = session.add(("/S",), at_root=True)
        fill(case.dir, {"QUILL.EXE": (b"MZ main", OLD), "A.QBK": (b"book", NEW)})
        session.run()
        self.assertEqual(harness.console(cases.QUIET_DONE + harness.file_lines(("T", "A.QBK"))),
                         case.output)
        self.assertEqual(0, case.code)
        after = {path: data for path, data in read_tree(case.dir).items()
                 if not path.endswith((".OUT", ".KEY", ".RC")) and path not in session.OWN}
        self.assertEqual(cases.tree(("BOOKS/A.QBK", b"book"), install=False, setup=False), after)


@dosbox.on_each_emulator
class LongSlot(dosbox.EmulatorTest):
    """More files in one slot than the DOS program's removal queue holds:
    the queue is carried out while the listing goes on, and every file is
    moved exactly once."""

    def test_queue_carried_out_during_the_listing(self):
        session = self.session()
        case = session.add(("/S",))
        names = [f"F{i:04d}.QBK" for i in range(150)]
        files = {"QUILL.EXE": (b"MZ main", OLD)}
        files.update({name: (name.encode() * 3, NEW) for name in names})
        fill(case.dir, files)
        session.run()
        self.assertEqual(harness.console(cases.QUIET_DONE + harness.file_lines(
            *[("T", name) for name in names])), case.output)
        self.assertEqual(0, case.code)
        self.assertEqual(cases.tree(*[("BOOKS/" + name, name.encode() * 3) for name in names],
                                    install=False, setup=False), read_tree(case.dir))


@dosbox.on_each_emulator
class BothPrograms(dosbox.EmulatorTest):
    """One installation (lower- and mixed-case 8.3 names on the host) through
    the POSIX command and the DOS program: the same trees (paths without
    regard to case, contents) and the same lines (without regard to case)."""

    FILES = {
        "quill.exe": (b"MZ main", OLD), "install.exe": (b"MZ", OLD), "setup.dat": (b"c", OLD),
        "title.qbk": (b"book", NEW), "Logo.qpl": (b"logo" * 9000, NEW),
        "song.qml": (b"la", OLD), "MELODY/song.qml": (b"la la", NEW),
        "bell.voc": (b"ding", NEW), "books/chap.qbk": (b"old", OLD), "chap.qbk": (b"new", NEW),
        "readme.txt": (b"read", NEW), "x.cmf": (b"", NEW), "run.qsl": (b"r", NEW),
        "c.pcx": (b"p" * 64001, NEW), "notes.doc": (b"stays", NEW),
    }

    def test_same_result(self):
        posix_root = tempfile.mkdtemp(prefix="qtinit-both-")
        self.addCleanup(shutil.rmtree, posix_root, ignore_errors=True)
        fill(posix_root, self.FILES)
        posix_out, posix_code = harness.run(posix_root, ("/S",))

        session = self.session()
        case = session.add(("/S",))
        fill(case.dir, self.FILES)
        session.run()

        self.assertEqual(posix_code, case.code)
        self.assertEqual(posix_out.upper(), case.output.upper())
        self.assertEqual(folded(read_tree(posix_root)), folded(read_tree(case.dir)))



@dosbox.on_each_emulator
class TypedAhead(dosbox.EmulatorTest):
    """Keys typed before the question, read from the console (the keyboard
    buffer, not a file): each is answered as typed; extended keys (a 0 or
    E0h character code, then the scan code) are passed over whole."""

    Y, N, ESCAPE, X = "1559", "314E", "011B", "2D78"
    EXTENDED = ["4800", "3B00", "5300", "48E0", "50E0", "4BE0", "4DE0", "53E0", "1500",
                "5900", "3100"]  # Up, F1, Delete, grey Up/Down/Left/Right/Delete, Alt-Y,
    # Shift-F6 (scan code 59h is 'Y'), Alt-N (31h)

    ROWS = [
        ("Y", [Y], cases.ASKED_DONE, 0, cases.DONE),
        ("Escape", [ESCAPE], cases.BANNER, 1, cases.UNTOUCHED),
        ("x then Y", [X, Y], cases.ASKED_DONE, 0, cases.DONE),
        ("extended keys then Y", EXTENDED + [Y], cases.ASKED_DONE, 0, cases.DONE),
        ("extended keys then N", EXTENDED + ["314E"], cases.DECLINED, 255, cases.UNTOUCHED),
    ]

    def test_answered_as_typed(self):
        harness.need_tool(self, "nasm", "nasm")
        session = self.session()
        runs = []
        for name, words, text, code, after in self.ROWS:
            case = session.add((), typed=" ".join(words))
            fill(case.dir, cases.before())
            runs.append((name, case, text, code, after))
        session.run(timeout=60)
        for name, case, text, code, after in runs:
            with self.subTest(name):
                self.assertEqual(harness.console(text), case.output)
                self.assertEqual(code, case.code)
                self.assertEqual(after, read_tree(case.dir))


if __name__ == "__main__":
    unittest.main()
