#pragma once
// A whole server connection handed to one requester instead of a MUX
// channel: the requester reads and writes the server's byte stream itself.
// Writes are queued and go to the wrapped connection one at a time, in the
// order of the Write calls; everything else is passed straight on, so
// GetType reports the kind of the wrapped connection and read completions
// come from it unchanged.
//
// Threads: any thread may call it; Write, Read, ReadExactely, Connect and
// Close are handed to the pipeline (run at once when called on it), and the
// write queue is touched only there. Completions run on the pipeline. A
// write callback that throws is logged and the queue goes on. Always held
// by a std::shared_ptr; a write in flight keeps it alive.
//
// The anchor is whatever must live as long as the connection is in use (its
// direct destination, which owns the server connection's record). It is let
// go, on the pipeline, when the connection is closed or destroyed.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "transport/StreamConnection.h"

namespace norv::transport::impl {

class DirectConnectionImpl : public NorvTransport::StreamConnection,
                             public std::enable_shared_from_this<DirectConnectionImpl> {
 public:
  DirectConnectionImpl(std::shared_ptr<NorvTransport::StreamConnection> connection,
                       std::weak_ptr<NorvTransport::Pipeline> pipeline, std::shared_ptr<void> anchor = nullptr);
  // Writes still queued are dropped without their callbacks. Does not close
  // the wrapped connection itself.
  ~DirectConnectionImpl() override;
  DirectConnectionImpl(const DirectConnectionImpl&) = delete;
  DirectConnectionImpl& operator=(const DirectConnectionImpl&) = delete;

  // Closes the wrapped connection; a second call does nothing.
  void Close() override;
  void Write(const ConstBuffer& buffer, const WriteCallback& callback) override;
  void Read(const Buffer& buffer, const ReadCallback& callback) override;
  void ReadExactely(const Buffer& buffer, const ReadCallback& callback) override;
  std::string GetLocalEndpoint() override { return connection_->GetLocalEndpoint(); }
  std::string GetRemoteEndpoint() override { return connection_->GetRemoteEndpoint(); }
  TransportType GetType() override { return connection_->GetType(); }
  std::string GetName() override { return connection_->GetName(); }
  std::string ToString() override { return connection_->ToString(); }
  QosClass GetQos() override { return connection_->GetQos(); }
  bool IsOpen() override { return connection_->IsOpen(); }
  void Connect(const std::string& host, unsigned short port, const ConnectCallback& callback) override;
  bool IsClearToSend() override { return connection_->IsClearToSend(); }
  void SetClearToSend(bool clear) override { connection_->SetClearToSend(clear); }

  // Writes not yet completed, the one in flight included; on the pipeline.
  std::size_t QueuedWrites() const { return write_queue_.size(); }

 private:
  struct QueuedBuffer {
    ConstBuffer buffer;
    WriteCallback callback;
  };

  // Runs f on the pipeline with its exceptions logged as function's; false
  // when there is no pipeline any more.
  bool OnPipeline(const char* function, std::function<void()> f);
  // Without a pipeline: the read fails at once, on the calling thread.
  static void FailRead(const char* function, const Buffer& buffer, const ReadCallback& callback);
  void _Write(const ConstBuffer& buffer, const WriteCallback& callback);
  void _StartFront();
  void OnWritten(const ConstBuffer& buffer, IoStatus status);
  void _Close();
  void ReleaseAnchor();

  const std::shared_ptr<NorvTransport::StreamConnection> connection_;
  const std::weak_ptr<NorvTransport::Pipeline> pipeline_;
  std::deque<std::shared_ptr<QueuedBuffer>> write_queue_;  // pipeline only
  std::atomic<bool> closed_{false};
  std::mutex anchorMutex_;  // guards anchor_
  std::shared_ptr<void> anchor_;
};

}  // namespace norv::transport::impl
