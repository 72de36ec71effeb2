"""The program on a shared Linux host: passes that overlap, files replaced
under it, links, FIFOs and devices where files should be, read-only BBS
files, closed standard descriptors, signals of every kind and job control
at a terminal. Where a race decides the outcome, the window is held open
with the lock holder or strace, never left to chance.

The BBS trees are those of test_reliability (nodesim init).
"""
import os
import pathlib
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import time

import pytest

import harness
from test_reliability import (SL2_FIRST, SL2_RECORD, HDR_FIRST, HDR_RECORD, HDR_KEY0, LEFT_OUT, Bbs,
                              child_pid, end_of, env, export, fstexprt_names, hdr_bucket_past_end,
                              lockhold, scratch_in_use, start_export, strays, text, wait_for)

HEAD = b"@echo off\r\ncls\r\n"
OLD = b"@echo off\r\ncls\r\nrem the last whole file\r\n"
# The exit code of the pass's handled failures.
HANDLED = 66
BUSY = "torvex: another EXPORT pass is running in this directory\n"
# The file that keeps one pass at a time in a directory, while a pass runs.
GUARD = "FSTEXPRT.LCK"
JOBSHELL = pathlib.Path(__file__).parent / "tools" / "jobshell.py"
BBS_USER = 4242  # the owner of the BBS's files, no user of this machine

needs_strace = pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")


def plant_old(root, mode=0o640):
    """An FSTEXPRT.BAT from an earlier pass, of a mode of its own."""
    path = root / "FSTEXPRT.BAT"
    path.write_bytes(OLD)
    os.chmod(path, mode)
    return path


def fd_open_on(pid, path):
    """Whether the process has `path` open."""
    try:
        return any(os.readlink(fd) == str(path) for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir())
    except OSError:
        return False


def unnamed_open(pid, directory):
    """Whether the process has a file without a name open in the directory."""
    try:
        return any(os.readlink(fd).startswith(f"{directory}/#")
                   for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir())
    except OSError:
        return False


def traced(args, cwd):
    """torvex EXPORT under strace with the given options."""
    return subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", *args,
                             str(harness.torvex_bin()), "EXPORT"],
                            cwd=cwd, env=env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def always_in_order(b):
    order = (b.root / "ECHOES.LST").read_text().split()
    return [n for n in order if b.kinds.get(n) == "always"]


# --- one pass at a time -------------------------------------------------------------

def test_one_pass_at_a_time_in_a_directory(tmp_path):
    b = Bbs(tmp_path)
    old = plant_old(tmp_path)
    holder = lockhold(b.sl2, SL2_FIRST, SL2_RECORD * len(b.kinds), 30)
    try:
        first = start_export(tmp_path, {"TORVEX_EMS_PAGES": "0"})
        wait_for(lambda: scratch_in_use(first.pid, tmp_path), 10, "the first pass's walk")
        before = sorted(os.listdir(tmp_path))
        started = time.monotonic()
        second = export(tmp_path, timeout=10)
        assert time.monotonic() - started < 2
        assert (second.returncode, text(second.stderr), second.stdout) == (75, BUSY, b"")
        # The first pass is still waiting: its FSTEXPRT.BAT is not in place yet.
        assert old.read_bytes() == OLD
        assert sorted(os.listdir(tmp_path)) == before
        first.kill()  # SIGKILL: no handler runs
        first.wait()
    finally:
        holder.kill()
        holder.wait()
    assert old.read_bytes() == OLD
    assert strays(tmp_path) == strays(tmp_path / "DATA") == []
    # The lock went with the killed process.
    r = export(tmp_path, timeout=30)
    assert r.returncode == LEFT_OUT, text(r.stderr)
    assert b.fstexprt_names() == always_in_order(b)
    assert stat.S_IMODE(os.stat(old).st_mode) == 0o640


@pytest.mark.parametrize("dry_run", [False, True], ids=["pass", "dry run"])
def test_stray_temporary_files_of_dead_passes_are_removed(tmp_path, dry_run):
    b = Bbs(tmp_path)
    dead = 4194304 + 7  # above any pid the kernel hands out
    # name: whether a pass removes it (a dry run removes nothing)
    planted = {tmp_path / f"FSTEXPRT.BAT.~{dead}-1": True,
               tmp_path / f"TEMPF.$$$.~{dead}-2": True,
               tmp_path / f"FSTEXPRT.MEM.~{dead}-4": True,
               tmp_path / "DATA" / f"SUBBOARD.SQX.~{dead}-3": True,
               # A live process's file is its own business.
               tmp_path / "DATA" / f"SUBBOARD.SQX.~{os.getpid()}-1": False,
               # Names a pass never gives are nobody's strays.
               tmp_path / f"FSTEXPRT.BAT.~{dead}-1.important": False,
               tmp_path / f"FSTEXPRT.BAT.~ {dead}notes": False,
               tmp_path / f"FSTEXPRT.BAT.~{dead}": False}
    for p in planted:
        p.write_bytes(b"x" * 16)
    r = subprocess.run([str(harness.torvex_bin()), "EXPORT", *(["--dry-run"] if dry_run else [])],
                       cwd=tmp_path, env=env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60)
    assert r.returncode == LEFT_OUT, text(r.stderr)
    assert {p: not p.exists() for p in planted} == {
        p: gone and not dry_run for p, gone in planted.items()}
    if not dry_run:
        assert b.index_entries() == b.expected_index()


# --- FSTEXPRT.BAT replaced whole at every end ----------------------------------------------

def no_echoes(b):
    (b.root / "ECHOES.LST").unlink()


