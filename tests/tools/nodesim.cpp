// nodesim: a simulated BBS node, to run beside `torvex EXPORT`.
//
//   nodesim init ROOT [BOARDS [SEED]]
//       Lays out a BBS in the (existing) directory ROOT: CONFIG.SL2,
//       DATA/SUBBOARD.SL2 with BOARDS subboards (default 12), one
//       MSGS/NAME.HDR each, ECHOES.LST naming every board and one name that is
//       no board, and SLEXPORT.BAT with every board's entry. The boards come in
//       three kinds, listed in ROOT/nodesim.boards as "NAME KIND" lines:
//         always  message 1 is not exported, and stays so
//         never   every message is exported, and every new one comes so
//         churn   new messages come unexported and get exported again
//
//   nodesim run ROOT SECONDS RECORD [SEED [HOLD_MS [ofd|posix]]]
//       For SECONDS (or until SIGTERM or SIGINT), does what the nodes of a
//       running BBS do to those files, each write under a short region lock
//       (an open-file-description lock as dosemu2 takes for a DOS region
//       lock, or a classic POSIX lock), held for up to HOLD_MS milliseconds
//       (default 15):
//         * appends a message to a board's .HDR the way the BBS does: the
//           header record first, then the head of its key-0 chain (and of its
//           key-1 chain), then LastMessage in the subboard header;
//         * marks a message of a churn board exported (ExportMark);
//         * changes a byte of SUBBOARD.SL2 that the program does not read,
//           so that the directory file becomes newer than its index.
//       SIGUSR1 pauses the nodes between two writes (no lock held) and makes
//       the file ROOT/nodesim.paused once they are; SIGUSR2 removes it and
//       goes on.
//
//   nodesim step ROOT RECORD SEED COUNT
//       Makes COUNT changes of a node at once, chosen by SEED, and exits:
//       an append as above, or a message's ExportMark turned over (set when
//       clear, cleared when set: a sysop's re-export), which rewrites two
//       bytes in place and leaves the file's size as it was. Each write
//       takes its region lock and lets it go at once. Prints the header
//       files it wrote, one ROOT-relative path a line.
//       Every write is appended to the file RECORD ("W PATH OFFSET LENGTH").
//       The simulator keeps its own image of every file it writes. At the
//       end it compares each image with the file on disk: any difference is
//       a byte that someone else wrote. It prints one summary line and exits
//       0 when every file matches its image, 3 when one does not (the first
//       differing offsets are printed), 1 on bad arguments, 2 on I/O errors.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../../testdata/bbs_tree.h"
#include "../../testdata/hdr_builder.h"
#include "../../testdata/subboard_builder.h"
#include "bbs/layout/datafile_layout.h"
#include "bbs/layout/hdr_layout.h"
#include "bbs/layout/subboard_layout.h"
#include "platform/byteorder.h"

namespace fs = std::filesystem;
using torvex::testdata::BbsTree;
using torvex::testdata::Bytes;

