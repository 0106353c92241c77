#pragma once
// A client transport and its connections whose completions the test runs by
// hand, in any order, on its own thread: opens, reopens and reads wait until
// the test completes them; writes keep the buffer they were given (so a
// buffer that does not own its bytes shows the caller's later changes);
// reads and writes can be made to throw.
// A connection lets go of its reads as the real MUX channel does: its close
// completes every outstanding read with an empty buffer, 0 bytes and
// IO_CLOSED, a read issued after it completes with IO_ERROR, and a failed
// read takes the whole channel down with it. The real channel runs those
// completions on its worker, inside the call when the worker made it; here
// they run inside that call (outside the double's lock), or, once
// HoldCloseCompletions was called, when the test runs CompleteClose. An open
// or a reopen still completes only when the test says, as the real one waits
// for the server's reply.

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/ClientTransport.h"
#include "transport/Connection.h"
#include "transport/CreateConnectionData.h"
#include "transport/LocalhostPipeDefinition.h"
#include "transport/ProbeParameters.h"

namespace voiptest {

namespace nt = norv::transport;

class ManualConnection : public nt::NorvTransport::Connection {
 public:
  struct Reopen {
    std::string host;
    unsigned short port;
    nt::ConnectCallback callback;
  };

  explicit ManualConnection(std::string endpoint) : endpoint_(std::move(endpoint)) {}

  void Close() override {
    std::deque<Pending> reads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++closes_;
      if (!open_) return;
      open_ = false;
      if (holdCloses_) {
        Drop(reads_, nt::IO_CLOSED, closing_);
        return;
      }
      Drop(reads_, nt::IO_CLOSED, reads);
    }
    Complete(reads);
  }
  void Write(const nt::ConstBuffer& buffer, const nt::WriteCallback&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refuseWrites_) throw std::runtime_error("write refused");
    writes_.push_back(buffer);
  }
  void Read(const nt::Buffer& buffer, const nt::ReadCallback& callback) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (refuseReads_) throw std::runtime_error("read refused");
      if (open_) {
        reads_.push_back({buffer, callback});
        return;
      }
      if (holdCloses_) {
        closing_.push_back({buffer, callback, nt::IO_ERROR});
        return;
      }
    }
    callback(buffer, 0, nt::IO_ERROR);
  }
  std::string GetLocalEndpoint() override { return endpoint_; }
  std::string GetRemoteEndpoint() override { return ""; }
  nt::TransportType GetType() override { return nt::TRANSPORT_MUX; }
  std::string GetName() override { return "MANUAL"; }
  std::string ToString() override { return "MANUAL " + endpoint_; }
  nt::QosClass GetQos() override { return nt::QOS_VOIP_RTP; }
  bool IsOpen() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }
  void Connect(const std::string& host, unsigned short port, const nt::ConnectCallback& callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reopens_.push_back({host, port, callback});
  }
  bool IsClearToSend() override { return true; }
  void SetClearToSend(bool) override {}

  // Fills the oldest outstanding read with bytes and completes it; false
  // when no read is outstanding.
  bool Deliver(const std::string& bytes) {
    Pending read;
    if (!TakeOldest(read)) return false;
    const unsigned int count = static_cast<unsigned int>(read.buffer.CopyFrom(bytes.data(), bytes.size()));
    read.callback(read.buffer, count, nt::IO_OK);
    return true;
  }
  // Fails the oldest outstanding read as the real channel fails one (a
  // segment larger than the reader's buffer): IO_ERROR with 0 bytes, after
  // which the transport closes the channel. False when no read is
  // outstanding.
  bool FailRead() {
    Pending read;
    if (!TakeOldest(read)) return false;
    read.callback(read.buffer, 0, nt::IO_ERROR);
    CloseFromTransport();
    return true;
  }
  // From now on a close leaves its completions to CompleteClose, as the
  // real channel does when closed from another thread than its worker.
  void HoldCloseCompletions() {
    std::lock_guard<std::mutex> lock(mutex_);
    holdCloses_ = true;
  }
  // Runs the completions a close left; how many ran.
  int CompleteClose() {
    std::deque<Pending> reads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reads.swap(closing_);
    }
    Complete(reads);
    return static_cast<int>(reads.size());
  }
  // Answers the oldest reopen.
  Reopen CompleteReopen(bool success) {
    Reopen reopen;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (reopens_.empty()) throw std::logic_error("no reopen outstanding");
      reopen = reopens_.front();
      reopens_.pop_front();
    }
    reopen.callback(success);
    return reopen;
  }
  std::vector<Reopen> Reopens() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<Reopen>(reopens_.begin(), reopens_.end());
  }
  std::size_t PendingReads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_.size();
  }
  // The bytes of every write, as the buffers hold them now.
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& buffer : writes_) out.push_back(buffer.ToString());
    return out;
  }
  void RefuseWrites(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseWrites_ = refuse;
  }
  void RefuseReads(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseReads_ = refuse;
  }
  int Closes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }

 private:
  struct Pending {
    nt::Buffer buffer;
    nt::ReadCallback callback;
    nt::IoStatus status = nt::IO_OK;
  };
  // A channel being closed hands its reads back with an empty buffer.
  static void Drop(std::deque<Pending>& from, nt::IoStatus status, std::deque<Pending>& to) {
    for (auto& read : from) to.push_back({nt::Buffer(), std::move(read.callback), status});
    from.clear();
  }
  static void Complete(std::deque<Pending>& reads) {
    for (auto& read : reads) read.callback(read.buffer, 0, read.status);
  }
  // The transport closes the channel (the server closed it, or the MUX
  // failed, or one of its reads did): the outstanding reads complete with
  // IO_CLOSED while the connection still says it is open, then it is closed.
  // Not counted in Closes.
  void CloseFromTransport() {
    std::deque<Pending> reads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Drop(reads_, nt::IO_CLOSED, reads);
    }
    Complete(reads);
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  bool TakeOldest(Pending& read) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reads_.empty()) return false;
    read = std::move(reads_.front());
    reads_.pop_front();
    return true;
  }

  std::mutex mutex_;
  const std::string endpoint_;
  bool open_ = true;
  int closes_ = 0;
  bool refuseWrites_ = false;
  bool refuseReads_ = false;
  bool holdCloses_ = false;
  std::deque<Pending> reads_;
  // Completions a held close left for CompleteClose.
  std::deque<Pending> closing_;
  std::deque<Reopen> reopens_;
  std::vector<nt::ConstBuffer> writes_;
};

