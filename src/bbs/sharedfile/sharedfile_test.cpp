#include "bbs/sharedfile/sharedfile.h"
#include "bbs/sharedfile/readahead.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../testdata/builders.h"
#include "../testdata/test_platform.h"
#include "../testdata/test_tempdir.h"
#include "env/env.h"
#include "platform/environment.h"
#include "platform/fake_host.h"
#include "platform/fault_files.h"
#include "platform/heap.h"
#include "platform/linux_files.h"
#include "platform/linux_host.h"
#include "platform/report.h"
#include "platform/runtime.h"

extern char** environ;

namespace torvex {
namespace {

using testdata::Bytes;
using Op = FaultFileService::Op;
using ::testing::ExitedWithCode;

// --- Fixtures ---

constexpr uint16_t kRecSize = 10;
constexpr int32_t kFirst = 24;  // records follow the 12-byte second header

// A data file: the layer's header, a second header holding 1111 and 3333 as
// its first and third int32, then `records` records whose bytes all hold the
// record's number.
Bytes DataFile(int records, uint16_t recSize = kRecSize,
               int32_t first = kFirst) {
  Bytes b(static_cast<size_t>(first), 0);
  testdata::PutWord(b, 0, 0x1234);
  testdata::PutWord(b, 2, recSize);
  testdata::PutInt32(b, 4, first);
  testdata::PutInt32(b, 12, 1111);
  testdata::PutInt32(b, 20, 3333);
  for (int n = 1; n <= records; ++n)
    b.insert(b.end(), recSize, static_cast<uint8_t>(n));
  return b;
}

void AppendRecords(const std::string& path, int from, int to,
                   uint16_t recSize = kRecSize) {
  FILE* fp = std::fopen(path.c_str(), "ab");
  for (int n = from; n <= to; ++n)
    for (int i = 0; i < recSize; ++i) std::fputc(n & 0xFF, fp);
  std::fclose(fp);
}

std::string ToolPath(const char* tool) {
  const char* dir = std::getenv("TORVEX_TOOLS");
  std::filesystem::path d =
      dir && *dir
          ? std::filesystem::path(dir)
          : std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return (d / tool).string();
}

// Another program holding a byte-range lock: the lockhold tool, started and
// waited for until it reports that it holds the lock.
class LockHolder {
 public:
  LockHolder(const std::string& file, int64_t offset, int64_t length,
             const char* kind, const char* mode, int seconds) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string tool = ToolPath("lockhold");
    std::vector<std::string> args = {tool,
                                     file,
                                     std::to_string(offset),
                                     std::to_string(length),
                                     std::to_string(seconds),
                                     kind,
                                     mode};
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, tool.c_str(), &fa, nullptr, argv.data(), environ) !=
        0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char line[16] = {};
    ssize_t n = pid_ > 0 ? read(fds[0], line, sizeof line - 1) : -1;
    close(fds[0]);
    locked_ = n > 0 && std::string(line, static_cast<size_t>(n)) == "locked\n";
  }
  ~LockHolder() { Stop(); }
  bool Locked() const { return locked_; }
  pid_t Pid() const { return pid_; }
  // Ends the other program; its locks are gone when this returns.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

class SharedFileTest;
SharedFileTest* g_test = nullptr;

// Members are public: the tables of cases below reach into the fixture.
class SharedFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(tmp_.made());
    path = dir_ + "/DATA.SL2";
    g_test = this;
    host.tickStep = 1;
    Start();
  }
  void TearDown() override {
    holders.clear();
    CloseShared(f);
    g_test = nullptr;
  }

  // Start-up as the program runs it, on the scripted host with the tick
  // counter as the clock: WaitTicks(n) then makes exactly n releases, so the
  // release count tells the waits apart. A first handler, which runs last,
  // reports what the fatal path did.
  void Start() {
    ResetRuntimeForTests();
    InstallExitHandler(Report);
    DetectMultitasker(host);
    SetWaitMethod(kTickCounterWait);
    SharedStartup(files, host, heap);
    InitShared(f);
  }
  static void Report() {
    std::fprintf(stderr, "releases=%d tests=%d writes=%d\n",
                 g_test->host.Count(HostCall::kReleaseVm),
                 g_test->files.Calls(Op::kTestRegion),
                 g_test->files.Calls(Op::kWriteAt));
  }
  void ResetCounts() {
    files.ResetCounts();
    host.calls.clear();
  }

  void Open(const Bytes& content) {
    testdata::WriteFile(path, content);
    AssignName(f, PString(path));
    ASSERT_TRUE(OpenShared(f));
  }
  std::vector<FaultFileService::Transfer> Writes() const {
    std::vector<FaultFileService::Transfer> w;
    for (const auto& t : files.Transfers())
      if (t.op == Op::kWriteAt) w.push_back(t);
    return w;
  }

  testdata::TestTempDir tmp_;
  const std::string& dir_ = tmp_.path();
  std::string path;
  // Its end leaves the wait module with no host, whichever a test bound.
  testdata::TestPlatform<> platform;
  MapEnvironment& env = platform.env;
  FaultFileService& files = platform.files;
  FakeHost& host = platform.host;
  Heap& heap = platform.heap;
  SharedFile f;
  std::vector<std::unique_ptr<LockHolder>> holders;
};

