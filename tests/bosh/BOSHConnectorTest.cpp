// The framework's tunnel connector and connection, made by the Transport
// object on its service pool, against the scripted responder: the outcome
// mapping, the connect forms, reading, sending, and bytes nobody takes.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

#include "ClientSupport.h"
#include "bosh/common/logger.h"
#include "bosh/framework/BOSHConnector.h"
#include "net/IConnectResultHandler.h"
#include "net/IConnection.h"
#include "net/IConnectionHandler.h"
#include "net/IConnector.h"
#include "net/Transport.h"
#include "support/DefaultLevelLogFile.h"
#include "support/LogCapture.h"
#include "support/LoopbackPort.h"
#include "utilities/CByteStorage.h"

namespace {

using boshtest::Seen;

// Records the outcome and everything the connection delivers.
class Recorder : public IConnectResultHandler,
                 public IConnectionHandler,
                 public std::enable_shared_from_this<Recorder> {
 public:
  void ConnectFailed() override { Set("failed"); }
  void ProxyAuthenticationRequired() override { Set("proxy auth"); }
  std::shared_ptr<IConnectionHandler> ConnectComplete(const std::shared_ptr<IConnection>& c) override {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_ = c;
    return shared_from_this();
  }
  void Activate(const std::shared_ptr<IConnectionHandler>&, const std::shared_ptr<IConnection>&) override {
    Set("connected");
  }
  void Open(const std::shared_ptr<IConnection>&) override {}
  void ConnectionClosed() override { Set("closed"); }
  void HandleInput(const char* data, unsigned length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    input_.append(data, length);
    changed_.notify_all();
  }

  std::string WaitOutcome() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, testsupport::kHangLimit, [&] { return !outcome_.empty(); });
    return outcome_;
  }
  bool WaitInput(const std::string& wanted) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testsupport::kHangLimit, [&] { return input_ == wanted; });
  }
  std::shared_ptr<IConnection> connection() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_;
  }

 private:
  void Set(const std::string& outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (outcome_.empty() || outcome == "closed") outcome_ = outcome;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string outcome_;
  std::string input_;
  std::shared_ptr<IConnection> connection_;
};

class BOSHConnectorTest : public boshtest::ClientFixture {
 protected:
  BOSHConnectorTest() : transport_(0) {
    transport::InstallBoshConnectors();
    transport_.StartServiceThreads(false);
  }
  ~BOSHConnectorTest() override {
    transport_.StopService();
    transport_.JoinServiceThreads();
    // The Transport routed the tunnel's log into the application's.
    bosh::logger::instance().install(nullptr, 0);
  }

  std::shared_ptr<IConnector> Make(int kind, const transport::BoshDestination* destination = nullptr) {
    return transport_.CreateBoshConnector(kind, nullptr, destination);
  }
  // Opens a tunnel (INIT answered, first poll taken).
  std::shared_ptr<Recorder> Open(Seen& poll) {
    auto recorder = std::make_shared<Recorder>();
    connector_ = Make(2);
    connector_->Connect(recorder, "127.0.0.1:" + Port(), "");
    Seen init = Next();
    Reply(init, boshtest::InitReply("S", 2, 1));
    EXPECT_EQ(recorder->WaitOutcome(), "connected");
    poll = Next();
    return recorder;
  }

  testsupport::LogCapture log_;
  transport::Transport transport_;
  std::shared_ptr<IConnector> connector_;
};

TEST_F(BOSHConnectorTest, OnlyTheTunnelKindsAreMade) {
  EXPECT_TRUE(Make(2));
  EXPECT_TRUE(Make(3));
  EXPECT_FALSE(Make(1));
  EXPECT_FALSE(Make(4));
}

