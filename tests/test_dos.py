"""The generated batch files, run in real DOS.

torvex writes SLIMPORT.BAT, SLEXPORT.BAT, ECHOES.LST and KILLMSG.BAT from
answers piped to menu choice 3, and FSTEXPRT.BAT in an EXPORT pass over a
BBS made by tests/tools/mkbbs. Each batch file is then run by DOSBox's own
command shell, headless, on a temporary directory mounted as drive C:, with a
stand-in SLMAIL.COM (tests/dos/slmail.asm, assembled here with nasm) that
logs every command line it is started with to C:\\SLMAIL.LOG.

Checked: an import entry starts SLMAIL only where the echo's 2.MSG exists;
every export entry starts SLMAIL, in the order of the file; the fast-export
file starts SLMAIL only for the echoes with unexported mail; KILLMSG.BAT
deletes the *.MSG files of each echo's directory and nothing else.

Where DOSBox cannot start at all the tests are skipped, with the reason.
"""
import os
import pathlib
import shutil
import subprocess

import pytest

HERE = pathlib.Path(__file__).resolve().parent
DOS_SOURCES = HERE / "dos"
ROOT = HERE.parent

DOSBOX_LIMIT = 30  # seconds for one DOSBox session; a normal one takes ~1 s
TORVEX_LIMIT = 30
END_MARK = "=END="


def torvex_bin():
    path = pathlib.Path(os.environ.get("TORVEX_BIN", ROOT / "build" / "torvex")).resolve()
    if not path.is_file():
        pytest.fail(f"torvex binary not found at {path} (set TORVEX_BIN)")
    return path


def tool(name):
    tools = os.environ.get("TORVEX_TOOLS")
    path = (pathlib.Path(tools) / name if tools else ROOT / "build" / name).resolve()
    if not path.is_file():
        pytest.fail(f"test tool {name} not found at {path} (set TORVEX_TOOLS)")
    return path


class Dos:
    """One DOS drive C: in a temporary directory, and DOSBox sessions on it.

    C:\\BIN holds SLMAIL.COM and is on the PATH; C:\\SL is where torvex runs
    and writes its files, as in a BBS directory.
    """

    def __init__(self, base):
        self.base = base
        self.drive_c = base / "c"
        self.bin = self.drive_c / "BIN"
        self.sl = self.drive_c / "SL"
        self.home = base / "home"  # DOSBox may keep its own files under $HOME
        for d in (self.bin, self.sl, self.home):
            d.mkdir(parents=True, exist_ok=True)
        self.log = self.drive_c / "SLMAIL.LOG"
        self.template = (DOS_SOURCES / "dosbox.conf.in").read_text()

    def host(self, dos_path):
        """C:\\MAIL\\GAMES -> its directory under the mounted drive."""
        assert dos_path[:3].upper() == "C:\\"
        return self.drive_c.joinpath(*dos_path[3:].split("\\"))

    def session(self, commands):
        """Runs the commands in DOSBox, then EXIT. Returns (completed, output)."""
        if '"' in str(self.drive_c):
            pytest.skip("the temporary directory's path holds a quote, which "
                        "DOSBox's MOUNT cannot take")
        conf = self.base / "dosbox.conf"
        conf.write_text(self.template
                        .replace("@DRIVE_C@", str(self.drive_c))
                        .replace("@COMMANDS@", "\n".join(commands + ["EXIT"])))
        env = dict(os.environ, HOME=str(self.home), SDL_VIDEODRIVER="dummy",
                   SDL_AUDIODRIVER="dummy")
        env.pop("DISPLAY", None)
        try:
            run = subprocess.run(
                ["timeout", "-k", "5", str(DOSBOX_LIMIT), "dosbox", "-conf", str(conf)],
                cwd=self.base, env=env, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                timeout=DOSBOX_LIMIT + 15)
        except subprocess.TimeoutExpired as e:
            return None, (e.stdout or b"").decode(errors="replace")
        return run, run.stdout.decode(errors="replace")

    def read_log(self):
        if not self.log.exists():
            return None
        data = self.log.read_bytes()
        assert data.endswith(b"\r\n"), data
        return [line.strip() for line in data.decode("latin-1").split("\r\n")[:-1]]

    def run_batch(self, name, directory="C:\\SL"):
        """Calls one batch file from the given directory and returns the SLMAIL
        command tails it produced, in order (the end mark checked and removed)."""
        self.log.unlink(missing_ok=True)
        run, output = self.session([
            "SET PATH=Z:\\;C:\\BIN", "C:", "CD " + directory, "CALL " + name,
            "C:\\BIN\\SLMAIL.COM " + END_MARK])
        lines = self.read_log()
        assert run is not None, f"DOSBox did not end within {DOSBOX_LIMIT} s:\n{output}"
        assert lines and lines[-1] == END_MARK, (
            f"{name} did not return to the shell (DOSBox exit code {run.returncode}, "
            f"124 = time limit); log {lines!r}; DOSBox said:\n{output}")
        return lines[:-1]


