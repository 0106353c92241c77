#include "platform/Fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace plat::fs {

namespace {

// An environment value that names an absolute folder, without trailing '/';
// relative or empty values are ignored as the XDG rules ask.
std::string AbsoluteEnv(const char* name) {
  const char* value = getenv(name);
  if (!value || value[0] != '/') return {};
  std::string path = value;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Opens the folder without following a symlink and makes sure it is ours
// and private. Another user could otherwise pre-create the shared name and
// read or plant the files we later put there.
bool CheckPrivateDir(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
  if (ok && (st.st_mode & 077) != 0) ok = fchmod(fd, 0700) == 0;
  close(fd);
  return ok;
}

// The first by name of our private folders "<name>.XXXXXX" in base, so that
// every process of this user agrees on one; made when there is none.
std::string SpareTempDir(const std::string& base, const std::string& name) {
  const std::string prefix = name + ".";
  std::string made;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> found;
    if (DIR* folder = opendir(base.empty() ? "/" : base.c_str())) {
      while (const dirent* entry = readdir(folder)) {
        const std::string entryName = entry->d_name;
        if (entryName.size() > prefix.size() && entryName.compare(0, prefix.size(), prefix) == 0)
          found.push_back(entryName);
      }
      closedir(folder);
    }
    std::sort(found.begin(), found.end());
    for (const std::string& candidate : found) {
      const std::string path = base + "/" + candidate;
      if (!CheckPrivateDir(path)) continue;  // another user's, or no folder
      // Another process of ours made one first: ours goes again.
      if (!made.empty() && made != path) rmdir(made.c_str());
      return path + "/";
    }
    if (round == 0) {
      std::string pattern = base + "/" + prefix + "XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) return {};
      made = pattern;
    }
  }
  return {};
}

bool TrustedOwner(uid_t uid, uid_t alsoTrusted) { return uid == geteuid() || uid == 0 || uid == alsoTrusted; }

// Whether users other than us may write st's entry.
bool OthersMayWrite(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return false;  // a link's own mode means nothing
  const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if (sticky) return false;
  if (st.st_mode & S_IWOTH) return true;
  return (st.st_mode & S_IWGRP) != 0 && st.st_gid != getegid();
}

// Every entry from "/" down to the path's last, as lstat sees them.
bool OthersMayChangeEntries(const std::string& path, uid_t alsoTrusted) {
  if (path.empty() || path[0] != '/') return true;
  std::vector<std::string> entries{"/"};
  for (std::size_t at = 1; at < path.size();) {
    std::size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    if (next > at) entries.push_back(path.substr(0, next));  // skips doubled separators
    at = next + 1;
  }
  for (const std::string& entry : entries) {
    struct stat st {};
    if (lstat(entry.c_str(), &st) != 0) return true;
    if (!TrustedOwner(st.st_uid, alsoTrusted) || OthersMayWrite(st)) return true;
  }
  return false;
}

// Our private folder "norv-zederid-<uid>" in the shared folder base.
std::string PrivateTempDirIn(std::string base) {
  if (base == "/") base.clear();
  const std::string name = "norv-zederid-" + std::to_string(geteuid());
  const std::string path = base + "/" + name;
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
    if (CheckPrivateDir(path)) return path + "/";
  }
  // Any user may make the name in the shared folder, and another did first:
  // a folder of ours with a random suffix serves instead.
  return SpareTempDir(base, name);
}

}  // namespace

std::string HomeDir() {
  std::string home = AbsoluteEnv("HOME");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

std::string AppDataDir() {
  std::string config = AbsoluteEnv("XDG_CONFIG_HOME");
  if (!config.empty()) return config;
  const std::string home = HomeDir();
  if (home.empty()) return {};
  return (home == "/" ? std::string() : home) + "/.config";
}

std::string TempDir() {
  std::string path;
  std::string runtime = AbsoluteEnv("XDG_RUNTIME_DIR");
  // A stale value (left by su, or the session's folder gone) is no reason to
  // run without logs and hand-over: the shared temporary folder serves then.
  struct stat st {};
  if (!runtime.empty() && (stat(runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()))
    runtime.clear();
  if (!runtime.empty()) {
    path = (runtime == "/" ? std::string() : runtime) + "/norv-zederid";
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
    if (!CheckPrivateDir(path)) return {};
    return path + "/";
  }
  // TMPDIR may name a folder that is gone or that we cannot write in (left
  // over from another session, or on a drive not mounted): as the C
  // library's own temporary files do, /tmp serves then.
  const std::string tmpdir = AbsoluteEnv("TMPDIR");
  if (!tmpdir.empty() && tmpdir != "/tmp") {
    path = PrivateTempDirIn(tmpdir);
    if (!path.empty()) return path;
  }
  return PrivateTempDirIn("/tmp");
}

std::string ModulePath() {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

std::string ModuleDir() {
  const std::string path = ModulePath();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  if (IsDirectory(path)) return true;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;  // doubled separators
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return IsDirectory(path);
}

int Symlink(const std::string& target, const std::string& link) {
  return symlink(target.c_str(), link.c_str()) == 0 ? 0 : errno;
}

int CreateExclusive(const std::string& path, mode_t mode) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReplaceFile(const std::string& path, const void* data, std::size_t size, const ReplaceOptions& options) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // A name no one else picks, in the same folder: rename() stays within one
  // file system, and a file left by a killed run never gets in the way.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    unsigned char random[8];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
    temporary = path + ".tmp.";
    for (const unsigned char b : random) {
      temporary += "0123456789abcdef"[b >> 4];
      temporary += "0123456789abcdef"[b & 15];
    }
    fd = CreateExclusive(temporary, options.exactMode ? 0600 : options.mode);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok =
      (!options.exactMode || fchmod(fd, options.mode) == 0) && WriteAll(fd, data, size) && fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok) {
    // link() refuses an existing name, where rename() replaces it.
    ok = options.exclusive ? link(temporary.c_str(), path.c_str()) == 0
                           : rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) error = errno;
  }
  if (options.exclusive || !ok) unlink(temporary.c_str());
  if (!ok) {
    errno = error;
    return false;
  }
  if (options.durable) {
    // The new content is in place whatever this says: a folder that can't be
    // flushed is no failure to report.
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
      fsync(folderFd);
      close(folderFd);
    }
  }
  return true;
}

bool OthersMayChange(const std::string& path, uid_t alsoTrusted) {
  if (OthersMayChangeEntries(path, alsoTrusted)) return true;
  // The path may run through links: where they lead must be ours as well.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return true;
  const std::string target = resolved;
  free(resolved);
  return target != path && OthersMayChangeEntries(target, alsoTrusted);
}

bool ReadAll(const std::string& path, std::string& out) {
  // A folder opens as a stream as well, and its end lies at 2^63 - 1.
  if (!IsRegularFile(path)) return false;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  out.resize(static_cast<std::size_t>(size));
  in.seekg(0);
  return static_cast<bool>(in.read(out.data(), size));
}

}  // namespace plat::fs
