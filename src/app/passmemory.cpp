#include "app/passmemory.h"

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/byteorder.h"
#include "platform/exact_io.h"

namespace torvex {
namespace {

// FSTEXPRT.MEM: a 24-byte header, then, when there are entries, the
// directory block, then the entries one after the other.
//   0  8  magic
//   8  4  version
//  12  4  number of entries
//  16  8  checksum of everything after the header (Checksum below)
// The directory block: a byte, 1 when the lookups of the entries were read
// from the SUBBOARD.SL2 that follows (0: none is kept, and the rest of the
// block is zero), then that file's device, inode, size, modification and
// change time, and the stamp of its directory's clock it was older than (8
// bytes each).
// Each entry: the echo name and the header file's name (a length byte and
// the characters each), device, inode, size, modification and change time,
// the stamp of the directory's clock it was remembered under (8 bytes each),
// the subboard header's first 6 bytes (attribute word and set), the outcome
// byte, and the directory record its lookup read (2 bytes; 0: none kept).
// Integers are little-endian.
constexpr char kMagic[8] = {'T', 'V', 'X', 'M', 'E', 'M', '\x1a', '\0'};
constexpr uint32_t kVersion = 3;
constexpr size_t kHeaderSize = 24;
constexpr size_t kAttrBytes = 6;
// The directory block: the flag byte and six 8-byte integers.
constexpr size_t kDirectoryBytes = 1 + 6 * 8;
// An entry's bytes past its two names: six 8-byte integers, the attribute
// bytes, the outcome byte and the record number.
constexpr size_t kEntryFixedBytes = 6 * 8 + kAttrBytes + 1 + 2;
// A memory larger than this is not ours (65,535 echoes take under 6 MB).
constexpr int64_t kMaxFileSize = 64 << 20;

struct Entry {
  // The echo's key (KeyOf), in bytes that outlive the pass's memories: the
  // old memory's file, or a key this pass made.
  std::string_view key;
  FileIdentity id;
  int64_t stampNs = 0;  // the stamp its file's times were older than
  uint8_t attr[kAttrBytes] = {};
  EchoOutcome outcome = EchoOutcome::kNothingToExport;
  uint16_t record = 0;  // the directory record its lookup read; 0: none
  std::string_view Name() const {
    return key.substr(1, static_cast<uint8_t>(key[0]));
  }
  std::string_view File() const {
    return key.substr(1 + static_cast<uint8_t>(key[0]));
  }
};

// One memory: the entries in the order they came, and found by key through
// an index made at the first search (a pass that meets its echoes in the
// old memory's order never makes one).
struct Memory {
  std::vector<Entry> list;
  std::unordered_map<std::string_view, size_t> byKey;
  bool indexed = false;

  void Clear() {
    list.clear();
    byKey.clear();
    indexed = false;
  }
  void Index() {
    if (indexed) return;
    byKey.clear();
    byKey.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) byKey[list[i].key] = i;
    indexed = true;
  }
  const Entry* Find(std::string_view key) {
    Index();
    auto it = byKey.find(key);
    return it == byKey.end() ? nullptr : &list[it->second];
  }
  void Put(const Entry& e) {
    Index();
    if (auto it = byKey.find(e.key); it != byKey.end()) {
      list[it->second] = e;
      return;
    }
    list.push_back(e);
    byKey.emplace(e.key, list.size() - 1);
  }
};

// SUBBOARD.SL2 as the lookups kept with the entries read it.
struct DirectoryLook {
  bool known = false;
  FileIdentity id;
  int64_t stampNs = 0;
  bool operator==(const DirectoryLook&) const = default;
};

}  // namespace

