// A subboard's message base: its header file (.HDR) and the lookup of a
// message header by number through the file's key-0 hash chains.
#pragma once

#include <cstdint>

#include "bbs/sharedfile/sharedfile.h"
#include "bbs/subboards/subboards.h"
#include "platform/pstring.h"

namespace torvex {

class Heap;

constexpr int kMessageHeaderBuffer = 256;

// One header record, read into the caller's 256-byte buffer.
struct MessageHeader {
  uint8_t raw[kMessageHeaderBuffer] = {};
  uint8_t Status() const { return raw[0]; }
  int32_t MsgNumber() const { return GetInt32LE(raw + 1); }
  int32_t MsgNumberLink() const { return GetInt32LE(raw + 9); }
  uint16_t ExportMark() const { return GetWordLE(raw + 234); }
  void SetMsgNumber(int32_t v) {
    for (int i = 0; i < 4; ++i) raw[1 + i] = static_cast<uint8_t>(v >> (8 * i));
  }
};

struct MessageBase {
  SharedFile HdrFile;
  PString BaseName;
  SubboardHeader BoardHeader;
};

// Start-up: InitShared on CurrentBase's file, exit handler chained; no
// position cache yet.
void MessageBaseStartup(Heap& heap);

MessageBase& CurrentBase();
bool OpenMessageBase(const PString& name, MessageBase& base);
void CloseMessageBase(MessageBase& base);
// The record number of the header of message `number` in CurrentBase, or 0.
int32_t FindMessageHeader(MessageHeader& buf, int32_t number);

}  // namespace torvex
