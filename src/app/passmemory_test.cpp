// The pass's memory on its own, on real files in a temporary directory: what
// it remembers and when it trusts it, damaged files, and how it is written.
#include "app/passmemory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../testdata/builders.h"
#include "../testdata/test_tempdir.h"
#include "platform/environment.h"
#include "platform/fault_files.h"
#include "platform/linux_files.h"

namespace torvex {
namespace {

namespace fs = std::filesystem;
namespace td = torvex::testdata;
constexpr int64_t kSecond = 1'000'000'000;

// The Linux files with the directories' stamps moved on by `shift`, so that
// a file just written can be made to look as old as a test needs, or
// refused.
class ShiftedStamps : public FaultFileService {
 public:
  using FaultFileService::FaultFileService;
  using Refusal = FileService::StampRefusal;
  int64_t shift = 10 * kSecond;
  int64_t at = 0;      // not 0: every stamp's time, instead of the shifted one
  std::string atOnly;  // not empty: `at` only for the paths that begin so
  Refusal refusal = Refusal::kNone;
  std::vector<std::string> stamped;  // the paths stamps were taken for
  DirectoryStamp StampDirectoryOf(std::string_view p) override {
    stamped.emplace_back(p);
    DirectoryStamp s = FaultFileService::StampDirectoryOf(p);
    const bool fixed =
        at != 0 && (atOnly.empty() || p.substr(0, atOnly.size()) == atOnly);
    s.ns = fixed ? at : s.ns + shift;
    if (refusal != Refusal::kNone) s.refused = refusal;
    return s;
  }
};

class PassMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    fs::create_directories("MSGS");
    td::WriteFile("MSGS/GAMES.HDR", td::Bytes(300, 7));
    header_.raw[0] = 0x34;
    header_.raw[1] = 0x12;
    header_.raw[5] = 0x80;
    header_.raw[91] = 1;  // not remembered: only the attribute bytes count
  }

  // One pass that reads GAMES's header file and finds `outcome`.
  void PassReading(EchoOutcome outcome = EchoOutcome::kUnexportedMail,
                   const std::function<void()>& afterOpen = nullptr) {
    memory_->Load();
    memory_->OpeningEcho(kFile);
    FileHandle h;
    ASSERT_EQ(files_.Open(kFile.View(), kOpenReadWriteDenyNone, &h), 0);
    if (afterOpen) afterOpen();
    memory_->ReadingEcho(kName, kFile, h);
    uint8_t b[16];
    uint32_t done = 0;
    files_.ReadAt(h, 0, b, sizeof b, &done);
    memory_->EchoRead(header_, outcome);
    files_.Close(h);
    memory_->Save();
  }
  // A new pass: whether it finds GAMES in the memory, and as what.
  bool Recalled(RecalledEcho* out = nullptr) {
    memory_->Load();
    RecalledEcho r;
    bool found = memory_->RecallEcho(kName, kFile, &r);
    if (out != nullptr) *out = r;
    return found;
  }
  std::string MemoryBytes() {
    td::Bytes b = td::ReadFile(kPassMemoryName);
    return std::string(b.begin(), b.end());
  }
  // The names in the current directory, sorted.
  static std::vector<std::string> Names() {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator("."))
      v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  // The id of a process that has ended.
  static long DeadPid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
  }

  const PString kName = "GAMES";
  const PString kFile = "MSGS\\GAMES.HDR";
  td::TestTempDir dir_{td::TempDir::kEnter};
  const std::string& root_ = dir_.path();
  SubboardHeader header_;
  MapEnvironment env_;
  LinuxFileService real_{env_};
  ShiftedStamps files_{real_};
  // The memory the passes of a test use, as a pass makes it; UseMemory
  // makes another, as a pass with other options does.
  std::unique_ptr<PassMemory> memory_ =
      std::make_unique<PassMemory>(files_, true, true);
  void UseMemory(bool recall, bool save) {
    memory_ = std::make_unique<PassMemory>(files_, recall, save);
  }
};

