/*
 * Runs a real DestinationMuxImpl over loopback sockets against a fake MUX server, from the
 * election of a connection through channels, pings and re-opens to its end. TestTransport owns the
 * one current destination and makes a new one when there is none. The destination is driven on the
 * pipeline thread: tests post their steps there with OnPipeline, wait for answers through a
 * Requester or a promise, and watch the log and the commands the server received. Pong and
 * self-destruct timers go off by hand, so no test waits for real time-outs. An empty OnPipeline
 * step is a barrier: it returns once everything posted before it has run.
 */
#include "transport/DestinationMuxImpl.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/FakeMuxServer.h"
#include "support/HangLimit.h"
#include "transport/ConnectionDoubles.h"
#include "transport/ControlDocument.h"
#include "transport/DestinationOwner.h"
#include "transport/DrivenTimers.h"
#include "transport/LogCapture.h"
#include "transport/NorvTransportImpl.h"
#include "transport/Pipeline.h"
#include "transport/TcpConnectionImpl.h"

namespace {

namespace nt = norv::transport;
using nt::client::impl::DestinationMuxImpl;
using nt::client::impl::DestinationOwner;
using testsupport::FakeMuxServer;
using transporttest::DrivenTimers;
using transporttest::ForwardingConnection;
using namespace std::chrono_literals;

// A port on 127.0.0.1 that refuses connections: bound, never listening.
class RefusedPort {
 public:
  // Port 0, left by the zeroed address, lets the system pick a free port, and getsockname reads
  // back which. Holding the socket open keeps the port from being given to a listener while the
  // test runs.
  RefusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~RefusedPort() { close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Answers of one requester, counted.
class Requester {
 public:
  // The callback holds a plain pointer to this requester, which therefore has to outlive the
  // request.
  DestinationMuxImpl::ChannelCallback Callback() {
    return [this](const DestinationMuxImpl::ChannelPtr& channel) {
      std::lock_guard<std::mutex> lock(mutex_);
      channels_.push_back(channel);
      changed_.notify_all();
    };
  }
  // The first answer; fails the test on time-out.
  DestinationMuxImpl::ChannelPtr Wait() {
    // Answers stay in the list, so a second call gives the same first answer at once. A null
    // result is a refusal; a time-out also gives null but fails the test.
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, testsupport::kHangLimit, [this] { return !channels_.empty(); }))
        << "no answer";
    return channels_.empty() ? nullptr : channels_.front();
  }
  // Wait looks at the first answer alone; this count is how a test notices that a requester was
  // answered twice.
  std::size_t Answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return channels_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DestinationMuxImpl::ChannelPtr> channels_;
};

// The client transport reduced to its table of one destination.
class TestTransport : public nt::impl::NorvTransportImpl, public DestinationOwner {
 public:
  // Nothing to do here: the fixture's TearDown closes the destination and stops the pipeline.
  void Close() override {}
  using NorvTransportImpl::Close;
  void Connect(const MuxConnectionPtr& channel, const std::string& host, unsigned short port,
               const nt::ConnectCallback& callback) override {
    // The channel leads to its destination through its MUX control. If that is null or of another
    // type the cast gives null and nothing happens.
    if (auto destination = std::dynamic_pointer_cast<DestinationMuxImpl>(channel->GetMuxControl())) {
      destination->ReopenChannel(channel, host, port, callback);
    }
  }
  void Close(const MuxConnectionPtr& channel) override {
    if (auto destination = std::dynamic_pointer_cast<DestinationMuxImpl>(channel->GetMuxControl())) {
      destination->CloseChannel(channel->GetChannelId(), true);
    }
  }
  void CloseDestination(const std::shared_ptr<DestinationMuxImpl>& destination, bool keepIfActive) override {
    std::weak_ptr<NorvTransportImpl> weak = weak_from_this();
    // The close is put off to a later pipeline step, so a destination may ask for it from within
    // its own code. The task holds the transport weakly, so a waiting task does not keep it alive,
    // and the destination strongly, so it lasts until Close has run.
    pipeline->Post([weak, destination, keepIfActive] {
      auto self = std::dynamic_pointer_cast<TestTransport>(weak.lock());
      if (!self) return;
      // Channel 0, the control channel, is in this table as well. With channels 0 and 1 the size
      // is 2 and the destination stays; with 0 alone it is 1 and the destination goes.
      if (keepIfActive && destination->GetIoBuffers().channels.size() > 1) return;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        // By the time this runs another destination may have taken the place; that one must not be
        // dropped.
        if (self->current_ == destination) self->current_.reset();
        ++self->removals_;
      }
      // Waiters wake before Close below has run. A test that looks at what Close leaves behind
      // needs an empty OnPipeline step after WaitRemovals.
      self->changed_.notify_all();
      destination->Close();
    });
  }
  std::shared_ptr<nt::impl::NorvTransportImpl> GetEngine() override { return shared_from_this(); }

