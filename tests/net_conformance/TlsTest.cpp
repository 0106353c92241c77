// TLS connections against the openssl command as the peer: server
// verification by the connectors, bounded handshakes, and the TLS listener.

#include <ace/INET_Addr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "net/IConnector.h"
#include "net/IListener.h"
#include "net/TlsContext.h"
#include "net_conformance/Conformance.h"
#include "support/ChildProcess.h"
#include "support/TestCa.h"

namespace conformance {
namespace {

using testsupport::ChildProcess;
using testsupport::TestCa;

// openssl s_server on a port of its choosing; 0 when it did not start.
unsigned short StartServer(ChildProcess& server) {
  if (!server.ok() || !server.ReadUntil("ACCEPT 127.0.0.1:", kWait)) return 0;
  // Waits for the end of the line, so the port's digits are all there before they are parsed.
  server.ReadUntil("\n", kWait);
  const std::string& out = server.output();
  const auto at = out.find("ACCEPT 127.0.0.1:") + 17;
  return static_cast<unsigned short>(std::stoi(out.substr(at)));
}

// Port 0 lets the system pick a free one, which StartServer then reads from the server's output.
std::vector<std::string> ServerArgs(const TestCa::Leaf& leaf) {
  return {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", leaf.certPath, "-key", leaf.keyPath};
}

// How the connector is asked: with "localhost:port", with the numeric
// address alone, or with the numeric address and the name it was resolved from.
enum Route { kByText, kByAddress, kByAddressAndName };

// One server certificate, one way of asking for the server, and whether the connection must open.
// Only kByAddressAndName reads host, so the other rows leave it out.
struct VerifyCase {
  const char* name;
  TestCa::LeafOptions leaf;
  Route route;
  bool succeeds;
  const char* host = "";  // kByAddressAndName
};

TestCa::LeafOptions Leaf(std::vector<std::string> dns, std::vector<std::string> ips,
                         long notAfter = 24 * 3600, bool selfSigned = false) {
  TestCa::LeafOptions options;
  options.dnsNames = std::move(dns);
  options.ipAddresses = std::move(ips);
  options.notAfterOffset = notAfter;
  options.selfSigned = selfSigned;
  // Keeps the start of validity before its end when the end is already past: -3600 gives a start
  // of -7200, an hour-long period that is over.
  if (notAfter < 0) options.notBeforeOffset = notAfter - 3600;
  return options;
}

TEST_P(FrameworkTest, TlsConnectorVerifiesTheServer) {
  // The self-signed and expired leaves carry the right name and the right address, so nothing but
  // that flaw can make them fail. In the last row the address does match the certificate: the
  // connection must still fail, because the name given with it does not.
  const VerifyCase cases[] = {
      {"name of the test authority", Leaf({"localhost"}, {}), kByText, true},
      {"numeric address", Leaf({}, {"127.0.0.1"}), kByAddress, true},
      {"self-signed", Leaf({"localhost"}, {"127.0.0.1"}, 24 * 3600, true), kByText, false},
      {"expired", Leaf({"localhost"}, {"127.0.0.1"}, -3600), kByText, false},
      {"another host", Leaf({"example.test"}, {"192.0.2.1"}), kByText, false},
      {"a DNS name through an address with its name", Leaf({"hub.example.test"}, {}), kByAddressAndName, true,
       "hub.example.test"},
      {"a DNS name through an address alone", Leaf({"hub.example.test"}, {}), kByAddress, false},
      {"an address with a name the server lacks", Leaf({"hub.example.test"}, {"127.0.0.1"}), kByAddressAndName,
       false, "other.example.test"},
  };
  TestCa ca;
  // The TLS context is reached through a shared Instance(), and this authority is new to the test,
  // so it has to be loaded before the first Connect.
  ASSERT_TRUE(net::TlsContext::Instance().LoadTrustedCa(ca.caPath().c_str(), nullptr));
  int index = 0;
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess server(ServerArgs(ca.Issue("leaf" + std::to_string(index++), c.leaf)));
    const unsigned short port = StartServer(server);
    ASSERT_NE(port, 0) << server.output();
    auto recorder = std::make_shared<Recorder>();
    IConnector* connector = transport->GetTLSConnector();
    // The route decides what the certificate is held against: the host in the text, the bare
    // address, or the name passed beside the address.
    switch (c.route) {
      case kByText:
        connector->Connect(recorder, "localhost:" + std::to_string(port), "");
        break;
      case kByAddress:
        connector->Connect(recorder, ACE_INET_Addr(port, "127.0.0.1"), ACE_INET_Addr());
        break;
      case kByAddressAndName:
        connector->Connect(recorder, ACE_INET_Addr(port, "127.0.0.1"), ACE_INET_Addr(), c.host);
        break;
    }
    // Waits for either outcome, so a wrong one shows in the checks below at once instead of as a
    // timeout.
    ASSERT_TRUE(recorder->WaitUntil([](const Recorder& r) { return r.activates() + r.connectFailed() > 0; }))
        << log.Dump();
    // The whole call list is compared: one ConnectFailed on the I/O thread, with no Activate
    // before it and no second report.
    if (!c.succeeds) {
      EXPECT_EQ(recorder->calls(), std::vector<std::string>{"ConnectFailed@IOThread"}) << log.Dump();
      continue;
    }
    ASSERT_EQ(recorder->activates(), 1) << log.Dump();
    auto connection = recorder->connection();
    connection->AsyncSend(Payload("hello-from-client\n"), [](SendResult) {});
    EXPECT_TRUE(server.ReadUntil("hello-from-client", kWait)) << server.output();
    ASSERT_TRUE(server.Write("hello-from-server\n"));
    // 18 is the length of "hello-from-server" with its newline.
    EXPECT_TRUE(recorder->WaitForInput(18));
    EXPECT_EQ(recorder->input(), "hello-from-server\n");
    connection->Close();
    recorder->DropConnection();
  }
}

// A server on ::1, reached by its IPv6 address: the certificate must name
// that address.
TEST_P(FrameworkTest, TlsConnectorReachesAndVerifiesAnIPv6Server) {
  const struct {
    const char* name;
    std::vector<std::string> ips;
    bool succeeds;
    bool byText;
  } cases[] = {{"names ::1", {"::1"}, true, false},
               {"names ::1, asked by text", {"::1"}, true, true},
               {"names 127.0.0.1 only", {"127.0.0.1"}, false, false}};
  TestCa ca;
  ASSERT_TRUE(net::TlsContext::Instance().LoadTrustedCa(ca.caPath().c_str(), nullptr));
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestCa::Leaf leaf = ca.Issue("leaf6-" + std::to_string(index++), Leaf({}, c.ips));
    ChildProcess server({"openssl", "s_server", "-accept", "[::1]:0", "-cert", leaf.certPath, "-key", leaf.keyPath});
    ASSERT_TRUE(server.ok() && server.ReadUntil("ACCEPT [::1]:", kWait)) << server.output();
    server.ReadUntil("\n", kWait);
    const std::string& out = server.output();
    // 13 is the length of "ACCEPT [::1]:". Going through a number and back drops whatever follows
    // the digits, and leaves text that fits both ways of asking.
    const std::string port = std::to_string(std::stoi(out.substr(out.find("ACCEPT [::1]:") + 13)));
    ACE_INET_Addr remote;
    ASSERT_EQ(remote.set(("[::1]:" + port).c_str()), 0);
    auto recorder = std::make_shared<Recorder>();
    if (c.byText) {
      transport->GetTLSConnector()->Connect(recorder, "[::1]:" + port, "");
    } else {
      transport->GetTLSConnector()->Connect(recorder, remote, ACE_INET_Addr());
    }
    ASSERT_TRUE(recorder->WaitUntil([](const Recorder& r) { return r.activates() + r.connectFailed() > 0; }))
        << log.Dump();
    if (!c.succeeds) {
      EXPECT_EQ(recorder->calls(), std::vector<std::string>{"ConnectFailed@IOThread"}) << log.Dump();
      continue;
    }
    ASSERT_EQ(recorder->activates(), 1) << log.Dump();
    auto connection = recorder->connection();
    connection->AsyncSend(Payload("hello-over-ipv6\n"), [](SendResult) {});
    EXPECT_TRUE(server.ReadUntil("hello-over-ipv6", kWait)) << server.output();
    connection->Close();
    recorder->DropConnection();
  }
}

// A server that takes the TCP connection and never answers the handshake.
TEST_P(FrameworkTest, StalledTlsServerFailsAfterTheHandshakeBoundWhileOtherEventsFlow) {
  unsigned short port = 0;
  const int listener = ListenLoopback(port);
  ASSERT_GE(listener, 0);

  // With a short bound it fails, once, on the I/O thread, and hangs up.
  GetParam().setLimits(30000, 400);
  auto bounded = std::make_shared<Recorder>();
  transport->GetTLSConnector()->Connect(bounded, "127.0.0.1:" + std::to_string(port), "");
  // Nothing is ever sent on this socket, so the client's handshake gets no answer and only the 400
  // ms bound can end it.
  const int peer = AcceptOne(listener);
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(bounded->WaitUntil([](const Recorder& r) { return r.connectFailed() == 1; })) << log.Dump();
  EXPECT_EQ(bounded->calls(), std::vector<std::string>{"ConnectFailed@IOThread"});
  EXPECT_TRUE(WaitPeerClosed(peer));
  ::close(peer);

  // With a bound only a hung test reaches, the handshake, once its first
  // bytes arrived, stays pending while the loop serves a whole connection.
  GetParam().setLimits(30000, static_cast<int>(2 * std::chrono::milliseconds(kWait).count()));
  // The bound is twice kWait, so a single wait in the test runs out before the handshake does.
  auto hung = std::make_shared<Recorder>();
  transport->GetTLSConnector()->Connect(hung, "127.0.0.1:" + std::to_string(port), "");
  const int silent = AcceptOne(listener);
  ASSERT_GE(silent, 0);
  // One byte received shows that the handshake has begun, so what stays pending is more than the
  // TCP connect.
  EXPECT_FALSE(RecvUpTo(silent, 1).empty());
  // This could not finish if the pending handshake held up the I/O thread.
  ServeOneConnection();
  EXPECT_EQ(hung->calls(), std::vector<std::string>{});

  // The server hangs up: the handshake fails.
  ::close(silent);
  EXPECT_TRUE(hung->WaitUntil([](const Recorder& r) { return r.connectFailed() == 1; })) << log.Dump();
  EXPECT_EQ(hung->calls(), std::vector<std::string>{"ConnectFailed@IOThread"});
  ::close(listener);
}

class TlsListenerFixture {
 public:
  TestCa ca;
  // Must stay below ca: members are initialised in order of declaration, and this one calls
  // ca.Issue.
  TestCa::Leaf leaf = ca.Issue("server");
};

// The handshake of a real client completes while a silent client and a
// plain-text client sit on the same port; only the real one is offered.
TEST_P(FrameworkTest, TlsListenerHandshakesWithoutBlockingAndOffersOnlyCompletedOnes) {
  // The real client may take its time however loaded the machine is; a
  // second silent client, later, meets the short bound.
  GetParam().setLimits(30000, 30000);
  TlsListenerFixture tls;
  InstallListenerCertificate(tls.leaf.certPath, tls.leaf.keyPath);
  auto recorder = std::make_shared<Recorder>();
  unsigned short port = 0;
  // Kind 1 is the TLS listener; its certificate was installed just before.
  auto listener = Listen(1, recorder.get(), port);
  ASSERT_TRUE(listener);

  // Connects first and stays open, so a listener that finished one handshake before starting the
  // next would be stuck here.
  const int silent = ConnectLoopback(port);
  ASSERT_GE(silent, 0);
  const int plain = ConnectLoopback(port);
  ASSERT_GE(plain, 0);
  // Plain HTTP is no TLS handshake message, so the listener gives up on this client and closes it.
  ASSERT_TRUE(SendAll(plain, "GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(WaitPeerClosed(plain));
  ::close(plain);

  // With -verify_return_error the client aborts if the certificate does not verify against the
  // test authority, so the activation below also covers the chain.
  ChildProcess client({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port),
                       "-CAfile", tls.ca.caPath(), "-verify_return_error", "-servername", "localhost"});
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(recorder->WaitUntil([](const Recorder& r) { return r.activates() == 1; })) << log.Dump();
  ASSERT_TRUE(client.Write("from-s_client\n"));
  EXPECT_TRUE(recorder->WaitForInput(14));
  EXPECT_EQ(recorder->input(), "from-s_client\n");
  recorder->connection()->AsyncSend(Payload("from-framework\n"), [](SendResult) {});
  EXPECT_TRUE(client.ReadUntil("from-framework", kWait)) << client.output();

  // A silent one is dropped at the bound without reaching the acceptor.
  GetParam().setLimits(30000, 400);
  const int late = ConnectLoopback(port);
  ASSERT_GE(late, 0);
  EXPECT_TRUE(WaitPeerClosed(late));
  ::close(late);
  ::close(silent);
  ASSERT_TRUE(Barrier());
  // Four clients connected, but the silent, plain-text and late ones never completed a handshake:
  // only s_client counts.
  EXPECT_EQ(recorder->accepts(), 1);
  recorder->connection()->Close();
  recorder->DropConnection();
}

// Four threads send 200 lines each on one TLS connection while the client writes too. Records
// mixed up or damaged on the way would break the client's decryption; lines lost, torn or
// reordered show when its output is parsed.
TEST_P(FrameworkTest, ConcurrentSendersOnATlsConnectionDoNotCorruptTheStream) {
  TlsListenerFixture tls;
  InstallListenerCertificate(tls.leaf.certPath, tls.leaf.keyPath);
  auto recorder = std::make_shared<Recorder>();
  unsigned short port = 0;
  auto listener = Listen(1, recorder.get(), port);
  ASSERT_TRUE(listener);
  ChildProcess client({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port),
                       "-CAfile", tls.ca.caPath(), "-verify_return_error", "-servername", "localhost"});
  ASSERT_TRUE(recorder->WaitUntil([](const Recorder& r) { return r.activates() == 1; })) << log.Dump();
  auto connection = recorder->connection();

  constexpr int kThreads = 4;
  constexpr int kPackets = 200;
  // Depends on its arguments alone, so the senders and the check at the client build the same text
  // for a given thread and number.
  const auto makeLine = [](int t, int i) {
    std::string filler = Pattern(40, static_cast<unsigned>(i));
    // Folds each byte into a to z, so the filler holds no dash or newline to mislead the parser;
    // byte 200 leaves 18 and becomes 's'. The unsigned cast keeps the remainder from going
    // negative.
    for (char& ch : filler) ch = static_cast<char>('a' + static_cast<unsigned char>(ch) % 26);
    return "T" + std::to_string(t) + "-" + std::to_string(i) + "-" + filler + "\n";
  };
  // Atomic because the send callbacks need not run on the test's thread.
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPackets; ++i) {
        connection->AsyncSend(Payload(makeLine(t, i)), [&](SendResult r) {
          if (r != SEND_OK) ++failed;
        });
      }
    });
  }
  // Bytes the other way at the same time.
  ASSERT_TRUE(client.Write("meanwhile\n"));
  for (auto& sender : senders) sender.join();
  // Each thread's last line is awaited, so its earlier ones should be in the output by then.
  for (int t = 0; t < kThreads; ++t) ASSERT_TRUE(client.ReadUntil(makeLine(t, kPackets - 1), kWait));
  EXPECT_TRUE(recorder->WaitForInput(10));
  EXPECT_EQ(failed.load(), 0);

  // Every line whole, and each thread's lines in its own order.
  std::vector<int> next(kThreads, 0);
  size_t start = 0;
  const std::string& out = client.output();
  int lines = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    if (end == std::string::npos) break;
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    // Passes over output that is not one of the senders' lines.
    if (line.size() < 2 || line[0] != 'T') continue;
    const int t = line[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // The number starts at index 3. For "T2-17-" and its filler the dash is found at 5, so the
    // line must be 5 + 1 + 40 = 46 long, and the number is "17".
    const size_t dash = line.find('-', 3);
    ASSERT_EQ(line.size(), dash + 1 + 40) << line;
    // next[t] is the number due from thread t, so a gap, a repeat or a swap fails here.
    EXPECT_EQ(std::stoi(line.substr(3, dash - 3)), next[t]) << line;
    ++next[t];
    ++lines;
  }
  // The total of 800 catches lines missing at the end, which the running numbers cannot show.
  EXPECT_EQ(lines, kThreads * kPackets);
  connection->Close();
  recorder->DropConnection();
}

}  // namespace
}  // namespace conformance