namespace {

namespace hdr = torvex::hdr_layout;
namespace datafile = torvex::datafile_layout;
namespace directory = torvex::subboard_directory_layout;

constexpr int32_t kFirstMessagePos =
    hdr::SubboardHeader.offset + hdr::FirstMessage.offset;
constexpr int32_t kLastMessagePos =
    hdr::SubboardHeader.offset + hdr::LastMessage.offset;
constexpr int kBuckets = hdr::kBuckets;
constexpr int32_t kRecMsgNumber = hdr::MsgNumber.offset;
constexpr int32_t kRecSecondKey = hdr::SecondKey.offset;
constexpr int32_t kRecMsgLink = hdr::MsgNumberLink.offset;
constexpr int32_t kRecSecondLink = hdr::SecondKeyLink.offset;
constexpr int32_t kRecExportMark = hdr::ExportMark.offset;
// A byte of a directory record that the program never reads.
constexpr int32_t kUnreadDirectoryByte = directory::Right.End();

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_paused = 0;
void OnSignal(int) { g_stop = 1; }
void OnPause(int) { g_paused = 1; }
void OnResume(int) { g_paused = 0; }

[[noreturn]] void IoFail(const std::string& what) {
  std::fprintf(stderr, "nodesim: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

int32_t Get32(const Bytes& b, size_t at) {
  (void)b.at(at + 3);  // inside the image
  return torvex::LoadI32LE(b.data() + at);
}
uint16_t RecordSizeOf(const Bytes& image) {
  (void)image.at(datafile::RecordSize.End() - 1);
  return torvex::LoadU16LE(image.data() + datafile::RecordSize.offset);
}
void Put32(uint8_t* p, int32_t v) {
  torvex::StoreU32LE(p, static_cast<uint32_t>(v));
}

int Bucket(int32_t k) {
  uint32_t m = k < 0 ? 0u - static_cast<uint32_t>(k) : static_cast<uint32_t>(k);
  return static_cast<int>(m % kBuckets);
}

// ---- init --------------------------------------------------------------

int Init(const std::string& root, int boards, uint32_t seed) {
  BbsTree t;
  std::error_code ec;
  fs::remove_all(t.root, ec);  // the builder's own temporary directory
  t.root = root;
  t.keep = true;
  // Names of one width (BRD0001, BRD0002, ...), so that no name is part of
  // another and the copy of FSTEXPRT.BAT, which matches by substring, picks
  // exactly one entry per echo. The seed shuffles their record order.
  std::vector<std::string> names;
  for (int i = 1; i <= boards; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "BRD%04d", i % 10000);
    names.push_back(buf);
  }
  std::shuffle(names.begin(), names.end(), std::mt19937(seed));
  std::ofstream kinds(root + "/nodesim.boards");
  std::vector<std::string> echoes;
  for (int i = 0; i < boards; ++i) {
    const std::string& n = names[static_cast<size_t>(i)];
    auto& hdr = t.AddBoard(n);
    const char* kind = i % 3 == 0 ? "always" : i % 3 == 1 ? "never" : "churn";
    // Some history: three messages, of which the always board keeps its
    // first one unexported.
    hdr.AddMessage(1, i % 3 == 0 ? 0 : 1);
    hdr.AddMessage(2, 1);
    hdr.AddMessage(3, 1);
    kinds << n << ' ' << kind << '\n';
    echoes.push_back(n);
    t.AddExportEntry(n, "C:\\MAIL\\" + n);
  }
  echoes.insert(echoes.begin() + echoes.size() / 2, "NOSUCH");
  t.echoes = echoes;
  t.Write();
  return kinds ? 0 : 2;
}

// ---- run ---------------------------------------------------------------

struct SimFile {
  std::string rel;  // path under ROOT, as recorded
  std::string host;
  int fd = -1;
  Bytes image;  // what the file must hold: its bytes at start plus our writes
};

struct Board {
  std::string name;
  std::string kind;
  SimFile* hdr = nullptr;
};

class Simulator {
 public:
  Simulator(std::string root, FILE* record, uint32_t seed, int holdMs, bool ofd)
      : root_(std::move(root)),
        record_(record),
        rng_(seed),
        holdMs_(holdMs),
        ofd_(ofd) {}

  SimFile& Open(const std::string& rel) {
    auto& f = files_[rel];
    if (f.fd >= 0) return f;
    f.rel = rel;
    f.host = root_ + "/" + rel;
    f.fd = ::open(f.host.c_str(), O_RDWR | O_CLOEXEC);
    if (f.fd < 0) IoFail("open " + f.host);
    f.image = torvex::testdata::ReadFile(f.host);
    return f;
  }

  // One write the way a node makes it: the region locked, written, the lock
  // held a little longer, released.
  void Write(SimFile& f, int64_t pos, const uint8_t* data, size_t len) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = pos;
    fl.l_len = static_cast<off_t>(len);
    int setw = ofd_ ? F_OFD_SETLKW : F_SETLKW;
    int set = ofd_ ? F_OFD_SETLK : F_SETLK;
    while (fcntl(f.fd, setw, &fl) != 0)
      if (errno != EINTR) IoFail("lock " + f.host);
    size_t done = 0;
    while (done < len) {
      ssize_t n = pwrite(f.fd, data + done, len - done,
                         pos + static_cast<int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) IoFail("write " + f.host);
      done += static_cast<size_t>(n);
    }
    if (f.image.size() < static_cast<size_t>(pos) + len)
      f.image.resize(pos + len);
    std::memcpy(f.image.data() + pos, data, len);
    std::fprintf(record_, "W %s %lld %zu\n", f.rel.c_str(),
                 static_cast<long long>(pos), len);
    std::fflush(record_);
    ++writes_;
    Sleep(std::uniform_int_distribution<int>(0, holdMs_)(rng_));
    fl.l_type = F_UNLCK;
    while (fcntl(f.fd, set, &fl) != 0)
      if (errno != EINTR) IoFail("unlock " + f.host);
  }

  void Write32(SimFile& f, int64_t pos, int32_t v) {
    uint8_t b[4];
    Put32(b, v);
    Write(f, pos, b, 4);
  }

  // A new message: record, chain heads, LastMessage, in that order, so that
  // a reader never finds a link to a record that is not there yet.
  void Append(Board& b) {
    SimFile& f = *b.hdr;
    const uint16_t recSize = RecordSizeOf(f.image);
    const int32_t firstPos = Get32(f.image, datafile::FirstRecordPos.offset);
    const int32_t last = Get32(f.image, kLastMessagePos);
    const int32_t number = last + 1;
    const int64_t records =
        (static_cast<int64_t>(f.image.size()) - firstPos) / recSize;
    const int32_t recNo = static_cast<int32_t>(records + 1);
    const int bucket = Bucket(number);
    std::vector<uint8_t> rec(recSize, 0);
    Put32(&rec[kRecMsgNumber], number);
    Put32(&rec[kRecSecondKey], number);
    Put32(&rec[kRecMsgLink],
          Get32(f.image,
                hdr::BucketPos(hdr::Key0Table, static_cast<uint32_t>(bucket))));
    Put32(&rec[kRecSecondLink],
          Get32(f.image,
                hdr::BucketPos(hdr::Key1Table, static_cast<uint32_t>(bucket))));
    bool exported = b.kind == "never" || (b.kind == "always" && Chance(2));
    rec[kRecExportMark] = exported ? 1 : 0;
    Write(f, firstPos + static_cast<int64_t>(recNo - 1) * recSize, rec.data(),
          rec.size());
    Write32(f, hdr::BucketPos(hdr::Key0Table, static_cast<uint32_t>(bucket)),
            recNo);
    Write32(f, hdr::BucketPos(hdr::Key1Table, static_cast<uint32_t>(bucket)),
            recNo);
    Write32(f, kLastMessagePos, number);
    ++appends_;
  }

  // Marks the lowest unexported message of a churn board exported.
  void MarkExported(Board& b) {
    SimFile& f = *b.hdr;
    const uint16_t recSize = RecordSizeOf(f.image);
    const int32_t firstPos = Get32(f.image, datafile::FirstRecordPos.offset);
    const int64_t records =
        (static_cast<int64_t>(f.image.size()) - firstPos) / recSize;
    for (int64_t r = 0; r < records; ++r) {
      size_t at = static_cast<size_t>(firstPos + r * recSize + kRecExportMark);
      if (f.image[at] == 0 && f.image[at + 1] == 0) {
        uint8_t one[2] = {1, 0};
        Write(f, static_cast<int64_t>(at), one, 2);
        ++marks_;
        return;
      }
    }
  }

  // Turns over the ExportMark of one of the board's messages.
  void ToggleMark(Board& b) {
    SimFile& f = *b.hdr;
    const uint16_t recSize = RecordSizeOf(f.image);
    const int32_t firstPos = Get32(f.image, datafile::FirstRecordPos.offset);
    const int64_t records =
        (static_cast<int64_t>(f.image.size()) - firstPos) / recSize;
    if (records <= 0) return;
    int64_t r = std::uniform_int_distribution<int64_t>(0, records - 1)(rng_);
    size_t at = static_cast<size_t>(firstPos + r * recSize + kRecExportMark);
    uint8_t mark[2] = {static_cast<uint8_t>(f.image[at] == 0 ? 1 : 0), 0};
    Write(f, static_cast<int64_t>(at), mark, 2);
    ++marks_;
  }

  // COUNT changes at once, for `nodesim step`.
  int Step(std::vector<Board>& boards, int count) {
    std::vector<std::string> written;
    for (int i = 0; i < count; ++i) {
      Board& b = boards[std::uniform_int_distribution<size_t>(
          0, boards.size() - 1)(rng_)];
      if (Chance(2))
        ToggleMark(b);
      else
        Append(b);
      if (std::find(written.begin(), written.end(), b.hdr->rel) ==
          written.end())
        written.push_back(b.hdr->rel);
    }
    for (const std::string& rel : written) std::printf("%s\n", rel.c_str());
    return 0;
  }

  // A byte of a directory record that the program never reads.
  void TouchDirectory() {
    SimFile& f = Open("DATA/SUBBOARD.SL2");
    const uint16_t recSize = RecordSizeOf(f.image);
    const int32_t firstPos = Get32(f.image, datafile::FirstRecordPos.offset);
    const int32_t count = Get32(f.image, directory::TreeSize.offset);
    if (count <= 0) return;
    int32_t r = std::uniform_int_distribution<int32_t>(0, count - 1)(rng_);
    uint8_t v = static_cast<uint8_t>(rng_());
    Write(f,
          firstPos + static_cast<int64_t>(r) * recSize + kUnreadDirectoryByte,
          &v, 1);
    ++touches_;
  }

  bool Chance(int oneIn) {
    return std::uniform_int_distribution<int>(1, oneIn)(rng_) == 1;
  }

  void Sleep(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !g_stop) {
    }
  }

