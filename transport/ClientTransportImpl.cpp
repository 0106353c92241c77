#include "transport/ClientTransportImpl.h"

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "log/Exception.h"
#include "log/Log.h"
#include "net/DetachedResolve.h"
#include "transport/Channel.h"
#include "transport/CreateConnectionData.h"
#include "transport/DestinationDirectImpl.h"
#include "transport/LocalhostPipeDefinition.h"
#include "transport/LocalhostProxy.h"
#include "transport/MuxConnection.h"
#include "transport/MuxControl.h"
#include "transport/Pipeline.h"
#include "transport/ProbeParameters.h"
#include "transport/UdpProbe.h"

namespace norv::transport::client::impl {

namespace {

#define CT_LOG(level, function)                  \
  NORV_LOG(norv::log::level, norv::log::GENERAL) \
      << "norv::transport::client::impl::ClientTransportImpl::" function ": "

const char* const kFailedMux = "Failed to establish a MUX channel";
const char* const kDirectUdp = "Direct connection can not be establish over UDP.";
const char* const kClosedText = "Transport is closed";
// Rounds of posted work that Close lets run after the destinations' closes.
constexpr int kCloseRounds = 4;

// Runs f, logging what it throws as function's: work handed to the pipeline
// with Post or Dispatch runs bare, and an escaping exception would end the
// worker; a requester's callback answered off the pipeline must not throw
// into the transport either.
template <typename F>
void Contained(const char* function, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::transport::client::impl::ClientTransportImpl::" << function << ": Caught exception: " << e.what();
  } catch (...) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << "norv::transport::client::impl::ClientTransportImpl::" << function << ": Caught unknown exception";
  }
}

}  // namespace

struct ClientTransportImpl::Timer {
  explicit Timer(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
};

struct ClientTransportImpl::CloseState {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;

  void Signal() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    changed.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [this] { return done; });
  }
};

ClientTransportImpl::ClientTransportImpl(std::shared_ptr<NorvTransport::Pipeline> pipeline)
    : ClientTransportImpl(std::move(pipeline), Settings()) {}

ClientTransportImpl::ClientTransportImpl(std::shared_ptr<NorvTransport::Pipeline> pipeline, Settings settings)
    : settings_(std::move(settings)), closeState_(std::make_shared<CloseState>()) {
  CT_LOG(INFO, "ClientTransportImpl") << "Setting up Client Transport Instance";
  if (pipeline) {
    CT_LOG(INFO, "ClientTransportImpl") << "Client Transport Instance uses external pipeline";
    externalPipeline_ = true;
    pipeline_ = std::move(pipeline);
  } else {
    pipeline_ = CreatePipeline();
  }
  io_ = pipeline_->GetIoService();
}

ClientTransportImpl::~ClientTransportImpl() {
  try {
    Close();
  } catch (const std::exception& e) {
    CT_LOG(ERROR, "~ClientTransportImpl") << "Caught exception while closing: " << e.what();
  }
  // The pipeline no longer runs (or is not ours): the proxy's pipes are
  // released without waiting for it.
  proxy_.reset();
}

std::shared_ptr<ClientTransportImpl> ClientTransportImpl::Self() {
  return std::static_pointer_cast<ClientTransportImpl>(shared_from_this());
}

std::weak_ptr<ClientTransportImpl> ClientTransportImpl::WeakSelf() {
  return std::static_pointer_cast<ClientTransportImpl>(weak_from_this().lock());
}

std::shared_ptr<NorvTransport::Pipeline> ClientTransportImpl::GetPipeline() {
  std::shared_ptr<NorvTransport::Pipeline> pipeline;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) pipeline = pipeline_;
  }
  if (!pipeline) NORV_THROW(NoPipeline, "No pipeline");
  return pipeline;
}

bool ClientTransportImpl::IsOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !closed_;
}

std::shared_ptr<norv::transport::impl::NorvTransportImpl> ClientTransportImpl::GetEngine() {
  return shared_from_this();
}