// What the memory of one pass holds and where it stands: the old memory as
// FSTEXPRT.MEM held it, this pass's, the reading in progress and the
// directories' stamps.
struct PassMemoryState {
  PassMemoryState(FileService& f, bool r, bool sv)
      : service(f), recall(r), save(sv) {}
  FileService& service;
  // The service while the pass keeps a memory; null when it keeps none (the
  // current directory is the data directory) or before Load.
  FileService* files = nullptr;
  bool recall = true;
  bool save = true;
  std::string oldKeys;  // the old entries' keys
  Memory old;           // as FSTEXPRT.MEM held it
  DirectoryLook oldDirectory;
  // The old memory's entries by echo name (an entry of each name), made at
  // the first search by name out of order.
  std::unordered_map<std::string_view, size_t> oldByName;
  bool oldByNameMade = false;
  // The size and checksum of FSTEXPRT.MEM when it was valid (size 0: it was
  // not). A new memory with the same is not written: should two memories
  // ever share both, the one kept is still right for every file it names.
  size_t oldSize = 0;
  uint64_t oldSum = 0;
  // This pass's memory: while inOrder, the old one's first cursor entries
  // (the pass has met its echoes in the old order, each unchanged), not yet
  // copied; otherwise current.
  bool inOrder = true;
  size_t cursor = 0;
  Memory current;
  std::deque<std::string>
      currentKeys;  // the keys of the entries this pass made
  // The directory file this pass keeps its lookups under (known false: none),
  // and whether the old memory's lookups may be taken in this pass.
  DirectoryLook directory;
  bool lookupsTrusted = false;
  FileHandle directoryHandle = kNoHandle;
  uint16_t lookedUp = 0;  // EchoLookedUp's record for the echo at hand
  bool pending = false;   // a reading started by ReadingEcho
  std::string pendingKey;
  FileIdentity pendingId;
  uint16_t pendingRecord = 0;
  FileService::DirectoryStamp pendingStamp;  // its directory's, before the open
  // This pass's stamp of each directory of header files, by the directory's
  // DOS path as the echoes name it: taken at the first look at a file there,
  // before any of them is opened.
  std::unordered_map<std::string, FileService::DirectoryStamp> stamps;
  // The entry of stamps asked for last (most echoes share one directory),
  // or null.
  const std::pair<const std::string, FileService::DirectoryStamp>* lastStamp =
      nullptr;
  std::string keyBuffer;  // the key of the echo at hand
};

namespace {

// The key of an echo: the name's length, the name, then the file name (which
// cannot be mistaken for part of the name).
void KeyOf(const PString& name, const PString& fileName, std::string* k) {
  k->clear();
  k->push_back(static_cast<char>(name.len));
  k->append(name.View());
  k->append(fileName.View());
}

// A checksum of eight bytes at a time: each step a bijection of the state,
// so that no change of one word goes unseen.
uint64_t Checksum(const char* p, size_t n) {
  constexpr uint64_t kPrime = 1099511628211ull;
  uint64_t h = 14695981039346656037ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    h ^= LoadU64LE(reinterpret_cast<const uint8_t*>(p + i));
    h *= kPrime;
    h ^= h >> 29;
  }
  for (; i < n; ++i) {
    h ^= static_cast<uint8_t>(p[i]);
    h *= kPrime;
  }
  return h ^ (h >> 32);
}

void Put64(std::string& out, uint64_t v) {
  uint8_t b[8];
  StoreU64LE(b, v);
  out.append(reinterpret_cast<const char*>(b), sizeof b);
}
void Put32(std::string& out, uint32_t v) {
  uint8_t b[4];
  StoreU32LE(b, v);
  out.append(reinterpret_cast<const char*>(b), sizeof b);
}
void Put16(std::string& out, uint16_t v) {
  uint8_t b[2];
  StoreU16LE(b, v);
  out.append(reinterpret_cast<const char*>(b), sizeof b);
}

// Reads the bytes of a buffer in order; any read past its end sets `bad`.
struct Reader {
  const char* p;
  size_t left;
  bool bad = false;
  bool Take(void* out, size_t n) {
    if (bad || n > left) return !(bad = true);
    std::memcpy(out, p, n);
    p += n;
    left -= n;
    return true;
  }
  const char* Skip(size_t n) {
    if (bad || n > left) {
      bad = true;
      return nullptr;
    }
    const char* at = p;
    p += n;
    left -= n;
    return at;
  }
  uint64_t U64() {
    uint8_t b[8] = {};
    Take(b, sizeof b);
    return LoadU64LE(b);
  }
  uint32_t U32() {
    uint8_t b[4] = {};
    Take(b, sizeof b);
    return LoadU32LE(b);
  }
  uint16_t U16() {
    uint8_t b[2] = {};
    Take(b, sizeof b);
    return LoadU16LE(b);
  }
  uint8_t U8() {
    uint8_t b = 0;
    Take(&b, 1);
    return b;
  }
};

FileIdentity ReadIdentity(Reader& r) {
  FileIdentity id;
  id.device = r.U64();
  id.inode = r.U64();
  id.size = static_cast<int64_t>(r.U64());
  id.modifiedNs = static_cast<int64_t>(r.U64());
  id.changedNs = static_cast<int64_t>(r.U64());
  return id;
}

