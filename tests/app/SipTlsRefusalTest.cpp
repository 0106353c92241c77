// A SIP server over TLS whose certificate does not verify: the user's call
// fails as soon as the client refuses the certificate, and the log names the
// server; it does not wait out the SIP request's half-minute time-out.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CallingClient.h"
#include "ProcessHarness.h"
#include "app/RunNorvShare.h"
#include "controller/UiTestSupport.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"
#include "support/LoopbackPort.h"
#include "support/SippPeer.h"
#include "support/TestCa.h"

namespace {

using testsupport::kHangLimit;

std::string Command(const std::string& id, const std::string& param = std::string()) {
  return "<norv><req><type>COMMAND</type><id>" + id + "</id><param>" + param + "</param></req></norv>";
}

class SipTlsRefusalTest : public testing::Test, protected apptest::CallingClient {
 protected:
  void SetUp() override { PrepareClient(); }
};

TEST_F(SipTlsRefusalTest, ACallToAServerWhoseCertificateDoesNotVerifyFailsAtOnceNamingIt) {
  // An authority the client does not trust; sipp behind socat's TLS would
  // answer a call that got through.
  testsupport::TestCa untrusted;
  testsupport::TestCa::LeafOptions byAddress;
  byAddress.commonName = "127.0.0.1";
  byAddress.dnsNames = {"127.0.0.1"};
  const auto leaf = untrusted.Issue("sip-server", byAddress);
  testsupport::SippPeer sipp(std::string(NORV_SIPP_SCENARIOS) + "/answer.xml", true);
  ASSERT_TRUE(sipp.ready());
  const int tlsPort = testsupport::FreeLoopbackPort();
  ASSERT_NE(0, tlsPort);
  testsupport::ChildProcess socat({"socat", "-d", "-d",
                                   "OPENSSL-LISTEN:" + std::to_string(tlsPort) +
                                       ",bind=127.0.0.1,reuseaddr,verify=0,cert=" + leaf.certPath +
                                       ",key=" + leaf.keyPath,
                                   "TCP:127.0.0.1:" + std::to_string(sipp.port())});
  ASSERT_TRUE(socat.ok());
  ASSERT_TRUE(socat.ReadUntil("listening on", kHangLimit)) << socat.output();

  ASSERT_TRUE(folders_.WriteIni(
      "[Tracking]\nlevel=5\n[Audio]\nStunServers=\nSipLocalIpAddr=127.0.0.1\nRtpLocalIpAddr=127.0.0.1\n"
      "Codecs=PCMU/8000\n"));
  std::map<std::string, std::string> env = folders_.Environment();
  env["DISPLAY"] = xvfb_.display();
  apptest::Program client(std::vector<std::string>{client_, "-tray"}, env, dir_.File("client.txt"));
  ASSERT_TRUE(client.ok());
  const int port = folders_.UiPort(client.pid());
  ASSERT_NE(port, 0) << testsupport::ReadFile(dir_.File("client.txt"));
  ASSERT_TRUE(folders_.WaitForLog(client.pid(), "is entering operational state")) << folders_.LogOf(client.pid());
  uitest::UiClient ui(port);
  const std::string target = "sips:room@127.0.0.1:" + std::to_string(tlsPort);
  ui.Send(Command("START_VOIP_CALL", "<uri>" + sipp.Target() + "</uri><tls_uri>" + target +
                                         "</tls_uri><auth_token>k3y</auth_token><name>Ann</name>"));
  ASSERT_NE(ui.ReadUntilContains("<id>VOIP_CALL_STARTED</id>", kHangLimit), "") << folders_.LogOf(client.pid());

  // The stack's own 503 for the failed connection, not the 408 of a request
  // that waited out its time-out.
  const std::string stopped = ui.ReadUntilContains("<id>VOIP_CALL_STOPPED</id>", kHangLimit);
  const std::string log = folders_.LogOf(client.pid());
  ASSERT_NE(stopped, "") << log;
  EXPECT_NE(stopped.find("<code>503</code>"), std::string::npos) << stopped << log;
  EXPECT_NE(log.find("WARN: norv::impl::SipImpl::SipSessionImpl::OnNuaRInvite: The call to " + target +
                     " got 503 before any answer"),
            std::string::npos)
      << log;

  ui.Send(Command("END"));
  EXPECT_EQ(client.Wait(kHangLimit), std::optional<int>(kExitNormal)) << folders_.LogOf(client.pid());
}

}  // namespace
