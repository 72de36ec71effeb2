"""The README as an operator uses it: its table of messages against the
texts the program has, its exit codes against the program's, and its
recipes (the blocks after a `<!-- recipe: NAME -->` line) copied out and run:
the installs and the uninstall from a fresh build, the systemd set-up, the
cron line in cron's bare environment, the logrotate file.

Paths of the recipes that stand for the operator's machine (/srv/dos/c,
/etc, /var/log, the installed program) are moved into a temporary
directory; the commands are run as written otherwise, without `sudo`.
"""
import os
import pathlib
import re
import shlex
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()
LIMIT = 900  # seconds for a recipe that builds
RUN_LIMIT = 60


def section(title):
    m = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## )", README, re.M | re.S)
    assert m, f"README has no section {title}"
    return m.group(1)


def recipe(name):
    m = re.search(rf"^<!-- recipe: {re.escape(name)} -->\n```[a-z]*\n(.*?)^```", README,
                  re.M | re.S)
    assert m, f"README has no recipe {name}"
    return m.group(1)


def table_rows(text):
    rows = [line for line in text.splitlines() if line.startswith("|")]
    return [[c.strip() for c in r.strip("|").split("|")] for r in rows[2:]]


# ---- the program's texts ----------------------------------------------------

def program_literals():
    """Every string literal of the program's sources (tests left out), with
    adjacent literals joined as the compiler joins them."""
    literals = []
    for path in (ROOT / "src").rglob("*"):
        if path.suffix not in (".cpp", ".h") or path.stem.endswith("_test"):
            continue
        code = re.sub(r"//[^\n]*", "", path.read_text(errors="replace"))
        for run in re.findall(r'(?:"(?:[^"\\\n]|\\.)*"\s*)+', code):
            literals.append("".join(re.findall(r'"((?:[^"\\\n]|\\.)*)"', run)))
    return literals


LITERALS = program_literals()
NORMAL = [" ".join(l.split()) for l in LITERALS]


def said_by_program(words):
    """Whether the words can be cut into runs, each within one literal of
    the program (the program builds its lines from pieces)."""
    i = 0
    while i < len(words):
        for j in range(len(words), i, -1):
            run = " ".join(words[i:j])
            if any(run in l for l in NORMAL):
                i = j
                break
        else:
            return False
    return True


def message_texts():
    rows = table_rows(section("Messages"))
    assert len(rows) > 20
    return [t for row in rows for t in re.findall(r"`([^`]+)`", row[0])]


def test_every_message_of_the_table_is_a_text_of_the_program():
    for text in message_texts():
        for piece in re.split(r"<[^>]+>", text):
            words = piece.split()
            assert said_by_program(words), f"README message not in the program: {text!r}"


# The screen texts and reports of the program, as they are fixed.
SCREEN_TEXTS = [
    "Please wait",
    "Processing Conferences",
    "Your ECHOES.LST file could not be found!",
    "Your SLEXPORT.BAT file could not be opened!",
    "Your CONFIG.SL2 file could not be opened!",
    "Your SUBBOARD.SL2 file could not be opened!",
    " is not a valid subboard!",
    " is not in your SLEXPORT.BAT file!",
    "Version mismatch -- Please run CONFIG program",
    "READ",
    "WRITE",
    " Error ",
    "I/O Error Code = ",
    "This error may be due to lack of file handles.",
    "This error usually indicates that a data file is corrupt.",
    "Runtime error ",
]


def test_every_report_of_the_program_has_a_row():
    table = "\n".join(message_texts())
    flat = " ".join(table.split())
    for text in SCREEN_TEXTS:
        assert any(text in l for l in LITERALS), f"the program no longer says {text!r}"
        assert " ".join(text.split()) in flat, f"no row for {text!r}"
    # Every stderr line the program starts with "torvex: ", as far as its
    # first literal goes, and every verb of a failed file operation.
    for l in LITERALS:
        if l.startswith("torvex: ") and len(l) > len("torvex: "):
            assert " ".join(l.split()) in flat, f"no row for {l!r}"
    code = "\n".join(p.read_text() for p in (ROOT / "src").rglob("*.cpp")
                     if not p.stem.endswith("_test"))
    verbs = set(re.findall(r'(?:FailureLine|ScratchStop)\([^;]*?"(cannot [a-z ]+)"', code))
    verbs |= set(re.findall(r'\? "(cannot [a-z ]+)" : "(?:cannot [a-z ]+)"', code))
    verbs |= set(re.findall(r'\? "cannot [a-z ]+" : "(cannot [a-z ]+)"', code))
    assert {"cannot open", "cannot create", "cannot write"} <= verbs, verbs
    for verb in verbs:
        assert f"`{verb}`" in section("Messages") or f"torvex: {verb} " in table, verb


