// TLS server connections against `openssl s_server` in front of the fake
// transport server, with certificates made by a test authority: verified
// handshakes with SNI, refused peers, reads and writes, and the proxy kind
// through squid.

#include <gtest/gtest.h>
#include <net/if.h>

#include <future>
#include <memory>

#include "net/TlsContext.h"
#include "support/FakeMuxServer.h"
#include "support/HangLimit.h"
#include "support/ProxyFixture.h"
#include "support/TestCa.h"
#include "support/TlsFront.h"
#include "transport/LoopbackPeer.h"
#include "transport/SSLClientConnectionImpl.h"
#include "transport/SSLClientProxyConnectionImpl.h"
#include "transport/ServerConnectionFixture.h"

namespace {

using namespace norv::transport;
using norv::transport::impl::SSLClientConnectionImpl;
using norv::transport::impl::SSLClientProxyConnectionImpl;
using testsupport::FakeMuxServer;
using testsupport::TestCa;
using testsupport::TlsFront;
using transporttest::ConnectOutcomes;
using transporttest::ServerConnectionFixture;

TestCa::LeafOptions For(const std::string& name, bool selfSigned = false) {
  TestCa::LeafOptions options;
  options.commonName = name;
  options.dnsNames = {name};
  options.ipAddresses = name == "localhost" ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
  options.selfSigned = selfSigned;
  return options;
}

// Every test talks to the one fake server through a TLS front that it creates itself. The client's
// context trusts only what SetUp loads, and it is handed to the connections by address, so it has
// to live as long as they do.
class SSLClientConnectionImplTest : public ServerConnectionFixture {
 protected:
  // The base class comes first, since the connections need what it prepares. A fatal failure in
  // here makes GoogleTest skip the test body, so no test runs without the trusted authority.
  void SetUp() override {
    ServerConnectionFixture::SetUp();
    ASSERT_TRUE(tls.LoadTrustedCa(ca.caPath().c_str(), nullptr));
    good = ca.Issue("localhost", For("localhost"));
  }

  // A front whose certificate is good for "localhost" only when the client
  // names it through SNI.
  std::unique_ptr<TlsFront> SniFront() {
    TlsFront::Options options;
    // The certificate shown by default is for "other.invalid", which the client's host check turns
    // down. A handshake with "localhost" through this front therefore succeeds only if the client
    // sent that name in its hello.
    const auto other = ca.Issue("other", For("other.invalid"));
    options.certPath = other.certPath;
    options.keyPath = other.keyPath;
    options.serverName = "localhost";
    options.sniCertPath = good.certPath;
    options.sniKeyPath = good.keyPath;
    return std::make_unique<TlsFront>(server, options);
  }

  // Returns the connection even when the connect failed. The checks are non-fatal because
  // GoogleTest's fatal ones work only in functions returning void, so the test goes on and later
  // steps may fail as well.
  std::shared_ptr<SSLClientConnectionImpl> Connected(TlsFront& front) {
    auto connection = std::make_shared<SSLClientConnectionImpl>(Io(), "SSL", &tls);
    ConnectOutcomes done;
    OnPipeline([&] { connection->Connect("localhost", front.port(), done.Callback()); });
    EXPECT_TRUE(done.WaitCount(1));
    EXPECT_EQ(done.Results(), std::vector<bool>{true}) << front.Log();
    return connection;
  }

  // Completes one read on the pipeline; the future gets the bytes and status.
  std::future<std::pair<std::string, IoStatus>> ReadOnce(const std::shared_ptr<SSLClientConnectionImpl>& connection,
                                                         std::size_t size, bool exactly) {
    // Shared between this function and the callback, which may run after the function has
    // returned. A promise on the stack would be gone by then, and a promise cannot be copied into
    // a copyable callback.
    auto promise = std::make_shared<std::promise<std::pair<std::string, IoStatus>>>();
    auto future = promise->get_future();
    OnPipeline([&] {
      auto done = [promise](const Buffer& b, unsigned n, IoStatus s) {
        promise->set_value({std::string(b.data(), n), s});
      };
      // An exact read waits until the whole size has arrived, while a plain one completes with
      // whatever is there. Callers pass true only when they know the length to expect.
      if (exactly) {
        connection->ReadExactely(Buffer(size), done);
      } else {
        connection->Read(Buffer(size), done);
      }
    });
    // The read may still be pending at this point, so callers wait on the future with a limit
    // before they take its value.
    return future;
  }

