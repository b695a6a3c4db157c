"""Runs QTINIT.EXE in DOSBox, headless, many cases per DOSBox session.

Each case is an installation directory prepared on the host beforehand
(DOSBox reads a host directory once). The session's C: drive holds the
program at its root and one folder per case; a batch file runs every case
from its folder with its keys redirected from a file, and writes the
program's standard output and its exit code (recovered through an
errorlevel ladder) next to the program. Nothing the program writes lands in
a case folder except its own work."""

import os
import shutil
import subprocess
import tempfile

DOS_EXE = os.path.abspath(os.environ.get("QTINIT_DOS") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "dos", "QTINIT.EXE"))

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
                 drive="c", root=None, stdin=None):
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
        self.output = None
        self.code = None


class Session:
    """One DOSBox start. parent: where the C: folder is made (e.g. on a small
    file system); xms_umb: upper memory on; mounts: more autoexec lines,
    e.g. an imgmount."""

    def __init__(self, parent=None, xms_umb=False, mounts=()):
        self.drive = tempfile.mkdtemp(prefix="qtinit-dosbox-", dir=parent)
        self.cases = []
        self.xms_umb = xms_umb
        self.mounts = list(mounts)
        shutil.copy(DOS_EXE, os.path.join(self.drive, "QTINIT.EXE"))

    def close(self):
        shutil.rmtree(self.drive, ignore_errors=True)

    # Files of the session itself at the drive's root (none ends in a data
    # extension, so a case run at the root leaves them alone).
    OWN = ("QTINIT.EXE", "RUNALL.BAT")

    def add(self, args=("/S",), keys=b"", at_root=False, **how):
        """A case in a folder of its own, or (at_root) at the drive's root,
        which then holds the session's own files too; how: Case's command,
        drive, root and stdin."""
        case = Case(self, len(self.cases) + 1, " ".join(args), keys, at_root, **how)
        self.cases.append(case)
        return case

    def run(self, timeout=120):
        lines = ["@echo off"]
        for case in self.cases:
            n = case.number
            with open(os.path.join(self.drive, f"K{n:03d}.KEY"), "wb") as f:
                f.write(case.keys)
            stdin = case.stdin or f"C:\\K{n:03d}.KEY"
            lines += [f"{case.drive}:", f"cd \\{case.folder}", "set RC=",
                      f"{case.command} {case.args} < {stdin} > C:\\O{n:03d}.OUT"]
            lines += [f"if errorlevel {level} set RC={level}" for level in range(256)]
            lines += [f"echo %RC%> C:\\R{n:03d}.RC", "c:", "cd \\"]
        with open(os.path.join(self.drive, "RUNALL.BAT"), "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")
        handle, config = tempfile.mkstemp(prefix="qtinit-dosbox-", suffix=".conf")
        with os.fdopen(handle, "w") as f:
            on = "true" if self.xms_umb else "false"
            f.write(CONFIG.format(drive=self.drive, xms=on, umb=on, mounts="\n".join(self.mounts)))
        env = dict(os.environ, TZ="UTC0", SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        try:
            subprocess.run(["timeout", "-k", "3", str(timeout), "dosbox", "-conf", config,
                            "-noconsole"], env=env, stdout=subprocess.DEVNULL,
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
