#pragma once
// The client transport: the one object through which the process uses the
// multiplexed transport. It is the multiplexing engine at the same time,
// owns the pipeline (unless given one), keeps one multiplexed destination
// per transport server address, turns each open request into a channel of
// such a destination or into a direct connection of its own, bounds every
// request by a time-out (30 seconds), starts UDP probes and owns the
// localhost proxy.
//
// Answers: every open request accepted by Open is answered exactly once,
// on the pipeline: the connection, or null and the reason ("Timeout",
// "Failed to establish a MUX channel", "Direct connection can not be
// establish over UDP.", or "Transport is closed" for a request made after
// Close or still in flight when Close stopped the pipeline; the latter
// are answered on the thread that calls Close when the pipeline was the
// transport's own, since nothing runs it any more).
//
// Threads: any thread may call the public operations. Open, CloseDestination
// and the engine's channel Close hand their work to the pipeline; the
// destination table is touched only there. Must be held by a
// std::shared_ptr; pending work reaches it through weak references.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "transport/ClientTransport.h"
#include "transport/DestinationMuxImpl.h"
#include "transport/DestinationOwner.h"
#include "transport/GetClientTransport.h"
#include "transport/NorvTransportImpl.h"

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}

namespace net {
class TlsContext;
}

namespace norv::transport::client::impl {

class LocalhostProxy;

class ClientTransportImpl : public ClientTransport,
                            public norv::transport::impl::NorvTransportImpl,
                            public DestinationOwner {
 public:
  // Tag of the exception thrown by operations that need the pipeline once
  // the transport is closed ("No pipeline"); the destinations throw the same.
  using NoPipeline = DestinationMuxImpl::NoPipeline;
  using RequestPtr = std::shared_ptr<CreateConnectionData>;

  struct Settings {
    // How long an open request may take before it is answered "Timeout".
    std::chrono::milliseconds openTimeout{30000};
    // How long a re-open may wait for the server before it is answered false.
    std::chrono::milliseconds reopenTimeout{30000};
    // How long Close waits for the destinations to be closed on the pipeline.
    std::chrono::milliseconds closeWait{5000};
    // Verifies TLS servers; the process-wide context when null. Must
    // outlive the transport.
    ::net::TlsContext* tls = nullptr;
    // Timers of the multiplexed destinations.
    DestinationMuxImpl::Durations durations;
    // Lets tests choose other connection classes for the destinations.
    std::function<void(DestinationMuxImpl::Factories&)> adjustFactories;
  };

  // Uses pipeline when given (and then never stops it), else makes its own.
  explicit ClientTransportImpl(std::shared_ptr<NorvTransport::Pipeline> pipeline = nullptr);
  ClientTransportImpl(std::shared_ptr<NorvTransport::Pipeline> pipeline, Settings settings);
  // Closes, then deletes the localhost proxy once the pipeline has stopped.
  ~ClientTransportImpl() override;
  ClientTransportImpl(const ClientTransportImpl&) = delete;
  ClientTransportImpl& operator=(const ClientTransportImpl&) = delete;

  // ClientTransport
  void Open(const RequestPtr& request) override;
  // Both make the localhost proxy on first use; its construction errors
  // (boost::system::system_error) reach the caller.
  bool GetLocalhostProxyAddress(char* out) override;
  PipeId DefineLocalhostPipe(const LocalhostPipeDefinition& definition) override;
  // Only TRANSPORT_UDP is probed; anything else, or a closed transport,
  // answers false.
  void Probe(const std::string& host, unsigned short port, TransportType protocol,
             const ProbeParameters& parameters, const ConnectCallback& callback) override;
  // Throws ExceptionBase<ClientTransportImpl> for an empty connection, one
  // that is not a MUX channel, or one whose MUX is not a destination.
  void GetStatus(const std::shared_ptr<NorvTransport::Connection>& connection,
                 const std::map<std::string, std::string>& metadata, const ReplyCallback& callback) override;

  // NorvTransport: closes every destination and stops the own pipeline; a
  // second call only logs.
  void Close() override;

  // Engine: re-open and close of a channel over its MUX.
  void Connect(const MuxConnectionPtr& channel, const std::string& host, unsigned short port,
               const ConnectCallback& callback) override;
  void Close(const MuxConnectionPtr& channel) override;

  // DestinationOwner
  void CloseDestination(const std::shared_ptr<DestinationMuxImpl>& destination, bool keepIfActive) override;
  std::shared_ptr<norv::transport::impl::NorvTransportImpl> GetEngine() override;

  // Throws ExceptionBase<NoPipeline> once closed.
  std::shared_ptr<NorvTransport::Pipeline> GetPipeline();
  bool IsOpen();

  // A multiplexed destination for address (any of them when servers of
  // several identities share it), or null; on the pipeline.
  std::shared_ptr<DestinationMuxImpl> FindDestination(const std::string& address) const;

 private:
  struct Timer;
  struct CloseState;
  // A server's whole identity: its address, port, TLS server, proxy and the
  // connection kinds allowed. Servers that differ in any of them must not
  // share a destination (its connections and settings).
  using DestinationKey = std::tuple<std::string, std::uint16_t, std::string, std::uint16_t, std::string,
                                    std::uint16_t, bool, std::string, std::uint32_t>;
  static DestinationKey KeyOf(const std::string& address, const TransportServerConfig& config);

  std::shared_ptr<ClientTransportImpl> Self();
  std::weak_ptr<ClientTransportImpl> WeakSelf();
  DestinationMuxImpl::Factories MakeFactories();
  LocalhostProxy& Proxy();

  // Open steps, on the pipeline.
  void _Open(const RequestPtr& request);
  void _OnResolved(const boost::system::error_code& error, const std::string& address,
                   const std::shared_ptr<Timer>& timer, const RequestPtr& request);
  void _OpenStep3(const std::string& address, const std::shared_ptr<Timer>& timer, const RequestPtr& request);
  void _OpenStep4(const DestinationMuxImpl::ChannelPtr& channel, const std::shared_ptr<DestinationMuxImpl>& destination,
                  const std::shared_ptr<Timer>& timer, const RequestPtr& request);
  void _OnConnectTimeout(const boost::system::error_code& error, const RequestPtr& request);
  void _CloseDestination(const std::shared_ptr<DestinationMuxImpl>& destination, bool keepIfActive);
  void _Close();
  // Runs then on the pipeline after rounds of what is posted meanwhile.
  static void AfterRounds(const std::shared_ptr<NorvTransport::Pipeline>& pipeline, int rounds,
                          std::function<void(NorvTransport::Pipeline&)> then);

  // The one place a request is answered: true for the caller that takes
  // it (and must deliver), false once it has been answered.
  bool TakeRequest(const RequestPtr& request);
  bool IsAnswered(const RequestPtr& request);
  void Deliver(const RequestPtr& request, const std::shared_ptr<NorvTransport::Connection>& connection,
               const std::string& reason);
  void Fail(const RequestPtr& request, const std::string& reason);

  const Settings settings_;
  std::shared_ptr<boost::asio::io_context> io_;
  std::map<DestinationKey, std::shared_ptr<DestinationMuxImpl>> destinations_;  // pipeline only
  std::vector<std::weak_ptr<DestinationMuxImpl>> directDestinations_;        // pipeline only
  std::shared_ptr<NorvTransport::Pipeline> pipeline_;
  bool externalPipeline_ = false;
  std::shared_ptr<CloseState> closeState_;
  std::mutex mutex_;  // guards closed_, pipeline_ and the making of proxy_
  std::unique_ptr<LocalhostProxy> proxy_;
  bool closed_ = false;
  // Requests accepted and not answered yet; guards their completed flags.
  std::mutex requestsMutex_;
  std::set<RequestPtr> inFlight_;
};

}  // namespace norv::transport::client::impl