const std::string kAdvice100 =
    "This error usually indicates that a data file is corrupt. If the error "
    "occured\n"
    "on a message subboard or file area, use the CONFIG program to repair the "
    "area.\n"
    "If it occured on the User or Alias file, run User/Balance. If you cannot\n"
    "resolve the problem, try restoring the affected files from your last "
    "backup.\n"
    "\n";
const std::string kAdvice4 =
    "This error may be due to lack of file handles. Increase the FILES= "
    "statement\n"
    "in your CONFIG.SYS file, reboot your system and try again.\n"
    "\n";

// --- Opening, positions, counts ---

TEST_F(SharedFileTest, OpenReadsHeaderAndCountsRecords) {
  struct Case {
    uint16_t recSize;
    int32_t first;
    int records;
    int extraBytes;  // a partial record at the end
  };
  const Case cases[] = {
      {10, 24, 0, 0}, {10, 24, 3, 0}, {128, 24, 7, 0}, {7, 100, 5, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.recSize << "/" << c.first << "/" << c.records);
    f.RecordSize = 99;  // replaced by the header
    Bytes b = DataFile(c.records, c.recSize, c.first);
    b.insert(b.end(), static_cast<size_t>(c.extraBytes), 0xEE);
    Open(b);
    EXPECT_TRUE(f.IsOpen);
    EXPECT_EQ(f.RecordSize, c.recSize);
    EXPECT_EQ(f.FirstRecordPos, c.first);
    EXPECT_EQ(Bytes(f.Header, f.Header + 12), Bytes(b.begin(), b.begin() + 12));
    EXPECT_EQ(RecordPosition(f, 1), c.first);
    EXPECT_EQ(RecordCount(f), c.records);
    EXPECT_EQ(SecondHeaderFirst(f), 1111);
    EXPECT_EQ(SecondHeaderThird(f), 3333);
    if (c.records > 0) {
      std::vector<uint8_t> rec(c.recSize);
      ReadRecord(f, c.records, rec.data());
      EXPECT_EQ(rec, std::vector<uint8_t>(c.recSize,
                                          static_cast<uint8_t>(c.records)));
    }
    EXPECT_EQ(LastIoError(), 0);
    EXPECT_EQ(FileNameOf(f.file).Str(), path);
    CloseShared(f);
  }
}

