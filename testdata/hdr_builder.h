// Builder of a subboard's message-header file (.HDR): the 12-byte generic
// header, the 128-byte subboard header, the two bucket tables of 1024 record
// numbers and the header records, with their hash chains linked the way the
// BBS keeps them (each chain in descending order of its key). Overrides break
// the file on purpose: wrong chain order, cycles, links past the end,
// records marked 0xFF, unlinked records, buckets pointing anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bbs/layout/hdr_layout.h"
#include "builders.h"

namespace torvex::testdata {

// The header file's layout under the names the tests use.
constexpr size_t kHdrSubboardHeaderPos = hdr_layout::SubboardHeader.offset;
constexpr size_t kHdrKey0TablePos = hdr_layout::Key0Table.offset;
constexpr size_t kHdrKey1TablePos = hdr_layout::Key1Table.offset;
constexpr size_t kHdrTablesEnd = hdr_layout::kTablesEnd;
constexpr int kHdrBuckets = hdr_layout::kBuckets;

// Field offsets inside a header record and inside the subboard header.
constexpr size_t kRecStatus = hdr_layout::Status.offset;
constexpr size_t kRecMsgNumber = hdr_layout::MsgNumber.offset;
constexpr size_t kRecSecondKey = hdr_layout::SecondKey.offset;
constexpr size_t kRecMsgNumberLink = hdr_layout::MsgNumberLink.offset;
constexpr size_t kRecSecondKeyLink = hdr_layout::SecondKeyLink.offset;
constexpr size_t kRecExportMark = hdr_layout::ExportMark.offset;
constexpr size_t kSbhAttr = hdr_layout::HdrAttr.offset;
constexpr size_t kSbhAttrSet = hdr_layout::HdrAttrSet.offset;
constexpr size_t kSbhFirstMessage = hdr_layout::FirstMessage.offset;
constexpr size_t kSbhLastMessage = hdr_layout::LastMessage.offset;

// The bucket of a key: |key| mod 1024, the magnitude taken without overflow.
int HdrBucketOf(int32_t key);

struct HdrRecord {
  int32_t number = 0;
  int32_t secondKey = 0;
  uint8_t status = 0;
  uint16_t exportMark = 0;
  bool chained = true;  // linked into its key-0 chain by Build
};

class HdrBuilder {
 public:
  explicit HdrBuilder(uint16_t recordSize = hdr_layout::kMessageHeaderBuffer,
                      int32_t firstRecordPos = kHdrTablesEnd);

  // The subboard header.
  HdrBuilder& SetAttr(uint16_t attr);
  HdrBuilder& SetAttrSet(std::array<uint8_t, hdr_layout::HdrAttrSet.width> set);
  // FirstMessage and LastMessage. Unless set, Build takes them from the
  // lowest and highest chained number (1 and 0 when there is none).
  HdrBuilder& SetRange(int32_t first, int32_t last);

  // Appends a record as the next record number and returns that number.
  // A chained record takes its place in the descending chain of its bucket
  // when the file is built.
  int32_t AddMessage(int32_t number, uint16_t exportMark = 0,
                     uint8_t status = 0);
  // Appends a record that no chain reaches (a free or deleted slot).
  int32_t AddUnlinked(int32_t number, uint16_t exportMark = 0,
                      uint8_t status = hdr_layout::kStatusSkip);
  HdrRecord& Record(int32_t recNo);  // from 1
  int32_t RecordCount() const { return static_cast<int32_t>(records_.size()); }

  // Breaking the file: these replace what Build computes.
  void OverrideLink(int32_t recNo, int32_t link);
  void OverrideBucket(int bucket, int32_t recNo);
  // Raw bytes at a record's offset, written last. A record number of 0 or
  // below names the place a link of that number reaches, before record 1
  // (inside the bucket tables); bytes before the file's start are dropped.
  void Poke(int32_t recNo, size_t offset, const Bytes& bytes);
  // Bytes appended after the last record (a torn last record, say).
  void AppendTail(const Bytes& bytes) { tail_ = bytes; }

  // The key-0 chain of a bucket as Build links it, first record first
  // (overrides of links and buckets included; stops after RecordCount + 1
  // steps so that a cycle ends).
  std::vector<int32_t> Chain(int bucket) const;

  Bytes Build() const;
  void Write(const std::string& hostPath) const;

  uint16_t recordSize() const { return recordSize_; }
  int32_t firstRecordPos() const { return firstRecordPos_; }

 private:
  void Link(std::vector<int32_t>& buckets0, std::vector<int32_t>& links0,
            std::vector<int32_t>& buckets1, std::vector<int32_t>& links1) const;

  uint16_t recordSize_;
  int32_t firstRecordPos_;
  Bytes subboardHeader_ = Bytes(hdr_layout::SubboardHeader.width, 0);
  bool rangeSet_ = false;
  std::vector<HdrRecord> records_;
  std::map<int32_t, int32_t> linkOverrides_;
  std::map<int, int32_t> bucketOverrides_;
  std::vector<std::pair<int32_t, std::pair<size_t, Bytes>>> pokes_;
  Bytes tail_;
};

}  // namespace torvex::testdata