class ManualClientTransport : public nt::client::ClientTransport {
 public:
  using Request = std::shared_ptr<CreateConnectionData>;
  struct StatusRequest {
    std::shared_ptr<Connection> connection;
    std::map<std::string, std::string> metadata;
  };

  void Open(const Request& request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  // Answers open request index (0 RTP, 1 RTCP) with connection or failure,
  // once; the answered request lets its callback go.
  void CompleteOpen(std::size_t index, const std::shared_ptr<Connection>& connection) {
    nt::OpenCallback callback;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      callback.swap(requests_.at(index)->callback);
      requests_.at(index)->completed = true;
    }
    callback(connection, connection ? "" : "Failed to establish a MUX channel");
  }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  void GetStatus(const std::shared_ptr<Connection>& connection, const std::map<std::string, std::string>& metadata,
                 const nt::ReplyCallback&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refuseStatus_) throw std::runtime_error("not a channel");
    statuses_.push_back({connection, metadata});
  }
  std::vector<StatusRequest> Statuses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  void RefuseStatus(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuseStatus_ = refuse;
  }

  bool GetLocalhostProxyAddress(char*) override { return false; }
  PipeId DefineLocalhostPipe(const nt::LocalhostPipeDefinition&) override { return {}; }
  void Probe(const std::string&, unsigned short, nt::TransportType, const nt::ProbeParameters&,
             const nt::ConnectCallback&) override {}
  void Close() override {}
  std::shared_ptr<Pipeline> CreatePipeline() override { return nullptr; }

 private:
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<StatusRequest> statuses_;
  bool refuseStatus_ = false;
};

}  // namespace voiptest
