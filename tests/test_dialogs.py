"""The files the dialogs write, end to end: typed at a terminal and piped,
the command word EXPORT, and the fatal and end-of-input ways out."""
import pytest

import harness

IMPORT_EXAMPLE = (b"@echo off\r\n"
                  b"Echo PROCESSING ----- GAMES\r\n"
                  b"if exist C:\\MAIL\\GAMES\\2.MSG SLMAIL I GAMES -K -V -GC:\\MAIL\\GAMES\r\n"
                  b"cls\r\n")

# Title, menu 1, one echo, options 1 and 7, the echo GAMES, quit.
IMPORT_ANSWERS = ["", "1", "1", "1", "7", "0", "games", "C:\\MAIL\\GAMES", "0"]

# Every file at once: two runs of the combined dialog and one of each other.
SESSION = ["",
           "3", "2", "1", "9", "4", "0", "games", "C:\\MAIL\\GAMES", " chat ", "D:\\CHAT\\",
           "1", "x", "1", "3", "3", "-3", "8", "-8", "6", "0", "tech", "C:\\TECH",
           "2", "1", "1", "7", "0", "games", "C:\\MAIL\\GAMES",
           "3", "0", "0",
           "0"]
FILES = ["SLIMPORT.BAT", "SLEXPORT.BAT", "ECHOES.LST", "KILLMSG.BAT"]


def files_in(directory):
    return {p.name: p.read_bytes() for p in sorted(directory.iterdir()) if p.is_file()}


def test_import_example_typed_then_appended_piped(terminal, tmp_path):
    t = terminal()
    t.wait_for("Please press Enter to continue...")
    t.send("".join(a + "\r" for a in IMPORT_ANSWERS))
    assert t.wait_exit() == 0
    assert files_in(tmp_path) == {"SLIMPORT.BAT": IMPORT_EXAMPLE}
    run = harness.run_piped(IMPORT_ANSWERS, cwd=tmp_path)
    assert run.returncode == 0
    entry = IMPORT_EXAMPLE[len(b"@echo off\r\n"):]
    assert (tmp_path / "SLIMPORT.BAT").read_bytes() == IMPORT_EXAMPLE + entry


def test_typed_and_piped_answers_write_the_same_files(terminal, tmp_path):
    typed, piped, crlf = (tmp_path / d for d in ("typed", "piped", "crlf"))
    for d in (typed, piped, crlf):
        d.mkdir()
    t = terminal(cwd=typed)
    t.wait_for("Please press Enter to continue...")
    t.send("".join(a + "\r" for a in SESSION))
    assert t.wait_exit() == 0
    run = harness.run_piped(SESSION, cwd=piped)
    assert run.returncode == 0, run.stderr
    run_crlf = harness.run_piped("".join(a + "\r\n" for a in SESSION).encode(), cwd=crlf)
    assert run_crlf.returncode == 0
    want = files_in(typed)
    assert sorted(want) == sorted(FILES)
    assert files_in(piped) == want
    assert files_in(crlf) == want
    assert want["ECHOES.LST"] == b"GAMES\r\n CHAT \r\n"
    assert want["KILLMSG.BAT"] == (b"@ECHO OFF\r\nCD C:\\MAIL\\GAMES\r\nDEL C:\\MAIL\\GAMES\\*.MSG\r\n"
                                   b"CD D:\\CHAT\\\r\nDEL D:\\CHAT\\*.MSG\r\n")
    # Switches never carry over: the import dialog after the combined one
    # has only its own 6, the export dialog only its 1 and 7.
    assert b"SLMAIL I TECH -Q -GC:\\TECH\r\n" in want["SLIMPORT.BAT"]
    assert want["SLIMPORT.BAT"].count(b"@echo off") == 1
    assert want["SLEXPORT.BAT"].endswith(
        b"Echo PROCESSING ----- GAMES\r\nSLMAIL E GAMES -N -V -GC:\\MAIL\\GAMES\r\ncls\r\n")
    # A trailing backslash is kept: doubled before 2.MSG, last after -G.
    assert (b"if exist D:\\CHAT\\\\2.MSG SLMAIL I  CHAT  -K -O -GD:\\CHAT\\\r\n"
            in want["SLIMPORT.BAT"])
    # Plain output: the texts and the answers, no escape sequence at all.
    assert b"\x1b" not in run.stdout
    assert b"What is the name of subboard as entered in Searchlight:  chat \n" in run.stdout
    assert run.stdout.endswith(b"Selection (0 to quit): 0\nThank you for using TORVEX!\n")


