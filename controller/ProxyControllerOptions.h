#pragma once
// What ProxyController is built with besides the version: its ports, the
// web UI domains of the socket-policy answer, the hub domains START may
// name, and the makers of its members.
// A plain value, read by the controller's constructor.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class IAudioController;
class VideoController;
class VNCServer;
namespace statistics {
class ReportTimer;
}

// What the controller is built with besides the version. The makers of the
// members may be empty or give empty pointers: the controller then runs
// without that member and says so in its log.
struct ProxyControllerOptions {
  unsigned short firstUiPort = 4949;
  int uiPortTries = 21;
  unsigned short policyPort = 843;
  // Listeners bind this loopback address only.
  std::string listenHost = "127.0.0.1";
  // The web UI domains that the socket-policy answer allows; when empty,
  // those of the ini file's Security section, else the launch URL's host.
  std::vector<std::string> webUiDomains;
  // The domains START may name hubs in; unset: the ini file's Security key
  // "hub_domains" when it is there, else any valid hub host.
  std::optional<std::vector<std::string>> hubDomains;
  std::function<std::shared_ptr<VNCServer>()> makeVncServer;
  std::function<std::shared_ptr<IAudioController>()> makeAudioController;
  std::function<std::shared_ptr<VideoController>()> makeVideoController;
  // Arms the shutdown watchdog; a second call must not move its deadline.
  std::function<void()> armWatchdog;
  // Asked after arming: when the close must be over, so that the watchdog
  // never cuts it off (the wait for a log upload ends there). Empty: no limit.
  std::function<std::chrono::steady_clock::time_point()> closeDeadline;
  // The wait behind the statistics reports; empty: a real timer.
  std::function<std::shared_ptr<statistics::ReportTimer>()> makeStatisticsTimer;
};