std::shared_ptr<DestinationMuxImpl> ClientTransportImpl::FindDestination(const std::string& address) const {
  for (const auto& entry : destinations_) {
    if (std::get<0>(entry.first) == address) return entry.second;
  }
  return nullptr;
}

ClientTransportImpl::DestinationKey ClientTransportImpl::KeyOf(const std::string& address,
                                                               const TransportServerConfig& config) {
  return DestinationKey(address, config.serverPort, config.tlsHost, config.tlsPort, config.proxyHost,
                        config.proxyPort, config.proxyTls, config.proxyUser, config.allowedKinds);
}

DestinationMuxImpl::Factories ClientTransportImpl::MakeFactories() {
  auto factories = DestinationMuxImpl::DefaultFactories(weak_from_this(), settings_.tls);
  if (settings_.adjustFactories) settings_.adjustFactories(factories);
  return factories;
}

// ---------------------------------------------------------------------------
// Answers

bool ClientTransportImpl::TakeRequest(const RequestPtr& request) {
  std::lock_guard<std::mutex> lock(requestsMutex_);
  if (inFlight_.erase(request) == 0) return false;
  request->completed = true;
  return true;
}

bool ClientTransportImpl::IsAnswered(const RequestPtr& request) {
  std::lock_guard<std::mutex> lock(requestsMutex_);
  return request->completed;
}

void ClientTransportImpl::Deliver(const RequestPtr& request,
                                  const std::shared_ptr<NorvTransport::Connection>& connection,
                                  const std::string& reason) {
  if (!request->callback) return;
  pipeline_->PostCallback([callback = request->callback, connection, reason] { callback(connection, reason); });
}

void ClientTransportImpl::Fail(const RequestPtr& request, const std::string& reason) {
  if (TakeRequest(request)) Deliver(request, nullptr, reason);
}

// ---------------------------------------------------------------------------
// Opening

void ClientTransportImpl::Open(const RequestPtr& request) {
  if (!request) return;
  bool closed = false;
  bool twice = false;
  {
    // Entered while the closed flag cannot change: a request accepted here is
    // seen by the answers Close gives to those still in flight.
    std::lock_guard<std::mutex> lock(mutex_);
    closed = closed_;
    std::lock_guard<std::mutex> requests(requestsMutex_);
    twice = inFlight_.count(request) != 0;
    if (!twice) {
      request->completed = closed;
      if (!closed) inFlight_.insert(request);
    }
  }
  if (twice) {
    CT_LOG(ERROR, "Open") << "The request to " << request->host << ":" << request->port
                          << " is open already; ignoring it";
    return;
  }
  if (closed) {
    // Nothing runs the pipeline any more: the requester is told here.
    CT_LOG(WARN, "Open") << "The transport is closed; refusing the request to " << request->host << ":"
                         << request->port;
    if (request->callback) Contained("Open", [&] { request->callback(nullptr, kClosedText); });
    return;
  }
  std::weak_ptr<ClientTransportImpl> weak = WeakSelf();
  pipeline_->Dispatch([weak, request] {
    const auto self = weak.lock();
    if (!self) return;
    self->_Open(request);
  });
}

