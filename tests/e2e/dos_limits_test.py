"""QTINIT.EXE where DOS and DOSBox bend: a full host drive and a full FAT
floppy, tight and scattered memory, thousands of files, NUL as input. One
DOSBox session per group."""

import os
import shutil
import subprocess
import tempfile
import unittest

import cases
import dosbox
import harness
from harness import OLD, NEW
from portable import fill, read_tree

harness.require_tool("nasm", "nasm")
harness.require_tool("mcopy", "mtools")

HERE = os.path.dirname(os.path.abspath(__file__))
MEMORY_STOP = harness.console(harness.stop(12))
FULL_STOP = harness.console(cases.QUIET_DONE + harness.file_lines(("T", "BIG.QBK")) +
                            harness.stop(20))


@dosbox.on_each_emulator
class FullDrive(dosbox.EmulatorTest):
    """A move within a drive is a rename and needs no free space. A copy
    (BOOKS another host file system, where no rename goes) that does not fit
    stops the run with 20: the source stays, no short copy under the real
    name, no temporary copy left. On a host folder DOSBox reports the failed
    writes (and the close) as complete."""

    # free bytes in BOOKS, size of BIG.QBK
    HOST_CASES = [(4096, 4097), (0, 10), (90112, 100001)]

    @staticmethod
    def fill_up(mount, free):
        """Fills the file system at mount up to free bytes; the filler's
        bytes."""
        stat = os.statvfs(mount)
        filler = b"\0" * (stat.f_bavail * stat.f_bsize - free)
        with open(os.path.join(mount, "FILL.BIN"), "wb") as f:
            f.write(filler)
        return filler

    def test_copy_into_a_full_host_folder(self):
        session = self.session()
        runs = []
        for free, size in self.HOST_CASES:
            case = session.add()
            big = cases.sized("BIG.QBK", size)
            fill(case.dir, cases.before(("BIG.QBK", big, NEW)))
            books = os.path.join(case.dir, "BOOKS")
            os.mkdir(books)
            harness.mount_tmpfs(self, books, size="400k")
            filler = self.fill_up(books, free)
            stat = os.statvfs(books)
            self.assertEqual(free, stat.f_bavail * stat.f_bsize)
            runs.append((free, big, filler, case))
        session.run()
        for free, big, filler, case in runs:
            with self.subTest(free=free, size=len(big)):
                self.assertEqual(FULL_STOP, case.output)
                self.assertEqual(255, case.code)
                self.assertEqual(cases.tree(("BIG.QBK", big), ("BOOKS/FILL.BIN", filler)),
                                 read_tree(case.dir))

    def test_rename_on_a_full_host_drive(self):
        mount = tempfile.mkdtemp(prefix="qtinit-full-")
        self.addCleanup(os.rmdir, mount)
        harness.mount_tmpfs(self, mount, size="400k")
        session = self.session(mounts=[f'mount d "{mount}"'])
        case = session.add(drive="d", root=mount)
        big = cases.sized("BIG.QBK", 100001)
        fill(case.dir, cases.before(("BIG.QBK", big, NEW)))
        self.fill_up(mount, 0)
        session.run()
        self.assertEqual(harness.console(cases.QUIET_DONE + harness.file_lines(
            ("T", "BIG.QBK"))), case.output)
        self.assertEqual(0, case.code)
        self.assertEqual(cases.tree(("BOOKS/BIG.QBK", big), install=False, setup=False),
                         read_tree(case.dir))

    def test_nearly_full_fat_floppy(self):
        """Renames on a FAT image: a file larger than the free space moves."""
        harness.need_tool(self, "mkfs.fat", "dosfstools")
        work = tempfile.mkdtemp(prefix="qtinit-floppy-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        image = os.path.join(work, "FLOPPY.IMG")
        subprocess.run(["mkfs.fat", "-C", image, "1440"], check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")

        def mtools(*words):
            return subprocess.run(words, check=True, env=env, stdout=subprocess.PIPE).stdout

        small = cases.sized("A.QBK", 3000)
        big = cases.sized("BIG.QBK", 70000)
        fill(work, {"QUILL.EXE": (b"MZ main", OLD), "A.QBK": (small, NEW), "BIG.QBK": (big, NEW)})
        for name in ("QUILL.EXE", "A.QBK", "BIG.QBK"):
            mtools("mcopy", "-m", "-i", image, os.path.join(work, name), "::" + name)
        # 30,720 bytes stay free: the eight data directories take a cluster
        # each; a copy of BIG.QBK would stop after 23,552 bytes
        free = int(mtools("mdir", "-i", image, "::").split(b"bytes free")[0].split(b"\n")[-1]
                   .replace(b" ", b""))
        with open(os.path.join(work, "FILL.BIN"), "wb") as f:
            f.write(b"\0" * (free - 30720))
        mtools("mcopy", "-i", image, os.path.join(work, "FILL.BIN"), "::FILL.BIN")

        session = self.session(mounts=[f'imgmount a "{image}" -t floppy'])
        case = session.add(drive="a", at_root=True)
        session.run()
        self.assertEqual(harness.console(cases.QUIET_DONE + harness.file_lines(
            ("T", "A.QBK"), ("T", "BIG.QBK"))), case.output)
        self.assertEqual(0, case.code)
        files = sorted(path for path in mtools("mdir", "-/", "-b", "-i", image, "::")
                       .decode().split() if not path.endswith("/"))
        self.assertEqual(["::/BOOKS/A.QBK", "::/BOOKS/BIG.QBK", "::/FILL.BIN", "::/QUILL.EXE"],
                         files)
        self.assertEqual(big, mtools("mtype", "-i", image, "::/BOOKS/BIG.QBK"))
        self.assertEqual(small, mtools("mtype", "-i", image, "::/BOOKS/A.QBK"))


INSTALLATION = cases.before(("A.QBK", b"book", NEW), ("B.QPL", b"logo" * 9000, NEW))
LOADFIX_LINES = (b"64 kb allocated.\r\n", b"64 kb freed.\r\n")  # the DOSBox command's own


@dosbox.on_each_emulator
class Memory(dosbox.EmulatorTest):
    """Wherever DOS loads the program, it either completes or stops with
    "Memory allocation error." and 255, writing nowhere outside its block:
    loaded into a hole of N paragraphs below memory that is taken (N from
    less than the image to ample), into upper memory (LH), above 64 KiB
    (LOADFIX). A hole too small for the image itself is refused by DOS
    (HOLE.COM then exits with 254)."""

    # The paragraphs the program's block needs, as the build counted them
    # (image, bss with the heap, stack). A hole also holds the environment's
    # copy and two block headers: a hole of NEEDED or less is too small, one
    # of NEEDED + ROOM is large enough.
    NEEDED = dosbox.needed_paragraphs()
    ROOM = 112
    HOLES = [600, 640, 700, 895, 900, 1500, 2500, 3000, NEEDED - 1, NEEDED, NEEDED + 1,
             NEEDED + ROOM, NEEDED + 400, 6000]

    DONE_TEXT = harness.console(cases.QUIET_DONE + harness.file_lines(
        ("T", "B.QPL"), ("T", "A.QBK")))
    DONE_TREE = cases.tree(("GRAPHICS/B.QPL", b"logo" * 9000), ("BOOKS/A.QBK", b"book"),
                           install=False, setup=False)

    @staticmethod
    def load_paragraphs():
        """The most a hole may hold and still be refused by the loader: the
        program's prefix and image, and room for its environment copy."""
        return 16 + (os.path.getsize(dosbox.DOS_EXE) + 15) // 16 + 96

    def test_holes_and_upper_memory(self):
        session = self.session(xms_umb=True)
        subprocess.run(["nasm", "-f", "bin", "-o", os.path.join(session.drive, "HOLE.COM"),
                        os.path.join(HERE, "hole.asm")], check=True)
        runs = [(f"hole of {n}", n, session.add(command=f"C:\\HOLE.COM {n}"))
                for n in self.HOLES]
        runs += [(command, None, session.add(command=command))
                 for command in ("C:\\HOLE.COM -40", "C:\\HOLE.COM -2000", "LH C:\\QTINIT.EXE",
                                 "LOADHIGH C:\\QTINIT.EXE", "LOADFIX C:\\QTINIT.EXE",
                                 "C:\\QTINIT.EXE")]
        for _, _, case in runs:
            fill(case.dir, INSTALLATION)
        session.run(timeout=60)
        for name, n, case in runs:
            with self.subTest(name):
                self.assertIsNotNone(case.output, "no result: the session hung")
                output = case.output.removeprefix(LOADFIX_LINES[0]).removesuffix(LOADFIX_LINES[1])
                tree = read_tree(case.dir)
                if output in (MEMORY_STOP, b""):
                    self.assertEqual(255 if output else 254, case.code)
                    self.assertEqual({path: data for path, (data, _) in INSTALLATION.items()},
                                     tree)
                    self.assertTrue(n is not None and n < self.NEEDED + self.ROOM,
                                    "memory was there")
                    self.assertTrue(output or n < self.load_paragraphs(),
                                    "an image that fits was not loaded")
                else:
                    self.assertEqual(self.DONE_TEXT, output)
                    self.assertEqual(0, case.code)
                    self.assertEqual(self.DONE_TREE, tree)
                    self.assertTrue(n is None or n > self.NEEDED, "less memory than needed")


class MemoryFigures(unittest.TestCase):
    def test_figures_stated(self):
        """The README and the manual state the build's figure exactly."""
        needed = dosbox.needed_paragraphs()
        figure = f"{needed * 16:,} bytes ({needed:,} paragraphs)"
        for path in ("README.md", "doc/qtinit.1"):
            with open(os.path.join(harness.SOURCE, path)) as f:
                self.assertIn(figure, " ".join(f.read().replace("\\", "").split()), path)


@dosbox.on_each_emulator
class ManyFiles(dosbox.EmulatorTest):
    """Thousands of look-ups in one DOSBox session: none of them holds one of
    DOSBox's search slots, so no listing is dropped and every file moves."""

    def test_every_file_moved(self):
        session = self.session()
        runs = []
        for count, extension, directory in ((1100, "QBK", "BOOKS"), (600, "QBK", "BOOKS"),
                                            (600, "VOC", "SOUNDS"), (600, "TXT", "TEXT")):
            names = [f"F{i:04d}.{extension}" for i in range(count)]
            case = session.add()
            fill(case.dir, cases.before(*[(name, b"x", NEW) for name in names]))
            runs.append((names, directory, case))
        session.run(timeout=300)
        for names, directory, case in runs:
            with self.subTest(files=len(names), slot=directory):
                self.assertEqual(harness.console(cases.QUIET_DONE + harness.file_lines(
                    *[("T", name) for name in names])), case.output)
                self.assertEqual(0, case.code)
                self.assertEqual(cases.tree(*[(f"{directory}/{name}", b"x") for name in names],
                                            install=False, setup=False), read_tree(case.dir))


@dosbox.on_each_emulator
class NulInput(dosbox.EmulatorTest):
    """Standard input from NUL is at its end at once: the answer is N."""

    def test_nul_answers_n(self):
        session = self.session()
        case = session.add((), stdin="NUL")
        fill(case.dir, cases.BASE)
        session.run(timeout=30)
        self.assertEqual(harness.console(cases.DECLINED), case.output)
        self.assertEqual(255, case.code)
        self.assertEqual(cases.UNTOUCHED, read_tree(case.dir))


if __name__ == "__main__":
    unittest.main()
