// Opening, rebuilding, loading, saving and closing the subboard directory.

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bbs/subboards/subboards.h"
#include "bbs/subboards/subboards_internal.h"
#include "bbs/subboards/subboards_test_fixture.h"
#include "platform/dostime.h"

namespace torvex::testing_subboards {
namespace {

using Op = FaultFileService::Op;

std::vector<std::string> NamesIn(const td::Bytes& sqx) {
  std::vector<std::string> v;
  for (size_t at = 0; at + 16 <= sqx.size(); at += 16) {
    size_t n = std::min<size_t>(sqx[at + 2], 8);
    v.emplace_back(reinterpret_cast<const char*>(&sqx[at + 3]), n);
  }
  return v;
}

SubboardIndexEntry EntryInMemory(uint16_t i) {
  SubboardIndexEntry e;
  ReadBlockRecord(SubboardDirectory().IndexHandle, &e, i, 16);
  return e;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::vector<td::SubboardSpec> MixedBoards() {
  auto b = td::NamedSubboards(
      {"games", "NET", "Zeta", "alpha", "\xC4RGER", "Net2", "b", "MAIL"});
  for (size_t i = 0; i < b.size(); ++i) {
    b[i].attr = static_cast<uint8_t>(i + 1);
    b[i].attrSet = 1u << (3 * i);
    b[i].path = "MSGS\\";
  }
  return b;
}

using DirectoryTest = SubboardTest;

// A directory made byte by byte, not through the builder, and the index
// bytes a rebuild must write for it: each field is taken from where the
// files have it. Bytes the program does not read, and the characters after
// a name's length, hold noise that must not reach the index.
TEST_F(DirectoryTest, HandMadeDirectoryIsIndexedFromItsOwnBytes) {
  td::Bytes sl2(24 + 2 * 120, 0xEE);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      sl2[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  sl2[2] = 120;  // record size
  sl2[3] = 0;
  put32(4, 24);  // record 1
  put32(12, 1);  // TreeRoot
  put32(20, 2);  // TreeSize
  auto record = [&](size_t n, uint32_t left, const char* name, const char* path,
                    uint8_t attr, uint32_t set) {
    size_t at = 24 + (n - 1) * 120;
    put32(at + 1, left);
    put32(at + 5, 0);
    sl2[at + 17] = static_cast<uint8_t>(std::strlen(name));
    std::memcpy(&sl2[at + 18], name, std::strlen(name));
    sl2[at + 26] = static_cast<uint8_t>(std::strlen(path));
    std::memcpy(&sl2[at + 27], path, std::strlen(path));
    sl2[at + 108] = attr;
    put32(at + 110, set);
  };
  record(1, 2, "NET", "MSGS\\", 0x11, 0x04030201);
  record(2, 0, "ABC", "", 0x22, 0x80);
  td::WriteFile(Sl2(), sl2);
  td::SetFileTime(Sl2(), kBaseTime);
  std::filesystem::remove(Sqx());

  ASSERT_TRUE(Open());
  EXPECT_TRUE(Rebuilt());
  const td::Bytes want = {
      0x02, 0x00, 3, 'A', 'B', 'C', 0, 0, 0, 0, 0, 0x22, 0x80, 0x00, 0x00, 0x00,
      0x01, 0x00, 3, 'N', 'E', 'T', 0, 0, 0, 0, 0, 0x11, 0x01, 0x02, 0x03, 0x04,
  };
  EXPECT_EQ(IndexBytes(), want);
  const SubboardRecord* r = LookupSubboard(PString("NET"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Left(), 2);
  EXPECT_EQ(r->Right(), 0);
  EXPECT_EQ(r->Path().Str(), "MSGS\\");
  EXPECT_EQ(r->Attr(), 0x11);
  EXPECT_EQ(std::vector<uint8_t>(r->AttrSet(), r->AttrSet() + 4),
            (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(DirectoryTest, MissingIndexIsRebuiltInNameOrderWhateverTheTreeShape) {
  const td::TreeShape shapes[] = {
      td::TreeShape::kBalanced, td::TreeShape::kInsertion,
      td::TreeShape::kRightSpine, td::TreeShape::kLeftSpine};
  EXPECT_FALSE(DirectoryReady());
  for (td::TreeShape shape : shapes) {
    SCOPED_TRACE(static_cast<int>(shape));
    auto dir = td::MakeSubboardDirectory(MixedBoards(), shape);
    WriteDirectory(dir);
    std::filesystem::remove(Sqx());
    ASSERT_TRUE(Open());
    EXPECT_TRUE(DirectoryReady());
    EXPECT_TRUE(Rebuilt());
    EXPECT_EQ(SubboardDirectory().EntryCount, 8);
    EXPECT_EQ(IndexBytes(), td::SubboardIndexFile(dir));
    EXPECT_FALSE(IndexTempLeft());
    CloseSubboardDirectory();
  }
  // "Please wait" ends no line.
  EXPECT_EQ(console_.Row(1), "Please waitPlease waitPlease waitPlease wait");
}

TEST_F(DirectoryTest, IndexNotOlderThanTheDirectoryIsLoaded) {
  struct Case {
    int64_t indexTime;
    bool rebuilt;
  } cases[] = {
      {kBaseTime, false},      // the same time counts as current
      {kBaseTime + 2, false},  // newer
      {kBaseTime - 2, true},   // older by the smallest step of a DOS time
  };
  auto dir = td::MakeSubboardDirectory(MixedBoards());
  td::Bytes correct = td::SubboardIndexFile(dir);
  td::Bytes marked = correct;
  for (size_t at = 0; at < marked.size(); at += 16) marked[at + 11] = 0x77;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.indexTime - kBaseTime);
    WriteDirectory(dir);
    WriteIndex(marked, c.indexTime);
    ASSERT_TRUE(Open());
    EXPECT_EQ(Rebuilt(), c.rebuilt);
    EXPECT_EQ(IndexBytes(), c.rebuilt ? correct : marked);
    EXPECT_EQ(EntryInMemory(1).Attr, c.rebuilt ? correct[11] : 0x77);
    CloseSubboardDirectory();
  }
}

TEST_F(DirectoryTest, EmptyTreeGivesAnEmptyIndexFile) {
  WriteDirectory(td::MakeSubboardDirectory({}));
  ASSERT_TRUE(Open());
  EXPECT_TRUE(Rebuilt());
  EXPECT_EQ(SubboardDirectory().EntryCount, 0);
  ASSERT_TRUE(std::filesystem::exists(Sqx()));
  EXPECT_EQ(std::filesystem::file_size(Sqx()), 0u);
  CloseSubboardDirectory();
  ASSERT_TRUE(Open());  // the empty file is current now
  EXPECT_FALSE(Rebuilt());
  CloseSubboardDirectory();
}

// Leaves 4096 + bytesAfterReserve bytes of heap free from the moment the
// named file is created (or opened), which sets the transfer buffer's size.
void SqueezeHeapAt(HookedFiles& files, Heap& heap, std::string_view name,
                   size_t bytesAfterReserve, bool onCreate) {
  auto hook = [&heap, name, bytesAfterReserve](std::string_view p) {
    if (EndsWith(p, name))
      heap.SetBudget(heap.Used() + 4096 + bytesAfterReserve);
  };
  if (onCreate) {
    files.onCreate = hook;
  } else {
    files.onOpen = hook;
  }
}

struct Tally {
  size_t calls = 0;
  uint32_t bytes = 0;
  uint32_t largest = 0;
};
// The transfers of op of at least minCount bytes since the last ResetCounts.
Tally CountTransfers(const FaultFileService& f, Op op, uint32_t minCount) {
  Tally t;
  for (const auto& x : f.Transfers()) {
    if (x.op != op || x.count < minCount) continue;
    ++t.calls;
    t.bytes += x.count;
    t.largest = std::max(t.largest, x.count);
  }
  return t;
}

TEST_F(DirectoryTest, IndexMovesInChunksAsLargeAsTheHeapAllows) {
  struct Case {
    int entries;
    size_t heapAfterReserve;  // largest free block less the 4096 kept free
    size_t chunk;             // entries per transfer
  } cases[] = {
      {5000, 100 * 16 + 15, 100},
      {5000, 1u << 20, 4095},  // 65520 bytes at most
      {300, 15, 1},            // too little for one entry: one at a time
      {300, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.entries << " entries, " << c.heapAfterReserve);
    auto dir = td::MakeSubboardDirectory(
        td::NamedSubboards(td::GeneratedSubboardNames(c.entries, 7)),
        td::TreeShape::kInsertion);
    WriteDirectory(dir);
    std::filesystem::remove(Sqx());

    SqueezeHeapAt(files_, heap_, kSubboardIndexName, c.heapAfterReserve, true);
    files_.ResetCounts();
    ASSERT_TRUE(Open());
    heap_.SetBudget(Heap::kDefaultBudget);
    files_.onCreate = nullptr;
    ASSERT_TRUE(Rebuilt());
    EXPECT_EQ(IndexBytes(), td::SubboardIndexFile(dir));
    size_t chunks = (c.entries + c.chunk - 1) / c.chunk;
    Tally w = CountTransfers(files_, Op::kWriteAt, 0);
    EXPECT_EQ(w.calls, chunks);
    EXPECT_EQ(w.bytes, static_cast<uint32_t>(c.entries * 16));
    EXPECT_EQ(w.largest, c.chunk * 16);
    CloseSubboardDirectory();

    SqueezeHeapAt(files_, heap_, kSubboardIndexName, c.heapAfterReserve, false);
    files_.ResetCounts();
    ASSERT_TRUE(Open());
    heap_.SetBudget(Heap::kDefaultBudget);
    files_.onOpen = nullptr;
    ASSERT_FALSE(Rebuilt());
    // The directory file's own reads are its 12-byte headers.
    Tally r = CountTransfers(files_, Op::kReadAt, 16);
    EXPECT_EQ(r.calls, chunks);
    EXPECT_EQ(r.bytes, static_cast<uint32_t>(c.entries * 16));
    EXPECT_EQ(r.largest, c.chunk * 16);
    // Every name is found where the name order puts it.
    for (size_t k = 0; k < dir.nameOrder.size(); ++k) {
      const std::string& name = dir.boards[dir.nameOrder[k] - 1].name;
      ASSERT_EQ(FindSubboardIndex(PString(name)), k + 1) << name;
    }
    CloseSubboardDirectory();
  }
}

TEST_F(DirectoryTest, ReopeningClosesFirstAndSavesADirtyIndex) {
  auto dir = td::MakeSubboardDirectory(MixedBoards());
  WriteDirectory(dir);
  ASSERT_TRUE(Open());
  SubboardHeader h;
  h.raw[0] = 0x42;
  SyncSubboardIndexEntry("NET", h);
  ASSERT_TRUE(SubboardDirectory().IndexDirty);

  ASSERT_TRUE(Open());
  EXPECT_FALSE(Rebuilt());  // the index saved by the close is current
  uint16_t i = FindSubboardIndex("NET");
  ASSERT_NE(i, 0);
  EXPECT_EQ(EntryInMemory(i).Attr, 0x42);
  EXPECT_EQ(IndexBytes()[(i - 1) * 16 + 11], 0x42);
  EXPECT_FALSE(SubboardDirectory().IndexDirty);
  CloseSubboardDirectory();
}

TEST_F(DirectoryTest, ProgramEndClosesTheDirectoryAndSavesADirtyIndex) {
  auto dir = td::MakeSubboardDirectory(MixedBoards());
  WriteDirectory(dir);
  WriteIndex(td::SubboardIndexFile(dir));
  EXPECT_EXIT(
      {
        if (!Open() || Rebuilt()) Halt(9);
        SubboardHeader h;
        h.raw[0] = 0x42;
        SyncSubboardIndexEntry("games", h);
        Halt(0);
      },
      ::testing::ExitedWithCode(0), "");
  td::Bytes sqx = IndexBytes();
  auto names = NamesIn(sqx);
  auto at = std::find(names.begin(), names.end(), "games") - names.begin();
  ASSERT_LT(at, static_cast<long>(names.size()));
  EXPECT_EQ(sqx[at * 16 + 11], 0x42);
}

// The close carries the directory file's time over to the index only for
// a directory file this open saw whole: the file of that name is still the
// one it opened, unchanged. One that the BBS changed while the directory
// was open (a board added) leaves the index older than it, also when the
// open had just rebuilt and saved it, so that the next open rebuilds and
// finds the new board. A directory file whose time is ahead of the file
// system's clock is never carried over (a write of it now would be stamped
// before that time, and look older than the index): the index stays older
// than it, and every open rebuilds until the clock has passed it.
TEST_F(DirectoryTest, IndexTimeFollowsOnlyADirectoryFileSeenWhole) {
  auto boards = MixedBoards();
  auto dir = td::MakeSubboardDirectory(boards);
  boards.push_back(td::NamedSubboards({"ADDED"})[0]);
  auto grown = td::MakeSubboardDirectory(boards);
  grown.Write(Data("GROWN"));
  const td::Bytes grownBytes = td::ReadFile(Data("GROWN"));
  std::filesystem::remove(Data("GROWN"));
  // A time ahead of the clock: an index saved now is older than it.
  const int64_t ahead =
      (static_cast<int64_t>(std::time(nullptr)) + 400 * 86400) / 2 * 2;
  enum class During { kNothing, kTouch, kRewrite, kReplace };
  struct Case {
    const char* what;
    int64_t sl2Time;
    bool indexCurrent;  // a current index to load, else a rebuild
    bool dirty;         // an entry synced while open
    During during;
    bool carried;  // the index took the directory file's time
    bool rebuildsNext;
  } cases[] = {
      {"rebuilt, unchanged", kBaseTime, false, false, During::kNothing, true,
       false},
      {"time ahead, rebuilt, unchanged", ahead, false, false, During::kNothing,
       false, true},
      {"time ahead, loaded, unchanged", ahead, true, false, During::kNothing,
       false, false},
      {"loaded, time moved", kBaseTime, true, false, During::kTouch, false,
       true},
      {"loaded, rewritten in place", kBaseTime, true, false, During::kRewrite,
       false, true},
      {"loaded, replaced by a rename", kBaseTime, true, false, During::kReplace,
       false, true},
      {"rebuilt, rewritten in place", kBaseTime, false, false, During::kRewrite,
       false, true},
      {"rebuilt and dirty, rewritten", kBaseTime, false, true, During::kRewrite,
       false, true},
      {"time ahead, rebuilt, replaced", ahead, false, false, During::kReplace,
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteDirectory(dir, c.sl2Time);
    if (c.indexCurrent) {
      WriteIndex(td::SubboardIndexFile(dir), c.sl2Time);
    } else {
      std::filesystem::remove(Sqx());
    }
    ASSERT_TRUE(Open());
    ASSERT_EQ(Rebuilt(), !c.indexCurrent);
    if (c.dirty) {
      SubboardHeader h;
      h.raw[0] = 0x42;
      SyncSubboardIndexEntry("NET", h);
      ASSERT_TRUE(SubboardDirectory().IndexDirty);
    }
    const int64_t indexTime = td::FileTime(Sqx());
    switch (c.during) {
      case During::kNothing:
        break;
      case During::kTouch:
        td::SetFileTime(Sl2(), c.sl2Time + 10);
        break;
      case During::kRewrite:
        // In place, as a node writes: the file the directory holds open.
        td::WriteFile(Sl2(), grownBytes);
        td::SetFileTime(Sl2(), c.sl2Time);  // even with its old time back
        break;
      case During::kReplace:
        grown.Write(Data("GROWN"));
        td::SetFileTime(Data("GROWN"), c.sl2Time);
        std::filesystem::rename(Data("GROWN"), Sl2());
        break;
    }
    CloseSubboardDirectory();
    const bool changed = c.during != During::kNothing;
    if (c.carried) {
      EXPECT_EQ(td::FileTime(Sqx()), c.sl2Time);
    } else if (changed) {
      EXPECT_LT(td::FileTime(Sqx()), td::FileTime(Sl2()));
    } else {
      EXPECT_EQ(td::FileTime(Sqx()), indexTime);
    }
    ASSERT_TRUE(Open());
    EXPECT_EQ(Rebuilt(), c.rebuildsNext);
    EXPECT_EQ(FindSubboardIndex("ADDED") != 0,
              c.during == During::kRewrite || c.during == During::kReplace);
    EXPECT_NE(FindSubboardIndex("NET"), 0);
    CloseSubboardDirectory();
  }
}

// A saved index never carries a time in the step of the file system's own
// stamp of its last write: a write of the directory file after that is
// stamped in the same step or a later one, and must make the index older.
// So the index takes the directory file's time only when that is a step
// earlier; a directory file of the clock's step (written in it), or ahead
// of the clock, gives the step before the clock, and the next open rebuilds
// once. A directory file that changed before the save leaves the index
// older than any.
TEST_F(DirectoryTest, SavedIndexIsStampedAStepBeforeTheFileSystemClock) {
  auto boards = MixedBoards();
  auto dir = td::MakeSubboardDirectory(boards);
  boards.push_back(td::NamedSubboards({"ADDED"})[0]);
  td::MakeSubboardDirectory(boards).Write(Data("GROWN"));
  const td::Bytes grown = td::ReadFile(Data("GROWN"));
  std::filesystem::remove(Data("GROWN"));
  const int64_t clock =
      kBaseTime + 40;  // a minute's start: the step before borrows
  const int64_t earliest = UnixFromDosTime(kDosTimeEarliest);
  struct Case {
    const char* what;
    int64_t sl2Time;
    bool rewrittenBeforeSave;
    int64_t indexTime;
    bool rebuildsNext;
  } cases[] = {
      {"long before the clock", kBaseTime, false, kBaseTime, false},
      {"a step before the clock", clock - 2, false, clock - 2, false},
      {"in the clock's step", clock, false, clock - 2, true},
      {"in the clock's step, a second on", clock + 1, false, clock - 2, true},
      {"ahead of the clock", clock + 86400, false, clock - 2, true},
      {"rewritten before the save", kBaseTime, true, earliest, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteDirectory(dir, c.sl2Time);
    std::filesystem::remove(Sqx());
    files_.pinnedClock = DosTimeFromUnix(clock);
    bool rewrite = c.rewrittenBeforeSave;
    files_.onCreate = [&](std::string_view p) {
      if (!rewrite || !EndsWith(p, kSubboardIndexName)) return;
      rewrite = false;
      td::WriteFile(Sl2(), grown);  // in place, its time set back
      td::SetFileTime(Sl2(), c.sl2Time);
    };
    ASSERT_TRUE(Open());
    ASSERT_TRUE(Rebuilt());
    files_.onCreate = nullptr;
    EXPECT_EQ(td::FileTime(Sqx()), c.indexTime);
    CloseSubboardDirectory();
    EXPECT_EQ(td::FileTime(Sqx()), c.indexTime);
    ASSERT_TRUE(Open());
    EXPECT_EQ(Rebuilt(), c.rebuildsNext);
    EXPECT_EQ(FindSubboardIndex("ADDED") != 0, c.rewrittenBeforeSave);
    CloseSubboardDirectory();
  }
}

// The close's carry-over of the directory file's time obeys the same rule,
// against the file system's stamp of the carry-over itself: after a save in
// the directory file's own step, the close carries its time over once the
// clock is a step on, so that the next open loads; not while the clock is
// still in that step, nor when the directory file is written as the clock
// is read, nor without a reading.
TEST_F(DirectoryTest,
       CloseCarriesTheTimeOverOnlyAStepBeforeTheFileSystemClock) {
  auto boards = MixedBoards();
  auto dir = td::MakeSubboardDirectory(boards);
  boards.push_back(td::NamedSubboards({"ADDED"})[0]);
  td::MakeSubboardDirectory(boards).Write(Data("GROWN"));
  const td::Bytes grown = td::ReadFile(Data("GROWN"));
  std::filesystem::remove(Data("GROWN"));
  const int64_t written =
      kBaseTime + 40;  // the directory file's time, and the save's clock
  struct Case {
    const char* what;
    int64_t closeClock;
    bool rewrittenAtTheReading;
    bool noReading;
    bool carried;
  } cases[] = {
      {"the clock a step on", written + 2, false, false, true},
      {"the clock an hour on", written + 3600, false, false, true},
      {"the clock still in the step", written + 1, false, false, false},
      {"written as the clock is read", written + 2, true, false, false},
      {"no reading", written + 2, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteDirectory(dir, written);
    std::filesystem::remove(Sqx());
    files_.pinnedClock = DosTimeFromUnix(written);
    ASSERT_TRUE(Open());
    ASSERT_TRUE(Rebuilt());
    ASSERT_EQ(td::FileTime(Sqx()), written - 2);
    files_.pinnedClock = DosTimeFromUnix(c.closeClock);
    if (c.noReading)
      files_.Fail(Op::kGetChangeTime, io::kAccessDenied,
                  FaultFileService::kForever);
    bool rewrite = c.rewrittenAtTheReading;
    files_.onClockRead = [&] {
      if (!rewrite) return;
      rewrite = false;
      td::WriteFile(Sl2(), grown);
      td::SetFileTime(Sl2(), written);
    };
    CloseSubboardDirectory();
    files_.onClockRead = nullptr;
    files_.HealAll();
    EXPECT_EQ(td::FileTime(Sqx()), c.carried ? written : written - 2);
    ASSERT_TRUE(Open());
    EXPECT_EQ(Rebuilt(), !c.carried);
    EXPECT_EQ(FindSubboardIndex("ADDED") != 0, c.rewrittenAtTheReading);
    CloseSubboardDirectory();
  }
}

// SUBBOARD.SQX is only ever the data directory's own regular file: a link
// of that name is not loaded through, and the close sets the time of the
// very file the open loaded or installed, never of a file that took its
// name meanwhile (a link to another file, another pass's index).
TEST_F(DirectoryTest, IndexTimeIsSetOnlyOnTheFileTheOpenHad) {
  auto boards = MixedBoards();
  auto dir = td::MakeSubboardDirectory(boards);
  const td::Bytes index = td::SubboardIndexFile(dir);
  // Written in the step of the save, with the clock a step on at the close:
  // the close would carry the directory file's time over to its own index.
  const int64_t written = kBaseTime + 40;
  const std::string other = root_ + "/other";
  enum class Put { kLink, kFile };
  struct Case {
    const char* what;
    Put put;
    bool rewrite;  // the BBS rewrites SUBBOARD.SL2 meanwhile
  } cases[] = {
      {"link, time carried over", Put::kLink, false},
      {"another file, time carried over", Put::kFile, false},
      {"link, index left older", Put::kLink, true},
      {"another file, index left older", Put::kFile, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteDirectory(dir, c.rewrite ? kBaseTime : written);
    std::filesystem::remove(Sqx());
    files_.pinnedClock = DosTimeFromUnix(written);
    ASSERT_TRUE(Open());
    ASSERT_TRUE(Rebuilt());
    files_.pinnedClock = DosTimeFromUnix(written + 2);
    td::WriteFile(other, index);
    td::SetFileTime(other, kBaseTime + 20);
    std::filesystem::remove(Sqx());
    if (c.put == Put::kLink) {
      std::filesystem::create_symlink(other, Sqx());
    } else {
      std::filesystem::copy_file(other, Sqx());
      td::SetFileTime(Sqx(), kBaseTime + 20);
    }
    if (c.rewrite) {
      auto more = boards;
      more.push_back(td::NamedSubboards({"ADDED"})[0]);
      td::MakeSubboardDirectory(more).Write(Sl2());
    }
    CloseSubboardDirectory();
    EXPECT_EQ(td::FileTime(other), kBaseTime + 20);
    EXPECT_EQ(td::FileTime(Sqx()), kBaseTime + 20);
    EXPECT_EQ(std::filesystem::is_symlink(Sqx()), c.put == Put::kLink);
    std::filesystem::remove(Sqx());
  }
}

// A link named SUBBOARD.SQX is not read as the index, however current the
// file it names looks: the index is rebuilt and saved in its place, and the
// file behind the link stays as it was.
TEST_F(DirectoryTest, IndexIsNotLoadedThroughALink) {
  auto dir = td::MakeSubboardDirectory(MixedBoards());
  WriteDirectory(dir);
  td::Bytes marked = td::SubboardIndexFile(dir);
  for (size_t at = 0; at < marked.size(); at += 16) marked[at + 11] = 0x77;
  const std::string other = root_ + "/other";
  td::WriteFile(other, marked);
  td::SetFileTime(other, kBaseTime + 20);
  std::filesystem::create_symlink(other, Sqx());
  ASSERT_TRUE(Open());
  EXPECT_TRUE(Rebuilt());
  EXPECT_NE(EntryInMemory(1).Attr, 0x77);
  CloseSubboardDirectory();
  EXPECT_FALSE(std::filesystem::is_symlink(Sqx()));
  EXPECT_EQ(IndexBytes(), td::SubboardIndexFile(dir));
  EXPECT_EQ(td::ReadFile(other), marked);
  EXPECT_EQ(td::FileTime(other), kBaseTime + 20);
}

TEST_F(DirectoryTest, FailedSaveLeavesTheOldIndexUntrusted) {
  auto dir = td::MakeSubboardDirectory(MixedBoards());
  WriteDirectory(dir);
  td::Bytes stale = td::SubboardIndexFile(dir);
  stale[11] = 0x77;
  WriteIndex(stale, kBaseTime - 2);
  files_.Fail(Op::kInstallTemp, io::kAccessDenied);
  ASSERT_TRUE(Open());
  EXPECT_TRUE(Rebuilt());
  EXPECT_EQ(IndexBytes(), stale);
  EXPECT_FALSE(IndexTempLeft());
  // The index in memory is the rebuilt one.
  EXPECT_EQ(EntryInMemory(1).Attr, td::SubboardIndexFile(dir)[11]);
  CloseSubboardDirectory();
  // The close must not make the stale file look current.
  EXPECT_EQ(td::FileTime(Sqx()), kBaseTime - 2);
  ASSERT_TRUE(Open());
  EXPECT_TRUE(Rebuilt());
  EXPECT_EQ(IndexBytes(), td::SubboardIndexFile(dir));
  CloseSubboardDirectory();
}

// An index that cannot be saved is said once a run, whether its file, a
// write, its commit or its rename failed, and said again in the next run of
// the same process (a test or fuzz harness that runs the program's modules
// again).
TEST_F(DirectoryTest, AnIndexThatCannotBeSavedIsSaidOnceARun) {
  WriteDirectory(td::MakeSubboardDirectory(MixedBoards()));
  const std::string line =
      "torvex: the subboard index cannot be saved in DATA\\ (" + Sqx() +
      "): access denied\n";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    testing::internal::CaptureStderr();
    for (Op op :
         {Op::kCreateTemp, Op::kWriteAt, Op::kCommit, Op::kInstallTemp}) {
      files_.Fail(op, io::kAccessDenied);
      ASSERT_TRUE(Open());
      EXPECT_TRUE(Rebuilt());
      CloseSubboardDirectory();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    ResetSubboardDirectoryForTests();
  }
}

// No failure to save the index stops the program: whether its temporary
// file cannot be made, a write or the commit fails (a full disk, a quota, a
// file-size limit), its time cannot be set (an index left with the time of
// its own write could match a directory file written in the same two
// seconds) or the rename fails, the old index stays as it was (bytes
// and time, so the next open rebuilds again), nothing of the new one is
// left, the rebuilt index is used from memory, and the failure is said.
TEST_F(DirectoryTest, FailedSaveLeavesTheOldIndexAndTheIndexInMemory) {
  auto dir = td::MakeSubboardDirectory(
      td::NamedSubboards(td::GeneratedSubboardNames(600, 3)));
  const td::Bytes old =
      td::SubboardIndexFile(td::MakeSubboardDirectory(MixedBoards()));
  struct Case {
    const char* what;
    Op op;
    int code;
    int skip;
  } cases[] = {
      {"no temporary file", Op::kCreateTemp, io::kAccessDenied, 0},
      {"first write", Op::kWriteAt, io::kDiskFull, 0},
      {"third write of several", Op::kWriteAt, io::kDiskFull, 2},
      {"commit", Op::kCommit, io::kDiskFull, 0},
      {"its time not set", Op::kSetTime, io::kAccessDenied, 0},
      {"rename", Op::kInstallTemp, io::kAccessDenied, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteDirectory(dir);
    WriteIndex(old, kBaseTime - 2);
    // 100 entries a write.
    files_.onCreate = [this](std::string_view p) {
      if (EndsWith(p, kSubboardIndexName))
        heap_.SetBudget(heap_.Used() + 4096 + 100 * 16);
    };
    files_.Fail(c.op, c.code, 1, c.skip);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(Open());
    std::string err = testing::internal::GetCapturedStderr();
    heap_.SetBudget(Heap::kDefaultBudget);
    files_.onCreate = nullptr;
    files_.HealAll();
    EXPECT_TRUE(Rebuilt());
    EXPECT_TRUE(err.starts_with(
        "torvex: the subboard index cannot be saved in DATA\\ ("))
        << err;
    EXPECT_EQ(IndexBytes(), old);
    EXPECT_FALSE(IndexTempLeft());
    EXPECT_EQ(SubboardDirectory().EntryCount, 600);
    for (size_t k = 0; k < dir.nameOrder.size(); ++k) {
      const std::string& name = dir.boards[dir.nameOrder[k] - 1].name;
      ASSERT_EQ(FindSubboardIndex(PString(name)), k + 1) << name;
    }
    CloseSubboardDirectory();
    EXPECT_EQ(td::FileTime(Sqx()), kBaseTime - 2);
    ResetSubboardDirectoryForTests();  // a new run, which says it again
  }
}

// An index not older than the directory is used as it stands: its entries
// are its size div 16, whatever TreeSize says, and every one of them can be
// found. Only one that cannot be opened is rebuilt.
TEST_F(DirectoryTest, CurrentIndexOfAnySizeIsLoadedAsItStands) {
  auto dir = td::MakeSubboardDirectory(MixedBoards());
  td::Bytes correct = td::SubboardIndexFile(dir);
  td::Bytes shortIndex(correct.begin(), correct.end() - 16);
  td::Bytes longIndex = correct;
  longIndex.push_back(0);
  // Eight more entries after the tree's eight, for names no record holds.
  auto extra = td::MakeSubboardDirectory(
      td::NamedSubboards({"X1", "X2", "X3", "X4", "X5", "X6", "X7", "X8"}));
  td::Bytes doubled = correct;
  td::Bytes more = td::SubboardIndexFile(extra);
  doubled.insert(doubled.end(), more.begin(), more.end());
  struct Case {
    const char* what;
    td::Bytes index;
    bool failOpen;
    uint16_t entries;
    bool rebuilt;
  } cases[] = {
      {"one entry short", shortIndex, false, 7, false},
      {"one byte long", longIndex, false, 8, false},
      {"twice the entries", doubled, false, 16, false},
      {"empty", {}, false, 0, false},
      {"found but not openable", correct, true, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteDirectory(dir);
    WriteIndex(c.index);
    // The directory file is opened first; the index is the second open.
    if (c.failOpen) files_.Fail(Op::kOpen, io::kAccessDenied, 1, /*skip=*/1);
    ASSERT_TRUE(Open());
    files_.HealAll();
    EXPECT_EQ(Rebuilt(), c.rebuilt);
    EXPECT_EQ(SubboardDirectory().EntryCount, c.entries);
    EXPECT_EQ(IndexBytes(), c.rebuilt ? correct : c.index);
    // Every entry counted was loaded into the block.
    for (uint16_t i = 1; i <= c.entries; ++i) {
      SubboardIndexEntry e = EntryInMemory(i);
      ASSERT_EQ(0, std::memcmp(&e, &IndexBytes()[(i - 1) * 16u], 16)) << i;
    }
    CloseSubboardDirectory();
  }
}

TEST_F(DirectoryTest, DirectoryThatCannotBeHeldIsNotOpened) {
  struct Case {
    uint16_t recordSize;
    bool opens;
  } cases[] = {
      {0, false}, {161, false}, {200, false}, {160, true}, {114, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recordSize);
    auto dir = td::MakeSubboardDirectory(
        MixedBoards(), td::TreeShape::kBalanced, c.recordSize);
    WriteDirectory(dir);
    std::filesystem::remove(Sqx());
    EXPECT_EQ(Open(), c.opens);
    EXPECT_EQ(SubboardDirectory().File.IsOpen, c.opens);
    EXPECT_EQ(SubboardDirectory().IndexHandle != 0, c.opens);
    EXPECT_EQ(std::filesystem::exists(Sqx()), c.opens);
    if (c.opens) {
      EXPECT_EQ(IndexBytes(), td::SubboardIndexFile(dir));
    }
    EXPECT_EQ(LookupSubboard("NET") != nullptr, c.opens);
    CloseSubboardDirectory();
  }
}

TEST_F(DirectoryTest, NoBlockForTheIndexMeansNoDirectory) {
  WriteDirectory(td::MakeSubboardDirectory(MixedBoards()));
  // No room on the heap for the block store's first table of handles.
  heap_.SetBudget(heap_.Used() + 512);
  EXPECT_FALSE(Open());
  heap_.SetBudget(Heap::kDefaultBudget);
  EXPECT_FALSE(SubboardDirectory().File.IsOpen);
  EXPECT_EQ(SubboardDirectory().IndexHandle, 0);
  EXPECT_EQ(SubboardDirectory().EntryCount, 0);
  EXPECT_EQ(LookupSubboard("NET"), nullptr);
  EXPECT_TRUE(Open());
  CloseSubboardDirectory();
}

TEST_F(DirectoryTest, SubboardDirectoryFileMissing) {
  EXPECT_FALSE(Open());
  EXPECT_EQ(LastIoError(), io::kFileNotFound);
  EXPECT_FALSE(std::filesystem::exists(Sqx()));
  CloseSubboardDirectory();  // harmless
}

}  // namespace
}  // namespace torvex::testing_subboards
