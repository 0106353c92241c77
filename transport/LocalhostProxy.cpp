#include "transport/LocalhostProxy.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "log/Log.h"
#include "platform/TcpSocketOwner.h"
#include "transport/LocalhostPipe.h"
#include "transport/detail/PipelineLoop.h"

namespace norv::transport::client::impl {

namespace {

#define PROXY_LOG(level) NORV_LOG(norv::log::level, norv::log::GENERAL)

using boost::asio::ip::tcp;

constexpr std::size_t kFieldSize = 64;

std::string IdText(const ClientTransport::PipeId& id) {
  boost::uuids::uuid uuid;
  std::copy(id.begin(), id.end(), uuid.begin());
  return boost::uuids::to_string(uuid);
}

// The port is open to every process on the machine: another user's would
// hold a pipe (and one of the client's descriptors) until its id time-out.
bool IsOwnUsersSocket(int fd) {
  uid_t owner = 0;
  const bool found = plat::net::TcpPeerOwner(fd, &owner);
  if (found && owner == ::geteuid()) return true;
  PROXY_LOG(WARN) << "Refusing a localhost proxy connection: "
                  << (found ? "it belongs to uid " + std::to_string(owner) + ", not to this user"
                            : std::string("its owner can not be found"));
  return false;
}

}  // namespace

// Everything the accept loop and the pipes reach. Shared so that handlers
// can hold it weakly: it may outlive the facade by the time a posted
// shutdown needs.
class LocalhostProxy::Impl : public LocalhostPipe::Proxy, public std::enable_shared_from_this<LocalhostProxy::Impl> {
 public:
  Impl(ClientTransport* owner, boost::asio::io_context& io, Settings settings)
      : owner_(owner), io_(io), settings_(std::move(settings)), acceptor_(io), pauseTimer_(io) {}

  void Listen(const std::string& host, const std::string& port);
  void StartAccept();
  // Closes the acceptor and releases every pipe and definition; on the
  // io_context, or anywhere once it no longer runs.
  void Shutdown();
  void DropOwner() { owner_.store(nullptr); }
  boost::asio::io_context& io() { return io_; }

  bool GetAddress(char* out) const;
  ClientTransport::PipeId DefinePipe(const LocalhostPipeDefinition& definition);
  std::optional<LocalhostPipeDefinition> OpenPipe(const std::shared_ptr<LocalhostPipe>& pipe) override;
  void RemovePipe(const std::shared_ptr<LocalhostPipe>& pipe) override;
  void AddPipe(const std::shared_ptr<LocalhostPipe>& pipe);
  bool Open(const std::shared_ptr<ClientTransport::CreateConnectionData>& request) override;

 private:
  struct Entry {
    LocalhostPipeDefinition definition;
    std::shared_ptr<LocalhostPipe> slot;
  };

  void OnAccept(const boost::system::error_code& error, const std::shared_ptr<LocalhostPipe>& pipe);

  std::atomic<ClientTransport*> owner_;
  boost::asio::io_context& io_;
  const Settings settings_;
  tcp::acceptor acceptor_;
  boost::asio::steady_timer pauseTimer_;
  std::chrono::milliseconds lastPause_{0};
  std::shared_ptr<LocalhostPipe> pending_;
  bool shutDown_ = false;  // io_context only
  // Fixed once listening.
  std::string hostText_;
  std::string portText_;

