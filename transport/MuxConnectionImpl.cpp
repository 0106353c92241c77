/*
 * Gives one channel of a MUX the interface of a stream connection. Write puts a header in front of
 * the caller's pieces and hands the segment to the engine; Read and Connect go to the engine too.
 * Results come back through OnWritten, OnRead and OnConnected, which log a std::exception thrown
 * by the user's callback and go no further with it. When an operation cannot reach the engine,
 * CompleteHere or OnConnected delivers the failure instead. Close and the destructor share open_,
 * so the engine hears of the end at most once. Pending callbacks capture a shared pointer to the
 * channel.
 */
#include "transport/MuxConnectionImpl.h"

#include <arpa/inet.h>

#include <exception>

#include "log/Log.h"
#include "transport/MuxControl.h"
#include "transport/MuxHeader.h"
#include "transport/NorvTransportImpl.h"
#include "transport/Pipeline.h"

namespace norv::transport::impl {

namespace {

constexpr char kClass[] = "norv::transport::impl::MuxConnectionImpl::";
// The largest value the 16-bit length field holds; 65536 would be cut to 0 by the cast in Write.
constexpr std::size_t kMaxSegmentPayload = 65535;

// What a channel destroyed while open hands the engine: its number and
// destination, since the channel itself can no longer be shared.
class ClosedChannel : public NorvTransport::MuxConnection {
 public:
  ClosedChannel(unsigned short channel, std::shared_ptr<NorvTransport::MuxControl> control, QosClass qos,
                std::string text)
      : channel_(channel), control_(std::move(control)), qos_(qos), text_(std::move(text)) {}
  void Close() override {}
  // Nothing is queued here: the failure is called back at once, on the caller's thread and before
  // the call returns.
  void Write(const ConstBuffer& buffer, const WriteCallback& callback) override {
    if (callback) callback(buffer, IO_ERROR);
  }
  void Read(const Buffer& buffer, const ReadCallback& callback) override {
    if (callback) callback(buffer, 0, IO_ERROR);
  }
  void ReadExactely(const Buffer& buffer, const ReadCallback& callback) override { Read(buffer, callback); }
  std::string GetLocalEndpoint() override { return ""; }
  std::string GetRemoteEndpoint() override { return ""; }
  TransportType GetType() override { return TRANSPORT_MUX; }
  std::string GetName() override { return "MUX"; }
  std::string ToString() override { return text_; }
  QosClass GetQos() override { return qos_; }
  bool IsOpen() override { return false; }
  void Connect(const std::string&, unsigned short, const ConnectCallback& callback) override {
    if (callback) callback(false);
  }
  bool IsClearToSend() override { return true; }
  void SetClearToSend(bool) override {}
  unsigned short GetChannelId() override { return channel_; }
  std::shared_ptr<NorvTransport::MuxControl> GetMuxControl() override { return control_; }

