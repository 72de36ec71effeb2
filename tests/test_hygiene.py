"""The program's manners towards its terminal and its host: interrupts while
stdout is a full pipe nobody reads, stop and continue during a write to the
terminal that has to wait, a pass past the file-size limit, and names from
the BBS's files that hold control characters. Every blocked moment is held
open on purpose (a pipe never read, a terminal never drained until the
test says so), never found by looping.

The BBS trees are those of test_reliability (nodesim init) and test_export
(mkbbs).
"""
import os
import platform
import resource
import signal
import subprocess
import sys
import time

import pytest

import harness
from test_export import BANNER, GAMES, HEAD, entry, make_tree
from test_reliability import (Bbs, child_pid, end_of, env, fstexprt_names, strays, text,
                              wait_for)
from test_sharing import JOBSHELL

# The number of write(2) on the machines the tests run on.
WRITE_CALL = {"x86_64": 1, "aarch64": 64, "s390x": 4, "ppc64le": 4, "riscv64": 64}
INTERRUPTS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]


def blocked_writing_stdout(pid):
    """Whether the process waits inside a write(2) to its descriptor 1."""
    number = WRITE_CALL.get(platform.machine())
    if number is None:
        pytest.skip(f"the number of write(2) on {platform.machine()} is not known here")
    try:
        fields = open(f"/proc/{pid}/syscall").read().split()
    except OSError:
        return False
    return len(fields) > 1 and fields[0] == str(number) and int(fields[1], 16) == 1


