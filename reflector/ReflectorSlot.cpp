/*
 * Carries the bytes of one peer in both directions between the peer and its AIO slot. OnData
 * queues input, and ProcessInput hands it to the slot's read handler in blocks of exactly the
 * armed size. Write gathers output in a fixed buffer that goes out when it is full, when a
 * completion needs it, or on Flush. Completions are wrapped so that they run under the session
 * lock with this slot current, and are dropped if the slot has closed. The update methods time
 * each update for the network and application statistics.
 */
#include "reflector/ReflectorSlot.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "log/LogFunctions.h"
#include "log/LogMessage.h"
#include "reflector/AsyncIO.h"
#include "reflector/Reflector.h"
#include "reflector/ScreenSharingStats.h"
#include "vnc_server/IParticipant.h"

namespace {
#define SLOT_TRACE NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
}  // namespace

// The later initialisers read the member reflector_, since the parameter has been moved from;
// reflector_ must therefore be declared before them in the class. The buffer size is fixed here,
// so SetSendBufferSize affects only slots created afterwards, and a size of 0 or less becomes 1.
ReflectorSlot::ReflectorSlot(std::shared_ptr<Reflector> reflector, const std::shared_ptr<IParticipant>& peer)
    : peer_(peer),
      reflector_(std::move(reflector)),
      outBuffSize_(std::max(1, reflector_->SendBufferSize())),
      stats_(ScreenSharingStats::Instance()),
      reflectorId_(reflector_->Id()) {
  LogDebug(" ReflectorSlot OUT_BUFF_SIZE %d", outBuffSize_);
  outBuffer_.assign(outBuffSize_, 0);
}

ReflectorSlot::~ReflectorSlot() = default;

int ReflectorSlot::CurrentId() const { return reflector_->GetAsyncIO().CurrentId(); }

void ReflectorSlot::OnData(const void* bytes, std::size_t length) {
  auto self = shared_from_this();
  auto lock = reflector_->Enter();
  if (rejected_) return;
  // The armed read is allowed on top of the limit, or a read larger than the limit could never
  // complete. With the default of 4194304 and 1000 bytes armed, 4195304 queued bytes pass and one
  // more closes the slot.
  const std::size_t armed = aioSlot_ ? static_cast<std::size_t>(std::max(0, aioSlot_->bytesToRead)) : 0;
  if (QueuedInput() + length > reflector_->MaxQueuedInput() + armed) {
    // A peer that sends faster than its reads consume would grow the queue
    // without bound.
    LogError("Too much unread input (%zu bytes) from %d (sessId = %d)", QueuedInput() + length,
             aioSlot_ ? aioSlot_->slotId : -1, reflectorId_);
    rejected_ = true;
    inputQueue_.clear();
    inputHead_ = 0;
    if (aioSlot_)
      reflector_->GetAsyncIO().CloseSlotLater(aioSlot_);
    else
      Remove();
    return;
  }
  // Matters when data arrives from inside a handler: the running ProcessInput has consumed
  // everything but not yet tidied the queue.
  if (inputHead_ != 0 && inputHead_ == inputQueue_.size()) {
    inputQueue_.clear();
    inputHead_ = 0;
  }
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  inputQueue_.insert(inputQueue_.end(), p, p + length);
  ProcessInput();
}

void ReflectorSlot::Close() {
  auto self = shared_from_this();
  auto lock = reflector_->Enter();
  reflector_->DetachSlot(self);
}

void ReflectorSlot::ForceUpdate() {
  auto self = shared_from_this();
  auto lock = reflector_->Enter();
  IViewerProtocol* viewers = reflector_->GetViewerProtocol();
  if (!aioSlot_ || !viewers || aioSlot_->type != static_cast<int>(SlotKind::Viewer) ||
      (aioSlot_->slotFlags & AIO_SLOT::kClosing))
    return;
  AsyncIO::Deferral deferral(reflector_->GetAsyncIO());
  // The protocol's ForceUpdate takes no slot argument, so the target must be made current first.
  reflector_->GetAsyncIO().MakeCurrent(aioSlot_);
  viewers->ForceUpdate();
}

