"""The pass memory (FSTEXPRT.MEM) against passes that read every header file
(--full): over the same files at the same moments both must give the same
FSTEXPRT.BAT, SUBBOARD.SQX, screen, stderr and exit code, whatever the nodes
wrote between the passes and whatever the clocks say. Run on tmpfs and on an
ext4 image with 128-byte inodes (1 s timestamps, where a node's second write
within a second leaves every time of the file as the first gave it), each
mounted for the test where this machine lets it (root, loop devices), and
skipped with the reason where it does not.

The trees come from tests/tools/nodesim ("nodesim init"; see
test_reliability.py for their layout), the writes from "nodesim step":
appends and same-size rewrites of a message's ExportMark.
"""
import contextlib
import glob
import os
import pathlib
import random
import shutil
import subprocess
import tempfile
import time

import pytest

import harness
from test_reliability import LEFT_OUT

TOOLS = pathlib.Path(os.environ.get("TORVEX_TOOLS", harness.ROOT / "build"))
HDR_RECORD, HDR_FIRST = 256, 8332
REC_MARK = 234


def tool(name):
    path = TOOLS / name
    if not path.is_file():
        pytest.skip(f"{name} not built in {TOOLS} (set TORVEX_TOOLS)")
    return str(path)


def fs_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", str(path)], capture_output=True,
                          text=True).stdout.strip()


@contextlib.contextmanager
def mounted(kind, tmp_path):
    """A fresh directory on a file system of the kind: "tmpfs" or "ext4-1s"."""
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    if os.geteuid() != 0:
        if kind == "tmpfs" and fs_type("/dev/shm") == "tmpfs":
            d = pathlib.Path(tempfile.mkdtemp(prefix="torvex-memory-", dir="/dev/shm"))
            try:
                yield d
            finally:
                shutil.rmtree(d, ignore_errors=True)
            return
        pytest.skip(f"mounting {kind} needs root")
    if kind == "tmpfs":
        cmd = ["mount", "-t", "tmpfs", "-o", "size=64m", "torvex-test", str(mnt)]
    else:
        if shutil.which("mkfs.ext4") is None:
            pytest.skip("mkfs.ext4 is not installed (e2fsprogs)")
        image = tmp_path / "ext4.img"
        with open(image, "wb") as f:
            f.truncate(32 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-I", "128", str(image)], check=True,
                       capture_output=True)
        cmd = ["mount", "-o", "loop", str(image), str(mnt)]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount {kind} here: {r.stderr.strip()}")
    try:
        yield mnt
    finally:
        subprocess.run(["umount", str(mnt)], check=True)


def env():
    return harness.base_env({"TERM": "dumb"})