TEST_F(SharedFileTest, RecordPositionStaysInRange) {
  struct Case {
    uint16_t recSize;
    int32_t first;
    int32_t n;
    int32_t pos;
  };
  const Case cases[] = {
      {10, 24, 1, 24},
      {10, 24, 3, 44},
      {10, 24, 0, 14},
      {65535, INT32_MAX - 10, 2, kUnaddressable},  // past the 32-bit range
      {1000, 24, INT32_MAX, kUnaddressable},
      {1000, 24, INT32_MIN, kUnaddressable},
      {1, INT32_MAX, 1, INT32_MAX},  // the last byte DOS addresses
  };
  for (const Case& c : cases) {
    SharedFile g;
    g.RecordSize = c.recSize;
    g.FirstRecordPos = c.first;
    EXPECT_EQ(RecordPosition(g, c.n), c.pos) << c.n;
  }
}

TEST_F(SharedFileTest, CloseIsHarmlessOnAClosedHandle) {
  CloseShared(f);  // only initialised
  Open(DataFile(1));
  CloseShared(f);
  CloseShared(f);
  EXPECT_FALSE(f.IsOpen);
  EXPECT_EQ(files.Calls(Op::kClose), 1);
  // The name may be assigned anew and the handle opened again.
  Open(DataFile(2));
  EXPECT_EQ(RecordCount(f), 2);
}

TEST_F(SharedFileTest, OpenOfAMissingFileFailsQuietly) {
  AssignName(f, PString(dir_ + "/NOSUCH.SL2"));
  EXPECT_FALSE(OpenShared(f));
  EXPECT_FALSE(f.IsOpen);
  EXPECT_EQ(LastIoError(), 2);
}

TEST_F(SharedFileTest, CommitChoosesTheServiceByDosVersion) {
  struct Case {
    uint8_t major, minor;
    bool commit;  // else duplicate and close
  };
  const Case cases[] = {{2, 11, false}, {3, 20, false}, {3, 30, true},
                        {3, 31, true},  {4, 0, true},   {5, 0, true},
                        {20, 10, true}};
  for (const Case& c : cases) {
    host.version = {c.major, c.minor};
    Start();
    Open(DataFile(1));
    ResetCounts();
    files.Fail(Op::kCommit, 5,
               FaultFileService::kForever);  // errors are ignored
    files.Fail(Op::kDupClose, 6, FaultFileService::kForever);
    CommitFile(f.file);
    EXPECT_EQ(files.Calls(Op::kCommit), c.commit ? 1 : 0)
        << int(c.major) << "." << int(c.minor);
    EXPECT_EQ(files.Calls(Op::kDupClose), c.commit ? 0 : 1);
    files.HealAll();
    CloseShared(f);
  }
}

// --- Reads beyond the size the handle knows ---

TEST_F(SharedFileTest, RecordAppendedByAnotherProgramIsRead) {
  Open(DataFile(3));
  AppendRecords(path, 4, 4);
  ResetCounts();
  uint8_t rec[kRecSize];
  ReadRecord(f, 4, rec);
  EXPECT_EQ(rec[0], 4);
  EXPECT_EQ(LastIoError(), 0);
  EXPECT_EQ(RecordCount(f), 4);
  // Every Linux handle sees the true size: nothing is written back.
  EXPECT_EQ(files.Calls(Op::kWriteAt), 0);
}

