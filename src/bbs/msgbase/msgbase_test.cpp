// The message base on real files in a temporary BBS tree: opening a base by
// subboard name, the key-0 chain walk, the position cache, damaged chains,
// odd record sizes.
#include "bbs/msgbase/msgbase.h"
#include "bbs/layout/datafile_layout.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../testdata/bbs_tree.h"
#include "../testdata/hdr_builder.h"
#include "../testdata/module_harness.h"
#include "../testdata/tempdir.h"
#include "../testdata/test_platform.h"
#include "bbs/config/config.h"
#include "bbs/sharedfile/sharedfile.h"
#include "bbs/subboards/subboards.h"
#include "env/env.h"
#include "mem/blockstore.h"
#include "mem/ems.h"
#include "platform/ems_driver.h"
#include "platform/environment.h"
#include "platform/fake_console.h"
#include "platform/fault_files.h"
#include "platform/heap.h"
#include "platform/linux_files.h"
#include "platform/linux_host.h"
#include "platform/runtime.h"

namespace torvex {
namespace {

namespace td = torvex::testdata;
using Op = FaultFileService::Op;

// The fault-injecting service, whose opens may tell of a file shorter than
// it is now (one that has grown since it was opened) or keep no size at all.
class OpenedFiles : public FaultFileService {
 public:
  using FaultFileService::FaultFileService;
  int64_t shortBy = 0;  // -1: no size kept
  bool IdentityAtOpen(FileHandle h, FileIdentity* id) const override {
    if (shortBy < 0 || !FaultFileService::IdentityAtOpen(h, id)) return false;
    id->size -= shortBy;
    return true;
  }
};

class MsgBaseTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (started_) Stop();
  }

  // Lays the tree out, makes it the current directory and starts the
  // modules in the program's order, with the subboard directory open.
  void Start() {
    tree_.Write();
    cwd_.Enter(tree_.root);
    td::StartModulesInTest(test_.Services());
    started_ = true;
    ASSERT_TRUE(OpenConfig());
    ASSERT_TRUE(OpenSubboardDirectory());
  }

  void Stop() {
    td::StopModulesInTest();
    started_ = false;
  }

  bool Open(const std::string& name) { return OpenMessageBase(PString(name)); }

  // Reads of header records (not of buckets) of the open base since the
  // last ResetCounts.
  int RecordReads() const {
    const SharedFile& f = CurrentBase().HdrFile;
    int n = 0;
    for (const auto& t : files_.Transfers())
      if (t.op == Op::kReadAt && t.handle == f.file.handle &&
          t.pos >= f.FirstRecordPos)
        ++n;
    return n;
  }

  // Rewrites a header file in place (same inode), as the BBS does while this
  // program holds it open.
  void Rewrite(const std::string& dosRel, const td::HdrBuilder& hdr) {
    hdr.Write(tree_.Host(dosRel));
  }

  td::BbsTree tree_;
  td::ScopedCwd cwd_;  // the tree's root while a test runs
  bool started_ = false;
  td::TestPlatform<OpenedFiles, LinuxHostServices> test_;
  OpenedFiles& files_ = test_.files;
  Heap& heap_ = test_.heap;
};

// Bucket 30 holds the chain 3102, 2078, 30 (records 3, 2, 1).
td::HdrBuilder& AddBucket30Board(td::BbsTree& t,
                                 const std::string& name = "GAMES") {
  td::HdrBuilder& h = t.AddBoard(name);
  h.AddMessage(30);
  h.AddMessage(2078);
  h.AddMessage(3102);
  return h;
}

