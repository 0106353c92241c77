// The localhost proxy against real loopback sockets on both sides: local
// clients connect to it and present pipe ids; a stand-in client transport
// answers Open with a real TCP connection to a loopback peer that plays the
// target (or with the failure the test chooses).

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "log/LogLevel.h"
#include "support/HangLimit.h"
#include "support/OtherUserClient.h"
#include "transport/ClientTransport.h"
#include "transport/ConnectionDoubles.h"
#include "transport/CreateConnectionData.h"
#include "transport/LocalClient.h"
#include "transport/LocalhostPipeDefinition.h"
#include "transport/LocalhostProxy.h"
#include "transport/LogCapture.h"
#include "transport/LoopbackPeer.h"
#include "transport/PipelineImpl.h"
#include "transport/ProbeParameters.h"
#include "transport/StubClientTransport.h"
#include "transport/TcpConnectionImpl.h"

namespace {

using namespace norv::transport;
using norv::transport::client::ClientTransport;
using norv::transport::client::impl::LocalhostProxy;
using transporttest::LocalClient;
using transporttest::LogCapture;
using transporttest::LoopbackPeer;
using Request = ClientTransport::CreateConnectionData;
using namespace std::chrono_literals;

// Bounds the waits on condition variables below. They return as soon as their condition holds, so
// a passing run does not spend it.
constexpr auto kLimit = testsupport::kHangLimit;

// The id in the text form the proxy logs, so that a test can wait for the line of its own pipe.
std::string IdText(const ClientTransport::PipeId& id) {
  boost::uuids::uuid uuid;
  std::copy(id.begin(), id.end(), uuid.begin());
  return boost::uuids::to_string(uuid);
}

// The id as a client sends it: the raw bytes, ahead of any payload.
std::string IdBytes(const ClientTransport::PipeId& id) { return std::string(id.begin(), id.end()); }

// The values repeat every 251 bytes, and 4096 is not a multiple of that (it leaves 80), so a lost
// or swapped 4096-byte chunk shows up in a comparison. Seed 7 starts with 7, 138, 18.
std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
  return bytes;
}

// What the remote side of the pipes saw.
class RemoteRecord {
 public:
  // The lock lets the test thread read the record while pipes still add to it. It is released
  // before the notification, so a woken waiter can take it at once.
  void AddWrite(std::size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writes_.push_back(size);
    }
    changed_.notify_all();
  }
  void AddClose() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++closes_;
    }
    changed_.notify_all();
  }
  // Returns a copy, so the caller can walk it without the lock.
  std::vector<std::size_t> Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  // Satisfied by count closes or more. To show that nothing was closed, a test compares Closes()
  // with 0 after a round trip.
  bool WaitCloses(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kLimit, [&] { return closes_ >= count; });
  }
  int Closes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::size_t> writes_;
  int closes_ = 0;
};

// A real TCP connection that notes the size of every write and each close.
class RecordingConnection : public transporttest::ConnectionDouble<NorvTransport::Connection> {
 public:
  // The record is shared by the transport and all its connections, so sizes and closes add up over
  // the pipes of one test and outlive each connection.
  RecordingConnection(std::shared_ptr<impl::TcpConnectionImpl> inner, std::shared_ptr<RemoteRecord> record)
      : ConnectionDouble(TRANSPORT_MUX, "MUX", ""),
        inner_(std::move(inner)),
        record_(std::move(record)) {}
  void Close() override {
    // Notes the call itself, before the inner connection acts on it, so a repeated Close counts
    // again.
    record_->AddClose();
    inner_->Close();
  }
  void Write(const ConstBuffer& buffer, const WriteCallback& callback) override {
    // Noted before the bytes go out: once the peer has read them, their sizes are sure to be in
    // the record.
    record_->AddWrite(buffer.size());
    inner_->Write(buffer, callback);
  }
  void Read(const Buffer& buffer, const ReadCallback& callback) override { inner_->Read(buffer, callback); }
  std::string GetLocalEndpoint() override { return inner_->GetLocalEndpoint(); }
  std::string GetRemoteEndpoint() override { return inner_->GetRemoteEndpoint(); }
  // The inner connection's text changes as it connects and closes.
  std::string ToString() override { return "recording " + inner_->ToString(); }
  bool IsOpen() override { return inner_->IsOpen(); }

 private:
  std::shared_ptr<impl::TcpConnectionImpl> inner_;
  std::shared_ptr<RemoteRecord> record_;
};

