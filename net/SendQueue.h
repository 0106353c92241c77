#pragma once
// The per-connection queue of outgoing payloads with their completions,
// shared by every strategy's sender. Any thread may call it; every member is
// guarded by the queue's lock, and the sending flag lets exactly one thread
// at a time own (and write) the head outside the lock. Drop callbacks run
// outside the lock.

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>

#include "net/SendResult.h"

namespace transport {

class SendQueue {
 public:
  struct Data {
    SendPayload payload;
    const char* cursor = nullptr;  // next byte to write
    std::uint32_t remaining = 0;   // bytes still to write
    SendCompletion completion;
  };
  using DropFunction = std::function<void(const Data&, std::uint32_t number)>;

  enum EnqueueResult : int { INACTIVE = 0, ACCEPTED_IDLE = 1, ACCEPTED_BEHIND = 2 };

  // drop: called for each packet dropped without being written, with the
  // packet's number (counting from 1 in the order packets were accepted).
  explicit SendQueue(DropFunction drop);

  EnqueueResult Enqueue(Data data);
  // The head, with sending now set; none when empty or another thread sends.
  Data* BeginSending();
  // Advances the head after a partial write (sending thread only).
  void Advance(std::uint32_t written);
  // Removes the written head and returns the next one (sending stays set), or
  // none (sending cleared; an inactive queue is dropped first).
  Data* PopAndNext();
  // Takes the sending flag for a direct write that must not interleave with
  // queued packets; false when the queue is busy or inactive.
  bool BeginDirect();
  // Gives up the head; false when the queue had become inactive (everything
  // is then dropped).
  bool StopSending();
  // For good; drops everything unless a thread is sending (it drops then).
  void Deactivate();
  bool IsActive() const;
  // True while packets wait or one is being written.
  bool IsBusy() const;
  std::uint32_t QueuedBytes() const;

 private:
  void DropAll();

  DropFunction drop_;
  mutable std::mutex lock_;
  std::uint32_t queuedBytes_ = 0;
  std::list<Data> packets_;
  bool active_ = true;
  bool sending_ = false;
  std::uint32_t headNumber_ = 1;
};

}  // namespace transport
