#pragma once
// A transport server played by a test: listens on 127.0.0.1 (free port),
// speaks the MUX segment framing (2-byte channel, 2-byte length, both
// big-endian, then the payload) on every connection it accepts or adopts,
// answers the XML commands that arrive on channel 0 (or stays silent), and
// lets the test send segments, notifications and raw bytes, or drop a
// connection. The latest segments received, up to kKeptPayloadBytes of
// payload, and every command are kept for the test to inspect, so that a
// long run (a benchmark) holds no more than that.
//
// Threads: one accepting thread and one reading thread per connection, all
// blocking sockets; every public operation may be called from any thread.
// Every wait is bounded and answers false on time-out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/HangLimit.h"

namespace testsupport {

class FakeMuxServer {
 public:
  struct Segment {
    int connection = 0;  // 0 for the first connection, in accept order
    std::uint16_t channel = 0;
    std::string payload;
  };
  // A document received on channel 0, with the attributes of its `command`
  // element that matter for replies.
  struct Command {
    int connection = 0;
    std::string cmd;
    std::string id;
    std::string purpose;  // status_request only
    std::string text;     // the whole document
  };
  // The reply document to send for a command, or nothing.
  using Replier = std::function<std::optional<std::string>(const Command&)>;
  // The segment record drops its oldest segments beyond this much payload
  // (it keeps the latest segment whatever its size).
  static constexpr std::size_t kKeptPayloadBytes = std::size_t(8) << 20;

  FakeMuxServer();
  ~FakeMuxServer();
  FakeMuxServer(const FakeMuxServer&) = delete;
  FakeMuxServer& operator=(const FakeMuxServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Serves an already connected stream socket (for example one end of a
  // socket pair whose other end a TLS front uses) and owns it; answers its
  // connection number.
  int Adopt(int fd);

  // Commands get no reply at all (a server that hangs).
  void SetSilent(bool silent);
  // Replaces the default replies (see DefaultReply).
  void SetReplier(Replier replier);
  // Segments of data channels are sent back as they came.
  void SetEcho(bool echo);
  // UDP channels are relayed: each mux_request for UDP gets a UDP socket on
  // 127.0.0.1 (its address is the channel's local endpoint in the reply);
  // the channel's segments leave it as datagrams to the requested host and
  // port (none while the port is 0), datagrams arriving at it come back as
  // segments (empty ones are dropped: a segment cannot be empty), and
  // mux_reopen_request moves the target. Takes effect for later requests.
  void SetUdpRelay(bool relay);
  // Relay mode: a mux_request is answered with a channel only once a TCP
  // connection to the host and port it names is made (a mapped name goes to
  // its loopback port, an unmapped one must be a numeric IPv4 address);
  // else it is refused with status "error". Bytes then go both ways; the
  // target's end closes the channel with a notification, a close_request
  // closes the connection to the target.
  // With the UDP relay on as well, UDP channels go to that relay.
  void SetRelay(bool relay);
  void MapTarget(const std::string& host, std::uint16_t port, std::uint16_t loopbackPort);
  // Relayed channels whose target connection is still open.
  int OpenRelays() const;

  int Connections() const;
  bool WaitConnections(std::size_t count, std::chrono::milliseconds limit = testsupport::kHangLimit);
  // The kept segments, oldest first.
  std::vector<Segment> Segments() const;
  std::vector<Command> Commands() const;
  // Waits for a kept segment that satisfies match.
  bool WaitSegment(const std::function<bool(const Segment&)>& match,
                   std::chrono::milliseconds limit = testsupport::kHangLimit);
  // Waits for a command with cmd (and purpose when not empty).
  bool WaitCommand(const std::string& cmd, const std::string& purpose = "",
                   std::chrono::milliseconds limit = testsupport::kHangLimit);
  // Waits until the client side of a connection has closed it.
  bool WaitClientClosed(int connection, std::chrono::milliseconds limit = testsupport::kHangLimit);

  bool Send(int connection, std::uint16_t channel, const std::string& payload);
  bool SendRaw(int connection, const std::string& bytes);
  // A "close_channel" notification on channel 0.
  bool SendCloseNotification(int connection, std::uint16_t channel, const std::string& explanation);
  // Closes the server end of a connection.
  void CloseConnection(int connection);

  // Header and payload as they go on the wire.
  static std::string Frame(std::uint16_t channel, const std::string& payload);
  // The document of a "close_channel" notification (channel 0's payload).
  static std::string CloseNotification(std::uint16_t channel, const std::string& explanation);
  // The reply document: `reply` with id and status, then, when channel is
  // set, `server_endpoint` and `endpoint` at the top level.
  static std::string Reply(const std::string& id, const std::string& status, std::optional<std::uint16_t> channel = {},
                           const std::string& local = "", const std::string& remote = "");
  // The value of the first attribute name="..." in an XML text ("" if none).
  static std::string Attribute(const std::string& xml, const std::string& name);
  // What the server answers unless told otherwise: "ok" to every command;
  // a mux_request gets the next free channel (from 1) and endpoints
  // "127.0.0.1:<channel>" / "192.0.2.1:<port of the request>"; a
  // mux_reopen_request gets the channel it named.
  std::optional<std::string> DefaultReply(const Command& command);

 private:
  struct Conn;
  struct UdpRelay;
  struct Relay;

  void AcceptLoop();
  void ReadLoop(std::shared_ptr<Conn> conn);
  int AddConnection(int fd);
  std::shared_ptr<Conn> Find(int connection) const;
  void OnSegment(const std::shared_ptr<Conn>& conn, std::uint16_t channel, std::string payload);
  // The reply to a UDP mux_request or a reopen of a relayed channel; nothing
  // when the command is neither.
  std::optional<std::string> RelayReply(const Command& command);
  void RelayLoop(std::shared_ptr<UdpRelay> relay);
  void RelayOpen(const std::shared_ptr<Conn>& conn, const Command& command);
  void RelayPump(int connection, std::uint16_t channel, std::shared_ptr<Relay> relay);
  // Takes the target connection of a relayed channel out of the table.
  void RelayDrop(int connection, std::uint16_t channel, bool shut);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> readers_;
  std::deque<Segment> segments_;
  std::size_t keptBytes_ = 0;  // the payload bytes in segments_
  std::vector<Command> commands_;
  bool silent_ = false;
  bool echo_ = false;
  bool udpRelay_ = false;
  std::vector<std::shared_ptr<UdpRelay>> relays_;
  std::vector<std::thread> relayThreads_;
  bool relay_ = false;
  std::map<std::string, std::uint16_t> targets_;           // "host:port" to a loopback port
  std::map<std::pair<int, std::uint16_t>, std::shared_ptr<Relay>> relayed_;  // by (connection, channel)
  bool stopping_ = false;
  Replier replier_;
  std::atomic<std::uint16_t> nextChannel_{1};
};

}  // namespace testsupport
