"""The screens as a terminal shows them: every line of the title screen, the
menu and the closing at its column, row and colour; each dialog's option
screen with its markers; the count, name and path questions; the line
editor; and the terminal put back on every way out."""
import signal

import pytest

import harness

TITLE = [
    (21, 7, 14, "T O R V E X   V E R S I O N   2 . 5"),
    (11, 9, 11, "The premier batch file creation program for ANY network!"),
    (21, 10, 13, "For use with Searchlight BBS Systems"),
    (26, 12, 15, "Written by the TORVEX authors"),
    (32, 13, 15, "July 16, 1995"),
    (22, 14, 9, "Please press Enter to continue..."),
]
MENU = [
    (22, 6, 10, "TORVEX v2.5 by the TORVEX authors"),
    (29, 8, 15, "Do you wish to:"),
    (21, 9, 14, "1. Update your Import batch file"),
    (21, 10, 9, "2. Update your Export batch file"),
    (21, 11, 11, "3. Update both batch files"),
    (23, 13, 13, "Selection (0 to quit):"),
]
MENU_PROMPT = "Selection (0 to quit): "
OPTIONS_PROMPT = "Selection (Put a - in front of the number to deselect): "
NAME_Q = "What is the name of subboard as entered in Searchlight: "
PATH_Q = "What is the path to its tossed MSG files: "

# Per dialog: menu choice, count colour, heading colour, option lines
# (colour, text), marker colours, colour of "is/are currently selected.",
# name and path question colours.
DIALOGS = {
    "import": (1, 9, 10, [
        (11, "1. Kill MSG Files After Import"),
        (12, "2. Disable Threading and Personal Indexes"),
        (15, "3. Disable File Sharing"),
        (9, "4. Process ALL MSG files Regardless of being imported already"),
        (10, "5. Allow Color Codes"),
        (14, "6. Allow ANSI Sequences"),
        (13, "7. Verbose Mode")],
        [12, 14, 2, 9, 13, 15, 11], 12, 10, 9),
    "export": (2, 14, 9, [
        (12, "1. Export New Messages Only"),
        (3, "2. Disable Threading and Personal Indexes"),
        (13, "3. Disable File Sharing"),
        (14, "4. Process ALL MSG files Regardless of being imported already"),
        (2, "5. Allow Color Codes"),
        (9, "6. Allow ANSI Sequences"),
        (11, "7. Verbose Mode")],
        [12, 14, 10, 9, 13, 15, 11], 11, 14, 12),
    "combined": (3, 11, 10, [
        (14, "1. Kill MSG Files After Import (Import only)"),
        (15, "2. Export new messages only (Export only)"),
        (10, "3. Disable Threading and Personal Indexes (Both)"),
        (12, "4. Disable File Sharing (Both)"),
        (13, "5. Process ALL MSG files Regardless of being imported already (Both)"),
        (9, "6. Allow Color Codes (Both)"),
        (14, "7. Allow ANSI Sequences (Both)"),
        (15, "8. Verbose Mode (Both)"),
        (10, "9. Update KILLMSG.BAT File")],
        [12, 14, 10, 9, 13, 15, 12, 11, 14], 10, 9, 14),
}


def to_menu(t):
    t.wait_for("Please press Enter to continue...")
    t.enter("ignored text")
    t.wait_for(MENU_PROMPT)


def test_title_menu_and_closing(terminal):
    t = terminal()
    t.wait_for("Please press Enter to continue...")
    for line in TITLE:
        t.expect_line(*line)
    assert t.canonical() is False  # the keyboard is raw while the program runs
    t.enter("anything")
    t.wait_for(MENU_PROMPT)
    for line in MENU:
        t.expect_line(*line)
    assert t.cursor() == (23 + len(MENU_PROMPT), 13)
    # Letters, 4 and -1 redraw the menu; 0 closes beneath it.
    for answer in ("abc", "4", "-1"):
        t.enter(answer)
        t.settle()
        t.expect_line(*MENU[-1])
        assert t.row(14).strip() == ""
    t.enter("0")
    assert t.wait_exit() == 0
    t.expect_line(22, 15, 12, "Thank you for using TORVEX!")
    t.expect_line(*MENU[0])
    assert t.output.endswith(b"\x1b[0m")  # the start-up attribute back
    assert t.canonical()