// A handle that still reports the size it saw at opening, as a DOS handle
// does: the tail is copied through it, in pieces of at most 65520 bytes, each
// within the heap budget, and the file's bytes stay as they were.
TEST_F(SharedFileTest, StaleSizeIsRefreshedByCopyingTheTail) {
  struct Case {
    int appended;
    size_t budget;
    std::vector<uint32_t> pieces;
  };
  const Case cases[] = {
      {1, Heap::kDefaultBudget, {10}},
      {6552, 70000, {65520}},
      {15000, 70000, {65520, 65520, 18960}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    Open(DataFile(3));
    int64_t old = static_cast<int64_t>(DataFile(3).size());
    files.FreezeSize(f.file.handle, old);
    AppendRecords(path, 4, 3 + c.appended);
    Bytes before = testdata::ReadFile(path);
    heap.SetBudget(c.budget);
    ResetCounts();

    uint8_t rec[kRecSize];
    ReadRecord(f, 3 + c.appended, rec);
    EXPECT_EQ(rec[0], static_cast<uint8_t>(3 + c.appended));
    EXPECT_EQ(LastIoError(), 0);
    std::vector<FaultFileService::Transfer> w = Writes();
    ASSERT_EQ(w.size(), c.pieces.size());
    int64_t pos = old;
    for (size_t i = 0; i < w.size(); ++i) {
      EXPECT_EQ(w[i].handle, f.file.handle);
      EXPECT_EQ(w[i].pos, pos);
      EXPECT_EQ(w[i].count, c.pieces[i]);
      pos += w[i].count;
    }
    EXPECT_EQ(testdata::ReadFile(path), before);
    EXPECT_EQ(heap.Used(), 0u);
    EXPECT_EQ(RecordCount(f), 3 + c.appended);
    heap.SetBudget(Heap::kDefaultBudget);
    CloseShared(f);
  }
}

// --- Access conflicts ---

TEST_F(SharedFileTest, DeniedAccessIsRetriedAfterAWait) {
  Open(DataFile(3));
  ResetCounts();
  files.Fail(Op::kReadAt, 5, 2);
  uint8_t rec[kRecSize];
  ReadRecord(f, 2, rec);
  EXPECT_EQ(rec[0], 2);
  EXPECT_EQ(LastIoError(), 0);
  EXPECT_EQ(files.Calls(Op::kReadAt), 3);
  EXPECT_EQ(host.Count(HostCall::kReleaseVm), 2 * 9);
}

struct LockKind {
  const char* kind;
  const char* mode;
};
const LockKind kLockKinds[] = {
    {"ofd", "write"}, {"posix", "write"}, {"ofd", "read"}};

// The other program lets go while the reader waits (during its third wait).
// A read ahead of bytes that are of use only whole: all of them, or false
// with nothing waited for, retried or reported.
TEST_F(SharedFileTest, ReadAheadExactlyIsTheWholeCountOrNothing) {
  struct Case {
    int32_t pos;
    uint32_t count;
    bool locked;  // another program holds a lock over the region
    bool read;
  };
  const Case cases[] = {
      {24, 30, false, true},   // records 1 to 3, up to the end of the file
      {44, 10, false, true},   // record 3
      {24, 31, false, false},  // one byte past the end
      {60, 4, false, false},   // wholly past the end
      {24, 10, true, false},  {-1, 4, false, false},
  };
  Open(DataFile(3));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pos << "+" << c.count);
    ResetCounts();
    if (c.locked) files.Fail(Op::kTestRegion, io::kLockViolation);
    uint8_t buf[40] = {};
    EXPECT_EQ(TryReadAheadExactly(f.file, buf, c.pos, c.count), c.read);
    if (c.read) {
      EXPECT_EQ(buf[c.count - 1], static_cast<uint8_t>(3));
    }
    EXPECT_EQ(files.Calls(Op::kReadAt),
              c.read || (!c.locked && c.pos >= 0) ? 1 : 0);
    EXPECT_EQ(host.Count(HostCall::kReleaseVm), 0);
    EXPECT_EQ(LastIoError(), 0);
  }
  CloseShared(f);
}

TEST_F(SharedFileTest, LockedRegionIsReadOnceReleased) {
  for (const LockKind& k : kLockKinds) {
    SCOPED_TRACE(std::string(k.kind) + " " + k.mode);
    Open(DataFile(3));
    // Record 2 locked; records 1 and 3 are free.
    LockHolder other(path, RecordPosition(f, 2), kRecSize, k.kind, k.mode, 60);
    ASSERT_TRUE(other.Locked());
    ResetCounts();
    uint8_t rec[kRecSize];
    ReadRecord(f, 3, rec);
    ReadRecord(f, 1, rec);
    EXPECT_EQ(files.Calls(Op::kTestRegion), 2);
    host.onGiveAway = [&] {
      if (host.Count(HostCall::kReleaseVm) == 20) other.Stop();
    };
    ReadRecord(f, 2, rec);
    host.onGiveAway = nullptr;
    EXPECT_EQ(rec[0], 2);
    EXPECT_EQ(LastIoError(), 0);
    EXPECT_EQ(files.Calls(Op::kTestRegion), 2 + 4);
    EXPECT_EQ(host.Count(HostCall::kReleaseVm), 3 * 9);
    CloseShared(f);
  }
}

