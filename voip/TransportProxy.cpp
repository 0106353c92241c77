/*
 * Carries a voice channel's RTP and RTCP between the engine and a pair of transport connections.
 * Connect opens the pair, FinalConnect can then name the far host, and Start queues the reads,
 * which OnRead hands to the engine and queues again; Send takes the opposite way. One mutex guards
 * the connections and state flags, and it is let go before connections, callbacks or the engine
 * are called, because those may come back into the proxy. Close ends both directions and gives the
 * engine's interface back.
 */
#include "voip/TransportProxy.h"

#include <cstring>
#include <exception>
#include <vector>

#include "log/Exception.h"
#include "log/LogMessage.h"
#include "transport/ClientTransport.h"
#include "transport/Connection.h"
#include "transport/CreateConnectionData.h"
#include "transport/GetClientTransport.h"
#include "transport/QosClass.h"
#include "transport/TransportServerConfig.h"
#include "voice_engine/VoENetwork.h"
#include "voip/VoipEngineRtp.h"

namespace norv::impl {

namespace {

namespace nt = norv::transport;

// The operation must be a string literal, as it is joined to the prefix at compile time.
#define PROXY_LOG(level, operation) \
  NORV_LOG(norv::log::level, norv::log::GENERAL) << "norv::impl::RtpImpl::TransportProxy::" operation ": "

// The proxy delivering on this thread, so that a Close from inside the
// engine's receive path does not wait for itself.
thread_local const TransportProxy* tDelivering = nullptr;

}  // namespace

// transport_ is taken from transportHold_, so the hold has to be initialised first. If the cast
// yields null, Connect reports failure instead of opening anything.
TransportProxy::TransportProxy(webrtc::VoiceEngine* engine, int channel)
    : network_(webrtc::VoENetwork::GetInterface(engine)),
      transportHold_(nt::HoldClientTransport()),
      transport_(dynamic_cast<nt::client::ClientTransport*>(transportHold_.get())),
      channel_(channel) {}

// Close releases the network interface, so the caller hands over one reference to it. The
// transport is not held here and has to outlive its use by the proxy.
TransportProxy::TransportProxy(webrtc::VoENetwork* network, int channel, nt::client::ClientTransport* transport)
    : network_(network), transport_(transport), channel_(channel) {}

TransportProxy::~TransportProxy() { Close(); }

// Opens both connections and answers through the callback once: true when the second of them
// arrives, false at the first failure. The proxy must already be owned by a shared_ptr, or
// shared_from_this throws.
void TransportProxy::Connect(const nt::TransportServerConfig& server, const std::string& finalHost,
                             std::uint16_t rtpPort, std::uint16_t rtcpPort, const std::string& callId,
                             std::function<void(bool)> callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connectCallback_ = std::move(callback);
  }
  // Without a host the far end is still unknown, and the flag stays set until FinalConnect has its
  // outcome.
  finalConnectPending_ = finalHost.empty();

  auto rtpRequest = std::make_shared<nt::client::ClientTransport::CreateConnectionData>();
  rtpRequest->serverConfig = server;
  rtpRequest->host = finalHost;
  rtpRequest->port = rtpPort;
  rtpRequest->protocol = nt::TRANSPORT_UDP;
  rtpRequest->qos = nt::QOS_VOIP_RTP;
  if (callId.empty()) {
    PROXY_LOG(TRACE1, "Connect") << "Call-id is unset";
  } else {
    PROXY_LOG(TRACE1, "Connect") << "Adding call-id metadata: " << callId;
    rtpRequest->metadata["call-id"] = callId;
  }
  // The callbacks own the proxy, so it cannot be destroyed while an open is still to be answered.
  const auto self = shared_from_this();
  rtpRequest->callback = [self](const ConnectionPtr& connection, const std::string& text) {
    self->OnConnected(true, "RTP", connection, text);
  };
  // Copied once the RTP request is complete, so that server, host, service class and call-id
  // match; the port and the callback are then replaced.
  auto rtcpRequest = std::make_shared<nt::client::ClientTransport::CreateConnectionData>(*rtpRequest);
  rtcpRequest->port = rtcpPort;
  rtcpRequest->callback = [self](const ConnectionPtr& connection, const std::string& text) {
    self->OnConnected(false, "RTCP", connection, text);
  };

