"""What the operator meets around the pass: the command line, the exit
codes and the stderr lines that name the file, the plain output of a log,
the verbose report and the dry run. Trees are laid out with the mkbbs tool,
as in test_export."""
import datetime
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

import harness
from test_export import BANNER, GAMES, HEAD, entry, export, make_tree

TITLE = b"T O R V E X   V E R S I O N   2 . 5"
NOT_A_WORD = ("torvex: {} is not a command word, and the menu needs a terminal "
              "(the unattended pass is torvex EXPORT)\n")
VERSION = (b"torvex 2.5.0\nCopyright (C) 2027 The TORVEX developers\n"
           b"License MIT: <https://opensource.org/licenses/MIT>\n")


# Runs with no terminal: (arguments, exit code, what ran: "pass", "menu" or
# None, stdout start, stderr exactly, less a pass's closing line)
ARGUMENTS = [
    (["-h"], 0, None, b"Usage: torvex [OPTION]... [EXPORT]\n", ""),
    (["--help", "EXPORT"], 0, None, b"Usage: torvex", ""),
    (["EXPORT", "--help"], 0, None, b"Usage: torvex", ""),
    (["-V"], 0, None, VERSION, ""),
    (["--version"], 0, None, VERSION, ""),
    (["-vV"], 0, None, VERSION, ""),
    (["--frob"], 64, None, b"", "torvex: unknown option --frob; try torvex --help\n"),
    (["EXPORT", "--dryrun"], 64, None, b"",
     "torvex: unknown option --dryrun; try torvex --help\n"),
    (["-h", "-x"], 64, None, b"", "torvex: unknown option -x; try torvex --help\n"),
    (["EXPORT"], 0, "pass", b"Please wait", ""),
    (["-v", "export"], 0, "pass", b"Please wait", ""),
    (["EXPORT", "--verbose", "-n", "--full"], 0, "pass", b"Please wait", ""),
    (["--full", "EXPORT"], 0, "pass", b"Please wait", ""),
    (["-vn", "EXPORT"], 0, "pass", b"Please wait", ""),
    (["EXPORT", "-nv", "--full"], 0, "pass", b"Please wait", ""),
    (["-vx", "EXPORT"], 64, None, b"", "torvex: unknown option -x; try torvex --help\n"),
    (["--", "EXPORT"], 0, "pass", b"Please wait", ""),
    (["EXPORT", "--", "-n"], 0, "pass", b"Please wait",
     "torvex: ignoring the extra argument -n\n"),
    # A word that is not EXPORT, with no terminal to run the menu on: a
    # misspelt pass in a cron line.
    (["EXPROT"], 64, None, b"", NOT_A_WORD.format("EXPROT")),
    (["--", "-v"], 64, None, b"", NOT_A_WORD.format("-v")),
    (["EXPORT", "now"], 0, "pass", b"Please wait",
     "torvex: ignoring the extra argument now\n"),
    (["menu", "EXPORT"], 64, None, b"", NOT_A_WORD.format("menu")),
    ([], 0, "menu", b"", ""),
]


@pytest.mark.parametrize("args,code,ran,out,err", ARGUMENTS,
                         ids=[" ".join(a[0]) or "(none)" for a in ARGUMENTS])
def test_command_line(tmp_path, args, code, ran, out, err):
    tree = make_tree(tmp_path / "bbs", GAMES)
    r = harness.run_piped(b"", args=args, cwd=tree, env=harness.base_env())
    assert r.returncode == code, r.stderr
    assert r.stdout.startswith(out), r.stdout[:200]
    stderr, end = harness.split_pass_end(r.stderr)
    assert stderr.decode() == err
    # Only a pass ends with its line.
    assert (end is not None) == (ran == "pass"), r.stderr
    # The pass wrote FSTEXPRT.BAT (but not in a dry run); the menu met the
    # end of its input and closed; help, version and errors did nothing.
    assert (TITLE in r.stdout) == (ran == "menu")
    wrote = (tree / "FSTEXPRT.BAT").exists()
    options = args[:args.index("--")] if "--" in args else args
    dry = any(re.fullmatch(r"--dry-run|-[a-zA-Z]*n[a-zA-Z]*", a) for a in options)
    assert wrote == (ran == "pass" and not dry)
    if ran == "menu":
        assert r.stdout.endswith(b"Thank you for using TORVEX!\n")
    if ran is None:
        assert not (tree / "DATA" / "SUBBOARD.SQX").exists()


