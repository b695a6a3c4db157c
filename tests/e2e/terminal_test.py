"""The utility in a real terminal (tmux): the banner on a cleared screen,
keys at the question without echo, arrow and function keys passed over,
the terminal's settings given back on every way out: an answer, Escape, a
Ctrl-C typed as a key, the end of input, and SIGTERM, SIGINT or SIGHUP
while the question waits; and the shell's prompt on a line of its own
after every run that ends by itself."""

import array
import fcntl
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest

import harness
from harness import BANNER, COMPLETED, QUIET_START, stop

harness.require_tool("tmux", "tmux")

COLUMNS, ROWS = 80, 25
DEADLINE = 10.0  # seconds; every wait polls and returns as soon as it can
QUESTION = "  Proceed with the initialization  Y/N?"

# Runs the utility between two snapshots of the terminal's settings and
# keeps its exit status; the files appear only when complete. Standard
# error goes to a file, so the shell's own notes ("Terminated") stay off the
# screen (the utility writes nothing there).
SCRIPT = """\
exec 2>>{state}/errors
cd {inst}
stty -g > {state}/before.tmp && mv {state}/before.tmp {state}/before
echo $$ > {state}/shell.tmp && mv {state}/shell.tmp {state}/shell
if [ -n "${{INPUT:-}}" ]; then {qtinit} "$@" < "$INPUT"; else {qtinit} "$@"; fi
echo $? > {state}/rc.tmp
stty -g > {state}/after.tmp
mv {state}/after.tmp {state}/after
mv {state}/rc.tmp {state}/rc
"""


def screen_rows(text):
    """The screen rows that console text fills, written from the top left
    of a cleared screen."""
    return text.split("\n")


def utility_children_of(pid):
    """The processes of the utility whose parent is pid."""
    program = os.path.realpath(harness.QTINIT)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) != pid:
            continue
        try:
            if os.readlink(f"/proc/{entry}/exe") == program:
                found.append(int(entry))
        except OSError:
            continue
    return found


