// Direct requests: a whole server connection per requester, over a real
// loopback peer, TLS in front of the fake server and tinyproxy; and the write
// queue of the direct connection over a wrapped connection the test
// completes by hand.

#include "transport/DirectConnectionImpl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <stdexcept>

#include "log/Exception.h"
#include "net/TlsContext.h"
#include "support/FakeMuxServer.h"
#include "support/HangLimit.h"
#include "support/ProxyFixture.h"
#include "support/TestCa.h"
#include "support/TlsFront.h"
#include "transport/Channel.h"
#include "transport/ClientTransportFixture.h"
#include "transport/ConnectionDoubles.h"
#include "transport/DestinationDirectImpl.h"
#include "transport/IoBuffers.h"
#include "transport/LoopbackPeer.h"
#include "transport/PipelineImpl.h"

namespace {

using namespace transporttest;
using nt::client::impl::DestinationDirectImpl;
using nt::impl::DirectConnectionImpl;
using testsupport::FakeMuxServer;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The write queue

// A wrapped connection that keeps every write until the test completes it.
class HeldWrites : public ConnectionDouble<nt::NorvTransport::StreamConnection> {
 public:
  // The kind, name and text given here are what AccessorsAreThoseOfTheWrappedConnection expects to
  // read back through the direct connection.
  HeldWrites() : ConnectionDouble(nt::TRANSPORT_SSL_OVER_PROXY, "SSL_OVER_PROXY", "held") {}
  // One write as it arrived. The bytes are copied on arrival so that Started() can compare them
  // later, while the buffer itself is kept because the completion has to be handed it.
  struct Held {
    std::string bytes;
    nt::ConstBuffer buffer;
    nt::WriteCallback completion;
    std::thread::id thread;
  };
  // Records the write and returns without completing it, so the caller sees a write that stays in
  // flight until Complete() or DropAll().
  void Write(const nt::ConstBuffer& buffer, const nt::WriteCallback& callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.push_back(Held{buffer.ToString(), buffer, callback, std::this_thread::get_id()});
  }
  std::vector<std::string> Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& w : writes_) out.push_back(w.bytes);
    return out;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::thread::id> out;
    for (const auto& w : writes_) out.push_back(w.thread);
    return out;
  }
  // Completes write i (on the pipeline, like a socket would).
  void Complete(std::size_t i, nt::IoStatus status) {
    // The completion runs from a copy, after the lock is released. It may start the next queued
    // write at once, which comes back into Write() on the same thread and would deadlock on mutex_
    // if it were still held.
    Held held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // at() throws if write i has not been started, so completing a write also checks that the
      // queue got that far. Clearing the stored completion afterwards drops the reference it holds
      // and means each index can be completed once.
      held = writes_.at(i);
      writes_[i].completion = nullptr;
    }
    held.completion(held.buffer, status);
  }
  // Forgets every completion it holds, as a connection torn down would.
  void DropAll() {
    // The entries stay, so Started() still lists them. The callbacks are destroyed while mutex_ is
    // held, so nothing they release may call back into this object.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& w : writes_) w.completion = nullptr;
  }
  std::string GetLocalEndpoint() override { return "127.0.0.1:1"; }
  std::string GetRemoteEndpoint() override { return "127.0.0.1:2"; }

 private:
  std::mutex mutex_;
  // In order of arrival and not erased, so the index passed to Complete() is the position at which
  // the write was started.
  std::vector<Held> writes_;
};

// Puts a DirectConnectionImpl between a real pipeline and HeldWrites. Writes may be called from
// the test thread, but completions and the checks on them run inside OnPipeline(), which is why
// the recorded results need no lock.
class DirectWriteQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pipeline = std::make_shared<nt::impl::PipelineImpl>();
    wrapped = std::make_shared<HeldWrites>();
    direct = std::make_shared<DirectConnectionImpl>(wrapped, pipeline);
  }
  // The order matters. Held completions keep the direct connection alive, so they are dropped
  // first, on the pipeline where they would have run. The pipeline stops last because OnPipeline()
  // needs its worker.
  void TearDown() override {
    OnPipeline([this] { wrapped->DropAll(); });
    direct.reset();
    pipeline->Stop();
  }
  // Runs f on the pipeline and blocks until it has finished. Tasks posted earlier by the test
  // thread have run by then, so f sees their effects. It must not be called from the pipeline
  // itself, as the worker would then wait for its own next task.
  void OnPipeline(const std::function<void()>& f) {
    std::promise<void> done;
    pipeline->Post([&] {
      f();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(testsupport::kHangLimit), std::future_status::ready);
  }
  // Builds a callback that notes tag, bytes and numeric status, so a good write of "one" tagged
  // "1" gives "1:one:0". The optional function runs after the entry is made, which keeps the order
  // right when it starts another write.
  nt::WriteCallback Record(const std::string& tag, std::function<void()> also = {}) {
    return [this, tag, also](const nt::ConstBuffer& buffer, nt::IoStatus status) {
      completed.push_back(tag + ":" + buffer.ToString() + ":" + std::to_string(static_cast<int>(status)));
      if (also) also();
    };
  }

  LogCapture log;
  std::shared_ptr<nt::impl::PipelineImpl> pipeline;
  std::shared_ptr<HeldWrites> wrapped;
  std::shared_ptr<DirectConnectionImpl> direct;
  std::vector<std::string> completed;  // pipeline only
};