// Opening reads the subboard header together with the tables and the first
// records when it can, and the ordinary way when another program holds any
// of them: the same header either way, the scan's answer the same, and
// LastIoError 0. A file that ends inside the tables still has its header.
// Once a base of that layout has been opened, the next opening reads the
// file's own header in the same read, from the start of the file; a lock
// over any of it has the header read alone, with its wait, as before. The
// reads end where the file ended at its open.
TEST_F(MsgBaseTest, OpeningReadsTheHeaderWithTheTablesOrAlone) {
  constexpr uint32_t kFile = 8332 + 4 * 256;
  struct Read {
    int64_t pos;
    uint32_t count;
  };
  struct Case {
    const char* what;
    uint16_t before;  // the record size of a base opened before (0: none)
    int lockAt;       // this region test of the open fails once (0: none;
                      // the lookup's is the first)
    size_t cutAt;     // the file cut to this many bytes (0: whole)
    std::vector<Read> reads;  // of the base's file, in order
  };
  const Case cases[] = {
      {"one read", 0, 0, 0, {{0, 12}, {12, kFile - 12}}},
      {"a lock over the records: alone", 0, 3, 0, {{0, 12}, {12, 128}}},
      {"a file that ends in the tables", 0, 0, 200, {{0, 12}, {12, 188}}},
      {"known layout: one read from the start", 256, 0, 0, {{0, kFile}}},
      {"known layout, a lock: the header alone",
       256,
       2,
       0,
       {{0, 12}, {12, kFile - 12}}},
      {"known layout, a file that ends in the tables",
       256,
       0,
       200,
       {{0, 200}, {12, 188}}},
      // Read for records of 128 bytes (a run of the same bytes); the header
      // says 256, and the copies are made again for that.
      {"another layout before: read again for this one",
       128,
       0,
       0,
       {{0, kFile}, {12, kFile - 12}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tree_.Reset();
    td::HdrBuilder& h = AddBucket30Board(tree_);
    h.AddMessage(3103, 0);
    h.SetAttr(0x1234);
    if (c.before != 0)
      tree_.AddBoard("OTHER", "MSGS\\", c.before).AddMessage(30);
    ASSERT_NO_FATAL_FAILURE(Start());
    if (c.before != 0) {
      ASSERT_TRUE(Open("OTHER"));
      CloseMessageBase();
    }
    td::Bytes bytes = h.Build();
    if (c.cutAt != 0) {
      bytes.resize(c.cutAt);
      td::WriteFile(tree_.Host("MSGS\\GAMES.HDR"), bytes);
    }
    files_.ResetCounts();
    if (c.lockAt != 0)
      files_.Fail(Op::kTestRegion, io::kLockViolation, 1, c.lockAt - 1);
    ASSERT_TRUE(Open("GAMES"));
    EXPECT_EQ(LastIoError(), 0);
    EXPECT_EQ(
        std::memcmp(CurrentBase().BoardHeader.raw, bytes.data() + 12, 128), 0);
    EXPECT_EQ(CurrentBase().HdrFile.RecordSize, 256);
    EXPECT_EQ(CurrentBase().HdrFile.FirstRecordPos, 8332);
    std::vector<std::pair<int64_t, uint32_t>> reads, expected;
    for (const auto& t : files_.Transfers())
      if (t.op == Op::kReadAt && t.handle == CurrentBase().HdrFile.file.handle)
        reads.emplace_back(t.pos, t.count);
    for (const Read& r : c.reads) expected.emplace_back(r.pos, r.count);
    EXPECT_EQ(reads, expected);
    if (c.cutAt == 0) {
      int32_t at = 0;
      EXPECT_TRUE(FindUnexportedMessage(31, 3103, &at));
      EXPECT_EQ(at, 2078);
    }
    files_.HealAll();
    CloseMessageBase();
    Stop();
  }
}

// The opening read (here of a base whose layout is known from the open
// before) asks for what the file held when it was opened. A file
// that has grown since (its tables already point at records past that size)
// has the records past it read one by one: every lookup finds what it finds
// in a file read whole. A file that held less than the subboard header then
// has the header read alone; a service that kept no size has the whole run
// asked for.
TEST_F(MsgBaseTest, OpeningReadIsSizedByWhatTheOpenFound) {
  constexpr uint32_t kFile = 8332 + 4 * 256;
  constexpr uint32_t kBlock = 8332 - 12 + 256 * 1024;  // from 12 to run 1's end
  struct Case {
    const char* what;
    int64_t shortBy;  // the open's size short of the file's by this (-1: none)
    std::vector<std::pair<int64_t, uint32_t>> reads;  // of the opening
    // Reads at or past record 1 by the four lookups: one each of the record
    // it ends on, and besides those, one of each record not copied (or of
    // the first run, when the opening could not read it).
    int recordReads;
  };
  const Case cases[] = {
      {"as it is", 0, {{0, kFile}}, 4},
      {"one record since", 256, {{0, kFile - 256}}, 4 + 1},
      {"every record since", 1024, {{0, kFile - 1024}}, 4 + 4},
      {"within the header",
       kFile - 100,
       {{0, 100}, {12, 88}, {12, 128}},
       4 + 1},
      {"no size kept", -1, {{0, 12 + kBlock}}, 4},
  };
  AddBucket30Board(tree_).AddMessage(3103);
  ASSERT_NO_FATAL_FAILURE(Start());
  SetChainMemoryMode(ChainMemoryMode::kAlways);
  ASSERT_TRUE(Open("GAMES"));
  CloseMessageBase();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files_.ResetCounts();
    files_.shortBy = c.shortBy;
    ASSERT_TRUE(Open("GAMES"));
    EXPECT_EQ(LastIoError(), 0);
    std::vector<std::pair<int64_t, uint32_t>> reads;
    for (const auto& t : files_.Transfers())
      if (t.op == Op::kReadAt && t.handle == CurrentBase().HdrFile.file.handle)
        reads.emplace_back(t.pos, t.count);
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(CurrentBase().HdrFile.RecordSize, 256);
    files_.ResetCounts();
    const int32_t numbers[] = {30, 2078, 3102, 3103};
    for (int32_t k = 0; k < 4; ++k) {
      MessageHeader buf;
      EXPECT_EQ(FindMessageHeader(buf, numbers[k]), k + 1);
      EXPECT_EQ(buf.MsgNumber(), numbers[k]);
    }
    EXPECT_EQ(RecordReads(), c.recordReads);
    EXPECT_EQ(LastIoError(), 0);
    CloseMessageBase();
    files_.shortBy = 0;
  }
  SetChainMemoryMode(ChainMemoryMode::kAdaptive);
}

// A header file made byte by byte, not through the builder: every field is
// read where the file has it, integers little-endian, and the bytes the
// program does not read (the key-1 table, SecondKey and its link, the rest
// of each header) hold noise that must change nothing. Record size 240,
// record 1 at 8332; bucket 5 chains 1029 (record 2) to 5 (record 1), bucket
// 6 holds 6 (record 3).
TEST_F(MsgBaseTest, HandMadeHeaderFileIsReadAtItsOwnPlaces) {
  td::Bytes hdr(8332 + 3 * 240, 0xEE);
  auto put = [&](size_t at, uint32_t v, int width) {
    for (int i = 0; i < width; ++i)
      hdr[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(2, 240, 2);                   // record size
  put(4, 8332, 4);                  // position of record 1
  put(12, 0x1234, 2);               // HdrAttr
  put(14, 0x04030201, 4);           // HdrAttrSet
  put(12 + 91, 5, 4);               // FirstMessage
  put(12 + 95, 1029, 4);            // LastMessage
  std::memset(&hdr[140], 0, 4096);  // key-0 table; key 1's stays noise
  put(140 + 4 * 5, 2, 4);
  put(140 + 4 * 6, 3, 4);
  auto record = [&](int n, uint8_t status, int32_t number, int32_t link,
                    uint16_t mark) {
    size_t at = 8332 + static_cast<size_t>(n - 1) * 240;
    hdr[at] = status;
    put(at + 1, static_cast<uint32_t>(number), 4);
    put(at + 9, static_cast<uint32_t>(link), 4);
    put(at + 234, mark, 2);
  };
  record(1, 0, 5, 0, 0x0100);
  record(2, 0, 1029, 1, 0);
  record(3, 0xFF, 6, 0, 0x0001);
  tree_.AddBoard("GAMES");
  ASSERT_NO_FATAL_FAILURE(Start());
  td::WriteFile(tree_.Host("MSGS\\GAMES.HDR"), hdr);

  struct Want {
    int32_t number;
    int32_t record;  // 0: a miss
    uint8_t status;
    int32_t link;
    uint16_t mark;
  };
  const Want wants[] = {
      {5, 1, 0, 0, 0x0100},
      {1029, 2, 0, 1, 0},
      {6, 3, 0xFF, 0, 0x0001},  // the chain delivers it whatever its Status
      {7, 0, 0, 0, 0},          // an empty bucket
  };
  for (ChainMemoryMode mode :
       {ChainMemoryMode::kNever, ChainMemoryMode::kAlways}) {
    SCOPED_TRACE(static_cast<int>(mode));
    SetChainMemoryMode(mode);
    ASSERT_TRUE(Open("GAMES"));
    const MessageBase& base = CurrentBase();
    EXPECT_EQ(base.HdrFile.RecordSize, 240);
    EXPECT_EQ(base.HdrFile.FirstRecordPos, 8332);
    EXPECT_EQ(base.BoardHeader.HdrAttr(), 0x1234);
    EXPECT_EQ(std::vector<uint8_t>(base.BoardHeader.HdrAttrSet(),
                                   base.BoardHeader.HdrAttrSet() + 4),
              (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(base.BoardHeader.FirstMessage(), 5);
    EXPECT_EQ(base.BoardHeader.LastMessage(), 1029);
    for (const Want& w : wants) {
      SCOPED_TRACE(w.number);
      MessageHeader buf;
      EXPECT_EQ(FindMessageHeader(buf, w.number), w.record);
      if (w.record == 0) {
        EXPECT_EQ(buf.MsgNumber(), -1);
        continue;
      }
      EXPECT_EQ(buf.MsgNumber(), w.number);
      EXPECT_EQ(buf.Status(), w.status);
      EXPECT_EQ(buf.MsgNumberLink(), w.link);
      EXPECT_EQ(buf.ExportMark(), w.mark);
    }
    // Now through the position cache, where Status 0xFF is a miss.
    MessageHeader buf;
    EXPECT_EQ(FindMessageHeader(buf, 6), 0);
    EXPECT_EQ(FindMessageHeader(buf, 5), 1);
    CloseMessageBase();
    // A scan from a fresh open: 5 and 6 are exported (each mark in one byte
    // of the word), 1029 is not.
    ASSERT_TRUE(Open("GAMES"));
    int32_t found = 0;
    EXPECT_TRUE(FindUnexportedMessage(5, 1029, &found));
    EXPECT_EQ(found, 1029);
    CloseMessageBase();
  }
  SetChainMemoryMode(ChainMemoryMode::kAdaptive);
}

TEST_F(MsgBaseTest, ChainWalkStopsAtTheFirstNumberNotGreater) {
  AddBucket30Board(tree_);
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    int32_t number;
    int32_t record;  // expected result
    int reads;       // header records read
    int32_t after;   // MsgNumber in the buffer afterwards
  };
  const Case cases[] = {
      {3102, 3, 1, 3102}, {2078, 2, 2, 2078},
      {30, 1, 3, 30},     {1054, 0, 3, 30},  // the walk stops at 30
      {4126, 0, 1, 3102},  // bucket 30, above the head: one read
      {5, 0, 0, -1},       // empty bucket
      {-1, 0, 0, -1},      // empty bucket 1; -1 there is no hit
      {-30, 0, 3, 30},     // |-30| hashes to bucket 30 as well
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    ASSERT_TRUE(Open("GAMES"));  // a fresh open: the cache is empty
    files_.ResetCounts();
    MessageHeader buf;
    buf.SetMsgNumber(777);
    EXPECT_EQ(FindMessageHeader(buf, c.number), c.record);
    EXPECT_EQ(RecordReads(), c.reads);
    EXPECT_EQ(buf.MsgNumber(), c.after);
    CloseMessageBase();
  }
}

TEST_F(MsgBaseTest, CacheAnswersARepeatedLookupWithOneRead) {
  td::HdrBuilder& h = tree_.AddBoard("GAMES");
  const int32_t numbers[] = {30,        2078, 3102, 0,   INT32_MIN,
                             INT32_MAX, -5,   -1,   127, -127};
  for (int32_t n : numbers) h.AddMessage(n);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Open("GAMES"));
  ASSERT_TRUE(HasPositionCache());
  for (size_t i = 0; i < std::size(numbers); ++i) {
    SCOPED_TRACE(numbers[i]);
    MessageHeader buf;
    int32_t rec = static_cast<int32_t>(i + 1);
    EXPECT_EQ(FindMessageHeader(buf, numbers[i]), rec);
    files_.ResetCounts();
    EXPECT_EQ(FindMessageHeader(buf, numbers[i]), rec);
    EXPECT_EQ(RecordReads(), 1);
    EXPECT_EQ(files_.Calls(Op::kReadAt), 1);  // no bucket read either
    EXPECT_EQ(buf.MsgNumber(), numbers[i]);
  }
}

TEST_F(MsgBaseTest, CachedRecordReusedForAnotherNumberFallsBackToTheChain) {
  AddBucket30Board(tree_);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Open("GAMES"));
  MessageHeader buf;
  ASSERT_EQ(FindMessageHeader(buf, 2078), 2);

  // The BBS has reused record 2 for message 9999 and written 2078 anew.
  td::HdrBuilder moved;
  moved.AddMessage(30);
  moved.AddMessage(9999);
  moved.AddMessage(3102);
  moved.AddMessage(2078);
  Rewrite("MSGS\\GAMES.HDR", moved);
  files_.ResetCounts();
  EXPECT_EQ(FindMessageHeader(buf, 2078), 4);
  EXPECT_EQ(RecordReads(), 3);  // the cached record, then 3102 and 2078
  // The chain's answer went into the cache.
  files_.ResetCounts();
  EXPECT_EQ(FindMessageHeader(buf, 2078), 4);
  EXPECT_EQ(RecordReads(), 1);
}

TEST_F(MsgBaseTest, StatusFFCountsOnlyOnTheCachePath) {
  td::HdrBuilder& h = AddBucket30Board(tree_);
  h.Record(2).status = 0xFF;
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Open("GAMES"));
  MessageHeader buf;
  // Through the chain the record is delivered whatever its Status ...
  EXPECT_EQ(FindMessageHeader(buf, 2078), 2);
  // ... through the cache it is not, though the chain still holds it.
  files_.ResetCounts();
  EXPECT_EQ(FindMessageHeader(buf, 2078), 0);
  EXPECT_EQ(RecordReads(), 1);
  EXPECT_EQ(buf.Status(), 0xFF);
}

TEST_F(MsgBaseTest, CachedRecordMarkedFFAfterwardsIsAMiss) {
  AddBucket30Board(tree_);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Open("GAMES"));
  MessageHeader buf;
  ASSERT_EQ(FindMessageHeader(buf, 2078), 2);
  td::HdrBuilder marked;
  marked.AddMessage(30);
  marked.AddMessage(2078, 0, 0xFF);
  marked.AddMessage(3102);
  marked.AddMessage(2078);  // a live copy further on in the chain
  Rewrite("MSGS\\GAMES.HDR", marked);
  EXPECT_EQ(FindMessageHeader(buf, 2078), 0);
}