void ClientTransportImpl::_Open(const RequestPtr& request) {
  if (!IsOpen()) {
    Fail(request, kClosedText);
    return;
  }
  try {
    if (request->direct) {
      if (request->protocol == TRANSPORT_UDP) {
        CT_LOG(ERROR, "_Open") << kDirectUdp;
        Fail(request, kDirectUdp);
        return;
      }
      // The direct connection goes to the target itself.
      request->serverConfig.serverHost = request->host;
      request->serverConfig.serverPort = request->port;
    }
    auto timer = std::make_shared<Timer>(*io_);
    timer->timer.expires_after(settings_.openTimeout);
    std::weak_ptr<ClientTransportImpl> weak = WeakSelf();
    timer->timer.async_wait([weak, request, timer](const boost::system::error_code& error) {
      if (const auto self = weak.lock()) {
        Contained("_OnConnectTimeout", [&] { self->_OnConnectTimeout(error, request); });
      }
    });

    const TransportServerConfig& config = request->serverConfig;
    boost::system::error_code parseError;
    const auto address = boost::asio::ip::make_address(config.serverHost, parseError);
    if (!parseError) {
      _OpenStep3(address.to_string(), timer, request);
      return;
    }
    auto done = [weak, timer, request](const boost::system::error_code& error,
                                        const boost::asio::ip::tcp::resolver::results_type& results) {
      const auto self = weak.lock();
      if (!self) return;
      std::string first;
      if (!error && !results.empty()) first = results.begin()->endpoint().address().to_string();
      const boost::system::error_code outcome =
          error ? error : (first.empty() ? boost::asio::error::host_not_found : boost::system::error_code());
      Contained("_OnResolved", [&] { self->_OnResolved(outcome, first, timer, request); });
    };
    // Not on the context's one resolver thread: a name the resolver holds
    // would keep every later request, and the transport's end, waiting.
    using boost::asio::ip::tcp;
    const auto flags = tcp::resolver::address_configured;
    if (!config.serverHost.empty()) {
      ::net::DetachedResolve<tcp>(*io_, config.serverHost, std::to_string(config.serverPort), flags, done);
    } else if (!config.tlsHost.empty()) {
      ::net::DetachedResolve<tcp>(*io_, config.tlsHost, std::to_string(config.tlsPort), flags, done);
    } else {
      ::net::DetachedResolve<tcp>(*io_, "", "", tcp::resolver::passive | flags, done);
    }
  } catch (const std::exception& e) {
    CT_LOG(ERROR, "_Open") << "Caught exception while opening a connection to " << request->host << ":"
                           << request->port << ": " << e.what();
    Fail(request, kFailedMux);
  }
}

void ClientTransportImpl::_OnResolved(const boost::system::error_code& error, const std::string& address,
                                      const std::shared_ptr<Timer>& timer, const RequestPtr& request) {
  if (!error) {
    _OpenStep3(address, timer, request);
    return;
  }
  CT_LOG(WARN, "_OnResolved") << "Failed to establish a MUX channel to " << request->host << ":" << request->port
                              << ". Failed to resolve the hostname: " << request->serverConfig.serverHost
                              << ". I may suceed anyway if there is a local proxy-server that can"
                              << "forward the traffic. Will try that option now!";
  // The name goes on unresolved, for a proxy to resolve.
  _OpenStep3(request->serverConfig.serverHost, timer, request);
}

void ClientTransportImpl::_OpenStep3(const std::string& address, const std::shared_ptr<Timer>& timer,
                                     const RequestPtr& request) {
  // Answered meanwhile (time-out or close): nothing is opened for it.
  if (IsAnswered(request)) return;
  CT_LOG(TRACE1, "_OpenStep3") << "Will now find a destination for " << address;
  std::shared_ptr<DestinationMuxImpl> destination;
  const std::shared_ptr<ClientTransportImpl> self = Self();
  try {
    if (request->direct) {
      destination = std::make_shared<DestinationDirectImpl>(address, std::weak_ptr<DestinationOwner>(self),
                                                            request->serverConfig, pipeline_, MakeFactories());
      // Remembered only to be closed with the transport.
      std::vector<std::weak_ptr<DestinationMuxImpl>> alive;
      for (const auto& weak : directDestinations_) {
        if (!weak.expired()) alive.push_back(weak);
      }
      alive.push_back(destination);
      directDestinations_.swap(alive);
    } else {
      const DestinationKey key = KeyOf(address, request->serverConfig);
      const auto found = destinations_.find(key);
      if (found != destinations_.end()) {
        const auto state = found->second->GetState();
        if (state == DestinationMuxImpl::ST_FAILED || state == DestinationMuxImpl::ST_CLOSED) {
          // It can carry no more channels; the next request gets a new one.
          CT_LOG(DEBUG, "_OpenStep3") << "Replacing the unusable destination for " << address;
          found->second->Close();
          destinations_.erase(found);
        } else {
          destination = found->second;
        }
      }
      if (!destination) {
        CT_LOG(DEBUG, "_OpenStep3") << "Creating MUX destination for " << address;
        destination = std::make_shared<DestinationMuxImpl>(address, std::weak_ptr<DestinationOwner>(self),
                                                           request->serverConfig, pipeline_, MakeFactories());
        destination->SetDurationsForTest(settings_.durations);
        destinations_[key] = destination;
      }
    }
    std::weak_ptr<ClientTransportImpl> weak = self;
    destination->CreateChannel(
        request->host, request->port, request->protocol, request->qos, request->metadata,
        [weak, destination, timer, request](const DestinationMuxImpl::ChannelPtr& channel) {
          const auto transport = weak.lock();
          if (!transport) {
            // Nobody can use it any more.
            if (channel) destination->Close();
            return;
          }
          Contained("_OpenStep4", [&] { transport->_OpenStep4(channel, destination, timer, request); });
        });
  } catch (const std::exception& e) {
    CT_LOG(ERROR, "_OpenStep3") << "Caught exception while asking " << address << " for a channel: " << e.what();
    if (destination) {
      // A destination that failed half-way is not trusted with more requests.
      const auto found = destinations_.find(KeyOf(address, request->serverConfig));
      if (found != destinations_.end() && found->second == destination) destinations_.erase(found);
      destination->Close();
    }
    Fail(request, kFailedMux);
  }
}