# name: (damage, lock on the first echo's .HDR, signal, exit code, expected names
# or None for only the two first lines)
ENDS = {
    "normal end": (None, False, None, LEFT_OUT, always_in_order),
    "handled failure": (no_echoes, False, None, HANDLED, None),
    "fatal report": (hdr_bucket_past_end, False, None, 2, "before the damaged echo"),
    "interrupt": (None, True, signal.SIGTERM, 128 + signal.SIGTERM, None),
    "SIGQUIT": (None, True, signal.SIGQUIT, 128 + signal.SIGQUIT, None),
}


@pytest.mark.parametrize("case", list(ENDS))
def test_fstexprt_is_replaced_whole_at_every_end(tmp_path, case):
    damage, lock, sig, code, names = ENDS[case]
    b = Bbs(tmp_path)
    if damage:
        damage(b)
    path = plant_old(tmp_path)
    if os.geteuid() == 0:
        os.chown(path, 65534, 65534)  # the BBS user's file, the pass run by root
    owner = (os.stat(path).st_uid, os.stat(path).st_gid)
    first = (tmp_path / "ECHOES.LST").read_text().split()[0] if lock else None
    holder = lockhold(b.hdr(first), 12, 128, 30) if lock else None
    try:
        p = start_export(tmp_path)
        if holder:
            wait_for(lambda: fd_open_on(p.pid, b.hdr(first)), 10, "the wait on the first echo")
            time.sleep(0.3)
            # Waiting a minute for a node: a DOS node that runs the batch
            # file meanwhile runs the last whole one.
            assert path.read_bytes() == OLD
            p.send_signal(sig)
        rc, out, err = end_of(p, timeout=30)
    finally:
        if holder:
            holder.kill()
            holder.wait()
    assert rc == code, err
    data = path.read_bytes()
    if names is None:
        assert data == HEAD
    elif names == "before the damaged echo":
        order = (tmp_path / "ECHOES.LST").read_text().split()
        damaged = b.of_kind("never")[0]
        assert fstexprt_names(path) == [n for n in order[:order.index(damaged)]
                                        if b.kinds.get(n) == "always"]
    else:
        assert fstexprt_names(path) == names(b)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert (os.stat(path).st_uid, os.stat(path).st_gid) == owner
    assert strays(tmp_path) == strays(tmp_path / "DATA") == []


# --- links ---------------------------------------------------------------------------------

# A link planted where the program creates or replaces a file: never written
# through. The files it replaces are replaced, link and all; the others stay.
LINKS = {
    "FSTEXPRT.BAT": "replaced",
    "TEMPF.$$$": "kept",
    "DATA/SUBBOARD.SQX": "replaced",
    "DATA/SUBBOARD.SQ$": "kept",
}


@pytest.mark.parametrize("name", list(LINKS))
def test_no_write_through_a_link(tmp_path, name):
    b = Bbs(tmp_path / "bbs")
    victim = tmp_path / "victim"
    victim.write_bytes(b"root's own file\n")
    os.utime(victim, (946684800, 946684800))  # older than the BBS: an index to rebuild
    link = b.root / name
    link.symlink_to(victim)
    r = export(b.root, {"TORVEX_EMS_PAGES": "0"})  # rebuilds, saves, uses TEMPF.$$$
    assert r.returncode == LEFT_OUT, text(r.stderr)
    assert victim.read_bytes() == b"root's own file\n"
    if LINKS[name] == "replaced":
        assert not link.is_symlink()
    else:
        assert link.is_symlink()
    assert b.fstexprt_names() == always_in_order(b)
    assert b.index_entries() == b.expected_index()


# --- the size refresh --------------------------------------------------------------------

@needs_strace
def test_size_refresh_writes_only_into_its_own_file(tmp_path):
    # A never board's lookup of message 2 reads record 500, past the end; the
    # refresh opens the file a second time. strace holds that open back
    # while the BBS replaces the file by a rename with a longer one.
    b = Bbs(tmp_path)
    assert export(tmp_path).returncode == LEFT_OUT
    board = b.of_kind("never")[0]
    hdr_bucket_past_end(b)
    hdr = b.hdr(board)
    original = hdr.read_bytes()
    os.link(hdr, tmp_path / "old.HDR")  # the old file, whatever its name becomes
    rel = os.path.relpath(hdr, tmp_path)
    tracer = traced(["-P", rel, "-e", "trace=openat",
                     "-e", "inject=openat:delay_enter=3000000:when=2"], tmp_path)
    pid = child_pid(tracer.pid)
    wait_for(lambda: fd_open_on(pid, hdr), 10, "the first open of the .HDR")
    time.sleep(0.5)
    longer = tmp_path / "new.HDR"
    longer.write_bytes(original + bytes(HDR_FIRST + 500 * HDR_RECORD - len(original)))
    os.rename(longer, hdr)
    code, out, err = end_of(tracer, timeout=20)
    # Nothing copied into the file that was open: the short read stands.
    assert code == 2, err
    assert f"READ Error 100 on file MSGS\\{board}.HDR" in err
    assert (tmp_path / "old.HDR").read_bytes() == original


# --- two menu runs, and a menu run beside a pass ---------------------------------------

# (menu choice, answers after the echo count, the file the first run holds
# open while strace holds its write back, the second run's report)
MENU_RUNS = {
    "import batch file": ("1", ["0"], "SLIMPORT.BAT", "Runtime error 5 at OpenBatchForAppend."),
    "both batch files": ("3", ["0"], "ECHOES.LST", "Runtime error 5 at OpenEchoList."),
}
WRITING = "another program is writing it"


