"""Moves on one file system where a rename may not come through a power cut
whole give the file its name in the data directory first (a hard link) and
take its installation name with the slot's removals; where hard links are
refused (FAT; here a preloaded library that refuses them as such file
systems do) the file is renamed in one step, as it is where the file system
commits a rename whole. Every way it is the same file afterwards, under one
name, and no hidden name is left. The test build takes the order it is told
(QTINIT_MOVE_ORDER); which order a file system gets, and that it holds
through a power cut, is the crash suite's to show."""

import os
import shutil
import subprocess
import unittest

import harness
from harness import NEW, OLD, console, file_lines

harness.require_tool("cc", "gcc")

QUIET = harness.QUIET_START + "\n\n"

# (title, copy before: None, "older", "newer" or "linked", decision)
CASES = [
    ("no copy", None, "T"),
    ("an older copy", "older", "T"),
    ("a newer copy", "newer", "S"),
    ("the copy is another name of the source", "linked", "S"),
]
REFUSALS = (None, "EPERM", "EMLINK", "ENOSYS", "EOPNOTSUPP")


class OneFileSystem(harness.ShimCase):
    SHIM = "link_shim.c"

    def test_moves(self):
        ways = [("link-first", refused) for refused in REFUSALS] + [("rename", None)]
        for order, refused in ways:
            for title, copy, decision in CASES:
                label = (f"{title}, {order}" if order == "rename" else
                         f"{title}, hard links {'refused with ' + refused if refused else 'made'}")
                with self.subTest(label):
                    shutil.rmtree(self.root)
                    harness.installation(self.root)
                    source = harness.put(self.root, "t.qbk", b"the source", NEW)
                    where = os.path.join(self.root, "BOOKS", "t.qbk")
                    if copy == "linked":
                        os.makedirs(os.path.dirname(where))
                        os.link(source, where)
                    elif copy:
                        harness.put(self.root, "BOOKS/t.qbk", b"the " + copy.encode() + b" copy",
                                    OLD if copy == "older" else NEW + 1)
                    kept = where if decision == "S" else source
                    before = os.stat(kept)
                    with open(kept, "rb") as f:
                        data = f.read()
                    env = dict(os.environ, QTINIT_MOVE_ORDER=order)
                    if refused:
                        env.update(LD_PRELOAD=self.shim, LINK_REFUSED=refused)
                    proc = subprocess.run([self.program, "/S"], cwd=self.root, env=env,
                                          stdout=subprocess.PIPE, timeout=60)
                    self.assertEqual((console(QUIET + file_lines((decision, "t.qbk"))), 0),
                                     (proc.stdout, proc.returncode), label)
                    self.assertFalse(os.path.lexists(source), label)
                    after = os.stat(where)
                    with open(where, "rb") as f:
                        self.assertEqual(data, f.read(), label)
                    # the same file, moved by names alone, with one name left
                    self.assertEqual((before.st_ino, before.st_mtime_ns, 1),
                                     (after.st_ino, after.st_mtime_ns, after.st_nlink), label)
                    self.assertEqual([], [n for _, _, names in os.walk(self.root)
                                          for n in names if n.startswith(".qtinit-")], label)


if __name__ == "__main__":
    unittest.main()