  std::mutex mutex_;  // guards the generator and the two tables
  boost::uuids::random_generator generator_;
  std::set<std::shared_ptr<LocalhostPipe>> accepted_;
  std::map<ClientTransport::PipeId, Entry> definitions_;
};

void LocalhostProxy::Impl::Listen(const std::string& host, const std::string& port) {
  tcp::resolver resolver(io_);
  boost::system::error_code parse;
  boost::asio::ip::make_address(host, parse);
  // A numeric host needs no configured interface of its family (a host
  // with nothing but loopback would otherwise find no IPv4 result).
  const auto flags = parse ? tcp::resolver::address_configured : tcp::resolver::numeric_host;
  const tcp::endpoint endpoint = *resolver.resolve(host, port, flags).begin();

  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(boost::asio::socket_base::max_listen_connections);

  const tcp::endpoint bound = acceptor_.local_endpoint();
  hostText_ = bound.address().is_unspecified() ? std::string("127.0.0.1") : bound.address().to_string();
  portText_ = std::to_string(bound.port());
  PROXY_LOG(INFO) << "Norv Transport Localhost Proxy listens at " << bound.address().to_string() << ":"
                  << bound.port();
}

void LocalhostProxy::Impl::StartAccept() {
  if (shutDown_) return;
  pending_ = std::make_shared<LocalhostPipe>(weak_from_this(), io_, settings_.idTimeout);
  std::weak_ptr<Impl> weak = shared_from_this();
  auto pipe = pending_;
  if (settings_.acceptFault) {
    if (const int fault = settings_.acceptFault()) {
      transport::impl::PostTo(io_, [weak, pipe, fault] {
        if (auto self = weak.lock()) self->OnAccept(boost::system::error_code(fault, boost::system::system_category()), pipe);
      });
      return;
    }
  }
  // The handler keeps the pipe, whose socket the accept fills, alive.
  acceptor_.async_accept(pipe->socket(), [weak, pipe](const boost::system::error_code& error) {
    if (auto self = weak.lock()) self->OnAccept(error, pipe);
  });
}

void LocalhostProxy::Impl::OnAccept(const boost::system::error_code& error, const std::shared_ptr<LocalhostPipe>& pipe) {
  if (shutDown_ || error == boost::asio::error::operation_aborted) return;
  if (pending_ == pipe) pending_.reset();
  if (error) {
    PROXY_LOG(ERROR) << "Failure to accept localhost proxy connection: " << error.category().name() << ":"
                     << error.value() << " " << error.message();
    lastPause_ = lastPause_.count() == 0 ? settings_.firstAcceptPause
                                         : std::min(lastPause_ * 2, settings_.maxAcceptPause);
    if (settings_.onAcceptPause) settings_.onAcceptPause(lastPause_);
    std::weak_ptr<Impl> weak = shared_from_this();
    pauseTimer_.expires_after(lastPause_);
    pauseTimer_.async_wait([weak](const boost::system::error_code& error) {
      if (error) return;
      if (auto self = weak.lock()) self->StartAccept();
    });
    return;
  }
  lastPause_ = std::chrono::milliseconds(0);
  if (!IsOwnUsersSocket(pipe->socket().native_handle())) {
    boost::system::error_code ignored;
    pipe->socket().close(ignored);
    StartAccept();
    return;
  }
  AddPipe(pipe);
  pipe->Start();
  StartAccept();
}

void LocalhostProxy::Impl::Shutdown() {
  shutDown_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  pauseTimer_.cancel();
  pending_.reset();
  std::set<std::shared_ptr<LocalhostPipe>> accepted;
  std::map<ClientTransport::PipeId, Entry> definitions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accepted.swap(accepted_);
    definitions.swap(definitions_);
  }
  // The pipes close their sockets and channels as they go, outside the lock.
}

bool LocalhostProxy::Impl::GetAddress(char* out) const {
  if (hostText_.size() >= kFieldSize || portText_.size() >= kFieldSize) return false;
  std::memcpy(out + kFieldSize, portText_.c_str(), portText_.size() + 1);
  std::memcpy(out, hostText_.c_str(), hostText_.size() + 1);
  return true;
}

ClientTransport::PipeId LocalhostProxy::Impl::DefinePipe(const LocalhostPipeDefinition& definition) {
  ClientTransport::PipeId id{};
  bool inserted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const boost::uuids::uuid uuid = generator_();
    std::copy(uuid.begin(), uuid.end(), id.begin());
    inserted = definitions_.emplace(id, Entry{definition, nullptr}).second;
  }
  if (!inserted) {
    PROXY_LOG(ERROR) << "Duplicate localhost pipe id generated " << IdText(id);
    return ClientTransport::PipeId{};
  }
  PROXY_LOG(INFO) << "Localhost pipe defined " << IdText(id);
  return id;
}

std::optional<LocalhostPipeDefinition> LocalhostProxy::Impl::OpenPipe(const std::shared_ptr<LocalhostPipe>& pipe) {
  enum { kUnknown, kTaken, kOpened } outcome = kUnknown;
  std::optional<LocalhostPipeDefinition> definition;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accepted_.erase(pipe);
    auto it = definitions_.find(pipe->id());
    if (it == definitions_.end()) {
      outcome = kUnknown;
    } else if (it->second.slot) {
      outcome = kTaken;
    } else {
      it->second.slot = pipe;
      definition = it->second.definition;
      outcome = kOpened;
    }
  }
  if (outcome == kUnknown) {
    PROXY_LOG(ERROR) << "Unexpected localhost pipe id  " << IdText(pipe->id());
  } else if (outcome == kTaken) {
    PROXY_LOG(ERROR) << "Localhost pipe id already open " << IdText(pipe->id());
  }
  return definition;
}

