"""Runs QTINIT.EXE in DOSBox, headless, many cases per DOSBox session.

Each case is an installation directory prepared on the host beforehand
(DOSBox reads a host directory once). The session's C: drive holds the
program at its root and one folder per case; a batch file runs every case
from its folder with its keys redirected from a file, and writes the
program's standard output and its exit code (recovered through an
errorlevel ladder) next to the program. Nothing the program writes lands in
a case folder except its own work.

Every session runs under one of two emulators: Debian's DOSBox 0.74 (the
host's `dosbox`) and DOSBox-X (trixie's `dosbox-x`, in the Debian root that
dosbox_x_root.py makes in the build tree). A suite's test classes are
written once and run under each (on_each_emulator); a class's emulator
names what differs. Known differences (the README lists them for users):
DOSBox 0.74 ignores 5701h (a file's date cannot be set), cannot reach into
a hidden or system directory of a FAT image and leaves lost clusters on
one; DOSBox-X sets dates and reports DOS 5.00."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

DOS_EXE = os.path.abspath(os.environ.get("QTINIT_DOS") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "dos", "QTINIT.EXE"))


def needed_paragraphs():
    """The memory QTINIT.EXE asks for, in paragraphs, as its build counted
    it (QTINIT.MEM beside it)."""
    with open(os.path.join(os.path.dirname(DOS_EXE), "QTINIT.MEM")) as f:
        return int(f.read())


class Emulator:
    """One emulator: its name in test names and messages, how to start it
    with a configuration file, and why it cannot run here (None when it
    can)."""

    def __init__(self, tag, name, sets_dates, fat_hidden_paths, fat_clean):
        self.tag = tag
        self.name = name
        self.sets_dates = sets_dates  # 5701h keeps the time given
        self.fat_hidden_paths = fat_hidden_paths  # paths pass hidden directories of an image
        self.fat_clean = fat_clean  # an image leaves with no lost clusters

    def __repr__(self):
        return self.name


class StockDosbox(Emulator):
    def missing(self):
        return harness.missing_tool("dosbox", "dosbox")

    def command(self, config):
        return ["dosbox", "-conf", config, "-noconsole"]


class DosboxX(Emulator):
    """DOSBox-X in its Debian root: started by chroot in a mount namespace of
    its own, in which the host's /tmp (where every session's folders,
    images and mounts are) is bound onto the root's /tmp."""

    ROOT = os.path.abspath(os.environ.get("QTINIT_DOSBOX_X_ROOT") or os.path.join(
        os.path.dirname(__file__), "..", "..", "build", "test", "dosbox-x-root"))

    def missing(self):
        if os.path.exists(os.path.join(self.ROOT, ".qtinit-ready")):
            return None
        try:
            with open(self.ROOT + ".skip") as f:
                return "SKIPPED: " + f.read().strip()
        except OSError:
            return (f"SKIPPED: no DOSBox-X root at {self.ROOT}: the test e2e_dosbox_x_root "
                    "makes it (python3 dosbox_x_root.py ROOT)")

    def command(self, config):
        script = ('mount --rbind /tmp "$1/tmp" && mount --rbind /dev "$1/dev" && '
                  'mount -t proc proc "$1/proc" && exec chroot "$1" env TZ=UTC0 '
                  'SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy dosbox-x -nomenu -silent '
                  '-conf "$2"')
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                self.ROOT, config]


DOSBOX = StockDosbox("0_74", "DOSBox 0.74", sets_dates=False, fat_hidden_paths=False,
                     fat_clean=False)
DOSBOX_X = DosboxX("X", "DOSBox-X", sets_dates=True, fat_hidden_paths=True, fat_clean=True)
EMULATORS = (DOSBOX, DOSBOX_X)


class EmulatorTest:
    """Base of a test class that runs under each emulator: self.emulator is
    the one of this copy of the class."""

    emulator = DOSBOX

    def session(self, **how):
        """A session under this class's emulator, closed after the test;
        the test skips (fails where skips are failures) when the emulator
        cannot run here."""
        why = self.emulator.missing()
        if why:
            if os.environ.get("QTINIT_NO_SKIP"):
                self.fail(why)
            self.skipTest(why.removeprefix("SKIPPED: "))
        session = Session(emulator=self.emulator, **how)
        self.addCleanup(session.close)
        return session


def on_each_emulator(cls):
    """Class decorator: the test class cls (an EmulatorTest, not a TestCase)
    once per emulator, as NAME_0_74 and NAME_X in cls's module."""
    module = sys.modules[cls.__module__]
    for emulator in EMULATORS:
        name = f"{cls.__name__}_{emulator.tag}"
        setattr(module, name, type(name, (cls, unittest.TestCase),
                                   {"emulator": emulator, "__qualname__": name,
                                    "__module__": cls.__module__}))
    return cls


