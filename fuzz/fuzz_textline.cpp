// The program's text files: ECHOES.LST and SLEXPORT.BAT read line by line,
// read again from the start, and a batch file opened for appending (cut at
// an end-of-file mark in its last 128 bytes) with one line added.
//
// Input: the file's bytes.
//
// A read or write of a plain file in the work directory does not fail, so
// nothing here ends the program and the target runs in-process. Checked
// against a plain reference: the text before the first character 26 is split
// at LF, one CR before the LF is dropped, every line is cut to 255; a second
// pass gives the same lines; the search for the lines that hold a name
// finds those the reference holds; appending leaves the file as the text
// before the mark followed by the new line.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/textreader.h"
#include "app/textwriter.h"
#include "harness.h"
#include "platform/environment.h"
#include "platform/linux_files.h"

using namespace torvex;
using namespace torvex::fuzz;

namespace {

std::vector<std::string> ReferenceLines(std::string_view t) {
  size_t mark = t.find('\x1a');
  if (mark != std::string_view::npos) t = t.substr(0, mark);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < t.size()) {
    size_t end = t.find('\n', start);
    std::string line;
    if (end == std::string_view::npos) {
      line = std::string(t.substr(start));
      start = t.size();
    } else {
      line = std::string(t.substr(start, end - start));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      start = end + 1;
    }
    if (line.size() > kMaxTextLine) line.resize(kMaxTextLine);
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> ReadAll(TextReader& f) {
  std::vector<std::string> got;
  PString line;
  size_t guard = 0;
  while (!TextEof(f, "fuzz")) {
    Check(ReadTextLine(f, line, "fuzz"), "a line was refused before the end");
    got.push_back(line.Str());
    Check(++guard <= (1u << 20), "reading does not come to an end");
  }
  Check(!ReadTextLine(f, line, "fuzz") && line.Empty(), "a line after the end");
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MapEnvironment env;
  static LinuxFileService files(env);
  const std::string text(reinterpret_cast<const char*>(data), size);
  ClearWorkDir();
  PutFile("ECHOES.LST", text);
  // The work directory is not the current one here: a full path (a DOS path
  // may use / as its separator).
  static const std::string name = WorkPath("ECHOES.LST");

  const std::vector<std::string> want = ReferenceLines(text);
  TextReader f;
  Check(OpenTextForReading(files, name, f) == 0, "ECHOES.LST did not open");
  Check(ReadAll(f) == want, "the lines differ from the reference");
  RewindText(f);
  Check(ReadAll(f) == want, "a second pass gives other lines");

  // The search for the lines that hold a name, as the export entry makes
  // it: each line found and the line after it. Names from the input (any
  // bytes, an end of line or a mark among them) and a plain one.
  std::vector<std::string> needles = {"A"};
  if (size > 0) needles.push_back(text.substr(size / 2, 1 + size % 3));
  for (const std::string& needle : needles) {
    std::vector<std::string> expectFound, gotFound;
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i].find(needle) == std::string::npos) continue;
      expectFound.push_back(want[i]);
      expectFound.push_back(i + 1 < want.size() ? want[i + 1] : "");
      ++i;
    }
    RewindText(f);
    PString line, next;
    size_t guard = 0;
    while (ReadTextLineHolding(f, needle, line, "fuzz")) {
      ReadTextLine(f, next, "fuzz");
      gotFound.push_back(line.Str());
      gotFound.push_back(next.Str());
      Check(++guard <= (1u << 20), "the search does not come to an end");
    }
    Check(line.Empty(), "a line found after the end");
    Check(gotFound == expectFound, "the search for a name found other lines");
  }
  CloseText(f, "fuzz");

  // Appending: the cut at the first mark among the last 128 bytes.
  size_t windowStart = size > 128 ? size - 128 : 0;
  size_t mark = text.find('\x1a', windowStart);
  std::string expect = text.substr(0, mark == std::string::npos ? size : mark);
  expect += "Echo PROCESSING ----- GAMES\r\n";
  TextWriter a;
  Check(OpenTextForAppend(files, name, "fuzz", a),
        "ECHOES.LST did not open for appending");
  WriteTextLine(a, "Echo PROCESSING ----- GAMES");
  CloseText(a, "fuzz");
  Check(GetFile("ECHOES.LST") == expect, "appending left another file");
  return 0;
}
