"""The Debian package: built with cpack from a fresh build of the sources,
unpacked with dpkg -x into a temporary root, and the unpacked program and
manual page used from there.
"""
import gzip
import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_LIMIT = 900  # seconds for configure + build + cpack
RUN_LIMIT = 30


def run(cmd, **kw):
    kw.setdefault("timeout", BUILD_LIMIT)
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    assert done.returncode == 0, (
        f"{' '.join(map(str, cmd))} failed ({done.returncode}):\n"
        + done.stdout.decode(errors="replace")[-3000:])
    return done.stdout.decode(errors="replace")


@pytest.fixture(scope="module")
def fresh_build(tmp_path_factory):
    """A build directory of the sources, configured and built as an operator
    would before installing."""
    for program in ("cmake", "cpack", "dpkg-deb"):
        if shutil.which(program) is None:
            pytest.skip(f"{program} is not installed")
    build = tmp_path_factory.mktemp("package") / "build"
    run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
         "-DTORVEX_TESTS=OFF"])
    run(["cmake", "--build", build, "-j4"])
    return build


@pytest.fixture(scope="module")
def package(fresh_build):
    """(path of the .deb, root it was unpacked into)."""
    base = fresh_build.parent
    out, root = base / "out", base / "root"
    run(["cpack", "-G", "DEB", "-B", out], cwd=fresh_build)
    debs = sorted(out.glob("*.deb"))
    assert len(debs) == 1, debs
    run(["dpkg-deb", "-x", debs[0], root])
    return debs[0], root


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], stdout=subprocess.PIPE,
                          check=True, timeout=RUN_LIMIT).stdout.decode().strip()


DOC = "usr/share/doc/torvex"
UNITS = "usr/lib/systemd/system"
SERVICE, TIMER = "torvex-export@.service", "torvex-export@.timer"


def test_package_holds_program_manual_page_and_documentation(package):
    deb, root = package
    assert field(deb, "Package") == "torvex"
    assert re.fullmatch(r"2\.5(\.\d+)*", field(deb, "Version"))
    assert field(deb, "Maintainer")
    assert field(deb, "Description").startswith("SLMAIL batch-file writer")
    files = sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())
    assert files == ["usr/bin/torvex", f"{UNITS}/{SERVICE}", f"{UNITS}/{TIMER}",
                     f"{DOC}/README.md.gz", f"{DOC}/changelog.gz", f"{DOC}/copyright",
                     "usr/share/man/man1/torvex.1.gz"]
    assert os.access(root / "usr/bin/torvex", os.X_OK)
    # The documents as they stand in the sources.
    doc = root / DOC
    assert gzip.decompress((doc / "README.md.gz").read_bytes()) == (ROOT / "README.md").read_bytes()
    assert gzip.decompress((doc / "changelog.gz").read_bytes()) == (
        ROOT / "docs" / "changelog").read_bytes()
    assert (doc / "copyright").read_bytes() == (ROOT / "docs" / "copyright").read_bytes()
    assert (root / UNITS / TIMER).read_bytes() == (ROOT / "dist/systemd" / TIMER).read_bytes()
    # The service starts the program where the package puts it.
    service = (root / UNITS / SERVICE).read_text()
    assert not re.search(r"@[A-Z_]+@", service), "a placeholder left unconfigured"
    assert re.search(r"^ExecStart=/usr/bin/torvex EXPORT \$TORVEX_OPTIONS$", service, re.M)
    # The changelog's newest entry is of the package's version.
    first = gzip.decompress((doc / "changelog.gz").read_bytes()).decode().splitlines()[0]
    assert first.startswith(f"torvex ({field(deb, 'Version')}) "), first