@pytest.mark.parametrize("dialog", DIALOGS)
def test_dialog_screens(terminal, dialog):
    choice, count_c, head_c, options, markers, sel_c, name_c, path_c = DIALOGS[dialog]
    t = terminal()
    to_menu(t)
    t.enter(str(choice))
    t.wait_for("How many echos do you wish to add: ")
    t.expect_line(1, 1, count_c, "How many echos do you wish to add:")
    t.enter("1")
    t.wait_for(OPTIONS_PROMPT)
    n = len(options)
    t.send("".join(f"{i}\r" for i in range(n, 0, -1)))  # chosen in reverse
    expected = "".join(f"{i} " for i in range(1, n + 1)) + "is/are currently selected."
    t.wait_for(expected)  # shown in number order
    t.settle()
    sel_row = n + 4
    t.expect_line(1, 1, head_c, "Please select from the following (0 when done)...")
    for i, (color, text) in enumerate(options):
        t.expect_line(1, 3 + i, color, text)
    assert t.row(sel_row).rstrip() == expected
    for i, color in enumerate(markers):
        assert t.color_at(1 + 2 * i, sel_row) == color, f"marker {i + 1}"
    closing = t.row(sel_row).index("is/are")
    assert {t.color_at(closing + 1 + i, sel_row) for i in range(6)} == {sel_c}
    t.expect_line(1, sel_row + 2, 15, OPTIONS_PROMPT.rstrip())
    t.enter("0")
    t.wait_for(NAME_Q)
    t.expect_line(1, 1, name_c, NAME_Q.rstrip())
    t.enter("games")
    t.wait_for(PATH_Q)
    t.expect_line(1, 1, name_c, NAME_Q + "games")  # typed text in the colour in force
    t.expect_line(1, 2, path_c, PATH_Q.rstrip())
    t.enter("C:\\MAIL\\GAMES")
    t.wait_for(MENU_PROMPT)
    t.enter("0")
    assert t.wait_exit() == 0


def test_line_editor_keys(terminal, tmp_path):
    t = terminal()
    to_menu(t)
    t.enter("1")
    t.wait_for("How many echos")
    t.enter("1")
    t.wait_for(OPTIONS_PROMPT)
    t.enter("0")
    t.wait_for(NAME_Q)
    # "xgaXes" mended with Left, Backspace, an insert, Right, Home, Delete
    # and End; then a long line wraps and is cleared back through the wrap.
    t.send("xgaXes\x1b[D\x1b[D\x7fm\x1b[C\x1b[H\x1b[3~\x1b[F")
    t.wait_for(NAME_Q + "games ")
    t.settle()
    assert t.row(1).rstrip() == NAME_Q + "games"
    t.send("\x15" + "w" * 140)  # Ctrl-U, then more than a line holds
    t.wait_for("\n" + "w" * 22 + " ")  # 24 + 80 + 22 = 126 on three rows
    t.settle()
    assert t.text().count("w") == 126
    t.send("\x15games\r")
    t.wait_for(PATH_Q)
    assert t.row(2).strip() == PATH_Q.strip()  # the wrapped part was cleared
    t.enter("C:\\MAIL\\GAMES")
    t.wait_for(MENU_PROMPT)
    t.send("\x04")  # Ctrl-D on an empty line: as choice 0
    assert t.wait_exit() == 0
    t.expect_line(22, 15, 12, "Thank you for using TORVEX!")
    assert (tmp_path / "SLIMPORT.BAT").read_bytes() == (
        b"@echo off\r\nEcho PROCESSING ----- GAMES\r\n"
        b"if exist C:\\MAIL\\GAMES\\2.MSG SLMAIL I GAMES -GC:\\MAIL\\GAMES\r\ncls\r\n")