  if (transport_ == nullptr) {
    // No client transport (shutting down): both opens fail.
    OnConnected(true, "RTP", nullptr, "");
    // The RTP failure has already taken the callback, so this second one finds it empty and the
    // caller hears false just once.
    OnConnected(false, "RTCP", nullptr, "");
    return;
  }
  transport_->Open(rtpRequest);
  transport_->Open(rtcpRequest);
}

void TransportProxy::OnConnected(bool rtp, const std::string& name, const ConnectionPtr& connection,
                                 const std::string&) {
  std::function<void(bool)> callback;
  bool ready = false;
  if (!connection) {
    PROXY_LOG(WARN, "OnConnected") << "Failed to establish a " << name << " connection";
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
    // Swapping empties the member, so a later result for the other connection cannot answer a
    // second time. That connection then meets failed_ and is closed.
    callback.swap(connectCallback_);
  } else {
    std::unique_lock<std::mutex> lock(mutex_);
    if (failed_ || closed_) {
      // Half a pair, or a pair nobody wants any more, is never kept; after
      // Close the open still answers, but never with true.
      callback.swap(connectCallback_);
      // Unlocked first because the mutex is not recursive and the callback may call back into the
      // proxy.
      lock.unlock();
      connection->Close();
      if (callback) callback(false);
      return;
    }
    (rtp ? rtp_ : rtcp_) = connection;
    // True for whichever connection comes second, so RTP and RTCP may arrive in either order.
    if (rtp_ && rtcp_) {
      ready = true;
      open_ = true;
      // Kept as text so that the getters still answer after Close has dropped the connections.
      rtpEndpoint_ = rtp_->GetLocalEndpoint();
      rtcpEndpoint_ = rtcp_->GetLocalEndpoint();
      callback.swap(connectCallback_);
    }
  }
  if (ready) {
    PROXY_LOG(DEBUG, "OnConnected") << "RTP/RTCP transports are ready.";
  }
  if (callback) callback(ready);
}

// Points both connections at the far host and answers once with the joint result. After Close the
// answer is false and no request goes out.
void TransportProxy::FinalConnect(const std::string& host, std::uint16_t rtpPort, std::uint16_t rtcpPort,
                                  std::function<void(bool)> callback) {
  std::function<void(bool)> failed;
  ConnectionPtr rtp, rtcp;
  bool closed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      closed = true;
      failed = std::move(callback);
    } else {
      finalConnectCallback_ = std::move(callback);
      // The local copies keep the connections alive if Close empties the members before the
      // requests below go out.
      rtp = rtp_;
      rtcp = rtcp_;
      // A missing channel counts as failed, so the answer never waits for it.
      if (!rtp) rtpFinalState_ = FCS_FAILED;
      if (!rtcp) rtcpFinalState_ = FCS_FAILED;
      // With neither connection there is no completion to give the answer, so it is given at the
      // end of this method.
      if (!rtp && !rtcp) {
        finalConnectPending_ = false;
        failed.swap(finalConnectCallback_);
      }
    }
  }
  if (closed) {
    PROXY_LOG(DEBUG, "FinalConnect") << "The show is over berfore it even began.";
    if (failed) failed(false);
    return;
  }
  // The requests go out without the lock, so a completion may run at once.
  const auto self = shared_from_this();
  if (rtp) {
    rtp->Connect(host, rtpPort, [self](bool success) { self->OnFinalConnectResult(true, success); });
  } else {
    PROXY_LOG(WARN, "FinalConnect") << "No rtp_. The show is probably over";
  }
  // RTCP port 0 means the port after RTP's: 4000 gives 4001.
  const std::uint16_t finalRtcpPort = rtcpPort != 0 ? rtcpPort : static_cast<std::uint16_t>(rtpPort + 1);
  if (rtcp) {
    rtcp->Connect(host, finalRtcpPort, [self](bool success) { self->OnFinalConnectResult(false, success); });
  } else {
    PROXY_LOG(WARN, "FinalConnect") << "No rtcp_. The show is probably over";
  }
  if (failed) failed(false);
}

