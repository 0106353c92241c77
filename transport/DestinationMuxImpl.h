#pragma once
// One transport server as the client transport sees it. The destination
// tries its server connection kinds one at a time (plain TCP, TCP through the
// proxy, TLS through the proxy, direct TLS; without a proxy plain TCP then
// TLS), keeps the first that connects, makes the control channel on it and
// from then on carries every MUX channel to that server: it relays channel
// requests as control documents, makes the channels the server grants,
// closes and re-opens channels, pings the server every 15 seconds after each
// answer and gives the server up when an answer takes 60 seconds, and
// removes itself 60 seconds after its last data channel has closed.
//
// Threads: everything runs on the pipeline given at creation. Close,
// CloseChannel and ReopenChannel may be called from any thread; they hand
// their work to the pipeline. Requesters' callbacks run on the pipeline,
// each exactly once. Always held by a std::shared_ptr; completions and
// timers reach it through weak references, except the self-destruct timer,
// which keeps it alive until it has run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "transport/Buffer.h"
#include "transport/ClientTransport.h"
#include "transport/ConnectTimeoutConnection.h"
#include "transport/IoBuffers.h"
#include "transport/MuxConnection.h"
#include "transport/MuxControl.h"
#include "transport/MuxHeader.h"
#include "transport/QosClass.h"
#include "transport/StreamConnection.h"
#include "transport/TransportServerConfig.h"
#include "transport/TransportType.h"

namespace boost::asio {
class io_context;
}

namespace net {
class TlsContext;
}

namespace norv::transport::impl {
class NorvTransportImpl;
}