TEST_F(MsgBaseTest, SecondSubboardNeverHitsTheFirstsCache) {
  td::HdrBuilder& a = tree_.AddBoard("ALPHA");
  a.AddMessage(1);
  a.AddMessage(2078);  // record 2
  td::HdrBuilder& b = tree_.AddBoard("BETA");
  b.AddMessage(2078);            // record 1, in the chain
  b.AddUnlinked(2078, 0, 0xFF);  // record 2: a stale cache would land here
  ASSERT_NO_FATAL_FAILURE(Start());
  MessageHeader buf;
  ASSERT_TRUE(Open("ALPHA"));
  ASSERT_EQ(FindMessageHeader(buf, 2078), 2);
  CloseMessageBase();
  ASSERT_TRUE(Open("BETA"));
  EXPECT_EQ(FindMessageHeader(buf, 2078), 1);
  // Opening again without a close in between empties it too.
  ASSERT_TRUE(Open("ALPHA"));
  ASSERT_EQ(FindMessageHeader(buf, 2078), 2);
  ASSERT_TRUE(Open("BETA"));
  EXPECT_EQ(FindMessageHeader(buf, 2078), 1);
}

TEST_F(MsgBaseTest, PositionCacheOnlyWithMoreThan14336BytesFree) {
  AddBucket30Board(tree_);
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    size_t free;
    bool cache;
  };
  for (Case c : {Case{14336, false}, Case{14337, true}, Case{100, false}}) {
    SCOPED_TRACE(c.free);
    MessageBaseExit();
    MessageBaseStartup(heap_);  // a fresh run of the module
    heap_.SetBudget(heap_.Used() + c.free);
    ASSERT_TRUE(Open("GAMES"));
    EXPECT_EQ(HasPositionCache(), c.cache);
    MessageHeader buf;
    ASSERT_EQ(FindMessageHeader(buf, 2078), 2);
    files_.ResetCounts();
    ASSERT_EQ(FindMessageHeader(buf, 2078), 2);
    EXPECT_EQ(RecordReads(), c.cache ? 1 : 2);
    // More heap later does not bring it: it is tried once per run.
    heap_.SetBudget(Heap::kDefaultBudget);
    ASSERT_TRUE(Open("GAMES"));
    EXPECT_EQ(HasPositionCache(), c.cache);
    CloseMessageBase();
  }
}

