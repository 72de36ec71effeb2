"""Reliability end to end: damaged BBS files, running BBS nodes, full disks
and interrupts. Whatever the program meets it must end with one of its
documented exit codes, never crash or hang, write no byte into a BBS data
file (SUBBOARD.SQX is its own file in the data directory), and leave no
half-written file of its own behind.

The BBS trees come from tests/tools/nodesim ("nodesim init"): CONFIG.SL2 with
the data path DATA\\, DATA\\SUBBOARD.SL2 (record size 128, record 1 at 24),
one MSGS\\BRDnnnn.HDR per board (record size 256, record 1 at 8332, messages
1 to 3 in records 1 to 3), ECHOES.LST with every board and the name NOSUCH,
and SLEXPORT.BAT with every board's entry. Boards of the kind "always" keep
message 1 unexported, "never" boards have every message exported; damage is
done on those bytes here.

TORVEX_VALGRIND=1 adds the export scenarios under valgrind memcheck (the long
run of scripts/fuzz does that; they need a binary without sanitizers).
"""
import os
import pathlib
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import time

import pytest

import harness

TOOLS = pathlib.Path(os.environ.get("TORVEX_TOOLS", harness.ROOT / "build"))
SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT]

# Byte layouts (see the module's docstring).
SL2_RECORD, SL2_FIRST = 128, 24
HDR_RECORD, HDR_FIRST = 256, 8332
HDR_KEY0 = 140
REC_LINK, REC_MARK = 9, 234
# The exit code of a pass over a whole tree: its ECHOES.LST names NOSUCH,
# which is no subboard, so the pass ends with a line left out.
LEFT_OUT = 65


def tool(name):
    path = TOOLS / name
    if not path.is_file():
        pytest.skip(f"{name} not built in {TOOLS} (set TORVEX_TOOLS)")
    return str(path)


# --- trees and runs -----------------------------------------------------------

class Bbs:
    """A tree made by nodesim init in `root`."""

    def __init__(self, root, boards=9, seed=1):
        self.root = pathlib.Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        subprocess.run([tool("nodesim"), "init", str(self.root), str(boards), str(seed)],
                       check=True)
        self.kinds = {}
        for line in (self.root / "nodesim.boards").read_text().splitlines():
            name, kind = line.split()
            self.kinds[name] = kind

    def of_kind(self, kind):
        return sorted(n for n, k in self.kinds.items() if k == kind)

    @property
    def sl2(self):
        return self.root / "DATA" / "SUBBOARD.SL2"

    @property
    def sqx(self):
        return self.root / "DATA" / "SUBBOARD.SQX"

    def hdr(self, name):
        return self.root / "MSGS" / f"{name}.HDR"

    def poke(self, path, offset, fmt, *values):
        data = bytearray(path.read_bytes())
        struct.pack_into(fmt, data, offset, *values)
        path.write_bytes(bytes(data))

    def directory_records(self):
        """{record number: (name, left, right)} of SUBBOARD.SL2."""
        data = self.sl2.read_bytes()
        out = {}
        for n in range(1, struct.unpack_from("<i", data, 20)[0] + 1):
            at = SL2_FIRST + (n - 1) * SL2_RECORD
            left, right = struct.unpack_from("<ii", data, at + 1)
            name = data[at + 18:at + 18 + data[at + 17]].decode("latin-1")
            out[n] = (name, left, right)
        return out

    def tree_root(self):
        return struct.unpack_from("<i", self.sl2.read_bytes(), 12)[0]

    def expected_index(self):
        """The entries a correct rebuild writes: (record number, name) in
        name order."""
        recs = self.directory_records()
        return sorted(((n, name) for n, (name, _, _) in recs.items()), key=lambda e: e[1])

    def index_entries(self):
        data = self.sqx.read_bytes()
        assert len(data) % 16 == 0, "SUBBOARD.SQX holds a part of an entry"
        out = []
        for i in range(0, len(data), 16):
            rec = struct.unpack_from("<H", data, i)[0]
            name = data[i + 3:i + 3 + min(data[i + 2], 8)].decode("latin-1")
            out.append((rec, name))
        return out

    def fstexprt_names(self):
        return fstexprt_names(self.root / "FSTEXPRT.BAT")

    def data_files(self):
        return sorted(p.name for p in (self.root / "DATA").iterdir())


def env(extra=None):
    e = harness.base_env({"TERM": "dumb"})
    e.update(extra or {})
    return e


def export(cwd, extra_env=None, timeout=60, preexec_fn=None, prefix=()):
    return subprocess.run([*prefix, str(harness.torvex_bin()), "EXPORT"], cwd=cwd,
                          env=env(extra_env), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, preexec_fn=preexec_fn)


