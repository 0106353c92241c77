#pragma once
// A voice-engine channel's external transport over two UDP channels (RTP and
// RTCP) of the multiplexed client transport, tagged with the call's Call-ID.
// Connect opens both; FinalConnect later points them at the far end's media
// address; Start runs 64 + 6 receive loops over buffers held inside the
// object, each delivering one segment at a time into the engine.
//
// Always held by std::shared_ptr: every handler given to the transport keeps
// the proxy alive until it has run, so the 4.5 MB of buffers go with the last
// handler. Threads: the session's threads call Connect, FinalConnect,
// SendMetadataToServer and Close; the engine's send threads call SendPacket
// and SendRTCPPacket; the transport's worker runs the completions. Neither
// callback runs under the proxy's lock, so either may call back in. Each
// callback is called exactly once, also when the proxy is closed first.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "transport/IoStatus.h"
#include "transport/NorvTransport.h"
#include "voice_engine/Transport.h"

namespace webrtc {
class VoENetwork;
class VoiceEngine;
}  // namespace webrtc

namespace norv::transport {
class TransportServerConfig;
namespace client {
class ClientTransport;
}
}  // namespace norv::transport

namespace norv::impl {

class TransportProxy : public webrtc::Transport, public std::enable_shared_from_this<TransportProxy> {
 public:
  enum FinalConnectState { FCS_UNKNOWN = 0, FCS_CONNECTED = 1, FCS_FAILED = 2 };
  static constexpr std::size_t kRtpBuffers = 64;
  static constexpr std::size_t kRtcpBuffers = 6;
  static constexpr std::size_t kBufferSize = 65536;

  // Takes the engine's network interface and the process-wide client
  // transport (kept alive while the proxy lives).
  TransportProxy(webrtc::VoiceEngine* engine, int channel);
  // network is a counted reference that Close releases; transport must
  // outlive the proxy.
  TransportProxy(webrtc::VoENetwork* network, int channel, norv::transport::client::ClientTransport* transport);
  ~TransportProxy() override;
  TransportProxy(const TransportProxy&) = delete;
  TransportProxy& operator=(const TransportProxy&) = delete;

  // Opens the two channels towards finalHost (empty: not yet known, then
  // finalConnectPending_ is set). callback(true) once both are open,
  // callback(false) at the first failure.
  void Connect(const norv::transport::TransportServerConfig& server, const std::string& finalHost,
               std::uint16_t rtpPort, std::uint16_t rtcpPort, const std::string& callId,
               std::function<void(bool)> callback);
  // Re-points both channels at host (rtcpPort 0: rtpPort + 1); callback(true)
  // once both succeeded, false when either failed, a channel is missing or
  // the proxy is closed.
  void FinalConnect(const std::string& host, std::uint16_t rtpPort, std::uint16_t rtcpPort,
                    std::function<void(bool)> callback);
  // Throws norv::ExceptionBase<norv::impl::VoipEngine::Rtp> unless open.
  void Start();
  int SendPacket(int channel, const void* data, size_t length) override;
  int SendRTCPPacket(int channel, const void* data, size_t length) override;
  void SendMetadataToServer(const std::map<std::string, std::string>& metadata);
  // The channel received packets go to, after the session rebuilt its own.
  void SetChannel(int channel) { channel_ = channel; }
  // Returns once no packet is being delivered into the engine (unless called
  // from inside such a delivery); the engine interface is released.
  void Close();
  bool IsOpen();
  std::string GetRtpEndpoint();
  std::string GetRtcpEndpoint();

  std::atomic<bool> finalConnectPending_{false};

 private:
  using ConnectionPtr = std::shared_ptr<norv::transport::NorvTransport::Connection>;
  using Buffer = std::array<char, kBufferSize>;

  void OnConnected(bool rtp, const std::string& name, const ConnectionPtr& connection, const std::string& text);
  void OnFinalConnectResult(bool rtp, bool success);
  void OnRead(const ConnectionPtr& connection, bool rtp, const norv::transport::Buffer& buffer, unsigned int count,
              norv::transport::IoStatus status);
  void Read(const ConnectionPtr& connection, bool rtp, const norv::transport::Buffer& buffer);
  int Send(bool rtp, const void* data, size_t length);

  webrtc::VoENetwork* network_ = nullptr;
  ConnectionPtr rtp_;
  ConnectionPtr rtcp_;
  std::shared_ptr<norv::transport::NorvTransport> transportHold_;
  norv::transport::client::ClientTransport* transport_ = nullptr;
  bool failed_ = false;
  bool open_ = false;
  std::array<Buffer, kRtpBuffers> rtpBuffers_;
  std::array<Buffer, kRtcpBuffers> rtcpBuffers_;
  std::function<void(bool)> connectCallback_;
  std::mutex mutex_;
  std::string rtpEndpoint_;
  std::string rtcpEndpoint_;
  FinalConnectState rtpFinalState_ = FCS_UNKNOWN;
  FinalConnectState rtcpFinalState_ = FCS_UNKNOWN;
  std::function<void(bool)> finalConnectCallback_;
  std::atomic<int> channel_;
  bool closed_ = false;
  // Deliveries into network_ now running; Close waits for none.
  int delivering_ = 0;
  std::condition_variable delivered_;
};

}  // namespace norv::impl