// The same on the real clock: about two seconds of waiting.
TEST_F(SharedFileTest, LockedRegionIsReadAfterARealWait) {
  LinuxHostServices linuxHost;
  DetectMultitasker(linuxHost);  // wait method 1, the DOS clock
  Open(DataFile(3));
  LockHolder other(path, 0, 0, "ofd", "write", 2);  // the whole file
  ASSERT_TRUE(other.Locked());
  ResetCounts();
  uint8_t rec[kRecSize];
  ReadRecord(f, 3, rec);
  EXPECT_EQ(rec[0], 3);
  EXPECT_EQ(LastIoError(), 0);
  EXPECT_GT(files.Calls(Op::kTestRegion), 1);
}

// --- Fatal paths ---

struct FatalCase {
  const char* name;
  std::function<void(SharedFileTest&)> setup;  // runs in the test
  std::function<void(SharedFileTest&)> fatal;  // runs in the child, must end it
  int exitCode;
  std::function<std::string(const std::string& path)> stderrText;
};

class SharedFileFatalTest : public SharedFileTest {
 public:
  void Run(const FatalCase& c) {
    SCOPED_TRACE(c.name);
    Start();
    c.setup(*this);
    ResetCounts();
    EXPECT_EXIT(c.fatal(*this), ExitedWithCode(c.exitCode),
                ::testing::Eq(c.stderrText(path)));
    holders.clear();
    files.HealAll();
    CloseShared(f);
  }
};

void ReadRec(SharedFileTest& t, int32_t n) {
  uint8_t rec[kRecSize];
  ReadRecord(t.f, n, rec);
}

// The report and the line after it that says what the host met.
std::string Line(const char* op, int code, const std::string& path) {
  return std::string(op) + " Error " + std::to_string(code) + " on file " +
         path + "\ntorvex: cannot " + (op[0] == 'R' ? "read " : "write ") +
         path + ": " + DosErrorText(code) + "\n";
}
// The two lines of a wait that lasted past 5 s: the file and what holds
// it, then how the wait ended.
std::string LongWait(const std::string& path, const std::string& cause,
                     const std::string& end) {
  return "torvex: waiting for " + path + ": " + cause +
         "\ntorvex: the wait for " + path + " ended after 60 s: " + end + "\n";
}
std::string Tail(int code, int releases, int tests, int writes) {
  std::string s = "I/O Error Code = " + std::to_string(code) + "\n";
  if (code == 100) s += kAdvice100;
  return s + "releases=" + std::to_string(releases) +
         " tests=" + std::to_string(tests) +
         " writes=" + std::to_string(writes) + "\n";
}

