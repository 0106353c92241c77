#pragma once
// One channel of a MUX handed to its user as a connection: each Write becomes
// one segment (the 4-byte header in front of the caller's pieces, nothing
// copied), reads complete with one segment each, and the engine queues and
// runs both on the destination's pipeline.
//
// Threads: Write, Read, Connect, Close and the accessors may be called from
// any thread; completions run on the pipeline. Always held by a
// std::shared_ptr; pending operations keep it alive. The engine is reached
// through a weak reference: work for an engine that is gone is dropped.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "transport/IoStatus.h"
#include "transport/MuxConnection.h"

namespace norv::transport::impl {

class NorvTransportImpl;

class MuxConnectionImpl : public NorvTransport::MuxConnection, public std::enable_shared_from_this<MuxConnectionImpl> {
 public:
  // transport must be a NorvTransportImpl held by a std::shared_ptr.
  MuxConnectionImpl(NorvTransport* transport, std::shared_ptr<NorvTransport::MuxControl> control,
                    unsigned short channel, std::function<void(IoStatus)> readObserver, std::string localEndpoint,
                    std::string remoteEndpoint, QosClass qos);
  // Tells the engine about a channel still open; never throws.
  ~MuxConnectionImpl() override;

  void Close() override;
  // Data of 1 to 65535 bytes is one segment. Larger data fails with IO_ERROR
  // and empty data completes with IO_OK, both without reaching the server.
  void Write(const ConstBuffer& buffer, const WriteCallback& callback) override;
  void Read(const Buffer& buffer, const ReadCallback& callback) override;
  std::string GetLocalEndpoint() override;
  std::string GetRemoteEndpoint() override;
  TransportType GetType() override { return TRANSPORT_MUX; }
  std::string GetName() override { return "MUX"; }
  // "MUX[<channel>]-->" + the destination's text
  std::string ToString() override;
  QosClass GetQos() override { return qos_; }
  bool IsOpen() override { return open_.load(); }
  // Re-opens the channel towards host and port; the callback runs on the
  // pipeline.
  void Connect(const std::string& host, unsigned short port, const ConnectCallback& callback) override;
  bool IsClearToSend() override { return true; }
  // Throws ExceptionBase<MuxConnectionImpl>.
  void SetClearToSend(bool clear) override;
  // Throws ExceptionBase<MuxConnectionImpl>; the callback is never called.
  void ReadExactely(const Buffer& buffer, const ReadCallback& callback) override;
  unsigned short GetChannelId() override { return channel_; }
  std::shared_ptr<NorvTransport::MuxControl> GetMuxControl() override { return control_; }

  // After a re-open.
  void SetLocalEndpoint(const std::string& endpoint);
  void SetRemoteEndpoint(const std::string& endpoint);

 private:
  void OnWritten(const WriteCallback& callback, const ConstBuffer& written, IoStatus status);
  void OnRead(const ReadCallback& callback, const Buffer& buffer, unsigned int count, IoStatus status);
  void OnConnected(const ConnectCallback& callback, bool ok);
  // Completes a write that never reaches the engine, on the pipeline.
  void CompleteLocally(const WriteCallback& callback, const ConstBuffer& buffer, IoStatus status);
  // Runs a completion that no engine will deliver: posted to the pipeline,
  // or here when there is none any more. Every operation calls back once.
  void CompleteHere(const char* operation, std::function<void()> completion);

  std::string local_endpoint_;
  std::string remote_endpoint_;
  mutable std::mutex endpoint_lock_;
  std::weak_ptr<NorvTransportImpl> engine_;
  std::shared_ptr<NorvTransport::MuxControl> control_;
  unsigned short channel_;
  std::atomic<bool> open_{true};
  QosClass qos_;
  std::function<void(IoStatus)> read_observer_;
};

}  // namespace norv::transport::impl