void ClientTransportImpl::_OpenStep4(const DestinationMuxImpl::ChannelPtr& channel,
                                     const std::shared_ptr<DestinationMuxImpl>& destination,
                                     const std::shared_ptr<Timer>& timer, const RequestPtr& request) {
  timer->timer.cancel();
  const bool direct = dynamic_cast<DestinationDirectImpl*>(destination.get()) != nullptr;
  if (channel) {
    if (!TakeRequest(request)) {
      CT_LOG(DEBUG, "_OpenStep4") << "The MUX channel " << channel->GetChannelId() << " is no longer required.";
      if (direct) {
        // Channel 0 of a direct destination is the server's own byte stream:
        // it is closed, never told anything.
        destination->Close();
      } else {
        // The channel's own close: by now the server may have closed it and
        // handed its number to another request.
        channel->Close();
      }
      return;
    }
    std::shared_ptr<NorvTransport::Connection> connection = channel;
    if (direct) connection = DestinationDirectImpl::TakeDirectConnection(channel);
    Deliver(request, connection, connection ? "" : kFailedMux);
    return;
  }
  CT_LOG(WARN, "_OpenStep4") << "Failed to establish a MUX channel to " << request->host << ":" << request->port;
  // A direct destination serves this one request: nothing else needs it.
  if (direct) destination->Close();
  Fail(request, kFailedMux);
}

void ClientTransportImpl::_OnConnectTimeout(const boost::system::error_code& error, const RequestPtr& request) {
  if (error == boost::asio::error::operation_aborted) return;
  if (IsAnswered(request)) return;
  CT_LOG(WARN, "_OnConnectTimeout") << "Connection to " << request->host << ":" << request->port << " timed out";
  // A channel that comes later is closed by _OpenStep4.
  Fail(request, "Timeout");
}

// ---------------------------------------------------------------------------
// Destinations

void ClientTransportImpl::CloseDestination(const std::shared_ptr<DestinationMuxImpl>& destination,
                                           bool keepIfActive) {
  std::shared_ptr<NorvTransport::Pipeline> pipeline;
  try {
    pipeline = GetPipeline();
  } catch (const norv::ExceptionBase<NoPipeline>&) {
    CT_LOG(WARN, "CloseDestination") << "No pipeline. Aborting operation (_CloseDestination() not called.";
    return;
  }
  std::weak_ptr<ClientTransportImpl> weak = WeakSelf();
  pipeline->Dispatch([weak, destination, keepIfActive] {
    if (const auto self = weak.lock()) {
      Contained("_CloseDestination", [&] { self->_CloseDestination(destination, keepIfActive); });
    }
  });
}

