"""Shared pieces of the end-to-end tests: the binary, fixture trees, runs,
snapshots of the tree, and the console texts the utility prints."""

import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

QTINIT = os.environ.get("QTINIT") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "qtinit")
QTINIT = os.path.abspath(QTINIT)
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# The test build, whose fault points QTINIT_FAULT arms (services/posix/faults.h).
FAULTY = os.environ.get("QTINIT_FAULTS_BIN") or os.path.join(os.path.dirname(QTINIT),
                                                              "qtinit_faults")

# The test builds (QTINIT_FAULTS_BIN, QTINIT_PLAIN) take the move order this
# names whatever the file system under the test: the product takes a hard link
# first where a rename may not come through a power cut whole (ext2, ext4
# without a journal) and one rename elsewhere. The windows the tests hold open
# are named by the calls of one order: link-first, unless a test names the
# other (rename).
os.environ.setdefault("QTINIT_MOVE_ORDER", "link-first")

# The system tools the tests call (mkfs.fat, mkfs.ext4, losetup, ...) live in
# /usr/sbin and /sbin, which an ordinary user's PATH often lacks: they are
# looked up there as well, by shutil.which and by every command started.
SYSTEM_TOOL_DIRS = ("/usr/sbin", "/sbin")
_path = os.environ.get("PATH", os.defpath).split(os.pathsep)
os.environ["PATH"] = os.pathsep.join(_path + [d for d in SYSTEM_TOOL_DIRS if d not in _path])


def project_version():
    """The one version of the project, from project() in CMakeLists.txt."""
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        found = re.search(r"project\(\s*qtinit\s+VERSION\s+([0-9][0-9.]*)", f.read())
    assert found, "no project(qtinit VERSION ...) in CMakeLists.txt"
    return found.group(1)


def missing_tool(tool, package):
    """The skip line for tool, or None when it is installed."""
    if shutil.which(tool):
        return None
    return f"SKIPPED: '{tool}' is not installed; install the Debian package '{package}'"


def require_tool(tool, package):
    """Skips the whole suite (exit 77, CTest's skip) when tool is missing,
    naming the package; with QTINIT_NO_SKIP set, a skip is a failure."""
    why = missing_tool(tool, package)
    if why:
        print(why)
        sys.exit(1 if os.environ.get("QTINIT_NO_SKIP") else 77)


def skip_or_fail(case, why):
    """Skips the case with a clear line; where skips are failures, fails."""
    if os.environ.get("QTINIT_NO_SKIP"):
        case.fail(why)
    case.skipTest(why)


def need_tool(case, tool, package):
    """The same for one test case: it skips, or fails where skips are
    failures."""
    why = missing_tool(tool, package)
    if why:
        skip_or_fail(case, why)


def console(text):
    """The bytes the console writes for text: 13 after every 10."""
    return text.replace("\n", "\n\r").encode("latin-1")


BOX = [
    " ***********************************************************\n",
    " *          Quillotron+ VGA Initialization Utility         *\n",
    " *    Sets up the data directories of this installation    *\n",
    " *                                                         *\n",
    " * Use this utility if you just installed Quillotron+ VGA  *\n",
    " * or to update an older version. The utility creates data *\n",
    " * directories and transfers any new files, skipping older *\n",
    " * ones, to Quillotron+ directories.   It also resets the  *\n",
    " * setup configuration to its default values.              *\n",
    " ***********************************************************\n",
]
BANNER = "\n\n" + "".join(BOX) + "\n\n  Proceed with the initialization  Y/N?"
QUIET_START = "\nTransfering files..."
COMPLETED = "\n\nInitialization is completed.\n"
NOT_COMPLETED = "\n\nInitialization not completed."
MESSAGES = {
    7: "Please run QTINIT.EXE from its drive and directory.",
    12: "Memory allocation error.",
    20: "Out of disk space.",
    21: "Write error occurred.",
}


def stop(code):
    """The text of a stop with code (0: no message)."""
    return "\n\n" + MESSAGES.get(code, "") + NOT_COMPLETED


def file_lines(*entries):
    """Per-file lines: entries are ('T', name) or ('S', name)."""
    return "".join(("\nTransfering: " if kind == "T" else "\nSkipping: ") + name
                   for kind, name in entries)


# Fixed times for fixtures (seconds since the epoch); never the clock.
OLD = 1_500_000_000
NEW = 1_600_000_000


def put(root, path, data=b"", mtime=NEW, mode=None):
    """Creates a file (parents too) with exact contents and time."""
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    if mode is not None:
        os.chmod(full, mode)
    os.utime(full, ns=(int(mtime * 1e9), int(mtime * 1e9)), follow_symlinks=False)
    return full


def place(path, data, mtime_ns, mode=0o644, owner=None):
    """A file at path with exactly these bytes, nanosecond time, mode and
    (unless None) owner (uid, gid); its directories made as needed."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if owner is not None:
        os.chown(path, *owner)
    os.chmod(path, mode)
    os.utime(path, ns=(mtime_ns, mtime_ns), follow_symlinks=False)


def file_state(path):
    """(bytes, mtime_ns, mode) of a regular file; None when there is none."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(st.st_mode):
        return ("not a file", stat.S_IFMT(st.st_mode))
    with open(path, "rb") as f:
        return f.read(), st.st_mtime_ns, stat.S_IMODE(st.st_mode)


