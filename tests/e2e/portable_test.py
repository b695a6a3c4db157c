"""The portable case table against the POSIX command, with times checked:
every copy carries its source's modification time."""

import os
import unittest

import cases
import harness
from portable import fill, read_tree


class PortableCases(harness.TreeCase):
    def test_cases(self):
        for name, files, args, keys, text, code, after in cases.CASES:
            with self.subTest(name):
                root = os.path.join(self.root, name)
                os.mkdir(root)
                fill(root, files)
                out, rc = harness.run(root, args, keys)
                self.assertEqual(harness.console(text), out)
                self.assertEqual(code, rc)
                self.assertEqual(after, read_tree(root))
                for path, data in after.items():
                    source = files.get(os.path.basename(path))
                    if data is not None and "/" in path and source and source[0] == data:
                        mtime = os.stat(os.path.join(root, path)).st_mtime_ns
                        self.assertEqual(source[1] * 10**9, mtime, f"time of {path}")


if __name__ == "__main__":
    unittest.main()
