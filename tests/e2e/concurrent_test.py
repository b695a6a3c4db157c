"""Runs that meet in one installation directory. A run locks the directory
(an advisory lock on the directory itself, no lock file) from its answer to
its end: runs started together take turns, the first moves everything, the
others wait without a word and find nothing left to do. A run that never
gets that far (no main program, the answer N or Escape) never waits; where
the file system cannot lock a directory, runs go unlocked."""

import fcntl
import os
import shutil
import subprocess
import time
import unittest

import harness
from harness import BANNER, NEW, OLD, QUIET_START, console, file_lines, snapshot, stop
from transfer_test import skip_or_fail

QUIET_DONE = QUIET_START + "\n\n"
TIMEOUT = 60

# Every slot, copies older and newer than their sources, a case twin, and
# sources of a few chunks so that a run takes long enough for the others to
# start while it works. name -> (bytes, mtime).
SOURCES = {
    "pic.qpl": (b"picture" * 9000, NEW),
    "Title.QBK": (b"new book" * 8000, NEW),
    "title.qbk": (b"twin, older", OLD),
    "kept.qbk": (b"older than its copy", OLD),
    "song.qml": (b"la" * 40000, NEW),
    "bell.voc": (bytes(range(256)) * 300, NEW),
    "readme.txt": (b"read me", NEW),
    "organ.cmf": (b"fm" * 20000, NEW),
    "intro.qsl": (b"script", NEW),
    "cover.pcx": (bytes(i % 251 for i in range(70000)), NEW),
}
COPIES = {
    "BOOKS/TITLE.qbk": (b"old copy", OLD),
    "BOOKS/kept.qbk": (b"newer copy", NEW),
}
LINES = file_lines(("T", "pic.qpl"), ("S", "kept.qbk"), ("T", "Title.QBK"),
                   ("S", "title.qbk"), ("T", "song.qml"), ("T", "bell.voc"),
                   ("T", "readme.txt"), ("T", "organ.cmf"), ("T", "intro.qsl"),
                   ("T", "cover.pcx"))


def make_fixture(root):
    harness.installation(root, [(path, data, mtime) for path, (data, mtime)
                                in {**SOURCES, **COPIES}.items()])


def start(cwd, args=("/S",), keys=b""):
    """Starts a run with keys and then the end of input on standard input."""
    read_end, write_end = os.pipe()
    os.write(write_end, keys)
    os.close(write_end)
    try:
        return subprocess.Popen([harness.QTINIT, *args], cwd=cwd, stdin=read_end,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    finally:
        os.close(read_end)


def finish(proc):
    out, err = proc.communicate(timeout=TIMEOUT)
    if err:
        print(err.decode("latin-1"))
    return out, proc.returncode


def waiting_locks(root):
    """How many processes wait for a lock on the directory root."""
    st = os.stat(root)
    node = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    with open("/proc/locks") as f:
        return sum(1 for line in f if "->" in line and node in line.split())


class HeldLock:
    """The test's own exclusive lock on a directory, as another run holds it."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class Reference(harness.TreeCase):
    def setUp(self):
        super().setUp()
        reference = os.path.join(self.root, "reference")
        os.mkdir(reference)
        make_fixture(reference)
        out, code = harness.run(reference)
        self.assertEqual((console(QUIET_DONE + LINES), 0), (out, code), "a run alone")
        self.after = snapshot(reference)
        self.case = os.path.join(self.root, "case")

    def fresh_case(self):
        if os.path.exists(self.case):
            shutil.rmtree(self.case)
        os.mkdir(self.case)
        make_fixture(self.case)
        return self.case


class RunsTogether(Reference):
    ROUNDS = 25

    def test_runs_started_together(self):
        alone, first = console(QUIET_DONE), console(QUIET_DONE + LINES)
        for runs in (2, 3):
            for round_ in range(self.ROUNDS):
                with self.subTest(runs=runs, round=round_):
                    case = self.fresh_case()
                    results = [finish(proc) for proc in [start(case) for _ in range(runs)]]
                    self.assertEqual([0] * runs, [code for _, code in results], "exit codes")
                    outputs = sorted(out for out, _ in results)
                    # one run moved every file once; the others found none
                    self.assertEqual(sorted([first] + [alone] * (runs - 1)), outputs)
                    self.assertEqual(self.after, snapshot(case), "tree afterwards")


class LockHeld(Reference):
    def hold(self, path):
        lock = HeldLock(path)
        self.addCleanup(lock.release)
        return lock

    def test_a_run_waits_silently_then_does_the_work(self):
        case = self.fresh_case()
        before = snapshot(case)
        lock = self.hold(case)
        proc = start(case)
        self.addCleanup(proc.kill)
        deadline = time.monotonic() + TIMEOUT
        while waiting_locks(case) == 0:
            self.assertIsNone(proc.poll(), "the run ended instead of waiting")
            self.assertLess(time.monotonic(), deadline, "the run never waited for the lock")
            time.sleep(0.01)
        self.assertEqual(before, snapshot(case), "the tree while the run waits")
        lock.release()
        self.assertEqual((console(QUIET_DONE + LINES), 0), finish(proc))
        self.assertEqual(self.after, snapshot(case), "tree afterwards: no lock file")

    def test_runs_that_stop_before_the_answer_never_wait(self):
        nowhere = os.path.join(self.root, "nowhere")
        os.mkdir(nowhere)
        for title, cwd, args, keys, text, code in [
            ("no main program", nowhere, ("/S",), b"", QUIET_START + stop(7), 255),
            ("answer N", None, (), b"n", BANNER + "\n\n" + stop(0), 255),
            ("end of input", None, (), b"", BANNER + "\n\n" + stop(0), 255),
            ("Escape", None, (), b"\x1b", BANNER, 1),
        ]:
            with self.subTest(title):
                cwd = cwd or self.fresh_case()
                before = snapshot(cwd)
                lock = self.hold(cwd)
                self.assertEqual((console(text), code), finish(start(cwd, args, keys)))
                self.assertEqual(before, snapshot(cwd), "tree afterwards")
                lock.release()



class LockRefused(Reference):
    """Where the file system cannot lock a directory, runs go unlocked and
    complete as ever; a lock that fails in another way stops the run before
    anything changes. strace's fault injection gives flock those answers."""

    def test_lock_refused(self):
        if not shutil.which("strace"):
            skip_or_fail(self, "SKIPPED: 'strace' is not installed; install the Debian "
                         "package 'strace'")
        for error, text, code in [
            ("ENOLCK", QUIET_DONE + LINES, 0),
            ("EOPNOTSUPP", QUIET_DONE + LINES, 0),
            ("EIO", QUIET_DONE + stop(21), 255),
        ]:
            with self.subTest(error):
                case = self.fresh_case()
                before = snapshot(case)
                proc = subprocess.run(
                    ["strace", "-o", "/dev/null", "-e", "trace=flock",
                     "-e", f"inject=flock:error={error}", harness.QTINIT, "/S"],
                    cwd=case, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, timeout=TIMEOUT)
                self.assertEqual((console(text), code), (proc.stdout, proc.returncode),
                                 proc.stderr.decode("latin-1"))
                self.assertEqual(self.after if code == 0 else before, snapshot(case))


if __name__ == "__main__":
    unittest.main()
