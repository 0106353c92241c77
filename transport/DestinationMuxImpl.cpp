/*
 * Shares one server connection among many channels. TryToMakeConnection drives it: each round
 * starts the next permitted kind of connection, and the result comes back through _OnConnected,
 * which posts another round or sets up the control channel and moves state_ to ST_CONNECTED. Open
 * requests wait in pendingOpenRequests_ until then, go out as XML commands on channel 0 and are
 * matched to replies by id in pendingCommands_. state_ and the tables have no lock and belong to
 * the pipeline; the pipeline pointers are guarded by pipelineMutex_. Teardown runs through _Close,
 * which tells whoever still waits and drops the pipeline last.
 */
#include "transport/DestinationMuxImpl.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "log/Log.h"
#include "transport/Channel.h"
#include "transport/ControlDocument.h"
#include "transport/DestinationOwner.h"
#include "transport/MuxConnectionImpl.h"
#include "transport/NorvTransportImpl.h"
#include "transport/Pipeline.h"
#include "transport/ProxyClientImpl.h"
#include "transport/SSLClientConnectionImpl.h"
#include "transport/SSLClientProxyConnectionImpl.h"
#include "transport/TcpConnectionImpl.h"

namespace norv::transport::client::impl {

namespace {

const char kQualifiedName[] = "norv::transport::client::impl::DestinationMuxImpl::";

#define DEST_LOG(level, function)                       \
  NORV_LOG(norv::log::level, norv::log::GENERAL)        \
      << "norv::transport::client::impl::DestinationMuxImpl::" function ": "

// Keeps a reference, so it has to be used within the statement that creates it, as the log lines
// here do.
struct Quoted {
  const std::string& text;
};
std::ostream& operator<<(std::ostream& out, const Quoted& q) {
  norv::log::WriteQuoted(out, q.text);
  return out;
}

// Passed to reply callbacks as the text when ok is false. It is not XML, so a callback has to look
// at ok before it parses the text.
const char* const kFailedToSend = "failed to send command";

}  // namespace

const char* ConnectionKindName(DestinationMuxImpl::Connections kind) {
  switch (kind) {
    case DestinationMuxImpl::C_DIRECT: return "C_DIRECT";
    case DestinationMuxImpl::C_TLS: return "C_TLS";
    case DestinationMuxImpl::C_PROXY: return "C_PROXY";
    case DestinationMuxImpl::C_PROXY_TLS: return "C_PROXY_TLS";
    case DestinationMuxImpl::C_NONE: return "C_NONE";
  }
  // Reached by a value outside the enum. The switch has no default label, which lets compilers
  // warn when a new kind is left out.
  return "C_UNKNOWN";
}

// The engine is captured weakly, so factories stored in a destination do not keep the transport
// alive. tls is captured as a plain pointer and has to stay valid for as long as these factories
// may be asked for a connection.
DestinationMuxImpl::Factories DestinationMuxImpl::DefaultFactories(
    std::weak_ptr<norv::transport::impl::NorvTransportImpl> engine, ::net::TlsContext* tls) {
  namespace ti = norv::transport::impl;
  Factories factories;
  factories.server = [tls](Connections kind, const TransportServerConfig& config,
                           const std::shared_ptr<boost::asio::io_context>& io) {
    std::shared_ptr<ti::SocketConnectionImpl> made;
    switch (kind) {
      case C_DIRECT: made = std::make_shared<ti::TcpConnectionImpl>(io, "TCP"); break;
      case C_TLS: made = std::make_shared<ti::SSLClientConnectionImpl>(io, "SSL", tls); break;
      case C_PROXY: made = std::make_shared<ti::ProxyClientImpl>(io, config, tls); break;
      default: made = std::make_shared<ti::SSLClientProxyConnectionImpl>(io, config, tls); break;
    }
    // Both pointers share one object: stream is the side that is handed on and closed, connector
    // the side StartKind calls ConnectWithTimeout on. Emptying a slot has to drop both to release
    // it.
    ServerConnection connection;
    connection.stream = std::dynamic_pointer_cast<NorvTransport::StreamConnection>(made);
    connection.connector = made;
    return connection;
  };
  factories.channel = [engine](const std::shared_ptr<NorvTransport::MuxControl>& control, std::uint16_t number,
                               const std::string& local, const std::string& remote, QosClass qos) -> ChannelPtr {
    const auto transport = engine.lock();
    if (!transport) throw std::runtime_error("No transport for a MUX channel");
    return std::make_shared<ti::MuxConnectionImpl>(transport.get(), control, number, nullptr, local, remote, qos);
  };
  factories.setEndpoints = [](NorvTransport::MuxConnection& channel, const std::string& local,
                              const std::string& remote) {
    // A channel of another class is left as it is; its endpoints are not updated.
    if (auto* mux = dynamic_cast<ti::MuxConnectionImpl*>(&channel)) {
      mux->SetLocalEndpoint(local);
      mux->SetRemoteEndpoint(remote);
    }
  };
  return factories;
}

// Destroying an asio timer cancels its wait as well, so resetting the handle ends the timer just
// as Cancel() does. The handler still runs, with cancelled set, unless its expiry was already
// queued.
struct DestinationMuxImpl::Timer : DestinationMuxImpl::TimerHandle {
  explicit Timer(boost::asio::io_context& io) : timer(io) {}
  void Cancel() override { timer.cancel(); }
  boost::asio::steady_timer timer;
};

// Held by the queue and later by the reply callback of its command. failed marks a request that
// has been given up, while answered is tested before the callback is handed over, so that the
// requester hears once.
struct DestinationMuxImpl::OpenChannelReq {
  std::string host;
  std::uint16_t port = 0;
  TransportType protocol = TRANSPORT_TCP;
  ChannelCallback callback;
  std::string id;
  QosClass qos = QOS_NORMAL;
  // The requester has been answered; nothing answers it again.
  bool failed = false;
  bool answered = false;
  Metadata metadata;
};

// Starts nothing; the first request or a call of TryToMakeConnection does. records_ is indexed by
// the kind itself and keeps this size, so references to its slots stay valid. The slot of C_NONE
// never gets a connection, which makes a lookup through currentKind_ give null while no kind is
// elected.
DestinationMuxImpl::DestinationMuxImpl(std::string name, std::weak_ptr<DestinationOwner> owner,
                                       const TransportServerConfig& config,
                                       std::shared_ptr<NorvTransport::Pipeline> pipeline, Factories factories)
    : records_(5),
      owner_(std::move(owner)),
      config_(config),
      name_(std::move(name)),
      factories_(std::move(factories)),
      pipeline_(std::move(pipeline)),
      controlReadBuffer_(kControlReadSize) {
  for (int kind = C_DIRECT; kind <= C_NONE; ++kind) records_[kind].kind = static_cast<Connections>(kind);
}

// Does not announce the close: weak references can no longer be locked here, so nothing could wait
// for the requests to be written. The catch is needed because an exception that leaves a
// destructor ends the process.
DestinationMuxImpl::~DestinationMuxImpl() {
  try {
    _Close(false);
  } catch (const std::exception& e) {
    DEST_LOG(ERROR, "~DestinationMuxImpl") << "Caught exception while closing: " << e.what();
  }
}

// The pointer is copied under the lock and used outside it, so _Close may drop pipeline_ meanwhile
// without pulling it from under a caller. Throws once that has happened; code that may run so late
// uses PipelineOrNull or looks at pipeline_ itself.
std::shared_ptr<NorvTransport::Pipeline> DestinationMuxImpl::GetPipeline() {
  std::shared_ptr<NorvTransport::Pipeline> pipeline;
  {
    std::lock_guard<std::mutex> lock(pipelineMutex_);
    pipeline = pipeline_;
  }
  if (!pipeline) NORV_THROW(NoPipeline, "No pipeline");
  return pipeline;
}

// Unlike GetPipeline this can still succeed after _Close: when closed channels left tails behind,
// _Close keeps a weak reference to the pipeline, which works for as long as somebody else owns it.
std::shared_ptr<NorvTransport::Pipeline> DestinationMuxImpl::GetReadPipeline() {
  std::shared_ptr<NorvTransport::Pipeline> pipeline;
  {
    std::lock_guard<std::mutex> lock(pipelineMutex_);
    pipeline = pipeline_ ? pipeline_ : tailPipeline_.lock();
  }
  if (!pipeline) NORV_THROW(NoPipeline, "No pipeline");
  return pipeline;
}

std::shared_ptr<NorvTransport::Pipeline> DestinationMuxImpl::PipelineOrNull() {
  std::lock_guard<std::mutex> lock(pipelineMutex_);
  return pipeline_;
}

std::shared_ptr<boost::asio::io_context> DestinationMuxImpl::GetIoService() {
  std::shared_ptr<NorvTransport::Pipeline> pipeline;
  {
    std::lock_guard<std::mutex> lock(pipelineMutex_);
    pipeline = pipeline_;
  }
  if (!pipeline) throw std::runtime_error("ClientTransportImpl::DestinationMuxImpl::GetIoService() No pipeline impl");
  return pipeline->GetIoService();
}

// Callers have to expect two outcomes besides a connection: null while currentKind_ is C_NONE, and
// an exception after the close.
std::shared_ptr<NorvTransport::StreamConnection> DestinationMuxImpl::GetCurrentConnection() {
  // The records outlive the close (the engine's read loop may still point
  // into one), but no connection is handed out any more.
  if (state_ == ST_CLOSED) NORV_THROW(NorvTransport::MuxControl::NoConn, "No connections");
  return records_[currentKind_].connection.stream;
}

// The work is posted, not done here, so this may be called from the middle of another step. The
// closure holds the destination until the work has run. Without a pipeline _Close has already
// finished and there is nothing left to do.
void DestinationMuxImpl::Close() {
  std::shared_ptr<NorvTransport::Pipeline> pipeline;
  {
    std::lock_guard<std::mutex> lock(pipelineMutex_);
    pipeline = pipeline_;
  }
  if (!pipeline) return;
  pipeline->Post([self = shared_from_this()] { self->_Close(); });
}

// Callbacks are handed to the pipeline so that they do not run in the middle of a step that is
// still changing the tables. After _Close has dropped the pipeline, f runs on the calling thread
// and an exception from it is logged and goes no further.
void DestinationMuxImpl::CallCallback(std::function<void()> f) {
  std::shared_ptr<NorvTransport::Pipeline> pipeline;
  {
    std::lock_guard<std::mutex> lock(pipelineMutex_);
    pipeline = pipeline_;
  }
  if (pipeline) {
    pipeline->PostCallback(std::move(f));
    return;
  }
  DEST_LOG(DEBUG, "CallCallback") << "No pipeline. Will call the callback from own thread.";
  try {
    f();
  } catch (const std::exception& e) {
    DEST_LOG(ERROR, "CallCallback") << "Caught exception from callback: " << e.what();
  }
}

// ---------------------------------------------------------------------------
// The connection race

bool DestinationMuxImpl::HasFailed(Connections kind) const {
  // Once the outcome is settled no kind counts as failed, so a late round can neither start a
  // fallback kind nor give up a second time.
  if (state_ == ST_CONNECTED || state_ == ST_FAILED || state_ == ST_CLOSED) return false;
  // A kind the configuration does not allow counts as failed, which lets the attempts step over
  // it. With C_TLS alone allowed, the direct and proxy kinds read as failed at once and the first
  // round starts TLS.
  if ((config_.allowedKinds & (1u << kind)) == 0) return true;
  return records_[kind].failed;
}

// A slot with a stream is under way or connected. The failed flag is needed beside that test
// because OnConnectFailed empties the slot: without it the next round would start the same kind
// again, without end.
bool DestinationMuxImpl::MayStart(Connections kind) const {
  const ConnectionSlot& slot = records_[kind];
  return (config_.allowedKinds & (1u << kind)) != 0 && !slot.connection.stream && !slot.failed;
}

void DestinationMuxImpl::CreateDirectConnection() {
  if (MayStart(C_DIRECT)) StartKind(C_DIRECT);
}

void DestinationMuxImpl::CreateProxyConnection() {
  if (MayStart(C_PROXY) && config_.HasProxy() && HasFailed(C_DIRECT)) StartKind(C_PROXY);
}

void DestinationMuxImpl::CreateProxyTLSConnection() {
  if (MayStart(C_PROXY_TLS) && config_.HasProxy() && HasFailed(C_DIRECT) && HasFailed(C_PROXY)) {
    StartKind(C_PROXY_TLS);
  }
}

// TLS is the last resort. The order is direct, then plain proxy and proxy with TLS if a proxy is
// configured, then TLS. Each kind waits until those before it have failed, so one attempt runs at
// a time.
void DestinationMuxImpl::CreateTLSConnection() {
  if (!MayStart(C_TLS) || !HasFailed(C_DIRECT)) return;
  if (config_.HasProxy() && !(HasFailed(C_PROXY) && HasFailed(C_PROXY_TLS))) return;
  StartKind(C_TLS);
}

// The host and port passed to the connector name the server for the proxied kinds too; the proxy's
// own address reaches the connection through config_, which the factory gets. Time limits differ
// by whether a proxy is used, addresses by whether TLS is.
void DestinationMuxImpl::StartKind(Connections kind) {
  const bool proxied = kind == C_PROXY || kind == C_PROXY_TLS;
  std::ostringstream line;
  switch (kind) {
    case C_DIRECT: line << "Preparing TCP connection to server endpoint " << name_; break;
    case C_TLS: line << "Preparing TLS connection to server endpoint " << name_; break;
    case C_PROXY: line << "Preparing Proxy connection to server endpoint " << name_; break;
    default: line << "Preparing Proxy+SSL connection to server endpoint " << name_; break;
  }
  if (proxied) {
    line << " using proxy server at " << (config_.proxyTls ? "https://" : "") << config_.proxyHost << ":"
         << config_.proxyPort;
    if (!config_.proxyUser.empty()) line << " user: " << config_.proxyUser;
  }
  DEST_LOG(DEBUG, "StartKind") << line.str();
  ServerConnection connection = factories_.server(kind, config_, GetIoService());
  ConnectionSlot& slot = records_[kind];
  // Stored before connecting: the filled slot is what keeps MayStart from starting this kind
  // twice, and _OnConnected looks for the connection here.
  slot.connection = connection;
  const bool tls = kind == C_TLS || kind == C_PROXY_TLS;
  const std::string& host = tls ? config_.tlsHost : config_.serverHost;
  const std::uint16_t port = tls ? config_.tlsPort : config_.serverPort;
  const unsigned int timeout = proxied ? config_.proxyConnectTimeout : config_.directConnectTimeout;
  std::weak_ptr<DestinationMuxImpl> weak = weak_from_this();
  connection.connector->ConnectWithTimeout(
      host, port,
      [weak, kind](bool ok) {
        // A destination that has gone meanwhile is left alone.
        if (const auto self = weak.lock()) self->_OnConnected(kind, ok);
      },
      timeout);
}

// Runs again whenever something may have moved: a new request, a failed attempt, a finished
// connection. Each Create call tests its own conditions, so a repeated round starts nothing twice.
// Example without a proxy: the first round starts direct; when that fails, the next one passes
// over both proxy kinds and starts TLS; when that fails too, CheckForAbsoluteFail gives up and the
// destination is closed.
void DestinationMuxImpl::TryToMakeConnection() {
  if (state_ == ST_CLOSED) return;
  CreateDirectConnection();
  CreateProxyConnection();
  CreateProxyTLSConnection();
  CreateTLSConnection();
  CheckForAbsoluteFail();
  if (state_ == ST_NEW) state_ = ST_CONNECTING;
  if (state_ == ST_CONNECTED) {
    RelayPendingRequests();
    // The handle stays set after the timer has fired, so this happens once per connection; from
    // then on _OnPingReply arms the next ping.
    if (!pingTimer_) StartPingTimer();
  }
  if (state_ == ST_FAILED) {
    DEST_LOG(WARN, "TryToMakeConnection") << "I have ST_FAILED state. Will call Close!";
    Close();
  }
}

// Deals with results that come too late or are not wanted, closing the connection and emptying the
// slot. False tells the caller to stop there; true means that the result still counts, be it
// success or failure. qualifiedName is the caller's log prefix, since the direct destination uses
// this code as well.
bool DestinationMuxImpl::SettleConnectResult(Connections kind, bool ok, const char* qualifiedName) {
  NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
      << qualifiedName << "_OnConnected: " << (ok ? "Successful" : "Failed to") << " connect "
      << ConnectionKindName(kind) << " on " << static_cast<MuxControl&>(*this);
  ConnectionSlot& slot = records_[kind];
  if (state_ == ST_CLOSED || state_ == ST_FAILED) {
    // Too late: the destination is going away.
    if (ok && slot.connection.stream) slot.connection.stream->Close();
    slot.connection = ServerConnection();
    slot.connected = false;
    return false;
  }
  if (ok && state_ == ST_CONNECTED) {
    NORV_LOG(norv::log::NOTICE, norv::log::GENERAL)
        << qualifiedName << "_OnConnected: I don't need transport " << ConnectionKindName(kind)
        << " as I'm already connected to the server. " << static_cast<MuxControl&>(*this);
    if (auto stream = slot.connection.stream) GetPipeline()->Post([stream] { stream->Close(); });
    slot.connected = false;
    slot.failed = false;
    slot.connection = ServerConnection();
    return false;
  }
  return true;
}

// The flag is set before the next round is posted, because that round reads it to pick the next
// kind. The round is virtual, so a direct destination gets its own version. Weak reference and
// PipelineOrNull let a destination that closes meanwhile go quietly instead of throwing.
void DestinationMuxImpl::OnConnectFailed(Connections kind, const char* qualifiedName) {
  NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
      << qualifiedName << "_OnConnected: Failed to connect to the server " << Quoted{name_} << " on "
      << ConnectionKindName(kind);
  ConnectionSlot& slot = records_[kind];
  slot.failed = true;
  slot.connection = ServerConnection();
  if (const auto pipeline = PipelineOrNull()) {
    pipeline->Post([weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->TryToMakeConnection();
    });
  }
}

void DestinationMuxImpl::_OnConnected(Connections kind, bool ok) {
  if (!SettleConnectResult(kind, ok, kQualifiedName)) return;
  if (!ok) {
    OnConnectFailed(kind, kQualifiedName);
    return;
  }
  ConnectionSlot& slot = records_[kind];
  slot.connected = true;
  slot.failed = false;
  // May post a verification ping. As that is posted and not called, it runs after state_ has
  // become ST_CONNECTED below; called directly from here, Ping would find ST_CONNECTING and return
  // without sending.
  ElectDefaultConnection();
  // Taken for the first connection only. Channel 0 goes into the table before ST_CONNECTED is set,
  // because that state lets commands and reads through and they look channel 0 up at once. The
  // first control read is posted ahead of the round that relays the waiting requests.
  if (state_ == ST_CONNECTING) {
    state_ = ST_OPENING;
    buffers_.channels.clear();
    auto control = std::make_shared<Channel>();
    control->number = 0;
    control->name = "control";
    control->connection = factories_.channel(shared_from_this(), 0, "", "", QOS_SIGNALING);
    buffers_.AddChannel(0, control);
    state_ = ST_CONNECTED;
    GetPipeline()->Post([self = shared_from_this()] { self->_ReadControl(); });
  }
  if (state_ == ST_CONNECTED) {
    if (const auto owner = Owner()) {
      if (const auto engine = owner->GetEngine()) {
        // slot.header lies inside records_, which is not resized, so the read loop may go on using
        // it while other slots change.
        engine->StartReading(slot.connection.stream, shared_from_this(), slot.header);
      }
    }
    GetPipeline()->Post([self = shared_from_this()] { self->TryToMakeConnection(); });
  }
}

// The preference is not the order of the attempts: a connected direct link wins, then TLS, then
// proxy, then proxy with TLS. If the best one is current already, nothing changes. A switch is
// checked with a single ping that starts the wait for a reply but, with restart false, not the
// regular ping cycle.
void DestinationMuxImpl::ElectDefaultConnection() {
  for (Connections kind : {C_DIRECT, C_TLS, C_PROXY, C_PROXY_TLS}) {
    if (!records_[kind].connected) continue;
    if (kind == currentKind_) return;
    DEST_LOG(NOTICE, "ElectDefaultConnection") << "Switching from " << ConnectionKindName(currentKind_) << " to "
                                               << ConnectionKindName(kind) << " on "
                                               << static_cast<MuxControl&>(*this);
    currentKind_ = kind;
    std::weak_ptr<DestinationMuxImpl> weak = weak_from_this();
    GetPipeline()->Post([weak] {
      if (const auto self = weak.lock()) self->Ping(false, "verify connection", {});
    });
    return;
  }
  if (currentKind_ != C_NONE) {
    DEST_LOG(WARN, "ElectDefaultConnection") << "There are no established connections to the server at this time! "
                                             << static_cast<MuxControl&>(*this);
    currentKind_ = C_NONE;
  }
}

// Gives up when no kind is left to try: without a proxy that takes the failure of direct and TLS,
// with one the failure of all four. HasFailed turns false as soon as state_ is ST_FAILED, so later
// rounds do not come past the first test again.
void DestinationMuxImpl::CheckForAbsoluteFail() {
  if (!(HasFailed(C_DIRECT) && (!config_.HasProxy() || (HasFailed(C_PROXY) && HasFailed(C_PROXY_TLS))) &&
        HasFailed(C_TLS))) {
    return;
  }
  DEST_LOG(ERROR, "CheckForAbsoluteFail") << "Giving up all hope to connect to " << Quoted{name_}
                                          << ". Dismissing all pending requests to that host.";
  // Taken off the list so that nothing can answer them a second time.
  std::list<std::shared_ptr<OpenChannelReq>> dismissed;
  dismissed.swap(pendingOpenRequests_);
  for (const auto& request : dismissed) {
    request->failed = true;
    Answer(request, nullptr);
  }
  selfDestructTimer_.reset();
  // Out of the race for good: the transport removes the destination.
  state_ = ST_FAILED;
  if (const auto owner = Owner()) owner->CloseDestination(shared_from_this(), false);
}

void DestinationMuxImpl::OnCommError() {
  DEST_LOG(WARN, "OnCommError") << "Unrecoverable IO error on " << static_cast<MuxControl&>(*this)
                                << ". Will shut down all open MUX channels on this destination";
  ShutdownDestination();
}

// The state changes at once, so that no new channel, control read or ping begins. The teardown
// itself is posted because callers are still in the middle of handling a read or of _CloseChannel.
void DestinationMuxImpl::ShutdownDestination() {
  state_ = ST_FAILED;
  GetPipeline()->Post([self = shared_from_this()] { self->_KillThisDestination(); });
}

// Close() just posts _Close, which therefore runs after the state has been set to ST_CLOSED at the
// end of this method. It then still closes the channels left in the table, but sends no
// announcement and does not go to the owner a second time.
void DestinationMuxImpl::_KillThisDestination() {
  DEST_LOG(DEBUG, "_KillThisDestination") << "Shutting down " << static_cast<MuxControl&>(*this);
  Close();
  selfDestructTimer_.reset();
  // A failed destination goes whatever channels it still lists: they are
  // being closed, and a later request must get a fresh destination.
  if (const auto owner = Owner()) owner->CloseDestination(shared_from_this(), false);
  state_ = ST_CLOSED;
}

// Asks the server to close every channel but 0 and returns true if _Close has to wait for these
// requests to be written. Returns false if there is nothing to announce: no connection, no control
// channel, or no other channel. With 0, 3 and 5 open, two requests go out and closeFlushId_ ends
// up as the id of the second.
bool DestinationMuxImpl::_AnnounceClose() {
  if (state_ != ST_CONNECTED || buffers_.channels.count(0) == 0) return false;
  std::vector<std::uint16_t> numbers;
  for (const auto& entry : buffers_.channels) {
    if (entry.first != 0) numbers.push_back(static_cast<std::uint16_t>(entry.first));
  }
  if (numbers.empty()) return false;
  // Failed, not closed: the connection still carries the requests, while
  // new channels, pings and the self-destruct of an idle destination stop.
  state_ = ST_FAILED;
  for (std::uint16_t n : numbers) {
    const std::string id = ControlDocument::NewCommandId();
    SendCommand(ControlDocument::CloseRequest(id, n), nullptr);
    closeFlushId_ = id;
    // False, because the request went out two lines above. What the channel still had queued is
    // completed with IO_CLOSED.
    _CloseChannel(n, false);
  }
  std::weak_ptr<DestinationMuxImpl> weak = weak_from_this();
  closeFlushTimer_ = Arm(T_CLOSE_FLUSH, durations_.closeFlush, [weak](bool cancelled) {
    const auto self = weak.lock();
    if (cancelled || !self || self->closeFlushId_.empty()) return;
    DEST_LOG(WARN, "_Close") << "The close requests of " << static_cast<MuxControl&>(*self)
                             << " were not written in time. Closing anyway.";
    // Cleared before Close(), because _Close takes a set id to mean that the wait is still on and
    // returns.
    self->closeFlushId_.clear();
    self->Close();
  });
  return true;
}

// Usually takes two passes when announce is true. The first sends the close requests and returns;
// _OnCommandWritten or closeFlushTimer_ then calls Close() again, and closeAnnounced_ sends the
// second pass straight on to the teardown. Calls that come in between return at once. With
// announce false the teardown happens in this call.
void DestinationMuxImpl::_Close(bool announce) {
  // The server learns of every open channel before its connection closes;
  // the close goes on once the last request is written (or its time is up).
  if (announce) {
    if (!closeFlushId_.empty()) return;
    if (!closeAnnounced_) {
      closeAnnounced_ = true;
      if (_AnnounceClose()) return;
    }
  }
  closeFlushId_.clear();
  closeFlushTimer_.reset();
  // Remembered because _KillThisDestination sets ST_CLOSED before this runs. Channels may then
  // still be open and have to be closed below, while the owner has been told already.
  const bool wasClosed = state_ == ST_CLOSED;
  state_ = ST_CLOSED;
  // Requesters still waiting are told once, not left hanging.
  std::list<std::shared_ptr<OpenChannelReq>> waiting;
  waiting.swap(pendingOpenRequests_);
  for (const auto& request : waiting) {
    request->failed = true;
    Answer(request, nullptr);
  }
  std::map<std::string, PendingCommand> commands;
  // This reaches open requests that were already sent, too: they have left pendingOpenRequests_
  // and live on in the callback of their command, which takes ok as false and answers the
  // requester with null.
  commands.swap(pendingCommands_);
  for (auto& [id, command] : commands) {
    if (command.callback) CallCallback([callback = command.callback] { callback(false, kFailedToSend); });
  }
  // On the worker (or in the destructor): each close runs now, the control
  // channel last.
  if (!wasClosed || !buffers_.channels.empty()) {
    std::vector<std::uint32_t> numbers;
    for (const auto& entry : buffers_.channels) {
      if (entry.first != 0) numbers.push_back(entry.first);
    }
    // Channel 0 has to stay in the table until the others are done, since _CloseChannel writes
    // their close requests through it.
    for (std::uint32_t n : numbers) _CloseChannel(static_cast<std::uint16_t>(n), true);
    _CloseChannel(0, true);
  }
  for (ConnectionSlot& slot : records_) {
    if (slot.connection.stream) {
      try {
        slot.connection.stream->Close();
      } catch (const std::exception& e) {
        DEST_LOG(ERROR, "_Close") << "Caught exception while closing a server connection: " << e.what();
      }
    }
    slot.connection = ServerConnection();
    slot.connected = false;
  }
  currentKind_ = C_NONE;
  pingTimer_.reset();
  pongTimer_.reset();
  selfDestructTimer_.reset();
  // However it ended (the engine's read loop, a failed command write, a
  // broken document), a closed destination must leave the transport's table
  // so that the next request gets a fresh one.
  if (!wasClosed) {
    if (const auto self = weak_from_this().lock()) {
      if (const auto owner = Owner()) owner->CloseDestination(self, false);
    }
  }
  // Comes last, because the steps above still hand callbacks to the pipeline. From here on
  // GetPipeline throws, Close() returns at once and CallCallback runs on the calling thread.
  std::lock_guard<std::mutex> lock(pipelineMutex_);
  if (pipeline_ && !buffers_.closedTails.empty()) tailPipeline_ = pipeline_;
  pipeline_.reset();
}

// ---------------------------------------------------------------------------
// Control channel

void DestinationMuxImpl::SendCommand(const std::string& document, const ReplyCallback& callback, bool atArrival) {
  // Read back from the document, so the key in pendingCommands_ cannot differ from the id the
  // server gets and repeats in its reply.
  const std::string id = ControlDocument::CommandId(document);
  // Entered before the write, so that a failed write or a reply finds it. Commands without a
  // callback get an entry as well, which the reply removes.
  pendingCommands_[id] = PendingCommand{callback, atArrival};
  DEST_LOG(DEBUG, "SendCommand") << "Sending command id=" << id << ", cmd=" << ControlDocument::CommandName(document)
                                 << " trouh Destination " << name_;
  SendCommandText(document, id);
}

void DestinationMuxImpl::SendCommandText(const std::string& text, const std::string& id) {
  DEST_LOG(TRACE2, "SendCommand") << "Sending command: " << Quoted{text} << " from "
                                  << static_cast<MuxControl&>(*this);
  // Copied, because the write completes later, when the caller's text may be gone.
  const ConstBuffer buffer(text, true);
  const auto control = buffers_.GetChannel(0);
  std::weak_ptr<DestinationMuxImpl> weak = weak_from_this();
  control->connection->Write(buffer, [weak, id](const ConstBuffer&, IoStatus status) {
    if (const auto self = weak.lock()) self->_OnCommandWritten(id, status);
  });
}

// A command that was written stays in pendingCommands_ until its reply; one that was not is
// removed and answered with a failure here. IO_ERROR also closes the whole destination, while
// another failure such as IO_CLOSED ends just this command.
void DestinationMuxImpl::_OnCommandWritten(const std::string& id, IoStatus status) {
  // Tested before the status, because the wait for the last close request is over whether it was
  // written or not.
  if (!closeFlushId_.empty() && id == closeFlushId_) {
    closeFlushId_.clear();
    Close();
  }
  if (status == IO_OK) return;
  const auto found = pendingCommands_.find(id);
  if (found != pendingCommands_.end()) {
    ReplyCallback callback = found->second.callback;
    pendingCommands_.erase(found);
    if (callback) CallCallback([callback] { callback(false, kFailedToSend); });
  }
  if (status == IO_ERROR && state_ != ST_CLOSED) {
    DEST_LOG(WARN, "_OnCommandWritten") << "I failed to send command " << Quoted{id} << " to "
                                        << static_cast<MuxControl&>(*this)
                                        << ". I will shut down this server connection.";
    Close();
  }
}

// Returns without calling callback when not connected, so a caller that owes somebody an answer
// has to test the state first, as GetStatus does.
void DestinationMuxImpl::SendStatusRequest(const std::string& purpose, const Metadata& metadata,
                                           const ReplyCallback& callback, const std::string& id) {
  if (state_ != ST_CONNECTED) return;
  DEST_LOG(DEBUG, "SendStatusRequest") << "Sending status request with id " << Quoted{id} << " and purpose "
                                       << Quoted{purpose} << " to " << static_cast<MuxControl&>(*this);
  SendCommand(ControlDocument::StatusRequest(id, purpose, metadata), callback);
}

void DestinationMuxImpl::GetStatus(const Metadata& metadata, const ReplyCallback& callback) {
  // The state is tested inside the dispatched work, because it belongs to the pipeline and not to
  // the caller's thread. After the close GetPipeline throws, and callback is not called.
  GetPipeline()->Dispatch([self = shared_from_this(), metadata, callback] {
    if (self->state_ != ST_CONNECTED) {
      if (callback) self->CallCallback([callback] { callback(false, kFailedToSend); });
      return;
    }
    self->SendStatusRequest("status", metadata, callback, ControlDocument::NewCommandId());
  });
}

// One read is outstanding at a time; _OnRead arms the next once it has dealt with the message. The
// completion holds the destination strongly, because the read fills controlReadBuffer_, which is a
// member.
void DestinationMuxImpl::_ReadControl() {
  if (state_ != ST_CONNECTED) return;
  try {
    const auto control = buffers_.GetChannel(0);
    control->connection->Read(controlReadBuffer_, [self = shared_from_this()](const Buffer&, unsigned int count,
                                                                              IoStatus status) {
      self->_OnRead(count, status);
    });
  } catch (const std::exception& e) {
    DEST_LOG(ERROR, "_ReadControl") << "Caught exception while reading the control channel: " << e.what();
  }
}

void DestinationMuxImpl::_OnRead(unsigned int count, IoStatus status) {
  if (state_ == ST_CLOSED || state_ == ST_FAILED) return;
  if (status != IO_OK) {
    DEST_LOG(WARN, "_OnRead") << "IO error " << static_cast<int>(status) << " on "
                              << static_cast<MuxControl&>(*this);
    OnCommError();
    return;
  }
  try {
    // The count bytes of one read are taken as one whole document; nothing is carried over to the
    // next read. A document that does not parse makes OnMessage throw, and the catch below closes
    // the destination without arming another read.
    OnMessage(std::string(controlReadBuffer_.data(), count));
  } catch (const std::exception& e) {
    DEST_LOG(ERROR, "_OnRead") << "Caught exception from OnReply: " << e.what() << ". Closing MUX connection";
    Close();
    return;
  }
  // Armed before the engine reads the next header, so that a control
  // segment right behind this one is handled as it arrives, ahead of the
  // data segments that follow it (a granted channel's first data among them).
  _ReadControl();
}

// A well-formed document that is neither a reply nor a notification is logged and otherwise
// ignored; a malformed one throws.
void DestinationMuxImpl::OnMessage(const std::string& text) {
  ServerMessage message;
  int code = 0;
  std::string description;
  if (!ControlDocument::Parse(text, message, code, description)) {
    DEST_LOG(ERROR, "OnMessage") << "XML parse error on server message: " << Quoted{text} << ". Error code " << code
                                 << ": " << Quoted{description} << " from Destination " << name_;
    NORV_THROW(ClientTransport::Destination::xml_parse_error, description);
  }
  DEST_LOG(DEBUG, "OnMessage") << "Dealing with server message: " << Quoted{text} << " on Destination " << name_;
  if (message.kind == ServerMessage::REPLY) {
    OnReply(message);
  } else if (message.kind == ServerMessage::NOTIFICATION) {
    OnNotification(message);
  }
}

// The entry is copied and erased before its callback runs, as the callback may send a command
// itself and so change the map. A reply whose id is not listed is dropped: its command may have
// been answered already, for instance by a failed write.
void DestinationMuxImpl::OnReply(const ServerMessage& message) {
  const auto found = pendingCommands_.find(message.id);
  if (found == pendingCommands_.end()) return;
  const PendingCommand command = found->second;
  pendingCommands_.erase(found);
  if (!command.callback) return;
  const bool ok = message.Succeeded();
  // Runs inside the read, ahead of whatever the server sent next. The catch keeps an exception of
  // the callback from reaching _OnRead, which would close the connection for all channels.
  if (command.atArrival) {
    try {
      command.callback(ok, message.text);
    } catch (const std::exception& e) {
      DEST_LOG(ERROR, "OnReply") << "Caught exception from the reply to " << Quoted{message.id} << ": " << e.what();
    }
    return;
  }
  CallCallback([callback = command.callback, ok, text = message.text] { callback(ok, text); });
}

void DestinationMuxImpl::OnNotification(const ServerMessage& message) {
  DEST_LOG(DEBUG, "OnNotification") << "Got notification with event: " << Quoted{message.event} << " from "
                                    << static_cast<MuxControl&>(*this);
  if (message.event == "close_channel") {
    OnChannelClosedNotification(message.channel, message.explanation);
  } else {
    DEST_LOG(WARN, "OnNotification") << "Got unrecognized server notification event: " << Quoted{message.event};
  }
}

// ---------------------------------------------------------------------------
// Channels

void DestinationMuxImpl::CreateChannel(const std::string& host, std::uint16_t port, TransportType protocol,
                                       QosClass qos, const Metadata& metadata, const ChannelCallback& callback) {
  DEST_LOG(DEBUG, "CreateChannel") << "Preparing to open a new MUX channel to " << host << ":" << port
                                   << " for protocol " << static_cast<int>(protocol);
  auto request = std::make_shared<OpenChannelReq>();
  request->host = host;
  request->port = port;
  request->protocol = protocol;
  request->callback = callback;
  request->id = ControlDocument::NewCommandId();
  request->qos = qos;
  request->metadata = metadata;
  if (state_ == ST_CLOSED || state_ == ST_FAILED) {
    // A destination on its way out takes no work: the requester is told now.
    request->failed = true;
    Answer(request, nullptr);
    return;
  }
  // The reply may come as late as it likes; the keep-alive decides when the
  // server is gone, so this wait ends nothing.
  DEST_LOG(DEBUG, "CreateChannel") << "Setting a " << durations_.creation.count() / 1000
                                   << " seconds timer for the creation of a MUX channel";
  pendingOpenRequests_.push_back(request);
  // What follows depends on the state: a new destination starts its first connection, one that is
  // still connecting leaves the request in the queue, and a connected one relays it right away.
  TryToMakeConnection();
}

// The single gate through which the destination answers a request. The flag is set before the
// callback is handed over, so a second answer from another path is dropped. A null channel means
// failure; a real one is kept alive by the closure until the requester has it.
void DestinationMuxImpl::Answer(const std::shared_ptr<OpenChannelReq>& request, const ChannelPtr& channel) {
  if (request->answered) return;
  request->answered = true;
  if (request->callback) CallCallback([callback = request->callback, channel] { callback(channel); });
}

void DestinationMuxImpl::RelayPendingRequests() {
  DEST_LOG(TRACE1, "RelayPendingRequests") << "Relaying " << pendingOpenRequests_.size()
                                           << " queued open MUX channel requests";
  while (!pendingOpenRequests_.empty()) {
    const auto request = pendingOpenRequests_.front();
    // Removed before it is sent, so that _Close finds a request either here or in pendingCommands_
    // and not in both.
    pendingOpenRequests_.pop_front();
    const std::string document = ControlDocument::MuxRequest(request->id, request->host, request->qos,
                                                             request->port, request->protocol, request->metadata);
    std::weak_ptr<DestinationMuxImpl> weak = weak_from_this();
    // The server may send the new channel's first segment right behind the
    // reply: the channel must be in the table before that segment's header
    // is read, so the reply is handled where it is read.
    SendCommand(
        document,
        [weak, request](bool ok, const std::string& reply) {
          if (const auto self = weak.lock()) {
            self->_OnReplyMuxRequest(ok, reply, request);
          } else {
            // The destination has gone before the reply, and its pipeline pointer with it, so the
            // requester is told directly from here.
            request->failed = true;
            if (!request->answered && request->callback) {
              request->answered = true;
              request->callback(nullptr);
            }
          }
        },
        true);
  }
}

void DestinationMuxImpl::_OnReplyMuxRequest(bool succeeded, const std::string& reply,
                                            const std::shared_ptr<OpenChannelReq>& request) {
  if (request->failed) {
    DEST_LOG(WARN, "_OnReplyMuxRequest") << "MUX open request " << request->id
                                         << " is tagged as failed. Will not even try to complete the request";
  }
  ServerMessage message;
  int code = 0;
  std::string description;
  bool parsed = false;
  // A failed command is not parsed, since its text may be kFailedToSend. Both that and a reply
  // that cannot be read leave the requester with null.
  if (succeeded) {
    parsed = ControlDocument::Parse(reply, message, code, description);
    if (!parsed) {
      DEST_LOG(ERROR, "_OnReplyMuxRequest") << "XML parse error on reply: " << Quoted{reply} << ". Error code " << code
                                            << ": " << Quoted{description} << " on destination " << name_;
    }
  }
  if (!succeeded || !parsed) {
    DEST_LOG(WARN, "_OnReplyMuxRequest") << "Unrecoverable error on MUX control channel for " << name_;
    request->failed = true;
    Answer(request, nullptr);
    return;
  }
  const std::uint16_t n = message.channel;
  ChannelPtr made;
  // The number has to be new. A reply without a channel number reads as 0, which the control
  // channel already holds, so no channel is made and the requester gets null. The same goes for
  // any number that is in the table already.
  if (buffers_.channels.count(n) == 0 && message.Succeeded()) {
    if (request->failed) {
      // Nobody wants it: the server is told to close it again.
      if (n != 0) {
        DEST_LOG(DEBUG, "_OnReplyMuxRequest") << "Closing channel " << n << " as it's not wanted anymore";
        try {
          SendCommand(ControlDocument::CloseRequest(ControlDocument::NewCommandId(), n), nullptr);
        } catch (const std::exception& e) {
          DEST_LOG(WARN, "_OnReplyMuxRequest") << "Caught exceprion while closing channel " << e.what();
        }
      }
      return;
    }
    DEST_LOG(DEBUG, "_OnReplyMuxRequest") << "Creating channel #" << n << " in " << name_;
    auto channel = std::make_shared<Channel>();
    channel->number = n;
    channel->name = message.id;
    channel->connection = factories_.channel(shared_from_this(), n, message.local, message.remote, request->qos);
    buffers_.AddChannel(n, channel);
    made = channel->connection;
  } else if (buffers_.channels.count(n) != 0) {
    DEST_LOG(DEBUG, "_OnReplyMuxRequest") << "We already have channel #" << n << " in " << name_;
  }
  if (request->failed) return;
  selfDestructTimer_.reset();
  Answer(request, made);
}

// The channel table belongs to the pipeline, so the work is dispatched to it while there is one.
// After the close the calling thread does it.
void DestinationMuxImpl::CloseChannel(std::uint16_t n, bool sendRequest) {
  std::shared_ptr<NorvTransport::Pipeline> pipeline;
  {
    std::lock_guard<std::mutex> lock(pipelineMutex_);
    pipeline = pipeline_;
  }
  if (pipeline) {
    pipeline->Dispatch([self = shared_from_this(), n, sendRequest] { self->_CloseChannel(n, sendRequest); });
    return;
  }
  DEST_LOG(WARN, "CloseChannel") << "No pipeline instance - Will dispatch from this thread";
  _CloseChannel(n, sendRequest);
}

void DestinationMuxImpl::CloseAllChannels() {
  // Collected first, because closing a channel erases its entry, and a loop over the table would
  // be left with an invalid iterator.
  std::vector<std::uint32_t> numbers;
  for (const auto& entry : buffers_.channels) {
    if (entry.first != 0) numbers.push_back(entry.first);
  }
  for (std::uint32_t n : numbers) CloseChannel(static_cast<std::uint16_t>(n), true);
  CloseChannel(0, true);
}

// Completing a read or closing the connection may lead to another close of the same channel; the
// set of numbers turns such an inner call away. Exceptions are caught in here so that the number
// is taken out again at the end: one that stayed in the set could never be closed again.
void DestinationMuxImpl::_CloseChannel(std::uint16_t n, bool sendRequest) {
  if (!channelsBeingClosed_.insert(n).second) {
    DEST_LOG(DEBUG, "_CloseChannel") << "I will not recurse into here for ch #" << n;
    return;
  }
  try {
    const auto found = buffers_.channels.find(n);
    if (found == buffers_.channels.end()) {
      DEST_LOG(TRACE1, "_CloseChannel") << "Could not find ch #" << n;
    } else {
      const std::shared_ptr<Channel> channel = found->second;
      DEST_LOG(DEBUG, "_CloseChannel") << "Closing MUX channel " << n;
      // Read before the close request below is handed to the connection,
      // which makes it busy: what counts is whether it was usable.
      bool clear = false;
      std::string clearError;
      try {
        // Gives null when no kind is elected and throws when the destination is closed. Both leave
        // clear false, and the text of the exception is logged further down only if it matters
        // there.
        const auto current = GetCurrentConnection();
        clear = current && current->IsClearToSend();
      } catch (const std::exception& e) {
        clearError = e.what();
      }
      if (sendRequest && n != 0 && buffers_.channels.count(0) != 0) {
        SendCommand(ControlDocument::CloseRequest(ControlDocument::NewCommandId(), n), nullptr);
      }
      while (!channel->pendingReads.empty()) {
        // Taken off the queue before it is completed, so a completion that throws does not leave
        // it in front to be run again.
        PendingRead read = std::move(channel->pendingReads.front());
        channel->pendingReads.pop_front();
        try {
          if (read.completion) read.completion(Buffer(), 0, IO_CLOSED);
        } catch (const std::exception& e) {
          DEST_LOG(ERROR, "_CloseChannel") << "Caught exception from on_data_read_cb_: " << e.what();
        }
      }
      // The queued writes are found by the address of the channel's connection, so this has to
      // come before that pointer is moved away below.
      for (const auto& write : buffers_.TakeQueuedWrites(channel->connection.get())) {
        try {
          if (write->completion) write->completion(write->data, IO_CLOSED);
        } catch (const std::exception& e) {
          DEST_LOG(ERROR, "_CloseChannel") << "Caught exception from on_written_: " << e.what();
        }
      }
      // Erased before Close(), so that a lookup made during it no longer finds the channel. The
      // local channel pointer keeps the record alive until the end of the block.
      buffers_.channels.erase(n);
      if (auto connection = std::move(channel->connection)) {
        try {
          connection->Close();
        } catch (const std::exception& e) {
          DEST_LOG(ERROR, "_CloseChannel") << "*** Caught exception in destructor [Close]: " << e.what();
        }
      }
      // True when the last channel besides the control channel has gone: with 0 and 7 open,
      // closing 7 leaves a table of one. A connection that was clear to send is then kept for the
      // next request until the self-destruct timer fires; one that was busy or missing is shut
      // down.
      if (n != 0 && buffers_.channels.size() == 1 && buffers_.channels.count(0) != 0) {
        if (state_ == ST_FAILED || state_ == ST_CLOSED) {
          DEST_LOG(DEBUG, "_CloseChannel")
              << "I'm, not in a state where I should expect re-use (may be closed alrady). "
              << static_cast<MuxControl&>(*this);
        } else {
          if (!clearError.empty()) {
            DEST_LOG(ERROR, "_CloseChannel") << "Caugh exception while checking CTS state: " << clearError;
          }
          if (!clear) {
            DEST_LOG(WARN, "_CloseChannel")
                << "At this point I would normally allow the server-connection " << static_cast<MuxControl&>(*this)
                << " to live for a while in case we need to establish another connection. "
                << "However, the connection is not clear to send. So I'm shutting it down.";
            ShutdownDestination();
          } else {
            DEST_LOG(DEBUG, "_CloseChannel")
                << "No open MUX channels. " << "I'm setting a timer that will close the connection "
                << static_cast<MuxControl&>(*this) << " after a while if it remains unused.";
            StartSelfDestructTimer();
          }
        }
      }
    }
  } catch (const std::exception& e) {
    DEST_LOG(ERROR, "_CloseChannel") << "Caught unexpected exception while closing MUX channel " << n << ": "
                                     << e.what();
  }
  channelsBeingClosed_.erase(n);
}

void DestinationMuxImpl::OnChannelClosedNotification(std::uint16_t n, const std::string& explanation) {
  DEST_LOG(NOTICE, "OnChannelClosedNotification") << "The server has closed MUX #" << n << " " << Quoted{explanation};
  if (n == 0) {
    // Without its control channel the destination could neither send a
    // command nor keep the connection alive: it goes, as on a read error.
    DEST_LOG(WARN, "OnChannelClosedNotification")
        << "The server has closed the control channel of " << static_cast<MuxControl&>(*this)
        << ". Will shut down all open MUX channels on this destination";
    ShutdownDestination();
    return;
  }
  // The server ends a channel once its target has ended, often right
  // behind the target's last bytes: what the channel's user has not read
  // yet stays readable.
  const auto found = buffers_.channels.find(n);
  // Has to come before CloseChannel, which takes the channel out of the table. The close is then
  // made with false, as the server ended the channel itself and needs no request.
  if (found != buffers_.channels.end()) buffers_.KeepUnread(*found->second);
  CloseChannel(n, false);
}

void DestinationMuxImpl::ReopenChannel(const ChannelPtr& channel, const std::string& host, std::uint16_t port,
                                       const std::function<void(bool)>& completion) {
  std::shared_ptr<NorvTransport::Pipeline> pipeline;
  {
    std::lock_guard<std::mutex> lock(pipelineMutex_);
    pipeline = pipeline_;
  }
  if (!pipeline) {
    if (completion) CallCallback([completion] { completion(false); });
    return;
  }
  pipeline->Dispatch([self = shared_from_this(), channel, host, port, completion] {
    self->_ReopenChannel(channel, host, port, completion);
  });
}

// The number finds the entry, but the pointer decides, so an old channel object does not pass for
// a newer one with the same number. channel must not be null.
bool DestinationMuxImpl::HoldsChannel(const ChannelPtr& channel) const {
  const auto found = buffers_.channels.find(channel->GetChannelId());
  return found != buffers_.channels.end() && found->second->connection == channel;
}

void DestinationMuxImpl::_ReopenChannel(const ChannelPtr& channel, const std::string& host, std::uint16_t port,
                                        const std::function<void(bool)>& completion) {
  // Without a control channel nobody could answer: say so instead of waiting.
  // A channel no longer in the table (closed, its number perhaps handed to
  // another channel since) is not the server's to lead elsewhere.
  if (state_ != ST_CONNECTED || buffers_.channels.count(0) == 0 || !HoldsChannel(channel)) {
    if (completion) CallCallback([completion] { completion(false); });
    return;
  }
  const std::string id = ControlDocument::NewCommandId();
  std::weak_ptr<DestinationMuxImpl> weak = weak_from_this();
  SendCommand(ControlDocument::ReopenRequest(id, host, port, channel->GetChannelId()),
              [weak, channel, completion](bool ok, const std::string& reply) {
                if (const auto self = weak.lock()) {
                  self->_OnReconnected(channel, ok, reply, completion);
                } else if (completion) {
                  completion(false);
                }
              });
}

void DestinationMuxImpl::_OnReconnected(const ChannelPtr& channel, bool succeeded, const std::string& reply,
                                        const std::function<void(bool)>& completion) {
  // Stays false when the command failed or when the reply names another channel number.
  bool result = false;
  if (succeeded) {
    ServerMessage message;
    int code = 0;
    std::string description;
    if (!ControlDocument::Parse(reply, message, code, description)) {
      DEST_LOG(ERROR, "_OnReconnected") << "XML parse error on reply: " << Quoted{reply} << ". Error code " << code
                                        << ": " << Quoted{description} << " on destination " << name_;
      result = true;
    } else if (message.channel != channel->GetChannelId()) {
      DEST_LOG(ERROR, "_OnReconnected") << "Channel mismatch. I have " << channel->GetChannelId()
                                        << " and the server has " << message.channel;
    } else {
      DEST_LOG(DEBUG, "_OnReconnected") << "Updating endpoints for " << *channel << " to local="
                                        << Quoted{message.local} << " and remote=" << Quoted{message.remote};
      // A reopened channel remains the same object with the same number; the endpoints from the
      // reply are written into it.
      if (factories_.setEndpoints) factories_.setEndpoints(*channel, message.local, message.remote);
      result = true;
    }
  }
  if (completion) CallCallback([completion, result] { completion(result); });
}

// ---------------------------------------------------------------------------
// Timers

std::shared_ptr<DestinationMuxImpl::TimerHandle> DestinationMuxImpl::Arm(TimerKind kind,
                                                                         std::chrono::milliseconds after,
                                                                         TimerHandler handler) {
  // A timer factory, where one is set, is asked first, and null from it means that asio is used
  // after all. The handler is not moved into the call because that fallback still needs it.
  if (factories_.timer) {
    if (auto handle = factories_.timer(kind, after, handler)) return handle;
  }
  auto timer = std::make_shared<Timer>(*GetIoService());
  timer->timer.expires_after(after);
  timer->timer.async_wait([handler = std::move(handler)](const boost::system::error_code& error) {
    // Any error counts as cancelled, not just an abort, so handlers have a single flag to test.
    handler(error == boost::asio::error::operation_aborted || error);
  });
  return timer;
}

// The handler holds the destination weakly, so a running timer does not keep it alive. Ping(true)
// asks for the cycle to go on, and the interval is counted anew from the reply: a ping answered
// after two seconds is followed by the next one a full interval after that answer.
void DestinationMuxImpl::StartPingTimer() {
  DEST_LOG(TRACE1, "StartPingTimer") << "Starting Ping timer. Expires in " << 15 << " seconds";
  std::weak_ptr<DestinationMuxImpl> weak = weak_from_this();
  pingTimer_ = Arm(T_PING, durations_.ping, [weak](bool cancelled) {
    const auto self = weak.lock();
    if (cancelled || !self) return;
    try {
      DEST_LOG(TRACE2, "DoPingTimer") << "Ping timer is called";
      self->Ping(true, "ping", {});
    } catch (const std::exception& e) {
      DEST_LOG(ERROR, "_OnPingTimer") << "Caught exception from timer handler on Control : " << self->name_ << ": "
                                      << e.what();
    }
  });
}

// restart tells _OnPingReply whether to arm the next ping. Each ping takes over pongId_ and the
// pong timer: if B is sent while A is unanswered, the wait begins anew and A's reply no longer
// ends it, though it still restarts the cycle if A was a regular ping.
void DestinationMuxImpl::Ping(bool restart, const std::string& purpose, const Metadata& metadata) {
  DEST_LOG(TRACE2, "Ping") << "Ping timer is called";
  if (state_ != ST_CONNECTED) return;
  const std::string id = ControlDocument::NewCommandId();
  std::weak_ptr<DestinationMuxImpl> weak = weak_from_this();
  SendStatusRequest(
      purpose, metadata,
      [weak, id, restart](bool ok, const std::string& reply) { _OnPingReply(weak, ok, reply, id, restart); }, id);
  pongId_ = id;
  StartPongTimer();
}

// Assigning the new handle drops the earlier one, so the wait that counts belongs to the newest
// ping.
void DestinationMuxImpl::StartPongTimer() {
  DEST_LOG(TRACE1, "StartPongTimer") << "Starting Pong timer. Expires in " << 60 << " seconds";
  std::weak_ptr<DestinationMuxImpl> weak = weak_from_this();
  pongTimer_ = Arm(T_PONG, durations_.pong, [weak](bool cancelled) {
    const auto self = weak.lock();
    if (cancelled || !self) return;
    try {
      self->DoPongTimer();
    } catch (const std::exception& e) {
      DEST_LOG(ERROR, "_OnPongTimer") << "Caught exception from timer handler on Control : " << self->name_ << ": "
                                      << e.what();
    }
  });
}

// Changes no state itself; the owner is asked to remove the destination, and if the owner has gone
// nothing more happens here.
void DestinationMuxImpl::DoPongTimer() {
  DEST_LOG(TRACE2, "DoPongTimer") << "Pong timer is called";
  DEST_LOG(ERROR, "DoPongTimer") << "I sent a ping message to the server" << " and waited for " << 60
                                 << " seconds for a reply. "
                                 << " I must now assume that the server is dead. Disconnecting destination "
                                 << static_cast<MuxControl&>(*this);
  if (const auto owner = Owner()) owner->CloseDestination(shared_from_this(), false);
}

// Gets the weak reference instead of a destination, so the outcome of a ping is logged even when
// the destination has died in the meantime.
void DestinationMuxImpl::_OnPingReply(const std::weak_ptr<DestinationMuxImpl>& weak, bool succeeded,
                                      const std::string& reply, const std::string& id, bool restart) {
  const auto self = weak.lock();
  DEST_LOG(DEBUG, "_OnPingReply") << (succeeded ? "Got" : "FAILED") << " ping reply with ID " << Quoted{id}
                                  << " from " << (self ? self->name_ : std::string("DEAD"));
  if (!succeeded) {
    DEST_LOG(WARN, "_OnPingReply") << "FAILED ping reply: " << Quoted{reply} << " on control "
                                   << (self ? self->name_ : std::string("DEAD"));
  }
  if (!self) return;
  // A late answer to an earlier ping must not stop the wait for the newest.
  if (self->pongTimer_ && self->pongId_ == id) self->pongTimer_->Cancel();
  if (restart && self->state_ == ST_CONNECTED) self->StartPingTimer();
}

// Started when the last channel besides the control channel has closed. A channel granted before
// the time is up drops the timer, and so does closing the destination.
void DestinationMuxImpl::StartSelfDestructTimer() {
  // Holds the destination: it must be able to remove itself.
  selfDestructTimer_ =
      Arm(T_SELF_DESTRUCT, durations_.selfDestruct, [self = shared_from_this()](bool cancelled) {
        if (cancelled) return;
        DEST_LOG(NOTICE, "_OnSelfDestructTimer")
            << "Self destructing " << static_cast<MuxControl&>(*self) << " due to no open MUX channels";
        // Passes true, where the paths that end a failed or closed destination pass false.
        if (const auto owner = self->Owner()) owner->CloseDestination(self, true);
      });
}

}  // namespace norv::transport::client::impl
