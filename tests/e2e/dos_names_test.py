"""QTINIT.EXE and the names DOSBox makes up or shares: long host names
shown as ~N aliases, which the emulator numbers anew when the directory
changes; host links that make a copy the source itself; data directories
that are hidden or system on a FAT image. Whatever happens, no file's bytes
are lost, and a run that left a file behind or lost one does not end with
0. Each case under both emulators."""

import os
import random
import shutil
import subprocess
import tempfile
import unittest

import cases
import dosbox
import harness
from harness import OLD, NEW
from portable import fill, read_tree


def contents(tree):
    """The bytes of every file of a tree, counted."""
    counted = {}
    for data in tree.values():
        if data is not None:
            counted[data] = counted.get(data, 0) + 1
    return counted


def long_names(count, sizes, times, prefix="chapter number ", extension="qbk", seed=0):
    """count files with long host names sharing a prefix; sizes and times:
    'equal' or 'mixed'."""
    rng = random.Random(seed)
    files = {}
    for number in range(count):
        body = f"{prefix}{number:04d} ".encode()
        size = 40 if sizes == "equal" else rng.randrange(20, 3000)
        data = (body * (size // len(body) + 1))[:size - 4] + number.to_bytes(4, "big")
        files[f"{prefix}{number:04d}.{extension}"] = (data, NEW if times == "equal" else
                                                      OLD + 2 * rng.randrange(1000))
    return files


def updated(files):
    """An update of files: every third one with new bytes and a later time,
    the others as they were."""
    return {path: ((data[:-4] + b"new!", mtime + 2) if number % 3 == 0 else (data, mtime))
            for number, (path, (data, mtime)) in enumerate(sorted(files.items()))}


@dosbox.on_each_emulator
class LongHostNames(dosbox.EmulatorTest):
    """Each installation is run, then updated (the same long names, a third
    of them newer) and run twice more, each run an emulator start of its own
    over the same folders. After each run the bytes of every file the last
    fill brought are somewhere in the tree, and a run that ends with 0 left
    no data file behind; any other run stops with 21."""

    SETS = [
        ("62 equal", long_names(62, "equal", "equal")),
        ("100 mixed sizes", long_names(100, "mixed", "equal", seed=1)),
        ("300 mixed times", long_names(300, "mixed", "mixed", seed=2)),
        ("tracks", long_names(99, "equal", "equal", prefix="Track ", extension="voc")),
        ("two dates", {"my long name one.qbk": (b"one", OLD),
                       "my long name two.qbk": (b"two", NEW)}),
    ]

    def test_nothing_lost(self):
        session = self.session()
        runs = []
        for name, files in self.SETS:
            case = session.add()
            fill(case.dir, cases.before(*[(path, data, mtime)
                                          for path, (data, mtime) in files.items()]))
            runs.append((name, files, case))
        for round_ in ("first", "update", "again"):
            if round_ == "update":
                for _, files, case in runs:
                    files.update(updated(files))
                    fill(case.dir, files)
            session.run(timeout=300)
            for name, files, case in runs:
                with self.subTest(name, round=round_):
                    self.check(files, case)

    def check(self, files, case):
        self.assertIsNotNone(case.code, "no result: the session hung")
        self.assertIn(case.code, (0, 255), case.output)
        tree = read_tree(case.dir)
        found = contents(tree)
        self.assertEqual([], [path for path, (data, _) in files.items() if data not in found])
        left = [path for path in tree
                if "/" not in path and path.lower().endswith((".qbk", ".voc"))]
        if case.code == 0:
            self.assertEqual([], left, "a run that left files ended with 0")
        else:
            self.assertTrue(case.output.endswith(harness.console(harness.stop(21))),
                            case.output[-120:])


@dosbox.on_each_emulator
class HostLinks(dosbox.EmulatorTest):
    """A copy that is the source itself through a host link (BOOKS a link to
    the installation directory, or BOOKS\\A.QBK a link to ..\\A.QBK) is found
    before anything is removed: the run stops with 21, A.QBK whole."""

    def test_the_source_is_never_its_own_copy(self):
        session = self.session()
        runs = []
        for name, link, target in (("BOOKS -> .", "BOOKS", "."),
                                   ("BOOKS/A.QBK -> ../A.QBK", "BOOKS/A.QBK", "../A.QBK")):
            case = session.add()
            fill(case.dir, cases.before(("A.QBK", b"the only copy", NEW)))
            os.makedirs(os.path.dirname(os.path.join(case.dir, link)), exist_ok=True)
            os.symlink(target, os.path.join(case.dir, link))
            runs.append((name, case))
        session.run()
        for name, case in runs:
            with self.subTest(name):
                self.assertEqual(harness.console(cases.QUIET_DONE + harness.file_lines(
                    ("S", "A.QBK")) + harness.stop(21)), case.output)
                self.assertEqual(255, case.code)
                with open(os.path.join(case.dir, "A.QBK"), "rb") as f:
                    self.assertEqual(b"the only copy", f.read())
                self.assertEqual(["A.QBK", "QUILL.EXE"], sorted(
                    entry for entry in os.listdir(case.dir)
                    if os.path.isfile(os.path.join(case.dir, entry)) and
                    not os.path.islink(os.path.join(case.dir, entry)) and
                    entry not in ("INSTALL.EXE", "SETUP.DAT")))



@dosbox.on_each_emulator
class HiddenDirectories(dosbox.EmulatorTest):
    """On a FAT floppy image, a data directory that is hidden or system is
    found by its attributes and never made a second time; a hidden file of
    that name is a file in the way (stop 20, as for a plain one). fsck.fat
    finds nothing wrong. DOSBox 0.74 cannot reach anything inside a hidden or
    system directory of an image (its paths do not pass through one): there
    the first move into one stops the run with 21, the source in place. It
    also leaves clusters allocated that no file owns, whatever the program
    does: fsck.fat's count of them is not checked there."""

    def setUp(self):
        harness.need_tool(self, "mcopy", "mtools")
        harness.need_tool(self, "fsck.fat", "dosfstools")

    def image(self, work, letter, entries):
        image = os.path.join(work, f"{letter}.IMG")
        subprocess.run(["mkfs.fat", "-C", image, "1440"], check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        for path, data in {"QUILL.EXE": b"MZ main", "A.QBK": b"book", "B.QPL": b"logo"}.items():
            with open(os.path.join(work, path), "wb") as f:
                f.write(data)
            subprocess.run(["mcopy", "-i", image, os.path.join(work, path), "::" + path],
                           check=True, env=env)
        for name, kind, flags in entries:
            if kind == "dir":
                subprocess.run(["mmd", "-i", image, "::" + name], check=True, env=env)
            else:
                subprocess.run(["mcopy", "-i", image, os.path.join(work, "A.QBK"), "::" + name],
                               check=True, env=env)
            subprocess.run(["mattrib", "-i", image] + flags + ["::" + name], check=True, env=env)
        return image

    def test_found_by_attributes(self):
        work = tempfile.mkdtemp(prefix="qtinit-hidden-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        images = {"a": self.image(work, "a", [("BOOKS", "dir", ["+h"]),
                                               ("GRAPHICS", "dir", ["+s", "+h"])]),
                  "b": self.image(work, "b", [("BOOKS", "dir", ["+s"])]),
                  "d": self.image(work, "d", [("BOOKS", "file", ["+h"])])}
        session = self.session(mounts=[f'imgmount {letter} "{image}" -t floppy'
                                       for letter, image in images.items()])
        runs = [(letter, session.add(drive=letter, at_root=True)) for letter in images]
        session.run()
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        for letter, case in runs:
            with self.subTest(image=letter):
                listing = subprocess.run(["mdir", "-/", "-b", "-a", "-i", images[letter], "::"],
                                         check=True, env=env, stdout=subprocess.PIPE,
                                         text=True).stdout.split()
                if letter == "d":
                    self.assertEqual(harness.console(cases.QUIET_DONE + harness.stop(20)),
                                     case.output)
                    self.assertEqual(255, case.code)
                    self.assertIn("::/A.QBK", listing)
                elif self.emulator.fat_hidden_paths:
                    self.assertEqual(harness.console(cases.QUIET_DONE + harness.file_lines(
                        ("T", "B.QPL"), ("T", "A.QBK"))), case.output)
                    self.assertEqual(0, case.code)
                    self.assertIn("::/BOOKS/A.QBK", listing)
                    self.assertIn("::/GRAPHICS/B.QPL", listing)
                    self.assertNotIn("::/A.QBK", listing)
                else:
                    lines = (("T", "B.QPL"),) if letter == "a" else (("T", "B.QPL"), ("T", "A.QBK"))
                    self.assertEqual(harness.console(cases.QUIET_DONE + harness.file_lines(
                        *lines) + harness.stop(21)), case.output)
                    self.assertEqual(255, case.code)
                    self.assertIn("::/A.QBK", listing)
                    self.assertIn("::/B.QPL" if letter == "a" else "::/GRAPHICS/B.QPL", listing)
                self.assertEqual(1, sum(path in ("::/BOOKS", "::/BOOKS/") for path in listing),
                                 listing)
                check = subprocess.run(["fsck.fat", "-n", images[letter]], stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True)
                self.assertNotIn("renaming", check.stdout)  # no second entry of a name
                if self.emulator.fat_clean:
                    self.assertEqual(0, check.returncode, check.stdout)


if __name__ == "__main__":
    unittest.main()