@pytest.fixture(scope="module")
def dosbox_ready(tmp_path_factory):
    """Assembles SLMAIL.COM and proves that DOSBox runs it here, else skips."""
    for program, package in (("dosbox", "dosbox"), ("nasm", "nasm")):
        if shutil.which(program) is None:
            pytest.skip(f"{program} is not installed (Debian package {package})")
    base = tmp_path_factory.mktemp("dosprobe")
    com = base / "SLMAIL.COM"
    subprocess.run(["nasm", "-f", "bin", "-o", str(com), str(DOS_SOURCES / "slmail.asm")],
                   check=True, timeout=30)
    probe = Dos(base)
    shutil.copy(com, probe.bin / "SLMAIL.COM")
    run, output = probe.session(["C:\\BIN\\SLMAIL.COM PROBE"])
    if probe.read_log() != ["PROBE"]:
        status = "timed out" if run is None else f"exit code {run.returncode}"
        pytest.skip(f"DOSBox cannot start here ({status}): {output.strip()[-600:]}")
    return com


# The echoes the operator enters, in order: typed name, MSG path, the files
# in the path before any batch file runs, and the messages of the echo's
# subboard in the BBS (mkbbs statements; mark=1: already exported).
ECHOES = [
    ("games", "C:\\MAIL\\GAMES", ["2.MSG", "3.MSG", "README.TXT", "2.MSX"],
     ["msgs 1 4 mark=1"]),
    ("tech", "C:\\MAIL\\TECH", ["1.MSG", "3.MSG", "TECH.CFG"],
     ["msg 1 mark=1", "msg 2", "msg 3"]),
    ("chat", "C:\\MAIL\\CHAT", ["2.MSG"],
     ["msg 7"]),
    # An echo whose MSG directory does not exist (yet): its CD fails, and
    # its delete must not empty the directory the batch file runs in.
    ("gone", "C:\\MAIL\\GONE", None, []),
]
UNEXPORTED = ["TECH", "CHAT"]
# Files outside the echo directories that KILLMSG.BAT must leave alone, among
# them a MSG file in the directory the batch file is started from.
BYSTANDERS = ["MAIL\\KEEP.MSG", "SL\\NODE.MSG", "MAIL\\GAMES\\OLD\\9.MSG"]


def make_msg_dirs(dos):
    for _, path, files, _ in ECHOES:
        if files is None:
            continue
        directory = dos.host(path)
        directory.mkdir(parents=True, exist_ok=True)
        for f in files:
            (directory / f).write_bytes(b"message " + f.encode() + b"\r\n")
    for f in BYSTANDERS:
        p = dos.host("C:\\" + f)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(b"keep\r\n")