TEST_F(PassMemoryTest, RemembersTheAttributesAndOutcomeUntilTheFileChanges) {
  for (EchoOutcome outcome :
       {EchoOutcome::kUnexportedMail, EchoOutcome::kNothingToExport}) {
    PassReading(outcome);
    RecalledEcho r;
    ASSERT_TRUE(Recalled(&r));
    EXPECT_EQ(r.outcome, outcome);
    EXPECT_EQ(r.header.HdrAttr(), 0x1234);
    EXPECT_EQ(r.header.HdrAttrSet()[3], 0x80);
    EXPECT_EQ(r.header.FirstMessage(), 0);
    // Another echo name, or the same name with another header file, is
    // another echo.
    EXPECT_FALSE(memory_->RecallEcho("GAME", kFile, &r));
    EXPECT_FALSE(memory_->RecallEcho(kName, "MSGS\\GAMES2.HDR", &r));
  }
  // A recalled echo stays remembered by the pass that recalled it.
  ASSERT_TRUE(Recalled());
  memory_->Save();
  EXPECT_TRUE(Recalled());

  const std::function<void()> changes[] = {
      [] { td::WriteFile("MSGS/GAMES.HDR", td::Bytes(301, 7)); },  // grown
      [] { td::WriteFile("MSGS/GAMES.HDR", td::Bytes(300, 8)); },  // same size
      [] { chmod("MSGS/GAMES.HDR", 0600); },                       // ctime only
      [] {
        fs::rename("MSGS/GAMES.HDR", "MSGS/OLD.HDR");
        td::WriteFile("MSGS/GAMES.HDR", td::Bytes(300, 7));
      },
      [] { fs::remove("MSGS/GAMES.HDR"); },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    td::WriteFile("MSGS/GAMES.HDR", td::Bytes(300, 7));
    PassReading();
    ASSERT_TRUE(Recalled());
    usleep(20000);  // past the file clock's tick
    changes[i]();
    EXPECT_FALSE(Recalled());
  }
}

// The file is known by what its open found: a write between the open and
// the reading (which the reading may or may not have seen) makes the next
// pass read the file again.
TEST_F(PassMemoryTest, AFileChangedAfterItsOpenIsReadAgain) {
  const std::function<void()> changes[] = {
      [] { td::WriteFile("MSGS/GAMES.HDR", td::Bytes(301, 7)); },
      [] { td::WriteFile("MSGS/GAMES.HDR", td::Bytes(300, 8)); },
      [] { chmod("MSGS/GAMES.HDR", 0600); },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    fs::remove(kPassMemoryName);
    td::WriteFile("MSGS/GAMES.HDR", td::Bytes(300, 7));
    PassReading(EchoOutcome::kUnexportedMail, [&] {
      usleep(20000);  // past the file clock's tick
      changes[i]();
    });
    EXPECT_FALSE(Recalled());
    PassReading();
    EXPECT_TRUE(Recalled());
  }
}