// A remote end whose reads and writes complete, on the pipeline, with the
// outcome the test gives (a read without one stays pending).
class ScriptedConnection : public transporttest::ConnectionDouble<NorvTransport::Connection> {
 public:
  // Each write ends with writeStatus. A readStatus of nullopt means that reads never complete,
  // which leaves the other events to end the pipe.
  ScriptedConnection(std::shared_ptr<boost::asio::io_context> io, IoStatus writeStatus,
                     std::optional<IoStatus> readStatus)
      : ConnectionDouble(TRANSPORT_MUX, "MUX", "scripted"),
        io_(std::move(io)),
        writeStatus_(writeStatus),
        readStatus_(readStatus) {}
  // Just notes the call; a read left pending is not completed by it.
  void Close() override { record.AddClose(); }
  void Write(const ConstBuffer& buffer, const WriteCallback& callback) override {
    record.AddWrite(buffer.size());
    // Posted instead of called directly, so the completion comes from the loop after Write has
    // returned, as with a real socket. The lambda's copies of buffer and callback keep both until
    // then.
    boost::asio::post(*io_, [buffer, callback, status = writeStatus_] { callback(buffer, status); });
  }
  void Read(const Buffer& buffer, const ReadCallback& callback) override {
    // The callback is not kept, so whatever it holds is not held by this connection.
    if (!readStatus_) return;
    boost::asio::post(*io_, [buffer, callback, status = *readStatus_] { callback(buffer, 0, status); });
  }

  RemoteRecord record;

 private:
  std::shared_ptr<boost::asio::io_context> io_;
  IoStatus writeStatus_;
  std::optional<IoStatus> readStatus_;
};

// The client transport as the proxy uses it: Open only. It connects every
// request to the loopback peer, or answers with failure when one is set.
class StandInTransport : public transporttest::StubClientTransport {
 public:
  StandInTransport(std::shared_ptr<boost::asio::io_context> io, std::uint16_t targetPort)
      : io_(std::move(io)), targetPort_(targetPort) {}

  // The request is noted before the answer is chosen, so Requests() also counts those that fail or
  // are held. The order of choice is failure, then the set answer, then a real connection to the
  // peer.
  void Open(const std::shared_ptr<Request>& request) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(*request);
    }
    if (!failure.empty()) {
      boost::asio::post(*io_, [request, reason = failure] { request->callback(nullptr, reason); });
      return;
    }
    if (answer) {
      // The request is parked instead of answered, and the notification wakes AnswerHeld, which
      // may already be waiting for it.
      if (holdAnswer) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back(request);
        heldChanged_.notify_all();
        return;
      }
      Answer(request);
      return;
    }
    // The callback captures the connection, which keeps it alive until the connect has finished.
    // It captures the record and not this, so it does not depend on the transport still being
    // there.
    auto tcp = std::make_shared<impl::TcpConnectionImpl>(io_, "TCP");
    auto record = record_;
    tcp->Connect("127.0.0.1", targetPort_, [tcp, record, request](bool ok) {
      if (ok)
        request->callback(std::make_shared<RecordingConnection>(tcp, record), "");
      else
        request->callback(nullptr, "Failed to establish a MUX channel");
    });
  }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  RemoteRecord& record() { return *record_; }
  // Waits for a held request, then answers every one held so far with the
  // connection; false when none came.
  bool AnswerHeld() {
    std::vector<std::shared_ptr<Request>> held;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!heldChanged_.wait_for(lock, kLimit, [&] { return !held_.empty(); })) return false;
      // The held requests are moved out under the lock and answered after it is released, so Open
      // can park new ones meanwhile.
      held.swap(held_);
    }
    for (const auto& request : held) Answer(request);
    return true;
  }

  // Set before any pipe opens: the failure to answer with, or the
  // connection, and whether that answer waits for AnswerHeld.
  std::string failure;
  // One connection object for every request, so a test that sets it opens a single pipe and looks
  // at that object's record.
  std::shared_ptr<NorvTransport::Connection> answer;
  bool holdAnswer = false;

 private:
  void Answer(const std::shared_ptr<Request>& request) {
    // The lambda copies the connection, so the posted answer does not read the member later from
    // the loop's thread.
    boost::asio::post(*io_, [request, connection = answer] { request->callback(connection, ""); });
  }

  std::shared_ptr<boost::asio::io_context> io_;
  std::uint16_t targetPort_;
  std::shared_ptr<RemoteRecord> record_ = std::make_shared<RemoteRecord>();
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<Request>> held_;
  std::condition_variable heldChanged_;
};

