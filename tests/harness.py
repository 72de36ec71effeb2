"""Drives the torvex binary end to end.

Terminal runs: `Terminal` starts the program in an 80 x 25 pseudo-terminal
(the pty is its controlling terminal, so Ctrl-C works as on a console), feeds
everything it writes through the pyte terminal emulator, and offers the
screen back row by row with the DOS colour of every cell. Its stderr is kept
apart, so fatal reports can be checked on their own.

Piped runs: `run_piped` starts it with answers on a pipe and output to a
pipe (no terminal at all), as a batch job or another program would.

    with Terminal(cwd=tmp_path) as t:
        t.wait_for("Please press Enter to continue...")
        t.enter()
        t.wait_for("Selection (0 to quit):")
        assert t.row(13).strip() == "Selection (0 to quit):"
        assert t.color_at(23, 13) == 13
        t.enter("0")
        assert t.wait_exit() == 0

Positions are (column, row) counted from 1, as the program counts them.
"""
import codecs
import fcntl
import os
import pathlib
import re
import select
import struct
import subprocess
import termios
import time

import pyte

ROOT = pathlib.Path(__file__).resolve().parent.parent
COLS, ROWS = 80, 25
DEFAULT_TIMEOUT = 10.0

# pyte's colour names for SGR 30-37 / 90-97, in SGR order, and the DOS colour
# each one shows: the normal row gives 0-7, the bright row 8-15.
_SGR_NAMES = ["black", "red", "green", "brown", "blue", "magenta", "cyan", "white"]
_DOS_OF_SGR = [0, 4, 2, 6, 1, 5, 3, 7]  # SGR 30+i -> DOS colour


def torvex_bin():
    """The binary under test: $TORVEX_BIN, else build/torvex."""
    path = pathlib.Path(os.environ.get("TORVEX_BIN", ROOT / "build" / "torvex"))
    if not path.is_file():
        raise FileNotFoundError(f"torvex binary not found at {path} (set TORVEX_BIN)")
    return path.resolve()


def base_env(extra=None):
    """A small, predictable environment: a colour terminal, no NO_COLOR, no
    drive mappings inherited from the caller; `extra` adds or (with None)
    removes variables."""
    env = {k: v for k, v in os.environ.items()
           if k in ("PATH", "HOME", "LANG", "LC_ALL", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                    "LSAN_OPTIONS", "TORVEX_TOOLS")}
    env["TERM"] = "xterm"
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


class _DosScreen(pyte.Screen):
    """pyte keeps the colour name of SGR 90-97 but not that they are the
    bright colours; the program never uses bold, so the bold flag of a cell
    is made to mean "bright foreground" here."""

    def select_graphic_rendition(self, *attrs):
        super().select_graphic_rendition(*attrs)
        bright = self.cursor.attrs.bold
        for a in attrs or (0,):
            if a == 0 or 30 <= a <= 37 or a == 39:
                bright = False
            elif 90 <= a <= 97:
                bright = True
        self.cursor.attrs = self.cursor.attrs._replace(bold=bright)


def dos_color(char):
    """The DOS colour number of a pyte cell, or None for the terminal's own
    default colour (before any colour was set, or after SGR 0)."""
    if char.fg not in _SGR_NAMES:
        return None
    return _DOS_OF_SGR[_SGR_NAMES.index(char.fg)] + (8 if char.bold else 0)