// Queues three writes from the test thread and a fourth from inside a callback, then completes
// them one by one, checking after each step that exactly one more has been started.
TEST_F(DirectWriteQueueTest, WritesGoOutOneAtATimeInCallOrder) {
  direct->Write(nt::ConstBuffer(std::string("one"), true), Record("1"));
  direct->Write(nt::ConstBuffer(std::string("two"), true),
                Record("2", [this] { direct->Write(nt::ConstBuffer(std::string("inner"), true), Record("4")); }));
  direct->Write(nt::ConstBuffer(std::string("three"), true), Record("3"));
  OnPipeline([&] {
    EXPECT_EQ(wrapped->Started(), std::vector<std::string>{"one"});
    // The count includes the write in flight: "one" is held by the wrapped connection while "two"
    // and "three" wait.
    EXPECT_EQ(direct->QueuedWrites(), 3u);
    wrapped->Complete(0, nt::IO_OK);
    EXPECT_EQ(wrapped->Started(), (std::vector<std::string>{"one", "two"}));
    wrapped->Complete(1, nt::IO_OK);
    // The write made inside the second callback waits behind the third.
    EXPECT_EQ(wrapped->Started(), (std::vector<std::string>{"one", "two", "three"}));
    wrapped->Complete(2, nt::IO_OK);
    EXPECT_EQ(wrapped->Started(), (std::vector<std::string>{"one", "two", "three", "inner"}));
    wrapped->Complete(3, nt::IO_OK);
    EXPECT_EQ(completed, (std::vector<std::string>{"1:one:0", "2:two:0", "3:three:0", "4:inner:0"}));
    // Zero shows that the write added from the callback was counted out like the others.
    EXPECT_EQ(direct->QueuedWrites(), 0u);
  });
  // Every write reached the wrapped connection on the pipeline.
  std::thread::id worker;
  // The first three writes were called from the test thread, so finding the worker's id on them
  // shows that the direct connection moved them to the pipeline.
  OnPipeline([&] { worker = std::this_thread::get_id(); });
  for (const auto& thread : wrapped->Threads()) EXPECT_EQ(thread, worker);
}

// Neither an error status nor an exception from a callback may stall the queue. Write "a" fails,
// the callback of "b" throws, and "c" still has to go out.
TEST_F(DirectWriteQueueTest, FailedWriteAndThrowingCallbackLetTheQueueGoOn) {
  direct->Write(nt::ConstBuffer(std::string("a"), true), Record("1"));
  direct->Write(nt::ConstBuffer(std::string("b"), true), [this](const nt::ConstBuffer& b, nt::IoStatus s) {
    completed.push_back("2:" + b.ToString() + ":" + std::to_string(static_cast<int>(s)));
    throw std::runtime_error("user trouble");
  });
  direct->Write(nt::ConstBuffer(std::string("c"), true), Record("3"));
  OnPipeline([&] {
    // Each Complete() needs its write to have been started, so reaching index 1 after the failure
    // and index 2 after the exception already proves that the queue moved on.
    wrapped->Complete(0, nt::IO_ERROR);
    wrapped->Complete(1, nt::IO_OK);
    wrapped->Complete(2, nt::IO_OK);
    // The failed write reports status 1 to its own callback, and the writes behind it still report
    // 0.
    EXPECT_EQ(completed, (std::vector<std::string>{"1:a:1", "2:b:0", "3:c:0"}));
  });
  EXPECT_TRUE(log.Contains("norv::transport::impl::DirectConnectionImpl::OnWritten: Caught exception from write "
                           "callback: user trouble"));
}