void ReflectorSlot::ProcessInput() {
  // A nested call, from a handler that brings in more data, returns here; the outer loop tests the
  // queue again and picks up the new bytes.
  if (busy_) return;
  busy_ = true;
  if (!aioSlot_) {
    // Stays busy: a rejected slot ignores all later input.
    rejected_ = true;
    if (auto peer = peer_.lock()) {
      LogError("Observer sent data before being accepted (token=%s) for session %d", peer->GetToken().c_str(),
               reflectorId_);
      Remove();
    }
    return;
  }
  // A handler that throws must not leave the slot deaf.
  struct ClearBusy {
    bool& busy;
    ~ClearBusy() { busy = false; }
  } clearBusy{busy_};
  AsyncIO& aio = reflector_->GetAsyncIO();
  AsyncIO::Deferral deferral(aio);
  // The handlers of one pass are timed together: a clock read per handler
  // costs more than a small handler, and the counter's total is the same.
  bool ran = false;
  const auto start = std::chrono::steady_clock::now();
  // Nothing here resets bytesToRead, so a handler that leaves it alone gets another block of the
  // same size: with 10 bytes queued and 4 armed, it runs twice and 2 bytes stay. aioSlot_ is
  // tested each time because a handler may close the slot.
  while (aioSlot_ && aioSlot_->bytesToRead > 0 && aioSlot_->readBuffer &&
         QueuedInput() >= static_cast<std::size_t>(aioSlot_->bytesToRead)) {
    AIO_SLOT* slot = aioSlot_;
    const std::size_t count = static_cast<std::size_t>(slot->bytesToRead);
    std::memcpy(slot->readBuffer, inputQueue_.data() + inputHead_, count);
    // Advanced before the handler runs, so that a nested OnData sees the right amount of unread
    // input.
    inputHead_ += count;
    aio.MakeCurrent(slot);
    // The handler may re-arm the read, which replaces the stored one.
    auto handler = slot->readHandler;
    if (handler) handler();
    ran = true;
  }
  if (ran) {
    handlerTime_ = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    if (stats_.Enabled()) stats_.Add(ScreenSharingStats::DecodeTime, handlerTime_ / 1000);
  }
  // Keep the queue from growing by what was consumed.
  if (inputHead_ == inputQueue_.size()) {
    inputQueue_.clear();
    inputHead_ = 0;
  } else if (inputHead_ > 65536 && inputHead_ * 2 > inputQueue_.size()) {
    // Moving the rest down waits until over 65536 bytes and more than half the queue are consumed,
    // so fewer bytes are moved than were consumed. A head of 70000 in a queue of 100000 moves
    // 30000; in a queue of 200000 it waits.
    inputQueue_.erase(inputQueue_.begin(), inputQueue_.begin() + static_cast<std::ptrdiff_t>(inputHead_));
    inputHead_ = 0;
  }
}

// The weak pointer keeps a pending completion from holding the slot alive. It is locked again
// inside the session, because the slot may go or close between the peer's call and the run.
ReflectorSlot::Completion ReflectorSlot::MakeCurrentAndRun(Completion completion) {
  auto shared = std::make_shared<Completion>(std::move(completion));
  return [weak = weak_from_this(), shared] {
    auto self = weak.lock();
    if (!self) return;
    auto reflector = self->reflector_;
    // Never waits for the lock: the thread that holds it may be the one
    // whose send is waiting for this completion.
    reflector->RunInSession([weak, shared] {
      auto self = weak.lock();
      if (!self || !self->aioSlot_) return;  // closed meanwhile
      AsyncIO& aio = self->reflector_->GetAsyncIO();
      AsyncIO::Deferral deferral(aio);
      aio.MakeCurrent(self->aioSlot_);
      // The completion may run from RunPosted inside the destructor of a SessionLock, where an
      // escaping exception would end the process.
      try {
        (*shared)();
      } catch (const std::exception& e) {
        LogError("Send completion failed for %d (sessId = %d): %s", self->aioSlot_ ? self->aioSlot_->slotId : -1,
                 self->reflectorId_, e.what());
      }
    });
  };
}

void ReflectorSlot::SendBuffered(IParticipant& peer, Completion completion) {
  SLOT_TRACE << "Sending on flush (4K) for " << CurrentId() << " (sessId = " << reflectorId_ << ")";
  // The length is taken and cleared before Send, so a Flush reached from inside Send does not send
  // the same bytes again.
  const int length = outLength_;
  outLength_ = 0;
  peer.Send(outBuffer_.data(), static_cast<std::size_t>(length), std::move(completion));
}

