"""A source over 4 GiB is moved whole: no size or position wraps at 32
bits. The source is sparse (a few real bytes at known offsets around the
32-bit marks); its data directory is another file system (an ext4 image on
a loop device, in the temporary folder), so the copy is written out in
full: the test needs that much free room on the disk of its temporary
folder and skips with a clear line when there is not. CTest label: slow."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness
from harness import console
from transfer_test import skip_or_fail
from transfer_test import INSTALL, NEW, UMASK, build, quiet

GIB = 1 << 30
SIZE = 4 * GIB + 5 * (1 << 20) + 3
# Real bytes at these offsets: the chunk border, the 31- and 32-bit marks,
# the last byte.
MARKS = (0, 31_999, 32_000, 2**31 - 1, 2**31, 2**32 - 32_000, 2**32 - 1, 2**32, 2**32 + 1,
         SIZE - 1)
TIME = NEW + 500_000_001  # nanoseconds, with a fraction


def mark(offset):
    return bytes([(offset * 7 + 1) % 255 + 1])


def digest(path):
    """sha256 of a file, read in 4 MiB pieces."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while piece := f.read(4 << 20):
            h.update(piece)
    return h.hexdigest()


class HugeSource(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qtinit-huge-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        free = shutil.disk_usage(self.root).free
        need = SIZE + GIB // 2
        if free < need:  # room, unlike a package, is no fault of the machine's set-up
            print(f"SKIPPED: a source over 4 GiB needs {need} bytes free on the disk of "
                  f"{self.root}; {free} are")
            self.skipTest("not enough free disk space")
        if os.geteuid() != 0:
            skip_or_fail(self, "SKIPPED: a loop device for the data directory needs root")
        image = os.path.join(self.root, "books.img")
        with open(image, "wb") as f:
            f.truncate(SIZE + GIB)
        books = os.path.join(self.root, "BOOKS")
        os.mkdir(books)
        proc = subprocess.run(f"mkfs.ext4 -q -F {image} && mount -o loop {image} {books}",
                              shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if proc.returncode != 0:
            skip_or_fail(self, "SKIPPED: cannot mount an ext4 image: " + proc.stdout.decode())
        self.addCleanup(harness.unmount_below, books)
        os.rmdir(os.path.join(books, "lost+found"))

    def test_a_source_over_4_gib_is_moved_whole(self):
        build(self.root, INSTALL)
        source = os.path.join(self.root, "huge.qbk")
        with open(source, "wb") as f:
            f.truncate(SIZE)
            for offset in MARKS:
                f.seek(offset)
                f.write(mark(offset))
        os.utime(source, ns=(TIME, TIME))
        want = digest(source)
        old = os.umask(UMASK)
        try:
            proc = subprocess.run([harness.QTINIT, "/S"], cwd=self.root, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=1200)
        finally:
            os.umask(old)
        sys.stderr.write(proc.stderr.decode("latin-1"))
        self.assertEqual(console(quiet(("T", "huge.qbk"))), proc.stdout)
        self.assertEqual(0, proc.returncode)
        self.assertFalse(os.path.exists(source), "the source is removed")
        copy = os.path.join(self.root, "BOOKS", "huge.qbk")
        st = os.stat(copy)
        self.assertEqual(SIZE, st.st_size, "the copy's size")
        self.assertEqual(TIME, st.st_mtime_ns, "the copy's time")
        with open(copy, "rb") as f:
            for offset in MARKS:
                f.seek(offset)
                self.assertEqual(mark(offset), f.read(1), f"the byte at {offset}")
        self.assertEqual(want, digest(copy), "the copy's contents")
        self.assertEqual(sorted(["quill.exe", "BOOKS", "GRAPHICS", "MELODY", "SOUNDS", "TEXT",
                                 "FMMUSIC", "SCRIPTS", "PCX", "books.img"]),
                         sorted(os.listdir(self.root)))
        self.assertEqual(["huge.qbk"], os.listdir(copy.rsplit("/", 1)[0]))


if __name__ == "__main__":
    unittest.main()
