#pragma once
// The multiplexing engine. Channel writes become segments queued by QoS class
// in their destination's IoBuffers and go out one at a time over the
// destination's current server connection, strictly by class; each server
// connection has one read loop that hands arriving segments to the channels'
// readers. The engine keeps no per-destination state: everything it touches
// is reached through the channel or the MUX control it is given, on the
// destination's pipeline thread.
//
// Write, Read and StartReading may be called from any thread; they dispatch
// to the pipeline. Completions reach users on the pipeline thread. The
// engine must live in a std::shared_ptr: pending reads hold it weakly and
// are dropped once it is gone; the output side uses no engine state, so
// writes handed over go out and complete whatever becomes of the engine.

#include <memory>
#include <string>
#include <vector>

#include "transport/MuxConnection.h"
#include "transport/NorvTransport.h"

namespace norv::transport {

class Channel;
class IoBuffers;
struct PendingRead;
struct MuxHeader;
struct QueuedWriteBuffer;

namespace impl {

class NorvTransportImpl : public virtual NorvTransport,
                          public std::enable_shared_from_this<NorvTransportImpl> {
 public:
  using MuxConnectionPtr = std::shared_ptr<NorvTransport::MuxConnection>;
  using StreamConnectionPtr = std::shared_ptr<NorvTransport::StreamConnection>;
  using MuxControlPtr = std::shared_ptr<NorvTransport::MuxControl>;

  ~NorvTransportImpl() override;

  // Re-opens the channel towards host and port over its MUX.
  virtual void Connect(const MuxConnectionPtr& channel, const std::string& host, unsigned short port,
                       const ConnectCallback& callback) = 0;
  // Closes the channel on its MUX.
  virtual void Close(const MuxConnectionPtr& channel) = 0;
  using NorvTransport::Close;

  // A new running PipelineImpl.
  std::shared_ptr<Pipeline> CreatePipeline() override;

  // Queues one segment: data already starts with the 4-byte header and
  // carries 1 to 65535 payload bytes. The completion gets IO_OK once the
  // segment went out, IO_CLOSED when the channel is closed before it did,
  // and IO_ERROR otherwise (a write failure, an unroutable or malformed
  // segment, a real-time segment that waited more than a second, or no
  // memory to queue it). Uses no engine state. When the channel's route to
  // its pipeline fails, the moving form throws with data and completion
  // left as they were.
  static void Write(MuxConnectionPtr channel, ConstBuffer&& data, WriteCallback&& completion);
  static void Write(MuxConnectionPtr channel, const ConstBuffer& data, const WriteCallback& completion);

  // Starts the read loop of a server connection. header is the loop's read
  // target and must live as long as the MUX control does.
  void StartReading(const StreamConnectionPtr& connection, const MuxControlPtr& control, MuxHeader& header);

  // Completes with one whole segment of the channel: IO_OK and its size, or
  // IO_ERROR and 0 when target is smaller than the segment (the channel is
  // then closed), the channel is gone or the server connection fails inside
  // the segment.
  void Read(const MuxConnectionPtr& channel, const Buffer& target, const ReadCallback& completion);

  // One scheduling pass over a destination's output queues, repeated while
  // calls made inside it asked for one; on the pipeline.
  static void ProcessOutputQueue(IoBuffers& buffers);

 protected:
  NorvTransportImpl() = default;

 private:
  // Segments handed to the server connection in one write.
  struct Batch;

  // Queues a segment handed over by Write; on the pipeline.
  static void _Write(MuxConnectionPtr channel, ConstBuffer data, WriteCallback completion, MuxControlPtr control);
  static void _Pass(IoBuffers& buffers);
  // Moves the segments that may follow batch's first one in the same write
  // from the queues of class qos and below into batch: in the order a pass
  // would send them, while they fit in one write. Answers the pieces of the
  // whole batch.
  static std::size_t Gather(IoBuffers& buffers, int qos, Batch& batch);
  static void OnWritten(const ConstBuffer& written, IoStatus status, const std::shared_ptr<Batch>& batch);

  void _ReadNext(const StreamConnectionPtr& connection, const MuxControlPtr& control, MuxHeader& header);
  void _OnNextRead(const StreamConnectionPtr& connection, const MuxControlPtr& control, const Buffer& buffer,
                   unsigned int count, IoStatus status, MuxHeader& header);
  // Routes the segment whose header was just read: its payload goes to the
  // channel at once when the connection holds it (true: the loop reads the
  // next header), else a payload read is started (false).
  bool _OnHeader(const StreamConnectionPtr& connection, const MuxControlPtr& control, MuxHeader& header);
  // reader is the channel's read that the payload was taken for, if any:
  // it fails with the payload read rather than never completing.
  void _OnNextRead2(const StreamConnectionPtr& connection, const MuxControlPtr& control, unsigned short channel,
                    const ReadCallback& completion, const Buffer& target, unsigned int count, IoStatus status,
                    MuxHeader& header, const PendingRead& reader);
  // Hands a whole payload to its reader or stores it; false when the MUX
  // was shut down on the way.
  bool _Deliver(const StreamConnectionPtr& connection, const MuxControlPtr& control, unsigned short channel,
                const ReadCallback& completion, const Buffer& target, unsigned int count);
  static void SkipDeadChannelInput(unsigned short channel, const Buffer& payload, unsigned int count,
                                   IoStatus status);
  void _Read(const MuxConnectionPtr& channel, const Buffer& target, const ReadCallback& completion);
  // Completes one read with the channel's oldest stored segment (posted).
  void ServeStored(const MuxControlPtr& control, const MuxConnectionPtr& connection, Channel& record,
                   const Buffer& target, const ReadCallback& completion);

  // Reports an underrun to reader (posted), closes the channel and drops
  // what it had received; record may be null when the channel is gone.
  void FailUnderrun(const char* function, const MuxControlPtr& control, const MuxConnectionPtr& connection,
                    Channel* record, const Buffer& target, const ReadCallback& reader, std::size_t need);
};

}  // namespace impl
}  // namespace norv::transport
