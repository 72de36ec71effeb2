// The subboard directory: SUBBOARD.SL2 opened beside the running BBS, and its
// flat name-sorted index, held in the block store while the directory is
// open and kept on disk as SUBBOARD.SQX.
//
// The index on disk is trusted by its time alone: it is loaded as it stands
// when it is not older than the directory file, otherwise rebuilt from the
// tree; it is never compared with the tree. Two rules keep that
// trust safe: the file is written under a temporary name and renamed into
// place, so a crash or a second program never leaves a truncated index
// behind; and the close carries the directory file's time over to the index
// only when the file on disk holds the index in memory and the directory
// file is still the one it was made from, unchanged. When the BBS changed
// the directory file during the pass, the index on disk is left older than
// it, so that the next open rebuilds it.
//
// A third rule covers the two seconds of a DOS time. An index with the same
// time as the directory file counts as current, so a directory file written
// in the very step of the index's time would go unseen. The index therefore
// only ever carries a time strictly before the step of a reading of the data
// directory's own file-system clock (a file's natural modification or change
// time), taken once the directory file was last seen unchanged: every later
// write of the directory file is stamped in that step or a later one, and
// so makes the index older. Where the directory file's own time is in that
// step (it was written in it) or ahead of it, the index is stamped one step
// before the reading instead, and the next open rebuilds once.

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "bbs/config/config.h"
#include "bbs/layout/subboard_layout.h"
#include "bbs/sharedfile/readahead.h"
#include "bbs/sharedfile/sharedfile.h"
#include "bbs/subboards/subboards.h"
#include "bbs/subboards/subboards_internal.h"
#include "mem/blockstore.h"
#include "platform/byteorder.h"
#include "platform/console.h"
#include "platform/dostime.h"
#include "platform/exact_io.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "platform/report.h"
#include "platform/runtime.h"

namespace torvex {
namespace subboards_internal {
namespace {

// What the module holds, in one place: its services, the directory and its
// index while open, the lookup's cache, and what the pass has been told and
// has said. Set back at the first open (ResetState) and by a pass's start
// (BeginSubboardPass).
struct ModuleState {
  FileService* files = nullptr;
  Console* console = nullptr;
  Heap* heap = nullptr;

  SubboardDirectoryState state;
  LookupCache cache;
  bool ready = false;
  bool indexSaving = true;  // the pass saves the index (BeginSubboardPass)
  // The pass has said that the index cannot be saved.
  bool toldUnsavedIndex = false;
  uint32_t indexGeneration = 1;

  // The index file's name, fixed at each open from DataPath, so that a close
  // at program end writes where the open read.
  PString indexPath;
};
ModuleState g_module;

constexpr uint16_t kEntrySize = subboard_index_layout::kEntrySize;
// Normal, read-only and archive files.
constexpr int kIndexSearchAttr = kAttrReadOnly | kAttrArchive;
constexpr int32_t kHeapReserve = 4096;
constexpr int32_t kMaxTransfer = 65520;
// An index stamped with the earliest time a DOS file can have is older than
// any directory file.
constexpr int32_t kEarliestDosTime = kDosTimeEarliest;

void OnExit() {
  if (g_module.ready) CloseSubboardDirectory();
}

void ResetState() {
  InitShared(g_module.state.File);
  g_module.state.IndexHandle = 0;
  g_module.state.EntryCount = 0;
  g_module.state.IndexDirty = false;
  g_module.state.indexOnDisk = false;
  EmptyCache();
  g_module.toldUnsavedIndex = false;
  InstallExitHandler(OnExit);
  g_module.ready = true;
}

// The records of the tree seen so far, so a cycle is seen at once: a bitmap
// for the record numbers a tree of the walk's budget uses (1 to 4 x budget),
// and an open-addressed set for any other, which grows as the walk goes on
// (a walk may read more records than the budget before it has written the
// budget's entries).
class VisitedSet {
 public:
  explicit VisitedSet(uint32_t budget)
      : dense_(static_cast<size_t>(budget) * kDenseRecordsPerEntry) {
    bits_.assign(dense_ / kWordBits + 1, 0);
  }
  // False when n was already there. n is never 0.
  bool Insert(int32_t n) {
    if (n > 0 && static_cast<size_t>(n) <= dense_) {
      uint64_t& word = bits_[static_cast<size_t>(n) / kWordBits];
      uint64_t bit = uint64_t{1} << (static_cast<size_t>(n) % kWordBits);
      if (word & bit) return false;
      word |= bit;
      return true;
    }
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    size_t i = Slot(n);
    while (slots_[i] != 0) {
      if (slots_[i] == n) return false;
      i = (i + 1) & mask_;
    }
    slots_[i] = n;
    ++count_;
    return true;
  }