def start_export(cwd, extra_env=None, prefix=()):
    return subprocess.Popen([*prefix, str(harness.torvex_bin()), "EXPORT"], cwd=cwd,
                            env=env(extra_env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def text(b):
    return b.decode("latin-1")


def fstexprt_names(path):
    """Checks FSTEXPRT.BAT's form (its two first lines, then whole entries of
    the SLEXPORT.BAT that nodesim init writes) and returns the echo names in
    it, in order."""
    data = path.read_bytes()
    assert data.endswith(b"\r\n"), data[-40:]
    lines = data[:-2].split(b"\r\n")
    assert all(b"\r" not in l and b"\n" not in l and b"\x1a" not in l for l in lines)
    assert lines[:2] == [b"@echo off", b"cls"], lines[:2]
    body = lines[2:]
    assert len(body) % 3 == 0, body
    names = []
    for i in range(0, len(body), 3):
        first, command, cls = body[i:i + 3]
        m = re.fullmatch(rb"Echo PROCESSING ----- (BRD\d{4})", first)
        assert m, first
        name = m.group(1)
        assert command == b"SLMAIL E " + name + b" -GC:\\MAIL\\" + name, command
        assert cls == b"cls"
        names.append(name.decode())
    return names


def limit_file_size(nbytes):
    """preexec_fn: a file system that is full at nbytes for every file (a
    write past it fails with EFBIG instead of killing the process)."""
    def pre():
        resource.setrlimit(resource.RLIMIT_FSIZE, (nbytes, nbytes))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return pre


def wait_for(cond, timeout, what):
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def interrupt_and_expect_exit(t, sig):
    """Ctrl-C or Ctrl-\\ typed at the terminal, or the signal sent: the
    program ends with 128 + the signal within 5 seconds."""
    if sig == "Ctrl-C":
        t.interrupt()
        sig = signal.SIGINT
    elif sig == "Ctrl-\\":
        t.send("\x1c")
        sig = signal.SIGQUIT
    else:
        t.signal(sig)
    assert t.wait_exit(5) == 128 + sig, t.stderr()


def strays(directory):
    """What is left of the program's temporary files for FSTEXPRT.BAT or
    SUBBOARD.SQX in a directory: names "TARGET.~pid-n"."""
    return sorted(n for n in os.listdir(directory) if ".~" in n)


def scratch_in_use(pid, directory):
    """Whether the process has its scratch file (TEMPF.$$$, which has no
    name) open in the directory: an unnamed file there of at least one 16 KB
    page."""
    fds = pathlib.Path(f"/proc/{pid}/fd")
    try:
        for fd in fds.iterdir():
            target = os.readlink(fd)
            if (target.startswith(str(directory) + "/") and target.endswith(" (deleted)")
                    and os.stat(fd).st_size >= 16384):
                return True
    except OSError:
        pass  # gone, or an fd closed meanwhile
    return False


def lockhold(path, offset, length, seconds):
    """Starts tests/tools/lockhold and returns it once it holds the lock."""
    p = subprocess.Popen([tool("lockhold"), str(path), str(offset), str(length), str(seconds)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert p.stdout.readline().strip() == b"locked", p.stderr.read()
    return p


def end_of(p, timeout=10):
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        raise AssertionError(f"torvex did not end within {timeout} s: {text(err)}")
    return p.returncode, text(out), text(err)


# --- a table of bad inputs --------------------------------------------------------

def sl2_truncated(size):
    def damage(b):
        b.sl2.write_bytes(b.sl2.read_bytes()[:size])
    return damage


def sl2_record_size(size):
    def damage(b):
        b.poke(b.sl2, 2, "<H", size)
    return damage


def sl2_tree_size(b):
    b.poke(b.sl2, 20, "<i", len(b.kinds) + 5)


def sl2_cycle(b):
    # The rightmost record of the tree links back to the root.
    recs = b.directory_records()
    n = b.tree_root()
    while recs[n][2]:
        n = recs[n][2]
    b.poke(b.sl2, SL2_FIRST + (n - 1) * SL2_RECORD + 5, "<i", b.tree_root())


def sl2_back_to_first(b):
    # The last record before the root in name order (the rightmost of the
    # root's left subtree) links right back to the first, the leftmost leaf.
    recs = b.directory_records()
    first = b.tree_root()
    while recs[first][1]:
        first = recs[first][1]
    n = recs[b.tree_root()][1]
    while recs[n][2]:
        n = recs[n][2]
    b.poke(b.sl2, SL2_FIRST + (n - 1) * SL2_RECORD + 5, "<i", first)


def hdr_truncated(size):
    def damage(b):
        h = b.hdr(b.of_kind("never")[0])
        h.write_bytes(h.read_bytes()[:size])
    return damage


def hdr_bucket_past_end(b):
    # A never board's lookups go on to message 2, whose bucket names record 500.
    b.poke(b.hdr(b.of_kind("never")[0]), HDR_KEY0 + 4 * 2, "<i", 500)


def hdr_chain_cycle(b):
    # Message 2 of a never board made unexported, and its bucket turned into
    # a chain through record 3 (message 3) that links to itself: message 2
    # can no longer be found, and the walk must end.
    h = b.hdr(b.of_kind("never")[0])
    b.poke(h, HDR_FIRST + HDR_RECORD + REC_MARK, "<H", 0)
    b.poke(h, HDR_KEY0 + 4 * 2, "<i", 3)
    b.poke(h, HDR_FIRST + 2 * HDR_RECORD + REC_LINK, "<i", 3)


def config_is_directory(b):
    (b.root / "CONFIG.SL2").unlink()
    (b.root / "CONFIG.SL2").mkdir()


def echoes_long_line(b):
    first = b.of_kind("always")[0]
    (b.root / "ECHOES.LST").write_bytes(b"X" * 10000 + b"\r\n" + first.encode() + b"\r\n")


def echoes_nul(b):
    first = b.of_kind("always")[0].encode()
    (b.root / "ECHOES.LST").write_bytes(first[:4] + b"\0" + first[4:] + b"\r\n"
                                        + first + b"\0\r\n" + first + b"\r\n")


def slexport_one_line(b):
    # Every board's entry on one line, the first always board's first and
    # the other always boards' last, beyond the 255 characters a line holds.
    always = b.of_kind("always")
    order = [always[0]] + [n for n in sorted(b.kinds) if n not in always] + always[1:]
    entries = " ".join(f"Echo PROCESSING ----- {n} SLMAIL E {n} -GC:\\MAIL\\{n} cls"
                       for n in order)
    (b.root / "SLEXPORT.BAT").write_bytes(b"@echo off " + entries.encode())
    (b.root / "ECHOES.LST").write_bytes("".join(n + "\r\n" for n in always).encode())


READ_PAST_END = ["I/O Error Code = 100",
                 "This error usually indicates that a data file is corrupt. If the error occured"]

# name: (damage, exit code, texts on stdout, texts on stderr)
BAD_INPUTS = {
    "empty SUBBOARD.SL2": (sl2_truncated(0), 2, [],
                           ["READ Error 100 on file DATA\\SUBBOARD.SL2", *READ_PAST_END]),
    "11-byte SUBBOARD.SL2": (sl2_truncated(11), 2, [],
                             ["READ Error 100 on file DATA\\SUBBOARD.SL2", *READ_PAST_END]),
    "record size 0": (sl2_record_size(0), 66, ["Your SUBBOARD.SL2 file could not be opened!"],
                      ["torvex: cannot use DATA\\SUBBOARD.SL2 (", "/DATA/SUBBOARD.SL2): record "
                       "size 0 in its header is not that of a subboard directory"]),
    "record size 161": (sl2_record_size(161), 66,
                        ["Your SUBBOARD.SL2 file could not be opened!"],
                        ["torvex: cannot use DATA\\SUBBOARD.SL2 (", "): record size 161 in"]),
    "TreeSize above the records": (sl2_tree_size, LEFT_OUT, ["NOSUCH is not a valid subboard!"], []),
    # The last name's link back to the root is never followed: the walk has
    # its TreeSize entries by then.
    "tree with a cycle": (sl2_cycle, LEFT_OUT, ["NOSUCH is not a valid subboard!"], []),
    "leaf linking back to the first": (sl2_back_to_first, LEFT_OUT,
                                       ["NOSUCH is not a valid subboard!"],
                                       ["torvex: damaged subboard tree in DATA\\SUBBOARD.SL2 (",
                                        "/DATA/SUBBOARD.SL2): record ",
                                        ", read already; 1 such link taken as none"]),
    ".HDR shorter than its header": (hdr_truncated(100), 2, [],
                                     ["READ Error 100 on file MSGS\\", *READ_PAST_END]),
    ".HDR of 11 bytes": (hdr_truncated(11), 2, [], ["READ Error 100 on file MSGS\\"]),
    "bucket past the end": (hdr_bucket_past_end, 2, [],
                            ["READ Error 100 on file MSGS\\", *READ_PAST_END]),
    "chain cycle": (hdr_chain_cycle, LEFT_OUT, [], []),
    "CONFIG.SL2 is a directory": (config_is_directory, 66,
                                  ["Your CONFIG.SL2 file could not be opened!"],
                                  ["torvex: cannot open CONFIG.SL2 (", "/CONFIG.SL2): not a "
                                   "regular file"]),
    "ECHOES.LST line of 10,000 characters": (echoes_long_line, LEFT_OUT,
                                             ["X" * 255 + " is not a valid subboard!"], []),
    "ECHOES.LST with NUL bytes": (echoes_nul, LEFT_OUT, [" is not a valid subboard!"], []),
    "SLEXPORT.BAT without line ends": (slexport_one_line, LEFT_OUT,
                                       [" is not in your SLEXPORT.BAT file!"], []),
}


@pytest.mark.parametrize("case", list(BAD_INPUTS))
def test_bad_input(tmp_path, case):
    damage, code, out_texts, err_texts = BAD_INPUTS[case]
    b = Bbs(tmp_path)
    damage(b)
    before = {p: p.read_bytes() for p in [b.sl2, *(b.root / "MSGS").iterdir()] if p.is_file()}
    r = export(tmp_path, timeout=30)
    out, err = text(r.stdout), text(r.stderr)
    assert r.returncode == code, f"stdout: {out}\nstderr: {err}"
    for t in out_texts:
        assert t in out, out
    for t in err_texts:
        assert t in err, err
    # A pass that ends normally says nothing on stderr but what the case
    # expects, in one line, and its closing line.
    if code == LEFT_OUT:
        rest = text(harness.without_pass_end(r.stderr))
        assert rest == "" if not err_texts else rest.count("\n") == 1, rest
    # Nothing of the BBS's was written, and nothing of the program's is
    # left half done.
    assert {p: p.read_bytes() for p in before} == before
    assert not (tmp_path / "TEMPF.$$$").exists()
    assert strays(tmp_path / "DATA") == strays(tmp_path) == []
    fst = (tmp_path / "FSTEXPRT.BAT").read_bytes()
    assert fst.startswith(b"@echo off\r\ncls\r\n") and fst.endswith(b"\r\n")

    if case == "ECHOES.LST line of 10,000 characters":
        assert "X" * 256 not in out
        assert b.fstexprt_names() == [b.of_kind("always")[0]]
    if case == "ECHOES.LST with NUL bytes":
        assert out.count(" is not a valid subboard!") == 2
        assert b.fstexprt_names() == [b.of_kind("always")[0]]
    if case == "chain cycle":
        assert b.fstexprt_names() == sorted(b.of_kind("always"), key=echo_order(b))
    if case in ("TreeSize above the records", "tree with a cycle",
                "leaf linking back to the first"):
        # The walk ends at the records present; a link back to a record read
        # already counts as none: every board is still reached and indexed.
        assert sorted(b.fstexprt_names()) == b.of_kind("always")
        if case != "TreeSize above the records":
            assert b.index_entries() == b.expected_index()
    if case == "SLEXPORT.BAT without line ends":
        # The whole file is one line, cut to 255: every always board whose
        # name lies in those 255 characters gets that line, an empty one and
        # "cls"; the others are reported.
        line = (tmp_path / "SLEXPORT.BAT").read_bytes()[:255]
        body = fst[len(b"@echo off\r\ncls\r\n"):]
        found = [n for n in b.of_kind("always") if n.encode() in line]
        assert found == b.of_kind("always")[:1]
        assert body == (line + b"\r\n\r\ncls\r\n") * len(found)
        assert out.count(" is not in your SLEXPORT.BAT file!") == len(b.of_kind("always")) - len(found)


def echo_order(b):
    order = (b.root / "ECHOES.LST").read_text().split()
    return order.index


# --- running BBS nodes ---------------------------------------------------------------

def strace_writes(trace, root):
    """The writes of a traced run into BBS data files: every write, truncate,
    create or rename whose file lies in the data directory or among the
    message files and is not the program's own index."""
    own = {"SUBBOARD.SQX"}
    data_dirs = {str(root / "DATA"), str(root / "MSGS"), str(root)}
    bad = []
    for line in trace.read_text(errors="replace").splitlines():
        m = re.search(r"\b(write|pwrite64|pwritev2?|writev|ftruncate|openat|rename|renameat2?|"
                      r"unlink|unlinkat)\((.*)", line)
        if not m:
            continue
        call, args = m.groups()
        if call == "openat" and not re.search(r"O_TRUNC|O_CREAT", args):
            continue  # opened read/write, deny none: that writes nothing
        paths = re.findall(r"<(/[^>]*)>", args) + re.findall(r'"(/[^"]*)"', args)
        for p in map(pathlib.Path, paths):
            if str(p.parent) not in data_dirs or p.name in own:
                continue
            if p.name.startswith("SUBBOARD.SQX.~") or (p.parent == root / "DATA" and re.fullmatch(
                    r"#\d+( \(deleted\))?", p.name)):
                continue  # the index written aside: unnamed, then named for its rename
            if p.parent == root / "MSGS" and re.fullmatch(r"#\d+( \(deleted\))?", p.name):
                continue  # the byte of the pass memory's unnamed stamp file
            if p.parent == root and p.name != "CONFIG.SL2":
                continue  # the program's own batch files in its directory
            bad.append(line)
    return bad


@pytest.mark.parametrize("locks,ems", [("ofd", None), ("posix", "0")])
def test_export_beside_running_nodes(tmp_path, locks, ems):
    root = tmp_path / "bbs"
    b = Bbs(root, boards=30, seed=5)
    record = tmp_path / "nodesim.record"
    sim = subprocess.Popen([tool("nodesim"), "run", str(root), "600", str(record), "11", "40",
                            locks], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    extra = {} if ems is None else {"TORVEX_EMS_PAGES": ems}
    always, never = set(b.of_kind("always")), set(b.of_kind("never"))
    runs, deadline = 0, time.monotonic() + 20
    traced = shutil.which("strace") is not None
    try:
        while (runs < 12 or time.monotonic() < deadline) and runs < 400:
            prefix = ()
            trace = tmp_path / f"trace{runs}"
            if traced and runs < 2:
                prefix = ("strace", "-f", "-qq", "-y", "-o", str(trace), "-e",
                          "trace=openat,write,writev,pwrite64,pwritev,ftruncate,rename,"
                          "renameat,renameat2,unlink,unlinkat")
            r = export(root, extra, timeout=120, prefix=prefix)
            assert r.returncode == LEFT_OUT, text(r.stderr)
            assert harness.without_pass_end(r.stderr) == b""
            names = fstexprt_names(root / "FSTEXPRT.BAT")
            assert always <= set(names), (always - set(names))
            assert not never & set(names)
            assert len(names) == len(set(names))
            if prefix:
                assert strace_writes(trace, root) == []
            assert not (root / "TEMPF.$$$").exists()
            runs += 1
    finally:
        sim.send_signal(signal.SIGTERM)
        out, err = sim.communicate(timeout=60)
    summary = text(out)
    assert sim.returncode == 0, summary + text(err)
    assert "files match" in summary
    writes = record.read_text().count("\n")
    assert writes > 50, summary
    # Only the program's index in the data directory, and it is whole.
    assert b.data_files() == ["SUBBOARD.SL2", "SUBBOARD.SQX"]
    assert [e for e in b.index_entries()] == b.expected_index()
    print(f"{runs} runs of torvex EXPORT beside nodesim ({locks} locks): {summary.strip()}")


def hdr_opens(trace):
    """The header files a traced run opened."""
    return sum(1 for line in trace.read_text(errors="replace").splitlines()
               if re.search(r'openat\(.*MSGS/BRD\d+\.HDR"', line))


def test_remembering_passes_equal_full_passes_beside_running_nodes(tmp_path):
    """Passes that take unchanged echoes from FSTEXPRT.MEM against passes
    that read everything (--full), while nodes append and mark messages
    between and during the passes: with the nodes held still, both from the
    same state must give the same FSTEXPRT.BAT, SUBBOARD.SQX, screen and
    exit, and the remembering pass must read fewer header files."""
    root = tmp_path / "bbs"
    b = Bbs(root, boards=200, seed=8)
    record = tmp_path / "nodesim.record"
    sim = subprocess.Popen([tool("nodesim"), "run", str(root), "600", str(record), "13", "10"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    paused = root / "nodesim.paused"
    memory = root / "FSTEXPRT.MEM"
    always, never = set(b.of_kind("always")), set(b.of_kind("never"))
    traced = shutil.which("strace") is not None
    rng = random.Random(8)
    opens = {"remembering": 0, "full": 0}

    def traced_pass(trace, *args):
        prefix = ("strace", "-f", "-qq", "-o", str(trace), "-e", "trace=openat") if traced else ()
        r = subprocess.run([*prefix, str(harness.torvex_bin()), "EXPORT", *args], cwd=root,
                           env=env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        return (r.returncode, r.stdout, r.stderr, (root / "FSTEXPRT.BAT").read_bytes(),
                b.sqx.read_bytes())

    try:
        for rnd in range(6):
            time.sleep(rng.uniform(0.2, 1.0))
            r = export(root, timeout=120)  # remembers what it reads meanwhile
            assert r.returncode == LEFT_OUT, text(r.stderr)
            names = set(b.fstexprt_names())
            assert always <= names and not never & names
            time.sleep(rng.uniform(0.0, 0.5))
            sim.send_signal(signal.SIGUSR1)
            wait_for(paused.exists, 10, "the nodes to pause")
            index, index_stat = b.sqx.read_bytes(), b.sqx.stat()
            remembering = traced_pass(tmp_path / f"mem{rnd}")
            # The full pass from the same state, without touching the memory.
            b.sqx.write_bytes(index)
            os.utime(b.sqx, ns=(index_stat.st_atime_ns, index_stat.st_mtime_ns))
            kept = memory.read_bytes()
            full = traced_pass(tmp_path / f"full{rnd}", "--full")
            memory.write_bytes(kept)
            assert remembering[0] == LEFT_OUT, text(remembering[2])
            # The closing lines differ in their time; the rest must not.
            remembering = (*remembering[:2], harness.without_pass_end(remembering[2]),
                           *remembering[3:])
            full = (*full[:2], harness.without_pass_end(full[2]), *full[3:])
            for what, a, f in zip(("exit", "stdout", "stderr", "FSTEXPRT.BAT", "SUBBOARD.SQX"),
                                  remembering, full):
                assert a == f, f"round {rnd}: {what} differs"
            if traced:
                opens["remembering"] += hdr_opens(tmp_path / f"mem{rnd}")
                opens["full"] += hdr_opens(tmp_path / f"full{rnd}")
            sim.send_signal(signal.SIGUSR2)
            wait_for(lambda: not paused.exists(), 10, "the nodes to go on")
    finally:
        sim.send_signal(signal.SIGTERM)
        out, err = sim.communicate(timeout=60)
    assert sim.returncode == 0, text(out) + text(err)
    assert record.read_text().count("\n") > 50
    if traced:
        assert opens["full"] == 6 * 200
        assert opens["remembering"] < opens["full"] * 3 // 4, opens
    print(f"header files opened: {opens}")


# --- full disks -----------------------------------------------------------------------

def piped(answers, cwd, preexec_fn):
    data = "".join(a + "\n" for a in answers).encode("latin-1")
    return subprocess.run([str(harness.torvex_bin())], cwd=cwd, input=data,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env(),
                          timeout=30, preexec_fn=preexec_fn)


def near_full(path, limit, room, header=b"@echo off\r\n"):
    """A batch file `room` bytes short of the limit."""
    filler = b"rem " + b"x" * 60 + b"\r\n"
    data = header
    while len(data) + len(filler) <= limit - room:
        data += filler
    data += b"r" * (limit - room - len(data) - 2) + b"\r\n"
    path.write_bytes(data)
    return data


# (menu choice, option answers, file near the limit, place of the failure)
DIALOG_FULL = {
    "SLIMPORT.BAT": ("1", ["0"], "SLIMPORT.BAT", "WriteImportEntry"),
    "SLEXPORT.BAT": ("2", ["0"], "SLEXPORT.BAT", "WriteExportEntry"),
    "ECHOES.LST": ("3", ["9", "0"], "ECHOES.LST", "AppendEchoName"),
    "KILLMSG.BAT": ("3", ["9", "0"], "KILLMSG.BAT", "WriteKillMsgEntry"),
}


@pytest.mark.parametrize("case", list(DIALOG_FULL))
def test_dialog_on_a_full_disk(tmp_path, case):
    menu, options, full, place = DIALOG_FULL[case]
    limit = 4096
    header = b"" if full == "ECHOES.LST" else (b"@ECHO OFF\r\n" if full == "KILLMSG.BAT"
                                               else b"@echo off\r\n")
    before = near_full(tmp_path / full, limit, room=5, header=header)
    answers = ["", menu, "1", *options, "games", "C:\\MAIL\\GAMES", "0"]
    r = piped(answers, tmp_path, limit_file_size(limit))
    assert r.returncode == 101, text(r.stderr)
    expect_full_disk_report(r, place, "cannot write", full)
    assert (tmp_path / full).read_bytes() == before
    if case == "KILLMSG.BAT":
        # The echo's other entries were complete before KILLMSG.BAT was
        # touched, and stay.
        assert (tmp_path / "ECHOES.LST").read_bytes() == b"GAMES\r\n"
        assert (tmp_path / "SLIMPORT.BAT").read_bytes().endswith(b"GAMES\r\ncls\r\n")
        assert (tmp_path / "SLEXPORT.BAT").read_bytes().endswith(b"GAMES\r\ncls\r\n")
    if case == "ECHOES.LST":
        assert sorted(os.listdir(tmp_path)) == ["ECHOES.LST"]


def expect_full_disk_report(r, place, what, name, host=None):
    """The run-time error stop's report, then the file and the host's text."""
    lines = text(r.stderr).splitlines()
    assert lines[-2] == f"Runtime error 101 at {place}.", lines
    host = re.escape(host or name)
    assert re.fullmatch(rf"torvex: {what} {re.escape(name)} \(/.*/{host}\): "
                        r"File too large", lines[-1]), lines


def test_batch_file_created_on_a_full_disk(tmp_path):
    r = piped(["", "1", "1", "0", "games", "C:\\MAIL\\GAMES", "0"], tmp_path,
              limit_file_size(5))
    assert r.returncode == 101
    expect_full_disk_report(r, "OpenBatchForAppend", "cannot write", "SLIMPORT.BAT")
    assert not (tmp_path / "SLIMPORT.BAT").exists()


def test_fstexprt_on_a_full_disk(tmp_path):
    b = Bbs(tmp_path)
    assert export(tmp_path).returncode == LEFT_OUT  # makes SUBBOARD.SQX
    index = b.sqx.read_bytes()
    r = export(tmp_path, preexec_fn=limit_file_size(40))
    assert r.returncode == 101, text(r.stderr)
    expect_full_disk_report(r, "CopyExportEntry", "cannot write", "FSTEXPRT.BAT")
    # The entry that did not fit is gone whole; the two first lines stay.
    assert (tmp_path / "FSTEXPRT.BAT").read_bytes() == b"@echo off\r\ncls\r\n"
    assert b.sqx.read_bytes() == index
    r = export(tmp_path, preexec_fn=limit_file_size(10))
    assert r.returncode == 101
    expect_full_disk_report(r, "WriteFastExportBatch", "cannot write", "FSTEXPRT.BAT")
    assert (tmp_path / "FSTEXPRT.BAT").read_bytes() == b""


def mount_or_skip(args, what):
    r = subprocess.run(["mount", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        pytest.skip(f"{what} cannot be mounted here: {text(r.stderr).strip()}")


def data_on_full_tmpfs(b):
    """DATA on a small tmpfs holding SUBBOARD.SL2 (and SUBBOARD.SQX, when
    there is one) and filled to the last byte."""
    data = b.root / "DATA"
    kept = {p.name: (p.read_bytes(), p.stat().st_mtime_ns) for p in data.iterdir()}
    mount_or_skip(["-t", "tmpfs", "-o", "size=64k,mode=755", "tmpfs", str(data)], "a tmpfs")
    for name, (content, mtime) in kept.items():
        (data / name).write_bytes(content)
        os.utime(data / name, ns=(mtime, mtime))
    fd = os.open(data / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(fd, b"\0" * 512):
            pass
    except OSError:
        pass
    finally:
        os.close(fd)
    return ["umount", str(data)], {}, "No space left on device"


def data_read_only(b):
    data = str(b.root / "DATA")
    mount_or_skip(["--bind", data, data], "a bind mount")
    r = subprocess.run(["mount", "-o", "remount,ro,bind", data], stderr=subprocess.PIPE)
    if r.returncode != 0:
        subprocess.run(["umount", data])
        pytest.skip(f"a read-only bind mount is not allowed here: {text(r.stderr).strip()}")
    return ["umount", data], {}, "Read-only file system"


def file_size_limit(b):
    # The index (100 entries, 1,600 bytes) is past the limit; FSTEXPRT.BAT
    # of three echoes and the pass's memory are not.
    return None, {"preexec_fn": limit_file_size(1024)}, "File too large"


INDEX_UNSAVED = {
    "full data disk": data_on_full_tmpfs,
    "read-only data directory": data_read_only,
    "file-size limit": file_size_limit,
}


# No failure to save the index stops the pass: it is said once, the pass
# goes on with the index in memory and writes FSTEXPRT.BAT as it would, and
# an older index on disk stays as it was (and older, so the next pass with
# room rebuilds and saves).
@pytest.mark.parametrize("old_index", [False, True], ids=["no index", "old index"])
@pytest.mark.parametrize("case", list(INDEX_UNSAVED))
def test_index_that_cannot_be_saved_stops_no_pass(tmp_path, case, old_index):
    b = Bbs(tmp_path, boards=100, seed=3)
    echoes = b.of_kind("always")[:3]
    (tmp_path / "ECHOES.LST").write_bytes("".join(n + "\r\n" for n in echoes).encode())
    index = None
    if old_index:
        assert export(tmp_path).returncode == 0
        index = b.sqx.read_bytes()
        t = os.stat(b.sl2).st_mtime + 10  # the directory file changed: rebuild
        os.utime(b.sl2, (t, t))
    undo, kw, reason = INDEX_UNSAVED[case](b)
    try:
        r = export(tmp_path, **kw)
        if index is not None:
            assert b.sqx.read_bytes() == index
        else:
            assert not b.sqx.exists()
        assert strays(tmp_path / "DATA") == []
    finally:
        if undo:
            subprocess.run(undo, check=True)
    assert r.returncode == 0, text(r.stderr)
    host = re.escape(str(tmp_path / "DATA"))
    rest = text(harness.without_pass_end(r.stderr))
    assert re.fullmatch(rf"torvex: the subboard index cannot be saved in DATA\\ \({host}"
                        rf"(/SUBBOARD\.SQX)?\): {reason}\n", rest), text(r.stderr)
    assert b.fstexprt_names() == echoes
    # With room again, the next pass rebuilds and saves it.
    r = export(tmp_path)
    assert (r.returncode, harness.without_pass_end(r.stderr)) == (0, b"")
    assert b.index_entries() == b.expected_index()


def test_scratch_file_on_a_full_disk(tmp_path):
    Bbs(tmp_path)
    r = export(tmp_path, {"TORVEX_EMS_PAGES": "0"}, preexec_fn=limit_file_size(8192))
    assert r.returncode == 101, text(r.stderr)
    lines = text(r.stderr).splitlines()
    assert re.fullmatch(r"Runtime error 101 at \w+\.", lines[-2]), lines
    assert re.fullmatch(r"torvex: cannot write TEMPF\.\$\$\$ \(/.*/TEMPF\.\$\$\$\): "
                        r"File too large", lines[-1]), lines
    assert not (tmp_path / "TEMPF.$$$").exists()
    assert not (tmp_path / "DATA" / "SUBBOARD.SQX").exists()
    assert (tmp_path / "FSTEXPRT.BAT").read_bytes() == b"@echo off\r\ncls\r\n"


# --- interrupts ---------------------------------------------------------------------------

@pytest.mark.parametrize("sig", SIGNALS, ids=lambda s: s.name)
@pytest.mark.parametrize("old_index", [False, True], ids=["no index", "old index"])
def test_interrupt_during_a_lock_wait_on_the_directory(tmp_path, sig, old_index):
    b = Bbs(tmp_path)
    if old_index:
        assert export(tmp_path).returncode == LEFT_OUT
        old = b.sqx.read_bytes()
        t = os.stat(b.sl2).st_mtime + 10
        os.utime(b.sl2, (t, t))
    holder = lockhold(b.sl2, SL2_FIRST, SL2_RECORD * len(b.kinds), 30)
    try:
        p = start_export(tmp_path, {"TORVEX_EMS_PAGES": "0"})
        # The index block is in TEMPF.$$$ while the walk waits for the lock.
        wait_for(lambda: scratch_in_use(p.pid, tmp_path), 10, "TEMPF.$$$")
        time.sleep(0.3)
        assert p.poll() is None
        sent = time.monotonic()
        p.send_signal(sig)
        code, out, err = end_of(p, timeout=5)
        assert time.monotonic() - sent < 1.5
    finally:
        holder.kill()
        holder.wait()
    assert code == 128 + sig, err
    assert not (tmp_path / "TEMPF.$$$").exists()
    assert strays(tmp_path / "DATA") == []
    if old_index:
        assert b.sqx.read_bytes() == old
    else:
        assert not b.sqx.exists()
    assert (tmp_path / "FSTEXPRT.BAT").read_bytes() == b"@echo off\r\ncls\r\n"


@pytest.mark.parametrize("sig", SIGNALS + ["Ctrl-C", "Ctrl-\\"],
                         ids=lambda s: getattr(s, "name", s))
def test_interrupt_of_the_pass_at_a_terminal(terminal, tmp_path, sig):
    # The pass run from a terminal, waiting for a node's lock: the terminal
    # is left as the shell expects it.
    b = Bbs(tmp_path)
    holder = lockhold(b.sl2, SL2_FIRST, SL2_RECORD * len(b.kinds), 30)
    try:
        t = terminal(args=("EXPORT",), env=harness.base_env({"TORVEX_EMS_PAGES": "0"}))
        wait_for(lambda: scratch_in_use(t.proc.pid, tmp_path), 10, "TEMPF.$$$")
        time.sleep(0.3)
        interrupt_and_expect_exit(t, sig)
    finally:
        holder.kill()
        holder.wait()
    assert t.canonical(), "the terminal was left in raw mode"
    assert not b.sqx.exists()
    assert not (tmp_path / "TEMPF.$$$").exists()


@pytest.mark.parametrize("sig", SIGNALS, ids=lambda s: s.name)
def test_interrupt_during_a_lock_wait_on_a_message_base(tmp_path, sig):
    b = Bbs(tmp_path)
    first = (tmp_path / "ECHOES.LST").read_text().split()[0]
    holder = lockhold(b.hdr(first), 12, 128, 30)
    try:
        p = start_export(tmp_path)
        wait_for(lambda: b.sqx.exists(), 10, "SUBBOARD.SQX")
        time.sleep(0.5)
        assert p.poll() is None
        p.send_signal(sig)
        code, out, err = end_of(p, timeout=5)
    finally:
        holder.kill()
        holder.wait()
    assert code == 128 + sig, err
    assert b.index_entries() == b.expected_index()
    assert b.data_files() == ["SUBBOARD.SL2", "SUBBOARD.SQX"]
    fstexprt_names(tmp_path / "FSTEXPRT.BAT")


def open_files(pid):
    """The host paths that process pid holds open."""
    out = set()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            out.add(os.readlink(fd))
        except OSError:
            pass
    return out


@pytest.mark.parametrize("change", ["replaced", "deleted"])
def test_slexport_changed_while_the_pass_waits_on_a_lock(tmp_path, change):
    # Two echoes with unexported mail; a node holds the second one's
    # subboard header while the pass reaches it, long after the first copy.
    # SLEXPORT.BAT is opened again for the second copy, so what happened to
    # it during the wait is what that copy sees.
    b = Bbs(tmp_path)
    first, second = b.of_kind("always")[:2]
    (tmp_path / "ECHOES.LST").write_bytes(f"{first}\r\n{second}\r\n".encode())
    slexport = tmp_path / "SLEXPORT.BAT"
    new_entry = (f"Echo PROCESSING ----- {second}\r\n"
                 f"SLMAIL E {second} -GD:\\NEW\\{second}\r\ncls\r\n").encode()
    holder = lockhold(b.hdr(second), 12, 128, 30)
    try:
        p = start_export(tmp_path)
        wait_for(lambda: str(b.hdr(second)) in open_files(p.pid), 10,
                 f"{second}.HDR opened")
        time.sleep(0.3)
        assert p.poll() is None  # waiting on the lock
        if change == "replaced":
            fresh = tmp_path / "SLEXPORT.NEW"
            fresh.write_bytes(b"@echo off\r\n" + new_entry)
            os.replace(fresh, slexport)
        else:
            slexport.unlink()
    finally:
        holder.kill()
        holder.wait()
    code, out, err = end_of(p, timeout=30)
    if change == "replaced":
        assert code == 0, err
        fst = (tmp_path / "FSTEXPRT.BAT").read_bytes()
        old_first = (f"Echo PROCESSING ----- {first}\r\n"
                     f"SLMAIL E {first} -GC:\\MAIL\\{first}\r\ncls\r\n").encode()
        assert fst == b"@echo off\r\ncls\r\n" + old_first + new_entry
    else:
        assert code == 2, err
        assert "Runtime error 2 at CopyExportEntry." in err


def long_pass(tmp_path, names, lines):
    """A pass over an ECHOES.LST of many lines that runs for seconds, with no
    lock wait anywhere; returns the exit code, the time from the signal to
    the end, and the tree."""
    b = Bbs(tmp_path)
    assert export(tmp_path).returncode == LEFT_OUT
    (tmp_path / "ECHOES.LST").write_bytes(
        b"".join(names[i % len(names)].encode() + b"\r\n" for i in range(lines)))
    p = start_export(tmp_path)
    time.sleep(0.7)
    assert p.poll() is None
    sent = time.monotonic()
    p.send_signal(signal.SIGTERM)
    code, out, err = end_of(p, timeout=60)
    return code, time.monotonic() - sent, b


def test_interrupt_during_a_long_pass(tmp_path):
    # Echoes that are all found: every lookup reads the BBS's files.
    names = [f"BRD{n:04d}" for n in range(1, 10)]
    code, late, b = long_pass(tmp_path, names, 200_000)
    assert code == 128 + signal.SIGTERM
    assert late < 1.0
    fstexprt_names(tmp_path / "FSTEXPRT.BAT")
    assert b.index_entries() == b.expected_index()


def test_interrupt_during_a_long_pass_of_unknown_echoes(tmp_path):
    code, late, b = long_pass(tmp_path, ["NOSUCH"], 2_000_000)
    assert code == 128 + signal.SIGTERM
    assert late < 1.0


def child_pid(pid, timeout=10):
    """The pid of the torvex that the tracer `pid` runs. Not merely its first
    child: strace forks short-lived children of its own at start-up to probe
    the kernel, and on a busy machine one of them may still be there."""
    path = pathlib.Path(f"/proc/{pid}/task/{pid}/children")
    binary = os.path.realpath(harness.torvex_bin())
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        kids = path.read_text().split() if path.exists() else []
        for kid in kids:
            try:
                if os.path.realpath(f"/proc/{kid}/exe") == binary:
                    return int(kid)
            except OSError:
                pass  # gone already
        time.sleep(0.01)
    raise AssertionError("no torvex child process")


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
@pytest.mark.parametrize("sig", SIGNALS, ids=lambda s: s.name)
def test_interrupt_during_the_index_save(tmp_path, sig):
    # strace holds the program for three seconds just before the rename that puts
    # the saved index in place; the interrupt arrives then.
    b = Bbs(tmp_path, boards=40)
    tracer = start_export(tmp_path, prefix=(
        "strace", "-f", "-qq", "-o", "/dev/null",
        "-e", "trace=rename,renameat,renameat2",
        "-e", "inject=rename,renameat,renameat2:delay_enter=3000000"))
    pid = child_pid(tracer.pid)
    # Named for its rename: the rename is what strace holds back.
    wait_for(lambda: strays(tmp_path / "DATA"), 10, "the index's temporary name")
    time.sleep(0.2)
    os.kill(pid, sig)
    code, out, err = end_of(tracer, timeout=10)
    assert code == 128 + sig, err
    assert b.data_files() == ["SUBBOARD.SL2", "SUBBOARD.SQX"]
    assert b.index_entries() == b.expected_index()


def test_interrupts_at_random_moments_of_a_rebuild(tmp_path):
    # A directory of 1000 boards rebuilt through TEMPF.$$$ for a few echoes,
    # interrupted at random moments of the run (start-up, walk, save, lookups,
    # exit handlers): whatever the moment, the run ends with 0 or 128 + the
    # signal, TEMPF.$$$ is gone, and SUBBOARD.SQX is whole or absent.
    b = Bbs(tmp_path, boards=1000)
    echoes = (tmp_path / "ECHOES.LST").read_text().split()[:20]
    (tmp_path / "ECHOES.LST").write_text("".join(e + "\r\n" for e in echoes))
    rng = random.Random(7)
    start = time.monotonic()
    assert export(tmp_path, {"TORVEX_EMS_PAGES": "0"}).returncode == 0
    duration = time.monotonic() - start
    ends = set()
    for trial in range(24):
        if b.sqx.exists():
            b.sqx.unlink()
        sig = SIGNALS[trial % 3]
        p = start_export(tmp_path, {"TORVEX_EMS_PAGES": "0"})
        time.sleep(rng.uniform(0, duration))
        p.send_signal(sig)
        code, out, err = end_of(p, timeout=30)
        # -sig: the signal came before the process had set up its handling
        # (while it was still being loaded), and ended it before it opened
        # any file.
        assert code in (0, 128 + sig, -sig), err
        ends.add(code)
        assert not (tmp_path / "TEMPF.$$$").exists()
        assert strays(tmp_path / "DATA") == []
        if b.sqx.exists():
            assert b.index_entries() == b.expected_index()
        if code == 0:
            fstexprt_names(tmp_path / "FSTEXPRT.BAT")
    print(f"ends seen: {sorted(ends)}")


# The dialog, at a terminal: (answers before the signal, text to wait for).
DIALOG_POINTS = {
    "title screen": ([], "Please press Enter to continue..."),
    "main menu": ([""], "Selection (0 to quit):"),
    "echo count": (["", "3"], "How many echos do you wish to add:"),
    "options": (["", "3", "2"], "Selection (Put a - in front of the number to deselect):"),
    "second echo name": (["", "3", "2", "9", "0", "games", "C:\\MAIL\\GAMES"],
                         "What is the name of subboard as entered in Searchlight:"),
}


@pytest.mark.parametrize("sig", SIGNALS + ["Ctrl-C", "Ctrl-\\"],
                         ids=lambda s: getattr(s, "name", s))
@pytest.mark.parametrize("point", list(DIALOG_POINTS))
def test_interrupt_in_a_dialog(terminal, tmp_path, point, sig):
    answers, prompt = DIALOG_POINTS[point]
    t = terminal()
    t.wait_for("Please press Enter to continue...")
    for a in answers:
        t.enter(a)
    if point == "second echo name":
        wait_for(lambda: (tmp_path / "KILLMSG.BAT").exists(), 10, "the first echo's entries")
        time.sleep(0.2)
    t.wait_for(prompt)
    t.settle(0.1)
    interrupt_and_expect_exit(t, sig)
    assert t.canonical(), "the terminal was left in raw mode"
    files = sorted(os.listdir(tmp_path))
    if point == "second echo name":
        assert files == ["ECHOES.LST", "KILLMSG.BAT", "SLEXPORT.BAT", "SLIMPORT.BAT"]
        assert (tmp_path / "ECHOES.LST").read_bytes() == b"GAMES\r\n"
        kill = (tmp_path / "KILLMSG.BAT").read_bytes()
        assert kill.startswith(b"@ECHO OFF\r\nCD C:\\MAIL\\GAMES\r\nDEL ")
        assert kill.endswith(b"*.MSG\r\n") and kill.count(b"\r\n") == 3
        for f in ("SLIMPORT.BAT", "SLEXPORT.BAT"):
            assert (tmp_path / f).read_bytes().endswith(b" -GC:\\MAIL\\GAMES\r\ncls\r\n")
    elif point in ("echo count", "options"):
        assert files == ["ECHOES.LST"]
        assert (tmp_path / "ECHOES.LST").read_bytes() == b""
    else:
        assert files == []


# --- valgrind memcheck (the long run only) ----------------------------------------------

VALGRIND = os.environ.get("TORVEX_VALGRIND") == "1"


def valgrind_prefix(log):
    return ("valgrind", "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
            "--errors-for-leak-kinds=definite", "--track-fds=no", f"--log-file={log}")


VALGRIND_SCENARIOS = {
    "rebuild and save": ({}, None, LEFT_OUT),
    "load the index": ({}, "second run", LEFT_OUT),
    "scratch file": ({"TORVEX_EMS_PAGES": "0"}, None, LEFT_OUT),
    "small expanded memory": ({"TORVEX_EMS_PAGES": "1"}, None, LEFT_OUT),
    "tree with a cycle": ({}, sl2_cycle, LEFT_OUT),
    "bucket past the end": ({}, hdr_bucket_past_end, 2),
    "chain cycle": ({}, hdr_chain_cycle, LEFT_OUT),
    "long ECHOES.LST line": ({}, echoes_long_line, LEFT_OUT),
}


@pytest.mark.skipif(not VALGRIND, reason="TORVEX_VALGRIND=1 runs these (scripts/fuzz run)")
@pytest.mark.parametrize("case", list(VALGRIND_SCENARIOS))
def test_valgrind_export(tmp_path, case):
    if shutil.which("valgrind") is None:
        pytest.skip("valgrind is not installed")
    ldd = subprocess.run(["ldd", str(harness.torvex_bin())], stdout=subprocess.PIPE).stdout
    if b"libasan" in ldd:
        pytest.skip("the binary is built with AddressSanitizer")
    extra, setup, code = VALGRIND_SCENARIOS[case]
    b = Bbs(tmp_path / "bbs", boards=200)
    if setup == "second run":
        assert export(b.root).returncode == LEFT_OUT
    elif setup is not None:
        setup(b)
    log = tmp_path / "valgrind.log"
    r = export(b.root, extra, timeout=600, prefix=valgrind_prefix(log))
    report = log.read_text()
    assert r.returncode == code, report + text(r.stderr)
    assert "ERROR SUMMARY: 0 errors" in report, report


@pytest.mark.skipif(not VALGRIND, reason="TORVEX_VALGRIND=1 runs these (scripts/fuzz run)")
def test_valgrind_export_beside_running_nodes(tmp_path):
    if shutil.which("valgrind") is None:
        pytest.skip("valgrind is not installed")
    root = tmp_path / "bbs"
    Bbs(root, boards=30)
    sim = subprocess.Popen([tool("nodesim"), "run", str(root), "600", str(tmp_path / "rec"),
                            "3"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for i in range(3):
            log = tmp_path / f"valgrind{i}.log"
            r = export(root, timeout=600, prefix=valgrind_prefix(log))
            assert r.returncode == LEFT_OUT, log.read_text() + text(r.stderr)
            assert "ERROR SUMMARY: 0 errors" in log.read_text()
    finally:
        sim.send_signal(signal.SIGTERM)
        out, _ = sim.communicate(timeout=60)
    assert sim.returncode == 0, text(out)
