"""The POSIX command and QTINIT.EXE run the same drawn installations: the
same lines (without regard to case), the same exit codes, the same trees
(paths without regard to case, contents, dates to 2 seconds: moves are
renames on both). The draw comes from a seed that
a failure names; QTINIT_DIFF_SEED replays it, QTINIT_DIFF_COUNT sets how
many installations one run draws. QTINIT.EXE runs all of them in one
DOSBox session."""

import os
import random
import shutil
import string
import tempfile
import unittest

import cases
import dosbox
import harness
from harness import OLD, NEW
from portable import fill, read_tree


SLOTS = {"qpl": "GRAPHICS", "qbk": "BOOKS", "qml": "MELODY", "voc": "SOUNDS", "txt": "TEXT",
         "cmf": "FMMUSIC", "qsl": "SCRIPTS", "pcx": "PCX"}
OTHER_EXTENSIONS = ["doc", "dat", "bak", "q", "qb", ""]
# names DOS takes for its devices
DEVICES = {"CON", "NUL", "AUX", "PRN", "CLOCK$", "COM1", "COM2", "COM3", "COM4", "LPT1", "LPT2",
           "LPT3"}
SWITCHES = [((), b"y"), ((), b"n"), ((), b""), ((), b"zy"), (("/S",), b""), (("/s",), b""),
            (("/V",), b""), (("/SILENT",), b""), (("/X",), b"y"), (("/S", "/V"), b""),
            (("-S",), b"n")]


def mixed_case(rng, text):
    return "".join(ch.lower() if rng.random() < 0.4 else ch for ch in text)


def draw_size(rng):
    return rng.choice([0, 1, 31999, 32000, 32001, 64000, rng.randrange(70001),
                       rng.randrange(2000)])


def draw_time(rng):
    return OLD + 2 * rng.randrange((NEW - OLD) // 2)


def draw_installation(rng):
    """path -> (bytes, mtime); None bytes for a directory. Names are unique
    without regard to case, so that DOS sees the same names."""
    files = {"QUILL.EXE": (b"MZ main", OLD)}
    for name in ("INSTALL.EXE", "SETUP.DAT"):
        if rng.random() < 0.6:
            files[mixed_case(rng, name)] = (name.encode(), OLD)
    for extension, directory in SLOTS.items():
        state = rng.choice(["missing", "missing", "present", "lower", "file"]
                           if rng.random() < 0.3 else ["missing", "present"])
        if state == "present":
            files[directory] = (None, OLD)
        elif state == "lower":
            files[directory.lower()] = (None, OLD)
        elif state == "file" and rng.random() < 0.3:
            files[directory] = (b"a file in the way", OLD)
    taken = {path.upper() for path in files}
    for _ in range(rng.randrange(12)):
        stem = "".join(rng.choice(string.ascii_uppercase + string.digits)
                       for _ in range(rng.randint(1, 8)))
        extension = rng.choice(list(SLOTS) * 2 + OTHER_EXTENSIONS)
        name = mixed_case(rng, stem + ("." + extension.upper() if extension else ""))
        if name.upper() in taken or stem in DEVICES:
            continue
        taken.add(name.upper())
        size = draw_size(rng)
        mtime = draw_time(rng)
        files[name] = (rng.randbytes(size), mtime)
        directory = SLOTS.get(extension.lower())
        copy_state = rng.choice(["absent", "older", "same", "newer"])
        if directory is None or copy_state == "absent":
            continue
        where = next((path for path in files if path.upper() == directory), directory)
        if files.get(where, (None,))[0] is not None:
            continue  # the directory's place is a file
        files.setdefault(where, (None, OLD))
        copy_time = {"older": mtime - 2, "same": mtime, "newer": mtime + 2}[copy_state]
        files[where + "/" + mixed_case(rng, name.upper())] = (b"copy" * rng.randrange(3),
                                                              copy_time)
    return files


def dates(root):
    """Path without regard to case -> modification time, for every file."""
    return {os.path.relpath(os.path.join(directory, name), root).upper():
            int(os.path.getmtime(os.path.join(directory, name))) // 2 * 2
            for directory, _, names in os.walk(root) for name in names}


def folded(tree):
    return {path.upper(): data for path, data in tree.items()}


@dosbox.on_each_emulator
class Randomized(dosbox.EmulatorTest):
    def test_drawn_installations(self):
        seed = int(os.environ.get("QTINIT_DIFF_SEED") or random.SystemRandom().randrange(2**32))
        count = int(os.environ.get("QTINIT_DIFF_COUNT") or 40)
        rng = random.Random(seed)
        posix_root = tempfile.mkdtemp(prefix="qtinit-diff-")
        self.addCleanup(shutil.rmtree, posix_root, ignore_errors=True)
        session = self.session()
        runs = []
        for number in range(count):
            files = draw_installation(rng)
            args, keys = rng.choice(SWITCHES)
            root = os.path.join(posix_root, f"I{number:03d}")
            os.mkdir(root)
            fill(root, files)
            case = session.add(args, keys)
            fill(case.dir, files)
            runs.append((number, root, args, keys, case))
        session.run(timeout=180)
        for number, root, args, keys, case in runs:
            with self.subTest(installation=number, args=args, keys=keys):
                replay = f"replay: QTINIT_DIFF_SEED={seed} (installation {number})"
                out, code = harness.run(root, args, keys)
                self.assertEqual(out.upper(), (case.output or b"").upper(), replay)
                self.assertEqual(code, case.code, replay)
                self.assertEqual(folded(read_tree(root)), folded(read_tree(case.dir)), replay)
                self.assertEqual(dates(root), dates(case.dir), replay)  # to 2 seconds


if __name__ == "__main__":
    unittest.main()
