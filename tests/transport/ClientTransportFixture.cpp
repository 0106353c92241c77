/*
 * Lets a test drive a client transport from its own thread while the transport works on a
 * pipeline. Callbacks gather the answers under a lock, tasks posted to the pipeline serve as
 * barriers, and gates hold back connects to the server until the test releases them. Gates go into
 * the settings, so they have to be set up before the transport is made from these.
 */
#include "transport/ClientTransportFixture.h"

#include <chrono>

#include "support/HangLimit.h"
#include "transport/TcpConnectionImpl.h"

namespace transporttest {

using namespace std::chrono_literals;

// The callback keeps a pointer to this object, which must outlive every request still open. The
// extra function runs before the answer is stored and without the lock, so it has finished by the
// time Wait counts that answer.
nt::OpenCallback Answers::Callback(std::function<void(const Answer&)> also) {
  return [this, also](const std::shared_ptr<nt::NorvTransport::Connection>& connection, const std::string& reason) {
    Answer answer{connection, reason, std::this_thread::get_id()};
    if (also) also(answer);
    // Notified under the lock: a waiter may destroy these answers as soon as
    // it sees the new one.
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(answer);
    changed_.notify_all();
  };
}

// Counts all answers held, not just new ones: with two stored, Wait(2) returns at once.
bool Answers::Wait(std::size_t n) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, testsupport::kHangLimit, [&] { return answers_.size() >= n; });
}

std::vector<Answers::Answer> Answers::All() {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_;
}

// On a timeout the test is marked failed but goes on, with an empty Answer.
Answers::Answer Answers::First() {
  EXPECT_TRUE(Wait(1)) << "no answer";
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_.empty() ? Answer{} : answers_.front();
}

// Only stores the call, with copies of host and callback because the references may be gone by
// Release. A second call before that replaces the first.
void GatedConnection::ConnectWithTimeout(const std::string& host, unsigned short port,
                                         const nt::ConnectCallback& callback, unsigned int timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto real = this->real();
  held_ = [real, host, port, callback, timeout] { real->ConnectWithTimeout(host, port, callback, timeout); };
}

void GatedConnection::Release() {
  std::function<void()> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap empties the gate, so a second Release does nothing, and the connect runs outside
    // the lock, where it may come back to this gate without deadlock.
    held.swap(held_);
  }
  if (held) held();
}

bool GatedConnection::Held() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(held_);
}

// The transport is closed and dropped before the external pipeline stops, since it was built on
// that pipeline.
void ClientTransportFixture::TearDown() {
  if (HasFailure()) fprintf(stderr, "%s", log.Dump().c_str());
  if (transport) transport->Close();
  transport.reset();
  if (external) external->Stop();
  external.reset();
  pipeline.reset();
}

std::shared_ptr<ClientTransportImpl> ClientTransportFixture::Make(
    const ClientTransportImpl::Settings& settings, std::shared_ptr<nt::NorvTransport::Pipeline> externalPipeline) {
  external = externalPipeline;
  transport = std::make_shared<ClientTransportImpl>(externalPipeline, settings);
  // Asked of the transport, so that the barriers below post to the pipeline it really uses,
  // whether or not one was passed in.
  pipeline = transport->GetPipeline();
  return transport;
}

RequestPtr ClientTransportFixture::Request(const std::string& serverHost, std::uint16_t serverPort,
                                           Answers& answers, std::uint32_t mask) {
  auto request = std::make_shared<nt::client::ClientTransport::CreateConnectionData>();
  request->serverConfig =
      nt::TransportServerConfig(serverHost, serverPort, "127.0.0.1", 1, "", 0, "", "", mask, 3000, 3000);
  request->host = "10.0.0.5";
  request->port = 5060;
  request->protocol = nt::TRANSPORT_TCP;
  request->qos = nt::QOS_SIGNALING;
  request->callback = answers.Callback();
  return request;
}

RequestPtr ClientTransportFixture::Direct(const std::string& host, std::uint16_t port, Answers& answers,
                                          std::uint32_t mask) {
  // Names under .invalid never resolve, so a direct request that went to the server by mistake
  // could not connect.
  auto request = Request("unused.invalid", 1, answers, mask);
  request->host = host;
  request->port = port;
  request->direct = true;
  return request;
}

// Must not be called on the pipeline's own thread, which would wait for itself until the limit.
// The promise is shared because the task may still run after a timed-out wait has returned.
void ClientTransportFixture::OnPipeline(const std::function<void()>& f) {
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  pipeline->Post([f, done] {
    f();
    done->set_value();
  });
  ASSERT_EQ(result.wait_for(testsupport::kHangLimit), std::future_status::ready);
}

// Each round is posted only after the one before has run, so a further round can also cover work
// that earlier tasks posted.
void ClientTransportFixture::Flush(int rounds) {
  for (int i = 0; i < rounds; ++i) OnPipeline([] {});
}

std::thread::id ClientTransportFixture::WorkerId() {
  std::thread::id id;
  OnPipeline([&] { id = std::this_thread::get_id(); });
  return id;
}

// The predicate runs on the calling thread, not on the pipeline. It is checked up to 201 times,
// the last time after the final flush.
bool ClientTransportFixture::FlushUntil(const std::function<bool()>& pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    Flush(1);
    std::this_thread::yield();
  }
  return pred();
}

void ClientTransportFixture::GateServerConnections(ClientTransportImpl::Settings& settings) {
  settings.adjustFactories = [this](DestinationMuxImpl::Factories& factories) {
    factories.server = [this](DestinationMuxImpl::Connections, const nt::TransportServerConfig&,
                              const std::shared_ptr<boost::asio::io_context>& io) {
      auto real = std::make_shared<nt::impl::TcpConnectionImpl>(io, "TCP");
      auto gate = std::make_shared<GatedConnection>(real);
      {
        std::lock_guard<std::mutex> lock(gatesMutex_);
        gates_.push_back(gate);
        gatesChanged_.notify_all();
      }
      DestinationMuxImpl::ServerConnection connection;
      // Data uses the real connection directly and only the connect passes the gate, so a release
      // opens the very stream handed out here.
      connection.stream = real;
      connection.connector = gate;
      return connection;
    };
  };
}

// Null until that gate exists; WaitGates(1) comes before Gate(0).
std::shared_ptr<GatedConnection> ClientTransportFixture::Gate(std::size_t index) {
  std::lock_guard<std::mutex> lock(gatesMutex_);
  return index < gates_.size() ? gates_[index] : nullptr;
}

bool ClientTransportFixture::WaitGates(std::size_t count) {
  std::unique_lock<std::mutex> lock(gatesMutex_);
  return gatesChanged_.wait_for(lock, testsupport::kHangLimit, [&] { return gates_.size() >= count; });
}

}  // namespace transporttest
