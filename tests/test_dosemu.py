"""The program beside nodes that run under dosemu2, whose every DOS read and
write of a file is a blocking flock(LOCK_EX), a region test (F_OFD_GETLK),
the transfer and LOCK_UN, and whose DOS region locks are OFD locks: played
by tests/tools/dosnode, which can pause inside its flock. No lock of the
program's may hold such a node past one transfer, no read may see a node's
write half done, and no user who can only read the BBS directory may stop
a pass or a menu run. Every race is held open by the node's pause or hold.

The trees are those of test_reliability (nodesim init).
"""
import fcntl
import os
import pathlib
import re
import select
import shutil
import stat
import subprocess
import tempfile
import time

import pytest

import harness
from test_reliability import (HDR_FIRST, LEFT_OUT, REC_MARK, SL2_FIRST, SL2_RECORD, Bbs, end_of,
                              env, export, lockhold, scratch_in_use, start_export, text, tool,
                              wait_for)

GUARD = "FSTEXPRT.LCK"
# A DOS program's lock of a whole file: from 0, the longest DOS length.
WHOLE = "0 4294967295"
# How long a held node keeps the program waiting before it lets go; the
# program is known to be waiting when it has not ended by then (it ends
# well within it when nothing holds it).
HELD = 1.5
# A hold long enough for the program to say it is waiting (after 5 s).
LONG_HOLD = 6.5


