# Shared set-up of scripts/run, scripts/test and scripts/cross: installs the
# Debian packages the build and the tests need, then configures and builds.
# Sourced, not run: it sets TORVEX_ROOT.

TORVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Other programs may hold the package manager's lock for a while.
TORVEX_APT=(apt-get -o DPkg::Lock::Timeout=600)

torvex_apt_update() {
  "${TORVEX_APT[@]}" update -q >/dev/null || true
}

torvex_install_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}" >&2
    torvex_apt_update
    DEBIAN_FRONTEND=noninteractive "${TORVEX_APT[@]}" install -y -q "${missing[@]}" >/dev/null ||
      { echo "apt-get install failed for: ${missing[*]}" >&2; return 1; }
  else
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
}

# torvex_build DIR [cmake options...]; TORVEX_JOBS jobs (default: one per processor)
torvex_build() {
  local dir=$1
  shift
  cmake -S "$TORVEX_ROOT" -B "$dir" "$@" >/dev/null &&
    cmake --build "$dir" -j "${TORVEX_JOBS:-$(nproc)}" -- --no-print-directory >/dev/null
}

TORVEX_BUILD_PACKAGES=(cmake make g++ libgtest-dev libgmock-dev)
# scripts/tidy and scripts/format (clang-tidy 14 and clang-format 14 on Debian 12).
TORVEX_LINT_PACKAGES=(clang-tidy clang-format)
TORVEX_TEST_PACKAGES=(python3 python3-pytest python3-pyte libbenchmark-dev clang
                      libclang-rt-14-dev dosbox nasm strace lintian systemd logrotate
                      faketime e2fsprogs util-linux mount "${TORVEX_LINT_PACKAGES[@]}")

# The C++ sources that .clang-format covers, relative to TORVEX_ROOT, one a line.
torvex_format_files() {
  (cd "$TORVEX_ROOT" &&
    find src testdata fuzz bench tests/tools -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) |
    LC_ALL=C sort)
}