namespace norv::transport::client::impl {

class DestinationOwner;
struct ServerMessage;

class DestinationMuxImpl : public ClientTransport::Destination,
                           public NorvTransport::MuxControl,
                           public std::enable_shared_from_this<DestinationMuxImpl> {
 public:
  // Server connection kinds, in the order of their records.
  enum Connections { C_DIRECT = 0, C_TLS = 1, C_PROXY = 2, C_PROXY_TLS = 3, C_NONE = 4 };
  enum State { ST_NEW = 0, ST_CONNECTING = 1, ST_OPENING = 2, ST_CONNECTED = 3, ST_FAILED = 4, ST_CLOSED = 5 };

  using ChannelPtr = std::shared_ptr<NorvTransport::MuxConnection>;
  using ChannelCallback = std::function<void(const ChannelPtr&)>;
  using Metadata = std::map<std::string, std::string>;

  // The destination's timers, as a timer factory sees them.
  enum TimerKind { T_PING = 0, T_PONG = 1, T_SELF_DESTRUCT = 2, T_CLOSE_FLUSH = 3 };
  // An armed timer: dropping or cancelling it before it expires means its
  // handler runs with cancelled set, or not at all.
  class TimerHandle {
   public:
    virtual ~TimerHandle() = default;
    virtual void Cancel() = 0;
  };
  using TimerHandler = std::function<void(bool cancelled)>;

  // One server connection seen through its two interfaces (the same object).
  struct ServerConnection {
    std::shared_ptr<NorvTransport::StreamConnection> stream;
    std::shared_ptr<NorvTransport::ConnectTimeoutConnection> connector;
  };
  // Where the destination's connections come from: the client transport
  // chooses the classes, tests may choose others.
  struct Factories {
    // A new, unconnected server connection of kind on io.
    std::function<ServerConnection(Connections kind, const TransportServerConfig& config,
                                   const std::shared_ptr<boost::asio::io_context>& io)>
        server;
    // The channel connection of channel number of control.
    std::function<ChannelPtr(const std::shared_ptr<NorvTransport::MuxControl>& control, std::uint16_t number,
                             const std::string& local, const std::string& remote, QosClass qos)>
        channel;
    // Replaces a channel connection's endpoint texts after a re-open.
    std::function<void(NorvTransport::MuxConnection& channel, const std::string& local, const std::string& remote)>
        setEndpoints;
    // Arms a timer whose handler runs on the pipeline; null (or no factory):
    // a steady timer on the pipeline's io_context. Tests drive time with it.
    std::function<std::shared_ptr<TimerHandle>(TimerKind kind, std::chrono::milliseconds after,
                                               const TimerHandler& handler)>
        timer;
  };

  // The real classes: TCP, TLS, proxy tunnel and TLS through the proxy,
  // and channel connections of engine. tls verifies servers (the
  // process-wide context when null) and must outlive the destination.
  static Factories DefaultFactories(std::weak_ptr<norv::transport::impl::NorvTransportImpl> engine,
                                    ::net::TlsContext* tls = nullptr);

  // How long the timers wait; tests shorten them.
  struct Durations {
    std::chrono::milliseconds ping{15000};
    std::chrono::milliseconds pong{60000};
    std::chrono::milliseconds selfDestruct{60000};
    // Only announced: a channel request waits for its reply however long
    // it takes (the keep-alive decides when the server is gone).
    std::chrono::milliseconds creation{30000};
    // How long a close waits for its close requests to be written.
    std::chrono::milliseconds closeFlush{5000};
  };

  // Segments up to the largest payload fit, so a control document is always
  // read whole.
  static constexpr std::size_t kControlReadSize = 65535;

  // Tag of the exception GetPipeline throws once the destination is closed.
  struct NoPipeline {};

  // Starts nothing.
  DestinationMuxImpl(std::string name, std::weak_ptr<DestinationOwner> owner, const TransportServerConfig& config,
                     std::shared_ptr<NorvTransport::Pipeline> pipeline, Factories factories);
  ~DestinationMuxImpl() override;
  DestinationMuxImpl(const DestinationMuxImpl&) = delete;
  DestinationMuxImpl& operator=(const DestinationMuxImpl&) = delete;

  // Before the first request.
  void SetDurationsForTest(const Durations& durations) { durations_ = durations; }

  // MuxControl
  std::string ToString() override { return name_; }
  std::shared_ptr<NorvTransport::Pipeline> GetPipeline() override;
  std::shared_ptr<NorvTransport::Pipeline> GetReadPipeline() override;
  IoBuffers& GetIoBuffers() override { return buffers_; }
  void Close() override;
  std::shared_ptr<NorvTransport::StreamConnection> GetCurrentConnection() override;

  // The requester gets the new channel, or null on failure, exactly once.
  // On the pipeline.
  void CreateChannel(const std::string& host, std::uint16_t port, TransportType protocol, QosClass qos,
                     const Metadata& metadata, const ChannelCallback& callback);
  // Closes channel n; with sendRequest the server is told.
  void CloseChannel(std::uint16_t n, bool sendRequest);
  // Whether the table still holds this channel under its number: once the
  // server closed it, the number may belong to another. On the pipeline.
  bool HoldsChannel(const ChannelPtr& channel) const;
  void CloseAllChannels();
  // Asks the server to lead the channel to host and port; true once it has,
  // false without asking for a channel that is no longer in the table.
  void ReopenChannel(const ChannelPtr& channel, const std::string& host, std::uint16_t port,
                     const std::function<void(bool)>& completion);
  // Sends a status request with the purpose "status"; the callback gets the
  // reply, and false with "failed to send command" when it could not go out.
  void GetStatus(const Metadata& metadata, const ReplyCallback& callback);

  // On the pipeline.
  virtual void TryToMakeConnection();
  State GetState() const { return state_; }
  Connections GetCurrentKind() const { return currentKind_; }

 protected:
  // What a derived destination (the direct one) builds its own race and
  // hand-out from.
  struct OpenChannelReq;
  struct ConnectionSlot {
    ServerConnection connection;
    bool failed = false;
    bool connected = false;
    Connections kind = C_NONE;
    MuxHeader header;
  };

  virtual void _OnConnected(Connections kind, bool ok);
  // The steps every kind of destination takes on a connect result, logged
  // under the qualified name of the class ("norv::...::Class::"). Settle
  // answers whether the result still needs the destination's own handling:
  // a result that comes too late, or a second connection, is dealt with
  // here. Failed marks the kind failed and races the next one.
  bool SettleConnectResult(Connections kind, bool ok, const char* qualifiedName);
  void OnConnectFailed(Connections kind, const char* qualifiedName);

  std::shared_ptr<boost::asio::io_context> GetIoService();
  void CallCallback(std::function<void()> f);
  // The pipeline while the destination has one, else null; never throws.
  std::shared_ptr<NorvTransport::Pipeline> PipelineOrNull();
  void CreateDirectConnection();
  void CreateProxyConnection();
  void CreateProxyTLSConnection();
  void CreateTLSConnection();
  void CheckForAbsoluteFail();
  // Answers request once; later answers are dropped.
  void Answer(const std::shared_ptr<OpenChannelReq>& request, const ChannelPtr& channel);

  State state_ = ST_NEW;
  std::list<std::shared_ptr<OpenChannelReq>> pendingOpenRequests_;
  IoBuffers buffers_;
  std::vector<ConnectionSlot> records_;

 private:
  struct Timer;

  std::shared_ptr<DestinationOwner> Owner() const { return owner_.lock(); }

  // Connection race.
  bool HasFailed(Connections kind) const;
  bool MayStart(Connections kind) const;
  void StartKind(Connections kind);
  void ElectDefaultConnection();
  void ShutdownDestination();
  void _KillThisDestination();
  void OnCommError();
  // announce false (the destructor): closes at once, telling the server nothing.
  void _Close(bool announce = true);

  // Control channel.
  // With atArrival the callback runs as soon as the reply is read, before
  // the next segment is; it must post whatever reaches user code.
  void SendCommand(const std::string& document, const ReplyCallback& callback, bool atArrival = false);
  void SendCommandText(const std::string& text, const std::string& id);
  void SendStatusRequest(const std::string& purpose, const Metadata& metadata, const ReplyCallback& callback,
                         const std::string& id);
  void _ReadControl();
  void _OnRead(unsigned int count, IoStatus status);
  void OnMessage(const std::string& text);
  void OnReply(const ServerMessage& message);
  void OnNotification(const ServerMessage& message);
  void _OnCommandWritten(const std::string& id, IoStatus status);

  // Channels.
  void RelayPendingRequests();
  void _OnReplyMuxRequest(bool succeeded, const std::string& reply, const std::shared_ptr<OpenChannelReq>& request);
  void _CloseChannel(std::uint16_t n, bool sendRequest);
  void OnChannelClosedNotification(std::uint16_t n, const std::string& explanation);
  void _ReopenChannel(const ChannelPtr& channel, const std::string& host, std::uint16_t port,
                      const std::function<void(bool)>& completion);
  void _OnReconnected(const ChannelPtr& channel, bool succeeded, const std::string& reply,
                      const std::function<void(bool)>& completion);

  // Timers.
  std::shared_ptr<TimerHandle> Arm(TimerKind kind, std::chrono::milliseconds after, TimerHandler handler);
  void StartPingTimer();
  void Ping(bool restart, const std::string& purpose, const Metadata& metadata);
  void StartPongTimer();
  void DoPongTimer();
  void StartSelfDestructTimer();
  // Tells the server of every open channel before the close; true when
  // the close waits for those requests to be written.
  bool _AnnounceClose();
  static void _OnPingReply(const std::weak_ptr<DestinationMuxImpl>& weak, bool succeeded, const std::string& reply,
                           const std::string& id, bool restart);

  std::weak_ptr<DestinationOwner> owner_;
  TransportServerConfig config_;
  std::string name_;
  Factories factories_;
  Durations durations_;
  std::shared_ptr<TimerHandle> selfDestructTimer_;
  // While set, the close waits for the close request with this id to be written.
  std::string closeFlushId_;
  bool closeAnnounced_ = false;
  std::shared_ptr<TimerHandle> closeFlushTimer_;
  std::mutex pipelineMutex_;  // guards pipeline_
  std::shared_ptr<NorvTransport::Pipeline> pipeline_;
  // Once closed with unread data kept for its channels: held weakly, so the
  // destination keeps no thread alive.
  std::weak_ptr<NorvTransport::Pipeline> tailPipeline_;
  struct PendingCommand {
    ReplyCallback callback;
    bool atArrival = false;
  };
  std::map<std::string, PendingCommand> pendingCommands_;
  Buffer controlReadBuffer_;
  std::shared_ptr<TimerHandle> pingTimer_;
  std::shared_ptr<TimerHandle> pongTimer_;
  // The ping the pong timer waits for: only its reply stops the timer.
  std::string pongId_;
  Connections currentKind_ = C_NONE;
  std::set<std::uint16_t> channelsBeingClosed_;
};

// "C_DIRECT" ... "C_NONE"
const char* ConnectionKindName(DestinationMuxImpl::Connections kind);

}  // namespace norv::transport::client::impl