void PutIdentity(std::string& out, const FileIdentity& id) {
  Put64(out, id.device);
  Put64(out, id.inode);
  Put64(out, static_cast<uint64_t>(id.size));
  Put64(out, static_cast<uint64_t>(id.modifiedNs));
  Put64(out, static_cast<uint64_t>(id.changedNs));
}

// The memory the bytes hold (its keys kept in *keys), or false when they
// are damaged or not ours.
bool Parse(const std::string& bytes, Memory* out, DirectoryLook* directory,
           std::string* keys) {
  if (bytes.size() < kHeaderSize ||
      std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return false;
  Reader head{bytes.data() + 8, kHeaderSize - 8};
  uint32_t version = head.U32();
  uint32_t count = head.U32();
  uint64_t sum = head.U64();
  const char* body = bytes.data() + kHeaderSize;
  size_t bodySize = bytes.size() - kHeaderSize;
  if (version != kVersion || sum != Checksum(body, bodySize)) return false;
  Reader r{body, bodySize};
  *directory = DirectoryLook();
  if (count > 0) {
    const uint8_t flag = r.U8();
    directory->id = ReadIdentity(r);
    directory->stampNs = static_cast<int64_t>(r.U64());
    if (flag > 1) return false;
    directory->known = flag == 1;
  }
  // Each entry takes at least its fixed bytes and two length bytes.
  if (count > r.left / (kEntryFixedBytes + 2)) return false;
  out->list.reserve(count);
  // The keys, one after the other; never more bytes than the file's.
  keys->clear();
  keys->reserve(bodySize);
  for (uint32_t i = 0; i < count && !r.bad; ++i) {
    const uint8_t nameLen = r.U8();
    const char* name = r.Skip(nameLen);
    const uint8_t fileLen = r.U8();
    const char* file = r.Skip(fileLen);
    if (r.bad) return false;
    const size_t at = keys->size();
    keys->push_back(static_cast<char>(nameLen));
    keys->append(name, nameLen);
    keys->append(file, fileLen);
    Entry e;
    e.key = std::string_view(keys->data() + at, keys->size() - at);
    e.id = ReadIdentity(r);
    e.stampNs = static_cast<int64_t>(r.U64());
    r.Take(e.attr, kAttrBytes);
    const uint8_t outcome = r.U8();
    e.record = r.U16();
    if (outcome != static_cast<uint8_t>(EchoOutcome::kNothingToExport) &&
        outcome != static_cast<uint8_t>(EchoOutcome::kUnexportedMail))
      return false;
    e.outcome = static_cast<EchoOutcome>(outcome);
    out->list.push_back(e);
  }
  return !r.bad && r.left == 0 && out->list.size() == count;
}

std::string Serialize(const Memory& m, const DirectoryLook& directory) {
  std::string body;
  size_t bodySize = m.list.empty() ? 0 : kDirectoryBytes;
  for (const Entry& e : m.list) bodySize += e.key.size() + 1 + kEntryFixedBytes;
  body.reserve(bodySize);
  if (!m.list.empty()) {
    body.push_back(directory.known ? 1 : 0);
    PutIdentity(body, directory.known ? directory.id : FileIdentity());
    Put64(body, static_cast<uint64_t>(directory.known ? directory.stampNs : 0));
  }
  for (const Entry& e : m.list) {
    const std::string_view name = e.Name(), file = e.File();
    body.push_back(static_cast<char>(name.size()));
    body.append(name);
    body.push_back(static_cast<char>(file.size()));
    body.append(file);
    PutIdentity(body, e.id);
    Put64(body, static_cast<uint64_t>(e.stampNs));
    body.append(reinterpret_cast<const char*>(e.attr), kAttrBytes);
    body.push_back(static_cast<char>(e.outcome));
    Put16(body, directory.known ? e.record : 0);
  }
  std::string out(kMagic, sizeof kMagic);
  Put32(out, kVersion);
  Put32(out, static_cast<uint32_t>(m.list.size()));
  Put64(out, Checksum(body.data(), body.size()));
  out += body;
  return out;
}

// The whole file, or false when it cannot be read or is too large.
bool ReadWhole(FileService& files, std::string* out) {
  FileIdentity id;  // a regular file (the open of a FIFO would wait)
  if (files.Identify(kPassMemoryName, &id) != 0) return false;
  FileHandle h = kNoHandle;
  if (files.Open(kPassMemoryName, kOpenReadOnlyDenyNone, &h) != 0) return false;
  int64_t size = 0;
  bool ok = files.Size(h, &size) == 0 && size >= 0 && size <= kMaxFileSize;
  if (ok) {
    out->resize(static_cast<size_t>(size));
    uint32_t done = 0;
    ok = files.ReadAt(h, 0, out->data(), static_cast<uint32_t>(size), &done) ==
             0 &&
         done == size;
  }
  files.Close(h);
  return ok;
}

// Puts the bytes in place as FSTEXPRT.MEM in one step, as the file service
// installs a temporary file: a link of that name is replaced, never
// followed. What a pass that died between its steps left of its temporary
// files goes first (the pass holds the directory's lock).
bool WriteWhole(FileService& files, const std::string& bytes) {
  files.RemoveStrayTemps(kPassMemoryName);
  FileHandle h = kNoHandle;
  if (files.CreateTemp(kPassMemoryName, &h) != 0) return false;
  if (WriteExactly(files, h, 0, bytes.data(),
                   static_cast<uint32_t>(bytes.size())) != 0) {
    files.DiscardTemp(h);
    return false;
  }
  return files.InstallTemp(h, kPassMemoryName, true) == 0;
}

// Whether the current directory is the one of dataFile.
bool InDataDirectory(FileService& files, std::string_view dataFile) {
  if (dataFile.empty()) return false;
  size_t slash = dataFile.find_last_of("\\/:");
  std::string_view plain =
      slash == std::string_view::npos ? dataFile : dataFile.substr(slash + 1);
  FileIdentity there, here;
  return files.Identify(dataFile, &there) == 0 &&
         files.Identify(plain, &here) == 0 && there.device == here.device &&
         there.inode == here.inode;
}

// The directory part of a DOS path, with its last separator ("" for a plain
// name).
std::string_view DirectoryPart(std::string_view dosPath) {
  size_t slash = dosPath.find_last_of("\\/:");
  return slash == std::string_view::npos ? std::string_view()
                                         : dosPath.substr(0, slash + 1);
}

// This pass's stamp of the directory of the file, taken now if this is the
// pass's first look at a file there; with `take` false, null then.
const FileService::DirectoryStamp* StampOf(PassMemoryState& s,
                                           std::string_view dosPath,
                                           bool take = true) {
  std::string_view dir = DirectoryPart(dosPath);
  if (s.lastStamp != nullptr && s.lastStamp->first == dir)
    return &s.lastStamp->second;
  auto it = s.stamps.find(std::string(dir));
  if (it == s.stamps.end()) {
    if (!take) return nullptr;
    it = s.stamps.emplace(dir, s.files->StampDirectoryOf(dosPath)).first;
  }
  s.lastStamp = &*it;
  return &it->second;
}

// This pass's memory as a list of its own, from here on.
void LeaveOldOrder(PassMemoryState& s) {
  if (!s.inOrder) return;
  s.inOrder = false;
  s.current.Clear();
  s.current.list.assign(
      s.old.list.begin(),
      s.old.list.begin() + static_cast<std::ptrdiff_t>(s.cursor));
}

// Where the entry of the key is: the old memory's next entry in order (the
// only place, while this pass has met its echoes in the old order: the old
// keys are all different), else this pass's own entry, else the old
// memory's anywhere. Null when none holds the key.
struct Found {
  const Entry* entry = nullptr;
  bool fromOld = false;
  bool next = false;  // the old memory's next entry in order
};
Found FindKey(PassMemoryState& s, std::string_view key, bool leaveOrder) {
  Found f;
  if (s.inOrder && s.cursor < s.old.list.size() &&
      s.old.list[s.cursor].key == key) {
    f.entry = &s.old.list[s.cursor];
    f.fromOld = f.next = true;
    return f;
  }
  if (leaveOrder) LeaveOldOrder(s);
  if (!s.inOrder) f.entry = s.current.Find(key);
  if (f.entry == nullptr) {
    f.entry = s.old.Find(key);
    f.fromOld = f.entry != nullptr;
  }
  return f;
}

// Whether the echo's header file is as the entry remembered it. Not where
// the directory gives no stamp now (the status of its files may be stale),
// nor where its clock stands before the stamp the entry was remembered
// under: a clock set back since could give a later write the very times
// remembered.
bool StillAsRemembered(PassMemoryState& s, const Entry& e,
                       std::string_view fileName) {
  const FileService::DirectoryStamp& stamp = *StampOf(s, fileName);
  if (stamp.refused != FileService::StampRefusal::kNone ||
      stamp.ns < e.stampNs || stamp.device != e.id.device)
    return false;
  FileIdentity now;
  return s.files->Identify(fileName, &now) == 0 && now == e.id;
}

// The record kept with an echo this pass puts in its memory: the one its
// lookup read, where the directory file is one the lookups are kept under.
uint16_t RecordToKeep(PassMemoryState& s, uint16_t record) {
  return s.directory.known ? record : 0;
}

}  // namespace