  int Run(std::vector<Board>& boards, double seconds) {
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    auto elapsed = [&] {
      struct timespec t;
      clock_gettime(CLOCK_MONOTONIC, &t);
      return static_cast<double>(t.tv_sec - t0.tv_sec) +
             (t.tv_nsec - t0.tv_nsec) / 1e9;
    };
    while (!g_stop && elapsed() < seconds) {
      if (g_paused) {
        const std::string mark = root_ + "/nodesim.paused";
        std::ofstream(mark).put('\n');
        while (g_paused && !g_stop) Sleep(1);
        fs::remove(mark);
        continue;
      }
      Board& b = boards[std::uniform_int_distribution<size_t>(
          0, boards.size() - 1)(rng_)];
      int what = std::uniform_int_distribution<int>(0, 9)(rng_);
      if (what < 5)
        Append(b);
      else if (what < 9)
        MarkExported(b.kind == "churn" ? b : boards[2 % boards.size()]);
      else
        TouchDirectory();
      Sleep(std::uniform_int_distribution<int>(2, 20)(rng_));
    }
    return Verify();
  }

  // Every file against its image.
  int Verify() {
    int bad = 0;
    for (auto& [rel, f] : files_) {
      Bytes disk = torvex::testdata::ReadFile(f.host);
      if (disk == f.image) continue;
      ++bad;
      size_t n = std::min(disk.size(), f.image.size());
      std::fprintf(
          stderr,
          "nodesim: %s differs from what the nodes wrote (size %zu, expected %zu)",
          rel.c_str(), disk.size(), f.image.size());
      int shown = 0;
      for (size_t i = 0; i < n && shown < 8; ++i)
        if (disk[i] != f.image[i]) {
          std::fprintf(stderr, "%s %zu", shown ? "," : " at", i);
          ++shown;
        }
      std::fprintf(stderr, "\n");
    }
    std::printf(
        "nodesim: %d writes (%d appends, %d marks, %d directory changes); %s\n",
        writes_, appends_, marks_, touches_,
        bad ? "FILES CHANGED BY ANOTHER PROGRAM" : "files match");
    return bad ? 3 : 0;
  }