class LocalhostProxyTest : public ::testing::Test {
 protected:
  // The order matters: the transport needs the pipeline's loop and the peer's port. The proxy is
  // left to MakeProxy, because tests first choose its settings and the transport's answer.
  void SetUp() override {
    pipeline = std::make_shared<impl::PipelineImpl>();
    io = pipeline->GetIoService();
    transport = std::make_unique<StandInTransport>(io, peer.port());
  }
  void TearDown() override {
    // The proxy goes first, while its loop still runs and the transport it points to still exists.
    // The pipeline may be null already, since one test releases it itself.
    proxy.reset();
    if (pipeline) pipeline->Stop();
  }

  void MakeProxy(LocalhostProxy::Settings settings = LocalhostProxy::Settings()) {
    // The proxy gets a plain pointer to the transport and a reference to the loop, so both must
    // outlive it; the fixture declares it last for the same reason.
    proxy = std::make_unique<LocalhostProxy>(transport.get(), *io, "127.0.0.1", "", std::move(settings));
  }
  std::uint16_t ProxyPort() {
    // GetAddress fills one buffer with two terminated strings: the host at offset 0 and the port,
    // as decimal text, at offset 64.
    char address[128];
    EXPECT_TRUE(proxy->GetAddress(address));
    return static_cast<std::uint16_t>(std::stoi(address + 64));
  }
  // The values are picked to be recognisable later: tests look for them in the request that
  // reaches the transport and in the proxy's log line.
  LocalhostPipeDefinition Definition() {
    LocalhostPipeDefinition definition;
    definition.serverConfig = TransportServerConfig("mux.example.test", 8443);
    definition.host = "sip.example.test";
    definition.port = 5061;
    definition.protocol = TRANSPORT_TCP;
    definition.qos = QOS_SIGNALING;
    return definition;
  }
  // A client whose pipe to the peer is up: the peer has accepted the
  // relayed connection.
  std::unique_ptr<LocalClient> OpenPipe(const ClientTransport::PipeId& id) {
    auto client = std::make_unique<LocalClient>(ProxyPort());
    EXPECT_TRUE(client->connected());
    // The id has to be the first thing on the connection; the proxy uses it to find the definition
    // and then asks the transport to open the remote end.
    client->Send(IdBytes(id));
    EXPECT_TRUE(log.WaitFor("Localhost pipe " + IdText(id) + " remote connected")) << log.Dump();
    return client;
  }

  LogCapture log;
  LoopbackPeer peer;
  std::shared_ptr<impl::PipelineImpl> pipeline;
  std::shared_ptr<boost::asio::io_context> io;
  std::unique_ptr<StandInTransport> transport;
  std::unique_ptr<LocalhostProxy> proxy;
};

TEST_F(LocalhostProxyTest, AddressIsLoopbackAndTheBoundPortOnEveryCall) {
  MakeProxy();
  char first[128];
  char second[128];
  // Filled with a non-zero byte so that the string comparisons below show GetAddress writes the
  // terminators itself.
  std::memset(first, 'x', sizeof first);
  ASSERT_TRUE(proxy->GetAddress(first));
  ASSERT_TRUE(proxy->GetAddress(second));
  EXPECT_STREQ(first, "127.0.0.1");
  EXPECT_STREQ(first + 64, second + 64);
  const std::string port = first + 64;
  // Two calls to GetAddress, yet one listening line: the second call reports the same listener and
  // does not start another.
  EXPECT_EQ(log.Count("Norv Transport Localhost Proxy listens at 127.0.0.1:" + port), 1) << log.Dump();

  LocalClient client(static_cast<std::uint16_t>(std::stoi(port)));
  EXPECT_TRUE(client.connected());
  EXPECT_TRUE(log.WaitFor("Localhost pipe local end connected 127.0.0.1:"));
  // A null buffer is answered with false.
  EXPECT_FALSE(proxy->GetAddress(nullptr));
}

TEST_F(LocalhostProxyTest, ConstructionThrowsWhenThePortIsTaken) {
  MakeProxy();
  const std::string port = std::to_string(ProxyPort());
  // The first proxy still listens on this port, so the bind fails inside the constructor and no
  // second proxy comes to exist.
  EXPECT_THROW(LocalhostProxy(transport.get(), *io, "127.0.0.1", port), boost::system::system_error);
}