PassMemory::PassMemory(FileService& files, bool recall, bool save)
    : s_(std::make_unique<PassMemoryState>(files, recall, save)) {}

PassMemory::~PassMemory() = default;

void PassMemory::Load(std::string_view dataFile, const FileIdentity* directory,
                      FileHandle directoryHandle) {
  PassMemoryState& s = *s_;
  s.files = &s.service;
  s.old.Clear();
  s.oldKeys.clear();
  s.oldDirectory = DirectoryLook();
  s.oldByName.clear();
  s.oldByNameMade = false;
  s.oldSize = 0;
  s.current.Clear();
  s.currentKeys.clear();
  s.inOrder = true;
  s.cursor = 0;
  s.directory = DirectoryLook();
  s.lookupsTrusted = false;
  s.directoryHandle = directoryHandle;
  s.lookedUp = 0;
  s.pending = false;
  s.stamps.clear();
  s.lastStamp = nullptr;
  if (InDataDirectory(s.service, dataFile)) {
    s.files = nullptr;  // no memory at all
    return;
  }
  // The directory file's lookups are kept only where it was written before
  // a stamp of its directory taken now, before any record is read.
  if (directory != nullptr && !dataFile.empty()) {
    const FileService::DirectoryStamp& stamp = *StampOf(s, dataFile);
    if (stamp.refused == FileService::StampRefusal::kNone &&
        stamp.device == directory->device && directory->changedNs < stamp.ns &&
        directory->modifiedNs < stamp.ns)
      s.directory = DirectoryLook{true, *directory, stamp.ns};
  }
  if (!s.recall) return;
  std::string bytes;
  if (ReadWhole(s.service, &bytes) &&
      Parse(bytes, &s.old, &s.oldDirectory, &s.oldKeys)) {
    s.oldSize = bytes.size();
    s.oldSum = Checksum(bytes.data(), bytes.size());
  } else {
    s.old.Clear();
    s.oldDirectory = DirectoryLook();
  }
  // The same directory file, unchanged, under a clock that has not gone
  // back: the old lookups hold, and are kept under the old stamp (the file
  // was older than that one too).
  if (s.directory.known && s.oldDirectory.known &&
      s.oldDirectory.id == s.directory.id &&
      s.oldDirectory.stampNs <= s.directory.stampNs) {
    s.lookupsTrusted = true;
    s.directory.stampNs = s.oldDirectory.stampNs;
  }
}