class Tree:
    """A nodesim tree and the two kinds of pass over it."""

    def __init__(self, root, boards, seed):
        self.root = root
        root.mkdir()
        subprocess.run([tool("nodesim"), "init", str(root), str(boards), str(seed)], check=True)
        self.kinds = dict(line.split() for line in
                          (root / "nodesim.boards").read_text().splitlines())
        self.sqx = root / "DATA" / "SUBBOARD.SQX"
        self.memory = root / "FSTEXPRT.MEM"
        self.record = root.parent / "nodesim.record"

    def hdr(self, name):
        return self.root / "MSGS" / f"{name}.HDR"

    def run(self, *args, prefix=()):
        r = subprocess.run([*prefix, str(harness.torvex_bin()), "EXPORT", *args], cwd=self.root,
                           env=env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60)
        # The closing line's time and seconds are the pass's own; what it
        # counts is compared with the rest.
        rest, end = harness.split_pass_end(r.stderr)
        assert end is not None, r.stderr.decode("latin-1")
        return (r.returncode, r.stdout, (rest, end["kind"], end["counts"], end["bat"]),
                (self.root / "FSTEXPRT.BAT").read_bytes(),
                self.sqx.read_bytes() if self.sqx.exists() else None)

    def compare(self, prefix=()):
        """A pass with the memory, then a --full pass from the same state
        (the index and the memory put back as the first pass left them):
        the names of what differs."""
        remembering = self.run(prefix=prefix)
        kept = self.memory.read_bytes() if self.memory.exists() else None
        index, st = self.sqx.read_bytes(), self.sqx.stat()
        full = self.run("--full", prefix=prefix)
        self.sqx.write_bytes(index)
        os.utime(self.sqx, ns=(st.st_atime_ns, st.st_mtime_ns))
        if kept is not None:
            self.memory.write_bytes(kept)
        # The tree's ECHOES.LST names NOSUCH, which is left out.
        assert remembering[0] == LEFT_OUT, remembering[2][0].decode("latin-1")
        return [what for what, a, b in zip(
            ("exit", "screen", "stderr", "FSTEXPRT.BAT", "SUBBOARD.SQX"), remembering, full)
            if a != b]

    def compare_from_the_same_start(self):
        """As compare, but both passes start from the index and the memory
        as they were before the first: a pass that rebuilds the index (its
        directory changed) is compared with one that rebuilds it too."""
        def keep(path):
            return (path.read_bytes(), path.stat()) if path.exists() else None

        def put_back(path, kept):
            if kept is None:
                path.unlink(missing_ok=True)
                return
            path.write_bytes(kept[0])
            os.utime(path, ns=(kept[1].st_atime_ns, kept[1].st_mtime_ns))

        index, memory = keep(self.sqx), keep(self.memory)
        remembering = self.run()
        after = keep(self.sqx), keep(self.memory)
        put_back(self.sqx, index)
        put_back(self.memory, memory)
        full = self.run("--full")
        put_back(self.sqx, after[0])
        put_back(self.memory, after[1])
        assert remembering[0] == LEFT_OUT, remembering[2][0].decode("latin-1")
        return [what for what, a, b in zip(
            ("exit", "screen", "stderr", "FSTEXPRT.BAT", "SUBBOARD.SQX"), remembering, full)
            if a != b]

    def step(self, seed, count):
        """nodesim's changes; the header files it wrote."""
        r = subprocess.run([tool("nodesim"), "step", str(self.root), str(self.record), str(seed),
                            str(count)], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        return [self.root / rel for rel in r.stdout.split()]

    def set_mark(self, name, record, value):
        """A node's same-size rewrite of a message's ExportMark."""
        with open(self.hdr(name), "r+b") as f:
            f.seek(HDR_FIRST + (record - 1) * HDR_RECORD + REC_MARK)
            f.write(bytes([value, 0]))


def faketime(offset):
    if shutil.which("faketime") is None:
        pytest.skip("faketime is not installed")
    # The program's clock alone: without NO_FAKE_STAT the file times it
    # reads would move as much. A sanitizer build's run-time then comes
    # after libfaketime among the preloaded libraries, which it must be told
    # is no matter.
    asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o)
    # The library preloaded by hand where it is found: the faketime wrapper
    # makes a named semaphore for every run, and under load that has failed
    # ("only works on platforms that support the sem_open() system call"),
    # while a pass, which starts no process, needs no clock shared with one.
    libs = sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1"))
    if libs:
        return ("env", "NO_FAKE_STAT=1", f"ASAN_OPTIONS={asan}", f"LD_PRELOAD={libs[0]}",
                f"FAKETIME={offset}")
    return ("env", "NO_FAKE_STAT=1", f"ASAN_OPTIONS={asan}", "faketime", "-f", offset)


FILE_SYSTEMS = ["tmpfs", "ext4-1s"]