class Terminal:
    """A detached tmux server of its own, with one pane running a shell."""

    def __init__(self, case):
        self.case = case
        self.base = tempfile.mkdtemp(prefix="qtinit-tty-")
        case.addCleanup(self.remove_files)
        self.inst = os.path.join(self.base, "inst")
        self.state = os.path.join(self.base, "state")
        os.mkdir(self.inst)
        os.mkdir(self.state)
        self.socket = os.path.join(self.base, "tmux.sock")
        self.script = os.path.join(self.state, "run.sh")
        with open(self.script, "w") as f:
            f.write(SCRIPT.format(inst=shlex.quote(self.inst), state=shlex.quote(self.state),
                                  qtinit=shlex.quote(harness.QTINIT)))
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", str(COLUMNS), "-y", str(ROWS),
                  "-c", self.inst, "env PS1='$ ' ENV= sh")
        case.addCleanup(self.tmux, "kill-server", check=False)
        self.tty = self.tmux("display-message", "-p", "#{pane_tty}").strip()

    def remove_files(self):
        """After the server is gone: waits briefly for the script's shell
        to end (it may still be writing its files), then removes them."""
        shell = self.state_file("shell")
        deadline = time.monotonic() + DEADLINE
        while shell and os.path.exists(f"/proc/{shell.strip()}") and time.monotonic() < deadline:
            time.sleep(0.02)
        shutil.rmtree(self.base, ignore_errors=True)

    def tmux(self, *args, check=True):
        # tmux starts the pane's command with $SHELL, else the login shell,
        # which for a system user such as nobody is nologin
        proc = subprocess.run(["tmux", "-S", self.socket, *args], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=DEADLINE,
                              env=dict(os.environ, SHELL="/bin/sh"))
        if check and proc.returncode != 0:
            raise AssertionError(f"tmux {args}: {proc.stderr.decode(errors='replace')}")
        return proc.stdout.decode(errors="replace")

    def keys(self, *names):
        self.tmux("send-keys", "-t", "0", *names)

    def type_line(self, line):
        self.tmux("send-keys", "-t", "0", "-l", line)
        self.keys("Enter")

    def screen(self):
        rows = self.tmux("capture-pane", "-p", "-t", "0").split("\n")
        rows = [row.rstrip() for row in rows[:ROWS]]
        return rows + [""] * (ROWS - len(rows))

    def cursor(self):
        x, y = self.tmux("display-message", "-p", "-t", "0", "#{cursor_x} #{cursor_y}").split()
        return int(x), int(y)

    def local_modes(self):
        fd = os.open(self.tty, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            return termios.tcgetattr(fd)[3]
        finally:
            os.close(fd)

    def state_file(self, name):
        path = os.path.join(self.state, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()

    def wait(self, condition, what):
        deadline = time.monotonic() + DEADLINE
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() > deadline:
                self.case.fail(f"timed out waiting for {what}; screen:\n" + "\n".join(self.screen()))
            time.sleep(0.02)

    def start(self, *args, running=True, stdin=None):
        """Runs the utility with args (standard input from the file stdin,
        or the terminal); with running, waits for its process and gives its
        id."""
        self.wait(lambda: self.screen()[0].startswith("$"), "the shell's prompt")
        words = ["sh", shlex.quote(self.script), *map(shlex.quote, args)]
        if stdin is not None:
            words.insert(0, "INPUT=" + shlex.quote(stdin))
        self.type_line(" ".join(words))
        shell = int(self.wait(lambda: self.state_file("shell"), "the script").strip())
        if not running:
            return None
        pids = self.wait(lambda: utility_children_of(shell), "the utility's process")
        return pids[0]

    def wait_for_question(self):
        banner = screen_rows(BANNER)
        self.wait(lambda: self.screen()[:len(banner)] == banner, "the banner and question")
        raw = termios.ICANON | termios.ECHO | termios.ISIG
        self.wait(lambda: self.local_modes() & raw == 0, "raw mode at the question")
        self.case.assertEqual((len(QUESTION), len(banner) - 1), self.cursor(),
                              "the cursor waits right behind the question")

    def pending_input(self):
        fd = os.open(self.tty, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            count = array.array("i", [0])
            fcntl.ioctl(fd, termios.FIONREAD, count)
            return count[0]
        finally:
            os.close(fd)

    def finish(self):
        """Waits for the run's end; gives (exit status, settings before,
        settings after)."""
        rc = self.wait(lambda: self.state_file("rc"), "the exit status")
        shell_notes = {"", "Terminated", "Hangup", "Interrupt"}
        errors = [line for line in (self.state_file("errors") or "").split("\n")
                  if line not in shell_notes]
        if errors:
            print("standard error of the run:", *errors, sep="\n")
        return int(rc), self.state_file("before"), self.state_file("after")


class TerminalTest(unittest.TestCase):

    def new_terminal(self):
        term = Terminal(self)
        harness.installation(term.inst)
        return term

    def assertScreenStartsWith(self, term, text):
        """The screen shows text from the top left; the shell's prompt may
        follow on the last row the text reached."""
        expected = screen_rows(text)
        rows = term.screen()
        self.assertEqual(expected[:-1], rows[:len(expected) - 1], "screen")
        self.assertTrue(rows[len(expected) - 1].startswith(expected[-1]),
                        f"row {len(expected) - 1}: {rows[len(expected) - 1]!r}")
        self.assertEqual([""] * (ROWS - len(expected)), rows[len(expected):], "nothing below")

    def assertScreenEndsRun(self, term, text):
        """The screen shows text from the top left, and the shell's prompt
        starts the row after the text's last line: a line the text left
        open was ended when the run ended."""
        expected = screen_rows(text if text.endswith("\n") else text + "\n")
        last = len(expected) - 1
        term.wait(lambda: term.screen()[last].startswith("$"),
                  f"the shell's prompt at the start of row {last}")
        rows = term.screen()
        self.assertEqual(expected[:-1], rows[:last], "screen")
        self.assertEqual("$", rows[last], "the prompt alone on its row")
        self.assertEqual([""] * (ROWS - last - 1), rows[last + 1:], "nothing below")

    def assertRestored(self, before, after):
        self.assertIsNotNone(before)
        self.assertEqual(before, after, "terminal settings restored")

    def test_ignored_keys_then_an_answer(self):
        """Arrows, function keys, Home, Alt keys, Ctrl-Z, Ctrl-backslash,
        Enter and other letters change nothing on the screen; the answer
        decides."""
        ignored = ["Up", "Down", "Left", "Right", "F1", "F5", "F12", "Home", "End", "PageUp",
                   "Insert", "Delete", "M-y", "M-n", "C-z", "C-\\", "Enter", "Space", "Tab",
                   "BSpace", "a", "Q", "7"]
        for answer, text, code in [("y", BANNER + "\n\n" + COMPLETED, 0),
                                   ("N", BANNER + "\n\n" + stop(0), 255)]:
            with self.subTest(answer=answer):
                term = self.new_terminal()
                pid = term.start()
                term.wait_for_question()
                asked = term.screen()
                for key in ignored:
                    term.keys(key)
                term.wait(lambda: term.pending_input() == 0, "the keys to be read")
                self.assertEqual(asked, term.screen(), "nothing echoed")
                self.assertEqual((len(QUESTION), len(screen_rows(BANNER)) - 1), term.cursor())
                self.assertTrue(os.path.exists(f"/proc/{pid}"), "still waiting")
                self.assertIsNone(term.state_file("rc"), "still waiting")
                term.keys(answer)
                rc, before, after = term.finish()
                self.assertEqual(code, rc)
                self.assertRestored(before, after)
                self.assertScreenEndsRun(term, text)
                names = set(os.listdir(term.inst))
                if code == 0:
                    self.assertNotIn("install.exe", names)
                    self.assertIn("BOOKS", names)
                else:
                    self.assertEqual({"quill.exe", "install.exe", "setup.dat"}, names)

    def test_escape_and_ctrl_c_exit_1(self):
        for key in ["Escape", "C-c"]:
            with self.subTest(key=key):
                term = self.new_terminal()
                term.start()
                term.wait_for_question()
                term.keys(key)
                rc, before, after = term.finish()
                self.assertEqual(1, rc)
                self.assertRestored(before, after)
                self.assertScreenEndsRun(term, BANNER)
                self.assertEqual({"quill.exe", "install.exe", "setup.dat"},
                                 set(os.listdir(term.inst)))

    def test_escape_after_sequences(self):
        """An arrow key right before a lone Escape does not swallow it."""
        term = self.new_terminal()
        term.start()
        term.wait_for_question()
        term.keys("Up", "F5", "M-x")
        term.wait(lambda: term.pending_input() == 0, "the keys to be read")
        term.keys("Escape")
        rc, before, after = term.finish()
        self.assertEqual(1, rc)
        self.assertRestored(before, after)

    def test_signal_at_the_question(self):
        """The shell sees the signal itself; the terminal is given back and
        nothing more is printed."""
        for signum in [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]:
            with self.subTest(signal=signum.name):
                term = self.new_terminal()
                pid = term.start()
                term.wait_for_question()
                os.kill(pid, signum)
                rc, before, after = term.finish()
                self.assertEqual(128 + signum, rc)
                self.assertRestored(before, after)
                self.assertScreenStartsWith(term, BANNER)
                self.assertEqual({"quill.exe", "install.exe", "setup.dat"},
                                 set(os.listdir(term.inst)))

    def test_quiet_run_clears_the_screen(self):
        term = self.new_terminal()
        term.start("/S", running=False)
        rc, before, after = term.finish()
        self.assertEqual(0, rc)
        self.assertRestored(before, after)
        self.assertScreenEndsRun(term, QUIET_START + "\n\n")

    def test_outside_the_installation_directory(self):
        term = Terminal(self)
        term.start(running=False)
        rc, before, after = term.finish()
        self.assertEqual(255, rc)
        self.assertRestored(before, after)
        self.assertScreenEndsRun(term, stop(7))

    def test_end_of_input_at_the_question(self):
        """Input from an empty file, output on the terminal: the answer is
        N, and the stop's last line is ended."""
        term = self.new_terminal()
        term.start(running=False, stdin=os.devnull)
        rc, before, after = term.finish()
        self.assertEqual(255, rc)
        self.assertRestored(before, after)
        self.assertScreenEndsRun(term, BANNER + "\n\n" + stop(0))
        self.assertEqual({"quill.exe", "install.exe", "setup.dat"}, set(os.listdir(term.inst)))


if __name__ == "__main__":
    unittest.main()
