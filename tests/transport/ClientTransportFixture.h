#pragma once
// A client transport of its own for each test, with the answers its
// requesters get, and a server connection whose connect the test releases.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/ClientTransportImpl.h"
#include "transport/ConnectionDoubles.h"
#include "transport/CreateConnectionData.h"
#include "transport/DestinationDirectImpl.h"
#include "transport/LogCapture.h"
#include "transport/Pipeline.h"

namespace transporttest {

namespace nt = norv::transport;
using nt::client::impl::ClientTransportImpl;
using nt::client::impl::DestinationMuxImpl;
using RequestPtr = ClientTransportImpl::RequestPtr;

// What one requester was told, in order.
class Answers {
 public:
  struct Answer {
    std::shared_ptr<nt::NorvTransport::Connection> connection;
    std::string reason;
    std::thread::id thread;
  };
  // also runs first, on the same thread; waiters see the answer after it.
  nt::OpenCallback Callback(std::function<void(const Answer&)> also = {});
  // Waits for n answers; false on time-out.
  bool Wait(std::size_t n = 1);
  std::vector<Answer> All();
  Answer First();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

// A plain TCP server connection whose connect starts only when the test
// releases it.
class GatedConnection : public ForwardingConnection {
 public:
  explicit GatedConnection(Real real) : ForwardingConnection(std::move(real)) {}
  void ConnectWithTimeout(const std::string& host, unsigned short port, const nt::ConnectCallback& callback,
                          unsigned int timeout) override;
  // On the pipeline: starts the held connect.
  void Release();
  bool Held();

 private:
  std::mutex mutex_;
  std::function<void()> held_;
};

class ClientTransportFixture : public ::testing::Test {
 protected:
  void TearDown() override;

  // With external, the transport uses that pipeline, which TearDown stops.
  std::shared_ptr<ClientTransportImpl> Make(const ClientTransportImpl::Settings& settings,
                                            std::shared_ptr<nt::NorvTransport::Pipeline> external = nullptr);
  std::shared_ptr<ClientTransportImpl> Make() { return Make(ClientTransportImpl::Settings()); }

  // A request for a TCP channel to 10.0.0.5:5060 through the transport
  // server at serverHost:serverPort, trying only the kinds in mask.
  static RequestPtr Request(const std::string& serverHost, std::uint16_t serverPort, Answers& answers,
                            std::uint32_t mask = 1u << DestinationMuxImpl::C_DIRECT);
  // A direct request to host:port.
  static RequestPtr Direct(const std::string& host, std::uint16_t port, Answers& answers,
                           std::uint32_t mask = 1u << DestinationMuxImpl::C_DIRECT);

  // Runs f on the transport's pipeline and waits for it.
  void OnPipeline(const std::function<void()>& f);
  // Until everything posted so far, and what that posts, has run.
  void Flush(int rounds = 3);
  std::thread::id WorkerId();
  // Flushes until pred holds; false when it never does.
  bool FlushUntil(const std::function<bool()>& pred);

  // Makes every server connection a GatedConnection; the made ones are kept.
  void GateServerConnections(ClientTransportImpl::Settings& settings);
  std::shared_ptr<GatedConnection> Gate(std::size_t index);
  bool WaitGates(std::size_t count);

  LogCapture log;
  std::shared_ptr<ClientTransportImpl> transport;
  std::shared_ptr<nt::NorvTransport::Pipeline> pipeline;
  std::shared_ptr<nt::NorvTransport::Pipeline> external;

 private:
  std::mutex gatesMutex_;
  std::condition_variable gatesChanged_;
  std::vector<std::shared_ptr<GatedConnection>> gates_;
};

}  // namespace transporttest
