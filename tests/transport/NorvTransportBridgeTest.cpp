// The bridge for C callers: how its records become the transport's, what it
// answers for missing transports, null pointers and zero ids, and that no
// exception gets out.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "log/LogLevel.h"
#include "transport/LogCapture.h"
#include "transport/NorvTransportBridge.h"
#include "transport/NorvTransportBridgeImpl.h"
#include "transport/StubClientTransport.h"
#include "transport/ProbeParameters.h"

namespace {

using namespace norv::transport;
using norv::transport::client::ClientTransport;
using transporttest::LogCapture;

// A fully filled record whose values differ from field to field where it matters, so a mix-up in
// the conversion shows. Tests that need another value change a copy of it.
NorvTransportPipeDefinition Record() {
  NorvTransportPipeDefinition record{};
  // The values go in by position: server host and port, TLS host and port, proxy host and port,
  // user, password, allowed kinds, proxy TLS flag. Reordering the struct's fields would shift them
  // without a compile error wherever the types still fit.
  record.server_config = {"mux.example.test", 0, "tls.example.test", 0, "proxy.example.test", 3128,
                          "user", "secret", 0x5, 1};
  record.host = "sip.example.test";
  record.port = 5061;
  record.protocol = 1;
  record.qos = 0;
  return record;
}

// Answers what the test sets, or throws it.
class ScriptedTransport : public transporttest::StubClientTransport {
 public:
  // Writes two C strings into one buffer, the address at offset 0 and the port as text at offset
  // 64. With "40000" and its terminator the buffer needs at least 70 bytes.
  bool GetLocalhostProxyAddress(char* out) override {
    if (!failure.empty()) throw std::runtime_error(failure);
    std::strcpy(out, "127.0.0.1");
    std::strcpy(out + 64, "40000");
    return true;
  }
  // The throw comes before the recording, so a failed call leaves no entry in defined. A call that
  // answers an all-zero id is still recorded.
  PipeId DefineLocalhostPipe(const LocalhostPipeDefinition& definition) override {
    if (!failure.empty()) throw std::runtime_error(failure);
    defined.push_back(definition);
    return id;
  }
  // Empty means that both calls succeed.
  std::string failure;
  PipeId id{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  std::vector<LocalhostPipeDefinition> defined;
};

// A getter that lends a transport the test owns.
bridge::TransportGetter Lend(ClientTransport& transport) {
  // The deleter does nothing because the transport lives on the test's stack. It is captured by
  // reference, so it must outlive the getter and every pointer the getter hands out.
  return [&transport] { return std::shared_ptr<ClientTransport>(&transport, [](ClientTransport*) {}); };
}

TEST(NorvTransportBridgeTest, RecordBecomesADefinitionWithPortsAsGiven) {
  const LocalhostPipeDefinition definition = bridge::ToPipeDefinition(Record());
  const TransportServerConfig& config = definition.serverConfig;
  EXPECT_EQ(config.serverHost, "mux.example.test");
  // A port of 0 stays 0 here and is not replaced by a default.
  EXPECT_EQ(config.serverPort, 0);
  EXPECT_EQ(config.tlsHost, "tls.example.test");
  EXPECT_EQ(config.tlsPort, 0);
  EXPECT_EQ(config.proxyHost, "proxy.example.test");
  EXPECT_EQ(config.proxyPort, 3128);
  EXPECT_EQ(config.proxyUser, "user");
  EXPECT_EQ(config.proxyPassword, "secret");
  EXPECT_TRUE(config.proxyTls);
  EXPECT_EQ(config.allowedKinds, 0x5u);
  // Record() gives no value for either timeout, so 5000 and 10000 are defaults.
  EXPECT_EQ(config.directConnectTimeout, 5000u);
  EXPECT_EQ(config.proxyConnectTimeout, 10000u);
  EXPECT_EQ(definition.host, "sip.example.test");
  EXPECT_EQ(definition.port, 5061);
  EXPECT_EQ(definition.protocol, TRANSPORT_TCP);
  EXPECT_EQ(definition.qos, QOS_SIGNALING);
}

TEST(NorvTransportBridgeTest, QosAndProtocolValuesMapAsDefined) {
  struct Row {
    std::int32_t value;
    QosClass qos;
  };
  // Values outside 0 to 4, negative ones included, fall back to QOS_NORMAL, the same class as 3.
  const Row rows[] = {{0, QOS_SIGNALING}, {1, QOS_VOIP_RTP}, {2, QOS_VIDEO_RTP}, {3, QOS_NORMAL},
                      {4, QOS_BULK},      {5, QOS_NORMAL},   {7, QOS_NORMAL},   {-1, QOS_NORMAL}};
  for (const Row& row : rows) {
    NorvTransportPipeDefinition record = Record();
    record.qos = row.value;
    EXPECT_EQ(bridge::ToPipeDefinition(record).qos, row.qos) << row.value;
  }
  // Only 0 selects UDP. Any other flag tried here, even -3, gives TCP.
  const std::pair<std::int32_t, TransportType> protocols[] = {
      {0, TRANSPORT_UDP}, {1, TRANSPORT_TCP}, {5, TRANSPORT_TCP}, {-3, TRANSPORT_TCP}};
  for (const auto& [flag, type] : protocols) {
    NorvTransportPipeDefinition record = Record();
    record.protocol = flag;
    EXPECT_EQ(bridge::ToPipeDefinition(record).protocol, type) << flag;
  }
}

TEST(NorvTransportBridgeTest, NullTextsAreEmpty) {
  // Value initialisation leaves each text pointer null and each number 0, which is why the
  // protocol below comes out as UDP.
  NorvTransportPipeDefinition record{};
  const LocalhostPipeDefinition definition = bridge::ToPipeDefinition(record);
  EXPECT_EQ(definition.host, "");
  EXPECT_EQ(definition.serverConfig.serverHost, "");
  EXPECT_EQ(definition.serverConfig.proxyPassword, "");
  EXPECT_EQ(definition.protocol, TRANSPORT_UDP);
}

TEST(NorvTransportBridgeTest, DefineCopiesTheIdAndAnswersOne) {
  ScriptedTransport transport;
  const NorvTransportPipeDefinition record = Record();
  unsigned char id[16] = {};
  EXPECT_EQ(bridge::DefineLocalhostPipe(Lend(transport), id, &record), 1);
  EXPECT_EQ(0, std::memcmp(id, transport.id.data(), 16));
  ASSERT_EQ(transport.defined.size(), 1u);
  EXPECT_EQ(transport.defined[0].port, 5061);
}

TEST(NorvTransportBridgeTest, RefusalsAnswerZeroAndWriteNothing) {
  ScriptedTransport transport;
  const NorvTransportPipeDefinition record = Record();
  unsigned char id[16];
  // The fill is not zero, so that copying out an all-zero id would be noticed too.
  std::memset(id, 0xee, sizeof id);
  const auto untouched = [&] {
    for (unsigned char b : id)
      if (b != 0xee) return false;
    return true;
  };

  // The transport is reached and answers, but an all-zero id counts as a refusal: the result is 0
  // and the caller's bytes stay as they were.
  transport.id = {};
  EXPECT_EQ(bridge::DefineLocalhostPipe(Lend(transport), id, &record), 0);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(bridge::DefineLocalhostPipe([] { return std::shared_ptr<ClientTransport>(); }, id, &record), 0);
  EXPECT_EQ(bridge::DefineLocalhostPipe(Lend(transport), nullptr, &record), 0);
  EXPECT_EQ(bridge::DefineLocalhostPipe(Lend(transport), id, nullptr), 0);
  EXPECT_TRUE(untouched());

  char address[128];
  EXPECT_EQ(bridge::GetLocalhostProxyAddress([] { return std::shared_ptr<ClientTransport>(); }, address), 0);
  EXPECT_EQ(bridge::GetLocalhostProxyAddress(Lend(transport), nullptr), 0);
  // The same transport still answers for the address, as its zero id matters only to pipe
  // definitions.
  EXPECT_EQ(bridge::GetLocalhostProxyAddress(Lend(transport), address), 1);
  EXPECT_STREQ(address, "127.0.0.1");
  EXPECT_STREQ(address + 64, "40000");
}

TEST(NorvTransportBridgeTest, ExceptionsAnswerZeroWithAnErrorLine) {
  LogCapture log;
  ScriptedTransport transport;
  transport.failure = "cannot listen";
  const NorvTransportPipeDefinition record = Record();
  unsigned char id[16];
  char address[128];
  EXPECT_EQ(bridge::GetLocalhostProxyAddress(Lend(transport), address), 0);
  EXPECT_EQ(bridge::DefineLocalhostPipe(Lend(transport), id, &record), 0);
  // Here the getter itself throws, and something that is not a std::exception. The bridge must
  // therefore call the getter inside its guard and catch everything, which gives the "unknown
  // exception" line checked last.
  EXPECT_EQ(bridge::DefineLocalhostPipe([]() -> std::shared_ptr<ClientTransport> { throw 42; }, id, &record), 0);

  EXPECT_EQ(log.LevelOf("NorvTransportGetLocalhostProxyAddress: Unexpected exception: cannot listen"),
            norv::log::ERROR)
      << log.Dump();
  EXPECT_EQ(log.LevelOf("NorvTransportDefineLocalhostPipe: Unexpected exception: cannot listen"), norv::log::ERROR);
  EXPECT_TRUE(log.Contains("NorvTransportDefineLocalhostPipe: Unexpected unknown exception"));
}

}  // namespace