class Terminal:
    """One run of torvex in a pseudo-terminal of 80 x 25."""

    def __init__(self, args=(), cwd=None, env=None, binary=None, cols=COLS, rows=ROWS,
                 encoding="latin-1"):
        """`encoding` is how the terminal decodes what the program writes:
        "utf-8" for a run in a UTF-8 locale."""
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.screen = _DosScreen(cols, rows)
        self.stream = pyte.Stream(self.screen)
        self.output = b""  # every byte the program wrote to the terminal
        self._decoder = codecs.getincrementaldecoder(encoding)(errors="replace")
        self._stderr = b""
        slave = self.slave

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(
            [str(binary or torvex_bin()), *args], cwd=cwd,
            env=base_env() if env is None else env,
            stdin=slave, stdout=slave, stderr=subprocess.PIPE,
            preexec_fn=controlling_terminal, close_fds=True)
        os.set_blocking(self.master, False)
        os.set_blocking(self.proc.stderr.fileno(), False)

    # --- lifetime ---

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._drain(0)
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass
        self.proc.stderr.close()

    # --- input ---

    def send(self, data):
        """Sends keys as they are: str (latin-1) or bytes."""
        if isinstance(data, str):
            data = data.encode("latin-1")
        os.write(self.master, data)

    def enter(self, text=""):
        """Types a line and Enter."""
        self.send(text + "\r")

    def interrupt(self):
        """Ctrl-C at the keyboard."""
        self.send("\x03")

    def signal(self, sig):
        self.proc.send_signal(sig)

    # --- output ---

    def _drain(self, timeout):
        """Reads what the program wrote, waiting up to timeout for the first
        bytes. True when anything came."""
        got = False
        fds = [self.master, self.proc.stderr.fileno()]
        end = time.monotonic() + timeout
        while True:
            left = max(0.0, end - time.monotonic())
            ready, _, _ = select.select(fds, [], [], left if not got else 0)
            if not ready:
                return got
            for fd in ready:
                try:
                    data = os.read(fd, 65536)
                except (BlockingIOError, OSError):
                    data = b""
                if not data:
                    fds.remove(fd)
                    continue
                got = True
                if fd == self.master:
                    self.output += data
                    self.stream.feed(self._decoder.decode(data))
                else:
                    self._stderr += data
            if not fds:
                return got

    def text(self):
        return "\n".join(self.screen.display)

    def dump(self):
        return "\n".join(f"{i + 1:2}|{line}" for i, line in enumerate(self.screen.display))

    def wait_for(self, text, timeout=DEFAULT_TIMEOUT):
        """Waits until the text is on the screen; fails with the screen shown."""
        end = time.monotonic() + timeout
        while text not in self.text():
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{text!r} did not appear on the screen:\n{self.dump()}")
            if not self._drain(min(left, 0.1)) and self.proc.poll() is not None:
                self._drain(0)
                if text not in self.text():
                    raise AssertionError(
                        f"torvex ended ({self.proc.returncode}) before {text!r} "
                        f"appeared:\n{self.dump()}\nstderr: {self.stderr()}")

    def settle(self, quiet=0.2, timeout=DEFAULT_TIMEOUT):
        """Reads until the program has written nothing for `quiet` seconds."""
        end = time.monotonic() + timeout
        while self._drain(quiet) and time.monotonic() < end:
            pass

    def row(self, row):
        """The row's 80 characters (row counted from 1)."""
        return self.screen.display[row - 1]

    def text_at(self, col, row, length):
        return self.row(row)[col - 1:col - 1 + length]

    def color_at(self, col, row):
        """The DOS colour of the cell, None for the terminal's default."""
        return dos_color(self.screen.buffer[row - 1][col - 1])

    def cursor(self):
        """The cursor as (column, row), counted from 1."""
        return self.screen.cursor.x + 1, self.screen.cursor.y + 1

    def cursor_color(self):
        """The DOS colour that text written now would take, None for the
        terminal's default."""
        return dos_color(self.screen.cursor.attrs)

    def expect_line(self, col, row, color, text):
        """The text starts at (col, row) in the colour, with nothing before it."""
        line = self.row(row)
        assert line[:col - 1].strip() == "", f"row {row} before column {col}: {line!r}"
        assert line[col - 1:col - 1 + len(text)] == text, f"row {row}: {line!r}"
        colors = {self.color_at(col + i, row) for i in range(len(text)) if text[i] != " "}
        assert colors == {color}, f"row {row} {text!r}: colours {colors}, wanted {color}"

    # --- the end ---

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the program to end; returns its exit code (128 + n for
        an exit through a signal handler, -n when killed by signal n)."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"torvex did not end:\n{self.dump()}") from None
        self._drain(0.05)
        return code

    def stderr(self):
        self._drain(0)
        return self._stderr.decode("latin-1")

    def terminal_mode(self):
        """The pty's local mode flags now (after the end: what was left)."""
        return termios.tcgetattr(self.slave)[3]

    def canonical(self):
        """True when the pty is in line mode with echo, as a shell expects."""
        lflag = self.terminal_mode()
        return bool(lflag & termios.ICANON) and bool(lflag & termios.ECHO)


def run_piped(answers, args=(), cwd=None, env=None, binary=None, timeout=30):
    """Runs torvex with answers on a pipe (a list of lines, or bytes as they
    are) and no terminal anywhere. Returns the CompletedProcess with stdout
    and stderr as bytes."""
    data = answers if isinstance(answers, bytes) else "".join(
        a + "\n" for a in answers).encode("latin-1")
    return subprocess.run([str(binary or torvex_bin()), *args], cwd=cwd, input=data,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=base_env() if env is None else env, timeout=timeout)


# The line a pass that ran to its end writes last on stderr when its output
# is not all on a terminal: local time, counts, FSTEXPRT.BAT, seconds.
PASS_END = re.compile(
    r"torvex: (?P<time>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d) "
    r"(?P<kind>pass|dry run) ended: (?P<counts>\d+ echoe?s?(, \d+ [a-zA-Z. ]+)*); "
    r"FSTEXPRT\.BAT (?P<bat>put|would be put) in place; (?P<secs>\d+\.\d\d) s")


def split_pass_end(stderr):
    """stderr (bytes or str) without its closing pass line, and that line's
    match (None when there is none). The line must be the last one."""
    text = stderr.decode("latin-1") if isinstance(stderr, bytes) else stderr
    lines = text.split("\n")
    if len(lines) >= 2 and lines[-1] == "":
        m = PASS_END.fullmatch(lines[-2])
        if m:
            rest = "\n".join(lines[:-2]) + ("\n" if len(lines) > 2 else "")
            return (rest.encode("latin-1") if isinstance(stderr, bytes) else rest), m
    return stderr, None


def without_pass_end(stderr):
    """stderr less its closing pass line, which must be there."""
    rest, m = split_pass_end(stderr)
    assert m is not None, f"no closing pass line in {stderr!r}"
    return rest


__all__ = ["Terminal", "run_piped", "torvex_bin", "base_env", "dos_color", "COLS", "ROWS",
           "PASS_END", "split_pass_end", "without_pass_end"]