  TestCa ca;
  TestCa::Leaf good;
  net::TlsContext tls;
  FakeMuxServer server;
};

TEST_F(SSLClientConnectionImplTest, VerifiedHandshakeWithSniCarriesSegments) {
  auto front = SniFront();
  ASSERT_TRUE(front->ok()) << front->error();
  auto connection = Connected(*front);
  EXPECT_EQ(connection->GetType(), TRANSPORT_TLS);
  EXPECT_EQ(connection->GetName(), "SSL");
  EXPECT_EQ(connection->GetQos(), QOS_NORMAL);
  EXPECT_TRUE(log.Contains("norv::transport::impl::SSLClientConnectionImpl::async_resolve_handler: Peer address: "
                           "127.0.0.1"));
  EXPECT_TRUE(log.Contains("SSL handshake successful"));

  const std::string segment = FakeMuxServer::Frame(4, "over tls");
  OnPipeline([&] { connection->Write(ConstBuffer(segment, true), nullptr); });
  EXPECT_TRUE(server.WaitSegment([](const FakeMuxServer::Segment& s) { return s.payload == "over tls"; }));

  ASSERT_TRUE(server.Send(front->connection(), 9, "back"));
  // Eight bytes are the full frame, four of framing and four for "back". The comparison with
  // Frame(9, "back") thus covers every byte that was sent.
  auto read = ReadOnce(connection, 8, true);
  ASSERT_EQ(read.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(read.get(), std::make_pair(FakeMuxServer::Frame(9, "back"), IO_OK));
}

// A server the client must turn away. Each row has a single defect, and the expected reason tells
// the rows apart, so a handshake that fails for some other cause does not pass.
struct Refusal {
  const char* name;
  const char* leaf;  // certificate made out to this name
  bool selfSigned;
  // Further arguments for the openssl server, used to restrict what it is willing to negotiate.
  std::vector<std::string> extra;
  const char* reason;  // what the failure's line says about it
};

// ctest lists the case by its name.
void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }

class RefusedPeerTest : public SSLClientConnectionImplTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedPeerTest, HandshakeFails) {
  const auto leaf = ca.Issue("leaf", For(GetParam().leaf, GetParam().selfSigned));
  TlsFront::Options options;
  options.certPath = leaf.certPath;
  options.keyPath = leaf.keyPath;
  options.extra = GetParam().extra;
  TlsFront front(server, options);
  ASSERT_TRUE(front.ok()) << front.error();

  auto connection = std::make_shared<SSLClientConnectionImpl>(Io(), "SSL", &tls);
  ConnectOutcomes outcomes;
  // Each row connects to "localhost", so a certificate made out to that name is right about the
  // host and only the signature or the protocol version can be at fault.
  OnPipeline([&] { connection->Connect("localhost", front.port(), outcomes.Callback()); });
  ASSERT_TRUE(outcomes.WaitCount(1));
  OnPipeline([] {});
  EXPECT_EQ(outcomes.Results(), std::vector<bool>{false});
  // The common start of the line is checked here and the row's reason separately below, because
  // the text between them is not fixed. Both must be logged as errors.
  EXPECT_TRUE(log.Contains("norv::transport::impl::SSLClientConnectionImpl::async_handshake_handler: SSL handshake "
                           "failed with localhost: ",
                           norv::log::ERROR))
      << log.Dump();
  EXPECT_TRUE(log.Contains(GetParam().reason, norv::log::ERROR)) << log.Dump();
}

// In the TLS 1.0 row the certificate is in order. The lowered security level is there for the
// server's sake: newer OpenSSL releases do not negotiate TLS 1.0 at higher levels, and the server
// would then fail on its own instead of being refused for its version.
INSTANTIATE_TEST_SUITE_P(
    Peers, RefusedPeerTest,
    ::testing::Values(Refusal{"SelfSigned", "localhost", true, {}, "self-signed certificate"},
                      Refusal{"OtherHost", "other.invalid", false, {}, "hostname mismatch"},
                      Refusal{"OnlyTls10", "localhost", false, {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"},
                              "protocol version"}),
    [](const auto& info) { return std::string(info.param.name); });

// The server is checked against the host the connection was asked for,
// whatever form that takes. A server named by an IPv6 address with its zone
// (as link-local ones are) is checked against that address; one named by
// nothing (a missing TLS host) has nothing to prove, so it is refused: a
// trusted authority's certificate for any host would otherwise do.
TEST_F(SSLClientConnectionImplTest, ServerIsCheckedAgainstTheHostAskedFor) {
  // The zone is written as the interface's number: if the loopback has index 1, the host is
  // "::1%1". Certificates hold bare addresses, so the zone must not take part in the comparison.
  const std::string zoned = "::1%" + std::to_string(::if_nametoindex("lo"));
  struct Row {
    const char* what;
    std::string host;
    bool ipv6;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    bool accepted;
  };
  // Rows two and three differ only in the address, ::2 against ::1. Together they show that the
  // zone is ignored while the address is still compared. The last certificate covers the local
  // name and both loopback addresses, and is refused all the same.
  const Row rows[] = {
      {"zoned address, certificate for another host", zoned, true, {"other.invalid"}, {}, false},
      {"zoned address, certificate for another address", zoned, true, {}, {"::2"}, false},
      {"zoned address, certificate for the address", zoned, true, {}, {"::1"}, true},
      {"no host at all", "", false, {"localhost"}, {"127.0.0.1", "::1"}, false},
  };
  int made = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TestCa::LeafOptions names;
    // Matches none of the hosts asked for, so the result depends on the alternative names and
    // addresses of the row alone.
    names.commonName = "peer";
    names.dnsNames = row.dnsNames;
    names.ipAddresses = row.ipAddresses;
    const auto leaf = ca.Issue("peer" + std::to_string(made++), names);
    TlsFront::Options options;
    options.certPath = leaf.certPath;
    options.keyPath = leaf.keyPath;
    // The front has to listen on IPv6 for the rows that connect to ::1; otherwise the connect
    // would fail before any certificate was seen.
    options.ipv6 = row.ipv6;
    TlsFront front(server, options);
    ASSERT_TRUE(front.ok()) << front.error();

    auto connection = std::make_shared<SSLClientConnectionImpl>(Io(), "SSL", &tls);
    ConnectOutcomes outcomes;
    OnPipeline([&] { connection->Connect(row.host, front.port(), outcomes.Callback()); });
    ASSERT_TRUE(outcomes.WaitCount(1));
    OnPipeline([] {});
    EXPECT_EQ(outcomes.Results(), std::vector<bool>{row.accepted}) << front.Log();
    // Done on the pipeline, like the other calls on a connection, and before this row's front goes
    // away at the end of the iteration.
    OnPipeline([&] { connection->Close(); });
  }
}

