#pragma once
// A private PulseAudio server for a test: a null sink ("norv_speaker"), a
// pipe source ("norv_microphone") fed through fifo(), and the native
// protocol on a socket of its own folder, without authentication. While
// the object lives, this process's PULSE_SERVER, PULSE_RUNTIME_PATH, HOME
// and XDG_CONFIG_HOME point at that folder, so the client library and the
// tools (pactl, parec) reach it alone. Started ready (it tells so through
// the service manager's notify socket, which we play). Runs as root too,
// where the server only warns. Used from one thread.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace testsupport {

class PulseAudioServer {
 public:
  static constexpr const char* kSink = "norv_speaker";
  static constexpr const char* kSinkDescription = "Test speaker";
  static constexpr const char* kSource = "norv_microphone";
  static constexpr const char* kSourceDescription = "Test microphone";
  static constexpr int kRate = 48000;  // the pipe source: mono, s16le

  PulseAudioServer();
  ~PulseAudioServer();
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  // Whether the server started and said it is ready; otherwise log() tells why.
  bool ok() const { return ready_; }
  std::string log() const;
  // Raw samples written here come out of the source at its pace.
  std::string fifo() const { return dir_.File("microphone.fifo"); }
  // Ends the server at once, as a crash would.
  void Kill() { server_->Kill(); }
  // Kills the server and starts a fresh one on the same socket with the same
  // devices, as a restart of the user's sound server does; false when the new
  // one did not say it is ready (log() then tells why).
  bool Restart();
  // pactl's exit status with these arguments, against this server.
  int Pactl(const std::vector<std::string>& args) const;
  // pactl's report of a device's volume ("sink" or "source"), "NN%" of its
  // first channel; empty when pactl gave none.
  std::string VolumePercent(const std::string& kind, const std::string& device) const;

 private:
  // Starts the server on the script; ready_ tells whether it came up.
  void Start();

  TempDir dir_;
  std::string script_;
  std::vector<std::pair<std::string, std::unique_ptr<std::string>>> savedEnvironment_;
  std::unique_ptr<ChildProcess> server_;
  bool ready_ = false;
};

}  // namespace testsupport
