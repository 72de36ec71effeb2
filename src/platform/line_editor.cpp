#include "platform/line_editor.h"

#include <string>

#include "platform/answer_parse.h"
#include "platform/code_page.h"

namespace torvex {
namespace {

// Keys as the terminal sends them to the line editor.
constexpr unsigned char kEscape = 0x1B;
constexpr unsigned char kCtrlD = 0x04;  // end of input, on an empty line
constexpr unsigned char kBackspace = 0x08;
constexpr unsigned char kDelete = 0x7F;  // what most terminals' Backspace sends
constexpr unsigned char kCtrlU = 0x15;   // erases the line
constexpr unsigned char kFirstPrintable = 0x20;
// The parameter and intermediate bytes of a control sequence.
constexpr unsigned char kCsiParamFirst = 0x20;
constexpr unsigned char kCsiParamLast = 0x3F;
// UTF-8: a continuation byte is 10xxxxxx; a character of more than one byte
// starts with C2h to F4h, followed by one byte, by two from E0h, by three
// from F0h.
constexpr unsigned char kUtf8ContinuationMask = 0xC0;
constexpr unsigned char kUtf8Continuation = 0x80;
constexpr unsigned char kUtf8LeadFirst = 0xC2;
constexpr unsigned char kUtf8LeadLast = 0xF4;
constexpr unsigned char kUtf8ThreeFollow = 0xF0;
constexpr unsigned char kUtf8TwoFollow = 0xE0;

}  // namespace

std::string LineEditor::Begin() {
  line_.clear();
  cursor_ = 0;
  esc_ = Esc::kNone;
  params_.clear();
  typedLeft_ = 0;
  return "\x1b"
         "7";
}

void LineEditor::Show(std::string_view bytes, std::string* echo) const {
  if (codePage_ != nullptr) {
    codePage_->Show(bytes, echo);
  } else {
    echo->append(bytes);
  }
}

void LineEditor::Redraw(size_t oldLength, std::string* echo) {
  // Back to where the line began, the whole line again, blanks over what an
  // edit removed, then once more up to the cursor to leave it there: only
  // text is written, so the terminal itself wraps long lines. The position
  // is saved again after each restore, for terminals whose restore uses the
  // saved position up. Every byte of the line takes one column.
  *echo +=
      "\x1b"
      "8"
      "\x1b"
      "7";
  Show(line_, echo);
  if (oldLength > line_.size()) echo->append(oldLength - line_.size(), ' ');
  *echo +=
      "\x1b"
      "8"
      "\x1b"
      "7";
  Show(std::string_view(line_).substr(0, cursor_), echo);
}

void LineEditor::Insert(char byte, std::string_view shown, std::string* echo) {
  if (line_.size() >= kMaxAnswerLine) return;
  size_t old = line_.size();
  line_.insert(cursor_++, 1, byte);
  if (cursor_ == line_.size()) {
    *echo += shown;
  } else {
    Redraw(old, echo);
  }
}

void LineEditor::Sequence(char final, std::string* echo) {
  size_t old = line_.size();
  switch (final) {
    case 'D':
      if (cursor_ > 0) --cursor_;
      break;
    case 'C':
      if (cursor_ < line_.size()) ++cursor_;
      break;
    case 'H':
      cursor_ = 0;
      break;
    case 'F':
      cursor_ = line_.size();
      break;
    case '~':
      if (params_ == "3") {
        if (cursor_ < line_.size()) line_.erase(cursor_, 1);
      } else if (params_ == "1" || params_ == "7") {
        cursor_ = 0;
      } else if (params_ == "4" || params_ == "8") {
        cursor_ = line_.size();
      } else {
        return;
      }
      break;
    default:
      return;  // arrows up and down, function keys: nothing to do
  }
  Redraw(old, echo);
}

LineEditor::Result LineEditor::Feed(unsigned char c, std::string* echo) {
  const bool afterCr = afterCr_;
  afterCr_ = false;
  if (FeedCharacterPart(c, echo) || FeedSequencePart(c, echo))
    return Result::kMore;
  return FeedKey(c, afterCr, echo);
}

bool LineEditor::FeedCharacterPart(unsigned char c, std::string* echo) {
  if (typedLeft_ == 0) return false;
  if ((c & kUtf8ContinuationMask) != kUtf8Continuation) {
    typedLeft_ = 0;  // a broken character is dropped; this byte is a key
    return false;
  }
  typed_ += static_cast<char>(c);
  if (--typedLeft_ == 0) {
    int b = codePage_->KeyByte(typed_);
    if (b >= 0) Insert(static_cast<char>(b), typed_, echo);
  }
  return true;
}

bool LineEditor::FeedSequencePart(unsigned char c, std::string* echo) {
  switch (esc_) {
    case Esc::kEsc:
      if (c == '[') {
        esc_ = Esc::kCsi;
        params_.clear();
        return true;
      }
      if (c == 'O') {
        esc_ = Esc::kSs3;
        params_.clear();
        return true;
      }
      esc_ = Esc::kNone;  // a lone Escape: the key after it counts as typed
      return false;
    case Esc::kCsi:
      if (c >= kCsiParamFirst && c <= kCsiParamLast) {
        params_ += static_cast<char>(c);
        return true;
      }
      esc_ = Esc::kNone;
      Sequence(static_cast<char>(c), echo);
      return true;
    case Esc::kSs3:
      esc_ = Esc::kNone;
      Sequence(static_cast<char>(c), echo);
      return true;
    case Esc::kNone:
      break;
  }
  return false;
}

LineEditor::Result LineEditor::FeedKey(unsigned char c, bool afterCr,
                                       std::string* echo) {
  size_t old = line_.size();
  if (c == kEscape) {
    esc_ = Esc::kEsc;
  } else if (c == '\n' && afterCr) {
    // The LF of a CR LF: the Enter is over already.
  } else if (c == '\r' || c == '\n') {
    afterCr_ = c == '\r';
    // The line end goes after the whole answer, not into a wrapped part.
    Show(std::string_view(line_).substr(cursor_), echo);
    cursor_ = line_.size();
    return Result::kDone;
  } else if (c == kCtrlD) {
    if (line_.empty()) return Result::kEndOfInput;
  } else if (c == kDelete || c == kBackspace) {
    if (cursor_ > 0) {
      line_.erase(--cursor_, 1);
      Redraw(old, echo);
    }
  } else if (c == kCtrlU) {
    line_.clear();
    cursor_ = 0;
    Redraw(old, echo);
  } else if (c >= kFirstPrintable && c < kDelete) {
    char byte = static_cast<char>(c);
    Insert(byte, std::string_view(&byte, 1), echo);
  } else if (c >= kUtf8LeadFirst && c <= kUtf8LeadLast &&
             codePage_ != nullptr && codePage_->Utf8Keys()) {
    // The first byte of a UTF-8 character says how many follow.
    typed_.assign(1, static_cast<char>(c));
    typedLeft_ = c >= kUtf8ThreeFollow ? 3 : c >= kUtf8TwoFollow ? 2 : 1;
  }
  return Result::kMore;
}

}  // namespace torvex
