#include "app/passmemory.h"

#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/byteorder.h"
#include "platform/exact_io.h"

namespace torvex {
namespace {

// FSTEXPRT.MEM: a 24-byte header, then the entries one after the other.
//   0  8  magic
//   8  4  version
//  12  4  number of entries
//  16  8  FNV-1a checksum of everything after the header
// Each entry: the echo name and the header file's name (a length byte and
// the characters each), device, inode, size, modification and change time,
// the stamp of the directory's clock it was remembered under (8 bytes each),
// the subboard header's first 6 bytes (attribute word and set), the outcome
// byte. Integers are little-endian.
constexpr char kMagic[8] = {'T', 'V', 'X', 'M', 'E', 'M', '\x1a', '\0'};
constexpr uint32_t kVersion = 2;
constexpr size_t kHeaderSize = 24;
constexpr size_t kAttrBytes = 6;
// An entry's bytes past its two names: six 8-byte integers, the attribute
// bytes and the outcome byte.
constexpr size_t kEntryFixedBytes = 6 * 8 + kAttrBytes + 1;
// A memory larger than this is not ours (10,000 echoes take under 1 MB).
constexpr int64_t kMaxFileSize = 64 << 20;

struct Entry {
  FileIdentity id;
  int64_t stampNs = 0;  // the stamp its file's times were older than
  uint8_t attr[kAttrBytes] = {};
  EchoOutcome outcome = EchoOutcome::kNothingToExport;
};

// One memory: the entries in the order they came, and found by key (the
// keys are those of the list, whose elements never move).
struct Memory {
  std::deque<std::pair<std::string, Entry>> list;
  std::unordered_map<std::string_view, Entry*> byKey;