TEST_F(DirectWriteQueueTest, AccessorsAreThoseOfTheWrappedConnection) {
  EXPECT_EQ(direct->GetType(), nt::TRANSPORT_SSL_OVER_PROXY);
  EXPECT_EQ(direct->GetName(), "SSL_OVER_PROXY");
  EXPECT_EQ(direct->GetRemoteEndpoint(), "127.0.0.1:2");
  EXPECT_EQ(direct->ToString(), "held");
}

// Dropping the last outside reference while "x" is in flight and "y" and "z" wait must free the
// connection without reporting any of the three.
TEST_F(DirectWriteQueueTest, DroppedWithQueuedWritesCallsNoCallback) {
  for (const char* bytes : {"x", "y", "z"}) direct->Write(nt::ConstBuffer(std::string(bytes), true), Record(bytes));
  std::weak_ptr<DirectConnectionImpl> weak = direct;
  OnPipeline([&] {
    // Done on the pipeline, after the posted writes have been handled, so the completion held for
    // "x" is what still keeps the direct connection alive.
    direct.reset();
    // The wrapped connection gives up its write: nothing holds the direct
    // connection any more.
    wrapped->DropAll();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(completed.empty());
  });
}

// ---------------------------------------------------------------------------
// Direct requests through the client transport

class DirectDestinationTest : public ClientTransportFixture {
 protected:
  // The base class takes the transport down first. A destination still counted after that has
  // leaked, so every test in this fixture ends with a leak check.
  void TearDown() override {
    ClientTransportFixture::TearDown();
    EXPECT_EQ(Live(), 0);
  }
  // Direct destinations made by this test and still alive.
  int Live() const { return DestinationDirectImpl::LiveCount() - before_; }
  // Tells whether this test's destinations are gone. Dropping or closing a connection may leave
  // work for the pipeline, so while one is running the count is checked again after flushing it.
  bool Released() {
    // A transport that has stopped its own pipeline leaves nothing to wait for.
    if (!external && !transport->IsOpen()) return Live() == 0;
    return FlushUntil([this] { return Live() == 0; });
  }
  // Writes bytes and waits for the completion's status.
  static nt::IoStatus WriteAll(const std::shared_ptr<nt::NorvTransport::Connection>& connection,
                               const std::string& bytes) {
    // The promise is shared with the callback, so a completion that comes after this function has
    // stopped waiting still finds it alive.
    auto done = std::make_shared<std::promise<nt::IoStatus>>();
    auto result = done->get_future();
    connection->Write(nt::ConstBuffer(bytes, true),
                      [done](const nt::ConstBuffer&, nt::IoStatus status) { done->set_value(status); });
    EXPECT_EQ(result.wait_for(testsupport::kHangLimit), std::future_status::ready);
    return result.valid() ? result.get() : nt::IO_ERROR;
  }
  static std::string ReadSome(const std::shared_ptr<nt::NorvTransport::Connection>& connection) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto result = done->get_future();
    // Returns what a single read delivers, at most 256 bytes. The status is ignored, so a read
    // that ends without data gives an empty string.
    connection->Read(nt::Buffer(256), [done](const nt::Buffer& buffer, unsigned count, nt::IoStatus) {
      done->set_value(std::string(buffer.data(), count));
    });
    EXPECT_EQ(result.wait_for(testsupport::kHangLimit), std::future_status::ready);
    return result.valid() ? result.get() : "";
  }

 private:
  // Taken when the fixture is constructed, before the test makes any destination, so that Live()
  // counts from this point and not from zero.
  const int before_ = DestinationDirectImpl::LiveCount();
};

