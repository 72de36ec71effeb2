#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "app/startup.h"
#include "bbs/config/config.h"
#include "bbs/msgbase/msgbase.h"
#include "bbs/sharedfile/sharedfile.h"
#include "bbs/subboards/subboards.h"
#include "env/env.h"
#include "mem/blockstore.h"
#include "mem/ems.h"
#include "module_harness.h"
#include "platform/dospath.h"
#include "platform/platform.h"
#include "platform/runtime.h"
#include "tempdir.h"

// The linker's bounds of the inline 8-bit coverage counters.
extern "C" {
extern uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern uint8_t __stop___sancov_cntrs[] __attribute__((weak));

// A sanitizer report ends the process with 77, which no run of the program
// ends with, so a report is told apart from a documented end.
const char* __asan_default_options() { return "exitcode=77"; }
const char* __ubsan_default_options() {
  return "exitcode=77:print_stacktrace=1:halt_on_error=1";
}
}

namespace torvex::fuzz {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxInput = 64u << 20;

// Memory shared by the fuzzing process, the fork server and its workers.
struct Shared {
  volatile int countersCopied;  // the worker's last exit handler ran
  size_t inputSize;
};

std::string g_base;  // the process's own directory
std::string g_work;  // g_base/run: the current directory of every worker
std::string g_log;   // g_base/child.log
Shared* g_shared = nullptr;
uint8_t* g_sharedCounters = nullptr;
uint8_t* g_sharedInput = nullptr;
size_t g_counterBytes = 0;
bool g_inChild = false;  // the fork server or a worker
int g_toServer = -1;
int g_fromServer = -1;
ChildMain g_inProcess = nullptr;  // set: inputs run in this process
// In process: the run's output goes to the log through stdio's own streams
// (glibc lets a program point stdout and stderr elsewhere); descriptors 1
// and 2 stay the fuzzer's, and so does libFuzzer's own stream, a copy of
// the stderr pointer taken before any run: its reports of a timeout, an
// out-of-memory stop or a crash, and its final statistics, reach whatever
// the fuzzer was started with.
FILE* g_realStdout = nullptr;
FILE* g_realStderr = nullptr;
FILE* g_logFile = nullptr;
bool g_runOutputToLog = false;
std::unique_ptr<Services> g_services;  // the services of the current run

void RemoveBase() {
  if (!g_inChild && !g_base.empty()) {
    std::error_code ec;
    fs::remove_all(g_base, ec);
  }
}

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

// A process of its own removes the fuzz process's directory once the
// process is gone, however it ended: libFuzzer ends a timeout, an
// out-of-memory stop or a crash with _Exit, which runs no atexit handler.
// It waits for the end of a pipe that only the fuzz process (and its fork
// server and workers, which die with it) hold open, and ignores the
// terminal's signals, which reach the whole process group.
void StartCleaner() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) Die("torvex-fuzz: pipe");
  pid_t pid = fork();
  if (pid < 0) Die("torvex-fuzz: fork");
  if (pid == 0) {
    close(p[1]);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
      signal(sig, SIG_IGN);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    char c;
    while (read(p[0], &c, 1) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    fs::remove_all(g_base, ec);
    _exit(0);
  }
  close(p[0]);
  // p[1] stays open, unused, for the life of the process.
}

void Init() {
  if (!g_base.empty()) return;
  // Removed by the cleaner when the process ends, however it ends.
  g_base = testdata::MakeTempDir("fuzz");
  if (g_base.empty()) Die("torvex-fuzz: mkdtemp");
  g_work = g_base + "/run";
  g_log = g_base + "/child.log";
  fs::create_directory(g_work);
  std::atexit(RemoveBase);
  StartCleaner();
  if (__start___sancov_cntrs != nullptr && __stop___sancov_cntrs != nullptr)
    g_counterBytes =
        static_cast<size_t>(__stop___sancov_cntrs - __start___sancov_cntrs);
  size_t bytes = 4096 + g_counterBytes + kMaxInput;
  void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) Die("torvex-fuzz: mmap");
  g_shared = static_cast<Shared*>(m);
  g_sharedCounters = static_cast<uint8_t*>(m) + 4096;
  g_sharedInput = g_sharedCounters + g_counterBytes;
}

// The worker's last exit handler: its coverage goes to the fuzzing process.
void CopyCountersOut() {
  if (g_counterBytes != 0)
    std::memcpy(g_sharedCounters, __start___sancov_cntrs, g_counterBytes);
  g_shared->countersCopied = 1;
}