def test_lintian_finds_no_error_or_warning(package):
    deb, _ = package
    if shutil.which("lintian") is None:
        pytest.skip("lintian is not installed")
    done = subprocess.run(["lintian", "--fail-on", "error,warning", deb],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    report = [line for line in done.stdout.decode(errors="replace").splitlines()
              if re.match(r"[EW]: ", line)]
    assert done.returncode == 0 and report == [], "\n".join(report)


def test_package_depends_on_the_libraries_the_program_needs(package):
    deb, root = package
    depends = [d.split()[0] for d in field(deb, "Depends").split(",") if d.strip()]
    elf = subprocess.run(["readelf", "-d", root / "usr/bin/torvex"],
                         stdout=subprocess.PIPE, check=True, timeout=RUN_LIMIT).stdout.decode()
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", elf)
    owners = {"libc.so.6": "libc6", "libm.so.6": "libc6", "ld-linux-x86-64.so.2": "libc6",
              "libstdc++.so.6": "libstdc++6", "libgcc_s.so.1": "libgcc-s1"}
    for lib in needed:
        assert lib in owners, f"unexpected library {lib}"
        assert owners[lib] in depends, f"{lib} needs {owners[lib]}; Depends: {depends}"


def test_unpacked_program_runs_export_without_echoes_lst(package, tmp_path):
    _, root = package
    work = tmp_path / "bbs"
    work.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("TORVEX_")}
    env.update(TERM="dumb", HOME=str(tmp_path))
    env.pop("VUVUV", None)
    done = subprocess.run([root / "usr/bin/torvex", "EXPORT"], cwd=work, env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=RUN_LIMIT)
    assert done.returncode == 66, done.stderr
    assert done.stdout == b"Your ECHOES.LST file could not be found!\n"
    assert done.stderr.startswith(b"torvex: cannot open ECHOES.LST (")
    assert (work / "FSTEXPRT.BAT").read_bytes() == b"@echo off\r\ncls\r\n"


def test_manual_page_renders_without_warnings(package):
    _, root = package
    page = gzip.decompress((root / "usr/share/man/man1/torvex.1.gz").read_bytes())
    # The page of the sources, with the build's version in its title line.
    version = field(package[0], "Version")
    assert page == (ROOT / "docs" / "torvex.1").read_bytes().replace(
        b"@PROJECT_VERSION@", version.encode())
    assert re.search(rb'^\.TH TORVEX 1 "[^"]+" "torvex ' + re.escape(version.encode()) + b'"',
                     page, re.M)
    gz = root / "usr/share/man/man1/torvex.1.gz"
    renderers = []
    if shutil.which("man"):
        renderers.append((["man", "--warnings=all", "-l", gz], None))
    if shutil.which("groff"):
        renderers.append((["groff", "-man", "-ww", "-Tutf8"], page))
    if not renderers:
        pytest.skip("neither man nor groff is installed")
    for cmd, source in renderers:
        done = subprocess.run(cmd, input=source, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8",
                                       MANPAGER="cat", PAGER="cat"),
                              timeout=RUN_LIMIT)
        assert done.returncode == 0 and done.stderr == b"", (
            cmd[0] + ": " + done.stderr.decode(errors="replace"))
        text = re.sub(r".\x08", "", done.stdout.decode(errors="replace"))
        for section in ("NAME", "SYNOPSIS", "FILES", "ENVIRONMENT", "EXIT STATUS",
                        "EXAMPLES"):
            assert re.search(rf"^{section}$", text, re.M), (cmd[0], section)
        assert "torvex EXPORT" in text, cmd[0]