TEST_F(BOSHConnectorTest, OpenConnectionReadsAndSends) {
  Seen poll;
  std::shared_ptr<Recorder> recorder = Open(poll);
  EXPECT_TRUE(log_.WaitFor("BOSH TCP Connection"));
  EXPECT_TRUE(log_.Contains("(outbound)"));
  Reply(poll, boshtest::PayloadReply(std::string("from the hub")));
  EXPECT_TRUE(recorder->WaitInput("from the hub"));

  std::shared_ptr<IConnection> connection = recorder->connection();
  ASSERT_TRUE(connection);
  EXPECT_FALSE(connection->Send("x", 1));
  std::promise<SendResult> sent;
  connection->AsyncSend(std::make_shared<CByteStorage>("to the hub", 10), [&](SendResult r) { sent.set_value(r); });
  auto f = sent.get_future();
  ASSERT_EQ(f.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(f.get(), SEND_OK);
  // The next poll and the payload arrive in either order.
  Seen a = Next();
  Seen b = Next();
  const std::string payloads = a.message.payload_request().payload() + b.message.payload_request().payload();
  EXPECT_EQ(payloads, "to the hub");
}

TEST_F(BOSHConnectorTest, SuspendedReadingResumes) {
  Seen poll;
  std::shared_ptr<Recorder> recorder = Open(poll);
  std::shared_ptr<IConnection> connection = recorder->connection();
  connection->SuspendReceive();
  Reply(poll, boshtest::PayloadReply(std::string("one")));
  EXPECT_TRUE(recorder->WaitInput("one"));
  Seen next = Next();
  Reply(next, boshtest::PayloadReply(std::string("two")));
  connection->ResumeReceive();
  EXPECT_TRUE(recorder->WaitInput("onetwo"));
}

TEST_F(BOSHConnectorTest, LocalCloseReportsNothingAndTerminates) {
  Seen poll;
  std::shared_ptr<Recorder> recorder = Open(poll);
  recorder->connection()->Close();
  Reply(poll, boshtest::PayloadReply(std::nullopt));
  Seen terminate = Next();
  ASSERT_EQ(terminate.message.type(), bosh::Request::TERMINATE);
  EXPECT_EQ(terminate.message.terminate_request().code(), bosh::Error::SHUTDOWN);
  EXPECT_EQ(recorder->WaitOutcome(), "connected");
}

TEST_F(BOSHConnectorTest, BytesWithoutAHandlerCloseTheTunnel) {
  Seen poll;
  std::shared_ptr<IConnection> connection;
  {
    std::shared_ptr<Recorder> recorder = Open(poll);
    connection = recorder->connection();
  }
  // The handler is gone; its bytes must not vanish while the stream goes on.
  Reply(poll, boshtest::PayloadReply(std::string("lost")));
  // The session may put its next poll out before the bytes reach the connection.
  Seen terminate = Next();
  if (terminate.message.type() == bosh::Request::PAYLOAD && terminate.message.payload_request().payload().empty())
    terminate = Next();
  ASSERT_EQ(terminate.message.type(), bosh::Request::TERMINATE);
  EXPECT_EQ(terminate.message.terminate_request().code(), bosh::Error::SHUTDOWN);
}

TEST_F(BOSHConnectorTest, RefusalIsAConnectFailure) {
  auto recorder = std::make_shared<Recorder>();
  connector_ = Make(2);
  connector_->Connect(recorder, "127.0.0.1:" + Port(), "");
  Reply(Next(), boshtest::TerminateReply(bosh::Error::DENIED));
  EXPECT_EQ(recorder->WaitOutcome(), "failed");
}

// A tunnel that does not open reaches its user only as ConnectFailed: the
// log file a client keeps names the hub, the BOSH server, the proxy and the
// reason, once.
TEST_F(BOSHConnectorTest, FailedTunnelNamesItsEndsAndTheReasonInTheLogFile) {
  testsupport::DefaultLevelLogFile file(log_.engine());
  const std::string server = "127.0.0.1:" + Port();
  const std::string dead = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());

  // The server refuses the tunnel.
  auto refused = std::make_shared<Recorder>();
  connector_ = Make(2);
  connector_->Connect(refused, server, "");
  Reply(Next(), boshtest::TerminateReply(bosh::Error::DENIED));
  ASSERT_EQ(refused->WaitOutcome(), "failed");
  EXPECT_EQ(file.Count("BOSHConnector: connect to " + server + " failed - BOSH Protocol:1:Access denied"), 1)
      << file.Text();

  // The server is asked to route to the hub and cannot reach it.
  const transport::BoshDestination record{server, true};
  auto unreachable = std::make_shared<Recorder>();
  connector_ = Make(2, &record);
  connector_->Connect(unreachable, "hub.example:5900", "");
  Reply(Next(), boshtest::TerminateReply(bosh::Error::NO_ROUTE));
  ASSERT_EQ(unreachable->WaitOutcome(), "failed");
  EXPECT_EQ(file.Count("BOSHConnector: connect to hub.example:5900 through BOSH server " + server +
                       " failed - BOSH Protocol:3:Cannot connect to destination"),
            1)
      << file.Text();

  // The proxy is dead: the line names it, and its credentials stay out.
  const transport::BoshProxySettings proxy{dead, "proxy-user", "proxy-secret"};
  auto noProxy = std::make_shared<Recorder>();
  connector_ = transport_.CreateBoshConnector(2, &proxy, nullptr);
  connector_->Connect(noProxy, server, "");
  ASSERT_EQ(noProxy->WaitOutcome(), "failed");
  EXPECT_EQ(file.Count("BOSHConnector: connect to " + server + " via proxy " + dead + " failed - system:" +
                       std::to_string(ECONNREFUSED) + ":" + std::strerror(ECONNREFUSED)),
            1)
      << file.Text();
  EXPECT_EQ(file.Text().find("proxy-secret"), std::string::npos);
  EXPECT_EQ(responder_.Received(), 2);
}

