"""What the operator meets around the pass: the command line, the exit
codes and the stderr lines that name the file, the plain output of a log,
the verbose report and the dry run. Trees are laid out with the mkbbs tool,
as in test_export."""
import os
import re
import shutil
import subprocess

import pytest

import harness
from test_export import BANNER, GAMES, HEAD, entry, export, make_tree

TITLE = b"T O R V E X   V E R S I O N   2 . 5"
NOT_A_WORD = ("torvex: {} is not a command word; starting the menu "
              "(the unattended pass is torvex EXPORT)\n")


# (arguments, exit code, what ran: "pass", "menu" or None, stdout start,
#  stderr exactly)
ARGUMENTS = [
    (["-h"], 0, None, b"Usage: torvex [OPTION]... [EXPORT]\n", ""),
    (["--help", "EXPORT"], 0, None, b"Usage: torvex", ""),
    (["EXPORT", "--help"], 0, None, b"Usage: torvex", ""),
    (["-V"], 0, None, b"torvex 2.5", ""),
    (["--version"], 0, None, b"torvex 2.5", ""),
    (["--frob"], 64, None, b"", "torvex: unknown option --frob; try torvex --help\n"),
    (["EXPORT", "--dryrun"], 64, None, b"",
     "torvex: unknown option --dryrun; try torvex --help\n"),
    (["-h", "-x"], 64, None, b"", "torvex: unknown option -x; try torvex --help\n"),
    (["EXPORT"], 0, "pass", b"Please wait", ""),
    (["-v", "export"], 0, "pass", b"Please wait", ""),
    (["EXPORT", "--verbose", "-n", "--full"], 0, "pass", b"Please wait", ""),
    (["--full", "EXPORT"], 0, "pass", b"Please wait", ""),
    (["EXPROT"], 0, "menu", b"", NOT_A_WORD.format("EXPROT")),
    (["EXPORT", "now"], 0, "pass", b"Please wait",
     "torvex: ignoring the extra argument now\n"),
    (["menu", "EXPORT"], 0, "menu", b"",
     NOT_A_WORD.format("menu") + "torvex: ignoring the extra argument EXPORT\n"),
    ([], 0, "menu", b"", ""),
]


@pytest.mark.parametrize("args,code,ran,out,err", ARGUMENTS,
                         ids=[" ".join(a[0]) or "(none)" for a in ARGUMENTS])
def test_command_line(tmp_path, args, code, ran, out, err):
    tree = make_tree(tmp_path / "bbs", GAMES)
    r = harness.run_piped(b"", args=args, cwd=tree, env=harness.base_env())
    assert r.returncode == code, r.stderr
    assert r.stdout.startswith(out), r.stdout[:200]
    assert r.stderr.decode() == err
    # The pass wrote FSTEXPRT.BAT (but not in a dry run); the menu met the
    # end of its input and closed; help, version and errors did nothing.
    assert (TITLE in r.stdout) == (ran == "menu")
    wrote = (tree / "FSTEXPRT.BAT").exists()
    assert wrote == (ran == "pass" and "-n" not in args)
    if ran == "menu":
        assert r.stdout.endswith(b"Thank you for using TORVEX!\n")
    if ran is None:
        assert not (tree / "DATA" / "SUBBOARD.SQX").exists()


def test_help_lists_every_option_and_exit_code(tmp_path):
    text = harness.run_piped(b"", args=["--help"], cwd=tmp_path).stdout.decode()
    for word in ("-v, --verbose", "-n, --dry-run", "--full", "-h, --help", "-V, --version",
                 "ignore the remembered state of earlier passes", " 64 ", " 66 "):
        assert word in text, word


def hdr_is_a_directory(tree, name="GAMES"):
    hdr = tree / "MSGS" / f"{name}.HDR"
    hdr.unlink()
    hdr.mkdir()
    return hdr


def fstexprt_is_a_directory(tree):
    (tree / "FSTEXPRT.BAT").mkdir()


