// Integer and line answers: the parser of one integer word and of the start
// of a line, and the answer reader that keeps what an input error left of a
// line for the next question.
//
// Input: a flags byte whose bits choose, question by question, between an
// integer question (0) and a line question (1), cycling; then the answer
// lines, separated by LF, as a console hands them over (cut to 126).
//
// Nothing here ends the program, so the target runs in-process. Checked
// against a plain reference (digits accumulated in 64 bits, then the range
// test): every word's value and validity, the kind and rest of every line
// start, and the reader's answers question by question; the reader must
// finish every script.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "harness.h"
#include "platform/answer_parse.h"

using namespace torvex;
using namespace torvex::fuzz;

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::optional<int16_t> ReferenceWord(std::string_view w) {
  size_t i = 0;
  bool neg = false;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) neg = w[i++] == '-';
  if (i < w.size() && w[i] == '$') {
    std::string_view d = w.substr(i + 1);
    if (d.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : d) {
      int x = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (x < 0) return std::nullopt;
      if (v < 0x100000) v = v * 16 + static_cast<uint64_t>(x);
    }
    if (v > 0xFFFF) return std::nullopt;
    if (neg) v = (0x10000 - v) & 0xFFFF;
    return static_cast<int16_t>(static_cast<uint16_t>(v));
  }
  std::string_view d = w.substr(i);
  if (d.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v < 1000000) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  int64_t s = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  if (s < -32768 || s > 32767) return std::nullopt;
  return static_cast<int16_t>(s);
}

class ScriptSource : public LineSource {
 public:
  explicit ScriptSource(std::deque<std::string> lines)
      : lines_(std::move(lines)) {}
  InputStatus NextLine(std::string& line) override {
    if (lines_.empty()) return InputStatus::kEndOfInput;
    line = std::move(lines_.front());
    lines_.pop_front();
    return InputStatus::kOk;
  }

 private:
  std::deque<std::string> lines_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pattern = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::deque<std::string> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(
        text.substr(start, std::min<size_t>(end - start, kMaxAnswerLine)));
    start = end + 1;
  }

  // Every word and every line start against the reference.
  for (const std::string& l : lines) {
    size_t s = 0;
    while (s < l.size() && Blank(l[s])) ++s;
    size_t e = s;
    while (e < l.size() && !Blank(l[e])) ++e;
    IntAnswer a = ParseIntAnswer(l);
    if (s == l.size()) {
      Check(a.kind == IntAnswer::Kind::kBlank,
            "a blank line was taken for an answer");
    } else {
      std::optional<int16_t> want =
          ReferenceWord(std::string_view(l).substr(s, e - s));
      int16_t got = 0;
      bool ok = ParseIntWord(std::string_view(l).substr(s, e - s), &got);
      Check(ok == want.has_value(), "ParseIntWord disagrees on validity");
      if (ok) Check(got == *want, "ParseIntWord gives another value");
      Check(a.kind ==
                (want ? IntAnswer::Kind::kNumber : IntAnswer::Kind::kNotNumber),
            "ParseIntAnswer disagrees on the kind");
      if (want)
        Check(a.value == *want, "ParseIntAnswer gives another value");
      else
        Check(a.rest == e, "the rest does not start after the word");
    }
  }

  // The reader, question by question, against a model of the rule.
  ScriptSource src(lines);
  std::deque<std::string> model = lines;
  std::optional<std::string> pending;
  AnswerReader reader;
  const size_t bound = 2 * (lines.size() + text.size()) + 4;
  for (size_t q = 0;; ++q) {
    Check(q <= bound, "the reader does not finish its script");
    bool lineQuestion = (pattern >> (q % 8)) & 1;
    if (lineQuestion) {
      PString got;
      InputStatus st = reader.ReadLine(src, got);
      std::optional<std::string> want;
      if (pending) {
        want = *pending;
        pending.reset();
      } else if (!model.empty()) {
        want = model.front();
        model.pop_front();
      }
      if (!want) {
        Check(st == InputStatus::kEndOfInput, "a line after the end of input");
        break;
      }
      Check(st == InputStatus::kOk &&
                got.View() == std::string_view(*want).substr(0, 255),
            "ReadLine gives another line");
    } else {
      int16_t got = 0;
      InputStatus st = reader.ReadInt(src, got);
      InputStatus want = InputStatus::kEndOfInput;
      int16_t wantValue = 0;
      for (;;) {
        std::string t;
        if (pending) {
          t = *pending;
          pending.reset();
        } else if (!model.empty()) {
          t = model.front();
          model.pop_front();
        } else {
          break;
        }
        size_t s = 0;
        while (s < t.size() && Blank(t[s])) ++s;
        if (s == t.size()) continue;
        size_t e = s;
        while (e < t.size() && !Blank(t[e])) ++e;
        std::optional<int16_t> v =
            ReferenceWord(std::string_view(t).substr(s, e - s));
        if (v) {
          want = InputStatus::kOk;
          wantValue = *v;
        } else {
          want = InputStatus::kNotInteger;
          pending = t.substr(e);
        }
        break;
      }
      Check(st == want, "ReadInt gives another status");
      Check(got == wantValue, "ReadInt gives another value");
      if (st == InputStatus::kEndOfInput) break;
    }
    Check(reader.HasPending() == pending.has_value(),
          "the reader keeps another rest");
  }
  return 0;
}