 private:
  unsigned short channel_;
  std::shared_ptr<NorvTransport::MuxControl> control_;
  QosClass qos_;
  std::string text_;
};

// A segment's header and the owner of the caller's bytes behind it.
struct SegmentStorage {
  MuxHeader header;
  std::shared_ptr<const void> payload;
};

// Empty when transport is null or of another type. The channel then acts as if its engine were
// gone: reads and writes with data fail with IO_ERROR, connects answer false, and Close only
// clears open_.
std::weak_ptr<NorvTransportImpl> EngineOf(NorvTransport* transport) {
  auto* engine = dynamic_cast<NorvTransportImpl*>(transport);
  if (engine == nullptr) return {};
  return engine->weak_from_this();
}

}  // namespace

MuxConnectionImpl::MuxConnectionImpl(NorvTransport* transport, std::shared_ptr<NorvTransport::MuxControl> control,
                                     unsigned short channel, std::function<void(IoStatus)> readObserver,
                                     std::string localEndpoint, std::string remoteEndpoint, QosClass qos)
    : local_endpoint_(std::move(localEndpoint)),
      remote_endpoint_(std::move(remoteEndpoint)),
      engine_(EngineOf(transport)),
      control_(std::move(control)),
      channel_(channel),
      qos_(qos),
      read_observer_(std::move(readObserver)) {}

MuxConnectionImpl::~MuxConnectionImpl() {
  // Already false when Close ran before, and then the engine has been told.
  if (!open_.exchange(false)) return;
  // Building the ClosedChannel allocates and the engine call may throw; an exception leaving a
  // destructor would end the program, so both handlers are needed. The channel's last shared owner
  // is gone by now, so shared_from_this cannot be used as in Close.
  try {
    if (const auto engine = engine_.lock()) {
      engine->Close(std::make_shared<ClosedChannel>(channel_, control_, qos_, ToString()));
    }
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kClass << "~MuxConnectionImpl: " << e.what();
  } catch (...) {
  }
}

void MuxConnectionImpl::Close() {
  // Exactly one of several closing threads tells the engine.
  if (!open_.exchange(false)) return;
  if (const auto engine = engine_.lock()) engine->Close(shared_from_this());
}

void MuxConnectionImpl::Write(const ConstBuffer& buffer, const WriteCallback& callback) {
  const std::size_t size = buffer.size();
  if (size == 0 || size > kMaxSegmentPayload) {
    // The 16-bit length cannot carry more, and a segment without data is
    // invalid at the receiver: neither may reach the MUX.
    if (size > 0) {
      NORV_LOG(norv::log::WARN, norv::log::GENERAL)
          << kClass << "Write: Refusing " << size << " Bytes on " << *this << ": more than one segment can carry";
    }
    // Also answered through the pipeline, so the callback does not run inside Write as long as a
    // pipeline exists.
    CompleteLocally(callback, buffer, size == 0 ? IO_OK : IO_ERROR);
    return;
  }
  // One allocation holds the header and keeps the caller's storage alive.
  auto storage = std::make_shared<SegmentStorage>();
  // Both fields are stored in network order: 3 bytes on channel 5 go out behind the header bytes
  // 00 05 00 03.
  storage->header.channel = htons(channel_);
  storage->header.SetSegmentLength(static_cast<unsigned short>(size));
  storage->payload = buffer.storage();
  std::vector<boost::asio::const_buffer> pieces;
  // One more than the caller's pieces, for the header: a buffer of 2 pieces becomes a segment of
  // 3, header first.
  pieces.reserve(buffer.PieceCount() + 1);
  // Points into the shared allocation, whose address stays the same when the storage pointer is
  // moved into the segment below.
  pieces.emplace_back(&storage->header, sizeof(MuxHeader));
  pieces.insert(pieces.end(), buffer.begin(), buffer.end());
  NORV_LOG(norv::log::TRACE4, norv::log::GENERAL)
      << kClass << "Write: Will write " << size << " Bytes on " << *this << " " << storage->header;
  ConstBuffer segment(std::move(pieces), std::move(storage));
  // The output side needs no engine object; a channel whose engine is gone
  // still fails its writes. Read without locking the engine, which costs a
  // write no shared count.
  if (engine_.expired()) {
    CompleteLocally(callback, segment, IO_ERROR);
    return;
  }
  // The completion must take its copy before the engine call moves self away.
  auto self = shared_from_this();
  // The completion holds the segment's header through the segment it is
  // given, so it keeps only the channel and the caller's completion.
  WriteCallback completion = [self, callback](const ConstBuffer& written, IoStatus status) {
    self->OnWritten(callback, written, status);
  };
  try {
    NorvTransportImpl::Write(std::move(self), std::move(segment), std::move(completion));
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kClass << "Write: " << e.what() << " on " << *this;
    CompleteLocally(callback, segment, IO_ERROR);
  }
}

void MuxConnectionImpl::CompleteLocally(const WriteCallback& callback, const ConstBuffer& buffer, IoStatus status) {
  // Without a callback there is nobody to tell, so nothing is posted.
  if (!callback) return;
  auto self = shared_from_this();
  CompleteHere("Write", [self, callback, buffer, status] { self->OnWritten(callback, buffer, status); });
}

void MuxConnectionImpl::CompleteHere(const char* operation, std::function<void()> completion) {
  try {
    // Passed without std::move, so that the handler below still has a completion to call.
    // GetPipeline throws once the destination has been closed.
    control_->GetPipeline()->Post(completion);
  } catch (const std::exception& e) {
    // No pipeline any more: complete here rather than never.
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kClass << operation << ": No pipeline: " << e.what();
    completion();
  }
}

// The last step for engine results and for CompleteLocally alike, so the user's callback is
// guarded the same way on both paths.
void MuxConnectionImpl::OnWritten(const WriteCallback& callback, const ConstBuffer& written, IoStatus status) {
  if (!callback) return;
  try {
    callback(written, status);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kClass << "OnWritten: Caught exception from onWritten: " << e.what();
  }
}

void MuxConnectionImpl::Read(const Buffer& buffer, const ReadCallback& callback) {
  auto self = shared_from_this();
  // Captures by reference because it is used only before Read returns; the completion it posts
  // outlives Read and therefore holds its own copies.
  const auto fail = [&](const char* why) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kClass << "Read: " << why << " on " << *this;
    CompleteHere("Read", [self, callback, buffer] { self->OnRead(callback, buffer, 0, IO_ERROR); });
  };
  // Locked, not just checked as in Write, because the call below needs the engine object to stay
  // alive until it returns.
  const auto engine = engine_.lock();
  if (!engine) {
    fail("No transport engine");
    return;
  }
  try {
    engine->Read(self, buffer, [self, callback](const Buffer& target, unsigned int count, IoStatus status) {
      self->OnRead(callback, target, count, status);
    });
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

void MuxConnectionImpl::OnRead(const ReadCallback& callback, const Buffer& buffer, unsigned int count,
                               IoStatus status) {
  try {
    // A missing callback is logged like one that throws, and in both cases the observer below is
    // not told of the read.
    if (!callback) throw std::bad_function_call();
    callback(buffer, count, status);
    // Runs after the user's callback and sees failures too, since the errors from Read's fail also
    // pass through OnRead.
    if (read_observer_) read_observer_(status);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kClass << "OnRead: Caught exception from onRead: " << e.what();
  }
}

void MuxConnectionImpl::Connect(const std::string& host, unsigned short port, const ConnectCallback& callback) {
  auto self = shared_from_this();
  const auto engine = engine_.lock();
  if (!engine) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kClass << "Connect: No transport engine on " << *this;
    OnConnected(callback, false);
    return;
  }
  engine->Connect(self, host, port, [self, callback](bool ok) { self->OnConnected(callback, ok); });
}

// Posts the answer for both outcomes, so even the immediate false of a missing engine normally
// arrives on the pipeline and not inside Connect.
void MuxConnectionImpl::OnConnected(const ConnectCallback& callback, bool ok) {
  if (!callback) return;
  const auto call = [callback, ok] {
    try {
      callback(ok);
    } catch (const std::exception& e) {
      NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kClass << "OnConnected: Caught exception: " << e.what();
    }
  };
  try {
    GetMuxControl()->GetPipeline()->PostCallback(call);
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kClass << "Connect: No pipeline: " << e.what();
    // With the destination closed there is no pipeline to post to, so the callback runs on the
    // current thread, possibly before Connect returns. The handler inside call keeps its
    // std::exception from reaching Connect's caller.
    call();
  }
}

// Returns a copy made under the lock, since a re-open may replace the text from another thread; a
// reference would outlive the lock.
std::string MuxConnectionImpl::GetLocalEndpoint() {
  std::lock_guard<std::mutex> lock(endpoint_lock_);
  return local_endpoint_;
}

std::string MuxConnectionImpl::GetRemoteEndpoint() {
  std::lock_guard<std::mutex> lock(endpoint_lock_);
  return remote_endpoint_;
}

void MuxConnectionImpl::SetLocalEndpoint(const std::string& endpoint) {
  std::lock_guard<std::mutex> lock(endpoint_lock_);
  local_endpoint_ = endpoint;
}

void MuxConnectionImpl::SetRemoteEndpoint(const std::string& endpoint) {
  std::lock_guard<std::mutex> lock(endpoint_lock_);
  remote_endpoint_ = endpoint;
}

// Channel 5 gives "MUX[5]-->" followed by the destination's text, or by nothing when control_ is
// null.
std::string MuxConnectionImpl::ToString() {
  return "MUX[" + std::to_string(channel_) + "]-->" + (control_ ? control_->ToString() : std::string());
}

// IsClearToSend is a constant true, so there is no state here to switch.
void MuxConnectionImpl::SetClearToSend(bool) {
  NORV_THROW(MuxConnectionImpl, "Unexpecded use of method SetClearToSend()");
}

void MuxConnectionImpl::ReadExactely(const Buffer&, const ReadCallback&) {
  NORV_THROW(MuxConnectionImpl, "Not implemented");
}

}  // namespace norv::transport::impl
