/*
 * Carries a requester's calls to the pipeline and puts writes in a line there. The entry at the
 * front of the queue is the write in flight: its completion runs the callback, removes the entry
 * and starts the next one. Reads and connects go to the wrapped connection without queueing. Once
 * the pipeline is gone, requests fail on the calling thread instead.
 */
#include "transport/DirectConnectionImpl.h"

#include <exception>
#include <utility>

#include "log/Log.h"
#include "transport/Pipeline.h"

namespace norv::transport::impl {

namespace {

// function must be a string literal, because it is joined to the literals around it. Helpers that
// get the name at run time write the prefix out themselves.
#define DIRECT_LOG(level, function) \
  NORV_LOG(norv::log::level, norv::log::GENERAL) << "norv::transport::impl::DirectConnectionImpl::" function ": "

}  // namespace

DirectConnectionImpl::DirectConnectionImpl(std::shared_ptr<NorvTransport::StreamConnection> connection,
                                           std::weak_ptr<NorvTransport::Pipeline> pipeline,
                                           std::shared_ptr<void> anchor)
    : connection_(std::move(connection)), pipeline_(std::move(pipeline)), anchor_(std::move(anchor)) {}

// Calls ReleaseAnchor directly, since Close needs shared_from_this, which throws once the last
// reference is gone. After an earlier close the anchor is already empty and nothing happens.
DirectConnectionImpl::~DirectConnectionImpl() {
  try {
    ReleaseAnchor();
  } catch (...) {
    // A destructor lets nothing out.
  }
}

// True means only that f was handed over: an exception it throws is logged and never reaches the
// caller. On false f has not run, so the caller must report the failure itself. The name is kept
// as a bare pointer and must outlive the task.
bool DirectConnectionImpl::OnPipeline(const char* function, std::function<void()> f) {
  const auto pipeline = pipeline_.lock();
  if (!pipeline) return false;
  pipeline->Dispatch([function, f = std::move(f)] {
    try {
      f();
    } catch (const std::exception& e) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
          << "norv::transport::impl::DirectConnectionImpl::" << function << ": Caught exception: " << e.what();
    }
  });
  return true;
}

void DirectConnectionImpl::Write(const ConstBuffer& buffer, const WriteCallback& callback) {
  if (OnPipeline("Write", [self = shared_from_this(), buffer, callback] { self->_Write(buffer, callback); })) return;
  // Nothing runs the connection any more.
  if (!callback) return;
  try {
    callback(buffer, IO_ERROR);
  } catch (const std::exception& e) {
    DIRECT_LOG(ERROR, "Write") << "Caught exception from write callback: " << e.what();
  }
}

void DirectConnectionImpl::_Write(const ConstBuffer& buffer, const WriteCallback& callback) {
  auto entry = std::make_shared<QueuedBuffer>(QueuedBuffer{buffer, callback});
  // Read before the push: an empty queue means no write is in flight. With A in flight, B and C
  // are only appended; A's completion starts B, and B's starts C.
  const bool idle = write_queue_.empty();
  write_queue_.push_back(std::move(entry));
  if (idle) _StartFront();
}

void DirectConnectionImpl::_StartFront() {
  const auto front = write_queue_.front();
  auto self = shared_from_this();
  try {
    connection_->Write(front->buffer,
                       [self](const ConstBuffer& written, IoStatus status) { self->OnWritten(written, status); });
  } catch (const std::exception& e) {
    DIRECT_LOG(ERROR, "_StartFront") << "Caught exception from write: " << e.what();
    // Completed later, like any write: the queue goes on from there.
    if (const auto pipeline = pipeline_.lock()) {
      // Completing it right here would run the callback inside the writer's own Write, and would
      // recurse through OnWritten once per queued entry if every write threw.
      pipeline->Post([self, buffer = front->buffer] { self->OnWritten(buffer, IO_ERROR); });
    }
  }
}

void DirectConnectionImpl::OnWritten(const ConstBuffer& buffer, IoStatus status) {
  if (write_queue_.empty()) return;
  // The entry stays at the front while its callback runs, so a Write made
  // from inside the callback queues behind it instead of starting.
  const auto front = write_queue_.front();
  if (front->callback) {
    // Nothing may escape here, or the entry would never be popped and every later write would wait
    // behind it.
    try {
      front->callback(buffer, status);
    } catch (const std::exception& e) {
      DIRECT_LOG(ERROR, "OnWritten") << "Caught exception from write callback: " << e.what();
    } catch (...) {
      DIRECT_LOG(ERROR, "OnWritten") << "Caught unknown exception from write callback";
    }
  }
  // The status plays no part: after a failed write the next one still starts and gets its own
  // result.
  write_queue_.pop_front();
  if (!write_queue_.empty()) _StartFront();
}

void DirectConnectionImpl::Read(const Buffer& buffer, const ReadCallback& callback) {
  if (OnPipeline("Read", [self = shared_from_this(), buffer, callback] { self->connection_->Read(buffer, callback); })) {
    return;
  }
  FailRead("Read", buffer, callback);
}

void DirectConnectionImpl::FailRead(const char* function, const Buffer& buffer, const ReadCallback& callback) {
  if (!callback) return;
  try {
    callback(buffer, 0, IO_ERROR);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << "norv::transport::impl::DirectConnectionImpl::" << function
                                                   << ": Caught exception from read callback: " << e.what();
  }
}

void DirectConnectionImpl::ReadExactely(const Buffer& buffer, const ReadCallback& callback) {
  if (OnPipeline("ReadExactely",
                 [self = shared_from_this(), buffer, callback] { self->connection_->ReadExactely(buffer, callback); })) {
    return;
  }
  FailRead("ReadExactely", buffer, callback);
}

void DirectConnectionImpl::Connect(const std::string& host, unsigned short port, const ConnectCallback& callback) {
  if (OnPipeline("Connect",
                 [self = shared_from_this(), host, port, callback] { self->connection_->Connect(host, port, callback); })) {
    return;
  }
  if (callback) callback(false);
}

void DirectConnectionImpl::Close() {
  if (OnPipeline("Close", [self = shared_from_this()] { self->_Close(); })) return;
  closed_ = true;
  ReleaseAnchor();
}

void DirectConnectionImpl::_Close() {
  // Testing and marking are one step, done before the wrapped close, so a Close made from inside
  // that close returns at once.
  if (closed_.exchange(true)) return;
  try {
    connection_->Close();
  } catch (const std::exception& e) {
    DIRECT_LOG(ERROR, "_Close") << "Caught exception while closing " << *connection_ << ": " << e.what();
  }
  // Also reached when the wrapped close threw a standard exception, so the anchor is not held on
  // to.
  ReleaseAnchor();
}

void DirectConnectionImpl::ReleaseAnchor() {
  std::shared_ptr<void> anchor;
  {
    std::lock_guard<std::mutex> lock(anchorMutex_);
    // Swapping under the lock gives the anchor to one caller only, and it is let go after the lock
    // is released.
    anchor.swap(anchor_);
  }
  if (!anchor) return;
  // Let go on the pipeline, outside whatever called us: the anchor may be
  // the last reference to the destination that is running this close.
  if (const auto pipeline = pipeline_.lock()) pipeline->Post([anchor = std::move(anchor)]() mutable { anchor.reset(); });
}

}  // namespace norv::transport::impl