void ClientTransportImpl::_CloseDestination(const std::shared_ptr<DestinationMuxImpl>& destination,
                                            bool keepIfActive) {
  const std::string key = destination->ToString();
  // Only this very destination: the entry may have been replaced by a new
  // one for the same server meanwhile.
  const auto found = std::find_if(destinations_.begin(), destinations_.end(),
                                  [&](const auto& entry) { return entry.second == destination; });
  if (found == destinations_.end()) {
    CT_LOG(TRACE1, "_CloseDestination") << "Could not find destination " << key;
    return;
  }
  if (keepIfActive && destination->GetIoBuffers().channels.size() > 1) {
    CT_LOG(TRACE1, "_CloseDestination") << "Destination " << key << " is active, so I'll leave it intact.";
    return;
  }
  CT_LOG(TRACE1, "_CloseDestination") << "Closing destination " << key;
  destination->Close();
  destinations_.erase(found);
}

// ---------------------------------------------------------------------------
// Closing

void ClientTransportImpl::Close() {
  std::shared_ptr<NorvTransport::Pipeline> pipeline;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      CT_LOG(WARN, "Close") << "Ignoring subsequent close request - already closed";
      return;
    }
    closed_ = true;
    pipeline = pipeline_;
  }
  if (pipeline) {
    // _Close refers to this transport plainly: Close waits for it, and the
    // destructor calls Close while no weak reference works any more.
    auto ranInline = std::make_shared<std::atomic<bool>>(false);
    const auto caller = std::this_thread::get_id();
    pipeline->Dispatch([this, ranInline, caller] {
      ranInline->store(std::this_thread::get_id() == caller);
      Contained("_Close", [this] { _Close(); });
    });
    // On the worker itself the completion, posted behind the destinations'
    // own closes, cannot run while we wait.
    if (ranInline->load()) {
      // Called from a pipeline function: the closes run once it returns, and
      // the own pipeline stops behind them (stopping it now would strand
      // them, and what they hold, in its queue).
      if (!externalPipeline_) {
        // The chain keeps the pipeline: the last other reference may go
        // with the transport or a destination before the rounds are done.
        AfterRounds(pipeline, kCloseRounds, [pipeline](NorvTransport::Pipeline&) { pipeline->Stop(); });
      }
    } else {
      if (!closeState_->Wait(settings_.closeWait)) {
        CT_LOG(WARN, "Close") << "Timed out while waiting transport closing!!";
      }
      if (!externalPipeline_) pipeline->Stop();
    }
  } else {
    CT_LOG(WARN, "Close") << "*** No pipeline. Calling _Close from this therad!!!";
    _Close();
  }
  // Requests still unanswered are told now.
  std::set<RequestPtr> left;
  {
    std::lock_guard<std::mutex> lock(requestsMutex_);
    left.swap(inFlight_);
    for (const auto& request : left) request->completed = true;
  }
  for (const auto& request : left) {
    if (!request->callback) continue;
    if (externalPipeline_) {
      Deliver(request, nullptr, kClosedText);
    } else {
      Contained("Close", [&] { request->callback(nullptr, kClosedText); });
    }
  }
}

void ClientTransportImpl::_Close() {
  const auto destinations = destinations_;
  for (const auto& entry : destinations) entry.second->Close();
  destinations_.clear();
  for (const auto& weak : directDestinations_) {
    if (const auto destination = weak.lock()) destination->Close();
  }
  directDestinations_.clear();
  // The destinations post their closes, and those post the answers to their
  // requesters and the release of what they held: the completion is posted
  // behind a few such rounds, so that they run before the pipeline stops.
  if (pipeline_) {
    AfterRounds(pipeline_, kCloseRounds, [state = closeState_](NorvTransport::Pipeline&) { state->Signal(); });
  } else {
    closeState_->Signal();
  }
}

void ClientTransportImpl::AfterRounds(const std::shared_ptr<NorvTransport::Pipeline>& pipeline, int rounds,
                                      std::function<void(NorvTransport::Pipeline&)> then) {
  if (rounds == 0) {
    then(*pipeline);
    return;
  }
  std::weak_ptr<NorvTransport::Pipeline> weak = pipeline;
  pipeline->Post([weak, rounds, then = std::move(then)] {
    if (const auto alive = weak.lock()) AfterRounds(alive, rounds - 1, then);
  });
}