 private:
  size_t Slot(int32_t n) const {
    return (static_cast<uint32_t>(n) * kGoldenRatio32) & mask_;
  }
  void Grow() {
    std::vector<int32_t> old;
    old.swap(slots_);
    size_t size =
        old.empty() ? std::max(kFirstSlots, dense_ / 2) : old.size() * 2;
    size = std::bit_ceil(size);
    slots_.assign(size, 0);
    mask_ = size - 1;
    for (int32_t n : old) {
      if (n == 0) continue;
      size_t i = Slot(n);
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = n;
    }
  }

  // The record numbers the bitmap covers, per entry of the budget.
  static constexpr size_t kDenseRecordsPerEntry = 4;
  static constexpr size_t kWordBits = 64;
  // Multiplicative hashing: 2^32 divided by the golden ratio.
  static constexpr uint32_t kGoldenRatio32 = 2654435761u;
  static constexpr size_t kFirstSlots = 16;

  size_t dense_;
  std::vector<uint64_t> bits_;
  std::vector<int32_t> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

// Entries are written to the block in runs rather than one by one.
class EntryWriter {
 public:
  explicit EntryWriter(BlockHandle h) : handle_(h) {}
  // e with its RecordNo replaced by recordNo.
  void Add(const SubboardIndexEntry& e, uint16_t recordNo) {
    buffer_[fill_] = e;
    // Set in the buffer after the whole entry is copied, not in a copy of
    // the entry that is then moved: a store of two bytes followed by a load
    // of sixteen over them stalls the processor.
    buffer_[fill_++].RecordNo = recordNo;
    if (fill_ == kRun) Flush();
  }
  void Flush() {
    if (fill_ == 0) return;
    WriteBlockBytes(handle_, buffer_, (next_ - 1) * kEntrySize + 1,
                    static_cast<uint16_t>(fill_ * kEntrySize));
    next_ += static_cast<int32_t>(fill_);
    fill_ = 0;
  }