void TransportProxy::OnFinalConnectResult(bool rtp, bool success) {
  std::function<void(bool)> callback;
  bool connected = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    (rtp ? rtpFinalState_ : rtcpFinalState_) = success ? FCS_CONNECTED : FCS_FAILED;
    // The first result returns here while the other is unknown. If RTCP was missing, its state is
    // already failed, so RTP's result alone ends the wait, with false.
    if (rtpFinalState_ == FCS_UNKNOWN || rtcpFinalState_ == FCS_UNKNOWN) return;
    finalConnectPending_ = false;
    connected = rtpFinalState_ == FCS_CONNECTED && rtcpFinalState_ == FCS_CONNECTED;
    callback.swap(finalConnectCallback_);
  }
  // Outside the lock: the session starts the flow from here and the engine
  // may send at once.
  if (callback) callback(connected);
}

// Needs an open pair, or it throws. Each buffer then has its own read under way; call it once per
// pair, since a second call would queue the same buffers again.
void TransportProxy::Start() {
  ConnectionPtr rtp, rtcp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_ && rtp_ && rtcp_ && !failed_ && network_ != nullptr) {
      rtp = rtp_;
      rtcp = rtcp_;
    }
  }
  // Both copies are taken together, so testing one of them covers the pair.
  if (!rtp) NORV_THROW(norv::impl::VoipEngineRtp, "Cannot start RTP/RTCP flow. Some conditions are not met!");
  PROXY_LOG(DEBUG, "Start") << "I will queue up " << kRtpBuffers << " RTP buffers and " << kRtcpBuffers
                            << " RTPC buffers.";
  for (auto& buffer : rtpBuffers_) Read(rtp, true, nt::Buffer(buffer.data(), buffer.size()));
  for (auto& buffer : rtcpBuffers_) Read(rtcp, false, nt::Buffer(buffer.data(), buffer.size()));
}

// The completion owns the proxy, and with it the memory being filled, as well as the connection.
// If Read throws, this buffer drops out of the cycle and the others go on.
void TransportProxy::Read(const ConnectionPtr& connection, bool rtp, const nt::Buffer& buffer) {
  const auto self = shared_from_this();
  try {
    connection->Read(buffer, [self, connection, rtp](const nt::Buffer& filled, unsigned int count,
                                                     nt::IoStatus status) {
      self->OnRead(connection, rtp, filled, count, status);
    });
  } catch (const std::exception& e) {
    PROXY_LOG(TRACE1, "OnRead") << "Cannot receive. Caught exception: " << e.what();
  }
}

void TransportProxy::OnRead(const ConnectionPtr& connection, bool rtp, const nt::Buffer& buffer,
                            unsigned int count, nt::IoStatus status) {
  bool open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open = open_;
  }
  // Returning without a new Read is how the cycle stops: after Close each pending buffer ends
  // here.
  if (!open || !connection->IsOpen()) {
    PROXY_LOG(DEBUG, "OnRead") << "Not open.";
    return;
  }
  if (status != nt::IO_OK) {
    PROXY_LOG(TRACE1, "OnRead") << "IO Error " << static_cast<int>(status);
    return;
  }
  webrtc::VoENetwork* network = nullptr;
  {
    // Counted so that Close cannot release the interface under the delivery.
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested again because Close may have run since the first look; from the increment on, Close
    // waits for this delivery.
    if (!open_ || network_ == nullptr || buffer.size() == 0) return;
    network = network_;
    ++delivering_;
  }
  PROXY_LOG(TRACE3, "OnRead") << "Passing " << count << " incoming bytes to WebRTC" << " on channel " << channel_.load()
                              << " from " << *connection;
  // The previous value is restored afterwards, so a delivery nested inside another proxy's on the
  // same thread does not erase that one's mark.
  const TransportProxy* outer = tDelivering;
  tDelivering = this;
  if (rtp)
    network->ReceivedRTPPacket(channel_.load(), buffer.data(), count);
  else
    network->ReceivedRTCPPacket(channel_.load(), buffer.data(), count);
  tDelivering = outer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Changed under the mutex that Close waits with, so its check of the count cannot miss the
    // wake-up.
    --delivering_;
  }
  delivered_.notify_all();
  // Queued again only now that the engine has returned, because the next read overwrites the same
  // bytes.
  Read(connection, rtp, buffer);
}