TEST_F(SSLClientConnectionImplTest, PeerGoneWhileReadingIsAnError) {
  auto front = SniFront();
  ASSERT_TRUE(front->ok()) << front->error();
  auto connection = Connected(*front);
  // The read is started first and nothing has been sent, so it is still pending when the front is
  // destroyed on the next line. This is the case of a waiting reader whose peer disappears.
  auto read = ReadOnce(connection, 16, false);
  front.reset();
  ASSERT_EQ(read.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(read.get().second, IO_ERROR);
}

TEST_F(SSLClientConnectionImplTest, ThrowingCallbacksAreLoggedAndTheConnectionStaysUsable) {
  auto front = SniFront();
  ASSERT_TRUE(front->ok()) << front->error();
  auto connection = Connected(*front);

  // A raw byte without framing is enough, since the plain read below completes with 1 byte
  // although its buffer holds 4.
  ASSERT_TRUE(server.SendRaw(front->connection(), "1"));
  OnPipeline([&] {
    // The exception must be caught and logged by the connection. If it escaped, it would unwind
    // into the thread that runs the pipeline and the steps below would not get their turn.
    connection->Read(Buffer(4), [](const Buffer&, unsigned, IoStatus) { throw std::runtime_error("reader broke"); });
  });
  ASSERT_TRUE(log.WaitFor("async_read_some_handler: Read callback failed: reader broke"));

  const std::string segment = FakeMuxServer::Frame(2, "still");
  OnPipeline([&] {
    connection->Write(ConstBuffer(segment, true),
                      [](const ConstBuffer&, IoStatus) { throw std::runtime_error("writer broke"); });
  });
  ASSERT_TRUE(log.WaitFor("async_write_handler: Write callback failed: writer broke"));
  // The bytes have left before the write callback runs, so its exception must not keep the segment
  // from the server.
  EXPECT_TRUE(server.WaitSegment([](const FakeMuxServer::Segment& s) { return s.payload == "still"; }));

  ASSERT_TRUE(server.SendRaw(front->connection(), "2"));
  // A second read on the same connection shows that neither exception left it with an operation
  // marked as pending or a broken stream.
  auto read = ReadOnce(connection, 4, false);
  ASSERT_EQ(read.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(read.get(), std::make_pair(std::string("2"), IO_OK));
}

TEST_F(SSLClientConnectionImplTest, WrittenBytesAreDumpedAtTrace4WithinALimit) {
  auto front = SniFront();
  ASSERT_TRUE(front->ok()) << front->error();
  auto connection = Connected(*front);
  // The explicit length is the number of bytes, 4. Printable ones appear in the dump as they are
  // and the others as \x with two hex digits, which gives ab\x0a\xff.
  const std::string small("ab\x0a\xff", 4);
  const std::string large(10000, 'z');
  OnPipeline([&] {
    connection->Write(ConstBuffer(small, true), nullptr);
    // Queued behind the small write, so its shortened line is the one to wait for before looking
    // at both.
    connection->Write(ConstBuffer(large, true), nullptr);
  });
  ASSERT_TRUE(log.WaitFor("more bytes)"));
  EXPECT_TRUE(log.Contains("norv::transport::impl::SSLConnectionImpl::async_write_handler: Sent: ab\\x0a\\xff"));
  // A full dump would need at least 10000 characters for the large write. The bound shows that the
  // text was cut, and the "more bytes)" ending awaited above tells how it is marked.
  for (const auto& record : log.Records()) EXPECT_LT(record.text.size(), 4500u);
}

TEST_F(SSLClientConnectionImplTest, DeadlineDuringTheHandshakeReportsFalseOnce) {
  transporttest::LoopbackPeer silent;  // accepts and never answers the hello
  auto connection = std::make_shared<SSLClientConnectionImpl>(Io(), "SSL", &tls);
  ConnectOutcomes outcomes;
  // The peer does accept the TCP connection, so the deadline passes during the handshake and not
  // during the connect. The callback must then fire a single time, although both the timer and the
  // aborted handshake end the attempt.
  OnPipeline([&] { connection->ConnectWithTimeout("127.0.0.1", silent.port(), outcomes.Callback(), 1000); });
  ASSERT_TRUE(silent.Accept());
  ASSERT_TRUE(outcomes.WaitCount(1));
  OnPipeline([] {});
  EXPECT_EQ(outcomes.Results(), std::vector<bool>{false});
  EXPECT_EQ(log.Count("timed out."), 1);
  EXPECT_TRUE(log.Contains("SSL handshake failed"));
}

// Through squid as a plain HTTP proxy, and as an https:// one: TLS to the
// server inside the TLS to the proxy.
TEST_F(SSLClientConnectionImplTest, ThroughSquidToTheTlsHostOfTheSettings) {
  if (!testsupport::ProxyFixture::Available(testsupport::ProxyFixture::Kind::Squid)) GTEST_SKIP() << "no squid";
  for (const bool proxyTls : {false, true}) {
    SCOPED_TRACE(proxyTls ? "https proxy" : "http proxy");
    testsupport::ProxyFixture::Options proxyOptions;
    if (proxyTls) {
      proxyOptions.tlsCertPath = good.certPath;
      proxyOptions.tlsKeyPath = good.keyPath;
    }
    testsupport::ProxyFixture proxy(proxyOptions);
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    auto front = SniFront();
    ASSERT_TRUE(front->ok()) << front->error();

    // The plain server port is 1, while the TLS host and port lead to the front. A successful
    // connect therefore shows that the tunnel goes to the TLS pair. The proxy is called
    // "localhost" in the https round because its certificate is checked against that name.
    TransportServerConfig config("127.0.0.1", 1, "localhost", front->port(), proxyTls ? "localhost" : "127.0.0.1",
                                 static_cast<std::uint16_t>(proxy.port()), proxyOptions.user, proxyOptions.password);
    config.proxyTls = proxyTls;
    auto connection = std::make_shared<SSLClientProxyConnectionImpl>(Io(), config, &tls);
    EXPECT_EQ(connection->GetType(), TRANSPORT_SSL_OVER_PROXY);
    EXPECT_EQ(connection->GetName(), "SSL_OVER_PROXY");
    ConnectOutcomes outcomes;
    OnPipeline([&] { connection->Connect("elsewhere.invalid", 9, outcomes.Callback()); });
    ASSERT_TRUE(outcomes.WaitCount(1));
    ASSERT_EQ(outcomes.Results(), std::vector<bool>{true}) << proxy.Logs() << front->Log();
    EXPECT_EQ(log.Contains("TLS to the proxy established"), proxyTls);

    const std::string segment = FakeMuxServer::Frame(6, "via squid");
    OnPipeline([&] { connection->Write(ConstBuffer(segment, true), nullptr); });
    EXPECT_TRUE(server.WaitSegment([](const FakeMuxServer::Segment& s) { return s.payload == "via squid"; }));
    // And back, through both sessions.
    ASSERT_TRUE(server.WaitConnections(1));
    // The newest connection belongs to the current round: index 0 in the first and 1 in the
    // second, as the server outlives both. The segment received above ensures that it is already
    // counted.
    ASSERT_TRUE(server.Send(server.Connections() - 1, 7, "to client"));
    // ReadOnce takes the direct connection type; the proxied one derives from it, so the pointer
    // converts.
    auto read = ReadOnce(connection, FakeMuxServer::Frame(7, "to client").size(), true);
    ASSERT_EQ(read.wait_for(testsupport::kHangLimit), std::future_status::ready);
    EXPECT_EQ(read.get().first, FakeMuxServer::Frame(7, "to client"));
    for (const auto& record : log.Records()) EXPECT_EQ(record.text.find(proxyOptions.password), std::string::npos);
    OnPipeline([&] { connection->Close(); });
    // Each round's checks must see only its own records, above all the one that expects the
    // proxy's TLS line to be present or absent.
    log.Clear();
  }
}

}  // namespace