 private:
  static constexpr size_t kRun = 256;
  BlockHandle handle_;
  SubboardIndexEntry buffer_[kRun];
  size_t fill_ = 0;
  int32_t next_ = 1;  // entry number of buffer_[0]
};

// What the walk needs of a record: its links and its index entry.
struct TreeNode {
  int32_t left;
  int32_t right;
  SubboardIndexEntry entry;  // RecordNo not set
};

// raw holds the record's first 160 bytes, zeros beyond a shorter record.
void ExtractNode(const uint8_t* raw, TreeNode* out) {
  namespace rec = subboard_directory_layout;
  static_assert(rec::kNameMax ==
                sizeof(uint64_t));  // the name's places in one word
  out->left = LoadI32LE(raw + rec::Left.offset);
  out->right = LoadI32LE(raw + rec::Right.offset);
  SubboardIndexEntry& e = out->entry;
  const uint8_t* name = raw + rec::Name.offset;
  uint8_t len = std::min<uint8_t>(name[0], rec::kNameMax);
  e = SubboardIndexEntry{};
  e.Name[0] = len;
  // All eight places at once (they lie inside the 160 bytes), those past
  // the name's length zero: one masked word instead of a copy of variable
  // length, whose branches on each name's length the processor mispredicts.
  // The word is taken in file order, so that the name's first character is
  // its low byte on every host.
  uint64_t chars = LoadU64LE(name + 1);
  chars &= len >= rec::kNameMax ? ~uint64_t{0} : (uint64_t{1} << (8 * len)) - 1;
  StoreU64LE(e.Name + 1, chars);
  e.Attr = raw[rec::Attr.offset];
  std::memcpy(e.AttrSet, raw + rec::AttrSet.offset, sizeof e.AttrSet);
}

// The walk reads the tree's records ahead, a run at a time, instead of one
// positioned read per record; the copies live for the one walk.
constexpr size_t kTreeCopyBudget = size_t{4} << 20;
// 1024 records of 160 bytes at a time: one region test and one read of
// 160 KB, and few runs to keep.
constexpr uint32_t kTreeRunBytes = 256 * 1024;

// A record without a copy, read with ReadRecord. Kept out of line, so that
// the walk's loop, which is served from the copies, stays small.
[[gnu::noinline]] TreeNode ReadTreeNodePlainly(int32_t n) {
  // A record shorter than the buffer leaves the fields beyond it zero.
  SubboardRecord rec;
  ReadRecord(g_module.state.File, n, rec.raw);
  TreeNode node;
  ExtractNode(rec.raw, &node);
  return node;
}

[[noreturn]] void IndexFileStop(FileHandle h, int code, const char* place,
                                const PString* removeName) {
  // The file is the one being written when there is one to remove, else
  // the index being loaded.
  std::string detail = removeName != nullptr
                           ? FailureLine(*g_module.files, "cannot write", h,
                                         removeName->View(), code)
                           : FailureLine(*g_module.files, "cannot read", h,
                                         g_module.indexPath.View(), code);
  g_module.files->Close(h);
  if (removeName != nullptr) g_module.files->Delete(removeName->View());
  RunError(code, place, detail);
}

}  // namespace

SubboardDirectoryState& State() { return g_module.state; }
LookupCache& Cache() { return g_module.cache; }
void EmptyCache() {
  g_module.cache.CacheValid = false;
  g_module.cache.CachedIndex = 0;
}
FileService& Files() { return *g_module.files; }
uint32_t IndexGeneration() { return g_module.indexGeneration; }
Heap& HeapBudget() { return *g_module.heap; }

uint16_t AllocTransferBuffer(uint16_t elementSize, TransferBuffer& buffer) {
  buffer = TransferBuffer{};
  if (elementSize == 0) return 0;
  int64_t largest = static_cast<int64_t>(std::min<size_t>(
      g_module.heap->LargestFree(), static_cast<size_t>(INT32_MAX)));
  int32_t room = std::min<int32_t>(static_cast<int32_t>(largest) - kHeapReserve,
                                   kMaxTransfer);
  int32_t n = room / elementSize;
  if (n <= 0) {
    // Too little heap for one element: a negative count would be taken for
    // a huge one, and a count of 0 would never finish a transfer.
    if (elementSize > sizeof buffer.small) return 0;
    buffer.data = buffer.small;
    buffer.bytes = elementSize;
    return 1;
  }
  buffer.bytes = static_cast<size_t>(n) * elementSize;
  buffer.data = static_cast<uint8_t*>(
      g_module.heap->Allocate(buffer.bytes, "AllocTransferBuffer"));
  buffer.onHeap = true;
  return static_cast<uint16_t>(n);
}

void FreeTransferBuffer(TransferBuffer& buffer) {
  if (buffer.onHeap) g_module.heap->Free(buffer.data, buffer.bytes);
  buffer = TransferBuffer{};
}

// The links of a walk back to records it had read already.
struct RepeatedLinks {
  uint32_t count = 0;
  int32_t from = 0;  // the first of them: the record it is in
  int32_t to = 0;    // and the record it links to
};

// Kept out of line and off the walk's loop, whose registers it would
// otherwise take.
[[gnu::noinline, gnu::cold]] void NoteRepeatedLink(RepeatedLinks* links,
                                                   int32_t from, int32_t to) {
  if (links->count++ > 0) return;
  links->from = from;
  links->to = to;
}

// Said once a walk: the tree links back to records the walk has read
// already (a cycle, or a subtree linked from two places). Such a link was
// taken as none, so every other subboard is still in the index; the BBS's
// own tools should mend the file.
void ReportRepeatedLinks(const RepeatedLinks& links) {
  const FileRecord& f = g_module.state.File.file;
  HostFailure where = g_module.files->Explain(f.handle);
  where.cause = "record " + std::to_string(links.from) +
                " links back to record " + std::to_string(links.to) +
                ", read already; " + std::to_string(links.count) +
                (links.count == 1 ? " such link" : " such links") +
                " taken as none";
  FatalLine(FailureLine("damaged subboard tree in", f.name.View(), where, 0));
}

// In order: left subtree, record, right subtree, with an explicit stack so
// that no shape of tree can overflow the program's own. The index block has
// room for EntryCount entries (TreeSize's low word), so the walk ends once it
// has written that many: the first EntryCount names in name order, however
// many records lie on the way to them (a tree leaning left is read down to
// its first name before anything is written). It never reads a record twice:
// a link to a record already read (a cycle, or a subtree linked twice)
// counts as no link, and the walk goes on, so that every other subboard the
// tree reaches is indexed; such links are said once on stderr. EntryCount
// becomes the number of entries written. A link past the end of the file is
// a read error of the shared-file layer.
void BuildSubboardIndex() {
  const uint16_t budget = g_module.state.EntryCount;
  uint32_t written = 0;
  int32_t next = SecondHeaderFirst(g_module.state.File);
  // The record whose link `next` is (0: the root), and the first link back
  // to a record already read.
  int32_t from = 0;
  RepeatedLinks repeated;
  if (next != 0 && budget > 0) {
    struct Pending {
      SubboardIndexEntry entry;  // RecordNo not set
      int32_t right;
      int32_t recordNo;
    };
    TreeNode plain;  // a node read without a copy
    std::vector<Pending> stack;
    VisitedSet visited(budget);
    EntryWriter writer(g_module.state.IndexHandle);
    RecordCopies<TreeNode, ExtractNode> copies(kMaxSubboardRecord,
                                               kTreeCopyBudget, kTreeRunBytes);
    copies.Attach(&g_module.state.File);
    // A directory's tree holds about its first `budget` records.
    copies.LoadAhead(budget);
    for (;;) {
      bool again = false;
      while (next != 0) {
        if (!visited.Insert(next)) {
          again = true;
          break;
        }
        // Served from the copy where one is held, without copying the node.
        const TreeNode* node = copies.Get(next);
        if (node == nullptr) {
          plain = ReadTreeNodePlainly(next);
          node = &plain;
        }
        // The right subtree is visited after the left one: its root is
        // fetched meanwhile.
        copies.Prefetch(node->right);
        // Filled in place, field by field: a record built aside and then
        // copied would be read back over the stores just made, which stalls.
        Pending& p = stack.emplace_back();
        p.entry = node->entry;
        p.right = node->right;
        p.recordNo = next;
        from = next;
        next = node->left;
      }
      // A link back to a record read already counts as a link of 0.
      if (again) NoteRepeatedLink(&repeated, from, next);
      if (stack.empty()) break;
      Pending p = stack.back();
      stack.pop_back();
      writer.Add(p.entry, static_cast<uint16_t>(p.recordNo));
      if (++written == budget) break;
      from = p.recordNo;
      next = p.right;
    }
    writer.Flush();
  }
  g_module.state.EntryCount = static_cast<uint16_t>(written);
  if (repeated.count > 0) ReportRepeatedLinks(repeated);
}

// Said once a run: an index that cannot be saved leaves every later pass
// to rebuild it, which the operator should hear of, but not once per pass
// step. code is the failure's; the host's path and reason go with it when
// the host gave it one, else the index's path and the code's meaning.
void ReportUnsavedIndex(int code) {
  if (g_module.toldUnsavedIndex) return;
  g_module.toldUnsavedIndex = true;
  HostFailure why = g_module.files->Explain();
  if (why.code != code) {
    why.hostPath = g_module.files->Explain(g_module.indexPath.View()).hostPath;
    why.cause = DosErrorText(code);
  }
  const std::string data = DataPath().Str();
  const std::string dir = data.empty() ? std::string(".") : data;
  FatalLine("torvex: the subboard index cannot be saved in " + dir + " (" +
            why.hostPath + "): " + why.cause);
}

bool DirectoryUnchanged() {
  FileIdentity now;
  return g_module.state.directoryKnown &&
         g_module.files->Identify(g_module.state.File.file.name.View(), &now) ==
             0 &&
         now == g_module.state.directoryAtOpen;
}

int32_t TrustedIndexTime(int32_t directoryTime, int32_t clock) {
  return directoryTime < clock ? directoryTime : DosTimeStepBefore(clock);
}

namespace {

void CloseIndexFile(FileHandle h) {
  int code = g_module.files->Close(h);
  if (code != 0) RunError(code, "CloseSubboardDirectory");
}

// Opens SUBBOARD.SQX only when the file of that name is a regular file (no
// link followed) and the very one this pass loaded or installed: another
// pass may have installed its own since, and that one keeps its time. Its
// size and modification time count too, since a file made after this one
// was removed may be given the same inode. (A rename moves neither.)
bool OpenOwnIndexFile(FileHandle* h) {
  if (g_module.files->Open(g_module.indexPath.View(),
                           FileOpenMode() | kOpenNoLink, h) != 0)
    return false;
  FileIdentity id;
  const FileIdentity& own = g_module.state.indexFile;
  if (g_module.files->IdentifyHandle(*h, &id) == 0 && id.device == own.device &&
      id.inode == own.inode && id.size == own.size &&
      id.modifiedNs == own.modifiedNs)
    return true;
  CloseIndexFile(*h);
  return false;
}

}  // namespace

void SetIndexFileTime(int32_t dosTime) {
  FileHandle h = kNoHandle;
  if (!OpenOwnIndexFile(&h)) return;
  if (g_module.files->SetTime(h, dosTime) == 0)
    g_module.state.IndexTime = dosTime;
  CloseIndexFile(h);
}

void CarryOverDirectoryTime(int32_t dosTime) {
  FileHandle h = kNoHandle;
  if (!OpenOwnIndexFile(&h)) return;
  // The index is given its own time again, so that the file system stamps
  // its change time: the reading of its clock that the carried-over time
  // must be a step before. The directory file is looked at after that
  // reading, so that any write of it the look misses is stamped after it.
  int32_t clock = 0;
  if (g_module.files->SetTime(h, g_module.state.IndexTime) == 0 &&
      g_module.files->GetChangeTime(h, &clock) == 0 &&
      TrustedIndexTime(dosTime, clock) == dosTime && DirectoryUnchanged() &&
      g_module.files->SetTime(h, dosTime) == 0)
    g_module.state.IndexTime = dosTime;
  CloseIndexFile(h);
}

void LeaveIndexOlder() {
  FoundFile directory;
  if (g_module.files->Find(g_module.state.File.file.name.View(),
                           kIndexSearchAttr, &directory) != 0 ||
      directory.time > g_module.state.IndexTime)
    return;  // older already (or no directory file to be older than)
  SetIndexFileTime(kEarliestDosTime);
}

namespace {

// Stamps the index just written to h, before it is installed, with the time
// it may carry (see TrustedIndexTime): its own time now, the file system's
// stamp of the last write, is the reading of the clock, and the directory
// file is looked at after it. Without a reading, or with a directory file
// that changed since the open, the index is stamped older than any
// directory file. *stamp: the time the file has then.
int StampSavedIndex(FileHandle h, int32_t* stamp) {
  int32_t clock = 0;
  const bool haveClock = g_module.files->GetTime(h, &clock) == 0;
  int32_t t = kEarliestDosTime;
  if (haveClock && g_module.state.directoryTimeKnown &&
      !(g_module.state.directoryKnown && !DirectoryUnchanged()))
    t = TrustedIndexTime(g_module.state.directoryTime, clock);
  if (int code = g_module.files->SetTime(h, t); code != 0) return code;
  if (int code = g_module.files->GetTime(h, stamp); code != 0) return code;
  // The host takes the packed time as local time; one that does not exist
  // there (in a gap of a change to summer time) comes back moved, and is
  // kept only while still before the reading.
  if (haveClock && *stamp >= clock && *stamp != kEarliestDosTime) {
    if (int code = g_module.files->SetTime(h, kEarliestDosTime); code != 0)
      return code;
    *stamp = kEarliestDosTime;
  }
  return 0;
}

}  // namespace

void SaveSubboardIndex() {
  if (!g_module.indexSaving) return;
  // Saved under a name of its own and renamed over SUBBOARD.SQX: passes of
  // two directories that rebuild at once each install a whole index.
  g_module.files->RemoveStrayTemps(g_module.indexPath.View());
  FileHandle h = kNoHandle;
  bool inPlace = false;
  // In place only where its time can be set after: a rewritten index that
  // kept the time of its rewrite could count as current beside a
  // SUBBOARD.SL2 changed in the same two seconds.
  if (int code = g_module.files->CreateTempOrInPlace(g_module.indexPath.View(),
                                                     &h, &inPlace,
                                                     /*ownFileOnly=*/true);
      code != 0) {
    ReportUnsavedIndex(code);
    return;
  }
  if (inPlace)
    FatalLine(
        FailureLine(*g_module.files, FileService::kRewrittenInPlace,
                    g_module.indexPath.View(),
                    g_module.files->Explain(g_module.indexPath.View()).code));
  TransferBuffer buf;
  uint16_t n = AllocTransferBuffer(kEntrySize, buf);
  const int32_t count = g_module.state.EntryCount;
  int32_t i = 1;
  int code = 0;
  do {
    uint16_t m = static_cast<uint16_t>(std::min<int32_t>(n, count - i + 1));
    uint32_t bytes = static_cast<uint32_t>(m) * kEntrySize;
    if (m > 0) {
      int32_t pos = (i - 1) * kEntrySize + 1;
      ReadBlockBytes(g_module.state.IndexHandle, buf.data, pos,
                     static_cast<uint16_t>(bytes));
      code = WriteExactly(*g_module.files, h, pos - 1, buf.data, bytes);
    }
    i += m;
  } while (code == 0 && i <= count);
  FreeTransferBuffer(buf);

  // A full disk, a quota or a file-size limit fails a write or the commit;
  // the commit's result is asked for, so that no part of an index is ever
  // installed. Either way the old index stays as it was, this one lives in
  // memory only, and the pass goes on.
  // The time is set before the commit, which makes it last with the bytes.
  // A time that cannot be set leaves the index with its natural time, which
  // a write of the directory file in the same step would match: it is not
  // installed.
  int32_t time = 0;
  if (code == 0) code = StampSavedIndex(h, &time);
  if (code == 0) code = g_module.files->Commit(h);
  FileIdentity written;
  bool known = code == 0 && g_module.files->IdentifyHandle(h, &written) == 0;
  if (code != 0) {
    g_module.files->DiscardTemp(h);
    ReportUnsavedIndex(code);
    return;
  }
  if (code = g_module.files->InstallTemp(h, g_module.indexPath.View(), true);
      code != 0) {
    ReportUnsavedIndex(code);
    return;
  }
  // Renaming keeps the file's time and inode: it is SUBBOARD.SQX now.
  g_module.state.IndexTime = time;
  g_module.state.indexOnDisk = known;
  g_module.state.indexFile = written;
}

bool LoadSubboardIndex() {
  FileHandle h = kNoHandle;
  // Only read: an index on a read-only mount loads as well. Never through a
  // link: the index is the data directory's own file.
  if (g_module.files->Open(g_module.indexPath.View(),
                           kOpenReadOnlyDenyNone | kOpenNoLink, &h) != 0)
    return false;
  FileIdentity opened;
  bool known = g_module.files->IdentityAtOpen(h, &opened) ||
               g_module.files->IdentifyHandle(h, &opened) == 0;
  int64_t size = 0;
  int code = g_module.files->Size(h, &size);
  if (code != 0) IndexFileStop(h, code, "LoadSubboardIndex", nullptr);
  // The index is used as it stands, whatever TreeSize says: its entries are
  // the file's size div 16 (a part entry at the end is not one). A file of
  // more entries than the block made from TreeSize holds gets a block of its
  // own size, so that every entry counted is one that was loaded.
  const uint16_t entries = static_cast<uint16_t>(size / kEntrySize);
  if (entries > g_module.state.EntryCount) {
    BlockHandle larger =
        AllocateBlock(static_cast<int32_t>(entries) * kEntrySize);
    if (larger == 0) {
      g_module.files->Close(h);
      return false;
    }
    FreeBlock(g_module.state.IndexHandle);
    g_module.state.IndexHandle = larger;
  }
  g_module.state.EntryCount = entries;
  TransferBuffer buf;
  uint16_t n = AllocTransferBuffer(kEntrySize, buf);
  const int32_t count = g_module.state.EntryCount;
  for (int32_t i = 1; i <= count;) {
    uint16_t m = static_cast<uint16_t>(std::min<int32_t>(n, count - i + 1));
    uint32_t bytes = static_cast<uint32_t>(m) * kEntrySize;
    int32_t pos = (i - 1) * kEntrySize + 1;
    code = ReadExactly(*g_module.files, h, pos - 1, buf.data, bytes);
    if (code != 0) {
      FreeTransferBuffer(buf);
      IndexFileStop(h, code, "LoadSubboardIndex", nullptr);
    }
    WriteBlockBytes(g_module.state.IndexHandle, buf.data, pos,
                    static_cast<uint16_t>(bytes));
    i += m;
  }
  FreeTransferBuffer(buf);
  int32_t time = 0;
  if (g_module.files->GetTime(h, &time) == 0) g_module.state.IndexTime = time;
  code = g_module.files->Close(h);
  if (code != 0) RunError(code, "LoadSubboardIndex");
  g_module.state.indexOnDisk = known;
  g_module.state.indexFile = opened;
  return true;
}

}  // namespace subboards_internal

namespace sbi = subboards_internal;

void BindSubboardDirectory(FileService& files, Console& console, Heap& heap) {
  sbi::g_module.files = &files;
  sbi::g_module.console = &console;
  sbi::g_module.heap = &heap;
}

const SubboardDirectoryState& SubboardDirectory() {
  return sbi::g_module.state;
}
const LookupCache& SubboardLookupCache() { return sbi::g_module.cache; }
bool DirectoryReady() { return sbi::g_module.ready; }

bool OpenSubboardDirectory() {
  SubboardDirectoryState& state = sbi::g_module.state;
  if (!sbi::g_module.ready) sbi::ResetState();
  CloseSubboardDirectory();
  ++sbi::g_module.indexGeneration;

  PString dataPath = DataPath();
  sbi::g_module.indexPath = Concat(dataPath, kSubboardIndexName);
  AssignName(state.File, Concat(dataPath, kSubboardDirectoryName));
  if (!OpenShared(state.File)) return false;
  // Records are read into a buffer of 160 bytes; a size of 0 is no
  // directory at all.
  if (state.File.RecordSize == 0 ||
      state.File.RecordSize > kMaxSubboardRecord) {
    CloseShared(state.File);
    return false;
  }
  state.EntryCount = static_cast<uint16_t>(SecondHeaderThird(state.File));
  state.IndexHandle =
      AllocateBlock(static_cast<int32_t>(state.EntryCount) * sbi::kEntrySize);
  if (state.IndexHandle == 0) {
    CloseShared(state.File);
    state.EntryCount = 0;
    return false;
  }

  state.directoryKnown = sbi::Files().IdentityAtOpen(state.File.file.handle,
                                                     &state.directoryAtOpen);
  int32_t dirTime = 0;
  state.directoryTimeKnown =
      sbi::Files().GetTime(state.File.file.handle, &dirTime) == 0;
  state.directoryTime = dirTime;
  FoundFile found;
  bool current = sbi::Files().Find(sbi::g_module.indexPath.View(),
                                   sbi::kIndexSearchAttr, &found) == 0 &&
                 !(dirTime > found.time);
  if (!current || !sbi::LoadSubboardIndex()) {
    sbi::g_module.console->Write("Please wait");
    sbi::BuildSubboardIndex();
    sbi::SaveSubboardIndex();
  }
  return true;
}

void BeginSubboardPass(bool saveIndex) {
  sbi::g_module.indexSaving = saveIndex;
  sbi::g_module.toldUnsavedIndex = false;
}

void CheckSubboardIndexSavable() {
  SubboardDirectoryState& state = sbi::g_module.state;
  // Saved by a pass that writes: an index rebuilt at the open (never on
  // disk while saving is off) or changed since.
  if (state.IndexHandle == 0 || (!state.IndexDirty && state.indexOnDisk))
    return;
  if (int code = sbi::Files().ProbeReplace(sbi::g_module.indexPath.View(), true,
                                           /*ownFileOnly=*/true);
      code != 0)
    sbi::ReportUnsavedIndex(code);
}

void CloseSubboardDirectory() {
  SubboardDirectoryState& state = sbi::g_module.state;
  bool changed = false;
  if (state.File.IsOpen) {
    CommitFile(state.File.file);
    int32_t dirTime = 0;
    bool haveTime = sbi::Files().GetTime(state.File.file.handle, &dirTime) == 0;
    // Without the open's look at the file (a service that keeps none),
    // nothing is known either way: no time is carried over, none set back.
    const bool whole = sbi::DirectoryUnchanged();
    changed = state.directoryKnown && !whole;
    CloseShared(state.File);
    // The directory file's time is past the index's, but it is the very
    // file the open found, unchanged since, and the index did not change:
    // the index file is made to count as current again, as long as it is
    // the index held in memory and the time is a step before the file
    // system's clock (a directory file written in this step, or with a time
    // ahead of the clock, leaves the index older).
    if (haveTime && dirTime > state.IndexTime && whole && !state.IndexDirty &&
        state.indexOnDisk && sbi::g_module.indexSaving)
      sbi::CarryOverDirectoryTime(dirTime);
  }
  // Cleared before the save, so that a fatal stop inside the save does not
  // try it a second time from the exit handler.
  bool dirty = state.IndexDirty;
  state.IndexDirty = false;
  if (dirty && state.IndexHandle != 0) sbi::SaveSubboardIndex();
  // The BBS rewrote the directory file while this pass held it (a subboard
  // added, say): whatever index is on disk now may lack what changed, and
  // must not count as current next time.
  if (changed && state.indexOnDisk && sbi::g_module.indexSaving)
    sbi::LeaveIndexOlder();
  if (state.IndexHandle != 0) FreeBlock(state.IndexHandle);
  state.IndexHandle = 0;
  state.EntryCount = 0;
  state.indexOnDisk = false;
  sbi::g_module.cache.CacheValid = false;
  ++sbi::g_module.indexGeneration;
}

void ResetSubboardDirectoryForTests() {
  sbi::ModuleState& m = sbi::g_module;
  if (m.state.File.IsOpen) CloseShared(m.state.File);
  sbi::ModuleState fresh;
  fresh.files = m.files;
  fresh.console = m.console;
  fresh.heap = m.heap;
  // A generation no lookup has seen yet.
  fresh.indexGeneration = m.indexGeneration + 1;
  m = fresh;
}

}  // namespace torvex