int TransportProxy::SendPacket(int, const void* data, size_t length) { return Send(true, data, length); }

int TransportProxy::SendRTCPPacket(int, const void* data, size_t length) { return Send(false, data, length); }

int TransportProxy::Send(bool rtp, const void* data, size_t length) {
  ConnectionPtr connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The connection stays empty both before the pair is ready and after Close, so either case
    // returns -1.
    if (open_) connection = rtp ? rtp_ : rtcp_;
  }
  if (!connection) {
    PROXY_LOG(TRACE1, "Send") << "Not open. Cannot send";
    return -1;
  }
  try {
    // The engine's packet lives only during this call; the write runs later.
    std::shared_ptr<char> copy(new char[length == 0 ? 1 : length], std::default_delete<char[]>());
    if (length > 0) std::memcpy(copy.get(), data, length);
    std::vector<nt::ConstBuffer::value_type> pieces{boost::asio::const_buffer(copy.get(), length)};
    // The write shares ownership of the copy, which keeps the bytes until the buffer is dropped.
    // No completion is passed, so a later write error is not reported here.
    connection->Write(nt::ConstBuffer(std::move(pieces), std::shared_ptr<const void>(copy, copy.get())), nullptr);
  } catch (const std::exception& e) {
    PROXY_LOG(TRACE1, "Send") << "Cannot send. Caught exception: " << e.what();
    return -1;
  }
  // Says that the packet was handed over, not that it has been sent.
  return static_cast<int>(length);
}

// Metadata goes out on the RTP connection alone, and a failure is logged without reaching the
// caller.
void TransportProxy::SendMetadataToServer(const std::map<std::string, std::string>& metadata) {
  ConnectionPtr rtp;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rtp = rtp_;
  }
  if (!rtp || transport_ == nullptr) {
    PROXY_LOG(WARN, "SendMetadataToServer") << "No rtp_: Cannot send metadata to the Transport Server!";
    return;
  }
  PROXY_LOG(DEBUG, "SendMetadataToServer") << "Sending metadata to the Transport Server.";
  try {
    transport_->GetStatus(rtp, metadata, nullptr);
  } catch (const std::exception&) {
    PROXY_LOG(WARN, "SendMetadataToServer") << "Failed to send metadata to MUX server!";
  }
}

// Later calls return early, so the interface is released once. From another thread it blocks until
// running deliveries have left the engine.
void TransportProxy::Close() {
  ConnectionPtr rtp, rtcp;
  webrtc::VoENetwork* network = nullptr;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Cleared before the wait, so that no new delivery can start and keep the count above zero.
    open_ = false;
    if (closed_) {
      lock.unlock();
      PROXY_LOG(TRACE1, "Close") << "Already closed";
      return;
    }
    closed_ = true;
    rtp.swap(rtp_);
    rtcp.swap(rtcp_);
    // No delivery may still be inside the interface when it is released.
    if (tDelivering != this) delivered_.wait(lock, [this] { return delivering_ == 0; });
    // Taken after the wait, during which the mutex is free and deliveries can finish.
    network = network_;
    network_ = nullptr;
  }
  if (rtp) rtp->Close();
  if (rtcp) rtcp->Close();
  if (network != nullptr) network->Release();
}

bool TransportProxy::IsOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

std::string TransportProxy::GetRtpEndpoint() {
  std::lock_guard<std::mutex> lock(mutex_);
  return rtpEndpoint_;
}

std::string TransportProxy::GetRtcpEndpoint() {
  std::lock_guard<std::mutex> lock(mutex_);
  return rtcpEndpoint_;
}

}  // namespace norv::impl
