"""The fast-export pass end to end: `torvex EXPORT` run in a BBS tree that
the mkbbs tool lays out from a short description (CONFIG.SL2, SUBBOARD.SL2,
the .HDR files, ECHOES.LST and SLEXPORT.BAT). Plain runs go through pipes;
the screen runs through a pseudo-terminal."""
import os
import pathlib
import subprocess

import pytest

import harness

HEAD = b"@echo off\r\ncls\r\n"
BANNER = "TORVEX v2.5 by the TORVEX authors"
ADVICE = [
    "This error usually indicates that a data file is corrupt. If the error occured",
    "on a message subboard or file area, use the CONFIG program to repair the area.",
    "If it occured on the User or Alias file, run User/Balance. If you cannot",
    "resolve the problem, try restoring the affected files from your last backup.",
]


def mkbbs():
    tools = pathlib.Path(os.environ.get("TORVEX_TOOLS", harness.ROOT / "build"))
    path = tools / "mkbbs"
    if not path.is_file():
        pytest.skip(f"mkbbs not built in {tools} (set TORVEX_TOOLS)")
    return path


def make_tree(path, description):
    subprocess.run([str(mkbbs()), str(path)], input=description.encode("latin-1"),
                   check=True, timeout=60)
    return path


def export(tree, **env):
    return harness.run_piped(b"", args=("EXPORT",), cwd=tree, env=harness.base_env(env))


def entry(name, path, switches=""):
    return (f"Echo PROCESSING ----- {name}\r\nSLMAIL E {name} {switches}-G{path}\r\n"
            "cls\r\n").encode("latin-1")


# A subboard with one message not yet exported, its echo and its entry.
GAMES = r"""
board GAMES
msgs 1 3 mark=1
msg 4
echo GAMES
entry GAMES C:\MAIL\GAMES
"""

FAILURES = [
    ("Your ECHOES.LST file could not be found!",
     "noechoes\nnoslexport\nnoconfig\nnodirectory\n", ""),
    ("Your SLEXPORT.BAT file could not be opened!",
     "noslexport\nnoconfig\nnodirectory\n", ""),
    ("Your CONFIG.SL2 file could not be opened!", "noconfig\nnodirectory\n", ""),
    # The failed open leaves its code for the shared-file layer's report:
    # 3, path not found, as not even the data directory exists.
    ("Your SUBBOARD.SL2 file could not be opened!", "nodirectory\n",
     "I/O Error Code = 3\n"),
]


@pytest.mark.parametrize("message,damage,stderr", FAILURES,
                         ids=["echoes", "slexport", "config", "subboard"])
def test_handled_failures_in_their_order(tmp_path, message, damage, stderr):
    tree = make_tree(tmp_path / "bbs", GAMES + damage)
    r = export(tree)
    assert r.returncode == 66
    assert r.stdout.decode() == message + "\n"
    # Before the layer's own report, the file the pass could not open.
    name = message.split()[1]
    path = tree / ("DATA/" + name if name == "SUBBOARD.SL2" else name)
    shown = ("DATA\\" if name == "SUBBOARD.SL2" else "") + name
    assert r.stderr.decode() == (f"torvex: cannot open {shown} ({path}): "
                                 "No such file or directory\n" + stderr)
    assert (tree / "FSTEXPRT.BAT").read_bytes() == HEAD


def test_handled_failure_on_a_cleared_screen_in_the_startup_colour(tmp_path, terminal):
    tree = make_tree(tmp_path / "bbs", GAMES + "noconfig\n")
    t = terminal(args=("EXPORT",), cwd=tree)
    assert t.wait_exit() == 66
    t.expect_line(1, 1, None, "Your CONFIG.SL2 file could not be opened!")
    assert all(t.row(r).strip() == "" for r in range(2, 26))


@pytest.mark.parametrize("config", ["config version=199", "config size=6857"])
def test_version_mismatch_ends_with_exit_code_1(tmp_path, config):
    tree = make_tree(tmp_path / "bbs", GAMES + config + "\n")
    r = export(tree)
    assert r.returncode == 1
    assert "Version mismatch -- Please run CONFIG program" in r.stderr.decode()
    assert (tree / "FSTEXPRT.BAT").read_bytes() == HEAD


@pytest.mark.parametrize("ems_pages", ["256", "0"])
def test_read_error_from_a_link_past_the_end(tmp_path, ems_pages):
    # 1054 hashes to bucket 30, whose only record (3102) links to record 50
    # of a file that holds one.
    tree = make_tree(tmp_path / "bbs", r"""
board GAMES range=1054:1054
msg 3102 mark=1
link 1 50
echo GAMES
entry GAMES C:\MAIL\GAMES
""")
    r = export(tree, TORVEX_EMS_PAGES=ems_pages)
    assert r.returncode == 2
    lines = r.stderr.decode().splitlines()
    assert "READ Error 100 on file MSGS\\GAMES.HDR" in lines
    at = lines.index("I/O Error Code = 100")
    assert lines[at + 1:at + 5] == ADVICE
    assert (tree / "FSTEXPRT.BAT").read_bytes() == HEAD
    assert not (tree / "TEMPF.$$$").exists()


