// A local program reaches the fake transport server through the C bridge,
// the localhost proxy and the process-wide client transport, over a TLS
// server connection made with a test authority's certificate; and through
// a client transport of its own over plain TCP, whose server connection
// hands out segments that arrive together from one receive.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "net/TlsContext.h"
#include "support/FakeMuxServer.h"
#include "support/TestCa.h"
#include "support/TlsFront.h"
#include "transport/ClientTransportImpl.h"
#include "transport/GetClientTransport.h"
#include "transport/LocalhostPipeDefinition.h"
#include "transport/LocalClient.h"
#include "transport/LogCapture.h"
#include "transport/NorvTransportBridge.h"

namespace {

using testsupport::FakeMuxServer;
using testsupport::TestCa;
using testsupport::TlsFront;
using transporttest::LocalClient;
using transporttest::LogCapture;

// The process-wide transport verifies with the process-wide context, which
// keeps what it once trusted: one authority per process, so that a second
// one of the same name cannot shadow it.
TestCa& ProcessCa() {
  static TestCa ca;
  static const bool trusted = net::TlsContext::Instance().LoadTrustedCa(ca.caPath().c_str(), nullptr);
  EXPECT_TRUE(trusted);
  return ca;
}

class LocalhostPipeEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestCa::Leaf leaf = ProcessCa().Issue("localhost");
    TlsFront::Options options;
    options.certPath = leaf.certPath;
    options.keyPath = leaf.keyPath;
    front = std::make_unique<TlsFront>(server, options);
    ASSERT_TRUE(front->ok()) << front->error();
    server.SetEcho(true);
  }
  void TearDown() override { norv::transport::ResetClientTransport(); }

  LogCapture log;
  FakeMuxServer server;
  std::unique_ptr<TlsFront> front;
};

TEST_F(LocalhostPipeEndToEndTest, OneMegabyteTravelsThroughAChannelAndBackInOrder) {
  char address[NORV_TRANSPORT_PROXY_ADDRESS_SIZE];
  char again[NORV_TRANSPORT_PROXY_ADDRESS_SIZE];
  ASSERT_EQ(NorvTransportGetLocalhostProxyAddress(address), 1);
  ASSERT_EQ(NorvTransportGetLocalhostProxyAddress(again), 1);
  EXPECT_STREQ(address, "127.0.0.1");
  EXPECT_STREQ(address + NORV_TRANSPORT_PROXY_PORT_OFFSET, again + NORV_TRANSPORT_PROXY_PORT_OFFSET);

  NorvTransportPipeDefinition record{};
  record.server_config.server_host = "127.0.0.1";
  record.server_config.tls_host = "localhost";
  record.server_config.tls_port = front->port();
  record.server_config.allowed_kinds = 1u << 1;  // TLS only
  record.host = "192.0.2.7";
  record.port = 5061;
  record.protocol = 1;
  record.qos = 0;
  unsigned char id[NORV_TRANSPORT_PIPE_ID_SIZE];
  ASSERT_EQ(NorvTransportDefineLocalhostPipe(id, &record), 1);
  EXPECT_EQ(log.Count("Norv Transport Localhost Proxy listens at "), 1);

  LocalClient client(static_cast<std::uint16_t>(std::stoi(address + NORV_TRANSPORT_PROXY_PORT_OFFSET)));
  ASSERT_TRUE(client.connected());
  client.Send(std::string(reinterpret_cast<const char*>(id), sizeof id));

  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919) % 253);
  std::string echoed;
  std::thread reader([&] { echoed = client.Read(payload.size()); });
  client.Send(payload);
  reader.join();
  ASSERT_EQ(echoed.size(), payload.size()) << log.Dump();
  EXPECT_TRUE(echoed == payload);

  // The server saw the bytes in order, as segments of at most 4096 bytes of
  // one data channel, on the connection behind the TLS front.
  std::string arrived;
  std::uint16_t channel = 0;
  for (const auto& segment : server.Segments()) {
    if (segment.channel == 0) continue;
    if (channel == 0) channel = segment.channel;
    EXPECT_EQ(segment.channel, channel);
    EXPECT_EQ(segment.connection, front->connection());
    EXPECT_LE(segment.payload.size(), 4096u);
    arrived += segment.payload;
  }
  EXPECT_TRUE(arrived == payload);
  EXPECT_TRUE(log.Contains("Localhost pipe ") && log.Contains(" to 192.0.2.7:5061 proto 1 QoS QOS_SIGNALING via 127.0.0.1:0"))
      << log.Dump();

  client.Close();
  EXPECT_TRUE(log.WaitFor(" local closed (read)"));
}

class LocalhostPipeOverTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport = std::make_shared<norv::transport::client::impl::ClientTransportImpl>();
    norv::transport::LocalhostPipeDefinition definition;
    definition.serverConfig = norv::transport::TransportServerConfig("127.0.0.1", server.port());
    definition.serverConfig.allowedKinds = 1;  // plain TCP
    definition.host = "192.0.2.7";
    definition.port = 5060;
    const auto id = transport->DefineLocalhostPipe(definition);
    char address[NORV_TRANSPORT_PROXY_ADDRESS_SIZE];
    ASSERT_TRUE(transport->GetLocalhostProxyAddress(address));
    client = std::make_unique<LocalClient>(
        static_cast<std::uint16_t>(std::stoi(address + NORV_TRANSPORT_PROXY_PORT_OFFSET)), receiveBuffer);
    ASSERT_TRUE(client->connected());
    client->Send(std::string(id.begin(), id.end()));
    // The first bytes tell the channel's number.
    client->Send("hello");
    ASSERT_TRUE(server.WaitSegment([&](const FakeMuxServer::Segment& segment) {
      if (segment.channel == 0 || segment.payload != "hello") return false;
      channel = segment.channel;
      connection = segment.connection;
      return true;
    })) << log.Dump();
  }
  void TearDown() override {
    client.reset();
    transport->Close();
  }

  LogCapture log;
  FakeMuxServer server;
  std::shared_ptr<norv::transport::client::impl::ClientTransportImpl> transport;
  std::unique_ptr<LocalClient> client;
  std::uint16_t channel = 0;
  int connection = 0;
  // SO_RCVBUF of the local program's socket; 0 leaves the system's.
  int receiveBuffer = 0;
};

// The local program reads slowly: the pipe's writes to it wait, and the
// channel's segments queue up unread in the transport meanwhile.
class LocalhostPipeSlowReaderTest : public LocalhostPipeOverTcpTest {
 protected:
  LocalhostPipeSlowReaderTest() { receiveBuffer = 4096; }
};

TEST_F(LocalhostPipeOverTcpTest, DataAndTheChannelsCloseInOneBurstReachTheClientWholeBeforeItsEnd) {
  std::string burst;
  std::string expected;
  unsigned seed = 1;
  for (const std::size_t size : {1, 4096, 100, 4096, 7}) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>((i * 131 + seed) % 251);
    ++seed;
    burst += FakeMuxServer::Frame(channel, payload);
    expected += payload;
  }
  burst += FakeMuxServer::Frame(0, FakeMuxServer::CloseNotification(channel, "peer ended"));
  ASSERT_TRUE(server.SendRaw(connection, burst));
  const std::string arrived = client->Read(expected.size());
  ASSERT_EQ(arrived.size(), expected.size()) << log.Dump();
  EXPECT_TRUE(arrived == expected);
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(log.WaitFor(" remote closed (read)")) << log.Dump();
}

// The target sends more than the local socket takes and ends at once: the
// server's close of the channel arrives while most of the data still waits
// in the transport for the pipe's next read. Every byte still reaches the
// program before the end.
TEST_F(LocalhostPipeSlowReaderTest, DataStillUnreadWhenTheServerClosesTheChannelReachesTheClient) {
  std::string burst;
  std::string expected;
  // More than the local socket's buffers can hold (the system's largest
  // send buffer is 4 MiB by default).
  for (int i = 0; i < 2048; ++i) {
    std::string payload(4096, '\0');
    for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>((k * 131 + i) % 251);
    burst += FakeMuxServer::Frame(channel, payload);
    expected += payload;
  }
  burst += FakeMuxServer::Frame(0, FakeMuxServer::CloseNotification(channel, "peer ended"));
  ASSERT_TRUE(server.SendRaw(connection, burst));
  // Read only once the close has been taken in.
  ASSERT_TRUE(log.WaitFor("The server has closed MUX #" + std::to_string(channel))) << log.Dump();
  const std::string arrived = client->Read(expected.size());
  ASSERT_EQ(arrived.size(), expected.size());
  EXPECT_TRUE(arrived == expected);
  EXPECT_TRUE(client->WaitClosed());
  EXPECT_TRUE(log.WaitFor(" remote closed (read)"));
  EXPECT_EQ(log.Count(" failure reading remote data"), 0);
}

}  // namespace
