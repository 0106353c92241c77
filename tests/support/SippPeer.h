#pragma once
// sipp run by a test as the called party of one call.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/BoundedWait.h"
#include "support/ChildProcess.h"
#include "support/LoopbackPort.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/TiedSpawn.h"

namespace testsupport {

// sipp as the called party on 127.0.0.1, running one call of a scenario
// file; its messages land in a trace file.
class SippPeer {
 public:
  // extra: further sipp arguments, e.g. {"-key", "name", "value"}.
  SippPeer(const std::string& scenarioFile, bool tcp, const std::vector<std::string>& extra = {})
      : tcp_(tcp),
        port_(static_cast<uint16_t>(tcp ? testsupport::FreeLoopbackPort() : testsupport::FreeLoopbackUdpPort())) {
    std::vector<std::string> argv{"sipp", "-sf", scenarioFile, "-i", "127.0.0.1", "-p",
                                  std::to_string(port_), "-t", tcp ? "t1" : "u1", "-m", "1", "-nostdin",
                                  "-trace_msg", "-message_file", dir_.File("messages.log"), "-timeout", "50s",
                                  "-timeout_error"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Tied: a sipp left behind by a test program that died would hold its
    // port and wait out its own time-out.
    const pid_t pid = SpawnTied(argv, CurrentEnvironment(), SpawnFds{}, SIGKILL);
    pid_ = pid > 0 ? pid : -1;
    // Bound (UDP) or listening (TCP) on 127.0.0.1, as the kernel lists it.
    ready_ = Eventually([this] { return Listening(); });
  }
  ~SippPeer() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return pid_ > 0 && ready_; }
  uint16_t port() const { return port_; }
  // For a test that freezes it (SIGSTOP) to play a peer gone silent.
  pid_t pid() const { return pid_; }
  std::string Target(const std::string& user = "room") const {
    return "sip:" + user + "@127.0.0.1:" + std::to_string(port_) + (tcp_ ? ";transport=tcp" : "");
  }
  // sipp's exit status: 0 when the scenario ran through with every check.
  int Wait() {
    int status = -1;
    const pid_t pid = pid_;
    if (!testsupport::FinishesInTime([pid, &status] {
          int raw = 0;
          if (waitpid(pid, &raw, 0) == pid && WIFEXITED(raw)) status = WEXITSTATUS(raw);
        })) {
      return -1;
    }
    exited_ = true;
    return status;
  }
  std::string Messages() const { return testsupport::ReadFile(dir_.File("messages.log")); }
  // The body of the first INVITE sipp received.
  std::string FirstInviteBody() const {
    const std::string all = Messages();
    const size_t invite = all.find("INVITE sip:");
    if (invite == std::string::npos) return {};
    const size_t body = all.find("\r\n\r\n", invite);
    const size_t end = all.find("\n\n", body + 4);
    // The trace ends each message with an empty line.
    return body == std::string::npos ? "" : all.substr(body + 4, end == std::string::npos ? end : end + 1 - body - 4);
  }

 private:
  bool Listening() const {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port_);
    std::istringstream table(testsupport::ReadFile(tcp_ ? "/proc/net/tcp" : "/proc/net/udp"));
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, address, remote, state;
      fields >> slot >> address >> remote >> state;
      // TCP's listening state is 0A; a bound UDP socket shows 07.
      if (address == local && state == (tcp_ ? "0A" : "07")) return true;
    }
    return false;
  }

  testsupport::TempDir dir_;
  bool tcp_;
  uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
  bool exited_ = false;
};

}  // namespace testsupport