  // On the pipeline: the destination for config, made when there is none.
  std::shared_ptr<DestinationMuxImpl> Destination(const nt::TransportServerConfig& config) {
    // An existing destination is returned whatever config says, so a test that wants another
    // server has to reset current_ first.
    if (!current_) {
      auto factories = DestinationMuxImpl::DefaultFactories(shared_from_this());
      if (serverFactory) factories.server = serverFactory;
      if (timers) {
        // The lambda keeps its own pointer to the timers: replacing the transport's timers later
        // affects destinations made afterwards, not this one. The duration asked for is not passed
        // on.
        factories.timer = [timers = timers](DestinationMuxImpl::TimerKind kind, std::chrono::milliseconds,
                                            const DestinationMuxImpl::TimerHandler& handler) {
          return timers->Arm(kind, handler);
        };
      }
      // The constructor takes the transport as a DestinationOwner, but shared_from_this gives the
      // engine's type, hence the cast across the two bases.
      current_ = std::make_shared<DestinationMuxImpl>("127.0.0.1:" + std::to_string(config.serverPort),
                                                      std::dynamic_pointer_cast<DestinationOwner>(shared_from_this()),
                                                      config, pipeline, factories);
      // Set before the caller can ask for a channel, so that the first timers already use these
      // durations.
      current_->SetDurationsForTest(durations);
      ++made_;
    }
    return current_;
  }
  bool WaitRemovals(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is compared with "at least", and a removal that came before the call is seen too,
    // so a test cannot miss one.
    return changed_.wait_for(lock, testsupport::kHangLimit, [&] { return removals_ >= count; });
  }
  int Removals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return removals_;
  }
  int Made() const { return made_; }

  std::shared_ptr<nt::NorvTransport::Pipeline> pipeline;
  decltype(DestinationMuxImpl::Factories::server) serverFactory;
  std::shared_ptr<DrivenTimers> timers;
  DestinationMuxImpl::Durations durations;
  std::shared_ptr<DestinationMuxImpl> current_;  // pipeline only

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int removals_ = 0;
  int made_ = 0;
};

class DestinationMuxImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport = std::make_shared<TestTransport>();
    transport->pipeline = transport->CreatePipeline();
    // Pings run on the clock, often; the test decides when an answer is
    // overdue and when an unused destination goes.
    transport->durations.ping = 100ms;
    transport->timers = std::make_shared<DrivenTimers>(
        std::set<DrivenTimers::Kind>{DestinationMuxImpl::T_PONG, DestinationMuxImpl::T_SELF_DESTRUCT});
  }
  void TearDown() override {
    if (HasFailure() && getenv("DUMP_LOG")) {
      for (const auto& record : log.Records()) fprintf(stderr, "LOG %s\n", record.text.c_str());
    }
    // current_ and the timers belong to the pipeline thread, so they are taken down there and not
    // from the test's thread.
    OnPipeline([this] {
      if (transport->current_) transport->current_->Close();
      transport->current_.reset();
      transport->timers->Clear();
    });
    // Let the completions of the closed connections run: a handler left in a
    // stopped pipeline would keep its connection, and so the loop, alive.
    for (int connection = 0; connection < server.Connections(); ++connection) server.WaitClientClosed(connection);
    // One round covers what is already queued, but a completion may queue another step, so several
    // rounds are made before the pipeline stops.
    for (int i = 0; i < 5; ++i) OnPipeline([] {});
    transport->pipeline->Stop();
    transport->pipeline.reset();
  }

  // Posts f and waits until it has run, which makes it fit for lambdas that capture the test's
  // locals by reference. It must not be called from the pipeline itself, where it would wait for
  // its own thread. The ASSERT leaves this function alone; the calling test carries on.
  template <typename F>
  void OnPipeline(F f) {
    // Shared with the task, so a task that runs after the wait has timed out still finds its
    // promise.
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    transport->pipeline->Post([f, done]() mutable {
      f();
      done->set_value();
    });
    ASSERT_EQ(result.wait_for(testsupport::kHangLimit), std::future_status::ready);
  }

  // Expires the timer of kind once the destination has armed it.
  void Expire(DrivenTimers::Kind kind) {
    const auto limit = std::chrono::steady_clock::now() + testsupport::kHangLimit;
    bool armed = false;
    // The test cannot know when the destination arms the timer, so it asks again and again, each
    // time on the pipeline, where the timers are used.
    while (!armed && std::chrono::steady_clock::now() < limit) {
      OnPipeline([&] { armed = transport->timers->Armed(kind) > 0; });
      if (!armed) std::this_thread::yield();
    }
    ASSERT_TRUE(armed) << "timer " << kind << " never armed";
    OnPipeline([&] { transport->timers->Expire(kind); });
  }

  // Without a TLS port the TLS address points at the refused port, so falling back to TLS fails
  // instead of reaching the server by chance. Without a proxy port the proxy host is empty. The
  // default mask sets the low 16 bits; 2000 is the connect time-out that MaskDecidesWhichKindsRun
  // looks for.
  nt::TransportServerConfig Config(std::uint16_t port, std::uint16_t tlsPort = 0, std::uint16_t proxyPort = 0,
                                   std::uint32_t mask = 0xFFFF) {
    return nt::TransportServerConfig("127.0.0.1", port, "127.0.0.1", tlsPort ? tlsPort : refused.port(),
                                     proxyPort ? "127.0.0.1" : "", proxyPort, "", "", mask, 2000, 3000);
  }

  void Request(const nt::TransportServerConfig& config, Requester& requester,
               const std::map<std::string, std::string>& metadata = {}) {
    // Returns once CreateChannel has run, not once it has answered; the answer comes through the
    // requester. Config and metadata are copied into the step, the requester is used by reference.
    OnPipeline([&, config, metadata] {
      transport->Destination(config)->CreateChannel("10.0.0.5", 5060, nt::TRANSPORT_UDP, nt::QOS_VOIP_RTP, metadata,
                                                    requester.Callback());
    });
  }

  // Once the server closed channel 1, it gives the number to the next
  // channel asked for: that channel, in successor.
  void RequestTheClosedNumberAgain(DestinationMuxImpl::ChannelPtr& successor) {
    // Each mux_request is now answered with channel 1, whatever is open, while other commands get
    // the usual replies. The replier stays in place after this function returns.
    server.SetReplier([&](const FakeMuxServer::Command& command) -> std::optional<std::string> {
      if (command.cmd == "mux_request") return FakeMuxServer::Reply(command.id, "ok", 1, "127.0.0.1:1", "10.0.0.5:80");
      return server.DefaultReply(command);
    });
    Request(Config(server.port()), successorRequester_);
    successor = successorRequester_.Wait();
    // A failed ASSERT ends just this helper, which is why its callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(successor);
    ASSERT_EQ(successor->GetChannelId(), 1);
  }

  // A member and not a local of the helper above, because the callback given to CreateChannel
  // keeps a pointer to it.
  Requester successorRequester_;

  // Reads one segment of channel, or fails.
  std::string ReadOn(const DestinationMuxImpl::ChannelPtr& channel) {
    // The callback shares the promise, so a read that completes after the wait has ended does not
    // touch a dead local. The result is the status as a number, a colon and the bytes read, such
    // as "0:hello".
    auto read = std::make_shared<std::promise<std::string>>();
    auto result = read->get_future();
    nt::Buffer target(1024);
    channel->Read(target, [read](const nt::Buffer& buffer, unsigned int count, nt::IoStatus status) {
      read->set_value(std::to_string(static_cast<int>(status)) + ":" + std::string(buffer.data(), count));
    });
    EXPECT_EQ(result.wait_for(testsupport::kHangLimit), std::future_status::ready);
    return result.valid() ? result.get() : "";
  }

  // Members are destroyed from the last to the first: the transport goes before the servers, and
  // the log capture is still there while they end.
  transporttest::LogCapture log;
  FakeMuxServer server;
  RefusedPort refused;
  std::shared_ptr<TestTransport> transport;
};

