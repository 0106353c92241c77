#pragma once
// A network sub-API that keeps what reaches it, in order (also its
// release), for the adapters that deliver into it; registration answers as
// the engine does (0, or -1 when told to refuse). The transport it was given stays reachable so a test
// can send through it as the engine would.

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/HangLimit.h"
#include "voice_engine/Transport.h"
#include "voice_engine/VoENetwork.h"

namespace testsupport {

class RecordingNetwork : public webrtc::VoENetwork {
 public:
  struct Packet {
    bool rtcp;
    int channel;
    std::string bytes;
  };

  int Release() override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("release");
    return --references_;
  }
  int RegisterExternalTransport(int channel, webrtc::Transport& transport) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("register " + std::to_string(channel));
    if (refuse_) return -1;
    transport_ = &transport;
    return 0;
  }
  int DeRegisterExternalTransport(int channel) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("deregister " + std::to_string(channel));
    if (onDeregister_) onDeregister_(*transport_);
    transport_ = nullptr;
    return 0;
  }
  int ReceivedRTPPacket(int channel, const void* data, size_t length) override {
    return Keep(false, channel, data, length);
  }
  int ReceivedRTCPPacket(int channel, const void* data, size_t length) override {
    return Keep(true, channel, data, length);
  }
  int RegisterDeadOrAliveObserver(int, webrtc::VoEConnectionObserver&) override { return 0; }
  int DeRegisterDeadOrAliveObserver(int) override { return 0; }
  int SetPeriodicDeadOrAliveStatus(int, bool, int) override { return 0; }

  void Refuse(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_ = refuse;
  }
  // Runs inside DeRegisterExternalTransport with the registered transport.
  void OnDeregister(std::function<void(webrtc::Transport&)> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    onDeregister_ = std::move(action);
  }
  // Runs at the start of each delivery, on the delivering thread.
  void OnReceive(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    onReceive_ = std::move(action);
  }
  webrtc::Transport* transport() {
    std::lock_guard<std::mutex> lock(mutex_);
    return transport_;
  }
  std::vector<Packet> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  int references() {
    std::lock_guard<std::mutex> lock(mutex_);
    return references_;
  }
  bool WaitPackets(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testsupport::kHangLimit, [&] { return packets_.size() >= count; });
  }

 private:
  int Keep(bool rtcp, int channel, const void* data, size_t length) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = onReceive_;
    }
    if (hook) hook();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      packets_.push_back({rtcp, channel, std::string(static_cast<const char*>(data), length)});
      events_.push_back(rtcp ? "rtcp" : "rtp");
      if (onReceive_) events_.push_back("delivered");
    }
    changed_.notify_all();
    return 0;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int references_ = 1;
  bool refuse_ = false;
  webrtc::Transport* transport_ = nullptr;
  std::function<void(webrtc::Transport&)> onDeregister_;
  std::function<void()> onReceive_;
  std::vector<Packet> packets_;
  std::vector<std::string> events_;
};

}  // namespace testsupport
