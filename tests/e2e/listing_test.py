"""The transfer pass lists a slot again until a listing yields nothing to
handle: a listing that ends early leaves no file behind, and files that
do not go away stop the run with 21 instead of looping. The misbehaving
file system is a preloaded library (listing_shim.c) in front of the
utility built without sanitizers."""

import os
import subprocess
import unittest

import cases
import harness
from harness import NEW
from portable import fill, read_tree

harness.require_tool("cc", "gcc")



class Relisting(harness.ShimCase):
    SHIM = "listing_shim.c"
    LIBRARIES = ("-ldl",)

    def run_shimmed(self, **settings):
        env = dict(os.environ, LD_PRELOAD=self.shim, **settings)
        proc = subprocess.run([self.program, "/S"], cwd=self.root, env=env,
                              stdout=subprocess.PIPE, timeout=60)
        return proc.stdout, proc.returncode

    def test_listing_that_ends_early(self):
        # quill.exe and the data directories under their exact names: no
        # directory is read to find them, so the first stream read to the
        # cut is the first slot's listing
        names = [f"F{i:02d}.QPL" for i in range(40)]
        fill(self.root, {"quill.exe": (b"MZ", NEW), **{d: (None, NEW) for d in cases.DIRS},
                         **{n: (n.encode(), NEW) for n in names}})
        out, code = self.run_shimmed(LISTING_CUT_AFTER="25")
        self.assertEqual(0, code)
        lines = out.decode().split("\n\r")
        self.assertEqual(sorted("Transfering: " + n for n in names),
                         sorted(line for line in lines if line.startswith("Transfering: ")))
        self.assertEqual({"quill.exe": b"MZ", **{d: None for d in cases.DIRS},
                          **{"GRAPHICS/" + n: n.encode() for n in names}}, read_tree(self.root))

    def test_file_that_does_not_go_away(self):
        fill(self.root, cases.before(("STAYS.QBK", b"same", NEW), ("BOOKS/STAYS.QBK", b"same", NEW),
                                     ("A.QPL", b"logo", NEW)))
        out, code = self.run_shimmed(LISTING_KEEP="STAYS.QBK")
        self.assertEqual(harness.console(cases.QUIET_DONE + harness.file_lines(
            ("T", "A.QPL"), *[("S", "STAYS.QBK")] * 17) + harness.stop(21)), out)
        self.assertEqual(255, code)
        self.assertEqual(cases.tree(("GRAPHICS/A.QPL", b"logo"), ("BOOKS/STAYS.QBK", b"same"),
                                    ("STAYS.QBK", b"same"), install=True), read_tree(self.root))


if __name__ == "__main__":
    unittest.main()