// Index of the first record containing part, or the number of records when there is none.
// Comparing an index with records.size() therefore also proves that the line was logged.
std::size_t Position(const std::vector<norv::log::LogRecord>& records, const std::string& part) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].text.find(part) != std::string::npos) return i;
  }
  return records.size();
}

TEST_F(DestinationMuxImplTest, FirstConnectionElectsDirectVerifiesAndCarriesTheChannel) {
  Requester requester;
  // The metadata is given out of order; the command checked below must list a before b.
  Request(Config(server.port()), requester, {{"b", "2"}, {"a", "1"}});
  const auto channel = requester.Wait();
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->GetChannelId(), 1);
  EXPECT_EQ(channel->GetLocalEndpoint(), "127.0.0.1:1");
  EXPECT_EQ(channel->GetRemoteEndpoint(), "192.0.2.1:5060");
  EXPECT_TRUE(log.Contains("Switching from C_NONE to C_DIRECT on {MUX Control \"127.0.0.1:"));

  // The verification travels apart from the channel request, so the test waits for it before it
  // counts commands.
  ASSERT_TRUE(server.WaitCommand("status_request", "verify connection"));
  std::vector<FakeMuxServer::Command> relayed;
  int verifications = 0;
  for (const auto& command : server.Commands()) {
    if (command.purpose == "verify connection") ++verifications;
    if (command.cmd == "mux_request") relayed.push_back(command);
  }
  EXPECT_EQ(verifications, 1);
  ASSERT_EQ(relayed.size(), 1u);
  // The command id is random, so the expected document is built with the id that arrived.
  // ControlDocumentTest pins the text itself.
  EXPECT_EQ(relayed[0].text, nt::client::impl::ControlDocument::MuxRequest(relayed[0].id, "10.0.0.5", nt::QOS_VOIP_RTP,
                                                                           5060, nt::TRANSPORT_UDP,
                                                                           {{"a", "1"}, {"b", "2"}}));

  // Data goes both ways over the elected connection.
  server.SetEcho(true);
  std::promise<nt::IoStatus> written;
  channel->Write(nt::ConstBuffer(std::string("hello"), true),
                 [&](const nt::ConstBuffer&, nt::IoStatus status) { written.set_value(status); });
  // The server sends back what was written on the channel. The 0 is the read's status.
  EXPECT_EQ(ReadOn(channel), "0:hello");
  EXPECT_EQ(requester.Answers(), 1u);
}

TEST_F(DestinationMuxImplTest, KindsAreTriedOneAfterAnotherThroughTheProxy) {
  // Plain TCP and the proxy are refused; TLS through the proxy "connects"
  // (a plain connection to the fake server stands in for it).
  RefusedPort proxy;
  std::vector<DestinationMuxImpl::Connections> started;
  std::mutex mutex;
  // The factory runs on the pipeline while the test reads the list from its own thread, hence the
  // mutex.
  transport->serverFactory = [&](DestinationMuxImpl::Connections kind, const nt::TransportServerConfig&,
                                 const std::shared_ptr<boost::asio::io_context>& io) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      started.push_back(kind);
    }
    DestinationMuxImpl::ServerConnection connection;
    // The kind is ignored and each attempt gets a plain TCP connection, serving both as the stream
    // for data and as the connector. Which attempt succeeds depends on the ports alone.
    auto tcp = std::make_shared<nt::impl::TcpConnectionImpl>(io, "TCP");
    connection.stream = tcp;
    connection.connector = tcp;
    return connection;
  };
  Requester requester;
  // The plain port and the proxy refuse; the TLS port is the fake server's. The first two attempts
  // fail and the third, TLS through the proxy, gets through.
  Request(Config(refused.port(), server.port(), proxy.port()), requester);
  ASSERT_TRUE(requester.Wait());
  const auto records = log.Records();
  const auto tcp = Position(records, "Preparing TCP connection to server endpoint");
  const auto viaProxy = Position(records, "Preparing Proxy connection to server endpoint");
  const auto viaProxyTls = Position(records, "Preparing Proxy+SSL connection to server endpoint");
  // The three comparisons form a chain up to records.size(), so they prove the order and also that
  // all three lines are there.
  EXPECT_LT(tcp, viaProxy);
  EXPECT_LT(viaProxy, viaProxyTls);
  EXPECT_LT(viaProxyTls, records.size());
  // With a proxy configured, TLS without it is not tried ahead of the attempt that succeeds.
  EXPECT_FALSE(log.Contains("Preparing TLS connection"));
  EXPECT_TRUE(log.Contains("using proxy server at 127.0.0.1:" + std::to_string(proxy.port())));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(started, (std::vector<DestinationMuxImpl::Connections>{
                         DestinationMuxImpl::C_DIRECT, DestinationMuxImpl::C_PROXY, DestinationMuxImpl::C_PROXY_TLS}));
}