def build_shim(test_class, source, *libraries):
    """Compiles the preload library tests/e2e/SOURCE into a temporary
    directory of the test class (removed with it); its path."""
    test_class.build = tempfile.mkdtemp(prefix="qtinit-shim-")
    shim = os.path.join(test_class.build, os.path.splitext(source)[0] + ".so")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", shim,
                    os.path.join(os.path.dirname(os.path.abspath(__file__)), source), *libraries],
                   check=True)
    return shim


def plain_program():
    """A build of the utility without a sanitizer runtime, which refuses to
    run behind a preloaded library: QTINIT_PLAIN (set by CTest), else the
    one the build puts beside the tests, else QTINIT if it is plain."""
    given = os.environ.get("QTINIT_PLAIN")
    if given:
        return given
    beside = os.path.join(os.path.dirname(QTINIT), "tests", "qtinit_plain")
    if os.path.exists(beside):
        return beside
    with open(QTINIT, "rb") as f:
        return None if b"__asan_init" in f.read() else QTINIT


def installation(root, files=(), main=True):
    """An installation directory: quill.exe (unless main is False), the
    installer, the setup file, and the given (path, data[, mtime]) files."""
    if main:
        put(root, "quill.exe", b"MZ main program")
        put(root, "install.exe", b"MZ installer")
        put(root, "setup.dat", b"setup")
    for entry in files:
        put(root, *entry)


def snapshot(root):
    """The tree below root: path -> (kind, size, sha256, mtime_ns, mode)."""
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()[:16]
                tree[rel] = ("file", st.st_size, digest, st.st_mtime_ns,
                             stat.S_IMODE(st.st_mode))
            elif stat.S_ISDIR(st.st_mode):
                tree[rel] = ("dir",)
            elif stat.S_ISLNK(st.st_mode):
                tree[rel] = ("link", os.readlink(full))
            else:
                tree[rel] = ("other",)
    return tree


def run(cwd, args=("/S",), keys=b"", timeout=60, env=None):
    """Runs the utility in cwd with keys as standard input; gives
    (standard output bytes, exit code)."""
    proc = subprocess.run([QTINIT, *args], cwd=cwd, input=keys, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout, env=env)
    if proc.stderr:
        sys.stderr.write(proc.stderr.decode("latin-1"))
    return proc.stdout, proc.returncode


class TreeCase(unittest.TestCase):
    """A fresh temporary installation directory per test."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qtinit-e2e-")
        os.chmod(self.root, 0o755)  # as an installer leaves it: data directories follow it
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.addCleanup(unmount_below, self.root)

    def assertRun(self, args, keys, expected_text, expected_code):
        out, code = run(self.root, args, keys)
        self.assertEqual(console(expected_text), out, f"output of {args} with keys {keys!r}")
        self.assertEqual(expected_code, code, f"exit code of {args} with keys {keys!r}")
        return out


class ShimCase(TreeCase):
    """Runs of the build without sanitizers (cls.program) with the library
    tests/e2e/SHIM (linked with LIBRARIES) to preload (cls.shim)."""
    SHIM = None
    LIBRARIES = ()

    @classmethod
    def setUpClass(cls):
        cls.program = plain_program()
        if cls.program is None:
            raise unittest.SkipTest("no build without sanitizers (QTINIT_PLAIN)")
        cls.shim = build_shim(cls, cls.SHIM, *cls.LIBRARIES)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.build, ignore_errors=True)


def mount_tmpfs(case, path, size="16m", mode=0o755):
    """Mounts a fresh tmpfs at path (made if missing): a data directory on
    another file system, where a move is a copy. Unmounted when the case
    ends. Needs root: skips without it (fails where skips are failures)."""
    os.makedirs(path, exist_ok=True)
    why = None
    if os.geteuid() != 0:
        why = "SKIPPED: mounting a tmpfs needs root"
    else:
        proc = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode={mode:o}",
                               "tmpfs", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if proc.returncode != 0:
            why = "SKIPPED: cannot mount a tmpfs: " + proc.stdout.decode().strip()
    if why:
        skip_or_fail(case, why)
    case.addCleanup(unmount_below, path)


def unmount_below(root):
    """Unmounts every file system mounted at root or below it, deepest
    first, so that the tree can be removed."""
    real = os.path.realpath(root)
    with open("/proc/self/mounts") as f:
        points = [line.split()[1].replace("\\040", " ") for line in f]
    for point in sorted((p for p in points if p == real or p.startswith(real + "/")),
                        key=len, reverse=True):
        subprocess.run(["umount", point], check=False)


def wait_stopped(proc):
    """Waits until the test build started as proc stops itself at the
    service call of its QTINIT_FAULT=stop:NAME:N (or stop-around); true
    then, false when it ended first (its exit status is then kept)."""
    _, status = os.waitpid(proc.pid, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        return True
    proc.returncode = os.waitstatus_to_exitcode(status)
    return False