TEST_F(DirectDestinationTest, RequesterGetsTheWholeServerStreamOnce) {
  Make();
  LoopbackPeer peer;
  Answers answers;
  transport->Open(Direct("127.0.0.1", peer.port(), answers));
  ASSERT_TRUE(peer.Accept());
  const auto answer = answers.First();
  ASSERT_TRUE(answer.connection) << answer.reason;
  EXPECT_EQ(answer.reason, "");
  EXPECT_EQ(answer.connection->GetType(), nt::TRANSPORT_TCP);
  EXPECT_EQ(answer.connection->GetName(), "TCP");
  // A whole connection, not a MUX channel.
  EXPECT_FALSE(std::dynamic_pointer_cast<nt::NorvTransport::MuxConnection>(answer.connection));
  // Asking for MUX status on a direct connection is refused with an exception.
  EXPECT_THROW(transport->GetStatus(answer.connection, {}, nullptr), norv::ExceptionBase<ClientTransportImpl>);

  EXPECT_EQ(WriteAll(answer.connection, "raw bytes"), nt::IO_OK);
  EXPECT_EQ(peer.Read(9), "raw bytes");
  peer.Write("back");
  EXPECT_EQ(ReadSome(answer.connection), "back");

  // Nothing but the requester's bytes ever reached the server.
  answer.connection->Close();
  // The peer has already taken the nine bytes of "raw bytes". Reading nothing more up to the close
  // shows that no extra bytes followed them.
  EXPECT_EQ(peer.Read(1024), "");
  // The answer still holds the connection here, so it is Close() and not the last reference going
  // away that releases the destination.
  EXPECT_TRUE(Released());
  // Gives a second answer the chance to arrive before the count is checked.
  Flush();
  EXPECT_EQ(answers.All().size(), 1u);
  EXPECT_FALSE(log.Contains("Switching from"));
  EXPECT_FALSE(log.Contains("Starting Ping timer"));
  EXPECT_FALSE(log.Contains("Sending command"));
  EXPECT_TRUE(log.Contains(
      "norv::transport::client::impl::DestinationDirectImpl::_OnConnected: Successful connect "
      "C_DIRECT on {MUX Control \"127.0.0.1\"}"));
}

// Drives a destination by hand, without Open(), to look at the channel it hands out and at how the
// direct connection is taken from it.
TEST_F(DirectDestinationTest, HandsOutChannelZeroNamedControlOnce) {
  Make();
  LoopbackPeer peer;
  std::shared_ptr<DestinationDirectImpl> destination;
  std::promise<DestinationMuxImpl::ChannelPtr> handed;
  OnPipeline([&] {
    const nt::TransportServerConfig config("127.0.0.1", peer.port(), "127.0.0.1", 1, "", 0, "", "", 1);
    destination = std::make_shared<DestinationDirectImpl>(
        "127.0.0.1", std::weak_ptr<nt::client::impl::DestinationOwner>(transport), config, pipeline,
        DestinationMuxImpl::DefaultFactories(transport));
    // The address and port asked for here are not the loopback peer's. The peer accepts the
    // connection all the same, because the destination connects to the server named in the config.
    destination->CreateChannel("10.0.0.5", 5060, nt::TRANSPORT_TCP, nt::QOS_VOIP_RTP, {},
                               [&](const DestinationMuxImpl::ChannelPtr& channel) { handed.set_value(channel); });
  });
  ASSERT_TRUE(peer.Accept());
  auto result = handed.get_future();
  ASSERT_EQ(result.wait_for(testsupport::kHangLimit), std::future_status::ready);
  const auto channel = result.get();
  ASSERT_TRUE(channel);
  OnPipeline([&] {
    EXPECT_EQ(channel->GetChannelId(), 0);
    EXPECT_EQ(channel->GetMuxControl(), destination);
    auto& channels = destination->GetIoBuffers().channels;
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels.at(0)->name, "control");
    EXPECT_EQ(channels.at(0)->connection, channel);
    // No election: the engine never reads this connection.
    EXPECT_FALSE(destination->GetCurrentConnection());
    EXPECT_EQ(destination->GetCurrentKind(), DestinationMuxImpl::C_NONE);
    // Taking the connection moves it out of the channel: the first call returns it and a second
    // call on the same channel returns null.
    const auto direct = DestinationDirectImpl::TakeDirectConnection(channel);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->GetType(), nt::TRANSPORT_TCP);
    EXPECT_FALSE(DestinationDirectImpl::TakeDirectConnection(channel));
    // The channel stands for the connection only: nothing is written
    // through it.
    nt::IoStatus status = nt::IO_OK;
    // The status starts as IO_OK and is checked right after the call, so the refusal has to reach
    // the callback before Write() returns.
    channel->Write(nt::ConstBuffer(std::string("<command/>"), true),
                   [&](const nt::ConstBuffer&, nt::IoStatus s) { status = s; });
    EXPECT_EQ(status, nt::IO_ERROR);
    destination->Close();
    destination.reset();
  });
  // An empty read up to the close confirms that the refused command did not reach the server.
  EXPECT_EQ(peer.Read(1024), "");
  // The test still holds the channel at this point, so a closed destination must not be kept alive
  // by it.
  EXPECT_TRUE(Released());
}

