/*
 * Installs one handler for the fatal signals and writes the report from it with raw system calls.
 * Install fills the static path and header buffers, registers an alternate stack and saves the
 * former handlers. On a signal, CrashDumpFilter claims the report and WriteCrashDump reads the
 * memory map, then prints fields, registers and frames. PutLocation resolves addresses against
 * that copy of the map, so ReadMaps has to come first.
 */
#include "platform/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace plat::crash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr int kMaxFrames = 64;

// Everything the handler touches is prepared here, outside it.
char g_path[kMaxPath + 1];
char g_header[1024];
struct sigaction g_previous[kSignalCount];
std::atomic<bool> g_installed{false};
std::atomic<bool> g_handling{false};
alignas(16) char g_altStack[64 * 1024];
// A copy of /proc/self/maps read at crash time; static so the handler needs
// no heap and little stack.
char g_maps[1 << 20];
std::size_t g_mapsSize = 0;

// --- async-signal-safe output -------------------------------------------

void Put(int fd, const char* text, std::size_t size) {
  // write may take only part of the text, so the loop goes on from where it stopped; an error
  // other than EINTR drops the rest.
  while (size > 0) {
    ssize_t n = ::write(fd, text, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    size -= std::size_t(n);
  }
}
void Put(int fd, const char* text) { Put(fd, text, strlen(text)); }

void PutDec(int fd, long long value) {
  char buf[24];
  int pos = sizeof(buf);
  bool negative = value < 0;
  // Negating in unsigned arithmetic also works for the smallest long long, which has no positive
  // counterpart. Digits fill the buffer from its end: -42 stores 2, then 4, then the sign.
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
  do {
    buf[--pos] = char('0' + v % 10);
    v /= 10;
  } while (v);
  if (negative) buf[--pos] = '-';
  Put(fd, buf + pos, sizeof(buf) - pos);
}

void PutHex(int fd, std::uintptr_t value) {
  // Exactly fits 0x and two digits per byte; leading zeros are not written, so 255 gives 0xff.
  char buf[2 + 2 * sizeof(value)];
  int pos = sizeof(buf);
  do {
    buf[--pos] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value);
  buf[--pos] = 'x';
  buf[--pos] = '0';
  Put(fd, buf + pos, sizeof(buf) - pos);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Advances p past the digits through the reference, so the caller continues at the character that
// stopped it: on 7f00-8000 it returns 0x7f00 with p at the dash.
std::uintptr_t ParseHex(const char*& p, const char* end) {
  std::uintptr_t v = 0;
  for (; p < end; ++p) {
    char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v * 16 + std::uintptr_t(d);
  }
  return v;
}

void ReadMaps() {
  g_mapsSize = 0;
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // The listing may arrive in pieces, so it is read until its end, an error or a full buffer. When
  // the open fails the size stays 0 and addresses print as a question mark.
  while (g_mapsSize < sizeof(g_maps)) {
    ssize_t n = ::read(fd, g_maps + g_mapsSize, sizeof(g_maps) - g_mapsSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    g_mapsSize += std::size_t(n);
  }
  ::close(fd);
}

// Writes "module +0xoffset" for addr, the offset counted from the module's
// load address (its mapping of file offset 0), which is what addr2line takes
// for position-independent files. "?" when no file mapping holds addr.
void PutLocation(int fd, std::uintptr_t addr) {
  const char* end = g_maps + g_mapsSize;
  const char* line = g_maps;
  while (line < end) {
    const char* eol = line;
    while (eol < end && *eol != '\n') ++eol;
    const char* p = line;
    std::uintptr_t start = ParseHex(p, eol);
    ++p;
    std::uintptr_t stop = ParseHex(p, eol);
    if (addr >= start && addr < stop) {
      // The fields before the path hold no slash, so the first one starts the path. Mappings
      // without a path, such as the heap, end in the question mark.
      const char* path = p;
      while (path < eol && *path != '/') ++path;
      if (path == eol) break;
      const std::size_t pathLen = std::size_t(eol - path);
      // The module's base: the first mapping of the same file.
      std::uintptr_t base = start;
      // The listing is sorted by address, so a scan from the top meets the file's lowest mapping
      // first. With the file mapped at 1000-2000 and 2000-5000 (hex), address 0x2340 falls in the
      // second but is printed as +0x1340.
      const char* l2 = g_maps;
      while (l2 < end) {
        const char* e2 = l2;
        while (e2 < end && *e2 != '\n') ++e2;
        const char* q = l2;
        std::uintptr_t s2 = ParseHex(q, e2);
        const char* path2 = q;
        while (path2 < e2 && *path2 != '/') ++path2;
        if (std::size_t(e2 - path2) == pathLen && memcmp(path2, path, pathLen) == 0) {
          base = s2;
          break;
        }
        l2 = e2 + 1;
      }
      Put(fd, path, pathLen);
      Put(fd, " +");
      PutHex(fd, addr - base);
      return;
    }
    line = eol + 1;
  }
  Put(fd, "?");
}

// pc stays 0 without a context or on another processor type, and the caller then leaves out the
// fault pc line.
void PutRegisters(int fd, void* context, std::uintptr_t& pc) {
  pc = 0;
  if (!context) return;
  auto* uc = static_cast<ucontext_t*>(context);
  (void)uc;
#if defined(__x86_64__)
  static const struct {
    const char* name;
    int index;
  } regs[] = {{"RIP", REG_RIP}, {"RSP", REG_RSP}, {"RBP", REG_RBP}, {"RAX", REG_RAX},
              {"RBX", REG_RBX}, {"RCX", REG_RCX}, {"RDX", REG_RDX}, {"RSI", REG_RSI},
              {"RDI", REG_RDI}, {"R8", REG_R8},   {"R9", REG_R9},   {"R10", REG_R10},
              {"R11", REG_R11}, {"R12", REG_R12}, {"R13", REG_R13}, {"R14", REG_R14},
              {"R15", REG_R15}, {"EFL", REG_EFL}};
  Put(fd, "Registers:\n");
  for (const auto& r : regs) {
    Put(fd, "  ");
    Put(fd, r.name);
    Put(fd, " ");
    PutHex(fd, std::uintptr_t(uc->uc_mcontext.gregs[r.index]));
    Put(fd, "\n");
  }
  pc = std::uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  Put(fd, "Registers:\n");
  for (int i = 0; i < 31; ++i) {
    Put(fd, "  X");
    PutDec(fd, i);
    Put(fd, " ");
    PutHex(fd, std::uintptr_t(uc->uc_mcontext.regs[i]));
    Put(fd, "\n");
  }
  Put(fd, "  SP ");
  PutHex(fd, std::uintptr_t(uc->uc_mcontext.sp));
  Put(fd, "\n  PC ");
  PutHex(fd, std::uintptr_t(uc->uc_mcontext.pc));
  Put(fd, "\n");
  pc = std::uintptr_t(uc->uc_mcontext.pc);
#endif
}

void WriteCrashDump(int sig, siginfo_t* info, void* context) {
  int fd = ::open(g_path, O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ReadMaps();
  Put(fd, g_header);
  Put(fd, "Pid: ");
  PutDec(fd, getpid());
  Put(fd, "\nTime: ");
  PutDec(fd, static_cast<long long>(time(nullptr)));
  Put(fd, "\nSignal: ");
  PutDec(fd, sig);
  Put(fd, " (");
  Put(fd, SignalName(sig));
  Put(fd, ")\nCode: ");
  PutDec(fd, info ? info->si_code : 0);
  Put(fd, "\nFault address: ");
  PutHex(fd, info ? std::uintptr_t(info->si_addr) : 0);
  Put(fd, "\n");
  std::uintptr_t pc = 0;
  PutRegisters(fd, context, pc);
  if (pc) {
    Put(fd, "Fault pc: ");
    PutHex(fd, pc);
    Put(fd, " ");
    PutLocation(fd, pc);
    Put(fd, "\n");
  }
  void* frames[kMaxFrames];
  // Called inside the handler, so the first frames are the handler's own and the crashed code
  // follows them.
  int count = backtrace(frames, kMaxFrames);
  Put(fd, "Backtrace:\n");
  for (int i = 0; i < count; ++i) {
    Put(fd, "  #");
    PutDec(fd, i);
    Put(fd, " ");
    PutHex(fd, std::uintptr_t(frames[i]));
    Put(fd, " ");
    PutLocation(fd, std::uintptr_t(frames[i]));
    Put(fd, "\n");
  }
  Put(fd, "Maps:\n");
  Put(fd, g_maps, g_mapsSize);
  ::close(fd);
}

void CrashDumpFilter(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // The flag is never reset, so just the first entry writes; a later signal goes straight to the
  // default action below.
  if (!g_handling.exchange(true) && g_installed.load()) WriteCrashDump(sig, info, context);
  // Default action, then let the signal end the process: a fault re-executes
  // the faulting instruction on return, anything else is raised again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  errno = savedErrno;
  // A si_code of 0 or less marks a signal that was sent, so no instruction would fault again on
  // return. The raised signal is blocked while this handler runs and takes the default action once
  // it returns.
  if (!info || info->si_code <= 0 || sig == SIGABRT) raise(sig);
}

}  // namespace

bool Install(const std::string& dumpPath, const std::string& header) {
  if (dumpPath.empty() || dumpPath.size() > kMaxPath) return false;
  // Must come before the sigaction loop: otherwise g_previous would record this very handler as
  // the former one, and Remove would put it back.
  if (g_installed.load()) Remove();
  // backtrace loads libgcc on its first call, which allocates: not in a handler.
  void* warm[2];
  backtrace(warm, 2);

  const std::size_t headerSize = header.size() < sizeof(g_header) - 1 ? header.size() : sizeof(g_header) - 1;
  memcpy(g_header, header.data(), headerSize);
  g_header[headerSize] = '\0';
  memcpy(g_path, dumpPath.c_str(), dumpPath.size() + 1);

  stack_t stack{};
  stack.ss_sp = g_altStack;
  stack.ss_size = sizeof(g_altStack);
  sigaltstack(&stack, nullptr);  // without it a stack overflow dies unreported

  struct sigaction action {};
  action.sa_sigaction = &CrashDumpFilter;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) {
    if (sigaction(kSignals[i], &action, &g_previous[i]) != 0) {
      // Undoes the i handlers already set, so a failure part way leaves none behind.
      for (int j = 0; j < i; ++j) sigaction(kSignals[j], &g_previous[j], nullptr);
      g_path[0] = '\0';
      return false;
    }
  }
  g_installed.store(true);
  return true;
}

void Remove() {
  // Clearing the flag first makes a second call do nothing, and a signal arriving during the loop
  // writes no report.
  if (!g_installed.exchange(false)) return;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  g_path[0] = '\0';
}

bool Installed() { return g_installed.load(); }

}  // namespace plat::crash
