/*
 * Pushes packets through write_ in queue order and tells each caller what to do next. Send enters
 * a packet and goes on to ProcessQueue only when the queue was idle; after WAIT, ProcessQueue must
 * be called again once the socket is writable. Packets the queue drops come back through OnDrop,
 * so their completions hear SEND_FAILED.
 */
#include "net/AsyncSenderReactor.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "net/detail/NetCompat.h"
#include "net/detail/NetLog.h"
#include "utilities/CByteStorage.h"

using norv::log::ERROR;
using norv::log::TRACE1;
using norv::log::WARN;

namespace transport {

namespace detail {
// Exceptions end here because ProcessQueue completes a packet before popping it: one that escaped
// would leave a finished packet at the head.
void Complete(const SendCompletion& completion, SendResult result, const void* owner) {
  if (!completion) return;
  try {
    completion(result);
  } catch (const std::exception& e) {
    NET_LOGF(ERROR, "AsyncSender %lx: completion failed - %s", Id(owner), e.what());
  } catch (...) {
    NET_LOGF(ERROR, "AsyncSender %lx: completion failed - unknown exception", Id(owner));
  }
}
}  // namespace detail

// The drop callback captures this, so the object must stay at one address for as long as the queue
// lives.
AsyncSenderReactor::AsyncSenderReactor(WriteFunction write, const void* owner)
    : write_(std::move(write)),
      owner_(owner),
      queue_([this](const SendQueue::Data& data, std::uint32_t number) { OnDrop(data, number); }) {}

AsyncSenderReactor::Result AsyncSenderReactor::Send(const SendPayload& payload,
                                                    const SendCompletion& completion) {
  if (!payload) {
    // Nothing can be written, so the sender must not hear that it was.
    NET_LOGF(WARN, "AsyncSender %lx: refusing a packet without payload", detail::Id(owner_));
    detail::Complete(completion, SEND_FAILED, owner_);
    return DONE;
  }
  // The cursor points into the payload's own bytes, so the entry carries the payload with it.
  SendQueue::Data data;
  data.payload = payload;
  data.cursor = payload->Data();
  data.remaining = static_cast<std::uint32_t>(payload->Length());
  data.completion = completion;
  switch (queue_.Enqueue(std::move(data))) {
    case SendQueue::INACTIVE:
      NET_LOGF(WARN, "AsyncSender %lx: failed to enqueue packet - queue deactivated", detail::Id(owner_));
      detail::Complete(completion, SEND_FAILED, owner_);
      return DONE;
    // Packets ahead must go first, so DONE here means only that this caller has nothing to do, not
    // that the packet was written.
    case SendQueue::ACCEPTED_BEHIND:
      return DONE;
    case SendQueue::ACCEPTED_IDLE:
      break;
  }
  return ProcessQueue();
}

AsyncSenderReactor::Result AsyncSenderReactor::ProcessQueue() {
  SendQueue::Data* head = queue_.BeginSending();
  if (head == nullptr) return DONE;
  Result result = DONE;
  while (head != nullptr) {
    // An empty packet counts as sent without a call to write_.
    if (head->remaining == 0) {
      detail::Complete(head->completion, SEND_OK, owner_);
      head = queue_.PopAndNext();
      continue;
    }
    const int written = write_(head->cursor, head->remaining);
    if (written < 0) {
      // Saved at once, since later calls may change errno.
      const int error = errno;
      if (detail::IsWouldBlock(error)) {
        result = WAIT;
      } else {
        NET_LOGF(WARN, "AsyncSender %lx: write error %d:%s", detail::Id(owner_), error, std::strerror(error));
        result = ERROR;
      }
      break;
    }
    // With 1000 bytes left and 400 written, Advance(400) leaves the same head with 600 for the
    // next round.
    if (static_cast<std::uint32_t>(written) < head->remaining) {
      queue_.Advance(static_cast<std::uint32_t>(written));
      continue;  // the socket may take more; the next write tells
    }
    detail::Complete(head->completion, SEND_OK, owner_);
    head = queue_.PopAndNext();
  }
  if (head == nullptr) return DONE;
  // When StopSending returns false, the caller gets DONE even if the loop ended with WAIT or
  // ERROR.
  if (!queue_.StopSending()) return DONE;
  return result;
}

AsyncSenderReactor::Result AsyncSenderReactor::EndDirect() {
  // The direct write's hold on the queue has to end before ProcessQueue tries to begin sending.
  queue_.StopSending();
  return ProcessQueue();
}

void AsyncSenderReactor::HandleConnectionClose() {
  NET_LOGF(TRACE1, "AsyncSender %lx: HandleConnectionClose", detail::Id(owner_));
  queue_.Deactivate();
}

void AsyncSenderReactor::OnDrop(const SendQueue::Data& data, std::uint32_t number) {
  NET_LOGF(WARN, "AsyncSender %lx: packet %d sending failed", detail::Id(owner_), static_cast<int>(number));
  detail::Complete(data.completion, SEND_FAILED, owner_);
}

}  // namespace transport
