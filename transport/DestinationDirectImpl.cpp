/*
 * Gives one requester a whole server connection while reusing the base class's connection
 * attempts. A result arrives in _OnConnected, which wraps the stream, enters it as channel 0
 * behind a DirectChannel and posts TryToMakeConnection; that answers the waiting request with the
 * channel. The receiver then calls TakeDirectConnection, which moves the strong reference out of
 * the channel. Until then destination, channel and connection hold each other in a ring, which
 * taking the connection or closing the channel breaks.
 */
#include "transport/DestinationDirectImpl.h"

#include <atomic>
#include <exception>
#include <utility>

#include "log/Log.h"
#include "transport/Channel.h"
#include "transport/DirectConnectionImpl.h"
#include "transport/MuxControl.h"
#include "transport/Pipeline.h"

namespace norv::transport::client::impl {

namespace {

const char kQualifiedName[] = "norv::transport::client::impl::DestinationDirectImpl::";

#define DIRECT_DEST_LOG(level, function)         \
  NORV_LOG(norv::log::level, norv::log::GENERAL) \
      << "norv::transport::client::impl::DestinationDirectImpl::" function ": "

std::atomic<int> g_live{0};

using norv::transport::impl::DirectConnectionImpl;

// Channel 0 of a direct destination. It carries no control protocol: it
// only stands for the direct connection in the channel table, so that
// closing the channel closes the connection. It holds the connection until
// the requester takes it over, then only weakly (the connection holds the
// destination). Writes and reads on it are refused, so no control document
// ever reaches the server's byte stream.
class DirectChannel : public NorvTransport::MuxConnection {
 public:
  DirectChannel(std::shared_ptr<DirectConnectionImpl> direct, std::weak_ptr<NorvTransport::MuxControl> control)
      : pending_(direct), direct_(direct), control_(std::move(control)) {}

  // The moved-from pointer is left empty, so a second call gives null.
  std::shared_ptr<DirectConnectionImpl> Take() { return std::move(pending_); }

  void Close() override {
    // Locked before pending_ is dropped: if the channel holds the last strong reference, the reset
    // would destroy the connection and leave the weak pointer nothing to close.
    const auto direct = direct_.lock();
    pending_.reset();
    if (direct) direct->Close();
  }
  void Write(const ConstBuffer& buffer, const WriteCallback& callback) override {
    if (callback) callback(buffer, IO_ERROR);
  }
  void Read(const Buffer& buffer, const ReadCallback& callback) override {
    if (callback) callback(buffer, 0, IO_ERROR);
  }
  void ReadExactely(const Buffer& buffer, const ReadCallback& callback) override {
    if (callback) callback(buffer, 0, IO_ERROR);
  }
  std::string GetLocalEndpoint() override {
    const auto direct = direct_.lock();
    return direct ? direct->GetLocalEndpoint() : "";
  }
  std::string GetRemoteEndpoint() override {
    const auto direct = direct_.lock();
    return direct ? direct->GetRemoteEndpoint() : "";
  }
  TransportType GetType() override {
    const auto direct = direct_.lock();
    return direct ? direct->GetType() : TRANSPORT_TCP;
  }
  std::string GetName() override {
    const auto direct = direct_.lock();
    return direct ? direct->GetName() : "";
  }
  std::string ToString() override {
    const auto direct = direct_.lock();
    return "DIRECT-->" + (direct ? direct->ToString() : std::string("closed"));
  }
  QosClass GetQos() override { return QOS_NORMAL; }
  bool IsOpen() override {
    const auto direct = direct_.lock();
    return direct && direct->IsOpen();
  }
  void Connect(const std::string&, unsigned short, const ConnectCallback& callback) override {
    if (callback) callback(false);
  }
  bool IsClearToSend() override { return true; }
  void SetClearToSend(bool) override {}
  unsigned short GetChannelId() override { return 0; }
  std::shared_ptr<NorvTransport::MuxControl> GetMuxControl() override { return control_.lock(); }