TEST_F(MsgBaseTest, OpeningByName) {
  td::HdrBuilder& games = tree_.AddBoard("GAMES");
  games.SetRange(10, 20);
  // The file is named after the name as asked, not as stored: the prefix
  // GAM finds GAMES, whose header file is then MSGS\GAM.HDR.
  tree_.Hdr("MSGS\\GAM.HDR").SetRange(7, 8);
  tree_.AddBoard("NETMAIL", "OTHER\\").SetRange(1, 2);
  tree_.AddBoardWithoutHdr("NOHDR");
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* name;
    bool opens;
    int32_t first, last;
    int16_t ioError;  // LastIoError after a failed open
  };
  const Case cases[] = {
      {"GAMES", true, 10, 20, 0},
      {"games", true, 10, 20, 0},  // exact step ignores case; DOS names too
      {"GAM", true, 7, 8, 0},
      {"NETMAIL", true, 1, 2, 0},
      {"NOHDR", false, 0, 0, 2},
      {"UNKNOWN", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files_.ResetCounts();
    EXPECT_EQ(Open(c.name), c.opens);
    EXPECT_EQ(CurrentBase().HdrFile.IsOpen, c.opens);
    if (c.opens) {
      EXPECT_EQ(CurrentBase().BoardHeader.FirstMessage(), c.first);
      EXPECT_EQ(CurrentBase().BoardHeader.LastMessage(), c.last);
      EXPECT_EQ(CurrentBase().BaseName.View(),
                std::string(c.name).substr(0, 8));
    } else if (c.ioError != 0) {
      EXPECT_EQ(LastIoError(), c.ioError);
    } else {
      EXPECT_EQ(files_.Calls(Op::kOpen), 0);  // nothing opened at all
    }
    CloseMessageBase();
    CloseMessageBase();  // harmless twice
    EXPECT_FALSE(CurrentBase().HdrFile.IsOpen);
  }
}

