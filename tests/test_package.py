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
def package(tmp_path_factory):
    """(path of the .deb, root it was unpacked into)."""
    for program in ("cmake", "cpack", "dpkg-deb"):
        if shutil.which(program) is None:
            pytest.skip(f"{program} is not installed")
    base = tmp_path_factory.mktemp("package")
    build, out, root = base / "build", base / "out", base / "root"
    run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
         "-DTORVEX_TESTS=OFF"])
    run(["cmake", "--build", build, "-j4"])
    run(["cpack", "-G", "DEB", "-B", out], cwd=build)
    debs = sorted(out.glob("*.deb"))
    assert len(debs) == 1, debs
    run(["dpkg-deb", "-x", debs[0], root])
    return debs[0], root


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], stdout=subprocess.PIPE,
                          check=True, timeout=RUN_LIMIT).stdout.decode().strip()


DOC = "usr/share/doc/torvex"


def test_package_holds_program_manual_page_and_documentation(package):
    deb, root = package
    assert field(deb, "Package") == "torvex"
    assert re.fullmatch(r"2\.5(\.\d+)*", field(deb, "Version"))
    assert field(deb, "Maintainer")
    assert field(deb, "Description").startswith("SLMAIL batch-file writer")
    files = sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())
    assert files == ["usr/bin/torvex", f"{DOC}/README.md.gz", f"{DOC}/changelog.gz",
                     f"{DOC}/copyright", f"{DOC}/examples/torvex-export.service",
                     f"{DOC}/examples/torvex-export.timer", "usr/share/man/man1/torvex.1.gz"]
    assert os.access(root / "usr/bin/torvex", os.X_OK)
    # The documents as they stand in the sources.
    doc = root / DOC
    assert gzip.decompress((doc / "README.md.gz").read_bytes()) == (ROOT / "README.md").read_bytes()
    assert gzip.decompress((doc / "changelog.gz").read_bytes()) == (
        ROOT / "docs" / "changelog").read_bytes()
    assert (doc / "copyright").read_bytes() == (ROOT / "docs" / "copyright").read_bytes()
    for unit in ("torvex-export.service", "torvex-export.timer"):
        assert (doc / "examples" / unit).read_bytes() == (
            ROOT / "docs" / "examples" / unit).read_bytes()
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
    assert page == (ROOT / "docs" / "torvex.1").read_bytes()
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


def test_systemd_units_of_the_pass(tmp_path):
    """The example service runs the pass in the BBS directory with the drive
    mapped, the timer every few minutes; systemd-analyze accepts both (with
    the program it starts made to point at the built binary, as verify
    wants it to exist)."""
    examples = ROOT / "docs" / "examples"
    service = (examples / "torvex-export.service").read_text()
    timer = (examples / "torvex-export.timer").read_text()
    assert re.search(r"^ExecStart=/usr/bin/torvex EXPORT$", service, re.M)
    assert re.search(r"^WorkingDirectory=/\S+", service, re.M)
    assert re.search(r"^Environment=TORVEX_DRIVE_C=/\S+", service, re.M)
    assert re.search(r"^Type=oneshot$", service, re.M)
    assert re.search(r"^OnCalendar=\*:0/5$", timer, re.M)
    assert re.search(r"^WantedBy=timers.target$", timer, re.M)
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed (package systemd)")
    binary = os.environ.get("TORVEX_BIN", str(ROOT / "build" / "torvex"))
    (tmp_path / "torvex-export.service").write_text(
        service.replace("/usr/bin/torvex", binary))
    (tmp_path / "torvex-export.timer").write_text(timer)
    done = subprocess.run(["systemd-analyze", "verify", "--man=no",
                           tmp_path / "torvex-export.service", tmp_path / "torvex-export.timer"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=RUN_LIMIT,
                          cwd=tmp_path)
    out = done.stdout.decode(errors="replace")
    assert done.returncode == 0 and out.strip() == "", out