def test_dumb_terminal_is_plain(terminal, tmp_path):
    t = terminal(env=harness.base_env({"TERM": "dumb"}))
    t.wait_for("Please press Enter to continue...")
    t.send("\r1\r0\r0\r0\r")  # title, import, no echo, no option, quit
    assert t.wait_exit() == 0
    assert b"\x1b" not in t.output
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("count", ["0", "-3"])
@pytest.mark.parametrize("choice", ["1", "2"])
def test_no_echo_no_file(tmp_path, choice, count):
    run = harness.run_piped(["", choice, count, "1", "0", "0"], cwd=tmp_path)
    assert run.returncode == 0
    assert b"is/are currently selected." in run.stdout  # the options still came
    assert list(tmp_path.iterdir()) == []


def test_combined_count_zero_makes_only_an_empty_list(tmp_path):
    run = harness.run_piped(["", "3", "0", "0", "0"], cwd=tmp_path)
    assert run.returncode == 0
    assert files_in(tmp_path) == {"ECHOES.LST": b""}


@pytest.mark.parametrize("args,exported", [
    (["export"], True), (["Export"], True), (["EXPORT"], True), (["EXPORT", "x"], True),
    (["EXPORTS"], False), (["/EXPORT"], False), (["x", "EXPORT"], False), ([], False),
])
def test_command_word(terminal, tmp_path, args, exported):
    run = harness.run_piped(b"", args=args, cwd=tmp_path)
    # The pass finds no ECHOES.LST here: exit code 66. Another word wants the
    # menu, which without a terminal is a usage error (64); no word at all
    # reads the menu's answers from the pipe.
    assert run.returncode == (66 if exported else 64 if args else 0), run.stderr
    shown = b"T O R V E X   V E R S I O N   2 . 5" in run.stdout
    assert shown == (not args)
    if not args:  # the end of input went through the menu to the closing
        assert run.stdout.endswith(b"Thank you for using TORVEX!\n")
    if args and not exported:  # on a terminal, the word starts the menu
        t = terminal(args=args, cwd=tmp_path)
        t.wait_for("Please press Enter to continue...")
        t.send("\r0\r")
        assert t.wait_exit() == 0


def test_end_of_input_in_a_dialog_keeps_what_was_answered(tmp_path):
    run = harness.run_piped(["", "3", "3", "0", "a", "P1", "b"], cwd=tmp_path)
    assert run.returncode == 0
    assert run.stdout.endswith(b"Thank you for using TORVEX!\n")
    assert (tmp_path / "ECHOES.LST").read_bytes() == b"A\r\nB\r\n"
    assert b"SLMAIL E A -GP1" in (tmp_path / "SLEXPORT.BAT").read_bytes()
    assert b" B" not in (tmp_path / "SLEXPORT.BAT").read_bytes()


def test_ctrl_z_ends_piped_answers_and_no_file_holds_it(tmp_path):
    # Ctrl-Z ends piped input as DOS's redirected input does: "be" is the
    # last answer, and what follows is never read. Were the mark written,
    # the next dialog's append would cut ECHOES.LST at it.
    run = harness.run_piped(["", "3", "2", "0", "alpha", "P1", "be\x1ata", "P2", "0"],
                            cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.endswith(b"Thank you for using TORVEX!\n")
    assert b"P2" not in run.stdout
    run = harness.run_piped(["", "3", "1", "0", "delta", "P4", "0"], cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    files = files_in(tmp_path)
    assert files["ECHOES.LST"] == b"ALPHA\r\nBE\r\nDELTA\r\n"
    assert [l for l in files["SLEXPORT.BAT"].split(b"\r\n") if b"SLMAIL" in l] == [
        b"SLMAIL E ALPHA -GP1", b"SLMAIL E DELTA -GP4"]
    assert not any(b"\x1a" in data for data in files.values())


@pytest.mark.parametrize("blocked,answers,kept", [
    ("SLIMPORT.BAT", ["", "1", "1", "0", "a", "P"], {}),
    ("SLEXPORT.BAT", ["", "3", "1", "0", "a", "P"],
     {"ECHOES.LST": b"A\r\n",
      "SLIMPORT.BAT": b"@echo off\r\nEcho PROCESSING ----- A\r\n"
                      b"if exist P\\2.MSG SLMAIL I A -GP\r\ncls\r\n"}),
])
def test_batch_that_cannot_be_appended_to(terminal, tmp_path, blocked, answers, kept):
    (tmp_path / blocked).mkdir()
    t = terminal()
    t.wait_for("Please press Enter to continue...")
    t.send("".join(a + "\r" for a in answers))
    assert t.wait_exit() == 5
    assert t.stderr() == ("Runtime error 5 at OpenBatchForAppend.\n"
                          f"torvex: cannot open {blocked} ({tmp_path / blocked}): "
                          "Is a directory\n")
    assert t.canonical()
    assert files_in(tmp_path) == kept
    assert (tmp_path / blocked).is_dir()