bool PassMemory::RecallEcho(const PString& name, const PString& fileName,
                            RecalledEcho* out) {
  PassMemoryState& s = *s_;
  const uint16_t record = s.lookedUp;
  if (s.files == nullptr) return false;
  KeyOf(name, fileName, &s.keyBuffer);
  const Found f = FindKey(s, s.keyBuffer, true);
  if (f.entry == nullptr || !StillAsRemembered(s, *f.entry, fileName.View()))
    return false;
  *out = RecalledEcho();
  std::memcpy(out->header.raw, f.entry->attr, kAttrBytes);
  out->outcome = f.entry->outcome;
  Entry kept = *f.entry;
  kept.record = RecordToKeep(s, record);
  s.lookedUp = 0;
  // The old memory taken over entry by entry, in its order, is the same
  // memory: nothing to copy, nothing to write.
  if (f.next && kept.record == f.entry->record) {
    ++s.cursor;
    return true;
  }
  LeaveOldOrder(s);
  s.current.Put(kept);
  return true;
}

bool PassMemory::RecallEchoByName(const PString& name, uint16_t record,
                                  PString* fileName, RecalledEcho* out) {
  PassMemoryState& s = *s_;
  if (s.files == nullptr || !s.lookupsTrusted || record == 0) return false;
  const Entry* e = nullptr;
  if (s.inOrder && s.cursor < s.old.list.size() &&
      s.old.list[s.cursor].Name() == name.View())
    e = &s.old.list[s.cursor];
  if (e == nullptr) {
    if (!s.oldByNameMade) {
      s.oldByName.reserve(s.old.list.size());
      for (size_t i = 0; i < s.old.list.size(); ++i)
        s.oldByName.emplace(s.old.list[i].Name(), i);
      s.oldByNameMade = true;
    }
    auto it = s.oldByName.find(name.View());
    if (it != s.oldByName.end()) e = &s.old.list[it->second];
  }
  if (e == nullptr || e->record != record) return false;
  // The record as it was: the directory file still the one the lookups
  // were read from, looked at now as a reading of the record would be.
  FileIdentity now;
  if (s.files->IdentifyHandle(s.directoryHandle, &now) != 0 ||
      !(now == s.oldDirectory.id)) {
    s.lookupsTrusted = false;  // changed while the pass runs: read from here on
    return false;
  }
  fileName->Assign(e->File());
  s.lookedUp = record;
  return RecallEcho(name, *fileName, out);
}