TEST_F(DestinationMuxImplTest, AllKindsFailingAnswersEveryRequesterOnceAndRemovesTheDestination) {
  Requester first;
  Requester second;
  const auto config = Config(refused.port());
  // Both in one step: the refusal must not come between them.
  OnPipeline([&] {
    const auto destination = transport->Destination(config);
    destination->CreateChannel("10.0.0.5", 5060, nt::TRANSPORT_UDP, nt::QOS_VOIP_RTP, {}, first.Callback());
    destination->CreateChannel("10.0.0.5", 5060, nt::TRANSPORT_UDP, nt::QOS_VOIP_RTP, {}, second.Callback());
  });
  // A null channel is the answer to a request that failed. Wait itself checks that an answer came
  // at all.
  EXPECT_FALSE(first.Wait());
  EXPECT_FALSE(second.Wait());
  ASSERT_TRUE(transport->WaitRemovals(1));
  // WaitRemovals can return before the destination's Close has run; this step waits for it, so
  // that a second answer given there would be counted below.
  OnPipeline([] {});
  EXPECT_TRUE(log.Contains("Preparing TCP connection"));
  EXPECT_TRUE(log.Contains("Preparing TLS connection"));
  // Two requesters, but the attempts were shared, and so giving up is logged once.
  EXPECT_EQ(log.Count("Giving up all hope to connect to \"127.0.0.1:"), 1);
  EXPECT_EQ(first.Answers(), 1u);
  EXPECT_EQ(second.Answers(), 1u);

  // The next request gets a fresh destination.
  Requester third;
  Request(Config(server.port()), third);
  EXPECT_TRUE(third.Wait());
  // The removal cleared current_, so the third request made destination number two.
  EXPECT_EQ(transport->Made(), 2);
}

TEST_F(DestinationMuxImplTest, MaskDecidesWhichKindsRun) {
  // The connector records the time-out and hands over to a real connection.
  struct Recorder : ForwardingConnection {
    Recorder(Real real, std::vector<unsigned int>& timeouts)
        : ForwardingConnection(std::move(real)), timeouts(timeouts) {}
    void ConnectWithTimeout(const std::string& host, unsigned short port, const nt::ConnectCallback& callback,
                            unsigned int timeout) override {
      timeouts.push_back(timeout);
      // The call is qualified to reach the base class, which passes it to the real connection;
      // unqualified it would call this override again without end.
      ForwardingConnection::ConnectWithTimeout(host, port, callback, timeout);
    }
    std::vector<unsigned int>& timeouts;
  };
  std::vector<DestinationMuxImpl::Connections> kinds;
  std::vector<unsigned int> timeouts;
  transport->serverFactory = [&](DestinationMuxImpl::Connections kind, const nt::TransportServerConfig&,
                                 const std::shared_ptr<boost::asio::io_context>& io) {
    kinds.push_back(kind);
    auto real = std::make_shared<nt::impl::TcpConnectionImpl>(io, "TCP");
    DestinationMuxImpl::ServerConnection connection;
    connection.stream = real;
    // Data goes through the real connection directly; the recorder stands in for the connector
    // alone, and both work on the same socket.
    connection.connector = std::make_shared<Recorder>(real, timeouts);
    return connection;
  };

  Requester none;
  // A mask of 0 permits no kind at all, so the request fails even though a server is listening on
  // the port.
  Request(Config(server.port(), 0, 0, 0), none);
  EXPECT_FALSE(none.Wait());
  ASSERT_TRUE(transport->WaitRemovals(1));
  // Besides letting Close finish, this puts the pipeline's use of kinds before the test's reading
  // of it.
  OnPipeline([] {});
  EXPECT_TRUE(kinds.empty());
  EXPECT_FALSE(log.Contains("connection to server endpoint"));

  Requester tlsOnly;
  // Just the bit of C_TLS is set. The plain port refuses and the TLS port is the server's, so an
  // answer with a channel means TLS was used, as a plain connection made by the factory.
  Request(Config(refused.port(), server.port(), 0, 1u << DestinationMuxImpl::C_TLS), tlsOnly);
  EXPECT_TRUE(tlsOnly.Wait());
  // The lists are filled on the pipeline, so they are compared there.
  OnPipeline([&] {
    EXPECT_EQ(kinds, std::vector<DestinationMuxImpl::Connections>{DestinationMuxImpl::C_TLS});
    EXPECT_EQ(timeouts, std::vector<unsigned int>{2000});
  });
}