def test_every_exit_code_of_the_program_is_in_the_table():
    listed = {row[0] for row in table_rows(section("Exit codes"))}
    code = "\n".join(p.read_text() for p in (ROOT / "src").rglob("*")
                     if p.suffix in (".cpp", ".h") and not p.stem.endswith("_test"))
    named = set(re.findall(r"constexpr int kExit\w* = (\d+);", code))
    block = re.search(r"namespace exitcode \{(.*?)\}", code, re.S)
    named |= set(re.findall(r"= (\d+);", block.group(1)))
    assert {"64", "66", "75"} <= named, named
    assert named | {"0", "1", "2"} <= listed, listed


def test_the_trailing_blank_rule_is_said_as_the_program_behaves(tmp_path):
    """A name with a trailing blank in ECHOES.LST is no subboard's, as the
    README says, not a subboard without an entry."""
    tree = make_tree(tmp_path / "c" / "SL", "echo GAMES \n")
    env = dict(bare_env(tmp_path), TORVEX_DRIVE_C=str(tmp_path / "c"))
    done = subprocess.run([binary(), "EXPORT"], cwd=tree, env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=RUN_LIMIT)
    assert b"GAMES  is not a valid subboard!" in done.stdout, done.stdout
    assert '"GAMES  is not a valid subboard!"' in section(
        "Editing ECHOES.LST and SLEXPORT.BAT by hand").replace("\n  ", " ")


# ---- the recipes -------------------------------------------------------------

def binary():
    path = pathlib.Path(os.environ.get("TORVEX_BIN", ROOT / "build" / "torvex"))
    if not path.is_file():
        pytest.skip(f"torvex not built at {path} (set TORVEX_BIN)")
    return path.resolve()


def mkbbs():
    path = pathlib.Path(os.environ.get("TORVEX_TOOLS", ROOT / "build")) / "mkbbs"
    if not path.is_file():
        pytest.skip(f"mkbbs not built at {path} (set TORVEX_TOOLS)")
    return path


def bare_env(home):
    return {"PATH": "/usr/bin:/bin", "HOME": str(home), "LOGNAME": "bbs", "SHELL": "/bin/sh"}


# One echo with mail, kept where the README's drive C: puts it: CONFIG.SL2
# gives the data and message paths on drive C:.
BOARDS = r"""config datapath=C:\SL\DATA\
board GAMES path=C:\SL\MSGS\
msgs 1 3 mark=0
entry GAMES C:\MAIL\GAMES
"""


def make_tree(bbs, echoes="echo GAMES\n"):
    """The BBS directory bbs, with drive C: two levels up (bbs is C:\\SL)."""
    bbs.mkdir(parents=True)
    subprocess.run([mkbbs(), bbs], input=(BOARDS + echoes).encode(), check=True,
                   timeout=RUN_LIMIT)
    made = bbs / "C:" / "SL"  # the builder lays the drive paths out below bbs
    for d in ("DATA", "MSGS"):
        shutil.move(made / d, bbs / d)
    shutil.rmtree(bbs / "C:")
    return bbs


def operator_paths(text, tmp):
    """The recipe with the operator's machine moved below tmp."""
    for path in ("/srv/dos/c", "/etc/", "/var/log/"):
        text = text.replace(path, f"{tmp}{path}")
    return text.replace("sudo ", "")


def sh(script, tmp, env, cwd=None, timeout=RUN_LIMIT):
    done = subprocess.run(["/bin/sh", "-ec", script], cwd=cwd or tmp, env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout)
    out = done.stdout.decode(errors="replace")
    assert done.returncode == 0, f"{script}\n{out[-3000:]}"
    return out


