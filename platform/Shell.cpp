#include "platform/Shell.h"

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/Process.h"
#include "platform/Text.h"

namespace plat::shell {
namespace {

std::mutex g_mutex;
Spawner g_spawner;

pid_t RealSpawn(const std::vector<std::string>& argv) {
  plat::proc::SpawnOptions options;
  options.searchPath = true;
  // As a desktop shell starts it: the caller's standard output may be its
  // own channel (a page host's answers), not the program's console.
  options.nullStdio = true;
  pid_t pid = plat::proc::Spawn(argv, options);
  if (pid > 0) {
    // Nobody waits for these helpers; reap them so none stays a zombie.
    try {
      std::thread([pid] { plat::proc::WaitForEnd(pid); }).detach();
    } catch (const std::system_error&) {
      // The helper runs all the same; only its exit status stays unread.
    }
  }
  return pid;
}

}  // namespace

Spawner SetSpawner(Spawner spawner) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Spawner old = std::move(g_spawner);
  g_spawner = std::move(spawner);
  return old;
}

Started Spawn(const std::string& program, const std::vector<std::string>& args,
              const std::string& /*workDir*/, bool /*hidden*/) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  Spawner spawner;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    spawner = g_spawner;
  }
  errno = 0;
  pid_t pid = spawner ? spawner(argv) : RealSpawn(argv);
  if (pid > 0) return Started{true, 33};
  return Started{false, errno > 0 ? errno : 2};
}

bool IsWebUrl(const std::string& url) {
  std::string scheme;
  const auto sep = url.find("://");
  if (sep == std::string::npos) return false;
  for (size_t i = 0; i < sep; ++i) scheme += text::AsciiLower(url[i]);
  if (scheme != "http" && scheme != "https") return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  const auto hostStart = sep + 3;
  const auto hostEnd = url.find_first_of("/?#", hostStart);
  std::string authority = url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
  const auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  return !authority.empty() && authority[0] != ':';
}

Started OpenUrl(const std::string& url) {
  if (!IsWebUrl(url)) return Started{false, 0};
  return Spawn("xdg-open", {url});
}

}  // namespace plat::shell