// Two requests for the same host and port must not share anything: each gets its own connection,
// and the server sees two.
TEST_F(DirectDestinationTest, EachDirectRequestGetsItsOwnDestination) {
  Make();
  FakeMuxServer target;
  Answers first;
  Answers second;
  transport->Open(Direct("127.0.0.1", target.port(), first));
  transport->Open(Direct("127.0.0.1", target.port(), second));
  ASSERT_TRUE(first.First().connection);
  ASSERT_TRUE(second.First().connection);
  EXPECT_NE(first.First().connection, second.First().connection);
  EXPECT_TRUE(target.WaitConnections(2));
  EXPECT_EQ(Live(), 2);
  EXPECT_FALSE(log.Contains("Creating MUX destination"));
  // A direct destination is not entered where the transport looks up destinations by host, so a
  // later request cannot find it and join in.
  OnPipeline([&] { EXPECT_FALSE(transport->FindDestination("127.0.0.1")); });
}

// Close() is not called here. Leaving the inner scope drops the answers and the connection with
// them, and that alone must release the destination.
TEST_F(DirectDestinationTest, DroppingTheConnectionReleasesTheDestination) {
  Make();
  FakeMuxServer target;
  {
    Answers answers;
    transport->Open(Direct("127.0.0.1", target.port(), answers));
    ASSERT_TRUE(answers.First().connection);
    EXPECT_EQ(Live(), 1);
  }
  EXPECT_TRUE(Released());
  ASSERT_TRUE(target.WaitConnections(1));
  // The server must see the connection end as well, so the socket is closed and not merely the
  // count lowered.
  EXPECT_TRUE(target.WaitClientClosed(0));
}

// The gate holds the server connection back beyond the 50 ms limit, so the timeout is answered
// first and the connect succeeds afterwards, with nobody left to take it.
TEST_F(DirectDestinationTest, TimedOutDirectRequestIsClosedWithoutAWord) {
  ClientTransportImpl::Settings settings;
  settings.openTimeout = 50ms;
  GateServerConnections(settings);
  Make(settings);
  LoopbackPeer peer;
  Answers answers;
  transport->Open(Direct("127.0.0.1", peer.port(), answers));
  EXPECT_EQ(answers.First().reason, "Timeout");
  ASSERT_TRUE(WaitGates(1));
  // The connection comes up after the requester has been told.
  OnPipeline([&] { Gate(0)->Release(); });
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(log.WaitFor("is no longer required."));
  EXPECT_EQ(peer.Read(1024), "");  // closed, and not a byte sent
  EXPECT_TRUE(Released());
  // The late connect must not produce a second answer after "Timeout".
  EXPECT_EQ(answers.All().size(), 1u);
}

TEST_F(DirectDestinationTest, EveryKindFailingAnswersOnceAndReleases) {
  Make();
  // A port that was just found free has no listener, so connects to it fail.
  const auto closedPort = static_cast<std::uint16_t>(testsupport::FreeLoopbackPort());
  Answers answers;
  // The last argument is a mask with one bit for each connection kind allowed. Two bits are set
  // here, so both kinds have to fail before the request does.
  auto request = Direct("127.0.0.1", closedPort, answers,
                        (1u << DestinationMuxImpl::C_DIRECT) | (1u << DestinationMuxImpl::C_TLS));
  request->serverConfig.tlsPort = closedPort;
  transport->Open(request);
  EXPECT_EQ(answers.First().reason, "Failed to establish a MUX channel");
  EXPECT_TRUE(log.Contains("Preparing TLS connection to server endpoint 127.0.0.1"));
  // One message for the request as a whole, not one for each kind that failed.
  EXPECT_EQ(log.Count("Giving up all hope to connect to \"127.0.0.1\". Dismissing all pending requests to that host."),
            1);
  EXPECT_TRUE(Released());
  EXPECT_EQ(answers.All().size(), 1u);
}

