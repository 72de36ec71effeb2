// mkbbs: lays out a BBS tree for the end-to-end tests of the fast-export
// pass; the statements it takes are in kUsage below, which --help prints.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../testdata/bbs_tree.h"

namespace td = torvex::testdata;

namespace {

constexpr const char* kUsage =
    "Usage: mkbbs DIR < DESCRIPTION\n"
    "Lays out a BBS tree in DIR (made when missing) from a text description\n"
    "read on stdin, one statement per line. Blank lines and lines starting\n"
    "with # are skipped.\n"
    "\n"
    "  config [version=N] [datapath=P] [wait=N] [size=N]   CONFIG.SL2 settings\n"
    "  noconfig | nodirectory | index                 no CONFIG.SL2 / no\n"
    "                                                 SUBBOARD.SL2 / a current\n"
    "                                                 SUBBOARD.SQX as well\n"
    "  board NAME [path=P] [recsize=N] [firstpos=N] [range=F:L] [nohdr]\n"
    "  msg N [mark=M] [status=S] [unlinked]           a record of the last board\n"
    "  msgs FIRST LAST [mark=M] [status=S] [unlinked] a run of them\n"
    "  link REC VALUE | bucket B REC                  damage the last board's file\n"
    "  poke REC OFFSET VALUE                          an int32 at a record's offset;\n"
    "                                                 REC 0 and below lie before\n"
    "                                                 record 1, in the tables\n"
    "  echo [TEXT]        a line of ECHOES.LST (the rest of the line, verbatim)\n"
    "  entry NAME MSGPATH [SWITCHES...]               an SLEXPORT.BAT entry\n"
    "  slexport [TEXT]    a raw line of SLEXPORT.BAT\n"
    "  noechoes | noslexport                          leave the file out\n"
    "\n"
    "Exit code 0; 2 with a message on stderr for a line it cannot read, or a\n"
    "bad command line.\n";

// Ends the process at the first bad line, before main reaches tree.Write(). Being noreturn, it
// lets Num and needHdr go without a return value on their failing paths.
[[noreturn]] void Fail(int lineNo, const std::string& why) {
  std::cerr << "mkbbs: line " << lineNo << ": " << why << "\n";
  std::exit(2);
}

// key=value options after the positional words.
struct Words {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;
  // The first of several equal keys wins: "wait=1 wait=2" gives "1". The default covers only a
  // missing key, so "wait=" yields an empty string, which Num then refuses.
  std::string Opt(const std::string& key, const std::string& def = "") const {
    for (const auto& [k, v] : options)
      if (k == key) return v;
    return def;
  }
  // True for a key=value option as well as for a bare word, so one test serves both "size=N" and
  // flags such as "nohdr".
  bool Has(const std::string& key) const {
    for (const auto& [k, v] : options)
      if (k == key) return true;
    for (const auto& p : positional)
      if (p == key) return true;
    return false;
  }
};

// Cuts at white space, with no quoting, so a value cannot hold a space. Only the first '=' of a
// word separates: "path=A=B" gives the key "path" and the value "A=B".
Words Split(const std::string& rest) {
  Words w;
  std::istringstream in(rest);
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos)
      w.positional.push_back(word);
    else
      w.options.emplace_back(word.substr(0, eq), word.substr(eq + 1));
  }
  return w;
}

