// Connectors given a remote host name, against a DNS server of the test's
// own: the caller never waits for the resolver, and its answer decides the
// outcome (the address reached, the name verified, a failure reported once).

#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "net/IConnector.h"
#include "net/TlsContext.h"
#include "net_conformance/Conformance.h"
#include "support/ChildProcess.h"
#include "support/DefaultLevelLogFile.h"
#include "support/PrivateResolver.h"
#include "support/TestCa.h"

namespace conformance {
namespace {

using testsupport::ChildProcess;
using testsupport::PrivateResolver;
using testsupport::TestCa;

unsigned short StartTlsServer(ChildProcess& server) {
  if (!server.ok() || !server.ReadUntil("ACCEPT 127.0.0.1:", kWait)) return 0;
  server.ReadUntil("\n", kWait);
  const std::string& out = server.output();
  return static_cast<unsigned short>(std::stoi(out.substr(out.find("ACCEPT 127.0.0.1:") + 17)));
}

// Calls Connect on a thread of its own and tells whether it returned while
// the resolver still held the name; the name is answered either way.
bool ConnectReturnsWhileHeld(PrivateResolver& dns, const std::string& name, const PrivateResolver::Answer& answer,
                             const std::function<void()>& connect) {
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread caller([&] {
    connect();
    returned.set_value();
  });
  const bool asked = dns.WaitForQueries(name);
  const bool early = asked && done.wait_for(kWait) == std::future_status::ready;
  dns.Set(name, answer);
  caller.join();
  return early;
}

TEST_P(FrameworkTest, ARemoteNameIsLookedUpWhileTheCallerGoesOn) {
  std::string why;
  if (!PrivateResolver::Available(&why)) GTEST_SKIP() << why;
  testsupport::DefaultLevelLogFile file(log.engine());
  PrivateResolver dns;
  ASSERT_TRUE(dns.ok()) << dns.error();
  TestCa ca;
  ASSERT_TRUE(net::TlsContext::Instance().LoadTrustedCa(ca.caPath().c_str(), nullptr));
  TestCa::LeafOptions leaf;
  leaf.dnsNames = {"tls.resolver.test"};
  const TestCa::Leaf named = ca.Issue("named", leaf);
  ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", named.certPath, "-key",
                       named.keyPath});
  const unsigned short tlsPort = StartTlsServer(server);
  ASSERT_NE(tlsPort, 0) << server.output();
  unsigned short tcpPort = 0;
  const int listener = ListenLoopback(tcpPort);
  ASSERT_GE(listener, 0);

  const struct {
    const char* name;
    bool tls;
    PrivateResolver::Answer answer;
    bool opens;
  } cases[] = {
      {"plain.resolver.test", false, PrivateResolver::Addresses({"127.0.0.1"}), true},
      // The certificate names the host asked for, not its address.
      {"tls.resolver.test", true, PrivateResolver::Addresses({"127.0.0.1"}), true},
      {"gone.resolver.test", false, PrivateResolver::NxDomain(), false},
      {"gone-tls.resolver.test", true, PrivateResolver::NxDomain(), false},
      // Names are looked up for IPv4 only.
      {"six.resolver.test", false, PrivateResolver::Addresses({"::1"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns.Set(c.name, PrivateResolver::Held());
    IConnector* connector = c.tls ? transport->GetTLSConnector() : transport->GetTCPConnector();
    const std::string remote = c.name + (":" + std::to_string(c.tls ? tlsPort : tcpPort));
    auto recorder = std::make_shared<Recorder>();
    EXPECT_TRUE(ConnectReturnsWhileHeld(dns, c.name, c.answer, [&] { connector->Connect(recorder, remote, ""); }))
        << "Connect waited for the resolver";
    ASSERT_TRUE(recorder->WaitUntil([](const Recorder& r) { return r.activates() + r.connectFailed() > 0; }))
        << log.Dump();
    if (!c.opens) {
      ASSERT_TRUE(Barrier());
      EXPECT_EQ(recorder->calls(), std::vector<std::string>{"ConnectFailed@IOThread"}) << log.Dump();
      // The log file names the name that failed.
      EXPECT_EQ(file.Count(std::string(c.tls ? "TLSConnector" : "TCPConnector") +
                           ": the remote's name did not resolve - " + remote + "\n"),
                1)
          << file.Text();
      continue;
    }
    ASSERT_EQ(recorder->activates(), 1) << log.Dump();
    EXPECT_EQ(dns.Queries(c.name), 1);
    auto connection = recorder->connection();
    if (!c.tls) {
      const int accepted = AcceptOne(listener);
      ASSERT_GE(accepted, 0);
      ::close(accepted);
    }
    connection->Close();
    recorder->DropConnection();
  }
  ::close(listener);
}

}  // namespace
}  // namespace conformance