@needs_strace
@pytest.mark.parametrize("case", list(MENU_RUNS))
def test_second_menu_run_is_refused_at_its_open(tmp_path, case):
    menu, options, held, report = MENU_RUNS[case]
    for name, head in (("SLIMPORT.BAT", b"@echo off\r\n"), ("SLEXPORT.BAT", b"@echo off\r\n"),
                       ("ECHOES.LST", b"")):
        (tmp_path / name).write_bytes(head)

    def answers(echo):
        return "".join(a + "\n" for a in ["", menu, "1", *options, echo, "C:\\MAIL\\" + echo,
                                          "0"]).encode()

    typed = tmp_path.parent / f"{tmp_path.name}.answers"
    typed.write_bytes(answers("GAMES"))
    with open(typed, "rb") as keys:
        first = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null",
                                  "-e", "trace=pwrite64",
                                  "-e", "inject=pwrite64:delay_enter=2000000",
                                  str(harness.torvex_bin())], cwd=tmp_path, env=env(),
                                 stdin=keys, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    pid = child_pid(first.pid)
    wait_for(lambda: fd_open_on(pid, tmp_path / held), 10, f"the first run's {held}")
    time.sleep(0.2)  # its lock taken, its first write held back
    before = {n: (tmp_path / n).read_bytes() for n in os.listdir(tmp_path)}
    second = subprocess.run([str(harness.torvex_bin())], cwd=tmp_path, env=env(),
                            input=answers("NEWS"), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=10)
    assert second.returncode == 5
    # The report, then the line that names the file.
    assert text(second.stderr).splitlines()[-2:] == [
        report, f"torvex: cannot open {held} ({tmp_path}/{held}): {WRITING}"], text(second.stderr)
    # The second run changed nothing; the first one goes on and loses nothing.
    assert {n: (tmp_path / n).read_bytes() for n in os.listdir(tmp_path)} == before
    code, out, err = end_of(first, timeout=60)
    assert code == 0, err
    entry = b"Echo PROCESSING ----- GAMES\r\n"
    for name in ("SLIMPORT.BAT", "SLEXPORT.BAT") if menu == "3" else ("SLIMPORT.BAT",):
        data = (tmp_path / name).read_bytes()
        assert data.startswith(b"@echo off\r\n") and data.count(entry) == 1, data
        assert b"NEWS" not in data
    if menu == "3":
        assert (tmp_path / "ECHOES.LST").read_bytes() == b"GAMES\r\n"


def test_menu_run_beside_a_waiting_pass(tmp_path):
    b = Bbs(tmp_path)
    echoes = (tmp_path / "ECHOES.LST").read_bytes()
    holder = lockhold(b.sl2, SL2_FIRST, SL2_RECORD * len(b.kinds), 2)
    try:
        p = start_export(tmp_path, {"TORVEX_EMS_PAGES": "0"})
        wait_for(lambda: scratch_in_use(p.pid, tmp_path), 10, "the pass's walk")
        r = harness.run_piped(["", "3", "1", "0", "NEWS", "C:\\MAIL\\NEWS", "0"], cwd=tmp_path,
                              env=env())
        assert r.returncode == 0, text(r.stderr)
        code, out, err = end_of(p, timeout=30)
    finally:
        holder.kill()
        holder.wait()
    assert code == LEFT_OUT, err
    assert (tmp_path / "ECHOES.LST").read_bytes() == echoes + b"NEWS\r\n"
    assert (tmp_path / "SLEXPORT.BAT").read_bytes().endswith(
        b"Echo PROCESSING ----- NEWS\r\nSLMAIL E NEWS -GC:\\MAIL\\NEWS\r\ncls\r\n")
    fstexprt_names(tmp_path / "FSTEXPRT.BAT")


# --- descriptors, FIFOs, devices ------------------------------------------------------------

@pytest.mark.parametrize("closed", ["0", "1", "2", "0 1 2"])
def test_closed_standard_descriptors(tmp_path, closed):
    # A fatal report while stderr (or another of 0-2) is closed goes nowhere,
    # never into a file the pass has open.
    b = Bbs(tmp_path)
    hdr_bucket_past_end(b)
    redirect = " ".join(f"{fd}>&-" if fd != "0" else "<&-" for fd in closed.split())
    r = subprocess.run(["sh", "-c", f'exec "$0" EXPORT {redirect}', str(harness.torvex_bin())],
                       cwd=tmp_path, env=env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=30)
    assert r.returncode == 2
    fstexprt_names(tmp_path / "FSTEXPRT.BAT")
    assert b.index_entries() == b.expected_index()
    for f in ("ECHOES.LST", "SLEXPORT.BAT"):
        assert b"Error" not in (tmp_path / f).read_bytes()
    if "2" not in closed:
        assert "READ Error 100 on file MSGS\\" in text(r.stderr)


def make_fifo(path):
    path.unlink(missing_ok=True)
    os.mkfifo(path)


def make_dir(path):
    path.unlink(missing_ok=True)
    path.mkdir()


def make_device(path):
    path.unlink(missing_ok=True)
    path.symlink_to("/dev/zero")


# what stands in for which file: (make, file, text on stdout)
NOT_FILES = {
    "FIFO as ECHOES.LST": (make_fifo, "ECHOES.LST", "Your ECHOES.LST file could not be found!"),
    "directory as ECHOES.LST": (make_dir, "ECHOES.LST", "Your ECHOES.LST file could not be found!"),
    "FIFO as SLEXPORT.BAT": (make_fifo, "SLEXPORT.BAT",
                             "Your SLEXPORT.BAT file could not be opened!"),
    "device as SLEXPORT.BAT": (make_device, "SLEXPORT.BAT",
                               "Your SLEXPORT.BAT file could not be opened!"),
    "FIFO as CONFIG.SL2": (make_fifo, "CONFIG.SL2", "Your CONFIG.SL2 file could not be opened!"),
    "FIFO as SUBBOARD.SL2": (make_fifo, "DATA/SUBBOARD.SL2",
                             "Your SUBBOARD.SL2 file could not be opened!"),
    "FIFO as a .HDR": (make_fifo, "MSGS/BRD0001.HDR", "BRD0001 is not a valid subboard!"),
}


