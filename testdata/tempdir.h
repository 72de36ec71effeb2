// A temporary directory for one test, one benchmark or one fuzz run: made
// under $TMPDIR (or /tmp) with a name that says who made it, entered when
// asked, and left and removed whole by the destructor (directories a test
// made unwritable too), which also runs after a failed assertion.
//
//   td::TempDir dir("TextWriterTest.CreatedOnce");           // stays outside
//   td::TempDir run("PassMemoryTest", td::TempDir::kEnter);  // made the cwd
//   WriteFile(dir.Path("T.BAT"), bytes);
//
// In a GoogleTest fixture td::TestTempDir (test_tempdir.h) takes the
// running test's name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace torvex::testdata {

// Makes a fresh directory $TMPDIR/torvex-WHO-XXXXXX (characters of who
// other than letters, digits, '.', '_' and '-' become '_'); "" when it
// cannot be made.
std::string MakeTempDir(std::string_view who);

// The current directory changed for a while: Enter makes dir the current
// one, and the destructor goes back to the one current before the first
// Enter. A fixture that runs in a tree made elsewhere (BbsTree) holds one,
// declared after the tree so that it leaves before the tree is removed.
class ScopedCwd {
 public:
  ScopedCwd() = default;
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
  void Enter(const std::string& dir);
  // Goes back now (the destructor does it otherwise).
  void Leave();

 private:
  std::filesystem::path before_;  // empty: never entered
};

class TempDir {
 public:
  enum Mode { kStay, kEnter };
  explicit TempDir(std::string_view who, Mode mode = kStay);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The host path, no trailing slash; empty when the directory could not
  // be made (a set-up asserts on made()).
  const std::string& path() const { return path_; }
  bool made() const { return !path_.empty(); }
  // The host path of a name inside it.
  std::string Path(std::string_view name) const;

  // Makes the directory the current one (done by kEnter); the destructor
  // goes back to the directory current before the first call.
  void Enter() {
    if (made()) cwd_.Enter(path_);
  }

 private:
  std::string path_;
  ScopedCwd cwd_;  // left before the directory is removed
};

}  // namespace torvex::testdata
