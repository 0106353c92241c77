/*
 * Checks three small value types of the transport layer without opening a connection: how server
 * settings treat zero ports, what a new connection request defaults to, and how a QoS class
 * prints. The tests share no state. The last one captures the log, because printing an unknown
 * class also writes an error there.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "transport/CreateConnectionData.h"
#include "transport/LogCapture.h"
#include "transport/QosClass.h"
#include "transport/TransportServerConfig.h"

namespace {

using namespace norv::transport;

TEST(TransportServerConfigTest, ZeroServerPortsMean443AndAZeroProxyPortStays) {
  const TransportServerConfig zero("s", 0, "t", 0, "p", 0, "u", "pw", 0xF, 1, 2);
  EXPECT_EQ(zero.serverPort, 443);
  EXPECT_EQ(zero.tlsPort, 443);
  EXPECT_EQ(zero.proxyPort, 0);
  // The host "p" is set, yet a zero port alone is enough to mean that there is no proxy. Replacing
  // it with a default would turn one on.
  EXPECT_FALSE(zero.HasProxy());

  const TransportServerConfig given("s", 80, "t", 8443, "p", 3128, "u", "pw", 0xF, 1, 2);
  EXPECT_EQ(given.serverPort, 80);
  EXPECT_EQ(given.tlsPort, 8443);
  EXPECT_EQ(given.proxyPort, 3128);
  EXPECT_TRUE(given.HasProxy());
  EXPECT_EQ(given.allowedKinds, 0xFu);
  EXPECT_EQ(given.directConnectTimeout, 1u);
  EXPECT_EQ(given.proxyConnectTimeout, 2u);
}

TEST(CreateConnectionDataTest, Defaults) {
  const client::ClientTransport::CreateConnectionData request;
  EXPECT_EQ(request.qos, QOS_NORMAL);
  EXPECT_FALSE(request.completed);
  EXPECT_FALSE(request.direct);
  EXPECT_TRUE(request.metadata.empty());
  EXPECT_EQ(request.serverConfig.serverPort, 443);
  EXPECT_EQ(request.serverConfig.tlsPort, 443);
  EXPECT_EQ(request.serverConfig.proxyPort, 0);
  EXPECT_EQ(request.serverConfig.allowedKinds, 0xFFFFu);
  EXPECT_EQ(request.serverConfig.directConnectTimeout, 5000u);
  EXPECT_EQ(request.serverConfig.proxyConnectTimeout, 10000u);
}

TEST(QosClassTest, TextForms) {
  transporttest::LogCapture log;
  const std::pair<int, const char*> rows[] = {
      {0, "QOS_SIGNALING"}, {1, "QOS_VOIP_RTP"}, {2, "QOS_VIDEO_RTP"},
      {3, "QOS_NORMAL"},    {4, "QOS_BULK"},     {5, "*** INVALID QOS CLASS ***"},
  };
  for (const auto& [value, text] : rows) {
    std::ostringstream out;
    out << static_cast<QosClass>(value);
    EXPECT_EQ(out.str(), text);
  }
  const auto records = log.Records();
  int invalid = 0;
  for (const auto& record : records) {
    if (record.text == "operator <<: Invalid QOS class 5") {
      ++invalid;
      EXPECT_EQ(record.level, norv::log::ERROR);
    }
  }
  // Exactly one: the five known classes must print without the error, and the value 5 must log it
  // once.
  EXPECT_EQ(invalid, 1);
}

}  // namespace
