#pragma once
// A destination's output queues (one per QoS class), its channel table and
// the guard of the output scheduler. Owned by the destination; used on its
// pipeline thread only, so nothing here is locked.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "transport/Channel.h"
#include "transport/QosClass.h"
#include "transport/QueuedWriteBuffer.h"
#include "voip/Timestamp.h"

namespace norv::transport {

class IoBuffers {
 public:
  // Exception tags of GetChannel: a closed channel whose data is ignored, and
  // a number never entered, which means the stream is corrupt.
  struct InvalidChannel {};
  struct TotallyInvalidChannel {};

  using Queue = std::deque<std::shared_ptr<QueuedWriteBuffer>>;
  using Dropped = std::vector<std::shared_ptr<QueuedWriteBuffer>>;

  // Decides whether a real-time buffer has waited too long.
  class Expire {
   public:
    Expire(const norv::Timestamp& sweepStart, std::uint32_t maxAgeMs, unsigned& dropped, unsigned& total)
        : sweepStart_(sweepStart), maxAgeMs_(maxAgeMs), dropped_(dropped), total_(total) {}
    bool operator()(const std::shared_ptr<QueuedWriteBuffer>& buffer) const;

   private:
    norv::Timestamp sweepStart_;
    std::uint32_t maxAgeMs_;
    unsigned& dropped_;
    unsigned& total_;
  };

  // The channel entered under number; throws ExceptionBase<InvalidChannel> or
  // ExceptionBase<TotallyInvalidChannel> when there is none.
  std::shared_ptr<Channel> GetChannel(std::uint32_t number);
  // Enters a channel and raises the highest channel number when needed.
  void AddChannel(std::uint32_t number, std::shared_ptr<Channel> channel);
  // Removes the real-time buffers queued more than maxAgeMs ago and returns
  // them; their completions are the caller's to report.
  Dropped Clean(std::uint32_t maxAgeMs);
  // Removes every queued write of channel, of every class, and returns them
  // in class and queue order: what a closing channel leaves unsent.
  Dropped TakeQueuedWrites(const NorvTransport::MuxConnection* channel);

  // What a channel the server ended still held unread: its reads take it
  // before they learn of the end (IO_CLOSED, an orderly end, where a read
  // of a channel gone otherwise fails). Held weakly, so a channel let go
  // drops it.
  struct ClosedTail {
    std::weak_ptr<NorvTransport::MuxConnection> channel;
    Channel record;  // its received segments only
  };
  // Moves the channel's unread segments (none, maybe) into a tail of their
  // own.
  void KeepUnread(Channel& channel);
  // The tail the channel may still read, or null.
  ClosedTail* FindTail(const std::shared_ptr<NorvTransport::MuxConnection>& channel);
  void DropTail(const NorvTransport::MuxConnection* channel) { closedTails.erase(channel); }

  // Indexed by QosClass.
  std::array<Queue, kQosClassCount> outputQueues;
  std::map<std::uint32_t, std::shared_ptr<Channel>> channels;
  // Re-entrancy guard of the output scheduler: 0 between passes.
  std::int32_t sendingDepth = 0;
  // Set by a pass asked for while one runs: the running pass goes round again.
  bool passAgain = false;
  // Write completions posted and not yet run: a write that completes
  // meanwhile is reported behind them, so writers hear in order.
  std::uint32_t postedWriteCompletions = 0;
  // Highest channel number ever entered; never lowered.
  std::uint32_t highestChannel = 0;
  std::map<const NorvTransport::MuxConnection*, ClosedTail> closedTails;
};

}  // namespace norv::transport
