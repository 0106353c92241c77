#pragma once
// A server connection of the multiplexing engine, on the fuzzing thread.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/ThreadPipeline.h"
#include "tests/transport/ConnectionDoubles.h"
#include "transport/ConstBuffer.h"
#include "transport/StreamConnection.h"

namespace fuzzsupport {

// The server connection as the TCP connection answers: bytes received and
// not yet taken are held; an exact read takes what is held and completes
// (posted) when that is enough, else when enough has arrived; the end of
// the stream completes a waiting read with IO_CLOSED (nothing read) or
// IO_ERROR (part read), a close with IO_ERROR. A write is taken whole and
// completes (posted) with writeStatus.
class ServerStream : public transporttest::ConnectionDouble<nt::NorvTransport::StreamConnection> {
 public:
  explicit ServerStream(ThreadPipeline& pipeline)
      : ConnectionDouble(nt::TRANSPORT_TCP, "TCP", "TCP socket=fuzz"), pipeline_(pipeline) {}

  bool IsOpen() override { return open_; }
  void Close() override {
    open_ = false;
    Complete(nt::IO_ERROR);
  }

  void Write(const nt::ConstBuffer& buffer, const nt::WriteCallback& callback) override {
    for (const auto& piece : buffer) written.append(static_cast<const char*>(piece.data()), piece.size());
    pipeline_.Post([buffer, callback, status = writeStatus] { callback(buffer, status); });
  }

  bool TakeHeld(const nt::Buffer& buffer) override {
    Check(!waiting_);  // one read at a time on a server connection
    if (held_.size() - heldStart_ < buffer.size()) return false;
    Take(buffer, 0);
    return true;
  }

  void ReadExactely(const nt::Buffer& buffer, const nt::ReadCallback& callback) override {
    Check(!waiting_);
    Check(buffer.size() > 0);
    const std::size_t done = Take(buffer, 0);
    if (done == buffer.size() || !open_ || ended_) {
      const nt::IoStatus status =
          done == buffer.size() ? nt::IO_OK : (!open_ || done > 0 ? nt::IO_ERROR : nt::IO_CLOSED);
      pipeline_.Post(
          [buffer, callback, done, status] { callback(buffer, static_cast<unsigned>(done), status); });
      return;
    }
    waiting_ = Waiting{buffer, done, callback};
  }

  // One receive of the socket, run on the pipeline.
  void Arrive(const std::string& bytes) {
    if (!open_) return;
    held_.append(bytes);
    if (!waiting_) return;
    waiting_->done += Take(waiting_->buffer, waiting_->done);
    if (waiting_->done == waiting_->buffer.size()) Complete(nt::IO_OK);
  }

  void End() {
    ended_ = true;
    if (waiting_) Complete(waiting_->done > 0 ? nt::IO_ERROR : nt::IO_CLOSED);
  }

  std::size_t Taken() const { return taken_; }

  // Every byte written so far.
  std::string written;
  nt::IoStatus writeStatus = nt::IO_OK;

 private:
  struct Waiting {
    nt::Buffer buffer;
    std::size_t done;
    nt::ReadCallback callback;
  };

  std::size_t Take(const nt::Buffer& buffer, std::size_t offset) {
    const std::size_t n = std::min(buffer.size() - offset, held_.size() - heldStart_);
    std::size_t copied = 0;
    for (const auto& piece : buffer) {
      if (copied == n) break;
      if (offset >= piece.size()) {
        offset -= piece.size();
        continue;
      }
      const std::size_t k = std::min(piece.size() - offset, n - copied);
      std::memcpy(static_cast<char*>(piece.data()) + offset, held_.data() + heldStart_ + copied, k);
      copied += k;
      offset = 0;
    }
    heldStart_ += n;
    taken_ += n;
    return n;
  }

  void Complete(nt::IoStatus status) {
    if (!waiting_) return;
    Waiting w = std::move(*waiting_);
    waiting_.reset();
    if (status == nt::IO_OK) {
      w.callback(w.buffer, static_cast<unsigned>(w.done), status);
    } else {
      pipeline_.Post([w, status] { w.callback(w.buffer, static_cast<unsigned>(w.done), status); });
    }
  }

  ThreadPipeline& pipeline_;
  std::string held_;
  std::size_t heldStart_ = 0;
  std::size_t taken_ = 0;
  std::optional<Waiting> waiting_;
  bool open_ = true;
  bool ended_ = false;
};

}  // namespace fuzzsupport