def test_licence_is_mit_in_both_files_and_machine_readable(package):
    """docs/copyright is in Debian's machine-readable format, says MIT for
    every file, and its licence text is LICENSE's."""
    _, root = package
    text = (root / DOC / "copyright").read_text()
    paragraphs = [p for p in text.split("\n\n") if p.strip()]
    fields = [dict(re.findall(r"^(\S[^:]*): ?(.*)$", p, re.M)) for p in paragraphs]
    assert fields[0]["Format"] == (
        "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
    files = [f for f in fields if "Files" in f]
    assert files and all(f["License"] == "MIT" and f["Copyright"] for f in files)
    assert files[0]["Files"] == "*"
    body = next(p for p, f in zip(paragraphs, fields) if "Files" not in f
                and f.get("License") == "MIT").split("\n")[1:]
    words = " ".join(" ".join("" if l.strip() == "." else l.strip() for l in body).split())
    licence = (ROOT / "LICENSE").read_text()
    assert words in " ".join(licence.split())


def unit_instance(bbs):
    return subprocess.run(["systemd-escape", "--path", str(bbs)], stdout=subprocess.PIPE,
                          check=True, timeout=RUN_LIMIT).stdout.decode().strip()


def test_timer_units_of_the_pass_pass_systemd_analyze(package, tmp_path):
    """The packaged template units, instantiated for a BBS directory as the
    README says, are accepted by systemd-analyze verify without a word, and
    the service's exposure is low (the program it starts is made to be the
    built binary, as verify wants it to exist)."""
    if shutil.which("systemd-analyze") is None or shutil.which("systemd-escape") is None:
        pytest.skip("systemd-analyze is not installed (package systemd)")
    _, root = package
    bbs = tmp_path / "srv" / "dos" / "c" / "SL"
    bbs.mkdir(parents=True)
    instance = unit_instance(bbs)
    units = tmp_path / "units"
    units.mkdir()
    service = (root / UNITS / SERVICE).read_text()
    binary = os.environ.get("TORVEX_BIN", str(ROOT / "build" / "torvex"))
    service = service.replace("ExecStart=/usr/bin/torvex ", f"ExecStart={binary} ")
    (units / f"torvex-export@{instance}.service").write_text(service)
    (units / f"torvex-export@{instance}.timer").write_text((root / UNITS / TIMER).read_text())
    done = subprocess.run(["systemd-analyze", "verify", "--man=no",
                           f"./torvex-export@{instance}.service",
                           f"./torvex-export@{instance}.timer"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=RUN_LIMIT,
                          cwd=units)
    out = done.stdout.decode(errors="replace")
    assert done.returncode == 0 and out.strip() == "", out
    # As shipped (no User= yet: root without any capability) and with the
    # README's drop-in that names the BBS's user.
    for name, extra in (("shipped", ""), ("with-user", "\n[Service]\nUser=bbs\n")):
        d = tmp_path / name
        d.mkdir()
        (d / f"torvex-export@{instance}.service").write_text(service + extra)
        done = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                               f"./torvex-export@{instance}.service"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=RUN_LIMIT, cwd=d)
        out = done.stdout.decode(errors="replace")
        level = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", out)
        assert level, out
        assert float(level.group(1)) <= 3.0, (name, out)


def filter_groups():
    """systemd's system-call groups: {"@name": [members, with nested @groups]}."""
    out = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"],
                         stdout=subprocess.PIPE, check=True, timeout=RUN_LIMIT).stdout.decode()
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def allowed_calls(unit_text, groups):
    """The system calls the unit's SystemCallFilter= lines let through, taken
    in order as systemd takes them (the first is an allow list here)."""
    def expand(name):
        if not name.startswith("@"):
            return {name}
        return set().union(*(expand(m) for m in groups[name]))
    allowed = None
    for value in re.findall(r"^SystemCallFilter=(.*)$", unit_text, re.M):
        deny = value.startswith("~")
        names = set().union(*(expand(n) for n in value.lstrip("~").split()))
        if allowed is None:
            assert not deny, "the first filter line is expected to be an allow list"
            allowed = names
        elif deny:
            allowed -= names
        else:
            allowed |= names
    return allowed


