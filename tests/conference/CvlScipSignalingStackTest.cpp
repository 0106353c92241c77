// The SCIP signalling stack on 127.0.0.1 over the kit's TCP transport: its
// listeners (and the CMCP tunnel on the first), a port already taken, and
// the remotes that SCIP URIs resolve to.

#include "conference/CvlScipSignalingStack.h"

#include <gtest/gtest.h>

#include <string>

#include "conference/CvlRemoteEntity.h"
#include "platform/kit/CvlSocketTimerLoop.h"
#include "platform/kit/CvlTcpTransport.h"
#include "platform/kit/CvlTransport.h"
#include "platform/kit/CvlTransportAddress.h"
#include "platform/kit/CvlTransportManager.h"
#include "support/LogCapture.h"

namespace {

uint16_t PortOf(CvlSocket* socket) {
  CvlTransportAddress address;
  if (!socket->ops->localAddress(socket, &address)) return 0;
  const uint16_t port = CvlTransportAddressPort(&address);
  CvlTransportAddressDestruct(&address);
  return port;
}

class CvlScipSignalingStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CvlScipSignalingStackInitialize());
    ASSERT_NE(CvlSocketTimerLoopConstruct(&loop_, "Sockets/Timers", 0, nullptr), nullptr);
    tcp_ = CvlTcpTransportCreate(&loop_, nullptr);
    ASSERT_TRUE(CvlTransportManagerRegisterTransport(CvlTransportManagerGetDefault(), tcp_));
    ASSERT_NE(CvlScipSignalingStackConstruct(&stack_, &loop_, nullptr), nullptr);
  }
  void TearDown() override {
    CvlScipSignalingStackDestruct(&stack_);
    CvlSocketTimerLoopDestruct(&loop_);
    CvlTransportManagerUnregisterTransport(CvlTransportManagerGetDefault(), tcp_);
    CvlTcpTransportDestroy(tcp_);
    CvlScipSignalingStackUninitialize();
  }

  // Listens on 127.0.0.1:port for "scip:127.0.0.1:<port>;transport=TCP".
  bool Listen(CvlScipSignalingStack* stack, uint16_t port) {
    CvlUri uri;
    CvlUriConstructScip(&uri, nullptr, "127.0.0.1", port, "TCP", nullptr);
    CvlTransportAddress local;
    CvlTransportAddressConstructFromText(&local, tcp_, ("127.0.0.1:" + std::to_string(port)).c_str(), nullptr);
    const bool ok = CvlScipSignalingStackAddListener(stack, &uri, &local);
    CvlTransportAddressDestruct(&local);
    CvlUriDestruct(&uri);
    return ok;
  }
  uint16_t FirstPort() {
    CvlStackEngine* engine = CVL_LIST_ENTRY(CvlListFront(&stack_.protocolStack.engines), CvlStackEngine, node);
    return PortOf(engine->socket);
  }

  CvlSocketTimerLoop loop_;
  CvlTransport* tcp_ = nullptr;
  CvlScipSignalingStack stack_;
};

TEST_F(CvlScipSignalingStackTest, TheFirstListenerIsTheTunnelAndATakenPortIsRefused) {
  testsupport::LogCapture log;
  ASSERT_TRUE(Listen(&stack_, 0));
  const uint16_t port = FirstPort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(Listen(&stack_, 0));
  EXPECT_TRUE(log.handler().Contains("CvlScipSignaling: Added listener: scip:127.0.0.1;transport=TCP", norv::log::INFO))
      << log.handler().Dump();
  EXPECT_EQ(CvlCmcpSignalingStackTunnels(&stack_.cmcp), std::vector<std::string>{"scip:127.0.0.1;transport=TCP"});
  EXPECT_EQ(CvlVector_CvlUriSize(&stack_.listenerUris), 2u);

  CvlScipSignalingStack other;
  ASSERT_NE(CvlScipSignalingStackConstruct(&other, &loop_, nullptr), nullptr);
  EXPECT_FALSE(Listen(&other, port));
  EXPECT_TRUE(log.handler().Contains("CvlScipSignaling: Could not bind to SCIP signaling address 127.0.0.1:" +
                                         std::to_string(port) + ". (Port in use?)",
                                     norv::log::ERROR))
      << log.handler().Dump();
  EXPECT_TRUE(CvlCmcpSignalingStackTunnels(&other.cmcp).empty());
  CvlScipSignalingStackDestruct(&other);

  ASSERT_TRUE(CvlScipSignalingStackStart(&stack_));
  EXPECT_TRUE(CvlCmcpSignalingStackIsStarted(&stack_.cmcp));
  EXPECT_FALSE(CvlScipSignalingStackStart(&stack_));
  EXPECT_FALSE(Listen(&stack_, 0)) << "no listener while started";
  CvlScipSignalingStackStop(&stack_);
  EXPECT_FALSE(CvlCmcpSignalingStackIsStarted(&stack_.cmcp));
}

TEST_F(CvlScipSignalingStackTest, OnlySipUrisWithAKnownTransportResolveAndTheUserPartIsNoPartOfTheKey) {
  ASSERT_TRUE(Listen(&stack_, 0));
  ASSERT_TRUE(CvlScipSignalingStackStart(&stack_));
  const struct {
    const char* uri;
    const char* logged;
  } refused[] = {
      {"sip:bob@127.0.0.1:5060;transport=TCP", "CvlScipSignaling: Invalid URI. Not SCIP"},
      {"scip:bob@127.0.0.1:5060", "CvlScipSignaling: URI does not specify a transport"},
      {"scip:bob@127.0.0.1:5060;transport=SCTP", "CvlScipSignaling: No transport registered for SCTP"},
      {"scip:bob@127.0.0.1:5060;transport=tcp", "CvlScipSignaling: No transport registered for tcp"},
  };
  for (const auto& r : refused) {
    testsupport::LogCapture log;
    CvlUri uri;
    ASSERT_TRUE(CvlUriParse(r.uri, &uri, nullptr)) << r.uri;
    EXPECT_EQ(CvlScipSignalingStackGetRemoteByUri(&stack_, &uri), nullptr) << r.uri;
    EXPECT_TRUE(log.handler().Contains(r.logged, norv::log::ERROR)) << log.handler().Dump();
    CvlUriDestruct(&uri);
  }
  EXPECT_EQ(CvlHashMapSize(&stack_.protocolStack.remotes), 0u);

  CvlUri bob, carol;
  ASSERT_TRUE(CvlUriParse("scip:bob@127.0.0.1:5060;transport=TCP", &bob, nullptr));
  ASSERT_TRUE(CvlUriParse("scip:carol@127.0.0.1:5060;transport=TCP", &carol, nullptr));
  CvlRemoteEntity* first = CvlScipSignalingStackGetRemoteByUri(&stack_, &bob);
  CvlRemoteEntity* second = CvlScipSignalingStackGetRemoteByUri(&stack_, &carol);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(CvlStringCStr(&first->uri), "scip:127.0.0.1:5060;transport=TCP");
  CvlRemoteEntityRemoveReference(first);
  CvlRemoteEntityRemoveReference(second);
  CvlUriDestruct(&bob);
  CvlUriDestruct(&carol);
  CvlScipSignalingStackStop(&stack_);
}

}  // namespace
