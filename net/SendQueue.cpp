/*
 * Passes outgoing packets to one sending thread at a time. A sender calls BeginSending, then
 * Advance for partial writes and PopAndNext until it returns none, or StopSending to leave the
 * head for later. The head may be used outside the lock because appending to a std::list never
 * moves its elements. Once the queue is inactive, whichever thread holds the sending flag empties
 * it.
 */
#include "net/SendQueue.h"

#include <utility>

namespace transport {

SendQueue::SendQueue(DropFunction drop) : drop_(std::move(drop)) {}

SendQueue::EnqueueResult SendQueue::Enqueue(Data data) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!active_) return INACTIVE;
  const bool wasEmpty = packets_.empty();
  queuedBytes_ += data.remaining;
  packets_.push_back(std::move(data));
  // ACCEPTED_IDLE tells only that no packet was waiting: during a direct write the flag is set
  // over an empty list, and BeginSending then still returns none.
  return wasEmpty ? ACCEPTED_IDLE : ACCEPTED_BEHIND;
}

SendQueue::Data* SendQueue::BeginSending() {
  std::lock_guard<std::mutex> guard(lock_);
  if (packets_.empty() || sending_) return nullptr;
  sending_ = true;
  return &packets_.front();
}

// Needs a head, and written at most its remaining: the counters are unsigned and would wrap.
void SendQueue::Advance(std::uint32_t written) {
  std::lock_guard<std::mutex> guard(lock_);
  Data& head = packets_.front();
  head.cursor += written;
  head.remaining -= written;
  queuedBytes_ -= written;
}

SendQueue::Data* SendQueue::PopAndNext() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Takes off what Advance has not counted: of 100 bytes with 40 advanced, the last 60 go here.
    queuedBytes_ -= packets_.front().remaining;
    packets_.pop_front();
    ++headNumber_;
    if (active_) {
      if (!packets_.empty()) return &packets_.front();
      sending_ = false;
      return nullptr;
    }
  }
  // The flag stays set until the list is empty, so no other thread can begin sending a packet that
  // is being dropped.
  DropAll();
  std::lock_guard<std::mutex> guard(lock_);
  sending_ = false;
  return nullptr;
}

bool SendQueue::BeginDirect() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!active_ || sending_ || !packets_.empty()) return false;
  sending_ = true;
  return true;
}

bool SendQueue::StopSending() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (active_) {
      sending_ = false;
      return true;
    }
  }
  DropAll();
  std::lock_guard<std::mutex> guard(lock_);
  sending_ = false;
  return false;
}

void SendQueue::Deactivate() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    active_ = false;
    if (sending_) return;  // the sending thread drops what is left
    // Taking the flag keeps BeginSending and BeginDirect out while this thread drops.
    sending_ = true;
  }
  DropAll();
  std::lock_guard<std::mutex> guard(lock_);
  sending_ = false;
}

bool SendQueue::IsActive() const {
  std::lock_guard<std::mutex> guard(lock_);
  return active_;
}

bool SendQueue::IsBusy() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sending_ || !packets_.empty();
}

std::uint32_t SendQueue::QueuedBytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return queuedBytes_;
}

// Runs while this thread holds the sending flag, so nobody else touches the
// packets; the lock is taken per packet and released around the callback.
void SendQueue::DropAll() {
  for (;;) {
    Data data;
    std::uint32_t number = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (packets_.empty()) return;
      data = std::move(packets_.front());
      packets_.pop_front();
      queuedBytes_ -= data.remaining;
      // Sent packets advance the number too: with three accepted and one sent, the drops report 2
      // and 3.
      number = headNumber_++;
    }
    if (drop_) drop_(data, number);
  }
}

}  // namespace transport