@pytest.mark.parametrize("case", list(NOT_FILES))
def test_no_open_blocks(tmp_path, case):
    make, name, message = NOT_FILES[case]
    Bbs(tmp_path)
    make(tmp_path / name)
    started = time.monotonic()
    r = export(tmp_path, timeout=10)
    assert time.monotonic() - started < 5
    assert r.returncode == (LEFT_OUT if name.endswith(".HDR") else HANDLED), text(r.stderr)
    assert message in text(r.stdout)
    # The line that names the file says what it is.
    shown = name.replace("/", "\\")
    reason = "Is a directory" if "directory" in case else "not a regular file"
    assert re.search(rf"^torvex: cannot open {re.escape(shown)} \(/.*\): {reason}$",
                     text(r.stderr), re.M), text(r.stderr)


def make_ptmx(path):
    path.unlink(missing_ok=True)
    path.symlink_to("/dev/ptmx")


@needs_strace
@pytest.mark.parametrize("make", [make_fifo, make_ptmx], ids=["FIFO with a writer", "/dev/ptmx"])
def test_no_fifo_or_device_is_opened(tmp_path, make):
    # Its type is learnt from a look (O_PATH) that opens nothing: a writer
    # waiting on the FIFO stays waiting, the device's driver sees no open,
    # by the pass and its fetching thread alike.
    Bbs(tmp_path)
    hdr = tmp_path / "MSGS" / "BRD0001.HDR"
    make(hdr)
    writer = None
    if make is make_fifo:
        writer = subprocess.Popen([sys.executable, "-c", f"open({str(hdr)!r}, 'wb')"])
    trace = tmp_path.parent / f"{tmp_path.name}.trace"
    try:
        r = subprocess.run(["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=openat",
                            str(harness.torvex_bin()), "EXPORT"], cwd=tmp_path, env=env(),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        assert r.returncode == LEFT_OUT, text(r.stderr)
        assert "BRD0001 is not a valid subboard!" in text(r.stdout)
        opens = [l for l in trace.read_text().splitlines() if "BRD0001.HDR" in l]
        assert opens and all("O_PATH" in l for l in opens), opens
        if writer is not None:
            assert writer.poll() is None  # still waiting for a reader
    finally:
        if writer is not None:
            writer.kill()
            writer.wait()


def test_fifo_as_a_batch_file_of_the_menu(tmp_path):
    os.mkfifo(tmp_path / "SLIMPORT.BAT")
    r = harness.run_piped(["", "1", "1", "0", "GAMES", "C:\\MAIL\\GAMES", "0"], cwd=tmp_path,
                          env=env(), timeout=10)
    assert r.returncode == 5
    lines = text(r.stderr).splitlines()
    assert lines[-2:] == ["Runtime error 5 at OpenBatchForAppend.",
                          f"torvex: cannot open SLIMPORT.BAT ({tmp_path}/SLIMPORT.BAT): "
                          "not a regular file"]


@needs_strace
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=lambda s: s.name)
def test_signal_during_an_open(tmp_path, sig):
    # strace holds the open of ECHOES.LST back; the signal comes meanwhile.
    Bbs(tmp_path)
    tracer = traced(["-P", "ECHOES.LST", "-e", "trace=openat",
                     "-e", "inject=openat:delay_enter=3000000"], tmp_path)
    pid = child_pid(tracer.pid)
    # FSTEXPRT.BAT is begun (unnamed) just before ECHOES.LST is opened.
    wait_for(lambda: unnamed_open(pid, tmp_path), 10, "the new FSTEXPRT.BAT")
    time.sleep(0.5)
    os.kill(pid, sig)
    code, out, err = end_of(tracer, timeout=20)
    assert code == 128 + sig, err
    assert (tmp_path / "FSTEXPRT.BAT").read_bytes() == HEAD


# --- read-only BBS files ---------------------------------------------------------------------

def run_as_nobody():
    """A prefix that runs a command as an unprivileged user when the tests
    run as root (who may write any file), or () when they do not."""
    if os.geteuid() != 0:
        return ()
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is not installed")
    return ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")


