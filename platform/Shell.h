#pragma once
// Starting helper programs and opening web pages. Everything starts from an
// argument vector (posix_spawn), never through a shell, so no text handed in
// can add arguments or change what runs. Children are reaped in the
// background. Any thread may call these.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace plat::shell {

// code is above 32 on success, so callers keep the result texts they log;
// on failure it is the errno of the start (at most 32 for the common ones)
// or 0 for a refused request.
struct Started {
  bool ok = false;
  int code = 0;
};

// Starts argv[0] (a path, or a name looked up in $PATH); returns the pid or
// -1. Tests replace it to see what would run.
using Spawner = std::function<pid_t(const std::vector<std::string>& argv)>;
// Installs a spawner (an empty one restores the real one); returns the old.
Spawner SetSpawner(Spawner spawner);

// Starts program with the arguments args. workDir and hidden have no
// meaning for the programs started here and are kept for the callers' sake.
Started Spawn(const std::string& program, const std::vector<std::string>& args,
              const std::string& workDir = "", bool hidden = false);

// True for an absolute http or https URL with a host and without blanks or
// control characters.
bool IsWebUrl(const std::string& url);
// Runs "xdg-open <url>" for a web URL; anything else is refused (code 0).
Started OpenUrl(const std::string& url);

}  // namespace plat::shell