MIXED = r"""
board GAMES
msgs 1 3 mark=1
msg 4
board GAMESDEV
msgs 10 12 mark=7
board NET path=ECHO\NET\
msgs 100 199
board LOCAL
msgs 1 50 mark=1
board QUIET range=20:10
msg 15
board EMPTY range=100:200
msgs 1 5
echo GAMES
echo NOSUCHECHO
echo net
echo LOCAL
echo QUIET
echo EMPTY
echo NET
echo GAMES
entry GAMES C:\MAIL\GAMES -N
entry GAMESDEV C:\MAIL\DEV
entry LOCAL C:\MAIL\LOCAL
entry NET C:\MAIL\NET -D
"""


@pytest.mark.parametrize("ems_pages", ["256", "0"])
def test_a_mixed_tree(tmp_path, ems_pages):
    tree = make_tree(tmp_path / "bbs", MIXED)
    games = entry("GAMES", "C:\\MAIL\\GAMES", "-N ") + entry("GAMESDEV", "C:\\MAIL\\DEV")
    net = entry("NET", "C:\\MAIL\\NET", "-D ")
    want = HEAD + games + net + games
    dots = (".NOSUCHECHO is not a valid subboard!\n"
            ".net is not in your SLEXPORT.BAT file!\n")
    for run in range(2):
        r = export(tree, TORVEX_EMS_PAGES=ems_pages)
        # Two echoes left out: FSTEXPRT.BAT is in place, but incomplete.
        assert r.returncode == 65, r.stderr
        assert harness.without_pass_end(r.stderr) == b""
        # The first run builds SUBBOARD.SQX and says so; the second loads it.
        wait = "Please wait" if run == 0 else ""
        # As a log: the rebuild's "Please wait" and the dots end their lines.
        assert r.stdout.decode() == ((wait and wait + "\n") + BANNER
                                     + "\n\nProcessing Conferences." + dots + ".....\n")
        assert (tree / "FSTEXPRT.BAT").read_bytes() == want
        assert (tree / "DATA" / "SUBBOARD.SQX").exists()
        assert not (tree / "TEMPF.$$$").exists()


def test_empty_echoes_list(tmp_path):
    tree = make_tree(tmp_path / "bbs", "board GAMES\nmsg 1\nentry GAMES C:\\X\n")
    (tree / "ECHOES.LST").write_bytes(b"")
    r = export(tree)
    assert r.returncode == 0
    assert r.stdout.decode().endswith(BANNER + "\n\nProcessing Conferences\n")
    assert (tree / "FSTEXPRT.BAT").read_bytes() == HEAD


def test_progress_on_the_screen(tmp_path, terminal):
    tree = make_tree(tmp_path / "bbs", GAMES + "echo UNKNOWNECHO\necho GAMES\n")
    t = terminal(args=("EXPORT",), cwd=tree)
    assert t.wait_exit() == 65  # UNKNOWNECHO was left out
    t.expect_line(1, 1, 15, BANNER)
    assert t.row(2).strip() == ""
    prefix = "Processing Conferences"
    message = "UNKNOWNECHO is not a valid subboard!"
    assert t.row(3).rstrip() == prefix + ".." + message
    assert t.row(4).rstrip() == "."
    # Each dot in a colour from 1 to 15; the message in the colour of its dot.
    dots = [t.color_at(len(prefix) + 1, 3), t.color_at(len(prefix) + 2, 3), t.color_at(1, 4)]
    assert all(1 <= c <= 15 for c in dots)
    assert {t.color_at(len(prefix) + 3 + i, 3)
            for i in range(len(message)) if message[i] != " "} == {dots[1]}
    assert (tree / "FSTEXPRT.BAT").read_bytes() == HEAD + entry("GAMES", "C:\\MAIL\\GAMES") * 2
    # The shell's prompt comes on a line of its own, in the terminal's colours.
    assert t.cursor() == (1, 5)
    assert t.cursor_color() is None


@pytest.mark.parametrize("locale,shown", [
    ("C.UTF-8", "CAFÉ"), ("C", "CAF?"), ("xx_YY.UTF-8", "CAF?"),  # a locale not installed
])
def test_names_from_files_in_the_terminals_codeset(tmp_path, terminal, locale, shown):
    tree = make_tree(tmp_path / "bbs", GAMES)
    (tree / "ECHOES.LST").write_bytes(b"CAF\x90\r\n")  # code page 437: CAFÉ
    t = terminal(args=("EXPORT",), cwd=tree, env=harness.base_env({"LC_ALL": locale}),
                 encoding="utf-8")
    assert t.wait_exit() == 65
    assert t.row(3).rstrip() == "Processing Conferences." + shown + " is not a valid subboard!"
