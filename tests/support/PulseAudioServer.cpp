/*
 * Runs a pulseaudio server of the test's own from a script in a temporary folder, and points this
 * process's environment at it so that clients started here reach it. The constructor writes the
 * script, saves and replaces the variables, then calls Start, which Restart uses again with the
 * same script and paths. Start returns once the server reports ready on a notify socket or the
 * wait fails, and ready_ keeps the outcome. The environment is shared by the whole process until
 * the destructor puts it back.
 */
#include "support/PulseAudioServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "support/HangLimit.h"
#include "support/RunProgram.h"

namespace testsupport {
namespace {

// A datagram socket at path, as the service manager offers one; -1 on failure.
int NotifySocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path of exactly the array's size is refused too, as it would leave no room for the closing
  // zero that the cleared address supplies.
  if (fd < 0 || path.size() >= sizeof(address.sun_path)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits for the server's "READY=1" on the notify socket.
bool AwaitReady(int fd) {
  // One deadline for the whole wait, so that other messages or interrupted polls do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char message[512];
    // One byte is kept free for the terminator that strstr needs.
    const ssize_t size = recv(fd, message, sizeof(message) - 1, 0);
    if (size <= 0) continue;
    message[size] = '\0';
    if (std::strstr(message, "READY=1")) return true;
  }
}

}  // namespace

PulseAudioServer::PulseAudioServer() {
  script_ = dir_.Write(
      "server.pa", "load-module module-native-protocol-unix socket=" + dir_.File("native") +
                       " auth-anonymous=1\n"
                       "load-module module-null-sink sink_name=" +
                       kSink + " rate=48000 sink_properties='device.description=\"" + kSinkDescription +
                       "\"'\n"
                       "load-module module-pipe-source source_name=" +
                       kSource + " file=" + fifo() +
                       " format=s16le rate=48000 channels=1 source_properties='device.description=\"" +
                       kSourceDescription + "\"'\n");
  const std::vector<std::pair<std::string, std::string>> environment = {
      {"PULSE_SERVER", "unix:" + dir_.File("native")},
      {"PULSE_RUNTIME_PATH", dir_.path()},
      {"HOME", dir_.path()},
      {"XDG_CONFIG_HOME", dir_.path()},
      {"NOTIFY_SOCKET", dir_.File("notify")},
  };
  for (const auto& [name, value] : environment) {
    const char* old = std::getenv(name.c_str());
    // A null pointer records a variable that was not set, which differs from one set to an empty
    // value. The old value is copied before setenv can invalidate the pointer from getenv.
    savedEnvironment_.emplace_back(name, old ? std::make_unique<std::string>(old) : nullptr);
    setenv(name.c_str(), value.c_str(), 1);
  }
  Start();
}

void PulseAudioServer::Start() {
  // A killed server leaves its source's pipe behind, which the next one
  // would refuse to make.
  unlink(fifo().c_str());
  const std::string notifyPath = dir_.File("notify");
  // bind refuses a path that exists, and closing the socket of an earlier start does not remove
  // its file.
  unlink(notifyPath.c_str());
  // Bound before the server starts, so its message cannot come too early to be received.
  const int notify = NotifySocket(notifyPath);
  setenv("NOTIFY_SOCKET", notifyPath.c_str(), 1);
  // As root the server only warns that it is not meant to run so; the
  // system mode it suggests would ignore our script.
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"pulseaudio", "-n", "-F", script_, "--exit-idle-time=-1", "--daemonize=no",
                               "--log-target=file:" + dir_.File("server.log")});
  // Programs started later must not inherit it and report to a socket meant for the server.
  unsetenv("NOTIFY_SOCKET");
  // Without a socket or a running server there is nothing to wait for, and ready_ is false at
  // once.
  ready_ = notify >= 0 && server_->ok() && AwaitReady(notify);
  if (notify >= 0) close(notify);
}

bool PulseAudioServer::Restart() {
  // Reaped before the new one starts: the old one's socket and lock go with it.
  server_.reset();
  Start();
  return ready_;
}

PulseAudioServer::~PulseAudioServer() {
  // Stopped while the environment still points at it, and before the members are destroyed.
  server_.reset();
  for (const auto& [name, value] : savedEnvironment_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

std::string PulseAudioServer::log() const { return ReadFile(dir_.File("server.log")); }

int PulseAudioServer::Pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> command{"pactl"};
  command.insert(command.end(), args.begin(), args.end());
  return RunProgram(command);
}

// Gives the first channel's volume with its sign, or an empty string on failure. The kind
// completes pactl's command: "sink" makes "get-sink-volume".
std::string PulseAudioServer::VolumePercent(const std::string& kind, const std::string& device) const {
  ChildProcess pactl({"pactl", "get-" + kind + "-volume", device});
  // The decibel figure follows the percentage, so once "dB" has arrived the percentage is
  // complete.
  if (!pactl.ok() || !pactl.ReadUntil("dB", kHangLimit)) return "";
  const std::string& out = pactl.output();
  const size_t percent = out.find('%');
  if (percent == std::string::npos) return "";
  // From "32768 /  50% / -18.06 dB" this takes the space before 50, and the result is "50%". With
  // no space before the sign, npos + 1 wraps to 0 and the text is taken from its start.
  const size_t start = out.rfind(' ', percent);
  return out.substr(start + 1, percent - start);
}

}  // namespace testsupport