TEST_F(SharedFileFatalTest, TransferFailures) {
  auto openThree = [](SharedFileTest& t) { t.Open(DataFile(3)); };
  const int lockWaits = 121 * 9 + 4;
  const FatalCase cases[] = {
      {"read past the end nobody extended", openThree,
       [](SharedFileTest& t) { ReadRec(t, 4); }, 2,
       [](const std::string& p) {
         return Line("READ", 100, p) + Tail(100, 4, 2, 0);
       }},
      {"wild record number", openThree,
       [](SharedFileTest& t) { ReadRec(t, INT32_MAX); }, 2,
       [](const std::string& p) {
         // No byte of the file is asked for: not even its region tested.
         return Line("READ", 100, p) + Tail(100, 4, 0, 0);
       }},
      {"file shorter than its header",
       [](SharedFileTest& t) { testdata::WriteFile(t.path, Bytes(8, 1)); },
       [](SharedFileTest& s) {
         AssignName(s.f, PString(s.path));
         OpenShared(s.f);
       },
       2,
       [](const std::string& p) {
         return Line("READ", 100, p) + Tail(100, 4, 2, 0);
       }},
      {"record size 0", [](SharedFileTest& t) { t.Open(DataFile(3, 0)); },
       [](SharedFileTest& t) { RecordCount(t.f); }, 2,
       [](const std::string& p) {
         return "READ Error 100 on file " + p + "\ntorvex: cannot read " + p +
                ": its header gives its records a size of 0\n" +
                Tail(100, 4, 0, 0);
       }},
      {"read error 6 is fatal at once", openThree,
       [](SharedFileTest& t) {
         t.files.Fail(Op::kReadAt, 6);
         ReadRec(t, 1);
       },
       2,
       [](const std::string& p) {
         return Line("READ", 6, p) + Tail(6, 4, 1, 0);
       }},
      {"write error 101 is fatal at once", openThree,
       [](SharedFileTest& s) {
         s.files.Fail(Op::kWriteAt, 101);
         WriteAt(s.f.file, "0123456789", 24, 10);
       },
       2,
       [](const std::string& p) {
         return Line("WRITE", 101, p) + Tail(101, 4, 1, 1);
       }},
      {"write denied for good", openThree,
       [](SharedFileTest& s) {
         s.files.Fail(Op::kWriteAt, 5, FaultFileService::kForever);
         WriteAt(s.f.file, "0123456789", 24, 10);
       },
       2,
       [=](const std::string& p) {
         return LongWait(p, "access denied", "still locked, given up") +
                Line("WRITE", 5, p) + Tail(5, lockWaits, 121, 121);
       }},
      {"refresh's second open denied: one wait, then the short read again",
       [](SharedFileTest& s) {
         s.Open(DataFile(3));
         s.files.FreezeSize(s.f.file.handle,
                            static_cast<int64_t>(DataFile(3).size()));
         AppendRecords(s.path, 4, 4);
       },
       [](SharedFileTest& t) {
         t.files.Fail(Op::kOpen, 5, 2);  // read/write, then read only
         ReadRec(t, 4);
       },
       2,
       [](const std::string& p) {
         return Line("READ", 100, p) + Tail(100, 9 + 4, 2, 0);
       }},
      {"refresh's second open reaches another file: nothing copied",
       [](SharedFileTest& s) {
         s.Open(DataFile(3));
         s.files.FreezeSize(s.f.file.handle,
                            static_cast<int64_t>(DataFile(3).size()));
         // Replaced by a rename with a longer file while we held the old.
         testdata::WriteFile(s.path + ".new", DataFile(4));
         std::filesystem::rename(s.path + ".new", s.path);
       },
       [](SharedFileTest& t) { ReadRec(t, 4); }, 2,
       [](const std::string& p) {
         return Line("READ", 100, p) + Tail(100, 4, 2, 0);
       }},
      {"size query of RecordCount fails", openThree,
       [](SharedFileTest& s) {
         s.files.Fail(Op::kSize, 6);
         RecordCount(s.f);
       },
       6,
       [](const std::string& p) {
         return "releases=0 tests=0 writes=0\nRuntime error 6 at "
                "RecordCount.\ntorvex: cannot size " +
                p + ": invalid handle\n";
       }},
      {"size query of the refresh's second handle fails",
       [](SharedFileTest& s) {
         s.Open(DataFile(3));
         s.files.FreezeSize(s.f.file.handle,
                            static_cast<int64_t>(DataFile(3).size()));
         AppendRecords(s.path, 4, 4);
       },
       [](SharedFileTest& t) {
         t.files.Fail(Op::kSize, 6, 1, 1);
         ReadRec(t, 4);
       },
       6,
       [](const std::string& p) {
         return "releases=0 tests=1 writes=0\nRuntime error 6 at "
                "RefreshSize.\ntorvex: cannot size " +
                p + ": invalid handle\n";
       }},
      {"an interrupt during a lock wait ends the program", openThree,
       [](SharedFileTest& t) {
         // The signal comes while the first attempt meets the lock (a
         // transfer already polls before its first attempt), and with no
         // wait at all: only the retry loop's own poll can see it.
         struct SignalDuringTest : FaultFileService {
           using FaultFileService::FaultFileService;
           int TestRegion(FileHandle h, int64_t pos, uint32_t count) override {
             raise(SIGTERM);
             return FaultFileService::TestRegion(h, pos, count);
           }
         };
         static SignalDuringTest files(t.files);
         ResetRuntimeForTests();
         InstallExitHandler(SharedFileTest::Report);
         SharedStartup(files, t.host, t.heap);
         SetWaitMethod(3);
         InstallSignalHandlers();
         t.files.Fail(Op::kTestRegion, 33, FaultFileService::kForever);
         ReadRec(t, 1);
       },
       128 + SIGTERM,
       [](const std::string&) {
         return "I/O Error Code = 33\nreleases=0 tests=1 writes=0\n";
       }},
  };
  for (const FatalCase& c : cases) Run(c);
}