// The transport closes while its connect is still held at the gate. The late completion must
// neither reach the destination that has gone nor answer the request again.
TEST_F(DirectDestinationTest, PendingConnectOutlivingItsDestinationIsDropped) {
  ClientTransportImpl::Settings settings;
  GateServerConnections(settings);
  // An external pipeline goes on running after the transport has closed.
  Make(settings, std::make_shared<nt::impl::PipelineImpl>());
  LoopbackPeer peer;
  Answers answers;
  transport->Open(Direct("127.0.0.1", peer.port(), answers));
  ASSERT_TRUE(WaitGates(1));
  // Closing the transport takes the connecting destination down with it.
  transport->Close();
  ASSERT_TRUE(answers.Wait(1));
  EXPECT_FALSE(answers.First().connection);
  EXPECT_TRUE(Released());
  // The connect completes after the destination has gone: nobody hears it.
  OnPipeline([&] { Gate(0)->Release(); });
  ASSERT_TRUE(peer.Accept());
  // Lets the late completion have its turn on the pipeline, since the checks below look for things
  // that must not have happened.
  Flush();
  EXPECT_FALSE(log.Contains("DestinationDirectImpl::_OnConnected"));
  EXPECT_EQ(answers.All().size(), 1u);
}

// The kind of the wrapped server connection shows through.
TEST_F(DirectDestinationTest, OverTlsTheConnectionIsTls) {
  testsupport::TestCa ca;
  net::TlsContext tls;
  ASSERT_TRUE(tls.LoadTrustedCa(ca.caPath().c_str(), nullptr));
  // The certificate is issued for "localhost", so the request and its tlsHost use that name and
  // not 127.0.0.1.
  const auto leaf = ca.Issue("localhost");
  FakeMuxServer server;
  testsupport::TlsFront::Options options;
  options.certPath = leaf.certPath;
  options.keyPath = leaf.keyPath;
  testsupport::TlsFront front(server, options);
  ASSERT_TRUE(front.ok()) << front.error();

  ClientTransportImpl::Settings settings;
  settings.tls = &tls;
  Make(settings);
  Answers answers;
  // With the TLS bit alone in the mask, no other kind can be the one that answers.
  auto request = Direct("localhost", front.port(), answers, 1u << DestinationMuxImpl::C_TLS);
  request->serverConfig.tlsHost = "localhost";
  request->serverConfig.tlsPort = front.port();
  transport->Open(request);
  const auto connection = answers.First().connection;
  ASSERT_TRUE(connection) << answers.First().reason << front.Log();
  EXPECT_EQ(connection->GetType(), nt::TRANSPORT_TLS);
  // A direct connection adds no framing of its own, so the test builds a whole frame for the fake
  // server to parse. Its payload coming out behind the TLS front shows that the bytes were carried
  // intact.
  EXPECT_EQ(WriteAll(connection, FakeMuxServer::Frame(3, "sealed")), nt::IO_OK);
  EXPECT_TRUE(server.WaitSegment([](const FakeMuxServer::Segment& s) { return s.payload == "sealed"; }));
  connection->Close();
  EXPECT_TRUE(Released());
}

TEST_F(DirectDestinationTest, ThroughTinyproxyTheConnectionIsProxied) {
  if (!testsupport::ProxyFixture::Available(testsupport::ProxyFixture::Kind::Tinyproxy)) {
    GTEST_SKIP() << "tinyproxy not installed";
  }
  LoopbackPeer peer;
  testsupport::ProxyFixture::Options options;
  options.kind = testsupport::ProxyFixture::Kind::Tinyproxy;
  // The proxy is given the peer's port as the one to connect to, so the peer has to exist before
  // the options are filled in.
  options.connect_ports = {peer.port()};
  testsupport::ProxyFixture proxy(options);
  ASSERT_TRUE(proxy.ok()) << proxy.error();

  Make();
  Answers answers;
  auto request = Direct("127.0.0.1", peer.port(), answers, 1u << DestinationMuxImpl::C_PROXY);
  request->serverConfig.proxyHost = "127.0.0.1";
  request->serverConfig.proxyPort = static_cast<std::uint16_t>(proxy.port());
  request->serverConfig.proxyUser = options.user;
  request->serverConfig.proxyPassword = options.password;
  transport->Open(request);
  // The peer accepts the proxy's connection here, as the client itself talks to the proxy.
  ASSERT_TRUE(peer.Accept());
  const auto connection = answers.First().connection;
  ASSERT_TRUE(connection) << answers.First().reason << proxy.Logs();
  EXPECT_EQ(connection->GetType(), nt::TRANSPORT_TCP_OVER_PROXY);
  EXPECT_EQ(WriteAll(connection, "via proxy"), nt::IO_OK);
  EXPECT_EQ(peer.Read(9), "via proxy");
  connection->Close();
  EXPECT_TRUE(Released());
  // The password went into the request's config, so every log record is searched to make sure that
  // none repeats it.
  for (const auto& record : log.Records()) EXPECT_EQ(record.text.find(options.password), std::string::npos);
}

}  // namespace