// Damaged chains that the plain walk would follow for ever end as misses;
// whatever the walk would have found it still finds.
TEST_F(MsgBaseTest, BrokenChainsEnd) {
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, int32_t>> links;  // record -> link
    int32_t number;
    int32_t record;
  };
  const Case cases[] = {
      {"cycle back to the head, wanted below all", {{1, 3}}, 10, 0},
      {"cycle back to the head, wanted in it", {{1, 3}}, 30, 1},
      {"cycle, wanted between", {{1, 3}}, 1054, 0},
      {"head links to itself", {{3, 3}}, 2078, 0},
      {"two records link to each other", {{2, 3}}, 30, 0},
      {"wrong order: ascending", {}, 2078, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    td::BbsTree& t = tree_;
    t.hdrFiles.clear();
    t.boards.clear();
    td::HdrBuilder& h = AddBucket30Board(t);
    for (auto [rec, link] : c.links) h.OverrideLink(rec, link);
    if (std::string(c.what).rfind("wrong order", 0) == 0) {
      h.OverrideBucket(30, 1);  // 30 -> 2078 -> 3102
      h.OverrideLink(1, 2);
      h.OverrideLink(2, 3);
      h.OverrideLink(3, 0);
    }
    if (started_) Stop();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Open("GAMES"));
    MessageHeader buf;
    EXPECT_EQ(FindMessageHeader(buf, c.number), c.record);
    EXPECT_EQ(WalkMessageChain(buf, c.number), c.record);
  }
}

