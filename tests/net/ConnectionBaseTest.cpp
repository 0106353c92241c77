// The Connection base: what it reports to acceptors, result handlers and
// handlers, driven directly by a stand-in for a concrete connection.

#include <ace/INET_Addr.h>
#include <gtest/gtest.h>

#include "net/Connection.h"
#include "net_conformance/ConformanceSupport.h"

namespace {

using conformance::LogCapture;
using conformance::Recorder;

// Its transport operations do nothing, so no socket is involved: the tests play the network by
// calling the exposed HandleClosed, HandleReceived and SetAddresses and by opening through Opened.
// The constructor chosen sets the direction: a raw acceptor pointer makes an inbound connection, a
// shared result handler an outbound one.
class StandIn : public Connection, public std::enable_shared_from_this<StandIn> {
 public:
  StandIn(const char* name, IConnectionAcceptor* acceptor) : Connection(name, acceptor) {}
  StandIn(const char* name, const std::shared_ptr<IConnectResultHandler>& handler)
      : Connection(name, handler) {}
  using Connection::HandleClosed;
  using Connection::HandleReceived;
  using Connection::SetAddresses;
  // Needs an object already owned by a shared_ptr, or shared_from_this throws; hence make_shared
  // throughout the tests.
  bool Opened() { return HandleOpened(shared_from_this()); }
  std::string Hex() const {
    char text[32];
    // Lower-case hex without a prefix, the form in which the log lines name a connection, so that
    // a test matches its own connection's lines.
    std::snprintf(text, sizeof text, "%lx", Id());
    return text;
  }