@pytest.mark.parametrize("clock", ["right", "3 s ahead"])
@pytest.mark.parametrize("kind", FILE_SYSTEMS)
def test_remembering_passes_equal_full_passes_between_node_writes(tmp_path, kind, clock):
    """Rounds of node writes (a few appends and mark rewrites, their
    modification times sometimes put back with utime), each followed at
    once by a remembering and a full pass, sometimes a second or so later:
    no round may differ. The program's clock is right, or 3 s ahead of the
    file system's."""
    prefix = faketime("+3s") if clock != "right" else ()
    rng = random.Random(25)
    with mounted(kind, tmp_path) as mnt:
        tree = Tree(mnt / "bbs", boards=12, seed=25)
        tree.run()
        differing = []
        rounds = 90
        for rnd in range(rounds):
            before = {p: p.stat() for p in (tree.root / "MSGS").iterdir()}
            for path in tree.step(rng.randrange(1 << 30), rng.randint(1, 3)):
                if rng.random() < 0.3:  # a writer that puts the time back
                    st = before[path]
                    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
            if rng.random() < 0.05:
                time.sleep(rng.uniform(0.3, 1.2))
            diff = tree.compare(prefix)
            if diff:
                differing.append((rnd, diff))
        assert differing == [], f"{len(differing)} of {rounds} rounds differ: {differing[:5]}"


def start_of_a_second():
    """Waits for a moment just past the start of a second of the wall clock,
    which the file system's clock follows; returns that second."""
    now = time.time()
    time.sleep(1.02 - (now - int(now)))
    return int(time.time())


