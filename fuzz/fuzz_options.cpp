// The command line as the program parses it (ParseCommandLine).
//
// Input: the arguments after the program's name, separated by NUL bytes (at
// most 8 are taken).
//
// Nothing here ends the program. Checked against a plain reading of the
// rules: a run (no help, version or usage error) is asked for only when
// every option before "--" is one of -h -V -v -n (alone or bundled),
// --help, --version, --verbose, --dry-run, --full, and none of them asks
// for help or the version; its switches are the options given, and the
// pass runs exactly when the first word, a to z folded to upper case, is
// EXPORT. A usage error has its line. An argument that is a lone "-" is
// left to the unit tests.
#include <cstdint>
#include <string>
#include <vector>

#include "app/options.h"
#include "harness.h"

using namespace torvex;
using namespace torvex::fuzz;

namespace {

constexpr size_t kMaxArgs = 8;

struct Reading {
  bool valid = true;  // every option is one of the known ones
  bool helpOrVersion = false;
  bool verbose = false, dryRun = false, full = false;
  bool exportWord = false;
};

Reading Read(const std::vector<std::string>& args) {
  Reading r;
  bool words = false, firstWord = true;
  for (const std::string& a : args) {
    if (!words && a == "--") {
      words = true;
    } else if (!words && a.starts_with("--")) {
      if (a == "--help" || a == "--version")
        r.helpOrVersion = true;
      else if (a == "--verbose")
        r.verbose = true;
      else if (a == "--dry-run")
        r.dryRun = true;
      else if (a == "--full")
        r.full = true;
      else
        r.valid = false;
    } else if (!words && a.starts_with("-")) {
      for (char c : a.substr(1)) {
        if (c == 'h' || c == 'V')
          r.helpOrVersion = true;
        else if (c == 'v')
          r.verbose = true;
        else if (c == 'n')
          r.dryRun = true;
        else
          r.valid = false;
      }
    } else if (firstWord) {
      firstWord = false;
      std::string up = a;
      for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      r.exportWord = up == "EXPORT";
    }
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size && args.size() < kMaxArgs; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (args.size() < kMaxArgs && !cur.empty()) args.push_back(cur);
  for (const std::string& a : args)
    if (a == "-") return 0;

  std::vector<const char*> argv = {"torvex"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const CommandLine cl =
      ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data());
  const Reading r = Read(args);

  if (cl.action == CommandAction::kRun) {
    Check(r.valid, "an unknown option was taken for a run");
    Check(!r.helpOrVersion,
          "help or version was asked for, and a run was chosen");
    Check(cl.options.verbose == r.verbose, "verbose is not as the options say");
    Check(cl.options.dryRun == r.dryRun,
          "the dry run is not as the options say");
    Check(cl.options.full == r.full, "--full is not as the options say");
    Check(cl.options.exportMode == r.exportWord,
          "the pass runs, or not, against the first word");
  } else {
    Check(!r.valid || r.helpOrVersion, "a sound command line was refused");
  }
  if (cl.action == CommandAction::kUsageError)
    Check(!cl.error.empty(), "a usage error without its line");
  Check(UsageText().ends_with("\n") && VersionText().ends_with("\n"),
        "the help or version text does not end its line");
  return 0;
}