TEST_F(BOSHConnectorTest, ProxyAuthenticationDemandIsReportedAsSuch) {
  auto recorder = std::make_shared<Recorder>();
  connector_ = Make(2);
  connector_->Connect(recorder, "127.0.0.1:" + Port(), "");
  // Once: the same login would only be refused again.
  Reply(Next(), "", 407);
  EXPECT_EQ(recorder->WaitOutcome(), "proxy auth");
  EXPECT_EQ(responder_.Received(), 1);
}

// A connect the library cannot start (no server host in the text) fails at
// once, on the caller's thread, with the library's reason in the log.
TEST_F(BOSHConnectorTest, ConnectTheLibraryRefusesFailsAtOnce) {
  auto recorder = std::make_shared<Recorder>();
  connector_ = Make(2);
  for (const std::string& remote : {std::string("4949"), std::string("hub example:80"), std::string("hub:")}) {
    connector_->Connect(recorder, remote, "");
    EXPECT_EQ(recorder->WaitOutcome(), "failed") << remote;
    EXPECT_TRUE(log_.Contains("BOSHConnector Internal error: Failed to schedule async connect to " + remote +
                              ". Error: bosh::client::connector"))
        << remote;
  }
  EXPECT_EQ(responder_.Received(), 0);
}

// A handler that takes no connection: the tunnel is closed, nothing is read,
// and the server hears the close.
class NoHandlerRecorder : public Recorder {
 public:
  std::shared_ptr<IConnectionHandler> ConnectComplete(const std::shared_ptr<IConnection>& c) override {
    Recorder::ConnectComplete(c);
    return nullptr;
  }
};

TEST_F(BOSHConnectorTest, EmptyHandlerFromConnectCompleteClosesTheTunnel) {
  auto recorder = std::make_shared<NoHandlerRecorder>();
  connector_ = Make(2);
  connector_->Connect(recorder, "127.0.0.1:" + Port(), "");
  Seen init = Next();
  Reply(init, boshtest::InitReply("S", 2, 1));
  EXPECT_TRUE(log_.WaitFor("closed - no handler"));
  // Two requests are allowed, so none, one or two polls may go out before
  // the close: each is answered (the first with data no one reads), and the
  // terminate follows them.
  Seen terminate = Next();
  std::optional<std::string> unread = std::string("unread");
  for (int polls = 0; terminate.parsed && terminate.message.type() == bosh::Request::PAYLOAD && polls < 4; ++polls) {
    Reply(terminate, boshtest::PayloadReply(unread));
    unread.reset();
    terminate = Next();
  }
  ASSERT_EQ(terminate.message.type(), bosh::Request::TERMINATE);
  EXPECT_EQ(terminate.message.terminate_request().code(), bosh::Error::SHUTDOWN);
}

struct FormRow {
  const char* name;
  int kind;
  bool clear;
  bool expect_ssl;  // the record's flag, negated, is the TLS pass-through
};

void PrintTo(const FormRow& row, std::ostream* out) { *out << row.name; }

class BOSHConnectorFormTest : public BOSHConnectorTest, public ::testing::WithParamInterface<FormRow> {};

TEST_P(BOSHConnectorFormTest, DestinationRecordIsTheServerAndConnectAddressTheRoute) {
  const FormRow& row = GetParam();
  transport::BoshDestination destination;
  destination.address = "127.0.0.1:" + Port();
  destination.clear = row.clear;
  connector_ = Make(row.kind, &destination);
  ASSERT_TRUE(connector_);
  auto recorder = std::make_shared<Recorder>();
  connector_->Connect(recorder, "hub.example:5900", "");
  Seen init = Next();
  EXPECT_EQ(init.message.init_request().route().host(), "hub.example");
  EXPECT_EQ(init.message.init_request().route().port(), "5900");
  EXPECT_EQ(init.message.init_request().has_ssl() && init.message.init_request().ssl(), row.expect_ssl);
  Reply(init, boshtest::TerminateReply(bosh::Error::NO_ROUTE));
  EXPECT_EQ(recorder->WaitOutcome(), "failed");
}

INSTANTIATE_TEST_SUITE_P(Forms, BOSHConnectorFormTest,
                         ::testing::Values(FormRow{"clear_kind", 2, true, false},
                                           FormRow{"tls_kind_record_clear", 3, true, true},
                                           FormRow{"tls_kind_record_not_clear", 3, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SplitHostPortTest, CutsAtTheLastColon) {
  struct Row {
    const char* text;
    const char* host;
    const char* port;
  } rows[] = {{"example.org:80", "example.org", "80"}, {"8080", "", "8080"}, {"[::1]:443", "::1", "443"}};
  for (const Row& row : rows) {
    std::string host;
    std::string port;
    transport::SplitHostPort(row.text, host, port);
    EXPECT_EQ(host, row.host) << row.text;
    EXPECT_EQ(port, row.port) << row.text;
  }
}

}  // namespace
