/*
 * Looks after a destination's channel table and output queues. Sweeps of old real-time packages
 * and of a closing channel's writes return the removed buffers without completing them, so the
 * caller can report them. Unread segments of an ended channel move to a tail found by the
 * connection's address.
 */
#include "transport/IoBuffers.h"

#include <algorithm>

#include "log/Log.h"
#include "transport/Connection.h"

namespace norv::transport {

bool IoBuffers::Expire::operator()(const std::shared_ptr<QueuedWriteBuffer>& buffer) const {
  ++total_;
  // Both ages are taken from one clock reading each, so a slow sweep does not
  // age the buffers it reaches last.
  const std::int64_t age = buffer->queuedAt.ElapsedMs() - sweepStart_.ElapsedMs();
  // With a limit of 200, a buffer queued 250 ms ago in a sweep begun 10 ms ago has age 240 and
  // goes; one of exactly 200 stays. A negative age means it was queued after the sweep began.
  if (age < 0 || age <= static_cast<std::int64_t>(maxAgeMs_)) return false;
  if (IsLogEnabled(norv::log::TRACE3, norv::log::GENERAL)) {
    LogMessage message(norv::log::TRACE3, norv::log::GENERAL);
    message.stream() << "norv::transport::IoBuffers::Expire::operator (): Dropping one old queued data-package from ";
    if (buffer->channel) message.stream() << *buffer->channel;
  }
  ++dropped_;
  return true;
}

std::shared_ptr<Channel> IoBuffers::GetChannel(std::uint32_t number) {
  const auto found = channels.find(number);
  if (found != channels.end()) return found->second;
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "norv::transport::IoBuffers::GetChannel: Invalid MUX channel #" << number;
  // With 5 as the highest number entered, a missing 3 counts as closed and 9 as never entered.
  if (number > highestChannel) NORV_THROW(TotallyInvalidChannel, "Totally Invalid MUX channel");
  NORV_THROW(InvalidChannel, "Invalid MUX channel");
}

void IoBuffers::AddChannel(std::uint32_t number, std::shared_ptr<Channel> channel) {
  channels[number] = std::move(channel);
  highestChannel = std::max(highestChannel, number);
}

IoBuffers::Dropped IoBuffers::Clean(std::uint32_t maxAgeMs) {
  norv::Timestamp start;
  start.Now();
  unsigned dropped = 0;
  unsigned total = 0;
  const Expire expired(start, maxAgeMs, dropped, total);
  Dropped removed;
  // Only the two RTP classes lose data to age; the other queues are left alone.
  for (QosClass qos : {QOS_VOIP_RTP, QOS_VIDEO_RTP}) {
    Queue& queue = outputQueues[qos];
    // Compacted in place: this runs at every scheduling pass.
    auto kept = queue.begin();
    // kept marks where the next survivor goes. For a, b, c with b expired, a stays, b moves to
    // removed, c moves to the second place, and the erase cuts off the third.
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (expired(*it)) {
        removed.push_back(std::move(*it));
      } else {
        if (kept != it) *kept = std::move(*it);
        ++kept;
      }
    }
    queue.erase(kept, queue.end());
  }
  if (dropped > 0) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << "norv::transport::IoBuffers::Clean: Dropped " << dropped
        << " [UDP] data-packages out of a total of " << total;
  }
  return removed;
}

IoBuffers::Dropped IoBuffers::TakeQueuedWrites(const NorvTransport::MuxConnection* channel) {
  Dropped removed;
  for (Queue& queue : outputQueues) {
    // The stable form keeps the order within both groups, so the remaining writes still go out as
    // queued and the taken ones are returned in queue order.
    const auto firstTaken = std::stable_partition(
        queue.begin(), queue.end(),
        [channel](const std::shared_ptr<QueuedWriteBuffer>& buffer) { return buffer->channel.get() != channel; });
    std::move(firstTaken, queue.end(), std::back_inserter(removed));
    queue.erase(firstTaken, queue.end());
  }
  return removed;
}

void IoBuffers::KeepUnread(Channel& channel) {
  // Tails of channels already let go are dropped first.
  for (auto it = closedTails.begin(); it != closedTails.end();) {
    it = it->second.channel.expired() ? closedTails.erase(it) : std::next(it);
  }
  if (!channel.connection) return;
  // A leftover entry under the same address is reused, and its channel, number and segments are
  // all overwritten.
  ClosedTail& tail = closedTails[channel.connection.get()];
  tail.channel = channel.connection;
  tail.record.number = channel.number;
  tail.record.receivedSegments = std::move(channel.receivedSegments);
  // A moved-from container may still hold something, so it is emptied explicitly.
  channel.receivedSegments.clear();
}

IoBuffers::ClosedTail* IoBuffers::FindTail(const std::shared_ptr<NorvTransport::MuxConnection>& channel) {
  const auto found = closedTails.find(channel.get());
  if (found == closedTails.end()) return nullptr;
  // Another channel may have been made where a freed one was.
  if (found->second.channel.lock() != channel) {
    closedTails.erase(found);
    return nullptr;
  }
  return &found->second;
}

}  // namespace norv::transport