TEST_F(LocalhostProxyTest, ClientThatClosesAtOnceIsAPrematureClose) {
  MakeProxy();
  LocalClient client(ProxyPort());
  // Waits until the proxy has taken the connection; otherwise the close could come before there is
  // anything to end.
  ASSERT_TRUE(log.WaitFor("Localhost pipe local end connected "));
  client.Close();
  ASSERT_TRUE(log.WaitFor("Localhost pipe premature close ")) << log.Dump();

  const auto lines = log.Texts();
  // The positions of the two lines are needed, not just their presence. As premature is checked
  // against end() first, connected < premature also proves that the connected line was found.
  const auto connected = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("Localhost pipe local end connected ", 0) == 0;
  });
  const auto premature = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("Localhost pipe premature close 127.0.0.1:", 0) == 0;
  });
  ASSERT_NE(premature, lines.end()) << log.Dump();
  EXPECT_LT(connected, premature);
  EXPECT_EQ(log.LevelOf("Localhost pipe local end connected "), norv::log::INFO);
  EXPECT_EQ(log.LevelOf("Localhost pipe premature close "), norv::log::WARN);
  // "<local>/<remote>": the proxy's port first.
  EXPECT_TRUE(log.Contains("Localhost pipe premature close 127.0.0.1:" + std::to_string(ProxyPort()) + "/127.0.0.1:"));
  // No id arrived, so the transport was never asked to open anything.
  EXPECT_TRUE(transport->Requests().empty());
}

TEST_F(LocalhostProxyTest, ClientWithoutIdIsClosedAfterTheBound) {
  LocalhostProxy::Settings settings;
  settings.idTimeout = 50ms;
  MakeProxy(settings);
  LocalClient client(ProxyPort());
  // Five bytes, fewer than the 16 of an id: a partial id must not stop the time-out, which is cut
  // to 50 ms to keep the test short.
  client.Send("short");
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(log.WaitFor("Localhost pipe premature close ")) << log.Dump();
  EXPECT_TRUE(transport->Requests().empty());
}

// Any process of the machine can connect: another user's is closed at once,
// before it holds a pipe (and one of the client's descriptors) for the id's
// time-out, while this user's connect as before.
TEST_F(LocalhostProxyTest, AConnectionOfAnotherUserIsClosedAtOnce) {
  LocalhostProxy::Settings settings;
  // An hour is far beyond the test's own limits, so a close seen here cannot come from the id
  // time-out.
  settings.idTimeout = std::chrono::hours(1);
  MakeProxy(settings);
  testsupport::OtherUserClient other(ProxyPort(), "");
  const testsupport::OtherUserClient::Result result = other.Wait();
  // Without the right to change uid the client cannot pose as someone else, so there is nothing to
  // judge and the test is skipped.
  if (result.outcome == testsupport::OtherUserClient::CANNOT_CHANGE_UID) {
    GTEST_SKIP() << "this test cannot change uid (it needs root, as CI has)";
  }
  EXPECT_EQ(testsupport::OtherUserClient::CLOSED_BY_SERVER, result.outcome);
  EXPECT_TRUE(log.Contains("Refusing a localhost proxy connection: it belongs to uid 65534, not to this user"))
      << log.Dump();
  // The refusal comes before the line that marks an accepted local end, so no pipe was begun for
  // this connection.
  EXPECT_FALSE(log.Contains("Localhost pipe local end connected ")) << log.Dump();

  // The refusal must not disturb the listener: a client of this user still gets its pipe, and its
  // request is the only one the transport saw.
  const ClientTransport::PipeId id = proxy->DefinePipe(Definition());
  const auto own = OpenPipe(id);
  EXPECT_EQ(1u, transport->Requests().size());
}

TEST_F(LocalhostProxyTest, UndefinedIdIsRefusedAndClosed) {
  MakeProxy();
  ClientTransport::PipeId undefined;
  undefined.fill(0x5a);
  // Nothing has been defined in this proxy, so the id matches no definition, although it has the
  // full length.
  LocalClient client(ProxyPort());
  client.Send(IdBytes(undefined));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(log.WaitFor("Unexpected localhost pipe id  " + IdText(undefined))) << log.Dump();
  EXPECT_EQ(log.LevelOf("Unexpected localhost pipe id  "), norv::log::ERROR);
  EXPECT_TRUE(transport->Requests().empty());
}

