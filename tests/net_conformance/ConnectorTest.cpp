// Connectors: unparsable addresses, refusals, silence, refused handlers.

#include <ace/INET_Addr.h>
#include <ace/Time_Value.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/IConnector.h"
#include "net_conformance/Conformance.h"
#include "support/DefaultLevelLogFile.h"

namespace conformance {
namespace {

// A mistyped address (a proxy setting, say) fails at once, and the log file
// names the connector and the text it could not read.
TEST_P(FrameworkTest, UnparsableAddressFailsAtOnceOnTheCallersThread) {
  testsupport::DefaultLevelLogFile file(log.engine());
  const struct {
    const char* remote;
    const char* local;
    const char* unread;  // "remote" or "local"
  } cases[] = {
      {"not-an-address:x", "", "remote"}, {"", "", "remote"}, {"127.0.0.1:1", "not-an-address:x", "local"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote + std::string(" / ") + c.local);
    const struct {
      IConnector* connector;
      const char* name;
    } connectors[] = {{transport->GetTCPConnector(), "TCPConnector"},
                      {transport->GetTLSConnector(), "TLSConnector"}};
    for (const auto& k : connectors) {
      auto recorder = std::make_shared<Recorder>();
      k.connector->Connect(recorder, c.remote, c.local);
      ASSERT_EQ(recorder->connectFailed(), 1);
      EXPECT_EQ(recorder->calls().front(), "ConnectFailed@" + ThreadName());
      const std::string text = std::string(c.unread) == "local" ? c.local : c.remote;
      EXPECT_EQ(file.Count(std::string(k.name) + ": the " + c.unread + " address \"" + text +
                           "\" cannot be read\n"),
                1)
          << file.Text();
    }
  }
}

// A local address that is not on this host makes the connect fail before it
// starts: one report, on the caller's thread.
TEST_P(FrameworkTest, ConnectThatCannotStartFailsOnceOnTheCallersThread) {
  testsupport::DefaultLevelLogFile file(log.engine());
  const struct {
    IConnector* connector;
    const char* name;
  } cases[] = {{transport->GetTCPConnector(), "TCPConnector"},
               {transport->GetTLSConnector(), "TLSConnector"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = std::make_shared<Recorder>();
    c.connector->Connect(recorder, "127.0.0.1:9", "192.0.2.1:0");
    ASSERT_EQ(recorder->connectFailed(), 1);
    EXPECT_EQ(recorder->calls().front(), "ConnectFailed@" + ThreadName());
    // The proactor's two connectors share one line.
    const std::string line = GetParam().ioThreadStrategy == IOThread::PROACTOR
                                 ? "ProactorConnector: Failed to schedule async connect. OS Error: " +
                                       std::string(std::strerror(EADDRNOTAVAIL)) + " (" +
                                       std::to_string(EADDRNOTAVAIL) + ")"
                                 : std::string(c.name) +
                                       " Internal error: Failed to schedule async connect. OS Error: " +
                                       std::strerror(EADDRNOTAVAIL);
    EXPECT_EQ(log.LevelOf(line), norv::log::DEBUG) << log.Dump();
    // The log file also says where to.
    EXPECT_EQ(file.Count(std::string(c.name) + ": connect to 127.0.0.1:9 failed - " +
                         std::to_string(EADDRNOTAVAIL) + ":" + std::strerror(EADDRNOTAVAIL) + "\n"),
              1)
        << file.Text();
    ASSERT_TRUE(Barrier());
    EXPECT_EQ(recorder->connectFailed(), 1);
  }
}

TEST_P(FrameworkTest, RefusedPortFailsOnceOnTheIoThread) {
  unsigned short port = 0;
  const int listener = ListenLoopback(port);
  ASSERT_GE(listener, 0);
  ::close(listener);
  for (IConnector* connector : {transport->GetTCPConnector(), transport->GetTLSConnector()}) {
    auto recorder = std::make_shared<Recorder>();
    connector->Connect(recorder, ACE_INET_Addr(port, "127.0.0.1"), ACE_INET_Addr());
    ASSERT_TRUE(recorder->WaitUntil([](const Recorder& r) { return r.connectFailed() == 1; })) << log.Dump();
    ASSERT_TRUE(Barrier());
    EXPECT_EQ(recorder->connectFailed(), 1);
    EXPECT_EQ(recorder->closes(), 0);
    EXPECT_EQ(recorder->calls(), std::vector<std::string>{"ConnectFailed@IOThread"});
  }
}

// The connector's user learns only that the connect failed: the log file a
// user's client keeps must say where to and why, for either form of address.
TEST_P(FrameworkTest, RefusedConnectNamesThePeerAndTheReasonInTheLogFile) {
  testsupport::DefaultLevelLogFile file(log.engine());
  unsigned short port = 0;
  const int listener = ListenLoopback(port);
  ASSERT_GE(listener, 0);
  ::close(listener);
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  const std::string reason = " failed - " + std::to_string(ECONNREFUSED) + ":" + std::strerror(ECONNREFUSED);
  const struct {
    IConnector* connector;
    const char* name;
    bool text;
  } cases[] = {{transport->GetTCPConnector(), "TCPConnector", false},
               {transport->GetTLSConnector(), "TLSConnector", false},
               {transport->GetTCPConnector(), "TCPConnector", true},
               {transport->GetTLSConnector(), "TLSConnector", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.text ? " by text" : " by address"));
    const std::string line = std::string(c.name) + ": connect to " + peer + reason;
    const int before = file.Count(line);
    auto recorder = std::make_shared<Recorder>();
    if (c.text) {
      c.connector->Connect(recorder, peer, "");
    } else {
      c.connector->Connect(recorder, ACE_INET_Addr(port, "127.0.0.1"), ACE_INET_Addr());
    }
    ASSERT_TRUE(recorder->WaitUntil([](const Recorder& r) { return r.connectFailed() == 1; })) << log.Dump();
    ASSERT_TRUE(Barrier());
    EXPECT_EQ(file.Count(line), before + 1) << file.Text();
  }
}

// A listener whose accept queue is full drops new SYNs: the connect gets no
// answer at all.
TEST_P(FrameworkTest, UnansweredConnectFailsAfterTheLimitWhileOtherEventsFlow) {
  unsigned short port = 0;
  const int listener = ListenLoopback(port, 0);
  ASSERT_GE(listener, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }

  // With a short limit it fails, once, on the I/O thread, and the log file
  // names the silent peer.
  testsupport::DefaultLevelLogFile file(log.engine());
  GetParam().setLimits(400, 30000);
  auto limited = std::make_shared<Recorder>();
  transport->GetTCPConnector()->Connect(limited, ACE_INET_Addr(port, "127.0.0.1"), ACE_INET_Addr());
  EXPECT_TRUE(limited->WaitUntil([](const Recorder& r) { return r.connectFailed() == 1; })) << log.Dump();
  EXPECT_EQ(limited->calls(), std::vector<std::string>{"ConnectFailed@IOThread"});
  EXPECT_TRUE(file.Contains("TCPConnector: connect to 127.0.0.1:" + std::to_string(port) + " failed - " +
                            std::to_string(ETIMEDOUT) + ":" + std::strerror(ETIMEDOUT)))
      << file.Text();

  // With a limit only a hung test reaches, it stays pending while the loop
  // serves a whole connection asked for after it (connects start in order).
  GetParam().setLimits(static_cast<int>(2 * std::chrono::milliseconds(kWait).count()), 30000);
  auto hung = std::make_shared<Recorder>();
  transport->GetTCPConnector()->Connect(hung, ACE_INET_Addr(port, "127.0.0.1"), ACE_INET_Addr());
  ServeOneConnection();
  EXPECT_EQ(hung->calls(), std::vector<std::string>{});

  // A closed port refuses its next SYN.
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  EXPECT_TRUE(hung->WaitUntil([](const Recorder& r) { return r.connectFailed() == 1; })) << log.Dump();
  EXPECT_EQ(hung->calls(), std::vector<std::string>{"ConnectFailed@IOThread"});
}

TEST_P(FrameworkTest, HandlerRefusedByTheResultHandlerEndsSilently) {
  auto recorder = std::make_shared<Recorder>();
  recorder->refuse = true;
  unsigned short port = 0;
  const int listener = ListenLoopback(port);
  ASSERT_GE(listener, 0);
  transport->GetTCPConnector()->Connect(recorder, "127.0.0.1:" + std::to_string(port), "");
  const int peer = AcceptOne(listener);
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(WaitPeerClosed(peer));
  ASSERT_TRUE(Barrier());
  EXPECT_EQ(recorder->calls(), std::vector<std::string>{"ConnectComplete@IOThread"});
  ::close(peer);
  ::close(listener);
}

TEST_P(FrameworkTest, OutboundConnectionOpensWithBothAddresses) {
  Link link = ConnectTcp();
  ASSERT_TRUE(link.connection);
  EXPECT_EQ(link.recorder->calls().front(), "ConnectComplete@IOThread");
  EXPECT_STREQ(link.connection->GetRemoteAddress().get_host_addr(), "127.0.0.1");
  EXPECT_NE(link.connection->GetLocalAddress().get_port_number(), 0);
  EXPECT_TRUE(log.Contains("Outbound Connection "));
  CloseLink(link);
}

// A hub named by an IPv6 address, or by a name whose first address is IPv6
// (the resolver's order on a dual-stack host), is reached at that address
// and nowhere else.
TEST_P(FrameworkTest, IPv6RemoteAddressIsConnectedToAndReadBack) {
  unsigned short port = 0;
  const int listener = ListenLoopback6(port);
  ASSERT_GE(listener, 0);
  ACE_INET_Addr remote;
  ASSERT_EQ(remote.set(("[::1]:" + std::to_string(port)).c_str()), 0);
  ASSERT_EQ(remote.get_type(), AF_INET6);
  auto recorder = std::make_shared<Recorder>();
  transport->GetTCPConnector()->Connect(recorder, remote, ACE_INET_Addr());
  const int peer = AcceptOne(listener);
  ::close(listener);
  ASSERT_GE(peer, 0) << log.Dump();
  ASSERT_TRUE(recorder->WaitUntil([](const Recorder& r) { return r.activates() + r.connectFailed() > 0; }))
      << log.Dump();
  ASSERT_EQ(recorder->activates(), 1) << log.Dump();
  auto connection = recorder->connection();
  char text[INET6_ADDRSTRLEN + 8] = "";
  ASSERT_EQ(connection->GetRemoteAddress().addr_to_string(text, sizeof text), 0);
  EXPECT_EQ(std::string(text), "[::1]:" + std::to_string(port));
  EXPECT_STREQ(connection->GetLocalAddress().get_host_addr(), "::1");
  connection->AsyncSend(Payload("over-ipv6\n"), [](SendResult) {});
  EXPECT_EQ(RecvUpTo(peer, 10), "over-ipv6\n");
  ASSERT_TRUE(SendAll(peer, "back\n"));
  EXPECT_TRUE(recorder->WaitForInput(5));
  EXPECT_EQ(recorder->input(), "back\n");
  connection->Close();
  recorder->DropConnection();
  ::close(peer);
}

// A proxy given as "[address]:port" (as an https_proxy of ::1 reads) is
// connected to at that IPv6 address; names stay IPv4.
TEST_P(FrameworkTest, BracketedIPv6TextIsConnectedTo) {
  unsigned short port = 0;
  const int listener = ListenLoopback6(port);
  ASSERT_GE(listener, 0);
  auto recorder = std::make_shared<Recorder>();
  transport->GetTCPConnector()->Connect(recorder, "[::1]:" + std::to_string(port), "");
  const int peer = AcceptOne(listener);
  ::close(listener);
  ASSERT_GE(peer, 0) << log.Dump();
  ASSERT_TRUE(recorder->WaitUntil([](const Recorder& r) { return r.activates() + r.connectFailed() > 0; }))
      << log.Dump();
  ASSERT_EQ(recorder->activates(), 1) << log.Dump();
  EXPECT_STREQ(recorder->connection()->GetRemoteAddress().get_host_addr(), "::1");
  recorder->connection()->Close();
  recorder->DropConnection();
  ::close(peer);
}

}  // namespace
}  // namespace conformance