// Another program holds the region for longer than all the attempts.
// The reports name the lock by its bytes and its process, for an
// open-file-description lock too (whose process /proc/locks does not tell).
TEST_F(SharedFileFatalTest, RegionLockedForGood) {
  for (const LockKind& k : kLockKinds) {
    std::string holder;
    FatalCase c{k.kind,
                [&](SharedFileTest& s) {
                  s.Open(DataFile(3));
                  const int32_t at = RecordPosition(s.f, 2);
                  s.holders.push_back(std::make_unique<LockHolder>(
                      s.path, at, 1, k.kind, k.mode, 60));
                  ASSERT_TRUE(s.holders.back()->Locked());
                  holder = std::string("held by a region lock") +
                           (k.mode[0] == 'r' ? " (shared)" : "") +
                           " over bytes " + std::to_string(at) + "-" +
                           std::to_string(at) + " of process " +
                           std::to_string(s.holders.back()->Pid()) +
                           " (lockhold)";
                },
                [](SharedFileTest& t) { ReadRec(t, 2); }, 2,
                [&](const std::string& p) {
                  std::string line = Line("READ", 33, p);
                  line.replace(line.rfind(DosErrorText(33)),
                               DosErrorText(33).size(), holder);
                  return LongWait(p, holder, "still locked, given up") + line +
                         Tail(33, 121 * 9 + 4, 121, 0);
                }};
    Run(c);
  }
}

// The exit handler on a normal end, after what the caller left in LastIoError.
TEST_F(SharedFileFatalTest, ExitReportsTheLastError) {
  auto halt = [](SharedFileTest&) { Halt(0); };
  const FatalCase cases[] = {
      {"missing file",
       [](SharedFileTest& s) {
         AssignName(s.f, PString(s.path + ".NONE"));
         EXPECT_FALSE(OpenShared(s.f));
         EXPECT_EQ(LastIoError(), 2);
       },
       halt, 0, [](const std::string&) { return Tail(2, 4, 0, 0); }},
      {"no free file handle",
       [](SharedFileTest& s) {
         testdata::WriteFile(s.path, DataFile(1));
         AssignName(s.f, PString(s.path));
         s.files.Fail(Op::kOpen, 4);
         EXPECT_FALSE(OpenShared(s.f));
       },
       halt, 0,
       [](const std::string&) {
         return "I/O Error Code = 4\n" + kAdvice4 +
                "releases=4 tests=0 writes=0\n";
       }},
      {"cleared by a later read",
       [](SharedFileTest& s) {
         AssignName(s.f, PString(s.path + ".NONE"));
         EXPECT_FALSE(OpenShared(s.f));
         s.Open(DataFile(1));
         EXPECT_EQ(LastIoError(), 0);
       },
       halt, 0,
       [](const std::string&) {
         return std::string("releases=0 tests=0 writes=0\n");
       }},
  };
  for (const FatalCase& c : cases) Run(c);
}

}  // namespace
}  // namespace torvex