// The stamp against the file's times as its open found them: only a file
// whose change and modification times are both older than its directory's
// stamp is remembered.
TEST_F(PassMemoryTest, OnlyAFileOlderThanItsDirectorysStampIsRemembered) {
  struct stat st {};
  ASSERT_EQ(stat("MSGS/GAMES.HDR", &st), 0);
  const int64_t changed = st.st_ctim.tv_sec * kSecond + st.st_ctim.tv_nsec;
  struct Case {
    const char* what;
    int64_t stampAfterChange;  // the stamp less the file's change time
    int64_t modifiedAhead;     // the modification time set this far ahead
    bool remembered;
  };
  const Case cases[] = {
      {"a nanosecond older", 1, 0, true},
      {"long older", 60 * kSecond, 0, true},
      {"on the stamp's tick", 0, 0, false},
      {"newer than the stamp", -1, 0, false},
      {"a clock set back", -60 * kSecond, 0, false},
      {"modified ahead of the stamp", 60 * kSecond, 120 * kSecond, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(kPassMemoryName);
    if (c.modifiedAhead != 0) {
      // Sets the change time to now as well: the stamp follows it.
      struct timespec t[2] = {{0, UTIME_OMIT}, {}};
      int64_t ahead = changed + c.modifiedAhead;
      t[1] = {static_cast<time_t>(ahead / kSecond),
              static_cast<long>(ahead % kSecond)};
      ASSERT_EQ(utimensat(AT_FDCWD, "MSGS/GAMES.HDR", t, 0), 0);
    }
    struct stat now {};
    ASSERT_EQ(stat("MSGS/GAMES.HDR", &now), 0);
    const int64_t changedNow =
        now.st_ctim.tv_sec * kSecond + now.st_ctim.tv_nsec;
    files_.at = changedNow + c.stampAfterChange;
    PassReading();
    EXPECT_EQ(memory_->Entries(), c.remembered ? 1 : 0);
    EXPECT_EQ(Recalled(), c.remembered);
  }
  files_.at = 0;
}

TEST_F(PassMemoryTest, ADirectoryWithoutAStampIsNeitherRememberedNorRecalled) {
  using Refusal = FileService::StampRefusal;
  for (Refusal refusal :
       {Refusal::kStatusMayBeStale, Refusal::kNoScratchFile}) {
    SCOPED_TRACE(static_cast<int>(refusal));
    fs::remove(kPassMemoryName);
    PassReading();
    ASSERT_TRUE(Recalled());
    files_.refusal = refusal;
    EXPECT_FALSE(Recalled());  // what an earlier pass found is not taken
    PassReading();
    EXPECT_EQ(memory_->Entries(), 0);
    files_.refusal = Refusal::kNone;
    EXPECT_FALSE(Recalled());
  }
  // A stamp taken only after the open is too late: a write between the open
  // and the stamp could share the tick of the times the open found.
  fs::remove(kPassMemoryName);
  memory_->Load();
  FileHandle h;
  ASSERT_EQ(files_.Open(kFile.View(), kOpenReadWriteDenyNone, &h), 0);
  memory_->OpeningEcho(kFile);
  memory_->ReadingEcho(kName, kFile, h);
  memory_->ReadingEcho(kName, kFile, h);
  memory_->EchoRead(header_, EchoOutcome::kNothingToExport);
  files_.Close(h);
  EXPECT_EQ(memory_->Entries(), 1);  // the second reading, after the stamp
  memory_->Load();
  ASSERT_EQ(files_.Open(kFile.View(), kOpenReadWriteDenyNone, &h), 0);
  memory_->ReadingEcho(kName, kFile, h);
  memory_->EchoRead(header_, EchoOutcome::kNothingToExport);
  files_.Close(h);
  EXPECT_EQ(memory_->Entries(), 0);
}

// The file system's clock set back between two passes: the entries it
// stamped before are not taken while it stands before that stamp.
TEST_F(PassMemoryTest, AClockSetBackSinceAnEntryIsNotTrusted) {
  PassReading();
  files_.shift = 0;  // the clock now stands ten seconds before the stamp
  EXPECT_FALSE(Recalled());
  files_.shift = 10 * kSecond;
  EXPECT_TRUE(Recalled());
}

// One stamp per directory and pass, taken at the first look at a file there.
TEST_F(PassMemoryTest, OneStampPerDirectoryAPass) {
  td::WriteFile("MSGS/NEWS.HDR", td::Bytes(300, 7));
  fs::create_directories("MORE");
  td::WriteFile("MORE/FILES.HDR", td::Bytes(300, 7));
  memory_->Load();
  RecalledEcho r;
  EXPECT_FALSE(memory_->RecallEcho(kName, kFile, &r));
  memory_->OpeningEcho(kFile);
  memory_->OpeningEcho("MSGS\\NEWS.HDR");
  EXPECT_FALSE(memory_->RemembersUnchanged("FILES", "MORE\\FILES.HDR"));
  memory_->OpeningEcho("MORE\\FILES.HDR");
  EXPECT_EQ(files_.stamped,
            (std::vector<std::string>{kFile.Str(), "MORE\\FILES.HDR"}));
  memory_->Load();  // the next pass takes its own
  memory_->OpeningEcho("MSGS\\NEWS.HDR");
  EXPECT_EQ(files_.stamped.size(), 3u);
}

// What a lookup read from SUBBOARD.SL2 (record 5 gave kFile) is taken by
// name alone only with the same record, the same directory file unchanged
// (at the load and at the recall), older than its directory's stamp.
TEST_F(PassMemoryTest, ALookupIsRememberedWithItsRecordAndTheDirectoryFile) {
  fs::create_directories("DATA");
  td::WriteFile("DATA/SUBBOARD.SL2", td::Bytes(400, 1));
  const std::string kSl2 = "DATA\\SUBBOARD.SL2";
  FileHandle sl2 = kNoHandle;
  auto openDirectory = [&](FileIdentity* id) {
    if (sl2 != kNoHandle) files_.Close(sl2);
    ASSERT_EQ(files_.Open(kSl2, kOpenReadWriteDenyNone, &sl2), 0);
    ASSERT_EQ(files_.IdentifyHandle(sl2, id), 0);
  };
  FileIdentity dir;
  // A pass that looked the echo up in record 5 and read its header file.
  auto passReading = [&] {
    openDirectory(&dir);
    memory_->Load(kSl2, &dir, sl2);
    memory_->EchoLookedUp(5);
    memory_->OpeningEcho(kFile);
    FileHandle h;
    ASSERT_EQ(files_.Open(kFile.View(), kOpenReadWriteDenyNone, &h), 0);
    memory_->ReadingEcho(kName, kFile, h);
    memory_->EchoRead(header_, EchoOutcome::kUnexportedMail);
    files_.Close(h);
    memory_->Save();
  };
  auto byName = [&](uint16_t record, bool reopen = true) {
    if (reopen) {
      openDirectory(&dir);
      memory_->Load(kSl2, &dir, sl2);
    }
    PString file;
    RecalledEcho r;
    const bool found = memory_->RecallEchoByName(kName, record, &file, &r);
    if (found) {
      EXPECT_EQ(file, kFile);
      EXPECT_EQ(r.outcome, EchoOutcome::kUnexportedMail);
    }
    return found;
  };
  passReading();
  EXPECT_TRUE(byName(5));
  EXPECT_FALSE(byName(6));  // the index leads elsewhere now
  EXPECT_FALSE(byName(0));
  // Taken over by a pass that recalled it, and written by none of them.
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(kPassMemoryName, &before), 0);
  ASSERT_TRUE(byName(5));
  memory_->Save();
  ASSERT_EQ(stat(kPassMemoryName, &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(byName(5));

  // A change of the directory file: seen at the load, and on the open file
  // while the pass runs.
  passReading();
  usleep(20000);
  td::WriteFile("DATA/SUBBOARD.SL2", td::Bytes(400, 2));  // in place
  EXPECT_FALSE(byName(5));
  passReading();
  openDirectory(&dir);
  memory_->Load(kSl2, &dir, sl2);
  usleep(20000);
  chmod("DATA/SUBBOARD.SL2", 0600);
  EXPECT_FALSE(byName(5, false));
  // The header file changed: the name is never taken without the outcome.
  passReading();
  usleep(20000);
  td::WriteFile("MSGS/GAMES.HDR", td::Bytes(300, 9));
  EXPECT_FALSE(byName(5));
  // A full pass takes nothing; the pass after it takes what it read.
  passReading();
  UseMemory(false, true);
  EXPECT_FALSE(byName(5));
  UseMemory(true, true);
  passReading();
  EXPECT_TRUE(byName(5));

  // A directory file not older than its directory's stamp keeps no lookup,
  // though the echo itself is remembered; nor does one whose open was not
  // looked at.
  files_.at = 1;
  files_.atOnly = "DATA";
  passReading();
  files_.at = 0;
  EXPECT_TRUE(Recalled());
  EXPECT_FALSE(byName(5));
  passReading();
  memory_->Load(kSl2, nullptr, sl2);
  PString file;
  RecalledEcho r;
  EXPECT_FALSE(memory_->RecallEchoByName(kName, 5, &file, &r));
  files_.Close(sl2);
}

TEST_F(PassMemoryTest, ADamagedMemoryIsIgnoredAndWrittenAnew) {
  PassReading();
  const std::string good = MemoryBytes();
  ASSERT_GT(good.size(), 24u);
  const std::function<void(std::string&)> damages[] = {
      [](std::string& b) { b[0] = 'X'; },  // magic
      [](std::string& b) {
        b[8] = 1;
      },  // version: the layout before the stamps
      [](std::string& b) { b[b.size() - 3] ^= 1; },    // checksum
      [](std::string& b) { b.resize(b.size() - 1); },  // cut short
      [](std::string& b) { b += '\0'; },               // a byte too many
      [](std::string& b) { b[12] = 2; },               // entry count
      [](std::string& b) { b.resize(10); },
      [](std::string& b) { b.clear(); },
  };
  for (size_t i = 0; i < std::size(damages); ++i) {
    SCOPED_TRACE(i);
    std::string bad = good;
    damages[i](bad);
    td::WriteFile(kPassMemoryName, td::Bytes(bad.begin(), bad.end()));
    EXPECT_FALSE(Recalled());
    memory_->Save();  // a pass that read nothing: an empty memory
    memory_->Load();
    EXPECT_EQ(memory_->Entries(), 0);
    EXPECT_EQ(MemoryBytes().size(), 24u);
  }
  // Not a file at all: never opened (a FIFO's open would wait for a writer).
  fs::remove(kPassMemoryName);
  ASSERT_EQ(mkfifo(kPassMemoryName, 0600), 0);
  EXPECT_FALSE(Recalled());
  memory_->Save();
  EXPECT_TRUE(fs::is_regular_file(kPassMemoryName));
}

TEST_F(PassMemoryTest, FullAndDryRunPasses) {
  PassReading();
  const std::string saved = MemoryBytes();
  // A full pass takes nothing from the memory, and writes it anew.
  UseMemory(false, true);
  EXPECT_FALSE(Recalled());
  memory_->Save();
  EXPECT_EQ(MemoryBytes().size(), 24u);
  // A dry run leaves the file as it is, and makes none.
  td::WriteFile(kPassMemoryName, td::Bytes(saved.begin(), saved.end()));
  UseMemory(true, false);
  ASSERT_TRUE(Recalled());
  memory_->Load();  // remembers nothing this time
  memory_->Save();
  EXPECT_EQ(MemoryBytes(), saved);
  fs::remove(kPassMemoryName);
  PassReading();
  EXPECT_EQ(Names(), std::vector<std::string>{"MSGS"});
}

TEST_F(PassMemoryTest, NoneInTheDataDirectory) {
  fs::create_directories("DATA");
  td::WriteFile("DATA/SUBBOARD.SL2", td::Bytes(24, 0));
  for (const char* dir : {"DATA", "."}) {
    SCOPED_TRACE(dir);
    fs::current_path(root_ + "/" + dir);
    fs::create_directories("MSGS");
    td::WriteFile("MSGS/GAMES.HDR", td::Bytes(300, 7));
    const bool inData = std::string(dir) == "DATA";
    // The directory file as the pass named it from the root.
    memory_->Load(inData ? "..\\DATA\\SUBBOARD.SL2" : "DATA\\SUBBOARD.SL2");
    memory_->OpeningEcho(kFile);
    FileHandle h;
    ASSERT_EQ(files_.Open(kFile.View(), kOpenReadWriteDenyNone, &h), 0);
    memory_->ReadingEcho(kName, kFile, h);
    memory_->EchoRead(header_, EchoOutcome::kUnexportedMail);
    files_.Close(h);
    memory_->Save();
    EXPECT_EQ(fs::exists(kPassMemoryName), !inData);
  }
}

TEST_F(PassMemoryTest, WrittenWholeInOneStepNeverThroughALink) {
  PassReading();
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(kPassMemoryName, &before), 0);
  // The same memory again: the file is left alone.
  ASSERT_TRUE(Recalled());
  memory_->Save();
  ASSERT_EQ(stat(kPassMemoryName, &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A link planted at FSTEXPRT.MEM is replaced, never written through, and
  // no temporary name is left, whether the host has unnamed files or the
  // temporary file gets a name of its own (then one a pass that died left
  // is removed too).
  td::WriteFile("target", td::Bytes(5, 1));
  const std::string stray = TempNameFor(kPassMemoryName, DeadPid(), 1);
  const std::function<void()> planted[] = {
      [] { fs::create_symlink("target", kPassMemoryName); },
      [] { fs::create_symlink("nowhere", kPassMemoryName); },
      [&] { td::WriteFile(stray, td::Bytes(3, 1)); },
  };
  for (bool named : {false, true}) {
    if (named) real_.DisableUnnamedFilesForTests();
    for (size_t i = 0; i < std::size(planted); ++i) {
      SCOPED_TRACE(std::to_string(named) + " " + std::to_string(i));
      fs::remove(kPassMemoryName);
      planted[i]();
      PassReading();
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kPassMemoryName)));
      EXPECT_EQ(Names(),
                (std::vector<std::string>{kPassMemoryName, "MSGS", "target"}));
      EXPECT_TRUE(Recalled());
    }
  }
  EXPECT_EQ(td::ReadFile("target"), td::Bytes(5, 1));

  // A memory that cannot be made, written or put in place leaves the old
  // one, and no temporary name.
  const std::string old = MemoryBytes();
  for (auto op :
       {FaultFileService::Op::kCreateTemp, FaultFileService::Op::kWriteAt,
        FaultFileService::Op::kInstallTemp}) {
    SCOPED_TRACE(static_cast<int>(op));
    files_.Fail(op, io::kDiskFull);
    memory_->Load();
    memory_->Save();
    files_.HealAll();
    EXPECT_EQ(MemoryBytes(), old);
    EXPECT_EQ(Names(),
              (std::vector<std::string>{kPassMemoryName, "MSGS", "target"}));
  }
}

}  // namespace
}  // namespace torvex