// A link can reach the 5000 records and, inside the bucket tables before
// record 1 (at 8332, 256 bytes apart), the places of records -1 to -31.
TEST_F(MsgBaseTest, CycleInALargerFileEndsAfterAtMostOneReadPerRecord) {
  td::HdrBuilder& h = tree_.AddBoard("GAMES");
  for (int32_t n = 1; n <= 5000; ++n) h.AddMessage(n);
  // Bucket 904 holds 5000, 3976, 2952, 1928, 904; 1928 links back to 5000.
  h.OverrideLink(1928, 5000);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Open("GAMES"));
  files_.ResetCounts();
  MessageHeader buf;
  EXPECT_EQ(FindMessageHeader(buf, 904), 0);
  EXPECT_LE(RecordReads(), 5000 + 31 + 1);
  // The rest of the base is unharmed.
  EXPECT_EQ(FindMessageHeader(buf, 3000), 3000);
}

// A header may put record 1 far beyond the end of a small file or far
// before its start; a cycle between the places at 7820 and 7308 (inside
// the key-1 table) ends after about one read per place a link can reach
// inside the file, not one per place the header's numbers span.
TEST_F(MsgBaseTest, CycleWithRecordOneFarFromTheFileEndsSoon) {
  struct Case {
    const char* what;
    int32_t firstRecordPos;
  };
  const Case cases[] = {
      {"record 1 a thousand million bytes on", 7820 + (1 << 30)},
      {"record 1 a thousand million bytes before the start", 7820 - (1 << 30)},
      {"record 1 where it belongs", 8332},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (started_) Stop();
    tree_.Reset();
    td::HdrBuilder& h = tree_.AddBoard("GAMES");
    // Built with record 1 at 7820 (and so 7308 as record -1); in the file's
    // own header those places are records p and p - 2.
    h = td::HdrBuilder(256, 7820);
    h.SetRange(5, 5);
    const int32_t p = 1 + (7820 - c.firstRecordPos) / 256;
    auto le = [](int32_t v) {
      td::Bytes b(4);
      td::PutInt32(b, 0, v);
      return b;
    };
    h.Poke(1, td::kRecMsgNumber, le(100));
    h.Poke(1, td::kRecMsgNumberLink, le(p - 2));
    h.Poke(-1, td::kRecMsgNumber, le(100));
    h.Poke(-1, td::kRecMsgNumberLink, le(p));
    h.OverrideBucket(5, p);
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string path = tree_.Host("MSGS\\GAMES.HDR");
    td::Bytes bytes = td::ReadFile(path);
    bytes.resize(9100);
    td::PutInt32(bytes, datafile_layout::FirstRecordPos.offset,
                 c.firstRecordPos);
    td::WriteFile(path, bytes);
    ASSERT_TRUE(Open("GAMES"));
    SetChainMemoryMode(ChainMemoryMode::kNever);
    files_.ResetCounts();
    MessageHeader buf;
    EXPECT_EQ(FindMessageHeader(buf, 5), 0);
    // 9100 bytes hold 35 places 256 bytes apart.
    EXPECT_LE(files_.Calls(Op::kReadAt), 36 + 1);
    SetChainMemoryMode(ChainMemoryMode::kAdaptive);
  }
}