def write_combined_batches(dos):
    """Menu choice 3 with options 8 (verbose), 3 (no threading), 1 (kill
    after import), 2 (new only) and 9 (KILLMSG.BAT), then the echoes, then 0."""
    answers = ["", "3", str(len(ECHOES)), "8", "3", "1", "2", "9", "0"]
    for name, path, _, _ in ECHOES:
        answers += [name, path]
    answers.append("0")
    run_torvex(dos, [], answers)
    for f in ("SLIMPORT.BAT", "SLEXPORT.BAT", "ECHOES.LST", "KILLMSG.BAT"):
        assert (dos.sl / f).is_file(), f"torvex wrote no {f}"


def write_fast_export_batch(dos):
    """The BBS of the echoes (built by mkbbs beside torvex's own ECHOES.LST
    and SLEXPORT.BAT), then an EXPORT pass over it."""
    description = []
    for name, _, _, messages in ECHOES:
        description += [f"board {name.upper()}"] + messages
    description += ["noechoes", "noslexport"]
    made = subprocess.run([str(tool("mkbbs")), str(dos.sl)],
                          input=("\n".join(description) + "\n").encode(),
                          stderr=subprocess.PIPE, timeout=TORVEX_LIMIT)
    assert made.returncode == 0, made.stderr.decode(errors="replace")
    run_torvex(dos, ["EXPORT"], [])
    assert (dos.sl / "FSTEXPRT.BAT").is_file(), "torvex wrote no FSTEXPRT.BAT"


def run_torvex(dos, args, answers):
    """Runs torvex in C:\\SL with piped answers and output to a pipe."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("TORVEX_") and k not in ("VUVUV", "NO_COLOR")}
    env.update(TERM="dumb", HOME=str(dos.home), TORVEX_DRIVE_C=str(dos.drive_c))
    run = subprocess.run([str(torvex_bin())] + args, cwd=dos.sl,
                         input="".join(a + "\n" for a in answers).encode(),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=env, timeout=TORVEX_LIMIT)
    assert run.returncode == 0, (
        f"torvex {' '.join(args)} ended with {run.returncode}: "
        + run.stderr.decode(errors="replace"))


@pytest.fixture
def dos(tmp_path, dosbox_ready):
    """Drive C: with SLMAIL.COM, the echoes' MSG directories, and the batch
    files and ECHOES.LST that torvex wrote for the echoes in C:\\SL."""
    d = Dos(tmp_path)
    shutil.copy(dosbox_ready, d.bin / "SLMAIL.COM")
    make_msg_dirs(d)
    write_combined_batches(d)
    return d


def test_import_runs_slmail_only_where_2msg_exists(dos):
    assert dos.run_batch("SLIMPORT.BAT") == [
        f"I {n.upper()} -K -D -V -G{p}" for n, p, files, _ in ECHOES if "2.MSG" in (files or [])]


def test_export_runs_slmail_for_every_echo_in_order(dos):
    assert dos.run_batch("SLEXPORT.BAT") == [
        f"E {n.upper()} -N -D -V -G{p}" for n, p, _, _ in ECHOES]


def test_fast_export_runs_slmail_only_for_echoes_with_unexported_mail(dos):
    write_fast_export_batch(dos)
    assert dos.run_batch("FSTEXPRT.BAT") == [
        f"E {n.upper()} -N -D -V -G{p}" for n, p, _, _ in ECHOES if n.upper() in UNEXPORTED]


def test_killmsg_deletes_only_the_echoes_msg_files(dos):
    assert dos.run_batch("KILLMSG.BAT") == []
    for _, path, files, _ in ECHOES:
        if files is None:
            assert not dos.host(path).exists()
            continue
        left = sorted(p.name for p in dos.host(path).iterdir() if p.is_file())
        assert left == sorted(f for f in files if not f.endswith(".MSG")), path
    for f in BYSTANDERS:
        assert dos.host("C:\\" + f).exists(), f"KILLMSG.BAT deleted {f}"