bool ReadAll(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = write(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

[[noreturn]] void Worker(ChildMain child) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int fd = open(g_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  if (chdir(g_work.c_str()) != 0) _exit(99);
  if (g_counterBytes != 0)
    std::memset(__start___sancov_cntrs, 0, g_counterBytes);
  InstallExitHandler(CopyCountersOut);
  child(g_sharedInput, g_shared->inputSize);
  Halt(0);
}

// The fork server: one worker per command, its pid and then its wait status
// sent back.
[[noreturn]] void Serve(ChildMain child, int in, int out) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (;;) {
    char cmd = 0;
    if (!ReadAll(in, &cmd, 1)) _exit(0);
    pid_t pid = fork();
    if (pid == 0) {
      close(in);
      close(out);
      Worker(child);
    }
    if (!WriteAll(out, &pid, sizeof pid)) _exit(0);
    int status = 0;
    if (pid > 0) {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (!WriteAll(out, &status, sizeof status)) _exit(0);
  }
}

double TimeoutSeconds() {
  const char* v = std::getenv("TORVEX_FUZZ_TIMEOUT");
  double t = v ? std::atof(v) : 0;
  return t > 0 ? t : 10.0;
}

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The end of a run in process: Halt and RunError, once the exit handlers
// have run, unwind to RunInProcess with the exit code.
struct RunEnded {
  int code;
};
[[noreturn]] void EndRun(int code) { throw RunEnded{code}; }

// The run's stdout and stderr go to the log, emptied first, as a worker's
// do; the fuzzer's own come back after the run (and before a finding).
void OutputToLog() {
  std::fflush(g_realStdout);
  std::fflush(g_realStderr);
  if (std::fflush(g_logFile) != 0 || ftruncate(fileno(g_logFile), 0) != 0)
    Die("torvex-fuzz: the run's log");
  std::rewind(g_logFile);
  stdout = g_logFile;
  stderr = g_logFile;
  g_runOutputToLog = true;
}

void OutputBack() {
  if (!g_runOutputToLog) return;
  std::fflush(g_logFile);
  stdout = g_realStdout;
  stderr = g_realStderr;
  g_runOutputToLog = false;
}

int RunInProcess(const uint8_t* data, size_t size) {
  int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cwd < 0 || chdir(g_work.c_str()) != 0) Die("torvex-fuzz: chdir");
  OutputToLog();
  SetHaltTrap(EndRun);
  int code = 0;
  try {
    g_inProcess(data, size);
    Halt(0);
  } catch (const RunEnded& e) {
    code = e.code;
  }
  SetHaltTrap(nullptr);
  OutputBack();
  // What is left after the exit handlers: the configuration's file, the
  // modules' state, the services.
  testdata::StopModulesInTest();
  ResetDriveHintsForTests();  // each run tells of an unmapped drive again
  g_services.reset();
  if (fchdir(cwd) != 0) Die("torvex-fuzz: fchdir");
  close(cwd);
  return code;
}

}  // namespace

void Fail(const std::string& what) {
  OutputBack();
  std::fflush(stdout);
  if (!g_inChild) {
    std::ifstream log(g_log, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(log)),
                     std::istreambuf_iterator<char>());
    if (!text.empty()) {
      std::fprintf(stderr, "---- output of the run ----\n");
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fprintf(stderr, "\n---- end of output ----\n");
    }
  }
  std::fprintf(stderr, "torvex-fuzz: FINDING: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

void ClearWorkDir() { ClearWorkDirBut({}); }

void ClearWorkDirBut(std::initializer_list<std::string_view> keep) {
  Init();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(g_work, ec)) {
    const std::string name = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end())
      fs::remove_all(e.path(), ec);
  }
}

std::string WorkPath(const std::string& name) {
  Init();
  return (fs::path(g_work) / name).string();
}

void PutFile(const std::string& name, std::string_view bytes) {
  Init();
  fs::path p = fs::path(g_work) / name;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::optional<std::string> GetFile(const std::string& name) {
  return ReadWholeFile((fs::path(g_work) / name).string());
}

// In as few reads as the file's size allows: the targets read back every
// file they check after every run, some of them megabytes.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    bytes.append(buf, static_cast<size_t>(r));
  }
  close(fd);
  return bytes;
}

bool FileExists(const std::string& name) {
  std::error_code ec;
  return fs::exists(fs::path(g_work) / name, ec);
}