TEST_F(LocalhostProxyTest, DefinedPipeOpensItsDefinitionAndRelaysInChunksBothWays) {
  MakeProxy();
  const auto id = proxy->DefinePipe(Definition());
  ASSERT_NE(id, ClientTransport::PipeId{});
  EXPECT_TRUE(log.Contains("Localhost pipe defined " + IdText(id)));

  auto client = OpenPipe(id);
  ASSERT_TRUE(peer.Accept());
  EXPECT_TRUE(log.Contains("Localhost pipe " + IdText(id) + " from 127.0.0.1:"));
  // The line names the target, the protocol as a number, the QoS class by name and the transport
  // server, all taken from the definition.
  EXPECT_TRUE(log.Contains(" to sip.example.test:5061 proto 1 QoS QOS_SIGNALING via mux.example.test:8443"))
      << log.Dump();
  const auto requests = transport->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].host, "sip.example.test");
  EXPECT_EQ(requests[0].port, 5061);
  EXPECT_EQ(requests[0].protocol, TRANSPORT_TCP);
  EXPECT_EQ(requests[0].qos, QOS_SIGNALING);
  EXPECT_EQ(requests[0].serverConfig.serverHost, "mux.example.test");
  EXPECT_EQ(requests[0].serverConfig.serverPort, 8443);
  // The definition sets neither of these, so the request has to carry them as false and empty.
  EXPECT_FALSE(requests[0].direct);
  EXPECT_TRUE(requests[0].metadata.empty());

  const std::string up = Pattern(10000, 7);
  client->Send(up);
  EXPECT_EQ(peer.Read(up.size()), up);
  const auto writes = transport->record().Writes();
  // The sum equals the payload alone, so the id's bytes were consumed by the proxy and not passed
  // on to the remote end.
  EXPECT_EQ(std::accumulate(writes.begin(), writes.end(), std::size_t{0}), up.size());
  for (std::size_t size : writes) EXPECT_LE(size, 4096u);
  // 10000 bytes in writes of at most 4096 need at least three: 4096 + 4096 + 1808. How the stream
  // splits beyond that depends on timing.
  EXPECT_GE(writes.size(), 3u);

  const std::string down = Pattern(9000, 3);
  peer.Write(down);
  EXPECT_EQ(client->Read(down.size()), down);
}

// A local client that takes bytes slower than the remote end sends them:
// the pipe's writes to it back up and wait, and every byte still arrives in
// order.
TEST_F(LocalhostProxyTest, DownstreamThatOutrunsTheLocalClientArrivesWholeAndInOrder) {
  MakeProxy();
  const auto id = proxy->DefinePipe(Definition());
  // Made by hand and not through OpenPipe, because the small receive buffer has to be given at
  // construction.
  LocalClient client(ProxyPort(), 4096);
  ASSERT_TRUE(client.connected());
  client.Send(IdBytes(id));
  ASSERT_TRUE(log.WaitFor("Localhost pipe " + IdText(id) + " remote connected")) << log.Dump();
  ASSERT_TRUE(peer.Accept());

  const std::string down = Pattern(16 << 20, 5);
  // The peer's write blocks once the buffers on the way are full, so it needs its own thread while
  // this one reads. An exception leaving the thread function would end the whole test program,
  // hence the catch.
  std::thread writer([&] {
    try {
      peer.Write(down);
    } catch (const std::exception&) {
      // The pipe ended early: the length check below tells.
    }
  });
  const std::string arrived = client.Read(down.size());
  if (arrived.size() != down.size()) client.Close();  // ends the pipe, and with it the writer
  writer.join();
  // The length is checked first, and the contents as a plain bool, so that a failure does not
  // print 16 MiB.
  ASSERT_EQ(arrived.size(), down.size());
  EXPECT_TRUE(arrived == down);
}

// Either end finishing ends the pipe: the other end is closed and the
// definition is gone.
struct EndCase {
  enum Who { kLocalCloses, kLocalResets, kRemoteCloses };
  const char* name;
  Who who;
  // The text that follows the id in the log line, with its leading blank, since the test joins the
  // two directly.
  const char* line;
  int level;
};

// ctest lists the case by its name.
void PrintTo(const EndCase& row, std::ostream* out) { *out << row.name; }

