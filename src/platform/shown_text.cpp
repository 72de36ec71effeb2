/*
 * Copies text onto the end of the caller's string one byte for one, putting "?" for control bytes.
 */
#include "platform/shown_text.h"

namespace torvex {
namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kC1First = 0x80;
constexpr unsigned char kC1Last = 0x9F;
constexpr char kMask = '?';

}  // namespace

void AppendShownText(std::string_view text, C1Bytes c1, std::string* out) {
  out->reserve(out->size() + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, since with a signed char 90h would compare as negative and be masked as below 20h.
    auto b = static_cast<unsigned char>(text[i]);
    bool lineEnd = (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ||
                   (b == '\n' && i > 0 && text[i - 1] == '\r');
    bool control = b < kFirstPrintable || b == kDelete ||
                   (c1 == C1Bytes::kMasked && b >= kC1First && b <= kC1Last);
    *out += control && !lineEnd ? kMask : text[i];
  }
}

}  // namespace torvex