bool FileStartingWith(const std::string& prefix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(g_work, ec))
    if (e.path().filename().string().starts_with(prefix)) return true;
  return false;
}

void StartForkServer(ChildMain child) {
  Init();
  int toServer[2], fromServer[2];
  if (pipe2(toServer, O_CLOEXEC) != 0 || pipe2(fromServer, O_CLOEXEC) != 0)
    Die("torvex-fuzz: pipe");
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) Die("torvex-fuzz: fork");
  if (pid == 0) {
    g_inChild = true;
    close(toServer[1]);
    close(fromServer[0]);
    Serve(child, toServer[0], fromServer[1]);
  }
  close(toServer[0]);
  close(fromServer[1]);
  g_toServer = toServer[1];
  g_fromServer = fromServer[0];
}

void StartInProcess(ChildMain child) {
  Init();
  const char* fork = std::getenv("TORVEX_FUZZ_FORK");
  if (fork != nullptr && *fork != '\0' && *fork != '0') {
    StartForkServer(child);
    return;
  }
  g_realStdout = stdout;
  g_realStderr = stderr;
  g_logFile = std::fopen(g_log.c_str(), "w+e");
  if (g_logFile == nullptr) Die("torvex-fuzz: the run's log");
  g_inProcess = child;
}

namespace {
std::initializer_list<int> g_allowedList;
bool InAllowedList(int code) {
  return std::find(g_allowedList.begin(), g_allowedList.end(), code) !=
         g_allowedList.end();
}
}  // namespace

int RunInChild(const uint8_t* data, size_t size,
               std::initializer_list<int> allowed) {
  g_allowedList = allowed;
  return RunInChild(data, size, InAllowedList);
}

int RunInChild(const uint8_t* data, size_t size, bool (*allowed)(int code)) {
  if (g_inProcess != nullptr) {
    int code = RunInProcess(data, size);
    if (!allowed(code))
      Fail("the run ended with exit code " + std::to_string(code) +
           ", which is not one this target documents");
    return code;
  }
  if (g_toServer < 0) Fail("no fork server: call StartForkServer first");
  if (size > kMaxInput) size = kMaxInput;
  if (size) std::memcpy(g_sharedInput, data, size);
  g_shared->inputSize = size;
  g_shared->countersCopied = 0;

  char cmd = 'r';
  pid_t pid = 0;
  if (!WriteAll(g_toServer, &cmd, 1) ||
      !ReadAll(g_fromServer, &pid, sizeof pid) || pid <= 0)
    Fail("the fork server could not start a worker");

  const double deadline = Now() + TimeoutSeconds();
  bool timedOut = false;
  for (;;) {
    double left = deadline - Now();
    if (left <= 0) {
      timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    struct pollfd p = {g_fromServer, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min(left, 1.0) * 1000) + 1);
    if (r > 0) break;
  }
  int status = 0;
  if (!ReadAll(g_fromServer, &status, sizeof status))
    Fail("the fork server died");
  if (timedOut)
    Fail("hang: the run took longer than " + std::to_string(TimeoutSeconds()) +
         " s");
  if (WIFSIGNALED(status))
    Fail("the run was killed by signal " + std::to_string(WTERMSIG(status)));
  int code = WEXITSTATUS(status);
  if (!allowed(code))
    Fail("the run ended with exit code " + std::to_string(code) +
         ", which is not one this target documents");
  if (g_shared->countersCopied) {
    for (size_t i = 0; i < g_counterBytes; ++i) {
      unsigned sum = __start___sancov_cntrs[i] + g_sharedCounters[i];
      __start___sancov_cntrs[i] = static_cast<uint8_t>(sum > 255 ? 255 : sum);
    }
  }
  return code;
}

Services::Services(const StartOptions& options)
    : test(options.heapBudget, options.emsPages) {
  test.plainFiles = !options.faultFiles;
  if (options.faultFiles) faults = &test.files;
  platform = test.Services();
  if (options.console != nullptr) platform.console = options.console;
}

Services& StartProgramModules(const StartOptions& options) {
  Services* s = new Services(options);
  if (g_inProcess != nullptr) {
    // Lives until the run ends.
    g_services.reset(s);
  }
  // Otherwise it lives until the worker ends.
  const Platform& p = s->platform;
  if (g_inProcess != nullptr)
    testdata::StartModulesInTest(p);  // the last run's state forgotten first
  else
    StartModules(p);
  return *s;
}

}  // namespace torvex::fuzz