// A link or bucket that points outside the file stays the READ error with
// the advice on damaged data files.
TEST_F(MsgBaseTest, LinksPastTheEndAreAReadError) {
  struct Case {
    const char* what;
    int32_t link;     // of the head record (3102, record 3)
    int32_t bucket;   // 0: the built one
    int records = 3;  // 1: a single-record file, the head linking out
  };
  const Case cases[] = {
      {"link one past the end", 4, 0},
      {"link far past the end", 99999, 0},
      {"largest link", INT32_MAX, 0},
      {"link to a position before the file", -100, 0},
      {"smallest link", INT32_MIN, 0},
      {"bucket past the end", 0, 50},
      {"single record linking out", 2, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          td::HdrBuilder& h = tree_.AddBoard("GAMES");
          if (c.records == 1) {
            h.AddMessage(3102);
            h.OverrideLink(1, c.link);
          } else {
            h.AddMessage(30);
            h.AddMessage(2078);
            h.AddMessage(3102);
            if (c.link != 0) h.OverrideLink(3, c.link);
          }
          if (c.bucket != 0) h.OverrideBucket(30, c.bucket);
          Start();
          Open("GAMES");
          MessageHeader buf;
          FindMessageHeader(buf, 1054);
          Halt(0);
        },
        ::testing::ExitedWithCode(2),
        "READ Error 100 on file MSGS.GAMES\\.HDR(.|\n)*I/O Error Code = 100"
        "(.|\n)*data file is corrupt");
  }
}

