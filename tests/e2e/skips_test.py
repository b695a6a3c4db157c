"""The test set-up's own machinery: a skip inside a suite is a skip CTest
counts; after ctest, every skipped test is listed with its reasons, read
from CTest's own results; missing Debian packages are named with the
apt-get line to run when they cannot be installed."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

import harness

harness.require_tool("ctest", "cmake")

E2E = os.path.dirname(os.path.abspath(__file__))
SKIPPED_SH = os.path.join(harness.SOURCE, "tests", "skipped.sh")
PACKAGES_SH = os.path.join(harness.SOURCE, ".ci", "packages.sh")

# A suite with a passing case and two cases that skip for one reason.
SUITE = '''
import unittest
class T(unittest.TestCase):
    def test_passes(self):
        pass
    def test_skips(self):
        self.skipTest("SKIPPED: 'x' is not installed; install the Debian package 'x'")
    def test_skips_too(self):
        self.skipTest("SKIPPED: 'x' is not installed; install the Debian package 'x'")
'''

PROJECT = '''
cmake_minimum_required(VERSION 3.25)
project(fixture NONE)
enable_testing()
function(case name script)
  add_test(NAME ${name} COMMAND sh -c "${script}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()
case(passes [[echo "SKIPPED: a pass that mentions the word is no skip"]])
case(tool_missing [[echo "test_a ... skipped 'SKIPPED: quoted'"; echo "SKIPPED: 'tmux' is not installed; install the Debian package 'tmux'"; exit 77]])
case(two_reasons [[echo "SKIPPED: needs <root> & a tmpfs"; echo "SKIPPED: needs 'lintian'"; echo "SKIPPED: needs 'lintian'"; exit 77]])
case(silent [[exit 77]])
'''


class SkipsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qtinit-skips-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def test_a_skip_inside_a_suite_skips_the_suite(self):
        with open(os.path.join(self.tmp, "fixture_suite.py"), "w") as f:
            f.write(SUITE)
        proc = subprocess.run([sys.executable, os.path.join(E2E, "suite.py"), "fixture_suite"],
                              env=dict(os.environ, PYTHONPATH=self.tmp),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(77, proc.returncode, proc.stderr.decode())
        self.assertEqual(b"SKIPPED: 'x' is not installed; install the Debian package 'x'\n",
                         proc.stdout)

    def test_every_skipped_test_is_listed_after_ctest(self):
        with open(os.path.join(self.tmp, "CMakeLists.txt"), "w") as f:
            f.write(textwrap.dedent(PROJECT))
        build = os.path.join(self.tmp, "build")
        subprocess.run(["cmake", "-S", self.tmp, "-B", build], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["ctest", "--test-dir", build, "--output-junit", "results.xml"],
                       stdout=subprocess.DEVNULL, check=True)
        proc = subprocess.run(["sh", SKIPPED_SH, os.path.join(build, "results.xml")],
                              stdout=subprocess.PIPE, check=True)
        self.assertEqual(
            "skipped tool_missing: 'tmux' is not installed; install the Debian package 'tmux'\n"
            "skipped two_reasons: needs <root> & a tmpfs\n"
            "skipped two_reasons: needs 'lintian'\n"
            "skipped silent: no reason given\n", proc.stdout.decode())

    def test_missing_packages_are_named_without_root(self):
        """Nothing for installed packages; one apt-get line for the missing
        ones when they cannot be installed, and exit code 1 when they are
        required (-r, as `make package` asks)."""
        harness.need_tool(self, "dpkg-query", "dpkg")
        harness.need_tool(self, "setpriv", "util-linux")
        missing = "qtinit-no-such-package"
        for packages, expected, code in [
                (["me", "dpkg"], "", 0),
                (["-r", "me", "dpkg"], "", 0),
                (["me", "dpkg", missing], "me: missing Debian packages (what needs them is "
                 f"skipped); to install them, as root:\n    apt-get install {missing}\n", 0),
                (["-r", "me", "dpkg", missing], f"me: needs the Debian packages {missing}; to "
                 f"install them, as root:\n    apt-get install {missing}\n", 1)]:
            with self.subTest(packages=packages):
                script = PACKAGES_SH
                if os.geteuid() == 0:
                    # a copy nobody can read: the checkout may lie under /root
                    script = os.path.join(self.tmp, "packages.sh")
                    shutil.copy(PACKAGES_SH, script)
                    os.chmod(self.tmp, 0o755)
                    os.chmod(script, 0o644)
                argv = ["sh", script, *packages]
                if os.geteuid() == 0:
                    argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + argv
                proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual((expected, code), (proc.stdout.decode(), proc.returncode))


if __name__ == "__main__":
    unittest.main()