// ---------------------------------------------------------------------------
// Engine operations on channels

void ClientTransportImpl::Connect(const MuxConnectionPtr& channel, const std::string& host, unsigned short port,
                                  const ConnectCallback& callback) {
  try {
    const auto destination = std::dynamic_pointer_cast<DestinationMuxImpl>(channel->GetMuxControl());
    if (!destination) throw std::runtime_error("Mux does not have a Destination interface");
    // The destination waits for the reply as long as the server answers its
    // pings; a server that drops this one request would leave the caller (a
    // call's media, held until the channel leads to the far end) waiting for
    // good. Answered once: by the reply, or false at the time-out.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto timer = std::make_shared<Timer>(*io_);
    timer->timer.expires_after(settings_.reopenTimeout);
    timer->timer.async_wait([answered, channel, host, port, callback](const boost::system::error_code& error) {
      if (error == boost::asio::error::operation_aborted || answered->exchange(true)) return;
      CT_LOG(WARN, "Connect") << "The server did not answer the re-open of " << *channel << " towards " << host << ":"
                              << port << " in time";
      if (callback) Contained("Connect", [&] { callback(false); });
    });
    destination->ReopenChannel(channel, host, port, [answered, timer, callback](bool ok) {
      timer->timer.cancel();
      if (answered->exchange(true)) return;
      if (callback) callback(ok);
    });
  } catch (const std::exception& e) {
    CT_LOG(ERROR, "Connect") << "Caught exception during reconnect for MUX " << *channel << ": " << e.what();
    if (!callback) return;
    try {
      channel->GetMuxControl()->GetPipeline()->PostCallback([callback] { callback(false); });
    } catch (const std::exception&) {
      try {
        GetPipeline()->PostCallback([callback] { callback(false); });
      } catch (const std::exception& again) {
        CT_LOG(WARN, "Connect") << "No pipeline for the reconnect failure: " << again.what();
      }
    }
  }
}

void ClientTransportImpl::Close(const MuxConnectionPtr& channel) {
  std::shared_ptr<NorvTransport::Pipeline> pipeline;
  try {
    pipeline = GetPipeline();
  } catch (const norv::ExceptionBase<NoPipeline>&) {
    CT_LOG(WARN, "Close") << "No pipeline. Aborting operation (_Close() not called.";
    return;
  }
  pipeline->Dispatch([channel] {
    Contained("_Close", [&] {
      if (!channel) return;
      const auto destination = std::dynamic_pointer_cast<DestinationMuxImpl>(channel->GetMuxControl());
      // A close may come late (posted, or from another thread): by then the
      // server may have closed the channel and handed its number to a new
      // one, which is not this close's to end.
      if (destination && destination->HoldsChannel(channel)) destination->CloseChannel(channel->GetChannelId(), true);
    });
  });
}

// ---------------------------------------------------------------------------
// Probe, status, localhost proxy

void ClientTransportImpl::Probe(const std::string& host, unsigned short port, TransportType protocol,
                                const ProbeParameters& parameters, const ConnectCallback& callback) {
  try {
    if (protocol != TRANSPORT_UDP) {
      CT_LOG(ERROR, "Probe") << "Protocol type " << static_cast<int>(protocol)
                             << " is currently not supported for probing!";
      // Through PostCallback: a throwing callback must not end the worker.
      if (callback) GetPipeline()->PostCallback([callback] { callback(false); });
      return;
    }
    const auto probe =
        std::make_shared<UdpProbe>(GetPipeline()->GetIoService(), host, port, parameters, callback);
    probe->Start();
  } catch (const norv::ExceptionBase<NoPipeline>&) {
    CT_LOG(WARN, "Probe") << "No pipeline. Aborting operation (Probe fail callback not posted.";
    // Answered here instead: the requester must not wait for ever.
    if (callback) Contained("Probe", [&] { callback(false); });
  }
}

