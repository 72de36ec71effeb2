// A FileService for tests that delegates every call to another service and
// lets the test make any operation fail with a chosen DOS result code, once,
// a number of times or for good, count the calls of each operation, log the
// positioned transfers, and give a handle a stale idea of its file's size (as
// a DOS handle keeps the size it saw while another program appends).
//
// An injected failure does not reach the wrapped service: nothing is opened,
// read or written, *h is kNoHandle and *done is 0.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/files.h"

namespace torvex {

class FaultFileService : public FileService {
 public:
  enum class Op {
    kOpen,
    kCreate,
    kCreateScratch,
    kClose,
    kReadAt,
    kWriteAt,
    kSize,
    kTruncate,
    kGetTime,
    kSetTime,
    kCommit,
    kDupClose,
    kTestRegion,
    kFind,
    kDelete,
    kRename,
    kCreateNew,
    kIdentify,
    kIdentifyHandle,
    kCreateTemp,
    kInstallTemp,
    kDiscardTemp,
    kLockPassDirectory,
    kLockWriter,
    kSameFile,
    kBeginTransfer,
    kProbeReplace,
    kGetChangeTime,
    kCount  // number of operations
  };
  static constexpr int kForever = -1;

  // One positioned transfer as the wrapper saw it (failed ones included).
  struct Transfer {
    Op op;
    FileHandle handle;
    int64_t pos;
    uint32_t count;
  };

  explicit FaultFileService(FileService& inner) : inner_(inner) {}

  // After `skip` more calls of op have passed through, the next `times`
  // calls fail with code (kForever: every call from then on). Replaces an
  // earlier fault of the same operation.
  void Fail(Op op, int code, int times = 1, int skip = 0);
  void Heal(Op op) { faults_[Index(op)] = Fault{}; }
  void HealAll();

  // Calls of op since construction or the last ResetCounts, failed ones too.
  int Calls(Op op) const { return calls_[Index(op)]; }
  void ResetCounts();
  const std::vector<Transfer>& Transfers() const { return log_; }

  // From now on handle h reports `size` as its file's size and reads stop
  // there, as if the rest did not exist; a write through h that ends beyond
  // it moves the handle's size up to the write's end. Closing h forgets it.
  void FreezeSize(FileHandle h, int64_t size) { frozen_[h] = size; }

  int Open(std::string_view dosPath, int mode, FileHandle* h) override;
  int Create(std::string_view dosPath, FileHandle* h) override;
  int CreateScratch(std::string_view dosPath, FileHandle* h) override;
  int CreateNew(std::string_view dosPath, FileHandle* h) override;
  int Close(FileHandle h) override;
  int ReadAt(FileHandle h, int64_t pos, void* buf, uint32_t count,
             uint32_t* done) override;
  int WriteAt(FileHandle h, int64_t pos, const void* buf, uint32_t count,
              uint32_t* done) override;
  int Size(FileHandle h, int64_t* size) override;
  int Truncate(FileHandle h, int64_t size) override;
  int GetTime(FileHandle h, int32_t* dosTime) override;
  int SetTime(FileHandle h, int32_t dosTime) override;
  int GetChangeTime(FileHandle h, int32_t* dosTime) override;
  int Commit(FileHandle h) override;
  int DupClose(FileHandle h) override;
  int TestRegion(FileHandle h, int64_t pos, uint32_t count) override;
  // Passed through, never failed or counted: a hint has no result to fail.
  int AdviseWillNeed(FileHandle h, int64_t pos, int64_t len) override {
    return inner_.AdviseWillNeed(h, pos, len);
  }
  void AdviseWillNeedFile(std::string_view dosPath) override {
    inner_.AdviseWillNeedFile(dosPath);
  }
  bool IsCached(FileHandle h) override { return inner_.IsCached(h); }
  // Passed through: what the open found, not a transfer to fail.
  bool IdentityAtOpen(FileHandle h, FileIdentity* id) const override {
    return inner_.IdentityAtOpen(h, id);
  }
  int Find(std::string_view dosPath, int attrMask, FoundFile* out) override;
  int Delete(std::string_view dosPath) override;
  int Rename(std::string_view from, std::string_view to) override;
  int Identify(std::string_view dosPath, FileIdentity* out) override;
  int IdentifyHandle(FileHandle h, FileIdentity* out) override;
  int64_t FileClockNs() override { return inner_.FileClockNs(); }
  int CreateTemp(std::string_view target, FileHandle* h) override;
  // CreateTemp (so a test's override of it sees the call), unless
  // PassRewritesInPlace(true): then counted and failed as CreateTemp, and
  // passed to the wrapped service's CreateTempOrInPlace.
  int CreateTempOrInPlace(std::string_view target, FileHandle* h, bool* inPlace,
                          bool ownFileOnly = false) override;
  void PassRewritesInPlace(bool on) { passInPlace_ = on; }
  int InstallTemp(FileHandle h, std::string_view target, bool replace) override;
  int DiscardTemp(FileHandle h) override;
  void RemoveStrayTemps(std::string_view target) override {
    inner_.RemoveStrayTemps(target);
  }
  int ProbeReplace(std::string_view target, bool inPlace,
                   bool ownFileOnly = false) override {
    if (int r = Enter(Op::kProbeReplace)) return r;
    return inner_.ProbeReplace(target, inPlace, ownFileOnly);
  }
  int LockPassDirectory(std::string_view guardName, bool create,
                        std::string_view inPlaceTarget = {}) override;
  void ReleasePassDirectory() override { inner_.ReleasePassDirectory(); }
  int LockWriter(FileHandle h) override;
  int BeginTransfer(FileHandle h) override;
  // Passed through, never failed or counted: the end of a transfer has no
  // result, and the holder is words for a report.
  void EndTransfer(FileHandle h) override { inner_.EndTransfer(h); }
  std::string LockHolder(FileHandle h, int64_t pos,
                         uint32_t count) const override {
    return inner_.LockHolder(h, pos, count);
  }
  int SameFile(FileHandle a, FileHandle b, bool* same) override;
  // The wrapped service's account; an injected failure has none of its own,
  // so reports fall back on the DOS code.
  HostFailure Explain(std::string_view dosPath) const override {
    return inner_.Explain(dosPath);
  }
  HostFailure Explain(FileHandle h) const override { return inner_.Explain(h); }
  HostFailure Explain() const override { return inner_.Explain(); }
  // Passed through: a stamp has no result code to fail.
  DirectoryStamp StampDirectoryOf(std::string_view dosPath) override {
    return inner_.StampDirectoryOf(dosPath);
  }

 private:
  struct Fault {
    int code = 0;
    int times = 0;  // kForever, or calls still to fail
    int skip = 0;   // calls still to pass before failing
  };
  static constexpr size_t kOps = static_cast<size_t>(Op::kCount);
  static size_t Index(Op op) { return static_cast<size_t>(op); }

  // Counts the call; returns the injected code, or 0 to pass it through.
  int Enter(Op op);

  FileService& inner_;
  std::array<Fault, kOps> faults_{};
  std::array<int, kOps> calls_{};
  std::vector<Transfer> log_;
  std::map<FileHandle, int64_t> frozen_;
  bool passInPlace_ = false;
};

}  // namespace torvex
