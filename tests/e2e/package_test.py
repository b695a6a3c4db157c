"""The command as it ships: the manual page lints clean and carries the
project's version; `make install` and `make package` put the program, its
manual page and the DOS program where they belong, and nothing else but the
package's own documents; lintian finds nothing in the package."""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

harness.require_tool("mandoc", "mandoc")
harness.require_tool("groff", "groff")
harness.require_tool("make", "make")
harness.require_tool("cpack", "cmake")
harness.require_tool("dpkg-deb", "dpkg")
harness.require_tool("dpkg-shlibdeps", "dpkg-dev")
harness.require_tool("file", "file")

SOURCE = harness.SOURCE
MANUAL = os.path.join(SOURCE, "doc", "qtinit.1")
MAINTAINER = "qtinit maintainers <qtinit@example.org>"

# What the install rules put below the prefix, with the file it must equal
# (the program is stripped in the package: it is run instead).
INSTALLED = {
    "bin/qtinit": None,
    "share/man/man1/qtinit.1": MANUAL,
    "share/qtinit/QTINIT.EXE": "dos/QTINIT.EXE",
}
# What the package holds besides.
PACKAGE_DOCUMENTS = {
    "share/doc/qtinit/changelog.gz": os.path.join(SOURCE, "doc", "debian", "changelog"),
    "share/doc/qtinit/copyright": os.path.join(SOURCE, "doc", "debian", "copyright"),
    "share/lintian/overrides/qtinit": os.path.join(SOURCE, "doc", "debian", "lintian-overrides"),
}


def tool(*argv, cwd=None):
    """Runs a tool outside any make that runs the tests; gives its output and
    fails with everything it printed."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "DESTDIR")}
    proc = subprocess.run(argv, cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=900)
    output = proc.stdout.decode("utf-8", "replace")
    if proc.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} exited with {proc.returncode}:\n{output}")
    return output


def files_below(root):
    found = set()
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            found.add(os.path.relpath(os.path.join(dirpath, name), root))
    return found


def read(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as f:
        return f.read()


class ManualPageTest(unittest.TestCase):
    def test_lints_clean(self):
        for argv in (["mandoc", "-T", "lint", "-W", "warning", MANUAL],
                     ["groff", "-ww", "-z", "-man", MANUAL]):
            with self.subTest(argv[0]):
                proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.assertEqual("", proc.stdout.decode("utf-8", "replace"))
                self.assertEqual(0, proc.returncode)

    def test_carries_the_project_version(self):
        with open(MANUAL) as f:
            title = next(line for line in f if line.startswith(".TH "))
        self.assertRegex(title, r'^\.TH QTINIT 1 \S+ "qtinit ' + re.escape(harness.project_version()) + '"')


class ShippingTest(unittest.TestCase):
    """One release tree, built through the Makefile in a temporary directory,
    installed with a prefix and a staging directory, and packaged."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qtinit-package-")
        cls.build = os.path.join(cls.tmp, "build")
        make = ["make", "-C", SOURCE, f"BUILD={cls.build}"]
        try:
            tool(*make, "package")
            tool(*make, "install", "PREFIX=/opt/qtinit", f"DESTDIR={cls.tmp}/staged")
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise
        cls.debs = [os.path.join(cls.build, name) for name in os.listdir(cls.build)
                    if name.endswith(".deb")]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def assertInstalled(self, root, documents=None):
        """root holds exactly the installed files and documents, each the one
        it comes from."""
        on_disk = files_below(root)
        wanted = {}
        for path, origin in {**INSTALLED, **(documents or {})}.items():
            if path.endswith(".1") and path + ".gz" in on_disk:
                path += ".gz"  # a compressed manual page is as good
            wanted[path] = origin
        self.assertEqual(set(wanted), on_disk)
        for path, origin in wanted.items():
            if origin is not None:
                with self.subTest(path):
                    self.assertEqual(read(os.path.join(self.build, origin)),
                                     read(os.path.join(root, path)))
        program = os.path.join(root, "bin", "qtinit")
        self.assertTrue(os.access(program, os.X_OK), program)
        # The shipped program is the utility of this version: outside an
        # installation directory it stops with 7 and never says more.
        empty = tempfile.mkdtemp(prefix="qtinit-empty-", dir=self.tmp)
        for args, text, code in [
                (["/S"], harness.console(harness.QUIET_START + harness.stop(7)), 255),
                (["--version"], f"qtinit {harness.project_version()}\n".encode(), 0)]:
            proc = subprocess.run([program, *args], cwd=empty, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual((text, b"", code), (proc.stdout, proc.stderr, proc.returncode))

    def test_make_install_with_prefix_and_staging_directory(self):
        self.assertInstalled(os.path.join(self.tmp, "staged", "opt", "qtinit"))

    def test_package_fields(self):
        self.assertEqual(1, len(self.debs), self.debs)
        fields = {}
        for line in tool("dpkg-deb", "-f", self.debs[0]).splitlines():
            if line[:1] not in (" ", "\t") and ":" in line:
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        self.assertEqual("qtinit", fields.get("Package"))
        self.assertEqual(harness.project_version(), fields.get("Version"))
        self.assertEqual(MAINTAINER, fields.get("Maintainer"))
        self.assertRegex(fields.get("Depends", ""), r"\blibc6\b")  # from dpkg-shlibdeps
        control = tool("dpkg-deb", "-f", self.debs[0]).lower()
        self.assertNotIn("quillotron", control)  # the package names no product

    def test_package_files(self):
        self.assertEqual(1, len(self.debs), self.debs)
        unpacked = os.path.join(self.tmp, "unpacked")
        tool("dpkg-deb", "-x", self.debs[0], unpacked)
        self.assertInstalled(os.path.join(unpacked, "usr"), PACKAGE_DOCUMENTS)
        changelog = read(os.path.join(unpacked, "usr", "share", "doc", "qtinit", "changelog.gz"))
        self.assertTrue(changelog.startswith(f"qtinit ({harness.project_version()}) ".encode()),
                        "the changelog's latest entry is this version")

    def test_lintian_finds_nothing(self):
        """Errors, warnings, information and pedantic tags: the hardening of
        the program among them. Overrides are declared in the package.
        lintian's own temporary files go into a directory of the test's."""
        harness.need_tool(self, "lintian", "lintian")
        self.assertEqual(1, len(self.debs), self.debs)
        scratch = tempfile.mkdtemp(prefix="lintian-", dir=self.tmp)
        proc = subprocess.run(["lintian", "-I", "--pedantic", self.debs[0]],
                              env=dict(os.environ, TMPDIR=scratch),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        self.assertEqual("", proc.stdout.decode("utf-8", "replace"))
        self.assertEqual(0, proc.returncode, proc.stderr.decode("utf-8", "replace"))


if __name__ == "__main__":
    unittest.main()