void ClientTransportImpl::GetStatus(const std::shared_ptr<NorvTransport::Connection>& connection,
                                    const std::map<std::string, std::string>& metadata,
                                    const ReplyCallback& callback) {
  if (!connection) NORV_THROW(ClientTransportImpl, "conn is empty");
  const auto channel = std::dynamic_pointer_cast<NorvTransport::MuxConnection>(connection);
  if (!channel) NORV_THROW(ClientTransportImpl, "conn is not derived from MuxConnection");
  const auto destination = std::dynamic_pointer_cast<DestinationMuxImpl>(channel->GetMuxControl());
  if (!destination) NORV_THROW(ClientTransportImpl, "Mux does not have a Destination interface");
  destination->GetStatus(metadata, callback);
}

LocalhostProxy& ClientTransportImpl::Proxy() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!proxy_) proxy_ = std::make_unique<LocalhostProxy>(this, *io_, "127.0.0.1", "");
  return *proxy_;
}

bool ClientTransportImpl::GetLocalhostProxyAddress(char* out) { return Proxy().GetAddress(out); }

ClientTransport::PipeId ClientTransportImpl::DefineLocalhostPipe(const LocalhostPipeDefinition& definition) {
  return Proxy().DefinePipe(definition);
}

}  // namespace norv::transport::client::impl

// ---------------------------------------------------------------------------
// The process-wide instance

namespace norv::transport {

namespace {

using client::impl::ClientTransportImpl;

#define INSTANCE_LOG(level, function) \
  NORV_LOG(norv::log::level, norv::log::GENERAL) << "norv::transport::" function ": "

std::mutex g_instanceMutex;
std::shared_ptr<ClientTransportImpl> g_instance;  // guarded by g_instanceMutex
bool g_resetting = false;                         // guarded by g_instanceMutex
// Entries of the calling thread: a second one comes from code that the
// first runs (a callback answered while the instance closes) and is refused.
thread_local int t_entries = 0;

class EntryGuard {
 public:
  EntryGuard() { ++t_entries; }
  ~EntryGuard() { --t_entries; }
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;
  bool Recursing() const { return t_entries > 1; }
};

// Get mode with out, reset mode without.
void GetNorvTransport(std::shared_ptr<ClientTransportImpl>* out) {
  INSTANCE_LOG(DEBUG, "__GetNorvTransport") << "Called to " << (out ? "get" : "reset") << " the Transport instance";
  EntryGuard entry;
  if (entry.Recursing()) {
    INSTANCE_LOG(ERROR, "__GetNorvTransport") << "Detected recursing entry. Not allowed!";
    return;
  }
  if (out) {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    // While a reset closes the old instance nobody gets a new one.
    if (g_resetting) return;
    if (!g_instance || !g_instance->IsOpen()) {
      INSTANCE_LOG(NOTICE, "__GetNorvTransport") << "Constructing a new Transport instance";
      g_instance = std::make_shared<ClientTransportImpl>();
    }
    *out = g_instance;
    return;
  }
  std::shared_ptr<ClientTransportImpl> closing;
  {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (!g_instance || g_resetting) return;
    closing.swap(g_instance);
    g_resetting = true;
  }
  // Closed without the lock: callbacks that the pipeline runs meanwhile may
  // ask for the transport, and Close waits for the pipeline.
  INSTANCE_LOG(NOTICE, "__GetNorvTransport") << "Deinitializing the current Transport instance";
  try {
    closing->Close();
    closing.reset();
  } catch (const std::exception& e) {
    INSTANCE_LOG(ERROR, "__GetNorvTransport")
        << "Caught unexpected exception while closing the Transport Library: " << e.what();
  } catch (...) {
    INSTANCE_LOG(ERROR, "__GetNorvTransport") << "Caught UNKNOWN exception while closing the Transport Library";
  }
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  g_resetting = false;
}

}  // namespace

NorvTransport* GetClientTransport() { return HoldClientTransport().get(); }

std::shared_ptr<NorvTransport> HoldClientTransport() {
  std::shared_ptr<ClientTransportImpl> instance;
  GetNorvTransport(&instance);
  return instance;
}

void ResetClientTransport() { GetNorvTransport(nullptr); }

}  // namespace norv::transport