 protected:
  void DoAsyncSend(const SendPayload&, const SendCompletion&) override {}
  bool DoSend(const char*, unsigned) override { return false; }
  void DoSuspendReceive() override {}
  void DoResumeReceive() override {}
  void DoClose() override {}
  int DoGetAvailableBytes() override { return 0; }
};

class ConnectionBaseTest : public ::testing::Test {
 protected:
  LogCapture log;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(ConnectionBaseTest, InboundOpenAcceptsThenActivatesOnceAndDeliversInOrder) {
  auto connection = std::make_shared<StandIn>("Test", recorder.get());
  // Must come before the open, whose log line shows both addresses in this argument order.
  connection->SetAddresses(ACE_INET_Addr(4949, "127.0.0.1"), ACE_INET_Addr(50000, "127.0.0.1"));
  ASSERT_TRUE(connection->Opened());
  EXPECT_EQ(recorder->accepts(), 1);
  EXPECT_EQ(recorder->activates(), 1);
  const std::string line =
      "Inbound Connection " + connection->Hex() + ": opened - <127.0.0.1:4949> / <127.0.0.1:50000>";
  EXPECT_EQ(log.LevelOf(line), norv::log::DEBUG) << log.Dump();
  EXPECT_TRUE(log.Contains("Test Connection " + connection->Hex() + ": created (inbound)"));

  EXPECT_TRUE(connection->HandleReceived("ab", 2));
  EXPECT_TRUE(connection->HandleReceived("cd", 2));
  EXPECT_EQ(recorder->input(), "abcd");
  // False for a connection that had opened, on the first call as on the repeated one; the handler
  // still hears of the close just once.
  EXPECT_FALSE(connection->HandleClosed());
  EXPECT_FALSE(connection->HandleClosed());
  EXPECT_EQ(recorder->closes(), 1);
  recorder->DropConnection();
}

TEST_F(ConnectionBaseTest, RefusedInboundConnectionClosesAsNoHandler) {
  // With no handler from the acceptor the open fails and nothing is activated. The later close is
  // logged as "no handler", because "accept failed" is kept for an inbound connection that closes
  // before its open was tried.
  recorder->refuse = true;
  auto connection = std::make_shared<StandIn>("Test", recorder.get());
  EXPECT_FALSE(connection->Opened());
  EXPECT_EQ(recorder->activates(), 0);
  EXPECT_FALSE(connection->HandleClosed());
  EXPECT_TRUE(log.Contains(connection->Hex() + ": closed - no handler")) << log.Dump();
  EXPECT_FALSE(log.Contains("closed - accept failed"));
}

TEST_F(ConnectionBaseTest, ConnectionClosedBeforeOpeningReportsOnce) {
  auto outbound = std::make_shared<StandIn>("Test", std::shared_ptr<IConnectResultHandler>(recorder));
  // True marks a close that ended the connection before it opened. It is given once: the second
  // call returns false and does not report the failure again.
  EXPECT_TRUE(outbound->HandleClosed());
  EXPECT_FALSE(outbound->HandleClosed());
  EXPECT_EQ(recorder->connectFailed(), 1);
  EXPECT_EQ(recorder->closes(), 0);

  auto inbound = std::make_shared<StandIn>("Test", recorder.get());
  EXPECT_TRUE(inbound->HandleClosed());
  EXPECT_EQ(log.LevelOf(inbound->Hex() + ": closed - accept failed"), norv::log::WARN);
}

TEST_F(ConnectionBaseTest, ProxyAuthenticationRequiredDefaultsToConnectFailed) {
  // Called through the interface, whose default passes the event on as a plain connect failure.
  IConnectResultHandler& handler = *recorder;
  handler.ProxyAuthenticationRequired();
  EXPECT_EQ(recorder->connectFailed(), 1);
}

TEST_F(ConnectionBaseTest, DroppedHandlerMakesInputUndeliverable) {
  auto handler = std::make_shared<Recorder>();
  // Hands the connection a handler other than itself, so the test can destroy the handler while
  // the result handler lives on.
  struct Forwarder : Recorder {
    std::shared_ptr<Recorder> handler;
    std::shared_ptr<IConnectionHandler> ConnectComplete(const std::shared_ptr<IConnection>& c) override {
      Recorder::ConnectComplete(c);
      return handler;
    }
  };
  auto forwarder = std::make_shared<Forwarder>();
  forwarder->handler = handler;
  auto connection = std::make_shared<StandIn>("Test", std::shared_ptr<IConnectResultHandler>(forwarder));
  ASSERT_TRUE(connection->Opened());
  // Both owning pointers, the forwarder's and the local one, must go before the handler dies. The
  // delivery then finds nobody, which shows that the connection itself does not keep its handler
  // alive.
  forwarder->handler.reset();
  handler->DropConnection();
  handler.reset();
  EXPECT_FALSE(connection->HandleReceived("x", 1));
  EXPECT_TRUE(log.Contains(connection->Hex() + ": received data - no handler"));
  EXPECT_FALSE(connection->HandleClosed());
  EXPECT_TRUE(log.Contains(connection->Hex() + ": closed - no handler"));
  // The open had succeeded, so losing the handler afterwards must not be reported as a failed
  // connect.
  EXPECT_EQ(forwarder->connectFailed(), 0);
}

TEST_F(ConnectionBaseTest, AddressesBeforeTheOpenAreUnspecified) {
  auto connection = std::make_shared<StandIn>("Test", recorder.get());
  // Before SetAddresses the getters give the wildcard address with port 0 and do not fail.
  EXPECT_TRUE(connection->GetRemoteAddress().is_any());
  EXPECT_EQ(connection->GetRemoteAddress().get_port_number(), 0);
  EXPECT_TRUE(connection->GetLocalAddress().is_any());
  EXPECT_EQ(connection->GetAvailableBytes(), 0);
}

// A throwing callback is contained: the open or the delivery counts as not
// taken, so the concrete connection closes only itself.
TEST_F(ConnectionBaseTest, ThrowingCallbacksAreContainedAndLogged) {
  struct ThrowingAcceptor : Recorder {
    std::shared_ptr<IConnectionHandler> Accept(const std::shared_ptr<IConnection>&) override {
      throw std::runtime_error("accept exploded");
    }
  } acceptor;
  auto refused = std::make_shared<StandIn>("Test", &acceptor);
  EXPECT_FALSE(refused->Opened());
  EXPECT_EQ(log.LevelOf("accept exploded"), norv::log::ERROR);

  // Thrown on delivery only, so the open below succeeds and the exception meets an active
  // connection.
  recorder->onInput = [](const char*, unsigned) { throw std::runtime_error("input exploded"); };
  auto connection = std::make_shared<StandIn>("Test", recorder.get());
  ASSERT_TRUE(connection->Opened());
  EXPECT_FALSE(connection->HandleReceived("x", 1));
  EXPECT_EQ(log.LevelOf("input exploded"), norv::log::ERROR);
  EXPECT_FALSE(connection->HandleClosed());
  // A handler whose input callback threw is still told of the close, once.
  EXPECT_EQ(recorder->closes(), 1);
  recorder->DropConnection();
}

}  // namespace
