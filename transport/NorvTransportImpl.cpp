#include "transport/NorvTransportImpl.h"

#include <arpa/inet.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "log/Log.h"
#include "transport/Channel.h"
#include "transport/Connection.h"
#include "transport/IoBuffers.h"
#include "transport/MuxControl.h"
#include "transport/MuxHeader.h"
#include "transport/Pipeline.h"
#include "transport/PipelineImpl.h"
#include "transport/QueuedWriteBuffer.h"
#include "transport/detail/PipelineLoop.h"

namespace norv::transport::impl {

namespace {

constexpr char kWrite[] = "norv::transport::impl::NorvTransportImpl::Write";
constexpr char kQueueWrite[] = "norv::transport::impl::NorvTransportImpl::_Write";
constexpr char kPass[] = "norv::transport::impl::NorvTransportImpl::ProcessOutputQueue";
constexpr char kOnWritten[] = "norv::transport::impl::NorvTransportImpl::OnWritten";
constexpr char kReadNext[] = "norv::transport::impl::NorvTransportImpl::_ReadNext";
constexpr char kOnNextRead[] = "norv::transport::impl::NorvTransportImpl::_OnNextRead";
constexpr char kOnNextRead2[] = "norv::transport::impl::NorvTransportImpl::_OnNextRead2";
constexpr char kSkip[] = "norv::transport::impl::NorvTransportImpl::SkipDeadChannelInput";
constexpr char kServeRead[] = "norv::transport::impl::NorvTransportImpl::_Read";

constexpr std::size_t kHeaderSize = sizeof(MuxHeader);
constexpr std::size_t kMaxPayload = 65535;
constexpr std::uint32_t kRealTimeMaxAgeMs = 1000;
// Segments queued together leave in one write of at most one maximum
// segment's bytes, so that a real-time segment queued meanwhile waits no
// longer than behind one segment; and in no more pieces than one sendmsg
// takes (asio's limit).
constexpr std::size_t kMaxBatchBytes = kHeaderSize + kMaxPayload;
constexpr std::size_t kMaxBatchPieces = 64;

#define NORV_TLOG(level) NORV_LOG(norv::log::level, norv::log::GENERAL)

// Posts a write's completion with status to the pipeline of control,
// counted among the destination's posted write completions until it runs.
// Throws when the route to the pipeline is gone.
void PostCompletion(const std::shared_ptr<NorvTransport::MuxControl>& control, const WriteCallback& completion,
                    const ConstBuffer& data, IoStatus status) {
  if (!completion) return;
  const std::shared_ptr<NorvTransport::Pipeline> pipeline = control->GetPipeline();
  IoBuffers& buffers = control->GetIoBuffers();
  ++buffers.postedWriteCompletions;
  try {
    pipeline->PostCallback([control, completion, data, status] {
      --control->GetIoBuffers().postedWriteCompletions;
      completion(data, status);
    });
  } catch (...) {
    --buffers.postedWriteCompletions;
    throw;
  }
}

// The MUX control a queued segment belongs to: the one taken when it was
// queued, else (a record made elsewhere) its channel's.
const std::shared_ptr<NorvTransport::MuxControl>& ControlOf(const QueuedWriteBuffer& buffer,
                                                            std::shared_ptr<NorvTransport::MuxControl>& fallback) {
  if (buffer.control) return buffer.control;
  fallback = buffer.channel->GetMuxControl();
  return fallback;
}

// Posts buffer's completion with status to its channel's pipeline.
void PostWriteCompletion(const QueuedWriteBuffer& buffer, IoStatus status) {
  if (!buffer.completion) return;
  std::shared_ptr<NorvTransport::MuxControl> fallback;
  PostCompletion(ControlOf(buffer, fallback), buffer.completion, buffer.data, status);
}

// Calls the completion of a segment that went out, exceptions contained.
void CallCompletion(const QueuedWriteBuffer& buffer, IoStatus status) {
  if (!buffer.completion) return;
  // Captures no owner, so the function holds it without allocating.
  const QueuedWriteBuffer* written = &buffer;
  PipelineImpl::_CallCallback([written, status] { written->completion(written->data, status); });
}

// Closes the whole MUX; the destination posts its own close.
void ShutDownMux(const char* function, NorvTransport::MuxControl& control) {
  try {
    control.Close();
  } catch (const std::exception& e) {
    NORV_TLOG(ERROR) << function << ": Failed to shut down the MUX transport after error: " << e.what();
  }
}

// Decrements the scheduler's depth however a pass ends.
class DepthGuard {
 public:
  explicit DepthGuard(std::int32_t& depth) : depth_(depth) {}
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  std::int32_t& depth_;
};

}  // namespace

// Segments handed to the server connection in one write, in wire order, and
// the route their completion takes back.
struct NorvTransportImpl::Batch {
  std::vector<std::shared_ptr<QueuedWriteBuffer>> segments;
  MuxControlPtr control;
  std::weak_ptr<NorvTransport::StreamConnection> connection;
};

NorvTransportImpl::~NorvTransportImpl() = default;

std::shared_ptr<NorvTransport::Pipeline> NorvTransportImpl::CreatePipeline() {
  return std::make_shared<PipelineImpl>();
}

// ---------------------------------------------------------------- output

void NorvTransportImpl::Write(MuxConnectionPtr channel, const ConstBuffer& data, const WriteCallback& completion) {
  Write(std::move(channel), ConstBuffer(data), WriteCallback(completion));
}

void NorvTransportImpl::Write(MuxConnectionPtr channel, ConstBuffer&& data, WriteCallback&& completion) {
  if (!channel) throw std::invalid_argument("Write without a channel");
  NORV_TLOG(TRACE4) << kWrite << ": Writing " << data.size() << " bytes to " << *channel;
  MuxControlPtr control = channel->GetMuxControl();
  const std::shared_ptr<NorvTransport::Pipeline> pipeline = control->GetPipeline();
  // The pipeline's own dispatch, without a function object in between: the
  // write travels in the one allocation asio makes for it, its parts moved
  // in. The output side keeps no engine state, so nothing here depends on
  // the engine's life. A stopped pipeline's loop drops it at once.
  DispatchTo(pipeline->IoContext(), [channel = std::move(channel), data = std::move(data),
                              completion = std::move(completion), control = std::move(control)]() mutable {
    _Write(std::move(channel), std::move(data), std::move(completion), std::move(control));
  });
}

void NorvTransportImpl::_Write(MuxConnectionPtr channel, ConstBuffer data, WriteCallback completion,
                               MuxControlPtr control) {
  NORV_TLOG(TRACE4) << kQueueWrite << ": Writing " << data.size() << " bytes to " << *channel;
  // The record once made and until its queue holds it: the data and the
  // completion are its by then, and a failure must report them from it.
  std::shared_ptr<QueuedWriteBuffer> unqueued;
  try {
    const std::size_t size = data.size();
    // The header's length field cannot say 0 (invalid) or more than 65535.
    if (size <= kHeaderSize || size > kHeaderSize + kMaxPayload) {
      throw std::length_error("A MUX segment carries 1 to 65535 bytes, not " +
                              std::to_string(size < kHeaderSize ? 0 : size - kHeaderSize));
    }
    // Once a channel is closed its number may be handed out again, so its
    // data must not go out under that number.
    if (!channel->IsOpen()) {
      NORV_TLOG(DEBUG) << kQueueWrite << ": Not sending " << size << " bytes to the closed channel " << *channel;
      PostCompletion(control, completion, data, IO_CLOSED);
      return;
    }
    const QosClass qos = channel->GetQos();
    if (qos < QOS_SIGNALING || qos > QOS_BULK) {
      throw std::out_of_range("Invalid QOS class " + std::to_string(static_cast<int>(qos)));
    }
    IoBuffers& buffers = control->GetIoBuffers();
    // Made here, on the pipeline, so that it is made and freed on one thread.
    unqueued = std::make_shared<QueuedWriteBuffer>();
    // Only real-time segments expire; the others need no clock read.
    if (qos == QOS_VOIP_RTP || qos == QOS_VIDEO_RTP) unqueued->queuedAt.Now();
    unqueued->channel = std::move(channel);
    unqueued->data = std::move(data);
    unqueued->completion = std::move(completion);
    unqueued->control = std::move(control);
    // An insert at a deque's end that throws (no memory for a new block)
    // leaves both the queue and the record as they were.
    buffers.outputQueues[qos].push_back(std::move(unqueued));
    unqueued.reset();
    ProcessOutputQueue(buffers);
  } catch (const std::exception& e) {
    NORV_TLOG(WARN) << kQueueWrite << ": Caught exception while writing: " << e.what();
    const WriteCallback& failed = unqueued ? unqueued->completion : completion;
    const ConstBuffer& failedData = unqueued ? unqueued->data : data;
    try {
      if (failed) failed(failedData, IO_ERROR);
    } catch (const std::exception& e2) {
      NORV_TLOG(WARN) << kQueueWrite << ": Caught exception from OnWritten callback: " << e2.what();
    }
  }
}

void NorvTransportImpl::ProcessOutputQueue(IoBuffers& buffers) {
  if (++buffers.sendingDepth > 1) {
    --buffers.sendingDepth;
    // The pass further up this thread may already have looked at what this
    // call is about (a write completed inside it, a segment queued from a
    // completion): it goes round once more rather than leave it waiting.
    buffers.passAgain = true;
    return;
  }
  DepthGuard depth(buffers.sendingDepth);
  do {
    buffers.passAgain = false;
    _Pass(buffers);
  } while (buffers.passAgain);
}

void NorvTransportImpl::_Pass(IoBuffers& buffers) {
  // Stale voice and video are worth nothing late; their writers still learn
  // that the data never went out. With neither queued there is nothing to
  // sweep, and the clock is not read.
  if (!buffers.outputQueues[QOS_VOIP_RTP].empty() || !buffers.outputQueues[QOS_VIDEO_RTP].empty()) {
    for (const auto& dropped : buffers.Clean(kRealTimeMaxAgeMs)) {
      try {
        PostWriteCompletion(*dropped, IO_ERROR);
      } catch (const std::exception& e) {
        NORV_TLOG(WARN) << kPass << ": Caught exception: " << e.what();
      }
    }
  }

  // Once a segment is in flight (or the connection is found busy) nothing
  // else can leave in this pass; the remaining turns only log, so they are
  // skipped when those lines are off. Deep queues then cost nothing per pass.
  StreamConnectionPtr busy;
  for (int qos = QOS_SIGNALING; qos < kQosClassCount; ++qos) {
    IoBuffers::Queue& queue = buffers.outputQueues[qos];
    for (std::size_t turns = queue.size(); turns > 0 && !queue.empty(); --turns) {
      if (busy) {
        if (!IsLogEnabled(norv::log::TRACE3, norv::log::GENERAL) &&
            !IsLogEnabled(norv::log::TRACE4, norv::log::NETWORK)) {
          return;
        }
        NORV_LOG(norv::log::TRACE4, norv::log::NETWORK)
            << kPass << ": Sending buffer on QoS class " << static_cast<QosClass>(qos);
        NORV_TLOG(TRACE3) << kPass << ": The connection : " << *busy << " is not clear to send. "
                          << "I will pospone sending further data to it.";
        continue;
      }
      NORV_LOG(norv::log::TRACE4, norv::log::NETWORK)
          << kPass << ": Sending buffer on QoS class " << static_cast<QosClass>(qos);
      const QueuedWriteBuffer* head = queue.front().get();
      std::shared_ptr<Batch> batch;
      try {
        if (!head->channel->IsOpen()) {
          const std::shared_ptr<QueuedWriteBuffer> closed = std::move(queue.front());
          queue.pop_front();
          NORV_TLOG(DEBUG) << kPass << ": Not sending " << closed->data.size() << " bytes to the closed channel "
                           << *closed->channel;
          PostWriteCompletion(*closed, IO_CLOSED);
          continue;
        }
        MuxControlPtr fallback;
        const MuxControlPtr& control = ControlOf(*head, fallback);
        StreamConnectionPtr connection = control->GetCurrentConnection();
        if (connection->IsClearToSend()) {
          batch = std::make_shared<Batch>();
          batch->control = control;
          batch->connection = connection;
          std::size_t waiting = 0;
          for (int later = qos; later < kQosClassCount; ++later) waiting += buffers.outputQueues[later].size();
          batch->segments.reserve(std::min<std::size_t>(waiting, kMaxBatchPieces));
          batch->segments.push_back(std::move(queue.front()));
          queue.pop_front();
          const std::size_t pieceCount = Gather(buffers, qos, *batch);
          // Cleared before the hand-over so that a write completing at once
          // cannot be overtaken by this flag.
          connection->SetClearToSend(false);
          const auto done = [batch](const ConstBuffer& written, IoStatus status) {
            OnWritten(written, status, batch);
          };
          try {
            if (batch->segments.size() == 1) {
              // One segment goes out as it was queued.
              connection->Write(head->data, done);
            } else {
              // Several in one write whose pieces point into the segments
              // that the batch keeps alive.
              std::vector<ConstBuffer::value_type> pieces;
              pieces.reserve(pieceCount);
              for (const auto& segment : batch->segments) {
                pieces.insert(pieces.end(), segment->data.begin(), segment->data.end());
              }
              connection->Write(ConstBuffer(std::move(pieces), batch), done);
            }
          } catch (...) {
            connection->SetClearToSend(true);
            // The segments gathered behind the head go back to the front of
            // their queues, in order; the head is reported below.
            for (auto segment = batch->segments.rbegin(); segment + 1 != batch->segments.rend(); ++segment) {
              buffers.outputQueues[(*segment)->channel->GetQos()].push_front(*segment);
            }
            throw;
          }
        } else {
          NORV_TLOG(TRACE3) << kPass << ": The connection : " << *connection << " is not clear to send. "
                            << "I will pospone sending further data to it.";
        }
        busy = std::move(connection);
      } catch (const std::exception& e) {
        NORV_TLOG(ERROR) << kPass << ": Caught exception while sending buffer: " << e.what();
        // A segment that cannot be routed is reported once and leaves its
        // queue; it would otherwise be reported again at every turn.
        std::shared_ptr<QueuedWriteBuffer> failed;
        if (batch && !batch->segments.empty()) {
          failed = batch->segments.front();
        } else if (!queue.empty() && queue.front().get() == head) {
          failed = std::move(queue.front());
          queue.pop_front();
        }
        try {
          if (failed) PostWriteCompletion(*failed, IO_ERROR);
        } catch (const std::exception& e2) {
          NORV_TLOG(WARN) << kPass << ": Caught exception: " << e2.what();
        }
      }
    }
  }
}

std::size_t NorvTransportImpl::Gather(IoBuffers& buffers, int qos, Batch& batch) {
  const QueuedWriteBuffer& first = *batch.segments.front();
  std::size_t bytes = first.data.size();
  std::size_t pieces = first.data.PieceCount();
  const NorvTransport::MuxControl* control = batch.control.get();
  for (; qos < kQosClassCount; ++qos) {
    IoBuffers::Queue& queue = buffers.outputQueues[qos];
    while (!queue.empty()) {
      const QueuedWriteBuffer& next = *queue.front();
      // A closed channel's segment is reported by the pass that finds it at
      // the head; one routed elsewhere goes out on its own.
      MuxControlPtr fallback;
      if (bytes + next.data.size() > kMaxBatchBytes || pieces + next.data.PieceCount() > kMaxBatchPieces ||
          !next.channel->IsOpen() || ControlOf(next, fallback).get() != control) {
        return pieces;
      }
      bytes += next.data.size();
      pieces += next.data.PieceCount();
      batch.segments.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  }
  return pieces;
}

void NorvTransportImpl::OnWritten(const ConstBuffer& /*written*/, IoStatus status,
                                  const std::shared_ptr<Batch>& batch) {
  const MuxControlPtr& control = batch->control;
  IoBuffers& buffers = control->GetIoBuffers();
  {
    // A writer told of its segment may write again; the pass that asks
    // for waits until every segment of this write has been reported, so
    // that a write completing at once cannot report later segments first.
    ++buffers.sendingDepth;
    DepthGuard depth(buffers.sendingDepth);
    try {
      if (const StreamConnectionPtr connection = batch->connection.lock()) {
        if (status == IO_OK) {
          connection->SetClearToSend(true);
        } else {
          NORV_TLOG(DEBUG) << kOnWritten << ": Got IO status " << static_cast<int>(status) << " on connection "
                           << *connection;
          // The connection stays busy, so nothing more could ever leave
          // through it: give the MUX up instead of stalling every channel.
          ShutDownMux(kOnWritten, *control);
        }
      }
    } catch (const std::exception& e) {
      NORV_TLOG(WARN) << kOnWritten << ": Caught exception: " << e.what();
    }
    // Written together, the segments share the outcome: a failed write may
    // have carried any part of them. Server connections complete on the
    // pipeline, so the writers hear here, without another trip through the
    // queue, unless completions posted earlier have still to run; those
    // come first.
    try {
      if (buffers.postedWriteCompletions > 0) {
        for (const auto& buffer : batch->segments) {
          try {
            PostWriteCompletion(*buffer, status);
          } catch (const std::exception& e) {
            NORV_TLOG(WARN) << kOnWritten << ": Caught exception: " << e.what();
          }
        }
      } else {
        for (const auto& buffer : batch->segments) CallCompletion(*buffer, status);
      }
    } catch (const std::exception& e) {
      NORV_TLOG(WARN) << kOnWritten << ": Caught exception: " << e.what();
    }
  }
  ProcessOutputQueue(buffers);
}

// ----------------------------------------------------------------- input

void NorvTransportImpl::StartReading(const StreamConnectionPtr& connection, const MuxControlPtr& control,
                                     MuxHeader& header) {
  std::weak_ptr<NorvTransportImpl> self = weak_from_this();
  MuxHeader* target = &header;
  control->GetPipeline()->Dispatch([self, connection, control, target] {
    if (const auto engine = self.lock()) engine->_ReadNext(connection, control, *target);
  });
}

void NorvTransportImpl::_ReadNext(const StreamConnectionPtr& connection, const MuxControlPtr& control,
                                  MuxHeader& header) {
  try {
    // Segments the connection already holds are handed out here one after
    // the other, without a completion of their own; only a segment not yet
    // whole waits for one.
    for (;;) {
      const Buffer buffer(&header, kHeaderSize);
      if (!connection->IsOpen()) {
        NORV_TLOG(ERROR) << kReadNext << ": No connection to server";
        ShutDownMux(kReadNext, *control);
        return;
      }
      if (!connection->TakeHeld(buffer)) {
        NORV_TLOG(TRACE4) << kReadNext << ": Will read exactely " << kHeaderSize << " bytes from " << *connection
                          << " into MUX header at " << static_cast<const void*>(&header);
        std::weak_ptr<NorvTransportImpl> self = weak_from_this();
        MuxHeader* target = &header;
        connection->ReadExactely(buffer, [self, connection, control, target](const Buffer& read, unsigned int count,
                                                                            IoStatus status) {
          if (const auto engine = self.lock()) engine->_OnNextRead(connection, control, read, count, status, *target);
        });
        return;
      }
      if (!_OnHeader(connection, control, header)) return;
    }
  } catch (const norv::ExceptionBase<NorvTransport::MuxControl::NoConn>&) {
    NORV_TLOG(TRACE2) << kReadNext
                      << ": Caught NoConnectionException. Assuming that the MUX is dead and everything is OK";
  } catch (const std::exception& e) {
    NORV_TLOG(ERROR) << kReadNext << ": *** Failed to read: " << e.what();
    ShutDownMux(kReadNext, *control);
  }
}

void NorvTransportImpl::_OnNextRead(const StreamConnectionPtr& connection, const MuxControlPtr& control,
                                    const Buffer& /*buffer*/, unsigned int /*count*/, IoStatus status,
                                    MuxHeader& header) {
  if (status != IO_OK) {
    NORV_TLOG(ERROR) << kOnNextRead << ": Got error on read from a dead connection";
    // An orderly end between segments: the server sent all it meant to,
    // and what the channels hold unread stays theirs to read before the end.
    if (status == IO_CLOSED) {
      IoBuffers& buffers = control->GetIoBuffers();
      for (const auto& [number, channel] : buffers.channels) {
        if (number != 0) buffers.KeepUnread(*channel);
      }
    }
    ShutDownMux(kOnNextRead, *control);
    return;
  }
  if (_OnHeader(connection, control, header)) _ReadNext(connection, control, header);
}

bool NorvTransportImpl::_OnHeader(const StreamConnectionPtr& connection, const MuxControlPtr& control,
                                  MuxHeader& header) {
  NORV_TLOG(TRACE4) << kOnNextRead << ": Got MUX header: " << header << " from " << *connection;
  const unsigned short length = header.GetSegmentLength();
  const unsigned short number = ntohs(header.channel);
  if (length == 0) {
    NORV_TLOG(ERROR) << kOnNextRead
                     << ": Got a MUX header with no data-load. That's not valid! Will close this MUX connection! :"
                     << header << " " << *control;
    ShutDownMux(kOnNextRead, *control);
    return false;
  }

  std::weak_ptr<NorvTransportImpl> self = weak_from_this();
  Buffer target;
  ReadCallback completion;
  std::shared_ptr<Channel> channel;
  bool usesPendingRead = false;
  try {
    channel = control->GetIoBuffers().GetChannel(number);
    if (!channel->pendingReads.empty() && channel->receivedSegments.empty()) {
      usesPendingRead = true;
      const PendingRead& pending = channel->pendingReads.front();
      if (pending.target.size() >= length) {
        target = pending.target;
        completion = pending.completion;
      } else {
        // The payload is still read whole, or its tail would be taken for
        // the next header; the reader learns of the underrun afterwards.
        target = Buffer(static_cast<std::size_t>(length));
        completion = [self, control, number, reader = pending.completion, readerTarget = pending.target](
                         const Buffer&, unsigned int count, IoStatus) {
          const auto engine = self.lock();
          if (!engine) return;
          std::shared_ptr<Channel> record;
          try {
            record = control->GetIoBuffers().GetChannel(number);
          } catch (const std::exception&) {
          }
          engine->FailUnderrun(kOnNextRead2, control, record ? record->connection : nullptr, record.get(),
                               readerTarget, reader, count);
        };
      }
    } else {
      target = Buffer(static_cast<std::size_t>(length));
    }
  } catch (const norv::ExceptionBase<IoBuffers::InvalidChannel>&) {
    target = Buffer(static_cast<std::size_t>(length));
    completion = [number, target](const Buffer&, unsigned int count, IoStatus status) {
      SkipDeadChannelInput(number, target, count, status);
    };
  } catch (const norv::ExceptionBase<IoBuffers::TotallyInvalidChannel>& e) {
    NORV_TLOG(ERROR) << kOnNextRead << ": I think I saw an invalid MUX header: " << e.what() << ". From connection "
                     << *connection << ". I will shut down this MUX: " << *control;
    ShutDownMux(kOnNextRead, *control);
    return false;
  }

  const Buffer payload = target.Prefix(length);
  bool held = false;
  try {
    held = connection->TakeHeld(payload);
    if (!held) {
      MuxHeader* headerTarget = &header;
      // The read the payload goes to, answered should the payload never come.
      PendingRead reader;
      if (usesPendingRead) reader = channel->pendingReads.front();
      connection->ReadExactely(payload, [self, connection, control, number, completion, target, headerTarget,
                                         reader](const Buffer&, unsigned int count, IoStatus readStatus) {
        if (const auto engine = self.lock()) {
          engine->_OnNextRead2(connection, control, number, completion, target, count, readStatus, *headerTarget,
                               reader);
        }
      });
    }
  } catch (const std::exception& e) {
    NORV_TLOG(ERROR) << kOnNextRead << ": *** Failed to read: " << e.what();
    ShutDownMux(kOnNextRead, *control);
    return false;
  }
  // The read that the payload goes to is no longer pending once the payload
  // is on its way: a read the delivery itself asks for queues behind it.
  if (usesPendingRead && !channel->pendingReads.empty()) channel->pendingReads.pop_front();
  return held && _Deliver(connection, control, number, completion, target, length);
}

void NorvTransportImpl::_OnNextRead2(const StreamConnectionPtr& connection, const MuxControlPtr& control,
                                     unsigned short number, const ReadCallback& completion, const Buffer& target,
                                     unsigned int count, IoStatus status, MuxHeader& header,
                                     const PendingRead& reader) {
  if (status != IO_OK) {
    NORV_TLOG(ERROR) << kOnNextRead2 << ": Got error on read from " << *connection;
    ShutDownMux(kOnNextRead2, *control);
    // The read left the channel's queue when the header came, so the
    // channel's close cannot answer it: it fails here, or its user waits
    // for good. Posted behind the destination's close, as the close
    // answers the reads still queued; when the close has already run (and
    // ended this read), the destination has no pipeline left to post to.
    if (reader.completion) {
      const auto fail = [completion = reader.completion, target = reader.target] {
        completion(target, 0, IO_ERROR);
      };
      std::shared_ptr<Pipeline> pipeline;
      try {
        pipeline = control->GetPipeline();
      } catch (const std::exception&) {
      }
      try {
        if (pipeline) {
          pipeline->PostCallback(fail);
        } else {
          fail();
        }
      } catch (const std::exception& e) {
        NORV_TLOG(WARN) << kOnNextRead2 << ": Caught exception: " << e.what();
      }
    }
    return;
  }
  // The next header is read once this segment has been handed out; its
  // read starts here rather than after a trip through the pipeline's queue.
  if (_Deliver(connection, control, number, completion, target, count)) _ReadNext(connection, control, header);
}

bool NorvTransportImpl::_Deliver(const StreamConnectionPtr& connection, const MuxControlPtr& control,
                                 unsigned short number, const ReadCallback& completion, const Buffer& target,
                                 unsigned int count) {
  if (completion) {
    NORV_TLOG(TRACE4) << kOnNextRead2 << ": Calling callback to compleate an async read request  for MUX ch# "
                      << number;
    try {
      completion(target, count, IO_OK);
    } catch (const std::exception& e) {
      NORV_TLOG(ERROR) << kOnNextRead2 << ": Caught exception from callback: " << e.what();
      NORV_TLOG(ERROR) << kOnNextRead2 << ": Got error on read from " << *connection;
      ShutDownMux(kOnNextRead2, *control);
      return false;
    }
    return true;
  }
  NORV_TLOG(TRACE4) << kOnNextRead2 << ": Storing the incoming MUX segment for ch# " << number;
  std::shared_ptr<Channel> channel;
  try {
    channel = control->GetIoBuffers().GetChannel(number);
  } catch (const std::exception&) {
    // Closed while its payload was on the way: the payload is already
    // read, so the stream stays in step and the data is simply dropped.
    SkipDeadChannelInput(number, target, count, IO_OK);
    return true;
  }
  ReceivedSegment segment;
  segment.receivedAt.Now();
  segment.data = target;
  segment.size = count;
  segment.status = IO_OK;
  channel->receivedSegments.push_back(std::move(segment));
  if (channel->receivedSegments.size() > Channel::kMaxRealTimeSegments && channel->connection &&
      channel->connection->GetQos() < QOS_NORMAL) {
    NORV_TLOG(TRACE1) << kOnNextRead2
                      << ": I will reduce the number of queued input buffers by dropping the oldest one.";
    channel->receivedSegments.pop_front();
  }
  // A read posted after this segment's header was read found nothing
  // stored and queued itself; it is owed this segment (or an older one).
  try {
    while (!channel->pendingReads.empty() && !channel->receivedSegments.empty()) {
      const PendingRead pending = channel->pendingReads.front();
      channel->pendingReads.pop_front();
      ServeStored(control, channel->connection, *channel, pending.target, pending.completion);
    }
  } catch (const std::exception& e) {
    NORV_TLOG(ERROR) << kOnNextRead2 << ": Caught exception while serving a queued read: " << e.what();
    ShutDownMux(kOnNextRead2, *control);
    return false;
  }
  return true;
}

void NorvTransportImpl::SkipDeadChannelInput(unsigned short channel, const Buffer& /*payload*/,
                                             unsigned int /*count*/, IoStatus /*status*/) {
  NORV_TLOG(TRACE3) << kSkip << ": Ignoring incoming data for dead MUX channel #" << channel;
}

void NorvTransportImpl::Read(const MuxConnectionPtr& channel, const Buffer& target, const ReadCallback& completion) {
  if (!channel) throw std::invalid_argument("Read without a channel");
  const std::shared_ptr<Pipeline> pipeline = channel->GetMuxControl()->GetReadPipeline();
  std::weak_ptr<NorvTransportImpl> self = weak_from_this();
  pipeline->Dispatch([self, channel, target, completion] {
    if (const auto engine = self.lock()) engine->_Read(channel, target, completion);
  });
}

void NorvTransportImpl::_Read(const MuxConnectionPtr& channel, const Buffer& target, const ReadCallback& completion) {
  try {
    const MuxControlPtr control = channel->GetMuxControl();
    IoBuffers& buffers = control->GetIoBuffers();
    if (IoBuffers::ClosedTail* tail = buffers.FindTail(channel)) {
      // Ended by the server: what it sent before is read first, then the end.
      if (!tail->record.receivedSegments.empty()) {
        ServeStored(control, channel, tail->record, target, completion);
      } else {
        buffers.DropTail(channel.get());
        control->GetReadPipeline()->PostCallback([completion, target] { completion(target, 0, IO_CLOSED); });
      }
      return;
    }
    const std::shared_ptr<Channel> record = buffers.GetChannel(channel->GetChannelId());
    // A closed channel's number may be handed out again: the record is then
    // the newer channel's, and its data is not this one's to read.
    if (record->connection.get() != channel.get()) NORV_THROW(IoBuffers::InvalidChannel, "Invalid MUX channel");
    if (!record->receivedSegments.empty()) {
      ServeStored(control, channel, *record, target, completion);
    } else {
      NORV_TLOG(TRACE4) << kServeRead << ": Queuing read request";
      record->pendingReads.push_back(PendingRead{completion, target});
    }
  } catch (const std::exception& e) {
    NORV_TLOG(WARN) << kServeRead << ": Caught exception:" << e.what();
    try {
      completion(target, 0, IO_ERROR);
    } catch (const std::exception& e2) {
      NORV_TLOG(WARN) << kServeRead << ": Caught exception from OnRead: " << e2.what();
    }
  }
}

void NorvTransportImpl::ServeStored(const MuxControlPtr& control, const MuxConnectionPtr& connection,
                                    Channel& record, const Buffer& target, const ReadCallback& completion) {
  const ReceivedSegment& segment = record.receivedSegments.front();
  const std::size_t capacity = target.size();
  NORV_TLOG(TRACE2) << kServeRead << ": Copying data. The destination (buffer or requested size) is " << capacity
                    << " bytes and we have " << segment.size << " bytes of data pending in the first queued buffer";
  if (segment.size > capacity) {
    FailUnderrun(kServeRead, control, connection, &record, target, completion, segment.size);
    return;
  }
  target.CopyFrom(segment.data.data(), segment.size);
  const unsigned int size = segment.size;
  const IoStatus status = segment.status;
  record.receivedSegments.pop_front();
  control->GetReadPipeline()->PostCallback(
      [completion, target, size, status] { completion(target, size, status); });
}

void NorvTransportImpl::FailUnderrun(const char* function, const MuxControlPtr& control,
                                     const MuxConnectionPtr& connection, Channel* record, const Buffer& target,
                                     const ReadCallback& reader, std::size_t need) {
  NORV_TLOG(ERROR) << function << ": *** Buffer underrun. Have " << target.size() << " bytes, but I need a buffer of "
                   << need << " bytes!";
  const std::shared_ptr<Pipeline> pipeline = control->GetPipeline();
  pipeline->PostCallback([reader, target] { reader(target, 0, IO_ERROR); });
  if (connection) {
    std::weak_ptr<NorvTransportImpl> self = weak_from_this();
    pipeline->Post([self, connection] {
      if (const auto engine = self.lock()) engine->Close(connection);
    });
  }
  if (record) record->receivedSegments.clear();
}

}  // namespace norv::transport::impl