def test_cron_line_runs_under_cron_and_keeps_the_exit_code(tmp_path):
    """The crontab of the README, its variables set and its job run by
    /bin/sh in an environment as bare as cron's (env -i): the installed path
    is called, the log gets the time, the output and the exit code, and the
    job's own exit code is the pass's."""
    lines = [l for l in recipe("cron").splitlines() if l.strip() and not l.startswith("#")]
    env_lines = [l for l in lines if re.fullmatch(r"[A-Z_][A-Z_0-9]*=\S*", l)]
    jobs = [l for l in lines if l not in env_lines]
    assert len(jobs) == 1
    fields = jobs[0].split(None, 5)
    assert fields[:5] == ["*/5", "*", "*", "*", "*"]
    # cron ends the command at an unescaped % and passes \% on as %.
    command = fields[5]
    assert not re.search(r"(?<!\\)%", command)
    command = command.replace("\\%", "%")
    program = re.search(r"(\S+/torvex) EXPORT", command)
    assert program and program.group(1) == "/usr/local/bin/torvex", command
    command = operator_paths(command.replace(program.group(1), str(binary())), tmp_path)
    bbs = make_tree(tmp_path / "srv/dos/c/SL")
    (tmp_path / "var/log/torvex").mkdir(parents=True)
    env = bare_env(tmp_path)
    for l in env_lines:
        k, v = operator_paths(l, tmp_path).split("=", 1)
        env[k] = v
    log = tmp_path / "var/log/torvex/torvex.log"

    def job():
        return subprocess.run(["env", "-i"] + [f"{k}={v}" for k, v in env.items()]
                              + ["/bin/sh", "-c", command], cwd=tmp_path,
                              stdin=subprocess.DEVNULL, timeout=RUN_LIMIT).returncode

    assert job() == 0, log.read_text()
    assert (bbs / "FSTEXPRT.BAT").read_bytes().count(b"SLMAIL E GAMES") == 1
    (bbs / "SLEXPORT.BAT").unlink()
    assert job() == 66
    runs = log.read_text().split("exit ")
    assert re.match(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4}\n", runs[0]), runs[0]
    assert "Processing Conferences" in runs[0]
    assert runs[1].startswith("0\n") and "could not be opened" in runs[1]
    assert runs[2] == "66\n"


def test_systemd_recipe_sets_up_an_instance_the_units_run(tmp_path):
    """The set-up commands write the instance's environment file where the
    unit reads it and a drop-in with the user, and enable the timer of the
    instance the unit names; the pass then runs as the service would run it
    (its environment file, its directory, its command line)."""
    if shutil.which("systemd-escape") is None:
        pytest.skip("systemd-escape is not installed (package systemd)")
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "systemctl").write_text(f'#!/bin/sh\necho "$@" >> {tmp_path}/systemctl.calls\n')
    (fake / "systemctl").chmod(0o755)
    bbs = make_tree(tmp_path / "srv/dos/c/SL")
    env = bare_env(tmp_path)
    env["PATH"] = f"{fake}:{env['PATH']}"
    sh(operator_paths(recipe("systemd"), tmp_path), tmp_path, env)

    instance = subprocess.run(["systemd-escape", "--path", str(bbs)], stdout=subprocess.PIPE,
                              check=True, timeout=RUN_LIMIT).stdout.decode().strip()
    calls = (tmp_path / "systemctl.calls").read_text().splitlines()
    assert calls == ["daemon-reload", f"enable --now torvex-export@{instance}.timer"]
    unit = (ROOT / "dist/systemd/torvex-export@.service.in").read_text()
    env_file = re.search(r"^EnvironmentFile=-?(\S+)$", unit, re.M).group(1)
    env_file = pathlib.Path(operator_paths(env_file.replace("%i", instance), tmp_path))
    dropin = tmp_path / f"etc/systemd/system/torvex-export@{instance}.service.d"
    assert re.search(r"^\[Service\]\nUser=\S+$", "".join(
        p.read_text() for p in dropin.glob("*.conf")), re.M)

    # As the service runs the pass: WorkingDirectory=%f, the environment file
    # (which may set TORVEX_OPTIONS), ExecStart with $TORVEX_OPTIONS split.
    assert re.search(r"^WorkingDirectory=%f$", unit, re.M)
    service_env = bare_env(tmp_path)
    for line in env_file.read_text().splitlines():
        k, v = line.split("=", 1)
        service_env[k] = v
    command = re.search(r"^ExecStart=(\S+) (.*)$", unit, re.M).group(2)
    args = [a for word in shlex.split(command)
            for a in (service_env.get("TORVEX_OPTIONS", "").split()
                      if word == "$TORVEX_OPTIONS" else [word])]
    done = subprocess.run([binary()] + args, cwd=bbs, env=service_env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=RUN_LIMIT)
    assert done.returncode == 0, done.stderr
    assert (bbs / "FSTEXPRT.BAT").read_bytes().count(b"SLMAIL E GAMES") == 1