// With a 4096-byte buffer holding 100 bytes, a write of 5000 fills it with 3996, sends it, and
// buffers the other 1004, which go out at once only if there is a completion. If the peer is gone,
// bytes and completion are dropped.
void ReflectorSlot::Write(const void* bytes, std::size_t length, Completion completion) {
  auto peer = peer_.lock();
  if (!peer) return;
  if (completion) {
    SLOT_TRACE << "Sending will wait for completion " << CurrentId() << " (sessId = " << reflectorId_ << ")";
    completion = MakeCurrentAndRun(std::move(completion));
  }
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  std::size_t remaining = length;
  if (remaining == 0) {
    // The completion still runs once: with the buffered bytes, or posted.
    if (completion) {
      if (outLength_ > 0)
        SendBuffered(*peer, std::move(completion));
      else
        peer->Run(std::move(completion));
    }
    return;
  }
  while (remaining > 0) {
    // Large data skips the copy, but only with an empty buffer; otherwise it would overtake the
    // bytes already waiting there.
    if (outLength_ == 0 && remaining >= static_cast<std::size_t>(outBuffSize_)) {
      SLOT_TRACE << "Sending large packet for " << CurrentId() << " (sessId = " << reflectorId_ << ")";
      peer->Send(p, remaining, std::move(completion));
      return;
    }
    const std::size_t n = std::min(static_cast<std::size_t>(outBuffSize_ - outLength_), remaining);
    std::memcpy(outBuffer_.data() + outLength_, p, n);
    outLength_ += static_cast<int>(n);
    p += n;
    remaining -= n;
    // Tested before the full buffer, so that last bytes which exactly fill it go out in one send
    // that carries the completion.
    if (completion && remaining == 0)
      SendBuffered(*peer, std::move(completion));
    else if (outLength_ == outBuffSize_)
      SendBuffered(*peer, nullptr);
  }
}

void ReflectorSlot::Flush(Completion completion) {
  auto peer = peer_.lock();
  if (!peer) return;
  if (completion) completion = MakeCurrentAndRun(std::move(completion));
  if (outLength_ > 0)
    SendBuffered(*peer, std::move(completion));
  else if (completion)
    peer->Run(std::move(completion));
}

void ReflectorSlot::Pump() {
  Flush(nullptr);
  ProcessInput();
}

void ReflectorSlot::Post(Completion function) {
  auto peer = peer_.lock();
  if (!peer || !function) return;
  // Goes through the peer's Run rather than a direct call, with the same wrapping as send
  // completions.
  peer->Run(MakeCurrentAndRun(std::move(function)));
}

// The peer may be gone already, in which case a null pointer is passed on. shared_from_this needs
// a living shared owner, so this must not be called from the constructor or destructor.
void ReflectorSlot::Remove() { reflector_->RemoveSlot(peer_.lock(), shared_from_this()); }

bool ReflectorSlot::PeerAcceptsInput() const {
  auto peer = peer_.lock();
  return peer && peer->AcceptsInput();
}

void ReflectorSlot::NotifyUpdateRequested() const {
  if (auto peer = peer_.lock()) peer->UpdateRequested();
}

void ReflectorSlot::UpdateStarted() {
  updateStart_ = std::chrono::steady_clock::now();
  updateTimerRunning_ = true;
  // Starts the byte count afresh, so that the samples cover this update alone.
  if (aioSlot_) aioSlot_->bytesWritten = 0;
}

void ReflectorSlot::UpdateFlushed() {
  const auto now = std::chrono::steady_clock::now();
  const int bytes = aioSlot_ ? aioSlot_->bytesWritten : 0;
  networkStats_.AddSample(
      bytes, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - updateStart_).count()));
  // Restarting the clock splits the time in two: an update started at 0 ms, flushed at 30 and
  // followed by a request at 50 gives 30 ms to the network and 20 to the application.
  updateStart_ = now;
}

void ReflectorSlot::NextUpdateRequested() {
  // Only the first request after an update is counted; later ones find the timer stopped.
  if (!updateTimerRunning_) return;
  updateTimerRunning_ = false;
  const auto now = std::chrono::steady_clock::now();
  const int bytes = aioSlot_ ? aioSlot_->bytesWritten : 0;
  applicationStats_.AddSample(
      bytes, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - updateStart_).count()));
  const int id = aioSlot_ ? aioSlot_->slotId : 0;
  networkStats_.LogForSession("Network", id, reflectorId_);
  applicationStats_.LogForSession("Application", id, reflectorId_);
}