long long Num(const std::string& s, int lineNo) {
  try {
    size_t used = 0;
    // Base 0 takes the base from the prefix: "0x10" is 16, "010" is 8 and "-3" is -3.
    long long v = std::stoll(s, &used, 0);
    // stoll stops at the first character it cannot use, so "12x" would pass as 12 without this
    // test. The throw lands in the catch below, together with stoll's own errors for empty or too
    // large input.
    if (used != s.size()) throw std::invalid_argument(s);
    return v;
  } catch (...) {
    Fail(lineNo, "not a number: " + s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 &&
      (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  // A leading '-' is refused so that a mistyped option does not become a directory name.
  if (argc != 2 || argv[1][0] == '-') {
    std::cerr << "usage: mkbbs DIR < description (mkbbs --help tells more)\n";
    return 2;
  }
  // The result is not looked at, because the call also fails when DIR is already there, which is
  // allowed. Only the last path component is made.
  mkdir(argv[1], 0755);
  td::BbsTree tree(argv[1]);
  // The header builder of the latest board. It is null before the first board and after a "nohdr"
  // one, so that a record statement there fails instead of changing an earlier board.
  td::HdrBuilder* hdr = nullptr;
  bool anyEcho = false;

  std::string line;
  int lineNo = 0;
  while (std::getline(std::cin, line)) {
    // Skipped lines count too, so the number in an error message is the line's place in the input.
    ++lineNo;
    // Input with CRLF line ends would otherwise leave a '\r' in the text that echo and slexport
    // keep verbatim.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    // Only the one space after the statement word is dropped; echo and slexport use the remainder
    // as it stands, while the other statements read the words Split makes of it.
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    Words w = Split(rest);
    auto num = [&](const std::string& s) { return Num(s, lineNo); };
    auto needHdr = [&]() -> td::HdrBuilder& {
      if (hdr == nullptr)
        Fail(lineNo, cmd + " needs a board with a header file");
      return *hdr;
    };

    if (cmd == "config") {
      // A config line without version= or wait= sets these to 200 and 1 again, even after an
      // earlier config line; datapath and size keep what they had.
      tree.configVersion = static_cast<int16_t>(num(w.Opt("version", "200")));
      tree.dataPath = w.Opt("datapath", tree.dataPath);
      tree.waitMethod = static_cast<uint8_t>(num(w.Opt("wait", "1")));
      if (w.Has("size"))
        tree.configSize = static_cast<size_t>(num(w.Opt("size")));
    } else if (cmd == "noconfig") {
      tree.writeConfig = false;
    } else if (cmd == "nodirectory") {
      tree.writeDirectory = false;
    } else if (cmd == "index") {
      tree.writeIndex = true;
    } else if (cmd == "board") {
      if (w.positional.empty()) Fail(lineNo, "board needs a name");
      const std::string& name = w.positional[0];
      std::string path = w.Opt("path", "MSGS\\");
      if (w.Has("nohdr")) {
        tree.AddBoardWithoutHdr(name, path);
        hdr = nullptr;
        continue;
      }
      auto recSize = static_cast<uint16_t>(num(w.Opt("recsize", "256")));
      // AddBoard is given no first record position, so its builder is replaced by one that has it.
      // Both get the same recSize, and hdr keeps pointing at the replaced object.
      hdr = &tree.AddBoard(name, path, recSize);
      *hdr = td::HdrBuilder(
          recSize, static_cast<int32_t>(num(w.Opt("firstpos", "8332"))));
      std::string range = w.Opt("range");
      if (!range.empty()) {
        size_t colon = range.find(':');
        if (colon == std::string::npos) Fail(lineNo, "range is FIRST:LAST");
        // "range=5:40" gives SetRange(5, 40). Both sides must be present, as Num refuses an empty
        // string.
        hdr->SetRange(static_cast<int32_t>(num(range.substr(0, colon))),
                      static_cast<int32_t>(num(range.substr(colon + 1))));
      }
    } else if (cmd == "msg" || cmd == "msgs") {
      td::HdrBuilder& h = needHdr();
      // The numbers, then the flag words.
      const bool unlinked = w.Has("unlinked");
      // The count must match exactly, so a stray or misspelt word is an error. "msgs 1 5 unlinked"
      // has 2 + 1 words and passes; "msgs unlinked 1 5" has as many but fails, because the flag
      // must come last.
      if (w.positional.size() !=
              (cmd == "msg" ? 1u : 2u) + (unlinked ? 1u : 0u) ||
          (unlinked && w.positional.back() != "unlinked"))
        Fail(lineNo, "bad " + cmd);
      auto mark = static_cast<uint16_t>(num(w.Opt("mark", "0")));
      auto status = static_cast<uint8_t>(num(w.Opt("status", "0")));
      long long first = num(w.positional[0]);
      long long last = cmd == "msg" ? first : num(w.positional[1]);
      // LAST is included, and the whole run shares one mark and status: "msgs 3 5" adds 3, 4 and
      // 5. With FIRST above LAST nothing is added.
      for (long long n = first; n <= last; ++n) {
        if (unlinked)
          h.AddUnlinked(static_cast<int32_t>(n), mark, status);
        else
          h.AddMessage(static_cast<int32_t>(n), mark, status);
      }
    } else if (cmd == "link") {
      if (w.positional.size() != 2) Fail(lineNo, "link REC VALUE");
      needHdr().OverrideLink(static_cast<int32_t>(num(w.positional[0])),
                             static_cast<int32_t>(num(w.positional[1])));
    } else if (cmd == "bucket") {
      if (w.positional.size() != 2) Fail(lineNo, "bucket B REC");
      needHdr().OverrideBucket(static_cast<int>(num(w.positional[0])),
                               static_cast<int32_t>(num(w.positional[1])));
    } else if (cmd == "poke") {
      if (w.positional.size() != 3) Fail(lineNo, "poke REC OFFSET VALUE");
      td::Bytes v(4);
      // Poke takes raw bytes, so the value is first encoded into a buffer of exactly four.
      td::PutInt32(v, 0, static_cast<int32_t>(num(w.positional[2])));
      needHdr().Poke(static_cast<int32_t>(num(w.positional[0])),
                     static_cast<size_t>(num(w.positional[1])), v);
    } else if (cmd == "echo") {
      // The first echo statement swaps the list the tree came with for an empty one; later ones
      // append to it.
      if (!anyEcho) tree.echoes.emplace();
      anyEcho = true;
      tree.echoes->push_back(rest);
    } else if (cmd == "noechoes") {
      tree.echoes.reset();
    } else if (cmd == "entry") {
      if (w.positional.size() < 2)
        Fail(lineNo, "entry NAME MSGPATH [SWITCHES]");
      std::string switches;
      // Each switch is followed by a space, the last one too; with no switches the string stays
      // empty.
      for (size_t i = 2; i < w.positional.size(); ++i)
        switches += w.positional[i] + " ";
      tree.AddExportEntry(w.positional[0], w.positional[1], switches);
    } else if (cmd == "slexport") {
      // Unlike echo, this keeps the lines already in the list and makes a new list only when there
      // is none, as after noslexport.
      if (!tree.slexport) tree.slexport.emplace();
      tree.slexport->push_back(rest);
    } else if (cmd == "noslexport") {
      tree.slexport.reset();
    } else {
      Fail(lineNo, "unknown statement " + cmd);
    }
  }
  // Called once, after the last statement, so settings such as noconfig or index may stand
  // anywhere in the description.
  tree.Write();
  return 0;
}