void LocalhostProxy::Impl::RemovePipe(const std::shared_ptr<LocalhostPipe>& pipe) {
  // Taken out under the lock, released after it: a pipe's destructor calls
  // out (its channel's Close).
  std::shared_ptr<LocalhostPipe> accepted;
  std::optional<Entry> entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto a = accepted_.find(pipe);
    if (a != accepted_.end()) {
      accepted = *a;
      accepted_.erase(a);
    }
    // Only the pipe that holds the slot ends its definition: a second
    // client that presents an id already open must not end the open pipe.
    auto d = definitions_.find(pipe->id());
    if (d != definitions_.end() && d->second.slot == pipe) {
      entry = std::move(d->second);
      definitions_.erase(d);
    }
  }
}

void LocalhostProxy::Impl::AddPipe(const std::shared_ptr<LocalhostPipe>& pipe) {
  std::lock_guard<std::mutex> lock(mutex_);
  accepted_.insert(pipe);
}

bool LocalhostProxy::Impl::Open(const std::shared_ptr<ClientTransport::CreateConnectionData>& request) {
  ClientTransport* owner = owner_.load();
  if (!owner) return false;
  owner->Open(request);
  return true;
}

LocalhostProxy::LocalhostProxy(ClientTransport* owner, boost::asio::io_context& io, const std::string& host,
                               const std::string& port)
    : LocalhostProxy(owner, io, host, port, Settings{}) {}

LocalhostProxy::LocalhostProxy(ClientTransport* owner, boost::asio::io_context& io, const std::string& host,
                               const std::string& port, Settings settings)
    : impl_(std::make_shared<Impl>(owner, io, std::move(settings))) {
  impl_->Listen(host, port);
  // The acceptor is used on the io_context from now on.
  std::weak_ptr<Impl> weak = impl_;
  transport::impl::PostTo(io, [weak] {
    if (auto impl = weak.lock()) impl->StartAccept();
  });
}

LocalhostProxy::~LocalhostProxy() {
  std::shared_ptr<Impl> impl = std::move(impl_);
  impl->DropOwner();
  boost::asio::io_context& io = impl->io();
  if (transport::impl::HasEnded(io) || io.get_executor().running_in_this_thread()) {
    impl->Shutdown();
    return;
  }
  // The pipes live on the io_context: release them there, after whatever
  // pipe work runs now, and only then let the owner go on. Whoever claims
  // the shutdown first runs it: the io_context, or this thread once the
  // io_context has ended without getting to it (a pipeline's loop has ended
  // only when its worker is done with it, not when it is told to stop).
  struct Handover {
    std::mutex mutex;
    bool claimed = false;
    std::promise<void> done;
    bool Claim() {
      std::lock_guard<std::mutex> lock(mutex);
      return !std::exchange(claimed, true);
    }
  };
  auto handover = std::make_shared<Handover>();
  std::future<void> finished = handover->done.get_future();
  transport::impl::PostTo(io, [impl, handover] {
    if (!handover->Claim()) return;
    impl->Shutdown();
    handover->done.set_value();
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (transport::impl::HasEnded(io) && handover->Claim()) {
      impl->Shutdown();
      return;
    }
    if (std::chrono::steady_clock::now() > limit) {
      // Blocked io_context: leave the release to it. Without an owner the
      // pipes open nothing more.
      PROXY_LOG(WARN) << "Localhost proxy: pipes left to the io_context to release";
      return;
    }
  }
}

bool LocalhostProxy::GetAddress(char* out) { return out != nullptr && impl_->GetAddress(out); }

ClientTransport::PipeId LocalhostProxy::DefinePipe(const LocalhostPipeDefinition& definition) {
  return impl_->DefinePipe(definition);
}

std::optional<LocalhostPipeDefinition> LocalhostProxy::OpenPipe(const std::shared_ptr<LocalhostPipe>& pipe) {
  return impl_->OpenPipe(pipe);
}

void LocalhostProxy::RemovePipe(const std::shared_ptr<LocalhostPipe>& pipe) { impl_->RemovePipe(pipe); }

void LocalhostProxy::AddPipe(const std::shared_ptr<LocalhostPipe>& pipe) { impl_->AddPipe(pipe); }

}  // namespace norv::transport::client::impl
