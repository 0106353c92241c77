/*
 * Checks how socket and transport addresses convert to and from text, and how a transport manager
 * finds transports by name. Transports are created on a socket and timer loop, and addresses are
 * built against a transport, so teardown runs in the opposite order: addresses or manager first,
 * then transports, then the loop. The manager only refers to its transports, and the test that
 * created them destroys them.
 */
#include "platform/kit/CvlTransportAddress.h"

#include <gtest/gtest.h>

#include <string>

#include "log/LogLevel.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTcpTransport.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportManager.h"
#include "platform/kit/CvlUdpTransport.h"
#include "support/LogCapture.h"
#include "support/PrivateResolver.h"

namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The zeroed buffer
// gives an empty string if the conversion fails without writing.
std::string Text(const CvlTransportAddress& a) {
  char text[80] = {};
  EXPECT_TRUE(CvlTransportAddressToText(&a, text, sizeof text));
  return text;
}

TEST(CvlTransportAddressTest, SocketAddressTextRoundTrips) {
  // Ports 0 and 65535 are the two ends of the accepted range, and IPv6 needs its brackets to set
  // the port apart.
  for (const char* text : {"192.0.2.1:5000", "[2001:db8::1]:5000", "127.0.0.1:0", "[::1]:65535"}) {
    sockaddr_storage address{};
    ASSERT_TRUE(CvlSocketAddressFromText(text, &address)) << text;
    char back[80];
    ASSERT_TRUE(CvlSocketAddressToText(reinterpret_cast<sockaddr*>(&address), back, sizeof back));
    EXPECT_STREQ(back, text);
  }
  // A numeric address and a port are both required. Names such as host are refused at this level,
  // unlike in CvlTransportAddressConstructFromText.
  for (const char* bad : {"192.0.2.1", "192.0.2.1:", "192.0.2.1:65536", "2001:db8::1:5000", "[2001:db8::1]5000",
                          "host:5000", "192.0.2.256:1", ":5000", ""}) {
    sockaddr_storage address{};
    EXPECT_FALSE(CvlSocketAddressFromText(bad, &address)) << bad;
  }
  sockaddr_storage address{};
  ASSERT_TRUE(CvlSocketAddressFromText("[2001:db8::1]:5000", &address));
  // The text takes 18 characters plus the terminator, so 10 bytes must give false, not a shortened
  // address.
  char small[10];
  EXPECT_FALSE(CvlSocketAddressToText(reinterpret_cast<sockaddr*>(&address), small, sizeof small));
}

TEST(CvlTransportAddressTest, FromTextResolvesNamesAndKeepsTheTransport) {
  CvlSocketTimerLoop loop;
  ASSERT_NE(CvlSocketTimerLoopConstruct(&loop, "Sockets/Timers", 0, nullptr), nullptr);
  CvlTransport* tcp = CvlTcpTransportCreate(&loop, nullptr);
  CvlTransportAddress a, b;
  ASSERT_TRUE(CvlTransportAddressConstructFromText(&a, tcp, "localhost:5061", nullptr));
  EXPECT_EQ(a.transport, tcp);
  EXPECT_EQ(CvlTransportAddressPort(&a), 5061);
  EXPECT_EQ(Text(a), "127.0.0.1:5061");
  // The copy starts out equal, so the candidate type set next is the sole difference and shows
  // that equality takes it into account.
  ASSERT_NE(CvlTransportAddressConstructCopy(&b, &a), nullptr);
  EXPECT_TRUE(CvlTransportAddressEqual(&a, &b));
  b.candidateType = CVL_CANDIDATE_SRFLX;
  EXPECT_FALSE(CvlTransportAddressEqual(&a, &b));
  EXPECT_STREQ(CvlCandidateTypeName(b.candidateType), "srflx");
  CvlTransportAddressDestruct(&b);
  CvlTransportAddressDestruct(&a);
  {
    // Answered NXDOMAIN here: the machine's DNS may be slow or gone.
    testsupport::PrivateResolver dns;
    EXPECT_FALSE(CvlTransportAddressConstructFromText(&a, tcp, "no.such.host.invalid:5061", nullptr));
  }
  // A failed construction still leaves an address that can be queried and must be destroyed before
  // the variable is used again.
  EXPECT_FALSE(CvlTransportAddressHasIp(&a));
  CvlTransportAddressDestruct(&a);
  // The name resolves but there is no port, and a port has no default here.
  EXPECT_FALSE(CvlTransportAddressConstructFromText(&a, tcp, "localhost", nullptr));
  CvlTransportAddressDestruct(&a);
  CvlTcpTransportDestroy(tcp);
  CvlSocketTimerLoopDestruct(&loop);
}

TEST(CvlTransportManagerTest, FindsTransportsByTheirExactName) {
  testsupport::LogCapture log;
  CvlSocketTimerLoop loop;
  ASSERT_NE(CvlSocketTimerLoopConstruct(&loop, "Sockets/Timers", 0, nullptr), nullptr);
  CvlTransport* tcp = CvlTcpTransportCreate(&loop, nullptr);
  CvlTransport* udp = CvlUdpTransportCreate(&loop, nullptr);
  CvlTransportManager manager;
  ASSERT_NE(CvlTransportManagerConstruct(&manager), nullptr);
  ASSERT_TRUE(CvlTransportManagerRegisterTransport(&manager, tcp));
  ASSERT_TRUE(CvlTransportManagerRegisterTransport(&manager, udp));
  EXPECT_FALSE(CvlTransportManagerRegisterTransport(&manager, tcp));  // the name is taken
  EXPECT_EQ(CvlTransportManagerFind(&manager, "UDP"), udp);
  EXPECT_EQ(CvlTransportManagerFind(&manager, "TCP"), tcp);
  // Drops what was logged so far, so that the count below belongs to the failed lookup alone.
  log.Clear();
  // Case matters: UDP is registered, yet udp is reported as missing.
  EXPECT_EQ(CvlTransportManagerFind(&manager, "udp"), nullptr);
  EXPECT_EQ(log.Count("No transport registered for type udp", norv::log::ERROR), 1);
  // Unregistering removes only the entry. The transport itself lives until it is destroyed below,
  // as does tcp, which is still registered when the manager goes.
  CvlTransportManagerUnregisterTransport(&manager, udp);
  EXPECT_EQ(CvlTransportManagerFind(&manager, "UDP"), nullptr);
  CvlTransportManagerDestruct(&manager);
  EXPECT_NE(CvlTransportManagerGetDefault(), nullptr);
  CvlTcpTransportDestroy(tcp);
  CvlUdpTransportDestroy(udp);
  CvlSocketTimerLoopDestruct(&loop);
}

}  // namespace