  Memory() = default;
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  void Clear() {
    byKey.clear();
    list.clear();
  }
  const Entry* Find(std::string_view key) const {
    auto it = byKey.find(key);
    return it == byKey.end() ? nullptr : it->second;
  }
  void Put(std::string key, const Entry& e) {
    if (auto it = byKey.find(key); it != byKey.end()) {
      *it->second = e;
      return;
    }
    list.emplace_back(std::move(key), e);
    byKey.emplace(list.back().first, &list.back().second);
  }
};

FileService* g_files = nullptr;
bool g_recall = true;
bool g_save = true;
Memory g_old;               // as FSTEXPRT.MEM held it
// The size and checksum of FSTEXPRT.MEM when it was valid (size 0: it was
// not). A new memory with the same is not written: should two memories
// ever share both, the one kept is still right for every file it names.
size_t g_oldSize = 0;
uint64_t g_oldSum = 0;
Memory g_new;               // this pass's
bool g_pending = false;     // a reading started by ReadingEcho
std::string g_pendingKey;
FileIdentity g_pendingId;
FileService::DirectoryStamp g_pendingStamp;  // its directory's, before the open
// This pass's stamp of each directory of header files, by the directory's
// DOS path as the echoes name it: taken at the first look at a file there,
// before any of them is opened.
std::unordered_map<std::string, FileService::DirectoryStamp> g_stamps;
// The entry of g_stamps asked for last (most echoes share one directory),
// or null.
const std::pair<const std::string, FileService::DirectoryStamp>* g_lastStamp =
    nullptr;
// This pass's memory so far is the old one's first g_recalledInOrder
// entries, unless g_asBefore is false.
bool g_asBefore = true;
size_t g_recalledInOrder = 0;

// The key of an echo: the name's length, the name, then the file name (which
// cannot be mistaken for part of the name).
std::string KeyOf(const PString& name, const PString& fileName) {
  std::string k;
  k.reserve(2 + name.len + fileName.len);
  k.push_back(static_cast<char>(name.len));
  k.append(name.View());
  k.append(fileName.View());
  return k;
}

uint64_t Checksum(const char* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<uint8_t>(p[i]);
    h *= 1099511628211ull;
  }
  return h;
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
  std::string Text() {
    uint8_t n = 0;
    Take(&n, 1);
    std::string s(n, '\0');
    if (n > 0) Take(s.data(), n);
    return s;
  }
};

// The memory the bytes hold, or false when they are damaged or not ours.
bool Parse(const std::string& bytes, Memory* out) {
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
  for (uint32_t i = 0; i < count && !r.bad; ++i) {
    std::string name = r.Text();
    std::string file = r.Text();
    Entry e;
    e.id.device = r.U64();
    e.id.inode = r.U64();
    e.id.size = static_cast<int64_t>(r.U64());
    e.id.modifiedNs = static_cast<int64_t>(r.U64());
    e.id.changedNs = static_cast<int64_t>(r.U64());
    e.stampNs = static_cast<int64_t>(r.U64());
    r.Take(e.attr, kAttrBytes);
    uint8_t outcome = 0;
    r.Take(&outcome, 1);
    if (outcome != static_cast<uint8_t>(EchoOutcome::kNothingToExport) &&
        outcome != static_cast<uint8_t>(EchoOutcome::kUnexportedMail))
      return false;
    e.outcome = static_cast<EchoOutcome>(outcome);
    std::string key(1, static_cast<char>(name.size()));
    out->Put(key + name + file, e);
  }
  return !r.bad && r.left == 0 && out->list.size() == count;
}

std::string Serialize(const Memory& m) {
  std::string body;
  size_t bodySize = 0;
  for (const auto& [key, e] : m.list) bodySize += key.size() + 1 + kEntryFixedBytes;
  body.reserve(bodySize);
  for (const auto& [key, e] : m.list) {
    size_t nameLen = static_cast<uint8_t>(key[0]);
    body.append(key, 0, 1 + nameLen);
    body.push_back(static_cast<char>(key.size() - 1 - nameLen));
    body.append(key, 1 + nameLen, std::string::npos);
    Put64(body, e.id.device);
    Put64(body, e.id.inode);
    Put64(body, static_cast<uint64_t>(e.id.size));
    Put64(body, static_cast<uint64_t>(e.id.modifiedNs));
    Put64(body, static_cast<uint64_t>(e.id.changedNs));
    Put64(body, static_cast<uint64_t>(e.stampNs));
    body.append(reinterpret_cast<const char*>(e.attr), kAttrBytes);
    body.push_back(static_cast<char>(e.outcome));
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
  if (WriteExactly(files, h, 0, bytes.data(), static_cast<uint32_t>(bytes.size())) != 0) {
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

// This pass's stamp of the directory of the header file, taken now if this
// is the pass's first look at a file there; with `take` false, null then.
const FileService::DirectoryStamp* StampOf(const PString& fileName,
                                           bool take = true) {
  std::string_view dir = DirectoryPart(fileName.View());
  if (g_lastStamp != nullptr && g_lastStamp->first == dir)
    return &g_lastStamp->second;
  auto it = g_stamps.find(std::string(dir));
  if (it == g_stamps.end()) {
    if (!take) return nullptr;
    it = g_stamps.emplace(dir, g_files->StampDirectoryOf(fileName.View())).first;
  }
  g_lastStamp = &*it;
  return &it->second;
}

// The entry remembered for the echo, while its header file is as it was
// then; null otherwise. Nothing is taken where the directory gives no stamp
// now (the status of its files may be stale), nor where its clock stands
// before the stamp the entry was remembered under: a clock set back since
// could give a later write the very times remembered. What this pass found
// itself comes first: the echo may be listed twice, and its file changed in
// between. Gives the echo's key and whether the entry came from the memory
// of an earlier pass.
const Entry* UnchangedEntry(const PString& name, const PString& fileName,
                            std::string* key, bool* fromOld) {
  if (g_files == nullptr) return nullptr;
  *key = KeyOf(name, fileName);
  const Entry* e = g_new.Find(*key);
  *fromOld = e == nullptr;
  if (*fromOld) e = g_old.Find(*key);
  if (e == nullptr) return nullptr;
  const FileService::DirectoryStamp& stamp = *StampOf(fileName);
  if (stamp.refused != FileService::StampRefusal::kNone ||
      stamp.ns < e->stampNs || stamp.device != e->id.device)
    return nullptr;
  FileIdentity now;
  if (g_files->Identify(fileName.View(), &now) != 0 || !(now == e->id))
    return nullptr;
  return e;
}

}  // namespace

void SetPassMemoryUse(bool recall, bool save) {
  g_recall = recall;
  g_save = save;
}

void LoadPassMemory(FileService& files, std::string_view dataFile) {
  g_files = &files;
  g_old.Clear();
  g_oldSize = 0;
  g_new.Clear();
  g_pending = false;
  g_stamps.clear();
  g_lastStamp = nullptr;
  g_asBefore = true;
  g_recalledInOrder = 0;
  if (InDataDirectory(files, dataFile)) {
    g_files = nullptr;  // no memory at all
    return;
  }
  if (!g_recall) return;
  std::string bytes;
  if (ReadWhole(files, &bytes) && Parse(bytes, &g_old)) {
    g_oldSize = bytes.size();
    g_oldSum = Checksum(bytes.data(), bytes.size());
  } else {
    g_old.Clear();
  }
}

bool RecallEcho(const PString& name, const PString& fileName,
                RecalledEcho* out) {
  std::string key;
  bool fromOld = false;
  const Entry* e = UnchangedEntry(name, fileName, &key, &fromOld);
  if (e == nullptr) return false;
  *out = RecalledEcho();
  std::memcpy(out->header.raw, e->attr, kAttrBytes);
  out->outcome = e->outcome;
  // The old memory taken over entry by entry, in its order, is the same
  // memory: nothing to write.
  if (fromOld && g_recalledInOrder < g_old.list.size() &&
      g_old.list[g_recalledInOrder].first == key)
    ++g_recalledInOrder;
  else
    g_asBefore = false;
  g_new.Put(std::move(key), *e);
  return true;
}

bool RemembersUnchanged(const PString& name, const PString& fileName) {
  std::string key;
  bool fromOld = false;
  return UnchangedEntry(name, fileName, &key, &fromOld) != nullptr;
}

void OpeningEcho(const PString& fileName) {
  if (g_files != nullptr) StampOf(fileName);
}

void ReadingEcho(const PString& name, const PString& fileName, FileHandle h) {
  g_pending = false;
  if (g_files == nullptr) return;
  // The stamp its directory gave before the open (none: too late now).
  const FileService::DirectoryStamp* stamp = StampOf(fileName, false);
  if (stamp == nullptr || stamp->refused != FileService::StampRefusal::kNone)
    return;
  g_pendingStamp = *stamp;
  // The identity the open found, else the file's now.
  g_pending = g_files->IdentityAtOpen(h, &g_pendingId) ||
              g_files->IdentifyHandle(h, &g_pendingId) == 0;
  if (g_pending) g_pendingKey = KeyOf(name, fileName);
}

void EchoRead(const SubboardHeader& header, EchoOutcome outcome) {
  if (!g_pending) return;
  g_pending = false;
  if (outcome == EchoOutcome::kNotASubboard) return;
  // Both times older than the stamp: the file was last written before the
  // stamp, so before its open, and every write after that gives it a change
  // time no older than the stamp, unlike the one remembered. A time on the
  // stamp's own tick could be shared by a write still to come.
  if (g_pendingId.device != g_pendingStamp.device ||
      g_pendingId.changedNs >= g_pendingStamp.ns ||
      g_pendingId.modifiedNs >= g_pendingStamp.ns)
    return;
  Entry e;
  e.id = g_pendingId;
  e.stampNs = g_pendingStamp.ns;
  std::memcpy(e.attr, header.raw, kAttrBytes);
  e.outcome = outcome;
  g_new.Put(std::move(g_pendingKey), e);
  g_asBefore = false;
}

void SavePassMemory() {
  if (g_files == nullptr || !g_save) return;
  if (g_asBefore && g_oldSize != 0 && g_recalledInOrder == g_old.list.size())
    return;
  std::string bytes = Serialize(g_new);
  if (bytes.size() == g_oldSize &&
      Checksum(bytes.data(), bytes.size()) == g_oldSum)
    return;
  WriteWhole(*g_files, bytes);
}

int PassMemoryEntries() { return static_cast<int>(g_new.list.size()); }

}  // namespace torvex