 private:
  std::shared_ptr<DirectConnectionImpl> pending_;
  std::weak_ptr<DirectConnectionImpl> direct_;
  std::weak_ptr<NorvTransport::MuxControl> control_;
};

}  // namespace

DestinationDirectImpl::DestinationDirectImpl(std::string name, std::weak_ptr<DestinationOwner> owner,
                                             const TransportServerConfig& config,
                                             std::shared_ptr<NorvTransport::Pipeline> pipeline, Factories factories)
    : DestinationMuxImpl(std::move(name), std::move(owner), config, std::move(pipeline), std::move(factories)) {
  ++g_live;
}

DestinationDirectImpl::~DestinationDirectImpl() { --g_live; }

int DestinationDirectImpl::LiveCount() { return g_live.load(); }

// A null channel, or one of another class, fails the dynamic_cast and gives null.
std::shared_ptr<NorvTransport::StreamConnection> DestinationDirectImpl::TakeDirectConnection(const ChannelPtr& channel) {
  auto* direct = dynamic_cast<DirectChannel*>(channel.get());
  if (direct == nullptr) return nullptr;
  return direct->Take();
}

// The same round as in the base class, but without relaying requests as commands and without the
// ping timer, so no control document is written to the server. A closed destination starts
// nothing.
void DestinationDirectImpl::TryToMakeConnection() {
  if (state_ == ST_CLOSED) return;
  CreateDirectConnection();
  CreateProxyConnection();
  CreateProxyTLSConnection();
  CreateTLSConnection();
  CheckForAbsoluteFail();
  if (state_ == ST_NEW) state_ = ST_CONNECTING;
  if (state_ == ST_CONNECTED && !pendingOpenRequests_.empty()) {
    // Served once and let go: the request's callback holds the destination,
    // which must not keep itself alive through it.
    const auto request = pendingOpenRequests_.front();
    // Taken off the queue before it is answered, so a later round cannot serve it again. If
    // channel 0 has gone from the table by now, the requester gets null.
    pendingOpenRequests_.pop_front();
    const auto found = buffers_.channels.find(0);
    Answer(request, found != buffers_.channels.end() ? found->second->connection : nullptr);
  }
  if (state_ == ST_FAILED) {
    DIRECT_DEST_LOG(WARN, "TryToMakeConnection") << "I have ST_FAILED state. Will call Close!";
    Close();
  }
}

// Differs from the base class after the shared checks: no kind is elected, no control read is
// armed and the engine is not asked to read. A failure goes the common way through
// OnConnectFailed, whose posted round starts the next kind.
void DestinationDirectImpl::_OnConnected(Connections kind, bool ok) {
  if (!SettleConnectResult(kind, ok, kQualifiedName)) return;
  if (!ok) {
    OnConnectFailed(kind, kQualifiedName);
    return;
  }
  ConnectionSlot& slot = records_[kind];
  slot.connected = true;
  slot.failed = false;
  // No election: the current kind stays C_NONE, so the multiplexing engine
  // never reads from this connection.
  if (state_ == ST_CONNECTING) {
    state_ = ST_OPENING;
    std::shared_ptr<DestinationMuxImpl> self = shared_from_this();
    auto direct = std::make_shared<DirectConnectionImpl>(slot.connection.stream, GetPipeline(), self);
    auto channel = std::make_shared<Channel>();
    channel->number = 0;
    channel->name = "control";
    channel->connection = std::make_shared<DirectChannel>(direct, self);
    buffers_.channels.clear();
    buffers_.AddChannel(0, channel);
    // Set after channel 0 is in the table, because TryToMakeConnection looks it up as soon as it
    // sees this state.
    state_ = ST_CONNECTED;
  }
  if (state_ == ST_CONNECTED) {
    // Posted through a weak reference: a destination closed in the meantime is not kept alive, and
    // a missing pipeline is passed over instead of throwing.
    if (const auto pipeline = PipelineOrNull()) {
      pipeline->Post([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->TryToMakeConnection();
      });
    }
  }
}

}  // namespace norv::transport::client::impl