def state(pid):
    """The process's state letter (T while stopped), None once it has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def echoes(b, names):
    (b.root / "ECHOES.LST").write_bytes(b"".join(n.encode() + b"\r\n" for n in names))


# --- interrupts while stdout blocks -------------------------------------------------------

# Where the pass is when its output fills the pipe: amid the echoes (a line
# for every unknown one), or after them, in the verbose report.
BLOCKED_AT = {
    "during the pass": ([], lambda always, never: [always] + ["NOSUCH"] * 4000),
    "in the report at the end": (["--verbose"], lambda always, never: [always] + [never] * 4000),
}


@pytest.mark.parametrize("sig", INTERRUPTS, ids=lambda s: s.name)
@pytest.mark.parametrize("where", list(BLOCKED_AT))
def test_first_interrupt_ends_a_pass_whose_stdout_nobody_reads(tmp_path, where, sig):
    options, names = BLOCKED_AT[where]
    b = Bbs(tmp_path)
    always, never = b.of_kind("always")[0], b.of_kind("never")[0]
    echoes(b, names(always, never))
    p = subprocess.Popen([str(harness.torvex_bin()), "EXPORT", *options], cwd=tmp_path,
                         env=env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: blocked_writing_stdout(p.pid), 30, "a write to the full pipe")
        p.send_signal(sig)
        # One signal, and the pipe still unread: the pass must end by itself.
        code = p.wait(timeout=2)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"one {sig.name} did not end the pass") from None
    finally:
        if p.poll() is None:
            p.kill()
        p.wait()
    err = text(p.stderr.read())
    p.stdout.close()
    p.stderr.close()
    assert code == 128 + sig, err
    assert "Runtime error" not in err
    assert fstexprt_names(tmp_path / "FSTEXPRT.BAT") == [always]
    assert strays(tmp_path) == []


# --- job control during a blocked write to the terminal ------------------------------------

def test_writes_to_the_terminal_survive_stop_and_continue(terminal, tmp_path):
    # The pty is not read, so the pass's lines fill it and its write waits;
    # each Ctrl-Z lands in that write, each fg must let it go on.
    b = Bbs(tmp_path)
    always = b.of_kind("always")[0]
    unknown = 3000
    echoes(b, [always] + ["NOSUCH"] * unknown)
    t = terminal(args=(str(JOBSHELL), str(harness.torvex_bin()), "EXPORT"),
                 binary=sys.executable, cwd=tmp_path)
    pid = child_pid(t.proc.pid)
    for cycle in range(3):
        wait_for(lambda: blocked_writing_stdout(pid) or state(pid) is None, 30,
                 f"a blocked write ({cycle})")
        t.send("\x1a")
        wait_for(lambda: state(pid) in ("T", None), 10, f"the stop ({cycle})")
        assert state(pid) == "T", f"ended at stop {cycle}: {t.stderr()}"
        t.signal(signal.SIGUSR1)  # fg
        wait_for(lambda: state(pid) != "T", 10, f"the continue ({cycle})")
    end = time.monotonic() + 60
    while t.proc.poll() is None and time.monotonic() < end:
        t.settle(0.2, timeout=1)  # the terminal is read again
    assert t.wait_exit(1) == 65, t.stderr()  # the NOSUCH lines are left out
    assert "Runtime error" not in t.stderr()
    # The terminal itself drops the output it holds at each Ctrl-Z (no
    # NOFLSH), so not every line arrives; the pass went on to its end.
    assert t.output.endswith(b".NOSUCH is not a valid subboard!\r\r\n\x1b[0m")
    assert fstexprt_names(tmp_path / "FSTEXPRT.BAT") == [always]


# --- the file-size limit ---------------------------------------------------------------------

def file_size_limit(nbytes):
    """preexec_fn: the limit, with SIGXFSZ as the shell leaves it (its
    default action kills a process that writes past the limit)."""
    def pre():
        resource.setrlimit(resource.RLIMIT_FSIZE, (nbytes, nbytes))
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    return pre


# (limit, the failing operation, what FSTEXPRT.BAT holds after)
PAST_THE_LIMIT = {
    "an entry": (40, "CopyExportEntry", HEAD),
    "the first lines": (10, "WriteFastExportBatch", b""),
}


@pytest.mark.parametrize("case", list(PAST_THE_LIMIT))
def test_pass_past_the_file_size_limit_ends_as_on_a_full_disk(tmp_path, case):
    limit, place, left = PAST_THE_LIMIT[case]
    tree = make_tree(tmp_path / "bbs", GAMES)
    r = subprocess.run([str(harness.torvex_bin()), "EXPORT"], cwd=tree, env=env(),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                       preexec_fn=file_size_limit(limit))
    lines = text(r.stderr).splitlines()
    assert r.returncode == 101, (r.returncode, lines)
    assert lines[-2] == f"Runtime error 101 at {place}."
    assert lines[-1].startswith("torvex: cannot write FSTEXPRT.BAT (")
    assert lines[-1].endswith("): File too large")
    # The exit handlers ran: the file is in place, nothing of the pass's left.
    assert (tree / "FSTEXPRT.BAT").read_bytes() == left
    assert strays(tree) == []


# --- control characters from files ---------------------------------------------------------

# ECHOES.LST's names, none of them a subboard, and how each is shown.
HOSTILE = [
    (b"\x1b]0;owned\x07", "?]0;owned?"),  # sets the window's title
    (b"\x1b[2J\x1b[H", "?[2J?[H"),  # clears the screen
    (b"TAB\tDEL\x7fNUL\x00", "TAB?DEL?NUL?"),
    (b"CR\rBS\x08", "CR?BS?"),
]
# A code-page byte in the C1 range (9Bh, a CSI when taken as one) is a
# letter: shown in the terminal's codeset, kept as it is in a log.
C1_NAME = b"CENT\x9b"
C1_SHOWN = {"latin-1": "CENT?", "utf-8": "CENT\u00a2", "log": "CENT\x9b"}
LOCALE = {"latin-1": "C", "utf-8": "C.UTF-8"}


def hostile_tree(tmp_path):
    tree = make_tree(tmp_path / "bbs", GAMES)
    (tree / "ECHOES.LST").write_bytes(b"".join(n + b"\r\n" for n, _ in HOSTILE) +
                                      C1_NAME + b"\r\nGAMES\r\n")
    return tree


def shown_names(where):
    return [s for _, s in HOSTILE] + [C1_SHOWN[where]]


@pytest.mark.parametrize("encoding", list(LOCALE))
def test_control_characters_from_files_never_reach_the_terminal(tmp_path, terminal,
                                                                  encoding):
    tree = hostile_tree(tmp_path)
    t = terminal(args=("EXPORT", "--verbose"), cwd=tree, encoding=encoding,
                 env=harness.base_env({"LC_ALL": LOCALE[encoding]}))
    assert t.wait_exit() == 65, t.stderr()  # the hostile names are left out
    # No sequence but the program's own: one clear, no title, no bell.
    assert t.output.count(b"\x1b[2J") == 1
    assert b"\x1b]" not in t.output and b"\x07" not in t.output
    assert t.screen.title == ""
    t.expect_line(1, 1, 15, BANNER)
    names = shown_names(encoding)
    rows = [t.row(r).rstrip() for r in range(3, 3 + len(names))]
    assert rows == [("Processing Conferences." if i == 0 else ".") +
                    f"{n} is not a valid subboard!" for i, n in enumerate(names)]
    report = [t.row(r).rstrip() for r in range(4 + len(names), 4 + 2 * len(names))]
    assert report == [f"{n}: not a valid subboard (no subboard of that name)" for n in names]
    assert (tree / "FSTEXPRT.BAT").read_bytes() == HEAD + entry("GAMES", "C:\\MAIL\\GAMES")


def test_control_characters_from_files_never_reach_a_log(tmp_path):
    tree = hostile_tree(tmp_path)
    # SLEXPORT.BAT's entry carries one too: the dry run shows the batch file
    # a pass would write with it masked; the pass writes the file's bytes.
    slexport = tree / "SLEXPORT.BAT"
    slexport.write_bytes(slexport.read_bytes().replace(b"C:\\MAIL\\GAMES",
                                                       b"C:\\MAIL\\GAMES\x1b[2J"))
    r = subprocess.run([str(harness.torvex_bin()), "EXPORT", "--verbose", "--dry-run"],
                       cwd=tree, env=env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60)
    assert r.returncode == 65, text(r.stderr)  # as the pass: the hostile names are left out
    names = shown_names("log")
    lines = text(r.stdout).split("\n")
    first = lines.index("Processing Conferences." + names[0] + " is not a valid subboard!")
    assert lines[first + 1:first + len(names)] == [f".{n} is not a valid subboard!"
                                                   for n in names[1:]]
    assert lines[first + len(names)] == "."
    assert lines[first + len(names) + 1:first + 2 * len(names) + 1] == [
        f"{n}: not a valid subboard (no subboard of that name)" for n in names]
    would = entry("GAMES", "C:\\MAIL\\GAMES")
    assert r.stdout.endswith(HEAD + would.replace(b"GAMES\r\ncls", b"GAMES?[2J\r\ncls"))
    assert all(c not in r.stdout for c in (b"\x1b", b"\x07", b"\x00", b"\x7f"))
    assert b"\r" not in r.stdout.replace(b"\r\n", b"")
    # The pass itself copies the entry as SLEXPORT.BAT holds it.
    p = subprocess.run([str(harness.torvex_bin()), "EXPORT"], cwd=tree, env=env(),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    assert p.returncode == 65, text(p.stderr)
    assert (tree / "FSTEXPRT.BAT").read_bytes() == HEAD + would.replace(
        b"GAMES\r\ncls", b"GAMES\x1b[2J\r\ncls")