def test_help_lists_every_option_and_exit_code(tmp_path):
    text = harness.run_piped(b"", args=["--help"], cwd=tmp_path).stdout.decode()
    for word in ("-v, --verbose", "-n, --dry-run", "--full", "-h, --help", "-V, --version",
                 "ignore the remembered state of earlier passes", "-vn is -v -n",
                 "-- ends them", "TORVEX_DRIVE_x", "VUVUV", "current directory"):
        assert word in text, word
    assert "TORVEX_JOBS" not in text  # the build's, not the program's
    # One table of exit codes, one code a line.
    codes = re.findall(r"^ +(\d+|128\+N|other)  ", text, re.M)
    assert codes == ["0", "1", "2", "64", "65", "66", "73", "75", "77", "128+N",
                     "other"]


def hdr_is_a_directory(tree, name="GAMES"):
    hdr = tree / "MSGS" / f"{name}.HDR"
    hdr.unlink()
    hdr.mkdir()
    return hdr


def fstexprt_is_a_directory(tree):
    (tree / "FSTEXPRT.BAT").mkdir()


# Each report that ends the pass, or skips an echo, with the line after it
# that names the file: (tree, damage, exit code, the report's own line,
# the stderr line as a pattern; without a report of its own, the first).
REPORTS = {
    "skipped echo": (GAMES, hdr_is_a_directory, 65, None,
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
    # FSTEXPRT.BAT could never be put in place: the pass does not start.
    "cannot create": (GAMES, fstexprt_is_a_directory, 73, None,
                      r"torvex: cannot create FSTEXPRT\.BAT \(/.*/FSTEXPRT\.BAT\): "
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
    stderr, end = harness.split_pass_end(r.stderr)
    lines = stderr.decode().splitlines()
    if case == "skipped echo":
        # The pass goes on; the layer's exit report keeps the open's code.
        assert lines[1:] == ["I/O Error Code = 5"], lines
        assert r.stdout.endswith(b"Processing Conferences.GAMES is not a valid subboard!\n")
        assert end["counts"] == "1 echo, 1 not a valid subboard"
    elif report is None:
        assert (lines, r.stdout, end) == (lines[:1], b"", None)
        assert not (tree / "DATA" / "SUBBOARD.SQX").exists()  # nothing began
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
        assert done.returncode == 65  # NOSUCH was left out
    pass_lines = [BANNER, "", "Processing Conferences..NOSUCH is not a valid subboard!", "."]
    lines = log.read_text().split("\n")
    ends = [i for i, line in enumerate(lines) if harness.PASS_END.fullmatch(line)]
    assert ends == [5, 10], lines
    assert [lines[i] for i in range(len(lines)) if i not in ends] == [
        "Please wait", *pass_lines, *pass_lines, ""]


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
    assert r.returncode == 65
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
    assert r.returncode == 65, r.stderr  # as the real pass: NOSUCH is left out
    assert harness.without_pass_end(r.stderr) == b""
    assert snapshot(tree) == before
    would = HEAD + entry("GAMES", "C:\\MAIL\\GAMES")
    assert r.stdout == (b"Please wait\n" + BANNER.encode() + b"\n\nProcessing Conferences."
                        b".NOSUCH is not a valid subboard!\n" + would)
    if trace.exists():
        assert_nothing_changed(trace.read_text())
    # The same tree, run for real afterwards, gets what the dry run showed.
    assert export(tree, TORVEX_EMS_PAGES=ems_pages).returncode == 65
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


# What cron and systemd see of a pass, real and dry alike: (tree, damage,
# exit code, the counts of the closing line; None: the pass does not start).
EXIT_CODES = {
    "every echo copied": (GAMES, None, 0, "1 echo, 1 copied"),
    "nothing new": ("board LOCAL\nmsgs 1 2 mark=1\necho LOCAL\n", None, 0,
                    "1 echo, 1 nothing new"),
    # Not exported, but in no chain: the lookup never finds it.
    "unlinked message": ("board LOCAL\nmsg 1 mark=1\nmsg 2 unlinked\nmsgs 3 4 unlinked mark=1\n"
                         "echo LOCAL\nentry LOCAL C:\\MAIL\\LOCAL\n", None, 0,
                         "1 echo, 1 nothing new"),
    "no echo at all": (GAMES + "noechoes\n", lambda t: (t / "ECHOES.LST").write_bytes(b""),
                       0, "0 echoes"),
    "misspelt echo": (GAMES + "echo GAMSE\n", None, 65,
                      "2 echoes, 1 copied, 1 not a valid subboard"),
    "missing header file": (GAMES + "board LOST nohdr\necho LOST\n", None, 65,
                            "2 echoes, 1 copied, 1 not a valid subboard"),
    "not in SLEXPORT.BAT": (GAMES + "board NET\nmsg 1\necho NET\n", None, 65,
                            "2 echoes, 1 copied, 1 not in SLEXPORT.BAT"),
    "FSTEXPRT.BAT cannot be made": (GAMES, fstexprt_is_a_directory, 73, None),
}


@pytest.mark.parametrize("case", list(EXIT_CODES))
def test_exit_codes_and_the_closing_line(tmp_path, case):
    description, damage, code, counts = EXIT_CODES[case]
    for dry in (True, False):  # the dry run first: it must foretell the pass
        tree = make_tree(tmp_path / f"bbs{dry}", description)
        if damage:
            damage(tree)
        args = ["EXPORT", "-n"] if dry else ["EXPORT"]
        r = harness.run_piped(b"", args=args, cwd=tree, env=harness.base_env())
        assert r.returncode == code, (dry, r.stderr)
        stderr, end = harness.split_pass_end(r.stderr)
        if counts is None:
            assert end is None and r.stdout == b""
            continue
        assert end["counts"] == counts
        assert (end["kind"], end["bat"]) == (("dry run", "would be put") if dry else
                                             ("pass", "put"))
        if not dry:
            # Put in place whole, with the entries of the echoes found.
            assert (tree / "FSTEXPRT.BAT").read_bytes().startswith(HEAD)
        if case == "missing header file":
            # The real cause, beside the screen's "not a valid subboard".
            assert re.search(r"^torvex: cannot open MSGS\\LOST\.HDR \(/.*/MSGS/LOST\.HDR\): "
                             r"No such file or directory$", stderr.decode(), re.M)


def test_the_closing_line_tells_the_local_time(tmp_path):
    tree = make_tree(tmp_path / "bbs", GAMES)
    for tz, offset in (("UTC0", "+00:00"), ("EST5", "-05:00"), ("IST-5:30", "+05:30")):
        before = time.time()
        r = harness.run_piped(b"", args=["EXPORT"], cwd=tree, env=harness.base_env({"TZ": tz}))
        after = time.time()
        end = harness.split_pass_end(r.stderr)[1]
        assert end["time"].endswith(offset), end.group(0)
        stamp = datetime.datetime.fromisoformat(end["time"]).timestamp()
        assert int(before) <= stamp <= after
        # The line shows the seconds rounded to hundredths.
        assert float(end["secs"]) <= after - before + 0.005


def test_a_pass_on_a_terminal_with_stderr_in_a_log_still_ends_with_its_line(terminal, tmp_path):
    tree = make_tree(tmp_path / "bbs", GAMES)
    t = terminal(args=["EXPORT"], cwd=tree)
    assert t.wait_exit() == 0
    assert harness.without_pass_end(t.stderr()) == ""


def test_a_word_that_is_not_export_starts_the_menu_on_a_terminal(terminal, tmp_path):
    t = terminal(args=["EXPROT"], cwd=tmp_path)
    t.wait_for("Please press Enter to continue...")
    t.send("\r0\r")
    assert t.wait_exit() == 0
    assert t.stderr() == ("torvex: EXPROT is not a command word; starting the menu "
                          "(the unattended pass is torvex EXPORT)\n")


NOBODY = 65534


def as_another_user():
    """The command prefix that runs the program as a user who is not root
    (root may write anywhere); [] when the tests already run as one."""
    if os.geteuid() != 0:
        return []
    if not shutil.which("setpriv"):
        pytest.skip("running as root without setpriv: no user that file permissions bind")
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


@pytest.fixture
def open_tree():
    """A directory for BBS trees that another user can reach (pytest's own
    directories are root's alone), with a copy of the program in it (the
    build may lie in root's home): made under /tmp, removed afterwards."""
    top = tempfile.mkdtemp(prefix="torvex-op-", dir="/tmp")
    os.chmod(top, 0o755)
    shutil.copy(harness.torvex_bin(), os.path.join(top, "torvex"))
    yield pathlib.Path(top)
    subprocess.run(["chmod", "-R", "u+w", top], check=False)
    shutil.rmtree(top, ignore_errors=True)


def owned_by_the_user(path):
    if os.geteuid() == 0:
        os.chown(path, NOBODY, NOBODY)


def fstexprt_of_the_user(tree):
    (tree / "FSTEXPRT.BAT").write_bytes(b"old\r\n")
    owned_by_the_user(tree / "FSTEXPRT.BAT")


def fstexprt_of_another(tree):
    (tree / "FSTEXPRT.BAT").write_bytes(b"old\r\n")
    os.chmod(tree / "FSTEXPRT.BAT", 0o666)
    if os.geteuid() != 0:
        pytest.skip("needs a file of another user")


def fstexprt_with_two_links(tree):
    fstexprt_of_the_user(tree)
    os.link(tree / "FSTEXPRT.BAT", tree / "OTHER.BAT")


def fstexprt_through_a_link(tree):
    (tree / "REAL.BAT").write_bytes(b"old\r\n")
    owned_by_the_user(tree / "REAL.BAT")
    os.symlink("REAL.BAT", tree / "FSTEXPRT.BAT")


# A BBS directory this user may not write: which FSTEXPRT.BAT a dry run
# finds it could still put in place (rewritten where it stands: a file of
# one name that this user may write, in a directory no other user may
# write either), and which not (exit 73): (set-up, exit code, the stderr
# line's cause or None).
CLOSED_DIRECTORY = {
    "no FSTEXPRT.BAT": (None, 73, "Permission denied"),
    "FSTEXPRT.BAT of this user": (fstexprt_of_the_user, 65, None),
    "FSTEXPRT.BAT of another user": (fstexprt_of_another, 65, None),
    "FSTEXPRT.BAT with a second link": (fstexprt_with_two_links, 73, "Permission denied"),
    "FSTEXPRT.BAT a symbolic link": (fstexprt_through_a_link, 73, "Permission denied"),
}


@pytest.mark.parametrize("case", list(CLOSED_DIRECTORY))
def test_dry_run_in_a_directory_that_refuses_new_files(open_tree, case):
    setup, code, cause = CLOSED_DIRECTORY[case]
    prefix = as_another_user()
    tree = make_tree(open_tree / "bbs", GAMES + "index\necho NOSUCH\n")
    if setup:
        setup(tree)
    os.chmod(tree, 0o555)
    before = snapshot(tree)
    r = subprocess.run([*prefix, str(open_tree / "torvex"), "EXPORT", "-n"], cwd=tree,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=harness.base_env(), timeout=30)
    assert r.returncode == code, r.stderr
    assert snapshot(tree) == before
    lines = r.stderr.decode().splitlines()
    if cause:
        assert lines == [f"torvex: cannot create FSTEXPRT.BAT ({tree}/FSTEXPRT.BAT): {cause}"]
        assert r.stdout == b""
    else:
        # Rewritten in place, but no pass memory can be made beside it.
        assert lines[0] == (f"torvex: cannot create FSTEXPRT.MEM ({tree}/FSTEXPRT.MEM): "
                            "Permission denied; the next pass reads every echo")
        assert harness.PASS_END.fullmatch(lines[-1]) and len(lines) == 2, lines


def test_a_pass_that_cannot_create_fstexprt_says_why_first(open_tree):
    prefix = as_another_user()
    tree = make_tree(open_tree / "bbs", GAMES + "index\n")
    os.chmod(tree, 0o555)
    r = subprocess.run([*prefix, str(open_tree / "torvex"), "EXPORT"], cwd=tree,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=harness.base_env(), timeout=30)
    assert (r.returncode, r.stdout) == (73, b"")
    assert r.stderr.decode() == (f"torvex: cannot create FSTEXPRT.BAT ({tree}/FSTEXPRT.BAT): "
                                 "Permission denied\n")


def test_dry_run_tells_of_an_index_that_cannot_be_saved(open_tree):
    """The index is rebuilt (none on disk) but DATA refuses new files: the
    dry run gives the line the real pass gives, and the same exit code."""
    prefix = as_another_user()
    runs = []
    for args in (["EXPORT", "-n"], ["EXPORT"]):
        tree = make_tree(open_tree / f"bbs{len(runs)}", GAMES)
        owned_by_the_user(tree)
        os.chmod(tree / "DATA", 0o555)
        r = subprocess.run([*prefix, str(open_tree / "torvex"), *args], cwd=tree,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=harness.base_env(), timeout=30)
        runs.append((r.returncode, harness.without_pass_end(r.stderr).decode()))
        assert not (tree / "DATA" / "SUBBOARD.SQX").exists()
    line = f"torvex: the subboard index cannot be saved in DATA\\ ({{}}/DATA): Permission denied\n"
    assert runs == [(0, line.format(open_tree / "bbs0")), (0, line.format(open_tree / "bbs1"))]


def test_the_test_tools_answer_help(tmp_path):
    from test_export import mkbbs
    tools = mkbbs().parent
    for tool in ("mkbbs", "nodesim", "lockhold"):
        r = subprocess.run([str(tools / tool), "--help"], cwd=tmp_path, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
        assert (r.returncode, r.stderr) == (0, b""), tool
        assert r.stdout.lower().startswith(b"usage: " + tool.encode()), r.stdout
    r = subprocess.run([sys.executable, str(harness.ROOT / "tests" / "tools" / "jobshell.py"),
                        "--help"], stdout=subprocess.PIPE, timeout=10)
    assert r.returncode == 0 and b"jobshell.py COMMAND" in r.stdout
    assert list(tmp_path.iterdir()) == []  # no tree laid out in a directory "--help"
    help_text = subprocess.run([str(tools / "mkbbs"), "--help"], stdout=subprocess.PIPE).stdout
    for statement in (b"config", b"noconfig", b"board NAME", b"msg N", b"msgs FIRST LAST",
                      b"link REC VALUE", b"echo [TEXT]", b"entry NAME", b"slexport", b"noechoes"):
        assert statement in help_text, statement


# Where CONFIG.SL2 is looked for when not in the current directory, and
# what the operator is told when it is not there: (environment, the lines
# after the pass's own report, "@" for the test's directory).
NO_CONFIG_HERE = {
    "VUVUV a host path": ({"VUVUV": "/nonexistent"},
                          ["torvex: cannot open /nonexistent/CONFIG.SL2: "
                           "No such file or directory"]),
    "drive mapped to nothing": ({"VUVUV": "C:\\BBS", "TORVEX_DRIVE_C": "@/gone"},
                                ["torvex: drive C: is mapped by TORVEX_DRIVE_C=@/gone, which is "
                                 "no directory: No such file or directory",
                                 "torvex: cannot open C:\\BBS\\CONFIG.SL2 (@/gone/BBS/CONFIG.SL2): "
                                 "No such file or directory"]),
    "drive not mapped": ({"VUVUV": "Q:\\BBS"},
                         ["torvex: drive Q: is not mapped; set TORVEX_DRIVE_Q to its directory",
                          "torvex: cannot open Q:\\BBS\\CONFIG.SL2: drive Q: is not mapped"]),
}


@pytest.mark.parametrize("case", list(NO_CONFIG_HERE))
def test_errors_name_the_mapping_at_fault(tmp_path, case):
    variables, lines = NO_CONFIG_HERE[case]
    tree = make_tree(tmp_path / "bbs", GAMES + "noconfig\n")
    env = harness.base_env({k: v.replace("@", str(tmp_path)) for k, v in variables.items()})
    r = harness.run_piped(b"", args=["EXPORT"], cwd=tree, env=env)
    assert r.returncode == 66
    assert r.stdout == b"Your CONFIG.SL2 file could not be opened!\n"
    assert r.stderr.decode().splitlines() == [line.replace("@", str(tmp_path)) for line in lines]