 private:
  std::string root_;
  FILE* record_;
  std::mt19937 rng_;
  int holdMs_;
  bool ofd_;
  std::map<std::string, SimFile> files_;
  int writes_ = 0, appends_ = 0, marks_ = 0, touches_ = 0;
};

// The boards of ROOT/nodesim.boards, their header files opened.
bool LoadBoards(Simulator& sim, const std::string& root,
                std::vector<Board>* boards) {
  std::ifstream kinds(root + "/nodesim.boards");
  std::string name, kind;
  while (kinds >> name >> kind)
    boards->push_back(Board{name, kind, &sim.Open("MSGS/" + name + ".HDR")});
  if (boards->empty()) {
    std::fprintf(stderr, "nodesim: no boards in %s/nodesim.boards\n",
                 root.c_str());
    return false;
  }
  return true;
}

int StepCommand(const std::string& root, const std::string& recordPath,
                uint32_t seed, int count) {
  FILE* record = std::fopen(recordPath.c_str(), "a");
  if (record == nullptr) IoFail("open " + recordPath);
  Simulator sim(root, record, seed, 0, true);
  std::vector<Board> boards;
  if (!LoadBoards(sim, root, &boards)) return 1;
  int rc = sim.Step(boards, count);
  std::fclose(record);
  return rc;
}

