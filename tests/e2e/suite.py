"""Runs one end-to-end suite as `python3 -m unittest -v SUITE` does, except
that a suite in which a case was skipped, and none failed, exits 77 (CTest's
skip) after one line per reason: a skip inside a suite shows in CTest's
count instead of passing as the whole suite."""

import sys
import unittest


def main(name):
    suite = unittest.defaultTestLoader.loadTestsFromName(name)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    reasons = dict.fromkeys(why.removeprefix("SKIPPED: ") for _, why in result.skipped)
    for why in reasons:
        print(f"SKIPPED: {why}", flush=True)
    return 77 if reasons else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
