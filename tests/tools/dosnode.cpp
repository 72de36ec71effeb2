// dosnode FILE [ro]
//
// Stands in for a DOS program that has FILE open on a drive dosemu2
// redirects to the host, and does to the file what dosemu2 does for that
// program: each DOS read or write takes a blocking flock(LOCK_EX) on the
// file, tests the region with F_OFD_GETLK asking about an F_WRLCK (reads
// too), transfers and lets the flock go (LOCK_UN); a DOS region lock is an
// F_OFD_SETLK (F_WRLCK, or F_RDLCK on a read-only handle) taken under the
// same flock. FILE is opened read/write, or read only with "ro".
//
// One command a line on stdin, one answer a line on stdout (flushed):
//   read OFFSET LENGTH       "read HEX" (the bytes read, in hex; fewer at
//                            the end of the file), or "refused" when another
//                            handle holds a lock over the region
//   write OFFSET HEX         "wrote N", or "refused"
//   write OFFSET HEX pause   the same, but after the first half of the bytes
//                            it answers "paused" and, still inside its
//                            flock, waits for a line "go" before the rest
//   lock OFFSET LENGTH       a DOS region lock: "locked", or "refused"
//   unlock OFFSET LENGTH     "unlocked"
//   hold                     the flock taken and kept, as a long transfer
//                            keeps it: "held"
//   release                  the held flock let go: "released"
//   quit                     exits 0, as the end of input does
// An unknown command answers "error ..." and the node goes on. Exit code 1
// on bad arguments, 2 when FILE cannot be opened.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int g_fd = -1;
bool g_readOnly = false;

void Say(const std::string& line) { std::cout << line << '\n' << std::flush; }

bool Flock(int op) {
  while (flock(g_fd, op) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

struct flock Region(short type, long long offset, long long length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  return fl;
}

// What dosemu2 asks before a transfer: would a write lock over the region
// meet another handle's lock?
bool RegionFree(long long offset, long long length) {
  struct flock fl = Region(F_WRLCK, offset, length);
  if (fcntl(g_fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type == F_UNLCK;
}

std::string Hex(const std::vector<unsigned char>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

bool Unhex(const std::string& hex, std::vector<unsigned char>* out) {
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    std::string pair = hex.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    out->push_back(static_cast<unsigned char>(v));
  }
  return true;
}

bool WriteAll(const unsigned char* p, size_t n, long long at) {
  while (n > 0) {
    ssize_t w = pwrite(g_fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

void Read(long long offset, long long length) {
  Flock(LOCK_EX);
  if (!RegionFree(offset, length)) {
    Flock(LOCK_UN);
    Say("refused");
    return;
  }
  std::vector<unsigned char> buf(static_cast<size_t>(length));
  ssize_t n = pread(g_fd, buf.data(), buf.size(), offset);
  Flock(LOCK_UN);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  Say("read " + Hex(buf));
}

void Write(long long offset, const std::vector<unsigned char>& bytes,
           bool pause) {
  Flock(LOCK_EX);
  if (!RegionFree(offset, static_cast<long long>(bytes.size()))) {
    Flock(LOCK_UN);
    Say("refused");
    return;
  }
  size_t half = pause ? bytes.size() / 2 : bytes.size();
  bool ok = WriteAll(bytes.data(), half, offset);
  if (pause) {
    Say("paused");
    std::string line;
    while (std::getline(std::cin, line) && line != "go") {
    }
    ok = ok && WriteAll(bytes.data() + half, bytes.size() - half,
                        offset + static_cast<long long>(half));
  }
  Flock(LOCK_UN);
  Say(ok ? "wrote " + std::to_string(bytes.size())
         : "error " + std::string(std::strerror(errno)));
}

void Lock(long long offset, long long length, bool take) {
  Flock(LOCK_EX);
  struct flock fl =
      Region(take ? (g_readOnly ? F_RDLCK : F_WRLCK) : F_UNLCK, offset, length);
  bool ok = fcntl(g_fd, F_OFD_SETLK, &fl) == 0;
  Flock(LOCK_UN);
  Say(take ? (ok ? "locked" : "refused") : "unlocked");
}

int Usage(std::FILE* to, int code) {
  std::fprintf(
      to,
      "usage: dosnode FILE [ro]\n"
      "Does to FILE what dosemu2 does for a DOS program that has it open,\n"
      "one command a line on stdin, one answer a line on stdout:\n"
      "  read OFFSET LENGTH | write OFFSET HEX [pause] | lock OFFSET LENGTH |\n"
      "  unlock OFFSET LENGTH | hold | release | quit\n"
      "A paused write waits inside its flock for a line \"go\".\n");
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return Usage(stdout, 0);
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "ro") != 0))
    return Usage(stderr, 1);
  g_readOnly = argc == 3;
  g_fd = open(argv[1], g_readOnly ? O_RDONLY : O_RDWR);
  if (g_fd < 0) {
    std::fprintf(stderr, "dosnode: %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, extra;
    in >> cmd;
    if (cmd.empty()) continue;
    if (cmd == "quit") break;
    if (cmd == "hold") {
      Flock(LOCK_EX);
      Say("held");
    } else if (cmd == "release") {
      Flock(LOCK_UN);
      Say("released");
    } else if (cmd == "read" || cmd == "lock" || cmd == "unlock") {
      long long offset = -1, length = -1;
      if (!(in >> offset >> length) || offset < 0 || length < 0 ||
          (in >> extra)) {
        Say("error bad " + cmd);
        continue;
      }
      if (cmd == "read")
        Read(offset, length);
      else
        Lock(offset, length, cmd == "lock");
    } else if (cmd == "write") {
      long long offset = -1;
      std::string hex;
      std::vector<unsigned char> bytes;
      in >> offset >> hex >> extra;
      if (offset < 0 || !Unhex(hex, &bytes) || bytes.empty() ||
          !(extra.empty() || extra == "pause")) {
        Say("error bad write");
        continue;
      }
      Write(offset, bytes, extra == "pause");
    } else {
      Say("error unknown command " + cmd);
    }
  }
  return 0;
}