CONFIG = """[sdl]
output=surface
[mixer]
nosound=true
[speaker]
pcspeaker=false
[sblaster]
sbtype=none
[gus]
gus=false
[serial]
serial1=disabled
serial2=disabled
serial3=disabled
serial4=disabled
[dos]
xms={xms}
ems=false
umb={umb}
[cpu]
cycles=max
[autoexec]
mount c "{drive}"
{mounts}
c:
call \\RUNALL.BAT
exit
"""


class Case:
    """One run: the host folder to fill (self.dir) before the session,
    the command-line words and the keys; afterwards the output bytes, the
    exit code and the folder as the program left it. The program runs as
    command (a DOS command line that ends with the program, e.g. LH
    C:\\QTINIT.EXE) from the folder on drive, with standard input from the
    keys or from stdin (e.g. NUL). A drive other than C: is one of the
    session's mounts; root is its host folder (None for an image)."""

    def __init__(self, session, number, args, keys, at_root=False, command="C:\\QTINIT.EXE",
                 drive="c", root=None, stdin=None, typed=None):
        self.number = number
        self.folder = "" if at_root else f"CASE{number:03d}"
        root = session.drive if drive == "c" else root
        self.dir = os.path.join(root, self.folder) if root and self.folder else root
        if root and self.folder:
            os.mkdir(self.dir)
        self.args = args
        self.keys = keys
        self.command = command
        self.drive = drive
        self.stdin = stdin
        self.typed = typed
        self.output = None
        self.code = None


class Session:
    """One DOSBox start. parent: where the C: folder is made (e.g. on a small
    file system); xms_umb: upper memory on; mounts: more autoexec lines,
    e.g. an imgmount."""

    def __init__(self, parent=None, xms_umb=False, mounts=(), emulator=DOSBOX):
        self.emulator = emulator
        self.drive = tempfile.mkdtemp(prefix="qtinit-dosbox-", dir=parent)
        self.cases = []
        self.xms_umb = xms_umb
        self.mounts = list(mounts)
        shutil.copy(DOS_EXE, os.path.join(self.drive, "QTINIT.EXE"))

    def close(self):
        shutil.rmtree(self.drive, ignore_errors=True)

    # Files of the session itself at the drive's root (none ends in a data
    # extension, so a case run at the root leaves them alone).
    OWN = ("QTINIT.EXE", "RUNALL.BAT", "KEYS.COM")

    def add(self, args=("/S",), keys=b"", at_root=False, **how):
        """A case in a folder of its own, or (at_root) at the drive's root,
        which then holds the session's own files too; how: Case's command,
        drive, root and stdin, or typed: keys typed ahead into the BIOS
        keyboard buffer (KEYS.COM's words) and read from the console."""
        case = Case(self, len(self.cases) + 1, " ".join(args), keys, at_root, **how)
        self.cases.append(case)
        return case

    def run(self, timeout=120):
        lines = ["@echo off"]
        for case in self.cases:
            n = case.number
            with open(os.path.join(self.drive, f"K{n:03d}.KEY"), "wb") as f:
                f.write(case.keys)
            stdin = " < " + (case.stdin or f"C:\\K{n:03d}.KEY")
            if case.typed is not None:
                lines.append(f"C:\\KEYS.COM {case.typed}")
                stdin = ""
            lines += [f"{case.drive}:", f"cd \\{case.folder}", "set RC=",
                      f"{case.command} {case.args}{stdin} > C:\\O{n:03d}.OUT"]
            lines += [f"if errorlevel {level} set RC={level}" for level in range(256)]
            lines += [f"echo %RC%> C:\\R{n:03d}.RC", "c:", "cd \\"]
        if any(case.typed is not None for case in self.cases):
            subprocess.run(["nasm", "-f", "bin", "-o", os.path.join(self.drive, "KEYS.COM"),
                            os.path.join(os.path.dirname(os.path.abspath(__file__)), "keys.asm")],
                           check=True)
        with open(os.path.join(self.drive, "RUNALL.BAT"), "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")
        handle, config = tempfile.mkstemp(prefix="qtinit-dosbox-", suffix=".conf")
        with os.fdopen(handle, "w") as f:
            on = "true" if self.xms_umb else "false"
            f.write(CONFIG.format(drive=self.drive, xms=on, umb=on, mounts="\n".join(self.mounts)))
        env = dict(os.environ, TZ="UTC0", SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        try:
            subprocess.run(["timeout", "-k", "3", str(timeout)] + self.emulator.command(config),
                           env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=timeout + 10, check=False)
        finally:
            os.unlink(config)
        for case in self.cases:
            n = case.number
            try:
                with open(os.path.join(self.drive, f"O{n:03d}.OUT"), "rb") as f:
                    case.output = f.read()
                with open(os.path.join(self.drive, f"R{n:03d}.RC"), "rb") as f:
                    case.code = int(f.read().strip() or b"-1")
            except FileNotFoundError:
                case.output, case.code = None, None  # the session never got there
