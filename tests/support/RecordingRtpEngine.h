#pragma once
// The media engine double: records its calls in the shared MediaCallLog,
// makes RecordingRtpSessions, lists the scripted devices and counts itself as
// a live media engine with the manager, as the real one does.
// Install() makes VoipEngineRtp::CreateInstance build it.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/MediaCallLog.h"
#include "support/RecordingRtpSession.h"
#include "voip/VoipEngineMgr.h"
#include "voip/VoipEngineRtp.h"

namespace testsupport {

class RecordingRtpEngine : public norv::impl::VoipEngineRtp {
 public:
  explicit RecordingRtpEngine(std::shared_ptr<MediaCallLog> log) : log_(std::move(log)) {
    norv::impl::VoipEngineMgr& manager = norv::impl::VoipEngineMgr::Instance();
    manager.IncObject(manager.num_rtp_);
  }
  ~RecordingRtpEngine() override {
    norv::impl::VoipEngineMgr& manager = norv::impl::VoipEngineMgr::Instance();
    manager.DecObject(manager.num_rtp_);
  }

  // Makes CreateInstance build engines on this log; the engines it built go
  // to made when given. A failure scripted for "CreateInstance" is thrown
  // from the maker, before any engine is built.
  static void Install(const std::shared_ptr<MediaCallLog>& log,
                      std::shared_ptr<std::vector<std::weak_ptr<RecordingRtpEngine>>> made = nullptr) {
    norv::impl::VoipEngineRtp::SetMaker([log, made](const std::shared_ptr<norv::impl::VoipEngine>&) {
      log->Enter("engine", "CreateInstance");
      auto engine = std::make_shared<RecordingRtpEngine>(log);
      if (made) made->push_back(engine);
      return engine;
    });
  }
  static void Uninstall() { norv::impl::VoipEngineRtp::SetMaker(nullptr); }

  // The sessions made so far that still live, in creation order.
  std::vector<std::shared_ptr<RecordingRtpSession>> Sessions() const {
    std::vector<std::shared_ptr<RecordingRtpSession>> live;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& weak : sessions_) {
      if (auto session = weak.lock()) live.push_back(session);
    }
    return live;
  }

  std::shared_ptr<RtpSession> CreateSession(const std::weak_ptr<norv::impl::SipSession>& owner,
                                            const std::string& localIp, uint16_t rtpPort,
                                            uint16_t rtcpPort) override {
    log_->Enter("engine", "CreateSession",
                JoinArguments(owner.expired() ? "no owner" : "owner", localIp, rtpPort, rtcpPort));
    auto session = std::make_shared<RecordingRtpSession>(log_, localIp, rtpPort, rtcpPort);
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.push_back(session);
    return session;
  }
  void EnumRecordingDevices(DeviceList& devices) override { Enum(devices, true); }
  void EnumPlayoutDevices(DeviceList& devices) override { Enum(devices, false); }

 private:
  void Enum(DeviceList& devices, bool recording) {
    log_->Enter("engine", recording ? "EnumRecordingDevices" : "EnumPlayoutDevices");
    for (const Device& device : log_->Devices(recording)) devices.push_back(device);
  }

  const std::shared_ptr<MediaCallLog> log_;
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<RecordingRtpSession>> sessions_;
};

}  // namespace testsupport
