/*
 * Makes a uniquely named directory, can make it the current one, and removes it on destruction.
 * ScopedCwd remembers where the process stood, and TempDir's destructor goes back there before it
 * deletes the tree. An empty path means the directory could not be made, and then neither Enter
 * nor the destructor touches the file system.
 */
#include "tempdir.h"

#include <stdlib.h>

#include <cstdint>
#include <system_error>
#include <vector>

namespace torvex::testdata {
namespace fs = std::filesystem;

std::string MakeTempDir(std::string_view who) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/torvex-";
  for (char c : who) {
    // A '/' in a name would point into a subdirectory, so "Suite/Case.1" becomes "Suite_Case.1".
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                 (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    pattern += plain ? c : '_';
  }
  pattern += "-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return "";
  return buf.data();
}

TempDir::TempDir(std::string_view who, Mode mode) : path_(MakeTempDir(who)) {
  if (mode == kEnter) Enter();
}

ScopedCwd::~ScopedCwd() { Leave(); }

void ScopedCwd::Leave() {
  if (before_.empty()) return;
  std::error_code ec;
  fs::current_path(before_, ec);
  before_.clear();
}

void ScopedCwd::Enter(const std::string& dir) {
  std::error_code ec;
  // From H, entering A and then B still leads back to H.
  if (before_.empty()) before_ = fs::current_path(ec);
  fs::current_path(dir, ec);
}

TempDir::~TempDir() {
  if (!made()) return;
  cwd_.Leave();  // before the removal: the test's later files land at home
  std::error_code ec;
  if (fs::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1) && !ec)
    return;
  // A test took the write permission away from a directory inside: given
  // back to the owner, then removed again.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (const auto& e : fs::recursive_directory_iterator(path_, ec))
    if (e.is_directory(ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add,
                      ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view name) const {
  std::string p = path_;
  p += '/';
  p += name;
  return p;
}

}  // namespace torvex::testdata