def test_read_only_bbs_files(tmp_path):
    prefix = run_as_nobody()
    root = pathlib.Path(subprocess.check_output(["mktemp", "-d", "/tmp/torvex-ro-XXXXXX"])
                        .decode().strip())
    try:
        os.chmod(root, 0o777)
        b = Bbs(root / "bbs")
        assert export(b.root).returncode == LEFT_OUT  # SUBBOARD.SQX is current
        if prefix:
            # A copy the other user can reach (the build may lie in root's home).
            binary = root / "torvex"
            shutil.copy(harness.torvex_bin(), binary)
            prefix = (*prefix, str(binary))
            for p in [b.root, *b.root.rglob("*")]:
                os.chown(p, 65534, 65534)
        data = [b.root / "CONFIG.SL2", b.sl2, b.sqx, *(b.root / "MSGS").iterdir()]
        for p in data:
            os.chmod(p, 0o444)
        before = {p: p.read_bytes() for p in data}
        if prefix:
            r = subprocess.run([*prefix, "EXPORT"], cwd=b.root, env=env(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, timeout=60)
        else:
            r = export(b.root)
        assert r.returncode == LEFT_OUT, text(r.stderr)
        assert harness.without_pass_end(r.stderr) == b""
        assert "is not a valid subboard!" not in text(r.stdout).replace(
            "NOSUCH is not a valid subboard!", "")
        assert b.fstexprt_names() == always_in_order(b)
        assert {p: p.read_bytes() for p in data} == before
    finally:
        shutil.rmtree(root)


# --- durable replacement ---------------------------------------------------------------

def syncs_and_renames(trace):
    """The pass's syncs and renames in order: "fsync", "fdatasync", or the
    name a rename put in place."""
    steps = []
    for line in trace.read_text().splitlines():
        call = line.split(None, 1)[1]
        name = call.split("(")[0]
        if name == "rename":
            steps.append(call.split('"')[3].split("/")[-1])
        elif name in ("fsync", "fdatasync"):  # (strace shows calls it cannot name too)
            steps.append(name)
    return steps


@needs_strace
def test_files_reach_the_disk_before_their_names_and_only_what_changed(tmp_path):
    b = Bbs(tmp_path)
    trace = tmp_path.parent / f"{tmp_path.name}.trace"
    seen = []
    for _ in range(2):
        r = subprocess.run(["strace", "-f", "-qq", "-o", str(trace), "-e",
                            "trace=fsync,fdatasync,rename", str(harness.torvex_bin()), "EXPORT"],
                           cwd=tmp_path, env=env(), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        assert r.returncode == LEFT_OUT, text(r.stderr)
        seen.append(syncs_and_renames(trace))
    # Each file's data before its rename (the index's by its commit), its
    # directory after; the second pass finds the index and the memory as
    # they are and puts FSTEXPRT.BAT alone in place.
    assert seen == [["fsync", "SUBBOARD.SQX", "fsync",
                     "fdatasync", "FSTEXPRT.MEM", "fsync",
                     "fdatasync", "FSTEXPRT.BAT", "fsync"],
                    ["fdatasync", "FSTEXPRT.BAT", "fsync"]]
    assert b.fstexprt_names() == always_in_order(b)


def test_a_replaced_file_keeps_only_the_permission_bits(tmp_path):
    Bbs(tmp_path)
    old = plant_old(tmp_path, 0o6755)
    if os.geteuid() == 0:
        os.chown(old, BBS_USER, BBS_USER)  # another user's, set by its owner
        os.chmod(old, 0o6755)  # (a change of owner clears the two bits)
    r = export(tmp_path)
    assert r.returncode == LEFT_OUT, text(r.stderr)
    assert stat.S_IMODE(os.stat(old).st_mode) == 0o755


@needs_strace
def test_a_file_whose_sync_fails_is_not_put_in_place(tmp_path):
    Bbs(tmp_path)
    old = plant_old(tmp_path)
    tracer = traced(["-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO"], tmp_path)
    code, out, err = end_of(tracer, timeout=30)
    assert code == 101, err
    assert err.splitlines()[-2:] == [
        "Runtime error 101 at CloseFastExportFiles.",
        f"torvex: cannot put in place FSTEXPRT.BAT ({old}): Input/output error"]
    assert old.read_bytes() == OLD
    assert strays(tmp_path) == []


# --- a directory that refuses new files -------------------------------------------------

REWRITTEN = "torvex: cannot replace whole, so rewrites in place {} ({}): Permission denied"


def tree_another_user_runs(prefix):
    """A BBS tree in a directory of root's, mode 755, that the pass's user
    (prefix) may read but not create files in, and a copy of the binary it
    can reach: (tree, command)."""
    if os.geteuid() != 0:
        pytest.skip("needs root, to run the pass as a user who cannot write the directory")
    root = pathlib.Path(subprocess.check_output(["mktemp", "-d", "/tmp/torvex-rw-XXXXXX"])
                        .decode().strip())
    os.chmod(root, 0o755)
    binary = root / "torvex"
    shutil.copy(harness.torvex_bin(), binary)
    return root, [*prefix, str(binary), "EXPORT"]


PASS_USER = 65534  # the user run_as_nobody runs the pass as

# name: how FSTEXPRT.BAT is laid, whether the pass rewrites it in place, the
# owner of the files. SUBBOARD.SQX is rewritten in place only where its time
# can be set after (the pass user's own file): an index that kept the time of
# its rewrite could count as current beside a SUBBOARD.SL2 changed within
# the same two seconds.
PLACES = {
    "another user's files": ("file", True, BBS_USER),
    "the pass user's own files": ("file", True, PASS_USER),
    "a file of two names": ("hard link", False, BBS_USER),
    "a symbolic link": ("symlink", False, BBS_USER),
}


@pytest.mark.parametrize("case", list(PLACES))
def test_files_rewritten_in_place_where_the_directory_refuses_new_ones(case):
    how, rewritten, owner = PLACES[case]
    prefix = run_as_nobody()
    root, command = tree_another_user_runs(prefix)
    try:
        b = Bbs(root / "bbs")
        assert export(b.root).returncode == LEFT_OUT  # the bytes a replacement gives
        expected = (b.root / "FSTEXPRT.BAT").read_bytes()
        (b.root / "FSTEXPRT.MEM").unlink(missing_ok=True)
        bat = b.root / "FSTEXPRT.BAT"
        bat.write_bytes(OLD)
        if how == "hard link":
            os.link(bat, root / "other-name")
        elif how == "symlink":
            bat.unlink()
            (root / "victim").write_bytes(OLD)
            bat.symlink_to(root / "victim")
        # The index is older than SUBBOARD.SL2: this pass saves it again.
        b.sqx.write_bytes(b"\0" * 16)
        os.utime(b.sqx, (0, 0))
        for p in ([bat] if how != "symlink" else []) + [b.sqx]:
            os.chown(p, owner, owner)
            os.chmod(p, 0o666)
        for d in (b.root, b.root / "DATA"):
            os.chmod(d, 0o755)
        before = {p: os.lstat(p) for p in (bat, b.sqx)}
        old_index = b.sqx.read_bytes()
        r = subprocess.run(command, cwd=b.root, env=env(), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60)
        err, end = harness.split_pass_end(text(r.stderr))
        lines = [l for l in err.splitlines() if l.startswith("torvex:")]
        if rewritten:
            assert end is not None, text(r.stderr)
            assert r.returncode == LEFT_OUT, text(r.stderr)
            assert lines[0] == REWRITTEN.format("FSTEXPRT.BAT", bat)
            if owner == PASS_USER:
                assert lines[1:] == [REWRITTEN.format("DATA\\SUBBOARD.SQX", b.sqx)]
                assert b.index_entries() == b.expected_index()
            else:
                # Left as it was, and older than SUBBOARD.SL2: the next pass
                # rebuilds again.
                assert lines[1:] == [f"torvex: the subboard index cannot be saved in DATA\\ "
                                     f"({b.sqx.parent}): Permission denied"]
                assert b.sqx.read_bytes() == old_index
                assert os.stat(b.sqx).st_mtime == 0
            assert bat.read_bytes() == expected
            for p, st in before.items():  # the same files, their owner and mode
                now = os.lstat(p)
                assert (now.st_ino, now.st_uid, stat.S_IMODE(now.st_mode)) == \
                       (st.st_ino, owner, 0o666)
        else:
            # Nothing this user may write there: the pass refuses before it
            # writes anything.
            assert r.returncode == 73, text(r.stderr)
            assert lines[0].startswith("torvex: cannot create FSTEXPRT.BAT (")
            assert lines[0].endswith("): Permission denied")
            target = root / "victim" if how == "symlink" else bat
            assert target.read_bytes() == OLD
        # The pass memory is not kept where it cannot be replaced whole.
        assert not (b.root / "FSTEXPRT.MEM").exists()
        assert strays(b.root) == strays(b.root / "DATA") == []
    finally:
        shutil.rmtree(root)


# --- positions ---------------------------------------------------------------------------

def test_record_past_the_32_bit_range_is_a_read_error(tmp_path):
    # A never board's bucket for message 2 names a record whose position lies
    # past 2 GiB, in a file that is that long (sparse).
    b = Bbs(tmp_path)
    board = b.of_kind("never")[0]
    hdr = b.hdr(board)
    record = (2**31 - HDR_FIRST) // HDR_RECORD + 3
    b.poke(hdr, HDR_KEY0 + 4 * 2, "<i", record)
    with open(hdr, "r+b") as f:
        f.truncate(2**31 + 2 * 2**20)
    r = export(tmp_path, timeout=60)
    assert r.returncode == 2, text(r.stderr)
    assert f"READ Error 100 on file MSGS\\{board}.HDR" in text(r.stderr)


# --- signals ---------------------------------------------------------------------------------

# The signals that end a pass: (exit code; -n: killed by signal n)
FATAL_SIGNALS = {
    "SIGKILL": (signal.SIGKILL, -signal.SIGKILL),
    "SIGUSR1": (signal.SIGUSR1, -signal.SIGUSR1),
    "SIGALRM": (signal.SIGALRM, -signal.SIGALRM),
    "SIGQUIT": (signal.SIGQUIT, 128 + signal.SIGQUIT),
}


@pytest.mark.parametrize("name", list(FATAL_SIGNALS))
def test_no_scratch_file_after_any_signal(tmp_path, name):
    sig, code = FATAL_SIGNALS[name]
    b = Bbs(tmp_path)
    plant_old(tmp_path)
    before = sorted(os.listdir(tmp_path))
    holder = lockhold(b.sl2, SL2_FIRST, SL2_RECORD * len(b.kinds), 30)
    try:
        p = start_export(tmp_path, {"TORVEX_EMS_PAGES": "0"})
        wait_for(lambda: scratch_in_use(p.pid, tmp_path), 10, "TEMPF.$$$")
        p.send_signal(sig)
        rc, out, err = end_of(p, timeout=5)
    finally:
        holder.kill()
        holder.wait()
    assert rc == code, err
    # Only a killed pass leaves its one-pass guard (empty, its user's alone),
    # which the next pass takes and removes.
    guard = [] if code > 0 else [GUARD]
    assert sorted(os.listdir(tmp_path)) == sorted(before + guard)
    assert b.data_files() == ["SUBBOARD.SL2"]
    # Killed: the last whole FSTEXPRT.BAT; ended by its handler: the new one.
    assert (tmp_path / "FSTEXPRT.BAT").read_bytes() == (HEAD if code > 0 else OLD)
    if guard:
        assert (tmp_path / GUARD).stat().st_size == 0
        assert stat.S_IMODE((tmp_path / GUARD).stat().st_mode) == 0o600
        r = export(tmp_path, timeout=30)
        assert r.returncode == LEFT_OUT, text(r.stderr)
        assert not (tmp_path / GUARD).exists()


def test_stop_and_continue_at_a_terminal(terminal, tmp_path):
    # Ctrl-Z, then fg: the shell has the terminal in its own mode while the
    # program is stopped, and the program's question still works after.
    t = terminal(args=(str(JOBSHELL), str(harness.torvex_bin())), binary=sys.executable)
    t.wait_for("Please press Enter to continue...")
    t.settle(0.1)
    t.send("\x1a")
    wait_for(lambda: "stopped" in t.stderr(), 10, "the job to stop")
    assert "stopped canonical=True" in t.stderr()
    t.signal(signal.SIGUSR1)  # fg
    wait_for(lambda: not t.canonical(), 10, "the raw keyboard again")
    t.enter("")
    t.wait_for("Selection (0 to quit):")
    # Edited by the program's line editor: 5, Home, Delete, 0.
    t.send("5\x1b[H\x1b[3~0\r")
    t.wait_for("Thank you for using TORVEX!")
    assert t.wait_exit(5) == 0, t.stderr()
    assert "Selection (0 to quit): 0" in t.row(13)
    assert t.canonical()


# --- the index ------------------------------------------------------------------------------

@needs_strace
def test_index_that_cannot_be_saved_is_said_once(tmp_path):
    # The data directory refuses new files (strace answers EACCES to every
    # open of the directory itself).
    b = Bbs(tmp_path)
    tracer = traced(["-P", "DATA", "-e", "trace=openat", "-e", "inject=openat:error=EACCES"],
                    tmp_path)
    code, out, err = end_of(tracer, timeout=30)
    assert code == LEFT_OUT, err
    lines = [l for l in harness.without_pass_end(err).splitlines() if l.startswith("torvex:")]
    assert lines == [f"torvex: the subboard index cannot be saved in DATA\\ "
                     f"({tmp_path / 'DATA'}): Permission denied"]
    assert b.data_files() == ["SUBBOARD.SL2"]
    assert b.fstexprt_names() == always_in_order(b)


@needs_strace
def test_two_passes_rebuild_the_index_at_once(tmp_path):
    # Two directories on one BBS: the first pass's rename of its index is
    # held back while the second rebuilds and installs its own.
    b = Bbs(tmp_path / "bbs", boards=40)
    other = tmp_path / "other"
    other.mkdir()
    for name in ("CONFIG.SL2", "ECHOES.LST", "SLEXPORT.BAT"):
        shutil.copy(b.root / name, other / name)
    for name in ("DATA", "MSGS"):
        (other / name).symlink_to(b.root / name)
    first = traced(["-e", "trace=rename", "-e", "inject=rename:delay_enter=3000000"], b.root)
    wait_for(lambda: strays(b.root / "DATA"), 10, "the first pass's index")
    second = export(other, timeout=30)
    assert second.returncode == LEFT_OUT, text(second.stderr)
    assert b.index_entries() == b.expected_index()
    code, out, err = end_of(first, timeout=30)
    assert code == LEFT_OUT, err
    assert b.index_entries() == b.expected_index()
    assert b.data_files() == ["SUBBOARD.SL2", "SUBBOARD.SQX"]
    assert fstexprt_names(other / "FSTEXPRT.BAT") == b.fstexprt_names() == always_in_order(b)


# --- the index's time ---------------------------------------------------------------------

# The close sets the time of the index it loaded or installed, never of a
# file that a link of that name leads to: here the directory file's time is
# ahead of the clock, so that the close comes to the carry-over of its time
# (which it then refuses for the index it had just saved, as too late), and
# a link replaced the index meanwhile.
def test_index_time_is_not_set_through_a_link(tmp_path):
    b = Bbs(tmp_path / "bbs")
    ahead = time.time() + 400 * 86400
    os.utime(b.sl2, (ahead, ahead))
    victim = tmp_path / "victim"
    victim.write_bytes(b"root's own file\n")
    os.utime(victim, (946684800, 946684800))
    first = (b.root / "ECHOES.LST").read_text().split()[0]
    holder = lockhold(b.hdr(first), 12, 128, 30)
    try:
        p = start_export(b.root)
        wait_for(lambda: fd_open_on(p.pid, b.hdr(first)), 10, "the wait on the first echo")
        assert b.index_entries() == b.expected_index()
        b.sqx.unlink()
        b.sqx.symlink_to(victim)
    finally:
        holder.kill()
        holder.wait()
    rc, out, err = end_of(p, timeout=30)
    assert (rc, harness.without_pass_end(err)) == (LEFT_OUT, "")
    assert os.stat(victim).st_mtime == 946684800
    assert victim.read_bytes() == b"root's own file\n"
    assert b.sqx.is_symlink()


NEW_BOARD = "BRD0099"  # sorts after every board nodesim init makes


def with_board_added(b, name):
    """SUBBOARD.SL2's bytes with one more subboard, a copy of an always
    board's record under `name`, linked in as the right child of the last
    record in name order, TreeSize one more."""
    data = bytearray(b.sl2.read_bytes())
    recs = b.directory_records()
    last = b.tree_root()
    while recs[last][2]:
        last = recs[last][2]
    like = next(n for n, (nm, _, _) in recs.items() if nm == b.of_kind("always")[0])
    at = SL2_FIRST + (like - 1) * SL2_RECORD
    record = bytearray(data[at:at + SL2_RECORD])
    struct.pack_into("<ii", record, 1, 0, 0)
    record[17:26] = bytes([len(name)]) + name.encode().ljust(8, b"\0")
    n = len(recs) + 1
    assert len(data) == SL2_FIRST + (n - 1) * SL2_RECORD
    data += record
    struct.pack_into("<i", data, SL2_FIRST + (last - 1) * SL2_RECORD + 5, n)
    struct.pack_into("<i", data, 20, n)
    return bytes(data)


def prepare_new_board(b, name):
    """The new board's message file (unexported mail) and its ECHOES.LST and
    SLEXPORT.BAT lines, before the BBS adds it to its directory."""
    shutil.copy(b.hdr(b.of_kind("always")[0]), b.hdr(name))
    with open(b.root / "ECHOES.LST", "ab") as f:
        f.write(f"{name}\r\n".encode())
    with open(b.root / "SLEXPORT.BAT", "ab") as f:
        f.write(f"Echo PROCESSING ----- {name}\r\nSLMAIL E {name} -GC:\\MAIL\\{name}\r\ncls\r\n"
                .encode())


def rewrite_in_place(b, data):
    # As a node writes: the same file, opened and written over.
    with open(b.sl2, "r+b") as f:
        f.write(data)


def replace_by_rename(b, data):
    new = b.sl2.with_name("SUBBOARD.NEW")
    new.write_bytes(data)
    os.rename(new, b.sl2)


# A subboard that the BBS adds while a pass waits on a node's lock is found
# by the next pass, whether the pass had loaded the index or rebuilt it: the
# close carries the directory file's time over to the index only for a
# directory file the pass saw whole.
@pytest.mark.parametrize("write", [rewrite_in_place, replace_by_rename],
                         ids=["rewritten in place", "replaced by a rename"])
@pytest.mark.parametrize("index", ["loaded", "rebuilt"])
def test_subboard_added_during_a_pass_is_found_by_the_next(tmp_path, index, write):
    b = Bbs(tmp_path)
    prepare_new_board(b, NEW_BOARD)
    r = export(tmp_path)
    assert r.returncode == LEFT_OUT, text(r.stderr)
    assert f"{NEW_BOARD} is not a valid subboard!" in text(r.stdout)
    old = os.stat(b.sl2).st_mtime - 3600
    os.utime(b.sl2, (old, old))
    if index == "loaded":
        os.utime(b.sqx, (old, old))  # as current as the directory file
    else:
        b.sqx.unlink()
    first = (tmp_path / "ECHOES.LST").read_text().split()[0]
    # The pass must read the first echo's file to wait on it: not from memory.
    (tmp_path / "FSTEXPRT.MEM").unlink(missing_ok=True)
    holder = lockhold(b.hdr(first), 12, 128, 30)
    try:
        p = start_export(tmp_path)
        wait_for(lambda: fd_open_on(p.pid, b.hdr(first)), 10, "the wait on the first echo")
        write(b, with_board_added(b, NEW_BOARD))
    finally:
        holder.kill()
        holder.wait()
    rc, out, err = end_of(p, timeout=30)
    assert (rc, harness.without_pass_end(err)) == (LEFT_OUT, "")
    assert f"{NEW_BOARD} is not a valid subboard!" in out
    assert b.sqx.stat().st_mtime < b.sl2.stat().st_mtime
    r = export(tmp_path)
    assert (r.returncode, harness.without_pass_end(r.stderr)) == (LEFT_OUT, b"")
    assert NEW_BOARD in b.fstexprt_names()
    assert b.index_entries() == b.expected_index()
    # Current again: the pass after it loads the index.
    r = export(tmp_path)
    assert (r.returncode, harness.without_pass_end(r.stderr)) == (LEFT_OUT, b"")
    assert NEW_BOARD in b.fstexprt_names()


# --- the index's time and the two seconds of a DOS time ------------------------------------

def dos_step(t):
    """The two-second step of local time that a DOS file time of Unix time
    t stands for."""
    tm = time.localtime(t)
    return tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec // 2


def at_a_new_step():
    """Waits for the start of the next step, so that what follows at once
    falls in one step (a little past it: the file system stamps files from
    a clock that may be some milliseconds behind)."""
    now = dos_step(time.time())
    while dos_step(time.time()) == now:
        time.sleep(0.005)
    time.sleep(0.03)


def rebuilt(out):
    return "Please wait" in out


def run_pass(b):
    r = export(b.root)
    assert (r.returncode, harness.without_pass_end(r.stderr)) == (LEFT_OUT, b""), text(r.stderr)
    return text(r.stdout)


def held_pass(b, hold_until):
    """A pass that waits on a node's lock of its first echo until the clock
    has passed hold_until (a Unix time)."""
    first = (b.root / "ECHOES.LST").read_text().split()[0]
    holder = lockhold(b.hdr(first), 12, 128, 30)
    try:
        p = start_export(b.root)
        wait_for(lambda: fd_open_on(p.pid, b.hdr(first)), 10, "the wait on the first echo")
        while time.time() < hold_until:
            time.sleep(0.05)
    finally:
        holder.kill()
        holder.wait()
    rc, out, err = end_of(p, timeout=30)
    assert (rc, harness.without_pass_end(err)) == (LEFT_OUT, "")
    return out


# A subboard the BBS adds in the very two-second step in which a pass saved
# the index (right after the pass) is found by the next pass: the index
# never carries a time of its own save's step, so the directory file's new
# time is later than the index's. The race is made, then checked to have
# happened: the write's step is that of the index's last stamp.
def test_subboard_added_in_the_step_of_the_save_is_found(tmp_path):
    for attempt in range(3):
        b = Bbs(tmp_path / f"bbs{attempt}")
        prepare_new_board(b, NEW_BOARD)
        added = with_board_added(b, NEW_BOARD)
        at_a_new_step()
        out = run_pass(b)
        rewrite_in_place(b, added)
        if dos_step(b.sl2.stat().st_mtime) == dos_step(b.sqx.stat().st_ctime):
            break
    else:
        pytest.fail("no write fell in the step of the pass's save in three tries")
    assert rebuilt(out) and f"{NEW_BOARD} is not a valid subboard!" in out
    out = run_pass(b)
    assert rebuilt(out)
    assert NEW_BOARD in b.fstexprt_names()
    assert b.index_entries() == b.expected_index()


# A directory file written in the step of a pass's save (the BBS wrote it
# just before the pass) leaves the index a step older than it, so that the
# next pass rebuilds: an untouched tree is then rebuilt once more at most,
# and loaded from then on. A pass held on a node's lock until the step is
# over carries the directory file's time over at its close, and the next
# pass loads at once.
@pytest.mark.parametrize("held", [False, True], ids=["quick pass", "pass held past the step"])
def test_racy_save_costs_at_most_one_rebuild(tmp_path, held):
    for attempt in range(3):
        b = Bbs(tmp_path / f"bbs{attempt}")
        prepare_new_board(b, NEW_BOARD)
        added = with_board_added(b, NEW_BOARD)
        at_a_new_step()
        start = time.time()
        rewrite_in_place(b, added)
        written = dos_step(b.sl2.stat().st_mtime)
        out = held_pass(b, start + 2.5) if held else run_pass(b)
        if dos_step(b.sqx.stat().st_ctime) == written or held:
            break
    else:
        pytest.fail("no pass saved in the step of the write in three tries")
    assert rebuilt(out)
    assert NEW_BOARD in b.fstexprt_names()
    assert b.sqx.stat().st_mtime < b.sl2.stat().st_mtime or held
    # The next passes, once the step is over: one more rebuild at most (none
    # after the held pass), then loads, each finding the new board.
    while dos_step(time.time()) == written:
        time.sleep(0.05)
    seen = [rebuilt(run_pass(b)) for _ in range(3)]
    assert seen == [not held, False, False]
    assert NEW_BOARD in b.fstexprt_names()
    assert b.index_entries() == b.expected_index()
