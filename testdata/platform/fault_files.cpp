/*
 * Operations go through Enter, which counts the call and picks either an injected code or 0. A
 * nonzero code ends the operation at once; 0 lets it continue to the wrapped service. Reads,
 * writes, size queries and truncations also consult the table of frozen sizes, so one handle can
 * see a shorter file than the others. Close, InstallTemp and DiscardTemp drop a handle's entry
 * from that table when they end the handle.
 */
#include "platform/fault_files.h"

#include <algorithm>

namespace torvex {

// The whole record is replaced, so nothing of an earlier fault's remaining times or skip carries
// over. With times 0 the operation stays healthy, whatever skip is.
void FaultFileService::Fail(Op op, int code, int times, int skip) {
  faults_[Index(op)] = Fault{code, times, skip};
}

void FaultFileService::HealAll() { faults_.fill(Fault{}); }

// Pending faults keep their remaining times and skip, and frozen sizes stay in force.
void FaultFileService::ResetCounts() {
  calls_.fill(0);
  log_.clear();
}

// With times 2 and skip 1, four calls return 0, code, code, 0: the first uses up skip, the next
// two use up times, and the last finds times at 0.
int FaultFileService::Enter(Op op) {
  ++calls_[Index(op)];
  Fault& f = faults_[Index(op)];
  if (f.times == 0) return 0;
  if (f.skip > 0) {
    --f.skip;
    return 0;
  }
  // kForever is -1, so it is not counted down and never reaches the 0 that ends a fault.
  if (f.times > 0) --f.times;
  return f.code;
}

int FaultFileService::Open(std::string_view dosPath, int mode, FileHandle* h) {
  if (int r = Enter(Op::kOpen)) {
    *h = kNoHandle;
    return r;
  }
  return inner_.Open(dosPath, mode, h);
}

int FaultFileService::Create(std::string_view dosPath, FileHandle* h) {
  if (int r = Enter(Op::kCreate)) {
    *h = kNoHandle;
    return r;
  }
  return inner_.Create(dosPath, h);
}

int FaultFileService::CreateScratch(std::string_view dosPath, FileHandle* h) {
  if (int r = Enter(Op::kCreateScratch)) {
    *h = kNoHandle;
    return r;
  }
  return inner_.CreateScratch(dosPath, h);
}

int FaultFileService::CreateNew(std::string_view dosPath, FileHandle* h) {
  if (int r = Enter(Op::kCreateNew)) {
    *h = kNoHandle;
    return r;
  }
  return inner_.CreateNew(dosPath, h);
}

int FaultFileService::Close(FileHandle h) {
  // An injected failure leaves the handle open and its frozen size in place, so the test must
  // still close it.
  if (int r = Enter(Op::kClose)) return r;
  frozen_.erase(h);
  return inner_.Close(h);
}

int FaultFileService::ReadAt(FileHandle h, int64_t pos, void* buf,
                             uint32_t count, uint32_t* done) {
  // Logged before Enter and before the frozen size cuts the count, so the entry holds what the
  // caller asked for.
  log_.push_back({Op::kReadAt, h, pos, count});
  if (int r = Enter(Op::kReadAt)) {
    *done = 0;
    return r;
  }
  auto it = frozen_.find(h);
  if (it != frozen_.end()) {
    // Frozen at 60, a read of 30 bytes at 40 has room for 20 and is cut to that. At 80 the room
    // would be -20; the clamp to 0 keeps the cast below from turning it into a huge count.
    int64_t room = std::max<int64_t>(0, it->second - pos);
    if (room < count) count = static_cast<uint32_t>(room);
  }
  return inner_.ReadAt(h, pos, buf, count, done);
}

int FaultFileService::WriteAt(FileHandle h, int64_t pos, const void* buf,
                              uint32_t count, uint32_t* done) {
  log_.push_back({Op::kWriteAt, h, pos, count});
  if (int r = Enter(Op::kWriteAt)) {
    *done = 0;
    return r;
  }
  int r = inner_.WriteAt(h, pos, buf, count, done);
  auto it = frozen_.find(h);
  // The bytes really written decide, not the count asked for. Frozen at 60, 30 bytes written at 60
  // move the size to 90, while 10 bytes written at 0 leave it at 60.
  if (it != frozen_.end()) it->second = std::max(it->second, pos + *done);
  return r;
}

int FaultFileService::Size(FileHandle h, int64_t* size) {
  if (int r = Enter(Op::kSize)) return r;
  auto it = frozen_.find(h);
  if (it != frozen_.end()) {
    *size = it->second;
    return 0;
  }
  return inner_.Size(h, size);
}

int FaultFileService::Truncate(FileHandle h, int64_t size) {
  if (int r = Enter(Op::kTruncate)) return r;
  auto it = frozen_.find(h);
  // The handle knows of its own truncation, so its frozen size follows the new size, up or down.
  if (it != frozen_.end()) it->second = size;
  return inner_.Truncate(h, size);
}

int FaultFileService::GetTime(FileHandle h, int32_t* dosTime) {
  if (int r = Enter(Op::kGetTime)) return r;
  return inner_.GetTime(h, dosTime);
}

int FaultFileService::GetChangeTime(FileHandle h, int32_t* dosTime) {
  if (int r = Enter(Op::kGetChangeTime)) return r;
  return inner_.GetChangeTime(h, dosTime);
}

int FaultFileService::SetTime(FileHandle h, int32_t dosTime) {
  if (int r = Enter(Op::kSetTime)) return r;
  return inner_.SetTime(h, dosTime);
}

int FaultFileService::Commit(FileHandle h) {
  if (int r = Enter(Op::kCommit)) return r;
  return inner_.Commit(h);
}

int FaultFileService::DupClose(FileHandle h) {
  if (int r = Enter(Op::kDupClose)) return r;
  return inner_.DupClose(h);
}

int FaultFileService::TestRegion(FileHandle h, int64_t pos, uint32_t count) {
  if (int r = Enter(Op::kTestRegion)) return r;
  return inner_.TestRegion(h, pos, count);
}

// An injected failure leaves *out untouched, as it does in Identify and GetTime: read the result
// only after a 0.
int FaultFileService::Find(std::string_view dosPath, int attrMask,
                           FoundFile* out) {
  if (int r = Enter(Op::kFind)) return r;
  return inner_.Find(dosPath, attrMask, out);
}

int FaultFileService::Delete(std::string_view dosPath) {
  if (int r = Enter(Op::kDelete)) return r;
  return inner_.Delete(dosPath);
}

int FaultFileService::Rename(std::string_view from, std::string_view to) {
  if (int r = Enter(Op::kRename)) return r;
  return inner_.Rename(from, to);
}

int FaultFileService::Identify(std::string_view dosPath, FileIdentity* out) {
  if (int r = Enter(Op::kIdentify)) return r;
  return inner_.Identify(dosPath, out);
}

int FaultFileService::IdentifyHandle(FileHandle h, FileIdentity* out) {
  if (int r = Enter(Op::kIdentifyHandle)) return r;
  return inner_.IdentifyHandle(h, out);
}

int FaultFileService::CreateTemp(std::string_view target, FileHandle* h) {
  if (int r = Enter(Op::kCreateTemp)) {
    *h = kNoHandle;
    return r;
  }
  return inner_.CreateTemp(target, h);
}

int FaultFileService::CreateTempOrInPlace(std::string_view target,
                                          FileHandle* h, bool* inPlace,
                                          bool ownFileOnly) {
  // The base version runs on this object, so the CreateTemp it calls is the one that counts and
  // fails. Calling Enter here as well would count the request twice.
  if (!passInPlace_)
    return FileService::CreateTempOrInPlace(target, h, inPlace, ownFileOnly);
  *inPlace = false;
  if (int r = Enter(Op::kCreateTemp)) {
    *h = kNoHandle;
    return r;
  }
  return inner_.CreateTempOrInPlace(target, h, inPlace, ownFileOnly);
}

// A failed install still closes the temporary file, as the real one does.
int FaultFileService::InstallTemp(FileHandle h, std::string_view target,
                                  bool replace) {
  if (int r = Enter(Op::kInstallTemp)) {
    // Goes straight to the wrapped service, so this cleanup is not counted as a DiscardTemp and
    // cannot be stopped by a fault set for one. The caller must not use h again.
    frozen_.erase(h);
    inner_.DiscardTemp(h);
    return r;
  }
  frozen_.erase(h);
  return inner_.InstallTemp(h, target, replace);
}

int FaultFileService::DiscardTemp(FileHandle h) {
  // Unlike a failed InstallTemp, an injected failure here leaves the temporary file and its handle
  // as they were.
  if (int r = Enter(Op::kDiscardTemp)) return r;
  frozen_.erase(h);
  return inner_.DiscardTemp(h);
}

int FaultFileService::LockPassDirectory(std::string_view guardName, bool create,
                                        std::string_view inPlaceTarget) {
  if (int r = Enter(Op::kLockPassDirectory)) return r;
  return inner_.LockPassDirectory(guardName, create, inPlaceTarget);
}

int FaultFileService::BeginTransfer(FileHandle h) {
  if (int r = Enter(Op::kBeginTransfer)) return r;
  return inner_.BeginTransfer(h);
}

int FaultFileService::LockWriter(FileHandle h) {
  if (int r = Enter(Op::kLockWriter)) return r;
  return inner_.LockWriter(h);
}

int FaultFileService::SameFile(FileHandle a, FileHandle b, bool* same) {
  if (int r = Enter(Op::kSameFile)) return r;
  return inner_.SameFile(a, b, same);
}

}  // namespace torvex