// Links may name record numbers of 0 and below, whose places lie inside the
// bucket tables before record 1; such reads count towards no cycle that is
// not there. In a base without records, bucket 5 names record -1 (bytes 7820
// on, inside the key-1 table), whose number is above 5 and whose link is its
// second step.
TEST_F(MsgBaseTest, ChainsThroughTheBucketTables) {
  constexpr int32_t kInTables = -1;
  auto build = [this](int32_t link) {
    td::HdrBuilder& h = tree_.AddBoard("GAMES");
    h.SetRange(5, 5);
    h.OverrideBucket(5, kInTables);
    td::Bytes number(4), next(4);
    td::PutInt32(number, 0, 100);
    td::PutInt32(next, 0, link);
    h.Poke(kInTables, td::kRecMsgNumber, number);
    h.Poke(kInTables, td::kRecMsgNumberLink, next);
  };
  struct Lookup {
    const char* what;
    std::function<void()> run;
  };
  const Lookup lookups[] = {
      {"plain walk",
       [] {
         SetChainMemoryMode(ChainMemoryMode::kNever);
         MessageHeader buf;
         FindMessageHeader(buf, 5);
       }},
      {"walk through the chain memory",
       [] {
         SetChainMemoryMode(ChainMemoryMode::kAlways);
         MessageHeader buf;
         FindMessageHeader(buf, 5);
       }},
      {"search for an unexported message", [] { FindUnexportedMessage(5, 5); }},
  };
  // The second link points past the end of the file: it is read, and fails.
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.what);
    EXPECT_EXIT(
        {
          build(2);
          Start();
          Open("GAMES");
          l.run();
          Halt(0);
        },
        ::testing::ExitedWithCode(2),
        "READ Error 100 on file MSGS.GAMES\\.HDR");
  }
  // A cycle that stays inside the tables still ends, as a miss.
  build(kInTables);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Open("GAMES"));
  for (ChainMemoryMode mode :
       {ChainMemoryMode::kNever, ChainMemoryMode::kAlways}) {
    SetChainMemoryMode(mode);
    MessageHeader buf;
    EXPECT_EQ(FindMessageHeader(buf, 5), 0);
  }
  EXPECT_FALSE(FindUnexportedMessage(5, 5));
  SetChainMemoryMode(ChainMemoryMode::kAdaptive);
}

// Records larger than the 256-byte buffer give their first 256 bytes;
// smaller ones leave the rest of the buffer zero.
TEST_F(MsgBaseTest, RecordSizesOtherThanTheBuffer) {
  struct Case {
    uint16_t recordSize;
    int32_t firstRecordPos;
    uint16_t markSeen;  // ExportMark read back for a stored mark of 0x0101
  };
  const Case cases[] = {
      {256, 8332, 0x0101}, {300, 8332, 0x0101}, {4096, 9000, 0x0101},
      {236, 8332, 0x0101}, {235, 8400, 0x0001}, {200, 8332, 0},
      {17, 8332, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recordSize);
    tree_.hdrFiles.clear();
    tree_.boards.clear();
    td::HdrBuilder& h = tree_.AddBoard("GAMES", "MSGS\\", c.recordSize);
    h = td::HdrBuilder(c.recordSize, c.firstRecordPos);
    for (int32_t n : {30, 2078, 3102, 7}) h.AddMessage(n, 0x0101);
    if (started_) Stop();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Open("GAMES"));
    struct {
      MessageHeader h;
      uint8_t canary[64];
    } guarded;
    std::memset(guarded.canary, 0xAA, sizeof guarded.canary);
    std::memset(guarded.h.raw, 0x55, sizeof guarded.h.raw);
    EXPECT_EQ(FindMessageHeader(guarded.h, 2078), 2);
    EXPECT_EQ(guarded.h.MsgNumber(), 2078);
    EXPECT_EQ(guarded.h.ExportMark(), c.markSeen);
    EXPECT_EQ(FindMessageHeader(guarded.h, 1054), 0);
    EXPECT_EQ(guarded.h.MsgNumber(), 30);
    for (uint8_t b : guarded.canary) ASSERT_EQ(b, 0xAA);
  }
}

}  // namespace
}  // namespace torvex