class LocalhostPipeEndTest : public LocalhostProxyTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(LocalhostPipeEndTest, EitherEndClosesThePipe) {
  MakeProxy();
  const auto id = proxy->DefinePipe(Definition());
  auto client = OpenPipe(id);
  ASSERT_TRUE(peer.Accept());

  if (GetParam().who == EndCase::kRemoteCloses) {
    peer.Close();
    EXPECT_TRUE(client->WaitClosed());
  } else {
    if (GetParam().who == EndCase::kLocalResets)
      client->Reset();
    else
      client->Close();
    // HasData turns true for an end of stream as well; the empty read then shows that it was the
    // end and not a byte.
    ASSERT_TRUE(peer.HasData(10000));
    EXPECT_EQ(peer.Read(1), "");
  }
  const std::string line = "Localhost pipe " + IdText(id) + GetParam().line;
  EXPECT_TRUE(log.WaitFor(line)) << log.Dump();
  EXPECT_EQ(log.LevelOf(line), GetParam().level);
  EXPECT_TRUE(log.WaitFor("Localhost pipe closed " + IdText(id)));
  EXPECT_TRUE(transport->record().WaitCloses(1));

  // The definition served this one pipe.
  LocalClient again(ProxyPort());
  // The same id a second time now counts as undefined. It must be refused without a new request,
  // so the count stays at 1.
  again.Send(IdBytes(id));
  EXPECT_TRUE(again.WaitClosed());
  EXPECT_TRUE(log.WaitFor("Unexpected localhost pipe id  " + IdText(id))) << log.Dump();
  EXPECT_EQ(transport->Requests().size(), 1u);
}