int RunCommand(const std::string& root, double seconds,
               const std::string& recordPath, uint32_t seed, int holdMs,
               bool ofd) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnPause;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = OnResume;
  sigaction(SIGUSR2, &sa, nullptr);
  FILE* record = std::fopen(recordPath.c_str(), "a");
  if (record == nullptr) IoFail("open " + recordPath);
  Simulator sim(root, record, seed, holdMs, ofd);
  std::vector<Board> boards;
  if (!LoadBoards(sim, root, &boards)) return 1;
  sim.Open("DATA/SUBBOARD.SL2");
  int rc = sim.Run(boards, seconds);
  std::fclose(record);
  return rc;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: nodesim init ROOT [BOARDS [SEED]]\n"
      "       nodesim run ROOT SECONDS RECORD [SEED [HOLD_MS [ofd|posix]]]\n"
      "       nodesim step ROOT RECORD SEED COUNT\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 &&
      (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf(
        "usage: nodesim init ROOT [BOARDS [SEED]]\n"
        "       nodesim run ROOT SECONDS RECORD [SEED [HOLD_MS [ofd|posix]]]\n"
        "A simulated BBS node for the tests: init lays out a BBS in ROOT;\n"
        "run writes to its files as running nodes do, under region locks,\n"
        "for SECONDS, and checks at the end that no one else wrote them.\n");
    return 0;
  }
  if (argc < 3) return Usage();
  std::string cmd = argv[1];
  std::string root = argv[2];
  if (cmd == "init" && argc <= 5) {
    int boards = argc > 3 ? std::atoi(argv[3]) : 12;
    uint32_t seed =
        argc > 4 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10))
                 : 1;
    if (boards < 1 || boards > 9999) return Usage();
    return Init(root, boards, seed);
  }
  if (cmd == "run" && argc >= 5 && argc <= 8) {
    double seconds = std::atof(argv[3]);
    uint32_t seed =
        argc > 5 ? static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10))
                 : 1;
    int hold = argc > 6 ? std::atoi(argv[6]) : 15;
    bool ofd = !(argc > 7 && std::string(argv[7]) == "posix");
    if (seconds <= 0 || hold < 0) return Usage();
    return RunCommand(root, seconds, argv[4], seed, hold, ofd);
  }
  if (cmd == "step" && argc == 6) {
    uint32_t seed = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    int count = std::atoi(argv[5]);
    if (count < 1) return Usage();
    return StepCommand(root, argv[3], seed, count);
  }
  return Usage();
}