class Node:
    """tests/tools/dosnode on a file: ask(command) gives its answer, or
    fails when none comes within the timeout (a node blocked in its flock)."""

    def __init__(self, path, read_only=False):
        self.p = subprocess.Popen([tool("dosnode"), str(path), *(["ro"] if read_only else [])],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)

    def send(self, command):
        self.p.stdin.write(command.encode() + b"\n")

    def answer(self, timeout=2.0):
        line = b""
        end = time.monotonic() + timeout
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self.p.stdout], [], [], max(0, end - time.monotonic()))
            if not ready:
                raise AssertionError(f"the node gave no answer within {timeout} s")
            line += self.p.stdout.read(1)
        return line.decode().strip()

    def ask(self, command, timeout=2.0):
        self.send(command)
        return self.answer(timeout)

    def close(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            try:
                self.p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def fd_open_on(pid, path):
    try:
        return any(os.readlink(fd) == str(path) for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir())
    except OSError:
        return False


def menu(cwd, answers=None):
    """The menu on a pipe; answers (lines) written at once when given."""
    p = subprocess.Popen([str(harness.torvex_bin())], cwd=cwd, env=env(),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if answers is not None:
        feed(p, "".join(a + "\n" for a in answers).encode())
    return p


def feed(p, data):
    """The rest of the answers, then the end of input."""
    p.stdin.write(data)
    p.stdin.close()
    p.stdin = None  # nothing more for communicate to flush


def import_answers(echo):
    return ["", "1", "1", "0", echo, "C:\\MAIL\\" + echo, "0"]


def entry(echo):
    return f"Echo PROCESSING ----- {echo}\r\n".encode()


# --- the menu never holds a node ------------------------------------------------------

# What the node does while a menu dialog has ECHOES.LST open and waits for
# the operator: (command, answer, command that undoes it or None)
NODE_BESIDE_DIALOG = {
    "read": ("read 0 5", "read 47414d4553", None),
    "write in place": ("write 0 47414d4553", "wrote 5", None),
    "region lock": ("lock 0 5", "locked", "unlock 0 5"),
    "long transfer": ("hold", "held", "release"),
}


@pytest.mark.parametrize("case", list(NODE_BESIDE_DIALOG))
def test_a_node_is_never_held_by_a_waiting_dialog(tmp_path, case):
    command, answer, undo = NODE_BESIDE_DIALOG[case]
    (tmp_path / "ECHOES.LST").write_bytes(b"GAMES\r\n")
    m = menu(tmp_path)
    m.stdin.write(b"\n3\n")  # the combined dialog, at its first question
    m.stdin.flush()
    wait_for(lambda: fd_open_on(m.pid, tmp_path / "ECHOES.LST"), 10, "the dialog's ECHOES.LST")
    time.sleep(0.2)
    node = Node(tmp_path / "ECHOES.LST")
    try:
        assert node.ask(command) == answer
        if undo:
            node.ask(undo)
        feed(m, b"1\n0\nNEWS\nC:\\MAIL\\NEWS\n0\n")
        code, out, err = end_of(m, timeout=15)
    finally:
        node.close()
    assert code == 0, err
    assert (tmp_path / "ECHOES.LST").read_bytes() == b"GAMES\r\nNEWS\r\n"


# --- the menu waits for a node -------------------------------------------------------

# A node that holds SLIMPORT.BAT as the menu appends: (open read only,
# what it takes, its answer, what lets go)
NODE_HOLDS_BATCH = {
    "inside its flock": (False, "hold", "held", "release"),
    "whole-file region lock": (False, f"lock {WHOLE}", "locked", f"unlock {WHOLE}"),
    "read lock of a read-only handle": (True, f"lock {WHOLE}", "locked", f"unlock {WHOLE}"),
}


@pytest.mark.parametrize("case", list(NODE_HOLDS_BATCH))
def test_the_menu_waits_for_a_node_then_appends(tmp_path, case):
    read_only, take, taken, let_go = NODE_HOLDS_BATCH[case]
    batch = tmp_path / "SLIMPORT.BAT"
    batch.write_bytes(b"@echo off\r\n")
    node = Node(batch, read_only)
    try:
        assert node.ask(take) == taken
        m = menu(tmp_path, import_answers("GAMES"))
        time.sleep(HELD)
        assert m.poll() is None, text(m.stderr.read())
        assert batch.read_bytes() == b"@echo off\r\n"
        node.ask(let_go)
        code, out, err = end_of(m, timeout=15)
    finally:
        node.close()
    assert code == 0, err
    data = batch.read_bytes()
    assert data.startswith(b"@echo off\r\n") and data.count(entry("GAMES")) == 1, data


# --- a pass beside a node --------------------------------------------------------------

def always_in_order(b):
    order = (b.root / "ECHOES.LST").read_text().split()
    return [n for n in order if b.kinds.get(n) == "always"]


# What a node does to the first "always" board's .HDR while the pass runs:
# (what it does, its answer, how long it holds, what lets go, its answer,
# whether message 1 is exported after it, what the wait note says holds it
# when the hold lasts past 5 s)
NODE_HOLDS_HDR = {
    # Message 1's ExportMark and the byte after it, written in two halves.
    "write paused half done": (f"write {HDR_FIRST + REC_MARK} 0100 pause", "paused", HELD,
                               "go", "wrote 2", True, None),
    "inside its flock, past 5 s": ("hold", "held", LONG_HOLD, "release", "released", False,
                                   "a flock of process {pid} \\(dosnode\\)"),
    "whole-file region lock, past 5 s": (
        f"lock {WHOLE}", "locked", LONG_HOLD, f"unlock {WHOLE}", "unlocked", False,
        "a region lock over bytes 0-4294967294 of process {pid} \\(dosnode\\)"),
}


@pytest.mark.parametrize("case", list(NODE_HOLDS_HDR))
def test_a_pass_waits_for_a_node_and_reads_whole_records(tmp_path, case):
    take, taken, hold, let_go, done, exported, holder = NODE_HOLDS_HDR[case]
    b = Bbs(tmp_path)
    board = always_in_order(b)[0]
    hdr = b.hdr(board)
    data = bytearray(hdr.read_bytes())
    assert data[HDR_FIRST + REC_MARK] == 0
    # The byte after the mark is written as it is: only the mark changes.
    take = take.replace("0100", "01" + f"{data[HDR_FIRST + REC_MARK + 1]:02x}")
    node = Node(hdr)
    try:
        assert node.ask(take) == taken
        p = start_export(tmp_path)
        time.sleep(hold)
        assert p.poll() is None, text(p.stderr.read())
        assert not (tmp_path / "FSTEXPRT.BAT").exists()
        assert node.ask(let_go) == done
        code, out, err = end_of(p, timeout=30)
    finally:
        node.close()
    assert code == LEFT_OUT, err
    expected = [n for n in always_in_order(b) if not (exported and n == board)]
    assert b.fstexprt_names() == expected
    said = [line for line in err.splitlines() if "wait" in line]
    shown = f"MSGS\\{board}.HDR"
    if hold > 5:
        # Said once, with the file, its host path and who holds it.
        assert len(said) == 2, err
        assert re.fullmatch(rf"torvex: waiting for {re.escape(shown)} \({re.escape(str(hdr))}\): "
                            "held by " + holder.format(pid=node.p.pid), said[0]), err
        assert re.fullmatch(rf"torvex: the wait for {re.escape(shown)} ended after [67] s: "
                            r"the lock was let go", said[1]), err
    else:
        assert said == [], err


# --- the one-pass guard ------------------------------------------------------------------

def flock_held(path, flags):
    """A read-only descriptor of path (a directory too) holding a flock."""
    fd = os.open(path, os.O_RDONLY)
    fcntl.flock(fd, flags | fcntl.LOCK_NB)
    return fd


# A user who can only read the directory holds a flock: (on what, how,
# which run) and the run must go on as if it were not there.
READER_FLOCKS = {
    "exclusive on the directory, a pass": (".", fcntl.LOCK_EX, "pass"),
    "exclusive on ECHOES.LST, a pass": ("ECHOES.LST", fcntl.LOCK_EX, "pass"),
    "shared on ECHOES.LST, a menu run": ("ECHOES.LST", fcntl.LOCK_SH, "menu"),
}


@pytest.mark.parametrize("case", list(READER_FLOCKS))
def test_a_readers_flock_stops_no_run(tmp_path, case):
    what, how, run = READER_FLOCKS[case]
    b = Bbs(tmp_path)
    echoes = (tmp_path / "ECHOES.LST").read_bytes()
    fd = flock_held(tmp_path / what, how)
    try:
        if run == "pass":
            r = export(tmp_path, timeout=30)
        else:
            r = harness.run_piped(["", "3", "1", "0", "NEWS", "C:\\MAIL\\NEWS", "0"],
                                  cwd=tmp_path, env=env(), timeout=15)
    finally:
        os.close(fd)
    assert r.returncode == (LEFT_OUT if run == "pass" else 0), text(r.stderr)
    if run == "pass":
        assert b.fstexprt_names() == always_in_order(b)
        assert not (tmp_path / GUARD).exists()
    else:
        assert (tmp_path / "ECHOES.LST").read_bytes() == echoes + b"NEWS\r\n"


NOBODY = 65534
needs_second_user = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("setpriv") is None,
    reason="a second user needs root and setpriv")


def as_nobody():
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


@pytest.fixture
def shared_dir():
    """A directory every user can reach (pytest's own are root's alone)."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="torvex-dosemu-"))
    os.chmod(d, 0o755)
    yield d / "bbs"
    shutil.rmtree(d)


@needs_second_user
def test_a_user_who_cannot_write_the_directory_gets_no_guard(shared_dir):
    b = Bbs(shared_dir)  # root's, mode 755: others read it and no more
    before = sorted(os.listdir(shared_dir))
    r = export(shared_dir, timeout=30, prefix=as_nobody())
    # FSTEXPRT.BAT could never be put in place there either, which the pass
    # finds first: it stops before it takes a guard or writes anything.
    assert r.returncode == 73, text(r.stderr)
    assert text(r.stderr).splitlines() == [
        f"torvex: cannot create FSTEXPRT.BAT ({shared_dir}/FSTEXPRT.BAT): Permission denied"]
    assert r.stdout == b""
    assert sorted(os.listdir(shared_dir)) == before
    # Its owner's pass runs.
    assert export(shared_dir, timeout=30).returncode == LEFT_OUT
    assert b.fstexprt_names() == always_in_order(b)


@needs_second_user
def test_a_guard_of_another_user_stops_the_pass(shared_dir):
    # The user may write the directory, but a killed pass of root's left its
    # guard there, which this user can neither open nor lock.
    b = Bbs(shared_dir)
    os.chown(shared_dir, NOBODY, NOBODY)
    (shared_dir / GUARD).write_bytes(b"")
    os.chmod(shared_dir / GUARD, 0o600)
    before = sorted(os.listdir(shared_dir))
    r = export(shared_dir, timeout=30, prefix=as_nobody())
    assert r.returncode == 77, text(r.stderr)
    assert text(r.stderr).splitlines() == [
        f"torvex: cannot lock {GUARD} ({shared_dir}/{GUARD}): Permission denied",
        "torvex: no EXPORT pass runs without the guard against a second one"]
    assert r.stdout == b""
    assert sorted(os.listdir(shared_dir)) == before
    # Its owner's pass takes that guard and removes it.
    assert export(shared_dir, timeout=30).returncode == LEFT_OUT
    assert not (shared_dir / GUARD).exists()
    assert b.fstexprt_names() == always_in_order(b)


@needs_second_user
def test_the_guard_holds_in_a_directory_its_user_cannot_read(shared_dir):
    b = Bbs(shared_dir)
    for p in [shared_dir, *shared_dir.rglob("*")]:
        os.chown(p, NOBODY, NOBODY)
    os.chmod(shared_dir, 0o311)  # its owner may make files, never list them
    holder = lockhold(b.sl2, SL2_FIRST, SL2_RECORD * len(b.kinds), 30)
    try:
        first = start_export(shared_dir, {"TORVEX_EMS_PAGES": "0"}, prefix=as_nobody())
        wait_for(lambda: scratch_in_use(first.pid, shared_dir), 10, "the first pass's walk")
        second = export(shared_dir, timeout=10, prefix=as_nobody())
        assert second.returncode == 75, text(second.stderr)
    finally:
        holder.kill()
        holder.wait()
    code, out, err = end_of(first, timeout=30)
    assert code == LEFT_OUT, err
    os.chmod(shared_dir, 0o755)
    assert not (shared_dir / GUARD).exists()
    assert b.fstexprt_names() == always_in_order(b)


@pytest.mark.parametrize("left", [False, True], ids=["no guard", "a killed pass's guard"])
def test_a_dry_run_makes_and_removes_no_guard(tmp_path, left):
    Bbs(tmp_path)
    if left:
        (tmp_path / GUARD).write_bytes(b"")
        os.chmod(tmp_path / GUARD, 0o600)
    before = sorted(os.listdir(tmp_path))
    r = subprocess.run([str(harness.torvex_bin()), "EXPORT", "-n"], cwd=tmp_path, env=env(),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    assert r.returncode == LEFT_OUT, text(r.stderr)
    assert sorted(os.listdir(tmp_path)) == before
