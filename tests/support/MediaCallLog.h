#pragma once
// What the recording media double was asked, in order, and what it is told
// to answer. Shared by the double's engine and all its sessions; any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "log/Exception.h"
#include "support/HangLimit.h"
#include "voip/SsVoip.h"
#include "voip/VoipEngineRtp.h"

namespace testsupport {

class MediaCallLog {
 public:
  // How a scripted failure is thrown.
  enum class Failure {
    // norv::ExceptionBase<VoipEngineRtp::RtpSession>
    Session,
    // norv::ExceptionBase<AudioDeviceModuleError>
    AudioDevice,
    // norv::ExceptionBase<VoipEngineRtp>
    Engine,
  };

  // Every call as "who.Operation(arguments)", who being "engine" or "s<n>"
  // (sessions numbered from 1 in creation order).
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The calls of one object only, without the "who." prefix.
  std::vector<std::string> CallsOf(const std::string& who) const {
    std::vector<std::string> out;
    for (const std::string& call : Calls()) {
      if (call.compare(0, who.size() + 1, who + ".") == 0) out.push_back(call.substr(who.size() + 1));
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // Waits until a call equal to entry was recorded; false after the limit.
  bool WaitFor(const std::string& entry, std::chrono::milliseconds limit = kHangLimit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const std::string& call : calls_) {
        if (call == entry) return true;
      }
      return false;
    });
  }

  // The operation (by name, e.g. "StartSend" or "EnumRecordingDevices")
  // throws: the next times calls, or always with -1. text defaults to the
  // operation's name.
  void Fail(const std::string& operation, Failure failure, int times = -1, std::string text = "") {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[operation] = {failure, times, text.empty() ? operation : std::move(text)};
  }
  // At the operation's next call, on the caller's thread, once that call
  // is recorded: for steps that must fall between two of the caller's.
  void Once(const std::string& operation, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    once_[operation] = std::move(action);
  }
  void StopFailing(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.erase(operation);
  }

  // The codecs every session lists, in the voice engine's order.
  void SetCodecs(std::vector<norv::impl::VoipEngineRtp::Codec> codecs) {
    std::lock_guard<std::mutex> lock(mutex_);
    codecs_ = std::move(codecs);
  }
  std::vector<norv::impl::VoipEngineRtp::Codec> Codecs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return codecs_;
  }
  void SetDevices(norv::impl::VoipEngineRtp::DeviceList recording,
                  norv::impl::VoipEngineRtp::DeviceList playout) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = std::move(recording);
    playout_ = std::move(playout);
  }
  norv::impl::VoipEngineRtp::DeviceList Devices(bool recording) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recording ? recording_ : playout_;
  }
  // The relay endpoints a session reports once its MUX path opened.
  void SetRelay(std::string ip, int rtpPort, int rtcpPort) {
    std::lock_guard<std::mutex> lock(mutex_);
    relay_ = {std::move(ip), rtpPort, rtcpPort};
  }
  struct Relay {
    std::string ip = "10.0.0.1";
    int rtpPort = 40000;
    int rtcpPort = 40001;
  };
  Relay GetRelay() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return relay_;
  }
  // Speaker and microphone levels GetAudioLevels reports.
  void SetLevels(int speaker, int mic) {
    std::lock_guard<std::mutex> lock(mutex_);
    levels_ = {speaker, mic};
  }
  std::pair<int, int> Levels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return levels_;
  }
  // The engine whose quality observer the sessions' notifications reach.
  void SetNotified(const std::shared_ptr<norv::SsVoip>& engine) {
    std::lock_guard<std::mutex> lock(mutex_);
    notified_ = engine;
  }
  std::shared_ptr<norv::SsVoip::CallQualityObserver> Observer() const {
    std::shared_ptr<norv::SsVoip> engine;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      engine = notified_.lock();
    }
    return engine ? engine->GetCallQualityObserver() : nullptr;
  }

  // Records the call, then throws when a failure is scripted for it.
  void Enter(const std::string& who, const std::string& operation, const std::string& arguments = "") {
    std::string failWith;
    Failure failure = Failure::Session;
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(who + "." + operation + "(" + arguments + ")");
      const auto once = once_.find(operation);
      if (once != once_.end()) {
        action = std::move(once->second);
        once_.erase(once);
      }
      const auto scripted = failures_.find(operation);
      if (scripted != failures_.end()) {
        failure = scripted->second.failure;
        failWith = scripted->second.text;
        if (scripted->second.times > 0 && --scripted->second.times == 0) failures_.erase(scripted);
      }
    }
    changed_.notify_all();
    if (action) action();
    if (failWith.empty()) return;
    switch (failure) {
      case Failure::Session:
        NORV_THROW(norv::impl::VoipEngineRtp::RtpSession, failWith);
      case Failure::AudioDevice:
        NORV_THROW(norv::impl::AudioDeviceModuleError, failWith);
      case Failure::Engine:
        NORV_THROW(norv::impl::VoipEngineRtp, failWith);
    }
  }

  int NextSessionNumber() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++sessions_;
  }

 private:
  struct Scripted {
    Failure failure;
    int times;
    std::string text;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::map<std::string, Scripted> failures_;
  std::map<std::string, std::function<void()>> once_;
  std::vector<norv::impl::VoipEngineRtp::Codec> codecs_ = {{0, 0, "PCMU", 8000, 1},
                                                           {1, 8, "PCMA", 8000, 1},
                                                           {2, 9, "G722", 16000, 1},
                                                           {3, 101, "telephone-event", 8000, 1}};
  norv::impl::VoipEngineRtp::DeviceList recording_;
  norv::impl::VoipEngineRtp::DeviceList playout_;
  Relay relay_;
  std::pair<int, int> levels_{0, 0};
  std::weak_ptr<norv::SsVoip> notified_;
  int sessions_ = 0;
};

// "a, b, c" from the stream forms of the values.
template <typename... Args>
std::string JoinArguments(const Args&... args) {
  std::ostringstream out;
  const char* separator = "";
  ((out << separator << args, separator = ", "), ...);
  return out.str();
}

}  // namespace testsupport
