// Ends what a test program leaves behind when it ends by a crash or a kill
// (a time limit's SIGKILL unwinds nothing): the servers and helpers it
// started, and its temporary folders.
//
// Started by the test program (tests/support/StrayGuard.cpp) with a socket
// as standard input and, as arguments, the name of the variable that marks
// the program's run, the program's id and the inode of the program's end of
// the socket. The program sends "+path" and "-path" lines as it makes and
// removes temporary folders. When the program ends, every process whose
// environment carries the mark, every process that holds the program's end
// of the socket (forked from it without a new program, so without the mark),
// and every descendant of these, is asked to end (SIGTERM, so servers remove
// their sockets and locks), then killed; and the folders still registered
// are removed.

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace {

struct Process {
  pid_t parent = 0;
  bool marked = false;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ExePath(pid_t pid) {
  char buffer[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

bool HoldsSocket(const std::string& dir, const std::string& socket) {
  DIR* fds = opendir((dir + "/fd").c_str());
  if (!fds) return false;
  bool holds = false;
  char target[64];
  while (dirent* fd = readdir(fds)) {
    const std::string link = dir + "/fd/" + fd->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n > 0 && socket.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) holds = true;
  }
  closedir(fds);
  return holds;
}

// The live processes (zombies are already ended) with their parents and
// whether they carry the mark or hold the program's socket.
std::map<pid_t, Process> Processes(const std::string& mark, const std::string& socket) {
  std::map<pid_t, Process> processes;
  DIR* proc = opendir("/proc");
  if (!proc) return processes;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    const std::string stat = ReadAll(dir + "/stat");
    // The state and parent follow the name, which is in parentheses and may
    // hold anything.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X') continue;
    Process process;
    process.parent = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
    const std::string environment = '\0' + ReadAll(dir + "/environ");
    process.marked = environment.find('\0' + mark + '=') != std::string::npos || HoldsSocket(dir, socket);
    processes.emplace(static_cast<pid_t>(pid), process);
  }
  closedir(proc);
  return processes;
}

// The marked processes and their descendants (a helper that cleared its
// environment is still a child of one), less this guard and its kind: a test
// program started by the test program has a guard of its own, which must
// get to remove that program's folders.
std::set<pid_t> Strays(const std::string& mark, const std::string& socket, const std::string& guardExe) {
  const auto processes = Processes(mark, socket);
  std::set<pid_t> strays;
  for (const auto& [pid, process] : processes) {
    if (process.marked) strays.insert(pid);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, process] : processes) {
      if (!strays.count(pid) && strays.count(process.parent)) grew = strays.insert(pid).second || grew;
    }
  }
  for (auto it = strays.begin(); it != strays.end();) {
    if (*it == getpid() || ExePath(*it) == guardExe)
      it = strays.erase(it);
    else
      ++it;
  }
  return strays;
}

void EndStrays(const std::string& mark, const std::string& socket) {
  using Clock = std::chrono::steady_clock;
  const std::string guardExe = ExePath(getpid());
  const auto start = Clock::now();
  // Long enough for a server to remove its files; bounded, as one that
  // ignores SIGTERM must not keep its strays alive.
  const auto politeFor = std::chrono::seconds(3);
  const auto giveUpAfter = std::chrono::seconds(30);
  std::set<pid_t> asked;
  for (;;) {
    const auto strays = Strays(mark, socket, guardExe);
    if (strays.empty() || Clock::now() - start > giveUpAfter) return;
    const bool polite = Clock::now() - start < politeFor;
    for (const pid_t pid : strays) {
      if (!polite)
        kill(pid, SIGKILL);
      else if (asked.insert(pid).second)
        kill(pid, SIGTERM);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Handle(std::string& pending, std::set<std::string>& folders, const char* bytes, size_t size) {
  pending.append(bytes, size);
  for (size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
    const std::string line = pending.substr(0, eol);
    if (line.size() < 2 || line[1] != '/') continue;
    if (line[0] == '+')
      folders.insert(line.substr(1));
    else if (line[0] == '-')
      folders.erase(line.substr(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strncmp(argv[1], "NORV_TEST_RUN_", 14) != 0) return 2;
  const std::string mark = argv[1];
  const std::string socket = std::string("socket:[") + argv[3] + "]";
  // Interrupting the test program from a terminal must not end its guard.
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  // What the program had open is not the guard's to hold (a test runner
  // waits for the end of the output pipes it gave).
  close_range(3, ~0U, 0);
  // The program's end is told by its process, not by its socket: a child
  // forked from it holds the socket open after it is gone.
  const int program = static_cast<int>(syscall(SYS_pidfd_open, std::atoi(argv[2]), 0));
  std::set<std::string> folders;
  std::string pending;
  char buffer[4096];
  for (bool ended = false; !ended;) {
    pollfd watched[2] = {{0, POLLIN, 0}, {program, POLLIN, 0}};
    if (poll(watched, program >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The program gone: what it sent before is still to be read.
    ended = (watched[1].revents & POLLIN) != 0;
    for (;;) {
      const ssize_t n = recv(0, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
      if (n <= 0) break;
      Handle(pending, folders, buffer, static_cast<size_t>(n));
    }
  }
  EndStrays(mark, socket);
  for (const auto& folder : folders) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  return 0;
}