# Each report that ends the pass, or skips an echo, with the line after it
# that names the file: (tree, damage, exit code, the report's own line,
# the stderr line as a pattern).
REPORTS = {
    "skipped echo": (GAMES, hdr_is_a_directory, 0, None,
                     r"torvex: cannot open MSGS\\GAMES\.HDR \(/.*/MSGS/GAMES\.HDR\): "
                     r"Is a directory"),
    "version mismatch": (GAMES + "config version=199\n", None, 1,
                         "Version mismatch -- Please run CONFIG program",
                         r"torvex: cannot use CONFIG\.SL2 \(/.*/CONFIG\.SL2\): it is of version "
                         r"199, older than 200"),
    "read error": (r"""
board GAMES range=1054:1054
msg 3102 mark=1
link 1 50
echo GAMES
entry GAMES C:\MAIL\GAMES
""", None, 2, "READ Error 100 on file MSGS\\GAMES.HDR",
                   r"torvex: cannot read MSGS\\GAMES\.HDR \(/.*/MSGS/GAMES\.HDR\): "
                   r"the file ends before the data asked for"),
    # FSTEXPRT.BAT is written aside and put in place at the end.
    "run-time error": (GAMES, fstexprt_is_a_directory, 5,
                       "Runtime error 5 at CloseFastExportFiles.",
                       r"torvex: cannot put in place FSTEXPRT\.BAT \(/.*/FSTEXPRT\.BAT\): "
                       r"Is a directory"),
}


@pytest.mark.parametrize("case", list(REPORTS))
def test_reports_name_the_file(tmp_path, case):
    description, damage, code, report, pattern = REPORTS[case]
    tree = make_tree(tmp_path / "bbs", description)
    if damage:
        damage(tree)
    r = export(tree)
    assert r.returncode == code, r.stderr
    lines = r.stderr.decode().splitlines()
    if report is None:
        # The pass goes on; the layer's exit report keeps the open's code.
        assert lines[1:] == ["I/O Error Code = 5"], lines
        assert r.stdout.endswith(b"Processing Conferences.GAMES is not a valid subboard!\n")
    else:
        assert report in lines
        lines = lines[lines.index(report) + 1:]
    assert re.fullmatch(pattern, lines[0]), lines


def test_a_log_of_two_passes_reads_as_lines(tmp_path):
    """A rebuild, then a pass that loads the index, appended to one log
    as cron would: every text on a line of its own."""
    tree = make_tree(tmp_path / "bbs", GAMES + "echo NOSUCH\necho GAMES\n")
    log = tmp_path / "torvex.log"
    for _ in range(2):
        with open(log, "ab") as f:
            done = subprocess.run([str(harness.torvex_bin()), "EXPORT"], cwd=tree,
                                  stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                                  env=harness.base_env(), timeout=30)
        assert done.returncode == 0
    pass_lines = [BANNER, "", "Processing Conferences..NOSUCH is not a valid subboard!", "."]
    assert log.read_text().split("\n") == ["Please wait", *pass_lines, *pass_lines, ""]


VERBOSE = r"""
board GAMES
msgs 1 3 mark=1
msg 4
board LOCAL
msgs 1 5 mark=1
board NET
msg 1
board BROKEN
msg 1
echo GAMES
echo NOSUCH
echo LOCAL
echo net
echo BROKEN
entry GAMES C:\MAIL\GAMES
entry NET C:\MAIL\NET
entry BROKEN C:\MAIL\BROKEN
"""


def test_verbose_report(tmp_path):
    tree = make_tree(tmp_path / "bbs", VERBOSE)
    hdr_is_a_directory(tree, "BROKEN")
    export(tree)  # builds the index, so both runs below load it
    quiet = export(tree)
    r = harness.run_piped(b"", args=["EXPORT", "--verbose"], cwd=tree, env=harness.base_env())
    assert r.returncode == 0
    out = r.stdout.decode()
    # The pass's own output first, as without the option.
    assert out.startswith(quiet.stdout.decode())
    report = out[len(quiet.stdout):].splitlines()
    hdr = f"MSGS\\BROKEN.HDR ({tree}/MSGS/BROKEN.HDR)"
    assert report == [
        "GAMES: mail to export",
        "NOSUCH: not a valid subboard (no subboard of that name)",
        "LOCAL: nothing new",
        "net: not in SLEXPORT.BAT (mail to export, but no line there holds the name "
        "as written)",
        f"BROKEN: not a valid subboard (cannot open {hdr}: Is a directory)",
        "5 echoes: 1 to export, 1 nothing new, 2 not valid, 1 not in SLEXPORT.BAT",
    ]