void PassMemory::EchoLookedUp(uint16_t record) { s_->lookedUp = record; }

bool PassMemory::RemembersUnchanged(const PString& name,
                                    const PString& fileName) {
  PassMemoryState& s = *s_;
  if (s.files == nullptr) return false;
  std::string key;
  KeyOf(name, fileName, &key);
  const Found f = FindKey(s, key, false);
  return f.entry != nullptr && StillAsRemembered(s, *f.entry, fileName.View());
}

void PassMemory::OpeningEcho(const PString& fileName) {
  PassMemoryState& s = *s_;
  if (s.files != nullptr) StampOf(s, fileName.View());
}

void PassMemory::ReadingEcho(const PString& name, const PString& fileName,
                             FileHandle h) {
  PassMemoryState& s = *s_;
  s.pending = false;
  s.pendingRecord = s.lookedUp;
  s.lookedUp = 0;
  if (s.files == nullptr) return;
  // The stamp its directory gave before the open (none: too late now).
  const FileService::DirectoryStamp* stamp = StampOf(s, fileName.View(), false);
  if (stamp == nullptr || stamp->refused != FileService::StampRefusal::kNone)
    return;
  s.pendingStamp = *stamp;
  // The identity the open found, else the file's now.
  s.pending = s.files->IdentityAtOpen(h, &s.pendingId) ||
              s.files->IdentifyHandle(h, &s.pendingId) == 0;
  if (s.pending) KeyOf(name, fileName, &s.pendingKey);
}

void PassMemory::EchoRead(const SubboardHeader& header, EchoOutcome outcome) {
  PassMemoryState& s = *s_;
  if (!s.pending) return;
  s.pending = false;
  if (outcome == EchoOutcome::kNotASubboard) return;
  // Both times older than the stamp: the file was last written before the
  // stamp, so before its open, and every write after that gives it a change
  // time no older than the stamp, unlike the one remembered. A time on the
  // stamp's own tick could be shared by a write still to come.
  if (s.pendingId.device != s.pendingStamp.device ||
      s.pendingId.changedNs >= s.pendingStamp.ns ||
      s.pendingId.modifiedNs >= s.pendingStamp.ns)
    return;
  s.currentKeys.push_back(std::move(s.pendingKey));
  Entry e;
  e.key = s.currentKeys.back();
  e.id = s.pendingId;
  e.stampNs = s.pendingStamp.ns;
  std::memcpy(e.attr, header.raw, kAttrBytes);
  e.outcome = outcome;
  e.record = RecordToKeep(s, s.pendingRecord);
  LeaveOldOrder(s);
  s.current.Put(e);
}

void PassMemory::Save() {
  PassMemoryState& s = *s_;
  if (s.files == nullptr || !s.save) return;
  if (s.inOrder && s.oldSize != 0 && s.cursor == s.old.list.size() &&
      s.directory == s.oldDirectory)
    return;
  LeaveOldOrder(s);
  std::string bytes = Serialize(s.current, s.directory);
  if (bytes.size() == s.oldSize &&
      Checksum(bytes.data(), bytes.size()) == s.oldSum)
    return;
  WriteWhole(*s.files, bytes);
}

int PassMemory::Entries() const {
  const PassMemoryState& s = *s_;
  return static_cast<int>(s.inOrder ? s.cursor : s.current.list.size());
}

}  // namespace torvex
