/*
 * Builds directory and index images in memory for tests and writes the directory to disk.
 * MakeSubboardDirectory sorts the record numbers by stored name, then links the records as a tree
 * of the requested shape. Serialize later turns the plain fields into bytes without checking them,
 * so a test can damage links or sizes in between. SubboardIndexFile works from the saved name
 * order and not from the links, so it still gives the correct index for a damaged tree.
 */
#include "subboard_builder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

#include "bbs/layout/datafile_layout.h"
#include "bbs/layout/subboard_layout.h"
#include "platform/byteorder.h"

namespace torvex::testdata {
namespace {

namespace hdr = datafile_layout;
namespace dir = subboard_directory_layout;
namespace sqx = subboard_index_layout;

// The longest record the builder writes; bytes past it are left zero.
constexpr size_t kMaxBuiltRecord = 256;

// The cast keeps the bit pattern, so a negative value put in as damage is stored as it is.
void Put32(uint8_t* p, int32_t v) { StoreU32LE(p, static_cast<uint32_t>(v)); }

// Writes a length byte and then the text, so the field takes max + 1 bytes. Bytes after a short
// text are not touched; callers pass zeroed memory.
void PutText(uint8_t* p, const std::string& s, size_t max) {
  size_t n = std::min(s.size(), max);
  p[0] = static_cast<uint8_t>(n);
  std::memcpy(p + 1, s.data(), n);
}

char Fold(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

std::string Cut8(const std::string& s) {
  return s.substr(0, std::min<size_t>(s.size(), dir::kNameMax));
}

// Links sorted[lo..hi] (record numbers in name order) as a balanced subtree
// and returns its root. The recursion depth is log2 of the count.
int32_t LinkBalanced(SubboardDirectoryFile& d,
                     const std::vector<int32_t>& sorted, int64_t lo,
                     int64_t hi) {
  // An empty range gives 0, the link value for no child, since record numbers start at 1.
  if (lo > hi) return 0;
  // For four names the range 0..3 has its middle at 1: the second name becomes the root, with one
  // name to its left and two to its right.
  int64_t mid = lo + (hi - lo) / 2;
  int32_t r = sorted[static_cast<size_t>(mid)];
  d.left[static_cast<size_t>(r - 1)] = LinkBalanced(d, sorted, lo, mid - 1);
  d.right[static_cast<size_t>(r - 1)] = LinkBalanced(d, sorted, mid + 1, hi);
  return r;
}

}  // namespace

int CompareSubboardNames(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t k = 0; k < n; ++k) {
    // Read as signed, code 128 becomes -128 and sorts before 'A' at 65. Plain char would make the
    // order depend on the platform.
    int ca = static_cast<int8_t>(Fold(a[k]));
    int cb = static_cast<int8_t>(Fold(b[k]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::vector<SubboardSpec> NamedSubboards(
    const std::vector<std::string>& names) {
  std::vector<SubboardSpec> v;
  v.reserve(names.size());
  for (const auto& n : names) v.push_back(SubboardSpec{n, "", 0, 0});
  return v;
}

std::vector<std::string> GeneratedSubboardNames(int count, uint32_t seed) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<std::string> names;
  // Also protects the shuffle below, where size() - 1 would wrap around for an empty list.
  if (count <= 0) return names;
  names.reserve(static_cast<size_t>(count));
  // Bijective base 36: every index gets its own text, shortest first.
  for (int i = 0; i < count; ++i) {
    std::string s;
    uint64_t v = static_cast<uint64_t>(i) + 1;
    while (v > 0) {
      // The decrement makes the digits run from 1 to 36 instead of 0 to 35. Index 0 gives "A", 35
      // gives "9", and 36 gives "AA": v is 37, yields 'A', leaves 1, and yields 'A' again.
      --v;
      s.push_back(kDigits[v % 36]);
      v /= 36;
    }
    std::reverse(s.begin(), s.end());
    names.push_back(std::move(s));
  }
  // The standard fixes the output of mt19937 but not how std::shuffle uses it, so the swaps are
  // written out to give the same order with any library.
  std::mt19937 rng(seed);
  for (size_t i = names.size() - 1; i > 0; --i) {
    size_t j = static_cast<size_t>(rng() % (i + 1));
    std::swap(names[i], names[j]);
  }
  return names;
}

SubboardDirectoryFile MakeSubboardDirectory(std::vector<SubboardSpec> boards,
                                            TreeShape shape,
                                            uint16_t recordSize,
                                            int32_t firstRecordPos) {
  SubboardDirectoryFile d;
  d.boards = std::move(boards);
  d.recordSize = recordSize;
  d.firstRecordPos = firstRecordPos;
  size_t n = d.boards.size();
  d.left.assign(n, 0);
  d.right.assign(n, 0);
  d.treeSize = static_cast<int32_t>(n);

  // Names are compared as stored (cut to 8), so the tree agrees with the
  // index built from it.
  std::vector<std::string> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = Cut8(d.boards[i].name);
  d.nameOrder.resize(n);
  std::iota(d.nameOrder.begin(), d.nameOrder.end(), 1);
  // Stable, so equal names stay in record order. The insertion shape agrees, as it sends a later
  // equal name to the right.
  std::stable_sort(
      d.nameOrder.begin(), d.nameOrder.end(), [&](int32_t a, int32_t b) {
        return CompareSubboardNames(keys[static_cast<size_t>(a - 1)],
                                    keys[static_cast<size_t>(b - 1)]) < 0;
      });
  // Must come before the shapes: front() and back() need a name, and n - 1 would wrap.
  if (n == 0) return d;

  switch (shape) {
    case TreeShape::kBalanced:
      d.treeRoot = LinkBalanced(d, d.nameOrder, 0, static_cast<int64_t>(n) - 1);
      break;
    case TreeShape::kInsertion:
      d.treeRoot = 1;
      for (size_t i = 1; i < n; ++i) {
        int32_t at = 1;
        for (;;) {
          size_t a = static_cast<size_t>(at - 1);
          bool goLeft = CompareSubboardNames(keys[i], keys[a]) < 0;
          // A reference into the vector, so the assignment below links the new record in place.
          // Records B, A, C give left[0] = 2 and right[0] = 3 under root 1.
          int32_t& link = goLeft ? d.left[a] : d.right[a];
          if (link == 0) {
            link = static_cast<int32_t>(i + 1);
            break;
          }
          at = link;
        }
      }
      break;
    case TreeShape::kRightSpine:
      // For records B, A, C the name order is 2, 1, 3: the root is 2, its Right is 1, and the
      // Right of 1 is 3.
      d.treeRoot = d.nameOrder.front();
      for (size_t i = 0; i + 1 < n; ++i)
        d.right[static_cast<size_t>(d.nameOrder[i] - 1)] = d.nameOrder[i + 1];
      break;
    case TreeShape::kLeftSpine:
      d.treeRoot = d.nameOrder.back();
      for (size_t i = n - 1; i > 0; --i)
        d.left[static_cast<size_t>(d.nameOrder[i] - 1)] = d.nameOrder[i - 1];
      break;
  }
  return d;
}

Bytes SubboardDirectoryFile::Serialize() const {
  size_t n = boards.size();
  // A negative position places the records from offset 0, while the header still gets the value as
  // set.
  size_t first = firstRecordPos > 0 ? static_cast<size_t>(firstRecordPos) : 0;
  size_t total = std::max<size_t>(dir::kHeaderEnd, first + n * recordSize);
  Bytes b(total, 0);
  StoreU16LE(&b[hdr::RecordSize.offset], recordSize);
  Put32(&b[hdr::FirstRecordPos.offset], firstRecordPos);
  Put32(&b[dir::TreeRoot.offset], treeRoot);
  Put32(&b[dir::TreeSize.offset], treeSize);

  uint8_t rec[kMaxBuiltRecord];
  for (size_t i = 0; i < n; ++i) {
    std::memset(rec, 0, sizeof rec);
    const SubboardSpec& s = boards[i];
    // A test may have shortened the link vectors; records past their end get 0.
    Put32(rec + dir::Left.offset, i < left.size() ? left[i] : 0);
    Put32(rec + dir::Right.offset, i < right.size() ? right[i] : 0);
    PutText(rec + dir::Name.offset, s.name, dir::kNameMax);
    PutText(rec + dir::Path.offset, s.path, dir::kPathMax);
    rec[dir::Attr.offset] = s.attr;
    Put32(rec + dir::AttrSet.offset, static_cast<int32_t>(s.attrSet));
    size_t at = first + i * recordSize;
    size_t len = std::min<size_t>(recordSize, sizeof rec);
    // With a record size of 0 there is nothing to copy, and at may equal the image's size, where
    // b[at] would be out of bounds. A size of 200 copies 200 bytes of rec; above 256 the rest
    // stays zero.
    if (len > 0) std::memcpy(&b[at], rec, len);
  }
  return b;
}

void SubboardDirectoryFile::Write(const std::string& hostPath) const {
  WriteFile(hostPath, Serialize());
}

Bytes SubboardIndexBytes(const std::vector<IndexEntrySpec>& entries) {
  Bytes b(entries.size() * sqx::kEntrySize, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* e = &b[i * sqx::kEntrySize];
    StoreU16LE(e + sqx::RecordNo.offset, entries[i].recordNo);
    PutText(e + sqx::Name.offset, entries[i].name, sqx::kNameMax);
    e[sqx::Attr.offset] = entries[i].attr;
    Put32(e + sqx::AttrSet.offset, static_cast<int32_t>(entries[i].attrSet));
  }
  return b;
}

Bytes SubboardIndexFile(const SubboardDirectoryFile& dir) {
  std::vector<IndexEntrySpec> v;
  v.reserve(dir.nameOrder.size());
  // Names and attributes are read now, but the order dates from when the directory was made: a
  // name changed since then does not move its entry. Record numbers are stored in 16 bits, so they
  // must not exceed 65535.
  for (int32_t r : dir.nameOrder) {
    const SubboardSpec& s = dir.boards[static_cast<size_t>(r - 1)];
    v.push_back(
        IndexEntrySpec{static_cast<uint16_t>(r), s.name, s.attr, s.attrSet});
  }
  return SubboardIndexBytes(v);
}

void SetFileTime(const std::string& hostPath, int64_t unixSeconds) {
  struct timespec ts[2];
  // Sets the access time as well, to the same whole second, so FileTime gives back exactly
  // unixSeconds.
  ts[0].tv_sec = static_cast<time_t>(unixSeconds);
  ts[0].tv_nsec = 0;
  ts[1] = ts[0];
  utimensat(AT_FDCWD, hostPath.c_str(), ts, 0);
}

int64_t FileTime(const std::string& hostPath) {
  struct stat st {};
  if (stat(hostPath.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

}  // namespace torvex::testdata