@pytest.mark.parametrize("how,code", [
    ("ctrl-c at the title", 128 + signal.SIGINT),
    ("ctrl-c at a name", 128 + signal.SIGINT),
    ("sigterm at the menu", 128 + signal.SIGTERM),
    ("sighup at the options", 128 + signal.SIGHUP),
])
def test_interrupt_restores_the_terminal(terminal, tmp_path, how, code):
    t = terminal()
    t.wait_for("Please press Enter to continue...")
    if how != "ctrl-c at the title":
        t.enter()
        t.wait_for(MENU_PROMPT)
    if how == "ctrl-c at a name":
        t.enter("3")
        t.wait_for("How many")
        t.enter("2")
        t.wait_for(OPTIONS_PROMPT)
        t.enter("0")
        t.wait_for(NAME_Q)
        t.send("half typed")
        t.wait_for("half typed")
    elif how == "sighup at the options":
        t.enter("2")
        t.wait_for("How many")
        t.enter("1")
        t.wait_for(OPTIONS_PROMPT)
    assert not t.canonical()
    if how.startswith("ctrl-c"):
        t.interrupt()
    else:
        t.signal(code - 128)
    assert t.wait_exit() == code
    assert t.canonical()
    if how == "ctrl-c at a name":
        # ECHOES.LST was open for the whole dialog and is left complete.
        assert (tmp_path / "ECHOES.LST").read_bytes() == b""


def test_no_color_keeps_positions(terminal):
    t = terminal(env=harness.base_env({"NO_COLOR": "1"}))
    t.wait_for("Please press Enter to continue...")
    assert not any(seq.endswith(b"m") for seq in _csi_sequences(t.output))
    assert t.text_at(21, 7, len(TITLE[0][3])) == TITLE[0][3]
    assert t.color_at(21, 7) is None
    t.signal(signal.SIGTERM)
    assert t.wait_exit() == 128 + signal.SIGTERM


def _csi_sequences(data):
    """Every CSI sequence in the bytes (parameters and final byte)."""
    out = []
    i = data.find(b"\x1b[")
    while i >= 0:
        j = i + 2
        while j < len(data) and 0x20 <= data[j] <= 0x3F:
            j += 1
        out.append(data[i + 2:j + 1])
        i = data.find(b"\x1b[", j)
    return out


def test_larger_terminal_draws_in_the_top_left(terminal):
    t = terminal(cols=132, rows=43)
    to_menu(t)
    for line in MENU:
        t.expect_line(*line)
    t.enter("0")
    assert t.wait_exit() == 0


UTF8 = harness.base_env({"LC_ALL": "C.UTF-8"})


def to_name_question(t, choice="1"):
    to_menu(t)
    t.enter(choice)
    t.wait_for("How many echos")
    t.enter("1")
    t.wait_for(OPTIONS_PROMPT)
    t.enter("0")
    t.wait_for(NAME_Q)


def test_keys_of_the_code_page_on_a_utf8_terminal(terminal, tmp_path):
    typed, piped = tmp_path / "typed", tmp_path / "piped"
    typed.mkdir()
    piped.mkdir()
    t = terminal(cwd=typed, env=UTF8, encoding="utf-8")
    to_name_question(t)
    # é and ü are in code page 437 (82, 81), the euro sign is not; an edit
    # redraws the line in the terminal's codeset.
    t.send("cafü€é\x1b[D\x7f\x1b[F".encode())
    t.wait_for(NAME_Q + "café")
    t.settle()
    assert t.row(1).rstrip() == NAME_Q + "café"
    t.send("\r")
    t.wait_for(PATH_Q)
    t.send("C:\\MAIL\\CAFÉ\r".encode())
    t.wait_for(MENU_PROMPT)
    t.enter("0")
    assert t.wait_exit() == 0
    entry = (b"Echo PROCESSING ----- CAF\x82\r\n"
             b"if exist C:\\MAIL\\CAF\x90\\2.MSG SLMAIL I CAF\x82 -GC:\\MAIL\\CAF\x90\r\n"
             b"cls\r\n")
    assert (typed / "SLIMPORT.BAT").read_bytes() == b"@echo off\r\n" + entry
    # Piped answers are the file's bytes as they come.
    run = harness.run_piped(b"\n1\n1\n0\ncaf\x82\nC:\\MAIL\\CAF\x90\n0\n", cwd=piped, env=UTF8)
    assert run.returncode == 0
    assert (piped / "SLIMPORT.BAT").read_bytes() == (typed / "SLIMPORT.BAT").read_bytes()