def test_log_directory_and_logrotate_recipes(tmp_path):
    """The log's directory is made for its user, and logrotate takes the
    README's file (as this test's user, in place of the BBS's)."""
    if shutil.which("logrotate") is None:
        pytest.skip("logrotate is not installed")
    user = subprocess.run(["id", "-un"], stdout=subprocess.PIPE, check=True).stdout.decode().strip()
    group = subprocess.run(["id", "-gn"], stdout=subprocess.PIPE, check=True).stdout.decode().strip()

    def mine(text):
        return operator_paths(text, tmp_path).replace(" bbs", f" {user}").replace(
            f"{user} bbs", f"{user} {group}").replace("-g bbs", f"-g {group}")

    sh(mine(recipe("log-directory")), tmp_path, bare_env(tmp_path))
    logdir = tmp_path / "var/log/torvex"
    assert logdir.is_dir() and (logdir.stat().st_mode & 0o777) == 0o750
    log = logdir / "torvex.log"
    log.write_text("exit 0\n")
    conf = tmp_path / "torvex.logrotate"
    conf.write_text(mine(recipe("logrotate")))
    assert str(log) in conf.read_text()
    done = subprocess.run(["logrotate", "-f", "-s", tmp_path / "state", conf],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=RUN_LIMIT)
    assert done.returncode == 0, done.stdout.decode(errors="replace")
    assert (logdir / "torvex.log.1").read_text() == "exit 0\n"
    assert log.exists() and log.stat().st_size == 0  # created anew for the next run


def build_recipe(text, tmp):
    """A build recipe with its build directory and prefix moved below tmp."""
    text = re.sub(r"(-B|--build|--install|cd) (build\S*)", rf"\1 {tmp}/\2", text)
    text = re.sub(r"(--install \S+)", rf"\1 --prefix {tmp}/prefix", text)
    return text.replace("./build", f"{tmp}/build").replace("sudo ", "")


@pytest.fixture
def build_env(tmp_path):
    for program in ("cmake", "cpack"):
        if shutil.which(program) is None:
            pytest.skip(f"{program} is not installed")
    return dict(os.environ, HOME=str(tmp_path))


def test_install_from_the_sources_and_uninstall(tmp_path, build_env):
    sh(build_recipe(recipe("install-source"), tmp_path), tmp_path, build_env, cwd=ROOT,
       timeout=LIMIT)
    prefix = tmp_path / "prefix"
    done = subprocess.run([prefix / "bin/torvex", "--version"], stdout=subprocess.PIPE,
                          timeout=RUN_LIMIT)
    assert done.returncode == 0 and done.stdout.startswith(b"torvex ")
    unit = (prefix / "lib/systemd/system/torvex-export@.service").read_text()
    assert f"ExecStart={prefix}/bin/torvex EXPORT" in unit
    sh(build_recipe(recipe("uninstall-source"), tmp_path), tmp_path, build_env, cwd=ROOT)
    assert [p for p in prefix.rglob("*") if p.is_file()] == []


def test_debian_package_recipe_makes_the_package_it_installs(tmp_path, build_env):
    lines = recipe("install-deb").splitlines()
    install = [l for l in lines if l.startswith("sudo apt install ")]
    assert len(install) == 1
    make = "\n".join(l for l in lines if l not in install)
    sh(build_recipe(make, tmp_path), tmp_path, build_env, cwd=ROOT, timeout=LIMIT)
    pattern = build_recipe(install[0], tmp_path).split()[-1]
    debs = list(pathlib.Path("/").glob(pattern.lstrip("/")))
    assert len(debs) == 1, pattern


def test_quick_start_runs_as_written(tmp_path):
    """The quick start's commands, in a tree laid out where they expect it,
    with the program on PATH and no terminal (the menu then reads the end
    of its input at once)."""
    bbs = make_tree(tmp_path / "srv/dos/c/SL")
    block = re.search(r"^((?:    [^\n]*\n)+)", section("Quick start"), re.M).group(1)
    script = "\n".join(l[4:].split("  #")[0] for l in block.splitlines())
    env = bare_env(tmp_path)
    env["PATH"] = f"{binary().parent}:{env['PATH']}"
    sh(operator_paths(script, tmp_path), tmp_path, env)
    assert (bbs / "FSTEXPRT.BAT").read_bytes().count(b"SLMAIL E GAMES") == 1
