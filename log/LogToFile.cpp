#include "log/LogToFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "log/Exception.h"
#include "log/LogFunctions.h"

namespace norv::log {

namespace {
// gettid() is a system call per line; the id is kept per thread instead. A
// forked child gets new ids, so a fork invalidates what its threads kept.
std::atomic<unsigned> g_forkGeneration{0};

constexpr std::size_t kKeptLineCapacity = 64 * 1024;

pid_t CachedThreadId() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  thread_local pid_t id = 0;
  thread_local unsigned generation = 0;
  const unsigned current = g_forkGeneration.load(std::memory_order_relaxed);
  if (id == 0 || generation != current) {
    id = ::gettid();
    generation = current;
  }
  return id;
}
}  // namespace

LogToFile::LogToFile(const std::string& path, std::string name, int level, int mask)
    : LogEventHandler(std::move(name), level, mask), path_(path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  // O_EXCL|O_NOFOLLOW: whatever else sits at the path (a planted link, a
  // folder) makes the open fail rather than redirect our writes.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // Without a log this text is all the user gets: the file and the reason.
    const int error = errno;
    NORV_THROW(LogEventHandler, "Failed to open log-file " + path + " for append: " + FormatErrno(error));
  }
}

LogToFile::~LogToFile() {
  if (fd_ >= 0) ::close(fd_);
}

void LogToFile::Write(const LogRecord& record) {
  using namespace std::chrono;
  const long long micros = duration_cast<microseconds>(record.time.time_since_epoch()).count();
  long long second = micros / 1000000;
  long long fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --second;
  }
  if (second != cachedSecond_) {
    cachedSecondText_ = FormatLocalTime(system_clock::time_point(seconds(second)));
    cachedSecond_ = second;
  }
  // Kept between lines (Write runs under the engine's mutex): a line then
  // allocates nothing.
  std::string& line = line_;
  line.clear();
  line.reserve(record.text.size() + 96);
  // The last line was cut short (a full disk): this one starts on its own.
  if (cut_) line += '\n';
  line += cachedSecondText_;
  if (fraction != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%06lld", fraction);
    line += digits;
  }
  AppendRest(line, record, threadId_ ? threadId_() : CachedThreadId());

  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // a full disk costs lines, never the caller
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (left < line.size()) cut_ = left > 0;
  // One huge record must not keep its size for the rest of the run.
  if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
}

std::string LogToFile::FormatLocalTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  long long seconds = micros / 1000000;
  long long fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local {};
  ::localtime_r(&t, &local);
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (fraction != 0) std::snprintf(buffer + n, sizeof buffer - n, ".%06lld", fraction);
  return buffer;
}

std::string LogToFile::FormatLine(const LogRecord& record, pid_t threadId) {
  std::string line = FormatLocalTime(record.time);
  AppendRest(line, record, threadId);
  return line;
}

void LogToFile::AppendRest(std::string& line, const LogRecord& record, pid_t threadId) {
  static const char kHex[] = "0123456789abcdef";
  line += ' ';
  if (threadId == 0) {
    line += "{Not-any-thread}";
  } else {
    char id[24];
    std::snprintf(id, sizeof id, "%x", static_cast<unsigned>(threadId));
    line += id;
  }
  line += ' ';
  line += LogLevelName(record.level);
  line += ": ";
  AppendCategoryNames(line, record.category, GENERAL);

  const std::string& text = record.text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') continue;
    if (c == '\n') {
      if (i + 1 == text.size()) break;
      line += "\n  ";
      continue;
    }
    // Control characters other than the C locale's blanks (tab, VT, FF).
    if ((c < 0x20 && c != '\t' && c != '\v' && c != '\f') || c == 0x7F) {
      line += '%';
      line += kHex[c >> 4];
      line += kHex[c & 0xF];
      continue;
    }
    line += static_cast<char>(c);
  }
  line += '\n';
}

}  // namespace norv::log