def test_enter_inside_a_wrapped_answer(terminal, tmp_path):
    t = terminal()
    to_name_question(t)
    name = "n" * 30 + "e" * 30  # from column 58 of row 1 to column 37 of row 2
    t.send(name + "\x1b[H\x1b[C\r")  # Enter with the cursor on row 1
    t.wait_for(PATH_Q)
    assert t.row(1) == NAME_Q + name[:80 - len(NAME_Q)]
    assert t.row(2).rstrip() == name[80 - len(NAME_Q):]
    t.expect_line(1, 3, 9, PATH_Q.rstrip())
    t.enter("P")
    t.wait_for(MENU_PROMPT)
    t.enter("0")
    assert t.wait_exit() == 0
    assert (tmp_path / "SLIMPORT.BAT").read_bytes().count(name.upper().encode()) == 2


def test_cr_lf_is_one_enter(terminal, tmp_path):
    t = terminal()
    t.wait_for("Please press Enter to continue...")
    t.send("\r\n1\r\n1\r\n0\r\ngames\r\nC:\\MAIL\\GAMES\r\n")
    t.wait_for(MENU_PROMPT)
    t.send("0\r\n")
    assert t.wait_exit() == 0
    assert (tmp_path / "SLIMPORT.BAT").read_bytes() == (
        b"@echo off\r\nEcho PROCESSING ----- GAMES\r\n"
        b"if exist C:\\MAIL\\GAMES\\2.MSG SLMAIL I GAMES -GC:\\MAIL\\GAMES\r\ncls\r\n")


@pytest.mark.parametrize("how,code,cursor", [
    ("ctrl-c in a typed name", 128 + signal.SIGINT, (1, 2)),
    ("ctrl-c at the title", 128 + signal.SIGINT, (1, 15)),  # the line was ended
    ("sigterm at a question", 128 + signal.SIGTERM, (1, 2)),
    ("run-time error", 5, (1, 3)),
])
def test_every_end_leaves_a_fresh_line_in_the_default_colour(terminal, tmp_path, how,
                                                             code, cursor):
    t = terminal()
    t.wait_for("Please press Enter to continue...")
    if how == "run-time error":
        (tmp_path / "SLIMPORT.BAT").mkdir()
        t.send("\r1\r1\r0\rgames\rP\r")
    elif how != "ctrl-c at the title":
        to_name_question(t)
        t.send("half typed")
        t.wait_for(NAME_Q + "half typed")
    if how.startswith("ctrl-c"):
        t.interrupt()
    elif how.startswith("sigterm"):
        t.signal(signal.SIGTERM)
    assert t.wait_exit(timeout=3) == code
    assert t.cursor() == cursor
    assert t.cursor_color() is None
    if how == "ctrl-c in a typed name":
        assert t.row(1).rstrip() == NAME_Q + "half typed"  # the texts stay


def test_end_of_input_in_a_dialog_closes_beneath_the_menu(terminal):
    t = terminal()
    to_menu(t)
    t.enter("3")  # the combined dialog: its selection question is on row 15
    t.wait_for("How many echos")
    t.enter("1")
    t.wait_for(OPTIONS_PROMPT)
    t.send("\x04")
    assert t.wait_exit() == 0
    for line in MENU[:-1]:
        t.expect_line(*line)
    t.expect_line(22, 15, 12, "Thank you for using TORVEX!")
    assert t.row(15).rstrip() == " " * 21 + "Thank you for using TORVEX!"