// A reset is not an orderly end: the pending read fails with 104, ECONNRESET on Linux, and is
// logged as an error. The two orderly closes are logged as information.
INSTANTIATE_TEST_SUITE_P(Ends, LocalhostPipeEndTest,
                         ::testing::Values(EndCase{"Local", EndCase::kLocalCloses, " local closed (read)", norv::log::INFO},
                                           EndCase{"LocalReset", EndCase::kLocalResets,
                                                   " failure reading local data system:104 ", norv::log::ERROR},
                                           EndCase{"Remote", EndCase::kRemoteCloses, " remote closed (read)", norv::log::INFO}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the remote connection reports ends the pipe with its own line.
struct RemoteOutcome {
  const char* name;
  IoStatus writeStatus;
  std::optional<IoStatus> readStatus;
  const char* line;
  int level;
};

// ctest lists the case by its name.
void PrintTo(const RemoteOutcome& row, std::ostream* out) { *out << row.name; }

class LocalhostPipeRemoteOutcomeTest : public LocalhostProxyTest,
                                       public ::testing::WithParamInterface<RemoteOutcome> {};

TEST_P(LocalhostPipeRemoteOutcomeTest, RemoteFailureOrEndClosesThePipe) {
  auto remote = std::make_shared<ScriptedConnection>(io, GetParam().writeStatus, GetParam().readStatus);
  // Set before the proxy exists, so that the pipe is sure to meet the scripted connection and not
  // the loopback peer.
  transport->answer = remote;
  MakeProxy();
  const auto id = proxy->DefinePipe(Definition());
  auto client = OpenPipe(id);
  // This is what brings about the remote write in the write cases. In the read cases the scripted
  // read ends the pipe whether or not these bytes get that far.
  client->Send("payload");
  EXPECT_TRUE(client->WaitClosed());
  const std::string line = "Localhost pipe " + IdText(id) + GetParam().line;
  ASSERT_TRUE(log.WaitFor(line)) << log.Dump();
  EXPECT_EQ(log.LevelOf(line), GetParam().level);
  EXPECT_TRUE(log.WaitFor("Localhost pipe closed " + IdText(id)));
  EXPECT_TRUE(remote->record.WaitCloses(1));
}

// Each row has one outcome that can end the pipe: the write rows leave the read pending, and the
// read rows let writes succeed. The texts are matched letter for letter against the log.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, LocalhostPipeRemoteOutcomeTest,
    ::testing::Values(
        RemoteOutcome{"WriteFails", IO_ERROR, std::nullopt, " failure writting remote data", norv::log::ERROR},
        RemoteOutcome{"WriteClosed", IO_CLOSED, std::nullopt, " remote closed (write)", norv::log::INFO},
        RemoteOutcome{"ReadFails", IO_OK, IO_ERROR, " failure reading remote data", norv::log::ERROR},
        RemoteOutcome{"ReadClosed", IO_OK, IO_CLOSED, " remote closed (read)", norv::log::INFO}),
    [](const auto& info) { return std::string(info.param.name); });

// The remote end's answer can come after the local client has already gone:
// the first read of the local socket then meets its end.
TEST_F(LocalhostProxyTest, ALocalClientGoneBeforeTheRemoteAnswersClosesThePipe) {
  auto remote = std::make_shared<ScriptedConnection>(io, IO_OK, std::nullopt);
  transport->answer = remote;
  // Keeps the pipe between its request and the remote connection, so that the client can leave in
  // that gap.
  transport->holdAnswer = true;
  MakeProxy();
  const auto id = proxy->DefinePipe(Definition());
  LocalClient client(ProxyPort());
  client.Send(IdBytes(id));
  ASSERT_TRUE(log.WaitFor("Localhost pipe " + IdText(id) + " from ")) << log.Dump();
  client.Close();
  // AnswerHeld first waits for the request itself, so it does not matter if Open has not been
  // reached when the client closes.
  ASSERT_TRUE(transport->AnswerHeld()) << log.Dump();
  // The scripted remote leaves its reads pending, so the end must have been found on the local
  // side.
  EXPECT_TRUE(log.WaitFor("Localhost pipe " + IdText(id) + " local closed (read)")) << log.Dump();
  EXPECT_TRUE(log.WaitFor("Localhost pipe closed " + IdText(id)));
  EXPECT_TRUE(remote->record.WaitCloses(1));
}

TEST_F(LocalhostProxyTest, SecondClientWithAnOpenIdIsClosedAndTheOpenPipeRunsOn) {
  MakeProxy();
  const auto id = proxy->DefinePipe(Definition());
  auto first = OpenPipe(id);
  ASSERT_TRUE(peer.Accept());

  LocalClient second(ProxyPort());
  second.Send(IdBytes(id));
  // Just the second client is turned away. The exchange that follows goes through the first pipe
  // in both directions, which shows that sharing the id did not harm it.
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_TRUE(log.WaitFor("Localhost pipe id already open " + IdText(id))) << log.Dump();

  first->Send("still there");
  EXPECT_EQ(peer.Read(11), "still there");
  peer.Write("and back");
  EXPECT_EQ(first->Read(8), "and back");
  // Checked after the round trip, when the second client has long been refused, so a wrongly
  // closed remote would have been noted.
  EXPECT_EQ(transport->record().Closes(), 0);
  EXPECT_EQ(transport->Requests().size(), 1u);
}

TEST_F(LocalhostProxyTest, RemoteThatCannotBeOpenedClosesThePipe) {
  // A failure of the transport arrives as a null connection with a reason. The proxy has to put
  // that reason in its line and close the local end.
  transport->failure = "Timeout";
  MakeProxy();
  const auto id = proxy->DefinePipe(Definition());
  LocalClient client(ProxyPort());
  client.Send(IdBytes(id));
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(log.WaitFor("Localhost pipe " + IdText(id) + " failed to connect remote - Timeout")) << log.Dump();
  EXPECT_EQ(log.LevelOf(" failed to connect remote - "), norv::log::ERROR);
  EXPECT_TRUE(log.WaitFor("Localhost pipe closed " + IdText(id)));
}

TEST_F(LocalhostProxyTest, DefinedIdsAreDistinct) {
  MakeProxy();
  const auto a = proxy->DefinePipe(Definition());
  const auto b = proxy->DefinePipe(Definition());
  EXPECT_NE(a, ClientTransport::PipeId{});
  // Two equal definitions must still get two ids, since an id stands for one pipe and not for its
  // target.
  EXPECT_NE(a, b);
}

TEST_F(LocalhostProxyTest, FailedAcceptsPauseLongerEachTimeAndAcceptingResetsThePause) {
  // Shared with the proxy's seams, which run on the pipeline.
  struct Seams {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::chrono::milliseconds> pauses;
    int faults = 4;
    bool WaitPauses(std::size_t count) {
      std::unique_lock<std::mutex> lock(mutex);
      return changed.wait_for(lock, kLimit, [&] { return pauses.size() >= count; });
    }
    std::vector<std::chrono::milliseconds> Pauses() {
      std::lock_guard<std::mutex> lock(mutex);
      return pauses;
    }
  };
  // Shared ownership, because the proxy lives on until TearDown, after this function's locals are
  // gone, and its seams may still run until then.
  auto seams = std::make_shared<Seams>();
  LocalhostProxy::Settings settings;
  settings.firstAcceptPause = 1ms;
  settings.maxAcceptPause = 4ms;
  settings.acceptFault = [seams] {
    std::lock_guard<std::mutex> lock(seams->mutex);
    // Yields EMFILE while the counter is above zero and 0 afterwards. The counter goes on falling
    // below zero, which changes nothing until it is set again.
    return seams->faults-- > 0 ? EMFILE : 0;
  };
  settings.onAcceptPause = [seams](std::chrono::milliseconds pause) {
    {
      std::lock_guard<std::mutex> lock(seams->mutex);
      seams->pauses.push_back(pause);
    }
    seams->changed.notify_all();
  };
  MakeProxy(settings);
  ASSERT_TRUE(seams->WaitPauses(4));
  // The pause doubles from 1 ms and stops at the maximum: 1, 2, 4, and then 4 again where 8 would
  // follow.
  EXPECT_EQ(seams->Pauses(), (std::vector<std::chrono::milliseconds>{1ms, 2ms, 4ms, 4ms}));
  // 24 is EMFILE on Linux; each of the four faults is logged once.
  EXPECT_EQ(log.Count("Failure to accept localhost proxy connection: system:24 "), 4) << log.Dump();

  LocalClient client(ProxyPort());
  // This accept succeeds, and that is what has to set the pause back to its first value.
  ASSERT_TRUE(log.WaitFor("Localhost pipe local end connected "));
  {
    std::lock_guard<std::mutex> lock(seams->mutex);
    // Arms exactly one more fault. The next client makes sure that the proxy goes on to another
    // accept, which then meets it.
    seams->faults = 1;
  }
  LocalClient next(ProxyPort());
  ASSERT_TRUE(seams->WaitPauses(5));
  // Without the reset the fifth pause would be 4 ms.
  EXPECT_EQ(seams->Pauses().back(), 1ms);
  EXPECT_TRUE(log.WaitFor("Localhost pipe local end connected 127.0.0.1:") && log.Count("Localhost pipe local end connected ") >= 1);
}

TEST_F(LocalhostProxyTest, DestroyingTheProxyEndsItsPipes) {
  MakeProxy();
  const auto id = proxy->DefinePipe(Definition());
  auto client = OpenPipe(id);
  ASSERT_TRUE(peer.Accept());
  // A client that has not sent its id has no remote end yet, but holds a local socket that the
  // proxy must close too.
  LocalClient unidentified(ProxyPort());
  ASSERT_TRUE(log.WaitFor("Localhost pipe local end connected ")) << log.Dump();

  // The pipeline still runs at this point, unlike in the next test, so this covers the proxy's own
  // clean-up with a live loop.
  proxy.reset();
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(unidentified.WaitClosed());
  EXPECT_TRUE(transport->record().WaitCloses(1));
}

// The pipeline stops while pipes are open: their reads, pending on the
// loop, hold the remote connections, which hold the loop. Once the proxy,
// the transport and the pipeline are let go, nothing keeps the loop.
TEST_F(LocalhostProxyTest, PipesOpenWhenThePipelineStopsLeaveNothingHoldingItsLoop) {
  MakeProxy();
  const auto id = proxy->DefinePipe(Definition());
  auto client = OpenPipe(id);
  ASSERT_TRUE(peer.Accept());
  LocalClient unidentified(ProxyPort());
  ASSERT_TRUE(log.WaitFor("Localhost pipe local end connected ")) << log.Dump();

  // A weak pointer watches the loop without keeping it alive.
  const std::weak_ptr<boost::asio::io_context> loop = io;
  // Stopped before the proxy goes, so the local ends have to be closed without the help of
  // handlers on the loop.
  pipeline->Stop();
  proxy.reset();
  EXPECT_TRUE(client->WaitClosed());
  // The transport, the fixture's own pointer and the pipeline each keep the loop, so all of them
  // must go before the check. TearDown copes with the null pointers left behind.
  transport.reset();
  io.reset();
  pipeline.reset();
  // If a read that never completed still held its connection, that connection would hold the loop
  // and this would be false.
  EXPECT_TRUE(loop.expired());
}

}  // namespace