@pytest.mark.parametrize("case", ["clock ahead", "held after its opening read"])
@pytest.mark.parametrize("kind", FILE_SYSTEMS)
def test_a_rewrite_on_the_tick_the_pass_saw_is_not_lost(tmp_path, kind, case):
    """A node writes a board that has nothing to export; a pass reads it in
    the same second; the node then clears one of its ExportMarks, same size,
    still within that second (on 1 s timestamps the file's times stay as
    they were). Either the program's clock is 5 s ahead of the file
    system's, or the pass is held 2.5 s just after its opening read of that
    board, before it reads anything else (strace's injected delay), while
    the node writes. The next passes must find the mail."""
    if case == "clock ahead":
        prefix = faketime("+5s")
    else:
        if shutil.which("strace") is None:
            pytest.skip("strace is not installed")
    with mounted(kind, tmp_path) as mnt:
        tree = Tree(mnt / "bbs", boards=2, seed=1)
        never = next(n for n, k in tree.kinds.items() if k == "never")
        hdr = tree.hdr(never)
        if case != "clock ahead":
            # The board is the second header file the pass opens: its
            # opening read is one pread of the whole file.
            prefix = ("strace", "-f", "-qq", "-o", os.devnull, "-P", str(hdr),
                      "-e", "inject=pread64:delay_exit=2500000:when=1")
        tree.run("--full")
        for _ in range(3):
            start_of_a_second()
            tree.set_mark(never, 2, 1)  # a write that changes nothing
            seen = hdr.stat()
            started = time.monotonic()
            p = subprocess.Popen([*prefix, str(harness.torvex_bin()), "EXPORT"], cwd=tree.root,
                                 env=env(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            time.sleep(0.3 if case != "clock ahead" else 0.0)
            if case == "clock ahead":
                assert p.wait(timeout=30) == LEFT_OUT, p.stderr.read()
            tree.set_mark(never, 2, 0)  # the mail
            now = hdr.stat()
            assert p.wait(timeout=30) == LEFT_OUT, p.stderr.read()
            p.stderr.close()
            if case != "clock ahead":
                assert time.monotonic() - started >= 2.5  # the pass was held
            # On 1 s timestamps both writes must fall in one second.
            if kind != "ext4-1s" or (now.st_ctime_ns, now.st_mtime_ns) == (
                    seen.st_ctime_ns, seen.st_mtime_ns):
                break
        else:
            pytest.fail("the two writes never fell within one second")
        for _ in range(2):
            assert tree.compare() == []
            assert never.encode() in (tree.root / "FSTEXPRT.BAT").read_bytes()
        tree.set_mark(never, 2, 1)  # back to nothing, for the memory to show
        for _ in range(2):
            assert tree.compare() == []


def test_nothing_is_remembered_where_no_stamp_can_be_taken(tmp_path):
    """The message directory read only (a bind mount made read only: even
    root cannot make a file there): every pass reads every header file, as
    --full does, and FSTEXPRT.MEM holds no echo."""
    if os.geteuid() != 0:
        pytest.skip("a read-only bind mount needs root")
    root = tmp_path / "bbs"
    tree = Tree(root, boards=6, seed=3)
    tree.run("--full")  # the index built
    msgs = str(root / "MSGS")
    r = subprocess.run(["mount", "--bind", msgs, msgs], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot bind-mount here: {r.stderr.strip()}")
    try:
        r = subprocess.run(["mount", "-o", "remount,bind,ro", msgs], capture_output=True,
                           text=True)
        if r.returncode != 0:
            pytest.skip(f"cannot make a bind mount read only here: {r.stderr.strip()}")
        time.sleep(0.05)  # past the file clock's tick
        for _ in range(2):
            assert tree.compare() == []
            assert len(tree.memory.read_bytes()) == 24  # the empty memory
    finally:
        subprocess.run(["umount", msgs], check=True)


# SUBBOARD.SL2 as nodesim lays it out: the record size at byte 2, record 1's
# place at byte 4; in a record, the name (a length byte and 8 characters) at
# 17 and the path (a length byte and 81) at 26.
SL2_NAME, SL2_PATH = 17, 26


def sl2_records(data):
    size = int.from_bytes(data[2:4], "little")
    first = int.from_bytes(data[4:8], "little")
    return size, first, (len(data) - first) // size


def rewrite_record(sl2, name, *, new_name=None, path=None, times_back=False):
    """Rewrites, in place, the directory record named `name`: its name or
    its path (each of the same length as before); with times_back, the
    file's modification time is put back as it was (its change time moves
    all the same)."""
    st = sl2.stat()
    data = bytearray(sl2.read_bytes())
    size, first, count = sl2_records(data)
    for n in range(count):
        at = first + n * size
        length = data[at + SL2_NAME]
        if bytes(data[at + SL2_NAME + 1:at + SL2_NAME + 1 + length]) != name.encode():
            continue
        for field, value in ((SL2_NAME, new_name), (SL2_PATH, path)):
            if value is not None:
                assert len(value) == data[at + field]
                data[at + field + 1:at + field + 1 + len(value)] = value.encode()
        with open(sl2, "r+b") as f:
            f.write(data)
        if times_back:
            os.utime(sl2, ns=(st.st_atime_ns, st.st_mtime_ns))
        return
    raise AssertionError(f"no record {name}")


def sl2_record_reads(tree, *args):
    """The reads of whole directory records a pass makes."""
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    sl2 = tree.root / "DATA" / "SUBBOARD.SL2"
    size, _, _ = sl2_records(sl2.read_bytes())
    log = tree.root.parent / "sl2.strace"
    r = subprocess.run(["strace", "-f", "-qq", "-o", str(log), "-P", str(sl2), "-e",
                        "trace=pread64", str(harness.torvex_bin()), "EXPORT", *args],
                       cwd=tree.root, env=env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
    assert r.returncode == LEFT_OUT
    return sum(1 for line in log.read_text().splitlines() if line.rstrip().endswith(f"= {size}"))


@pytest.mark.parametrize("kind", FILE_SYSTEMS)
def test_remembered_lookups_follow_every_change_of_the_directory(tmp_path, kind):
    """The memory keeps what each echo's lookup found in SUBBOARD.SL2, and a
    pass over unchanged echoes reads no directory record. Between passes the
    directory changes: a board's path leads to another header file (its
    time put back, or not), a board is renamed, a subboard is added that
    ECHOES.LST names, then removed again, the file replaced by another
    (rename) or rewritten where it is. After each change the remembering
    pass must equal the pass that reads everything, and so must the one
    after it."""
    with mounted(kind, tmp_path) as mnt:
        tree = Tree(mnt / "bbs", boards=12, seed=5)
        other = mnt / "other"
        other.mkdir()
        subprocess.run([tool("nodesim"), "init", str(other), "13", "5"], check=True)
        sl2 = tree.root / "DATA" / "SUBBOARD.SL2"
        twelve, thirteen = sl2.read_bytes(), (other / "DATA" / "SUBBOARD.SL2").read_bytes()
        # A board with nothing to export whose path will lead to a copy of
        # one that holds mail.
        never = next(n for n, k in tree.kinds.items() if k == "never")
        always = next(n for n, k in tree.kinds.items() if k == "always")
        (tree.root / "MSGT").mkdir()
        shutil.copy(tree.hdr(always), tree.root / "MSGT" / f"{never}.HDR")
        shutil.copy(other / "MSGS" / "BRD0013.HDR", tree.hdr("BRD0013"))
        with open(tree.root / "ECHOES.LST", "ab") as f:
            f.write(b"BRD0013\r\n")

        def settled():
            time.sleep(1.1)  # past the tick of every file written so far
            for _ in range(2):
                assert tree.compare_from_the_same_start() == []

        tree.run("--full")
        settled()
        assert sl2_record_reads(tree) == 0
        assert sl2_record_reads(tree, "--full") > 0

        def replace(data):
            new = sl2.with_name("SL2.NEW")
            new.write_bytes(data)
            os.replace(new, sl2)

        changes = [
            ("path, time put back", lambda: rewrite_record(sl2, never, path="MSGT\\",
                                                           times_back=True)),
            ("path back", lambda: rewrite_record(sl2, never, path="MSGS\\")),
            ("renamed", lambda: rewrite_record(sl2, always, new_name=always[:-1] + "X")),
            ("added, replaced", lambda: replace(thirteen)),
            ("removed, in place", lambda: sl2.write_bytes(twelve)),
            ("added, in place", lambda: sl2.write_bytes(thirteen)),
            ("removed, replaced", lambda: replace(twelve)),
        ]
        for what, change in changes:
            change()
            assert tree.compare_from_the_same_start() == [], what
            if what.startswith("path,"):
                assert never.encode() in (tree.root / "FSTEXPRT.BAT").read_bytes()
            settled()


@pytest.mark.parametrize("kind", FILE_SYSTEMS)
def test_a_directory_rewritten_on_the_tick_the_pass_saw_is_not_lost(tmp_path, kind):
    """A board's record is rewritten in the same second as a pass read it
    (on 1 s timestamps its times stay as they were): the path then leads to
    a header file with mail. The passes after it must find the mail."""
    with mounted(kind, tmp_path) as mnt:
        tree = Tree(mnt / "bbs", boards=4, seed=2)
        sl2 = tree.root / "DATA" / "SUBBOARD.SL2"
        never = next(n for n, k in tree.kinds.items() if k == "never")
        always = next(n for n, k in tree.kinds.items() if k == "always")
        (tree.root / "MSGT").mkdir()
        shutil.copy(tree.hdr(always), tree.root / "MSGT" / f"{never}.HDR")
        tree.run("--full")
        time.sleep(1.1)
        tree.run()
        for _ in range(3):
            start_of_a_second()
            rewrite_record(sl2, never, path="MSGS\\")  # a write that changes nothing
            seen = sl2.stat()
            tree.run()
            rewrite_record(sl2, never, path="MSGT\\")
            now = sl2.stat()
            if kind != "ext4-1s" or (now.st_ctime_ns, now.st_mtime_ns) == (
                    seen.st_ctime_ns, seen.st_mtime_ns):
                break
        else:
            pytest.fail("the two writes never fell within one second")
        for _ in range(2):
            assert tree.compare_from_the_same_start() == []
            assert never.encode() in (tree.root / "FSTEXPRT.BAT").read_bytes()