TEST_F(DestinationMuxImplTest, RepliesThatGiveNoChannel) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& id)> reply;
    const char* line;
  };
  // The first reply reports an error and must be refused even though it names a channel. The
  // second says ok but names channel 0, which the control channel already holds.
  const Case cases[] = {
      {"refused", [](const std::string& id) { return FakeMuxServer::Reply(id, "error", 5, "a", "b"); },
       "Unrecoverable error on MUX control channel for 127.0.0.1:"},
      {"taken", [](const std::string& id) { return FakeMuxServer::Reply(id, "ok", 0, "a", "b"); },
       "We already have channel #0 in 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMuxServer fresh;
    fresh.SetReplier([&](const FakeMuxServer::Command& command) -> std::optional<std::string> {
      if (command.cmd == "mux_request") return c.reply(command.id);
      return fresh.DefaultReply(command);
    });
    Requester requester;
    Request(Config(fresh.port()), requester);
    EXPECT_FALSE(requester.Wait());
    EXPECT_TRUE(log.Contains(c.line));
    OnPipeline([&] {
      // Destination returns the current one whatever port it is asked for; without this reset the
      // second case would talk to the first case's server, which is gone by then.
      transport->current_->Close();
      transport->current_.reset();
    });
  }
}

TEST_F(DestinationMuxImplTest, ServerMessagesOnTheControlChannel) {
  // No pings: one being written when channel 1 closes below makes the
  // connection busy, and a busy destination shuts down at once rather than
  // waiting for the broken document.
  transport->durations.ping = std::chrono::hours(1);
  Requester requester;
  Request(Config(server.port()), requester);
  const auto channel = requester.Wait();
  ASSERT_TRUE(channel);
  // A reply nobody waits for and an unknown event change nothing.
  ASSERT_TRUE(server.Send(0, 0, FakeMuxServer::Reply("no-such-id", "ok", 3, "x", "y")));
  ASSERT_TRUE(server.Send(0, 0, "<notification id=\"1\" event=\"foo\"/>"));
  // Messages on the control channel are handled in order, so once this line is logged the reply
  // with the unknown id has been dealt with too.
  ASSERT_TRUE(log.WaitFor("Got unrecognized server notification event: \"foo\""));

  // A document larger than any single read of old still arrives whole.
  Requester big;
  server.SetReplier([&](const FakeMuxServer::Command& command) -> std::optional<std::string> {
    if (command.cmd == "mux_request") {
      // The local endpoint alone is 30000 characters, and the check on it below shows that nothing
      // was cut off.
      return FakeMuxServer::Reply(command.id, "ok", 9, std::string(30000, 'L'), "far");
    }
    return server.DefaultReply(command);
  });
  OnPipeline([&] {
    transport->current_->CreateChannel("h", 1, nt::TRANSPORT_TCP, nt::QOS_NORMAL, {}, big.Callback());
  });
  const auto nine = big.Wait();
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->GetChannelId(), 9);
  EXPECT_EQ(nine->GetLocalEndpoint(), std::string(30000, 'L'));

  // The server closes channel 9: a waiting read ends, no close_request goes out.
  std::promise<std::pair<unsigned, nt::IoStatus>> read;
  auto readResult = read.get_future();
  // OnPipeline returns after Read has been called, so the read is already waiting when the close
  // notification is sent. A read begun later would test another path.
  OnPipeline([&] {
    nine->Read(nt::Buffer(64), [&read](const nt::Buffer&, unsigned int count, nt::IoStatus status) {
      read.set_value({count, status});
    });
  });
  ASSERT_TRUE(server.SendCloseNotification(0, 9, "bye"));
  ASSERT_EQ(readResult.wait_for(testsupport::kHangLimit), std::future_status::ready);
  // The waiting read ends with no bytes and the status of an orderly close.
  EXPECT_EQ(readResult.get(), std::make_pair(0u, nt::IO_CLOSED));
  EXPECT_TRUE(log.WaitFor("The server has closed MUX #9 \"bye\""));
  OnPipeline([] {});
  for (const auto& command : server.Commands()) {
    EXPECT_FALSE(command.cmd == "close_request" && command.text.find("channel=\"9\"") != std::string::npos);
  }

  // Closing channel 1 ourselves tells the server.
  channel->Close();
  // The loop above found no close_request for channel 9, so the one awaited here is for channel 1.
  ASSERT_TRUE(server.WaitCommand("close_request"));

  // A broken document ends the destination.
  ASSERT_TRUE(server.SendRaw(0, FakeMuxServer::Frame(0, "<rep")));
  EXPECT_TRUE(log.WaitFor("XML parse error on server message: \"<rep\""));
  EXPECT_TRUE(server.WaitClientClosed(0));
  EXPECT_TRUE(transport->WaitRemovals(1));
  EXPECT_EQ(requester.Answers(), 1u);
}

TEST_F(DestinationMuxImplTest, ServerClosingTheControlChannelEndsTheDestination) {
  // A missing channel attribute reads as 0.
  const std::string notifications[] = {
      FakeMuxServer::CloseNotification(0, "bye"),
      "<?xml version=\"1.0\"?>\n<notification id=\"n\" event=\"close_channel\" />\n",
  };
  // Each round ends its connection, so the next one is accepted as the following number: the first
  // round uses connection 0, the second connection 1.
  int connection = 0;
  for (const std::string& notification : notifications) {
    SCOPED_TRACE(notification);
    Requester requester;
    Request(Config(server.port()), requester);
    const auto channel = requester.Wait();
    ASSERT_TRUE(channel);
    std::promise<std::pair<unsigned, nt::IoStatus>> read;
    auto readResult = read.get_future();
    OnPipeline([&] {
      channel->Read(nt::Buffer(64), [&read](const nt::Buffer&, unsigned int count, nt::IoStatus status) {
        read.set_value({count, status});
      });
    });
    // Both texts mean channel 0, the control channel, and closing that ends the whole destination,
    // not just one channel.
    ASSERT_TRUE(server.Send(connection, 0, notification));
    // The data channel ends with it, and the next request gets a fresh destination.
    ASSERT_EQ(readResult.wait_for(testsupport::kHangLimit), std::future_status::ready);
    EXPECT_EQ(readResult.get(), std::make_pair(0u, nt::IO_CLOSED));
    EXPECT_TRUE(server.WaitClientClosed(connection));
    // Removals add up over the rounds: 1 after the first, 2 after the second.
    EXPECT_TRUE(transport->WaitRemovals(connection + 1));
    EXPECT_TRUE(log.Contains("The server has closed the control channel of {MUX Control \"127.0.0.1:"));
    ++connection;
  }
  EXPECT_EQ(transport->Made(), 2);
}

