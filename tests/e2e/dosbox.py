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
xms=false
ems=false
umb=false
[cpu]
cycles=max
[autoexec]
mount c "{drive}"
c:
call \\RUNALL.BAT
exit
"""


class Case:
    """One run: the host folder to fill (self.dir) before the session,
    the command-line words and the keys; afterwards the output bytes, the
    exit code and the folder as the program left it."""

    def __init__(self, session, number, args, keys, at_root=False):
        self.number = number
        self.folder = "" if at_root else f"CASE{number:03d}"
        self.dir = os.path.join(session.drive, self.folder) if self.folder else session.drive
        if self.folder:
            os.mkdir(self.dir)
        self.args = args
        self.keys = keys
        self.output = None
        self.code = None


class Session:
    def __init__(self):
        self.drive = tempfile.mkdtemp(prefix="qtinit-dosbox-")
        self.cases = []
        shutil.copy(DOS_EXE, os.path.join(self.drive, "QTINIT.EXE"))

    def close(self):
        shutil.rmtree(self.drive, ignore_errors=True)

    # Files of the session itself at the drive's root (none ends in a data
    # extension, so a case run at the root leaves them alone).
    OWN = ("QTINIT.EXE", "RUNALL.BAT")

    def add(self, args=("/S",), keys=b"", at_root=False):
        """A case in a folder of its own, or (at_root) at the drive's root,
        which then holds the session's own files too."""
        case = Case(self, len(self.cases) + 1, " ".join(args), keys, at_root)
        self.cases.append(case)
        return case

    def run(self, timeout=120):
        lines = ["@echo off"]
        for case in self.cases:
            n = case.number
            with open(os.path.join(self.drive, f"K{n:03d}.KEY"), "wb") as f:
                f.write(case.keys)
            lines += ["c:", f"cd \\{case.folder}", "set RC=",
                      f"\\QTINIT.EXE {case.args} < \\K{n:03d}.KEY > \\O{n:03d}.OUT"]
            lines += [f"if errorlevel {level} set RC={level}" for level in range(256)]
            lines += [f"echo %RC%> \\R{n:03d}.RC", "c:", "cd \\"]
        with open(os.path.join(self.drive, "RUNALL.BAT"), "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")
        config = os.path.join(self.drive, "..", os.path.basename(self.drive) + ".conf")
        with open(config, "w") as f:
            f.write(CONFIG.format(drive=self.drive))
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