def test_the_pass_needs_no_system_call_the_service_filters_out(tmp_path):
    """Every system call of real passes (the index rebuilt and saved, the
    pass's memory written and then used, mail copied, a header fetched ahead,
    a dry run) is one the service's filter lets through: a call it filtered
    would fail with EPERM under systemd only."""
    for program in ("strace", "systemd-analyze"):
        if shutil.which(program) is None:
            pytest.skip(f"{program} is not installed")
    tools = pathlib.Path(os.environ.get("TORVEX_TOOLS", ROOT / "build"))
    if not (tools / "mkbbs").is_file():
        pytest.skip(f"mkbbs not built in {tools} (set TORVEX_TOOLS)")
    binary = os.environ.get("TORVEX_BIN", str(ROOT / "build" / "torvex"))
    tree = tmp_path / "bbs"
    boards = "".join(f"board E{i}\nmsgs 1 20 mark={i % 2}\necho E{i}\n"
                     f"entry E{i} C:\\MAIL\\E{i}\n" for i in range(12))
    subprocess.run([tools / "mkbbs", tree], input=(boards + "echo NOSUCH\n").encode(),
                   check=True, timeout=RUN_LIMIT)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "TERM": "dumb"}
    used = set()
    for args in (["EXPORT", "-v"], ["EXPORT"], ["EXPORT", "-n"], ["EXPORT", "--full"]):
        trace = tmp_path / "trace"
        done = subprocess.run(["strace", "-f", "-qq", "-c", "-U", "name", "-o", trace, binary]
                              + args, cwd=tree, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              timeout=RUN_LIMIT)
        # 0, or 65 where a line left out (NOSUCH) makes the pass fail.
        assert done.returncode in (0, 65), done.stderr
        lines = trace.read_text().splitlines()
        used |= {l.strip() for l in lines if re.fullmatch(r"\s*[a-z_0-9]+\s*", l)} - {"syscall", "total"}
    assert "openat" in used and "rename" in used, used
    unit = (ROOT / "dist" / "systemd" / "torvex-export@.service.in").read_text()
    allowed = allowed_calls(unit, filter_groups())
    assert sorted(used - allowed) == []


def test_uninstall_removes_what_the_install_put_there_and_no_package_file(fresh_build, tmp_path):
    """`cmake --install` into a prefix, a package made in the same build
    directory afterwards (cpack rewrites CMake's install_manifest.txt with
    the package's /usr paths), then the uninstall target: every installed
    file under the prefix is gone, and nothing under /usr was looked at."""
    prefix = tmp_path / "local"
    run(["cmake", "--install", fresh_build, "--prefix", prefix])
    installed = sorted(p for p in prefix.rglob("*") if p.is_file())
    assert prefix / "bin/torvex" in installed
    unit = (prefix / "lib/systemd/system" / SERVICE).read_text()
    assert re.search(rf"^ExecStart={re.escape(str(prefix))}/bin/torvex EXPORT ", unit, re.M)
    run(["cpack", "-G", "DEB", "-B", tmp_path / "out"], cwd=fresh_build)
    manifest = (fresh_build / "install_manifest.txt").read_text()
    assert "/usr/bin/torvex" in manifest.split()  # the trap the uninstall avoids
    out = run(["cmake", "--build", fresh_build, "--target", "uninstall"])
    assert [p for p in prefix.rglob("*") if p.is_file()] == []
    removed = re.findall(r"Removed: (\S+)", out)
    assert sorted(map(pathlib.Path, removed)) == installed
    assert not (fresh_build / "torvex_installed.txt").exists()
    # Nothing left to do a second time.
    assert "Removed:" not in run(["cmake", "--build", fresh_build, "--target", "uninstall"])


def test_uninstall_keeps_a_listed_file_that_a_package_owns(tmp_path):
    """A file that the install put in place and a Debian package has taken
    over since (the .deb installed over a source install into /usr) stays,
    and stays listed; the others go. dpkg-query is a stand-in that owns one
    file."""
    mine, owned = tmp_path / "mine", tmp_path / "owned"
    mine.write_text("x")
    owned.write_text("x")
    manifest = tmp_path / "torvex_installed.txt"
    manifest.write_text(f"{mine}\n{owned}\n{tmp_path / 'gone already'}\n")
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "dpkg-query").write_text(
        f'#!/bin/sh\n[ "$2" = "{owned}" ] && echo "torvex: $2" && exit 0\nexit 1\n')
    (fake / "dpkg-query").chmod(0o755)
    out = run(["cmake", f"-DMANIFEST={manifest}", "-P", ROOT / "cmake" / "uninstall.cmake"],
              env=dict(os.environ, PATH=f"{fake}:{os.environ['PATH']}"))
    assert not mine.exists() and owned.exists(), out
    assert f"Kept (a package's file: torvex: {owned})" in out
    assert manifest.read_text().split("\n") == [str(owned), ""]