TEST_F(DestinationMuxImplTest, ReopenChecksTheChannelTheServerNames) {
  Requester requester;
  Request(Config(server.port()), requester);
  const auto channel = requester.Wait();
  ASSERT_TRUE(channel);
  // Asks for the channel to be led to another host and port and returns the answer. It can be used
  // repeatedly, since each call has a promise of its own.
  auto reopen = [&] {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    channel->Connect("elsewhere", 7000, [done](bool ok) { done->set_value(ok); });
    EXPECT_EQ(result.wait_for(testsupport::kHangLimit), std::future_status::ready);
    return result.get();
  };
  server.SetReplier([&](const FakeMuxServer::Command& command) -> std::optional<std::string> {
    // The reply is a success but names channel 42 for a request about channel 1, so it must count
    // as a failure.
    if (command.cmd == "mux_reopen_request") return FakeMuxServer::Reply(command.id, "ok", 42, "new", "new");
    return server.DefaultReply(command);
  });
  EXPECT_FALSE(reopen());
  EXPECT_TRUE(log.Contains("Channel mismatch. I have 1 and the server has 42"));
  // The mismatched reply carried "new" as both endpoints; the channel must keep its old ones.
  EXPECT_EQ(channel->GetLocalEndpoint(), "127.0.0.1:1");

  // Puts the server's usual replies back.
  server.SetReplier(nullptr);
  EXPECT_TRUE(reopen());
  // The host is again the one the fake server names, and 7000 is the port just asked for: a
  // successful re-open takes over the endpoints of the reply.
  EXPECT_EQ(channel->GetRemoteEndpoint(), "192.0.2.1:7000");

  // Without a control channel nobody can answer: false at once.
  auto idle = std::make_shared<std::promise<bool>>();
  auto idleResult = idle->get_future();
  OnPipeline([&] {
    // This destination has no owner and was never asked for a channel, so it has no connection.
    // The channel passed to it is borrowed from the other one.
    auto lonely = std::make_shared<DestinationMuxImpl>("lonely", std::weak_ptr<DestinationOwner>(),
                                                       Config(server.port()), transport->pipeline,
                                                       DestinationMuxImpl::DefaultFactories(transport));
    lonely->ReopenChannel(channel, "x", 1, [idle](bool ok) { idle->set_value(ok); });
  });
  ASSERT_EQ(idleResult.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_FALSE(idleResult.get());
}

// Once the server has closed a channel its number may go to another
// channel: a re-open of the closed one fails without asking the server,
// which would otherwise lead the other channel elsewhere.
TEST_F(DestinationMuxImplTest, ReopenOfAChannelTheServerClosedFailsWithoutAsking) {
  Requester first;
  Request(Config(server.port()), first);
  const auto closed = first.Wait();
  ASSERT_TRUE(closed);
  ASSERT_EQ(closed->GetChannelId(), 1);
  ASSERT_TRUE(server.SendCloseNotification(0, 1, "bye"));
  ASSERT_TRUE(log.WaitFor("The server has closed MUX #1"));
  // The log line can be seen while its handler is still running; this step waits until the handler
  // is done and the channel is really closed.
  OnPipeline([] {});

  DestinationMuxImpl::ChannelPtr successor;
  // Channel 1 now belongs to the successor, so a re-open request carrying that number would reach
  // the wrong channel.
  ASSERT_NO_FATAL_FAILURE(RequestTheClosedNumberAgain(successor));

  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  closed->Connect("elsewhere", 7000, [done](bool ok) { done->set_value(ok); });
  ASSERT_EQ(result.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_FALSE(result.get());
  // Gives a wrongly sent request the chance to leave before the commands are searched.
  OnPipeline([] {});
  for (const auto& command : server.Commands()) EXPECT_NE(command.cmd, "mux_reopen_request");
}

// One read of the channel: its bytes and status.
std::pair<std::string, nt::IoStatus> ReadOnce(const DestinationMuxImpl::ChannelPtr& channel) {
  // Like ReadOn, but with bytes and status kept apart, and usable outside the fixture. Each data
  // frame the tests below send comes back from a read of its own, even though the 64-byte buffer
  // has room for more.
  auto done = std::make_shared<std::promise<std::pair<std::string, nt::IoStatus>>>();
  auto result = done->get_future();
  channel->Read(nt::Buffer(64), [done](const nt::Buffer& buffer, unsigned int count, nt::IoStatus status) {
    done->set_value({std::string(buffer.data(), count), status});
  });
  EXPECT_EQ(result.wait_for(testsupport::kHangLimit), std::future_status::ready);
  return result.get();
}

// The server closes a channel right behind the last bytes it carried: what
// arrived while no read waited is still read, in order, before the end; a
// channel given the same number afterwards sees none of it.
TEST_F(DestinationMuxImplTest, BytesUnreadWhenTheServerClosesAChannelAreReadBeforeTheEnd) {
  Requester first;
  Request(Config(server.port()), first);
  const auto closed = first.Wait();
  ASSERT_TRUE(closed);
  ASSERT_EQ(closed->GetChannelId(), 1);
  // All three frames go out in one write, so the notification follows the data directly. It
  // travels on channel 0 while the data travels on channel 1.
  ASSERT_TRUE(server.SendRaw(0, FakeMuxServer::Frame(1, "last") + FakeMuxServer::Frame(1, " words") +
                                    FakeMuxServer::Frame(0, FakeMuxServer::CloseNotification(1, "bye"))));
  ASSERT_TRUE(log.WaitFor("The server has closed MUX #1"));
  OnPipeline([] {});

  DestinationMuxImpl::ChannelPtr successor;
  ASSERT_NO_FATAL_FAILURE(RequestTheClosedNumberAgain(successor));
  // Sent under number 1 while the closed channel of the same number still has its two segments
  // unread.
  ASSERT_TRUE(server.Send(0, 1, "new"));

  // The successor reads first: if unread bytes were kept by number, it would get "last" here
  // instead of "new".
  EXPECT_EQ(ReadOnce(successor), std::make_pair(std::string("new"), nt::IO_OK));
  EXPECT_EQ(ReadOnce(closed), std::make_pair(std::string("last"), nt::IO_OK));
  EXPECT_EQ(ReadOnce(closed), std::make_pair(std::string(" words"), nt::IO_OK));
  EXPECT_EQ(ReadOnce(closed).second, nt::IO_CLOSED);

  // With nothing left unread, the first read after the close hears of the
  // orderly end too.
  ASSERT_TRUE(server.SendCloseNotification(0, 1, "bye"));
  // Waits for the second such line, since the close of the first channel logged the same text.
  ASSERT_TRUE(log.WaitFor("The server has closed MUX #1 \"bye\"", 2));
  OnPipeline([] {});
  EXPECT_EQ(ReadOnce(successor).second, nt::IO_CLOSED);
}

// The server writes a channel's last bytes and ends its whole connection
// cleanly at once: the destination closes, and the channel's reader still
// gets every byte, in order, before the orderly end.
TEST_F(DestinationMuxImplTest, BytesUnreadWhenTheServerEndsTheConnectionAreReadBeforeTheEnd) {
  // Two channels on one connection: one has bytes unread when the connection ends, the other has
  // none.
  Requester first, second;
  Request(Config(server.port()), first);
  const auto talking = first.Wait();
  ASSERT_TRUE(talking);
  Request(Config(server.port()), second);
  const auto silent = second.Wait();
  ASSERT_TRUE(silent);
  ASSERT_NE(silent->GetChannelId(), talking->GetChannelId());
  const std::uint16_t n = talking->GetChannelId();
  ASSERT_TRUE(server.SendRaw(0, FakeMuxServer::Frame(n, "last") + FakeMuxServer::Frame(n, " words")));
  server.CloseConnection(0);
  // No read is made until the destination is gone and its Close has run, so the bytes below must
  // have outlived it.
  ASSERT_TRUE(transport->WaitRemovals(1));
  OnPipeline([] {});

  EXPECT_EQ(ReadOnce(talking), std::make_pair(std::string("last"), nt::IO_OK));
  EXPECT_EQ(ReadOnce(talking), std::make_pair(std::string(" words"), nt::IO_OK));
  EXPECT_EQ(ReadOnce(talking).second, nt::IO_CLOSED);
  // A channel with nothing unread hears of the same orderly end.
  EXPECT_EQ(ReadOnce(silent).second, nt::IO_CLOSED);
}

TEST_F(DestinationMuxImplTest, PingsFollowEachReplyAndAFailedReplyCountsAsAnswer) {
  // Shared with the server's reader thread, which may outlive this function.
  struct Pings {
    std::mutex mutex;
    int count = 0;
  };
  auto pings = std::make_shared<Pings>();
  FakeMuxServer* fake = &server;
  server.SetReplier([pings, fake](const FakeMuxServer::Command& command) -> std::optional<std::string> {
    if (command.purpose == "ping") {
      std::lock_guard<std::mutex> lock(pings->mutex);
      // Every other ping is answered with an error.
      if (++pings->count % 2 == 0) return FakeMuxServer::Reply(command.id, "error");
    }
    return fake->DefaultReply(command);
  });
  Requester requester;
  Request(Config(server.port()), requester);
  ASSERT_TRUE(requester.Wait());
  // The segment itself does not matter; its arrival is the occasion to look at the count. Of four
  // pings, numbers 2 and 4 get an error, so reaching the fourth shows that the error for ping 2
  // did not stop the pings.
  ASSERT_TRUE(server.WaitSegment([pings](const FakeMuxServer::Segment&) {
    std::lock_guard<std::mutex> lock(pings->mutex);
    return pings->count >= 4;
  }));
  EXPECT_TRUE(log.WaitFor("FAILED ping reply: \"<?xml version=\"1.0\"?>\n<reply id="));
  EXPECT_FALSE(log.Contains("I must now assume that the server is dead"));
  EXPECT_EQ(transport->Removals(), 0);
}

TEST_F(DestinationMuxImplTest, SilentServerIsGivenUpEvenWithOpenChannels) {
  server.SetReplier([&](const FakeMuxServer::Command& command) -> std::optional<std::string> {
    // Returning nothing leaves the ping without any reply, unlike the error replies of the test
    // above.
    if (command.purpose == "ping") return std::nullopt;
    return server.DefaultReply(command);
  });
  Requester requester;
  Request(Config(server.port()), requester);
  ASSERT_TRUE(requester.Wait());
  // The ping has to be on its way before its answer can be overdue; then the pong timer is fired
  // by hand instead of waiting out the 60 seconds the log speaks of.
  ASSERT_TRUE(server.WaitCommand("status_request", "ping"));
  Expire(DestinationMuxImpl::T_PONG);
  // The channel is still open here: a silent server ends the destination regardless of that.
  ASSERT_TRUE(transport->WaitRemovals(1));
  EXPECT_TRUE(log.Contains(
      "I sent a ping message to the server and waited for 60 seconds for a reply.  I must now assume that the "
      "server is dead. Disconnecting destination {MUX Control \"127.0.0.1:"));
  EXPECT_TRUE(server.WaitClientClosed(0));

  Requester next;
  server.SetReplier(nullptr);
  Request(Config(server.port()), next);
  EXPECT_TRUE(next.Wait());
  EXPECT_EQ(transport->Made(), 2);
  // The new destination made a connection of its own rather than reusing the old one.
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(DestinationMuxImplTest, LastChannelClosedArmsSelfDestructUnlessAChannelComesBack) {
  // No pings either: one being written when the channel closes leaves the
  // connection busy, and a busy connection is shut down instead.
  transport->timers = std::make_shared<DrivenTimers>(std::set<DrivenTimers::Kind>{
      DestinationMuxImpl::T_PING, DestinationMuxImpl::T_PONG, DestinationMuxImpl::T_SELF_DESTRUCT});
  Requester requester;
  // The destination is made by this request and so gets the timers set just above, with the ping
  // timer held back as well.
  Request(Config(server.port()), requester);
  auto channel = requester.Wait();
  ASSERT_TRUE(channel);
  // Starts at 1 so that the expected 0 can come only from the step below having run.
  std::size_t armed = 1;
  OnPipeline([&] { armed = transport->timers->Armed(DestinationMuxImpl::T_SELF_DESTRUCT); });
  EXPECT_EQ(armed, 0u) << "armed while a channel is open";

  channel->Close();
  ASSERT_TRUE(log.WaitFor("No open MUX channels. I'm setting a timer"));
  OnPipeline([&] { armed = transport->timers->Armed(DestinationMuxImpl::T_SELF_DESTRUCT); });
  EXPECT_EQ(armed, 1u);
  Requester again;
  OnPipeline([&] {
    // Asks the current destination directly, so the new channel comes from the one whose timer is
    // running.
    transport->current_->CreateChannel("h", 2, nt::TRANSPORT_TCP, nt::QOS_NORMAL, {}, again.Callback());
  });
  ASSERT_TRUE(again.Wait());
  // The new channel called the timer off: firing what is left does nothing.
  OnPipeline([&] {
    armed = transport->timers->Armed(DestinationMuxImpl::T_SELF_DESTRUCT);
    // The count is taken first, since firing may change it. Should a timer be left over, firing it
    // would show up as a self-destruct in the log.
    transport->timers->Expire(DestinationMuxImpl::T_SELF_DESTRUCT);
  });
  EXPECT_EQ(armed, 0u);
  OnPipeline([] {});
  EXPECT_FALSE(log.Contains("Self destructing"));
  EXPECT_EQ(transport->Removals(), 0);

  // Wait returns the stored first answer again, which is the channel opened above.
  again.Wait()->Close();
  // The second such line: closing the new channel must start the timer anew, and this time it is
  // left to fire.
  ASSERT_TRUE(log.WaitFor("No open MUX channels. I'm setting a timer", 2));
  Expire(DestinationMuxImpl::T_SELF_DESTRUCT);
  ASSERT_TRUE(transport->WaitRemovals(1));
  EXPECT_TRUE(log.Contains("due to no open MUX channels"));
}

}  // namespace

namespace {

TEST_F(DestinationMuxImplTest, DestinationDroppedWhileConnectingAnswersOnceAndIgnoresTheConnect) {
  Requester requester;
  // Request and close share one pipeline step, so the connect's completion, which needs the
  // pipeline, cannot come between them.
  OnPipeline([&] {
    transport->Destination(Config(server.port()))
        ->CreateChannel("h", 1, nt::TRANSPORT_TCP, nt::QOS_NORMAL, {}, requester.Callback());
    // Gone before its connect can complete.
    transport->current_->Close();
    transport->current_.reset();
  });
  EXPECT_FALSE(requester.Wait());
  // Two rounds give a late completion of the connect room to run; it must neither answer a second
  // time nor elect the connection.
  OnPipeline([] {});
  OnPipeline([] {});
  EXPECT_EQ(requester.Answers(), 1u);
  EXPECT_FALSE(log.Contains("Switching from"));
}

}  // namespace

namespace {

TEST_F(DestinationMuxImplTest, ClosingTellsTheServerOfEveryOpenChannelBeforeItsConnectionCloses) {
  Requester first;
  Requester second;
  Request(Config(server.port()), first);
  const auto a = first.Wait();
  ASSERT_TRUE(a);
  OnPipeline([&] {
    transport->current_->CreateChannel("h", 2, nt::TRANSPORT_TCP, nt::QOS_NORMAL, {}, second.Callback());
  });
  const auto b = second.Wait();
  ASSERT_TRUE(b);

  // Closes the destination directly and not through CloseDestination, with both channels still
  // open, so the close requests must come from Close itself.
  OnPipeline([&] { transport->current_->Close(); });
  // The end of the connection arrives behind all bytes sent before it, so after this wait the
  // server has received whatever the client managed to send.
  ASSERT_TRUE(server.WaitClientClosed(0));
  std::set<std::string> closed;
  for (const auto& command : server.Commands()) {
    if (command.cmd == "close_request") closed.insert(FakeMuxServer::Attribute(command.text, "channel"));
  }
  // Both channel numbers must be there and no other; in particular no close_request names the
  // control channel.
  EXPECT_EQ(closed, (std::set<std::string>{std::to_string(a->GetChannelId()), std::to_string(b->GetChannelId())}));
  // A buffer still being sent after the socket was closed would show up as this line; the whole
  // log is printed if it does.
  EXPECT_FALSE(log.Contains("Caught exception while sending buffer")) << log.Dump();
}

}  // namespace