def snapshot(root):
    """Every file and directory under root with its bytes and times."""
    seen = {}
    for dirpath, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            data = open(p, "rb").read() if os.path.isfile(p) else None
            seen[os.path.relpath(p, root)] = (data, st.st_mtime_ns, st.st_size)
    return seen


def assert_nothing_changed(trace):
    """From an strace log: no file created, truncated, renamed, removed or
    given a time, and nothing written into a file that was opened, apart
    from the block store's scratch file (an expanded-memory stand-in, made
    and removed again, no output)."""
    opened = {}  # fd -> path, as the traced opens returned them
    changes = []
    seen = 0
    for line in trace.splitlines():
        m = re.match(r"\d+\s+(\w+)\((.*)$", line)
        if not m:
            continue
        seen += 1
        call, rest = m.groups()
        scratch = "TEMPF.$$$" in rest or "O_TMPFILE" in rest
        if call in ("open", "openat"):
            r = re.search(r'"([^"]*)".*= (\d+)$', rest)
            if r:
                opened[r.group(2)] = "TEMPF.$$$" if scratch else r.group(1)
            if re.search(r"O_CREAT|O_TRUNC", rest) and not scratch:
                changes.append(line)
        elif call in ("write", "pwrite64", "ftruncate"):
            fd = rest.split(",", 1)[0]
            if opened.get(fd, "TEMPF.$$$") != "TEMPF.$$$":
                changes.append(f"{line}  [{opened[fd]}]")
        elif call == "close":
            opened.pop(rest.split(")", 1)[0], None)
        elif call.startswith("syscall_"):
            continue  # a call this strace cannot name (cachestat, say): none of the traced ones
        elif not scratch:
            changes.append(line)  # rename, unlink, truncate, utimensat, mkdir, link
    assert seen, "strace saw nothing"
    assert changes == []


@pytest.mark.parametrize("ems_pages", ["256", "0"])
def test_dry_run_changes_nothing(tmp_path, ems_pages):
    """A tree whose index is missing (so a pass rebuilds and saves it), with
    no pass memory yet, and an old FSTEXPRT.BAT: the dry run reports as a
    pass does, shows the batch file a pass would write, and leaves every
    file as it was."""
    tree = make_tree(tmp_path / "bbs", GAMES + "echo NOSUCH\n")
    (tree / "FSTEXPRT.BAT").write_bytes(b"old\r\n")
    before = snapshot(tree)
    env = harness.base_env({"TORVEX_EMS_PAGES": ems_pages})
    cmd = [str(harness.torvex_bin()), "EXPORT", "--dry-run"]
    trace = tmp_path / "trace"
    if shutil.which("strace"):
        cmd = ["strace", "-f", "-qq", "-o", str(trace), "-e",
               "trace=open,openat,close,creat,rename,renameat,renameat2,unlink,unlinkat,"
               "truncate,ftruncate,utimensat,mkdir,mkdirat,pwrite64,write,link,linkat,symlink",
               *cmd]
    r = subprocess.run(cmd, cwd=tree, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    assert snapshot(tree) == before
    would = HEAD + entry("GAMES", "C:\\MAIL\\GAMES")
    assert r.stdout == (b"Please wait\n" + BANNER.encode() + b"\n\nProcessing Conferences."
                        b".NOSUCH is not a valid subboard!\n" + would)
    if trace.exists():
        assert_nothing_changed(trace.read_text())
    # The same tree, run for real afterwards, gets what the dry run showed.
    assert export(tree, TORVEX_EMS_PAGES=ems_pages).returncode == 0
    assert (tree / "FSTEXPRT.BAT").read_bytes() == would
    assert (tree / "DATA" / "SUBBOARD.SQX").exists()
    assert (tree / "FSTEXPRT.MEM").exists()  # the memory the dry run left unwritten


def test_dry_run_of_a_handled_failure(tmp_path):
    tree = make_tree(tmp_path / "bbs", GAMES + "noconfig\n")
    before = snapshot(tree)
    r = harness.run_piped(b"", args=["-n", "EXPORT"], cwd=tree, env=harness.base_env())
    assert r.returncode == 66
    assert r.stdout == b"Your CONFIG.SL2 file could not be opened!\n" + HEAD
    assert snapshot(tree) == before
