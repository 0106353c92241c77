// TCP server connections through HTTP proxies: real squid and tinyproxy in
// front of the fake transport server, and a scripted proxy for the
// authentication rounds, drops and deadlines.

#include <gtest/gtest.h>

#include <future>

#include "net/HttpBase64.h"
#include "net/ProxyAuthStateTable.h"
#include "net/TlsContext.h"
#include "support/FakeMuxServer.h"
#include "support/HangLimit.h"
#include "support/KerberosRealm.h"
#include "support/PrivateResolver.h"
#include "support/ProxyFixture.h"
#include "support/TestCa.h"
#include "transport/LoopbackPeer.h"
#include "transport/ProxyClientImpl.h"
#include "transport/ScriptedProxy.h"
#include "transport/ServerConnectionFixture.h"

namespace {

using namespace norv::transport;
using norv::transport::impl::ProxyClientImpl;
using testsupport::FakeMuxServer;
using testsupport::ProxyFixture;
using transporttest::BasicChallenge;
using transporttest::ConnectOutcomes;
using transporttest::ScriptedProxy;
using transporttest::ServerConnectionFixture;

// Both values go into every settings object that Through builds and into the options of the
// proxies that ask for Basic, so the two sides agree. ExpectNoCredentialsLogged looks for the same
// pair.
constexpr char kUser[] = "tester";
constexpr char kPassword[] = "s3cret-pass";
// The blank line at the end closes the proxy's answer. Whatever a script appends after it already
// belongs to the tunnel, which BytesThatCameWithTheProxysAnswerAreReadFirst relies on.
const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// Settings for a plain TCP server on the loopback behind a proxy, with no TLS host and a zero TLS
// port. The default server port 4000 needs no listener: a scripted proxy never dials it, and
// FollowsTheProxy expects to find it in the CONNECT line.
TransportServerConfig Through(std::uint16_t proxyPort, std::uint16_t serverPort = 4000,
                              const std::string& proxyHost = "127.0.0.1") {
  return TransportServerConfig("127.0.0.1", serverPort, "", 0, proxyHost, proxyPort, kUser, kPassword);
}

class ProxyClientImplTest : public ServerConnectionFixture {
 protected:
  // Each test starts unauthenticated: the scheme an earlier one left
  // remembered for the same proxy address would change the first request.
  ProxyClientImplTest() { proxy_connect::AuthStateTable::Instance().ClearForTest(); }
  // Clearing again on the way out keeps a scheme learned by the last test here from reaching tests
  // of other fixtures that run in the same process.
  ~ProxyClientImplTest() override { proxy_connect::AuthStateTable::Instance().ClearForTest(); }
  std::shared_ptr<ProxyClientImpl> Make(const TransportServerConfig& config) {
    return std::make_shared<ProxyClientImpl>(Io(), config);
  }
  // No record may carry the password, in the clear or in Basic's encoding.
  void ExpectNoCredentialsLogged() {
    // Basic sends the Base64 form of "tester:s3cret-pass" as one string. A search for the password
    // alone would miss a logged header, so the encoded pair is looked for as well.
    const std::string encoded = http_client::Base64Encode(std::string(kUser) + ":" + kPassword);
    for (const auto& record : log.Records()) {
      EXPECT_EQ(record.text.find(kPassword), std::string::npos) << record.text;
      EXPECT_EQ(record.text.find(encoded), std::string::npos) << record.text;
    }
  }
  // Takes the result of the single connect a test makes. A test that connects several times needs
  // a fresh object for each attempt, otherwise WaitCount(1) would be satisfied by an earlier
  // result.
  ConnectOutcomes outcomes;
};

// Rows are filled by position, so the order of the fields matters: {"squid_kerberos", Squid,
// false, true} means no TLS but Kerberos. Flags left out of a row stay false.
struct RealProxyCase {
  const char* name;
  ProxyFixture::Kind kind;
  // An https:// proxy: TLS to it, the CONNECT and the tunnel inside.
  bool tls = false;
  // squid asking for Negotiate alone, against a private Kerberos realm in
  // whose cache the user holds a ticket; the proxy is named "localhost", the
  // host of its service principal.
  bool kerberos = false;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// a dump of the struct's bytes.
void PrintTo(const RealProxyCase& row, std::ostream* out) { *out << row.name; }

// The context is handed to the connection by address in every row, but only the TLS row loads the
// authority into it. As fixture members, both outlive the test body's own reference to the
// connection.
class RealProxyTest : public ProxyClientImplTest, public ::testing::WithParamInterface<RealProxyCase> {
 protected:
  // The proxy's authority, trusted by the connection's own context.
  testsupport::TestCa ca;
  ::net::TlsContext tls;
};

// One body serves all rows: it starts the proxy the row describes, connects through it, then moves
// data in both directions before looking at the log. A successful connect alone would not show
// that the tunnel carries bytes.
TEST_P(RealProxyTest, TunnelsToTheServerOfTheSettingsWithBasicAuthentication) {
  // GTEST_SKIP leaves the test body at once, so a machine without the proxy or the Kerberos server
  // reports a skip and nothing below runs.
  if (!ProxyFixture::Available(GetParam().kind)) GTEST_SKIP() << "proxy not installed";
  if (GetParam().kerberos && !testsupport::KerberosRealm::Available())
    GTEST_SKIP() << "krb5-kdc not installed";
  FakeMuxServer server;
  ProxyFixture::Options options;
  options.kind = GetParam().kind;
  options.user = kUser;
  options.password = kPassword;
  if (GetParam().tls) {
    // The proxy's certificate is issued by the authority loaded here. Without this step the client
    // would have no reason to trust it, and the handshake with the proxy would fail before any
    // CONNECT.
    ASSERT_TRUE(tls.LoadTrustedCa(ca.caPath().c_str(), nullptr));
    const testsupport::TestCa::Leaf leaf = ca.Issue("proxy");
    options.tlsCertPath = leaf.certPath;
    options.tlsKeyPath = leaf.keyPath;
  }
  // Declared outside the branch and before the proxy, so that the realm is still there while the
  // connection authenticates and is destroyed only after the proxy that uses its keytab.
  std::unique_ptr<testsupport::KerberosRealm> realm;
  if (GetParam().kerberos) {
    realm = std::make_unique<testsupport::KerberosRealm>();
    ASSERT_TRUE(realm->ok()) << realm->error();
    // The && keeps the order: the ticket can be requested only once the user exists in the realm.
    ASSERT_TRUE(realm->AddUser("caller", "kerberos-pass") && realm->Kinit("caller", "kerberos-pass"));
    // With Basic switched off, the user and password in the settings cannot open the proxy, so a
    // successful connect in this row has to come from the Kerberos ticket.
    options.basic = false;
    options.kerberos_keytab = realm->Keytab();
    options.kerberos_principal = realm->ServicePrincipal();
  }
  ProxyFixture proxy(options);
  ASSERT_TRUE(proxy.ok()) << proxy.error();

  // The proxy's name matters in two rows. Kerberos derives the service principal from it, and TLS
  // checks the certificate against it, so both use "localhost" where the others use the address.
  TransportServerConfig config = Through(static_cast<std::uint16_t>(proxy.port()), server.port(),
                                         GetParam().kerberos ? "localhost" : "127.0.0.1");
  if (GetParam().tls) {
    config.proxyHost = "localhost";
    config.proxyTls = true;
  }
  auto connection = std::make_shared<ProxyClientImpl>(Io(), config, &tls);
  EXPECT_EQ(connection->GetType(), TRANSPORT_TCP_OVER_PROXY);
  EXPECT_EQ(connection->GetName(), "TCP_OVER_PROXY");
  // Host and port of Connect are not where the tunnel leads.
  OnPipeline([&] { connection->Connect("elsewhere.invalid", 9, outcomes.Callback()); });
  ASSERT_TRUE(outcomes.WaitCount(1));
  // Comparing the whole list checks two things at once, that the result was true and that it was
  // reported a single time. The proxy's own logs are printed on a mismatch.
  ASSERT_EQ(outcomes.Results(), std::vector<bool>{true}) << proxy.Logs();
  // The callback reports what the proxy answered; this shows that the server really got a
  // connection. It must also come before Send, which addresses that connection by its index 0.
  ASSERT_TRUE(server.WaitConnections(1));

  // The first bytes read through the tunnel are the server's.
  ASSERT_TRUE(server.Send(0, 7, "hi"));
  std::promise<std::string> read;
  // Six bytes take exactly one frame: two for "hi" and four of framing. The comparison with the
  // complete Frame(7, "hi") would fail if leftover bytes of the proxy's answer came first.
  Buffer target(6);
  OnPipeline([&] {
    connection->ReadExactely(
        target, [&](const Buffer& b, unsigned n, IoStatus) { read.set_value(std::string(b.data(), n)); });
  });
  auto bytes = read.get_future();
  // The wait is bounded, so a read callback that never comes fails the test instead of blocking
  // the whole run.
  ASSERT_EQ(bytes.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(bytes.get(), FakeMuxServer::Frame(7, "hi"));

  const std::string segment = FakeMuxServer::Frame(3, "to server");
  OnPipeline([&] { connection->Write(ConstBuffer(segment, true), nullptr); });
  EXPECT_TRUE(server.WaitSegment([](const FakeMuxServer::Segment& s) { return s.payload == "to server"; }));
  EXPECT_TRUE(log.Contains("Proxy Authentication: successful"));
  // An equality rather than a plain check: the line must appear in the TLS row and must be absent
  // in the others.
  EXPECT_EQ(log.Contains("TLS to the proxy established"), GetParam().tls);
  ExpectNoCredentialsLogged();
}

// The same proxy when the user holds no ticket: one failed connect whose
// reason is in the log, never a loop of requests.
TEST_F(ProxyClientImplTest, KerberosProxyWithoutATicketFailsWithTheReason) {
  if (!ProxyFixture::Available(ProxyFixture::Kind::Squid) || !testsupport::KerberosRealm::Available())
    GTEST_SKIP() << "squid or krb5-kdc not installed";
  FakeMuxServer server;
  // No AddUser or Kinit follows, unlike in the test that succeeds. The proxy can therefore ask for
  // Negotiate, while no ticket has been obtained to answer it with.
  testsupport::KerberosRealm realm;
  ASSERT_TRUE(realm.ok()) << realm.error();
  ProxyFixture::Options options;
  options.basic = false;
  options.kerberos_keytab = realm.Keytab();
  options.kerberos_principal = realm.ServicePrincipal();
  ProxyFixture proxy(options);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  auto connection = Make(Through(static_cast<std::uint16_t>(proxy.port()), server.port(), "localhost"));
  OnPipeline([&] { connection->Connect("elsewhere.invalid", 9, outcomes.Callback()); });
  ASSERT_TRUE(outcomes.WaitCount(1));
  EXPECT_EQ(outcomes.Results(), std::vector<bool>{false});
  EXPECT_TRUE(log.Contains("[PROXY AUTHENTICATION][Negotiate] no Kerberos ticket")) << log.Dump();
  // The line lists what the proxy offered. Negotiate stands alone there, which is why the user and
  // password present in the settings do not help.
  EXPECT_TRUE(log.Contains("no scheme the proxy offers (Negotiate) could be answered"));
  // The failure has to happen at the proxy, so the server behind it must not have seen a
  // connection.
  EXPECT_EQ(server.Connections(), 0);
}

// The generator's names become part of the test names, so each must be unique and hold only
// letters, digits and underscores, which is why it is "squid_https" and not "squid-https".
INSTANTIATE_TEST_SUITE_P(Proxies, RealProxyTest,
                         ::testing::Values(RealProxyCase{"squid", ProxyFixture::Kind::Squid},
                                           RealProxyCase{"tinyproxy", ProxyFixture::Kind::Tinyproxy},
                                           RealProxyCase{"squid_https", ProxyFixture::Kind::Squid, true},
                                           RealProxyCase{"squid_kerberos", ProxyFixture::Kind::Squid, false,
                                                         true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An https:// proxy whose certificate names another host: the connect
// fails with a line that says so, and neither the CONNECT nor the login
// reaches the proxy in plain text.
TEST_F(ProxyClientImplTest, HttpsProxyWhoseCertificateNamesAnotherHostFailsWithALine) {
  if (!ProxyFixture::Available(ProxyFixture::Kind::Squid)) GTEST_SKIP() << "no squid";
  testsupport::TestCa ca;
  ::net::TlsContext tls;
  // The authority is trusted on purpose. That leaves the host name as the one thing wrong with the
  // proxy's certificate, so the failure cannot be put down to an unknown issuer.
  ASSERT_TRUE(tls.LoadTrustedCa(ca.caPath().c_str(), nullptr));
  testsupport::TestCa::LeafOptions other;
  other.commonName = "other.example";
  other.dnsNames = {"other.example"};
  // With a single foreign DNS name and no addresses, nothing in the certificate can match
  // "localhost", the name under which the proxy is contacted below.
  other.ipAddresses = {};
  const testsupport::TestCa::Leaf leaf = ca.Issue("other", other);
  ProxyFixture::Options options;
  options.user = kUser;
  options.password = kPassword;
  options.tlsCertPath = leaf.certPath;
  options.tlsKeyPath = leaf.keyPath;
  ProxyFixture proxy(options);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  FakeMuxServer server;
  TransportServerConfig config = Through(static_cast<std::uint16_t>(proxy.port()), server.port());
  config.proxyHost = "localhost";
  config.proxyTls = true;
  auto connection = std::make_shared<ProxyClientImpl>(Io(), config, &tls);
  OnPipeline([&] { connection->Connect("elsewhere.invalid", 9, outcomes.Callback()); });
  ASSERT_TRUE(outcomes.WaitCount(1));
  EXPECT_EQ(outcomes.Results(), std::vector<bool>{false});
  EXPECT_TRUE(log.Contains("TLS to the proxy https://localhost:" + std::to_string(proxy.port()) +
                           " failed (its certificate must verify for localhost)"))
      << log.Dump();
  // The TLS check comes before the request. A CONNECT in the access log would mean that the client
  // had gone on talking to a proxy it could not verify.
  EXPECT_EQ(proxy.AccessLog().find("CONNECT"), std::string::npos) << proxy.AccessLog();
  EXPECT_EQ(server.Connections(), 0);
  ExpectNoCredentialsLogged();
}

// One conversation with a scripted proxy and what it must lead to. The scripts are used in order,
// one for each connection the client opens. The requests are counted over all connections:
// ChallengeThenClose takes one on each of two connections, which makes 2.
struct ScriptCase {
  const char* name;
  std::vector<ScriptedProxy::Script> scripts;
  bool result;
  int connections;
  int requests;
};

// ctest lists the case by its name.
void PrintTo(const ScriptCase& row, std::ostream* out) { *out << row.name; }

class ScriptedProxyTest : public ProxyClientImplTest, public ::testing::WithParamInterface<ScriptCase> {};

// Runs one row and compares the outcome with the number of connections and requests the proxy saw.
// The counts catch a client that reaches the right result by needless retries.
TEST_P(ScriptedProxyTest, FollowsTheProxy) {
  ScriptedProxy proxy(GetParam().scripts);
  auto connection = Make(Through(proxy.port()));
  OnPipeline([&] { connection->ConnectWithTimeout("ignored", 1, outcomes.Callback(), 10000); });
  ASSERT_TRUE(outcomes.WaitCount(1));
  // An empty task behind the first outcome gives a wrongly repeated callback the chance to arrive
  // before the list is compared with a single entry.
  OnPipeline([] {});
  EXPECT_EQ(outcomes.Results(), std::vector<bool>{GetParam().result});
  EXPECT_EQ(proxy.Connections(), GetParam().connections);
  const auto requests = proxy.Requests();
  EXPECT_EQ(static_cast<int>(requests.size()), GetParam().requests);
  // Has to be fatal, because the next line indexes the first request.
  ASSERT_FALSE(requests.empty());
  // rfind with position 0 is a prefix test: it yields 0 only when the request starts with this
  // text. The minor HTTP version is left open. The target is the one from Through, not the
  // "ignored" host and port 1 given to the connect.
  EXPECT_EQ(requests[0].rfind("CONNECT 127.0.0.1:4000 HTTP/1.", 0), 0u) << requests[0];
  // A second request exists only in rows where the proxy sent a challenge, and it must then carry
  // the login, whether it came on the same socket or on a new one.
  if (requests.size() > 1) {
    EXPECT_NE(requests[1].find("Proxy-Authorization: Basic "), std::string::npos);
  }
  ExpectNoCredentialsLogged();
}

using Conn = ScriptedProxy::Conn;

// A script that returns ends its connection. In DroppedTwiceDuringAuthentication the first
// connection takes a request, challenges and takes a second request before dropping; the next one
// takes a request and drops. That makes 2 connections and 3 requests, and the client gives up.
// DroppedBeforeAuthentication has no challenge before the drop, so a single connection is all
// there is. The commas inside the lambdas are comma operators and run the steps from left to
// right.
INSTANTIATE_TEST_SUITE_P(
    Rounds, ScriptedProxyTest,
    ::testing::Values(
        ScriptCase{"AcceptedAtOnce", {[](Conn& c) { c.ReadRequest(), c.Send(kEstablished); }}, true, 1, 1},
        ScriptCase{"AnswerInPieces",
                   {[](Conn& c) {
                     c.ReadRequest();
                     // The cut falls inside the status line, so a client that judged the answer by
                     // its first read would see an incomplete one. It has to collect bytes until
                     // the blank line arrives.
                     c.Send("HTTP/1.1 200 Conn");
                     c.Send("ection established\r\n\r\n");
                   }},
                   true,
                   1,
                   1},
        ScriptCase{"ChallengeOnTheSameSocket",
                   {[](Conn& c) {
                     // Both requests are read from the same connection, hence 1 connection and 2
                     // requests: a proxy that keeps the socket open after its challenge must not
                     // cost a reconnect.
                     c.ReadRequest();
                     c.Send(BasicChallenge(false));
                     c.ReadRequest();
                     c.Send(kEstablished);
                   }},
                   true,
                   1,
                   2},
        ScriptCase{"ChallengeThenClose",
                   {[](Conn& c) { c.ReadRequest(), c.Send(BasicChallenge(true)); },
                    [](Conn& c) { c.ReadRequest(), c.Send(kEstablished); }},
                   true,
                   2,
                   2},
        ScriptCase{"DroppedTwiceDuringAuthentication",
                   {[](Conn& c) { c.ReadRequest(), c.Send(BasicChallenge(false)), c.ReadRequest(); },
                    [](Conn& c) { c.ReadRequest(); }},
                   false,
                   2,
                   3},
        ScriptCase{"DroppedBeforeAuthentication", {[](Conn& c) { c.ReadRequest(); }}, false, 1, 1},
        ScriptCase{"Refused",
                   {[](Conn& c) { c.ReadRequest(), c.Send("HTTP/1.1 403 Forbidden\r\n\r\n"); }},
                   false,
                   1,
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxyClientImplTest, BytesThatCameWithTheProxysAnswerAreReadFirst) {
  // A server that speaks first: its first bytes share the proxy's last read.
  ScriptedProxy proxy({[](Conn& c) {
    c.ReadRequest();
    // Seven tunnel bytes follow the answer directly. The exact read of 4 below must give "SERV"
    // and the open read the remaining "ER-"; a client that dropped what it had read past the blank
    // line would lose them.
    c.Send(kEstablished + "SERVER-");
    // Keeps the socket open, so the reads below are answered from the bytes already received and
    // not cut short by a close.
    c.Hold();
  }});
  auto connection = Make(Through(proxy.port()));
  OnPipeline([&] { connection->ConnectWithTimeout("ignored", 1, outcomes.Callback(), 10000); });
  ASSERT_TRUE(outcomes.WaitCount(1));
  ASSERT_EQ(outcomes.Results(), std::vector<bool>{true});

  std::promise<std::string> first;
  OnPipeline([&] {
    connection->ReadExactely(
        Buffer(4), [&](const Buffer& b, unsigned n, IoStatus) { first.set_value(std::string(b.data(), n)); });
  });
  auto bytes = first.get_future();
  ASSERT_EQ(bytes.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(bytes.get(), "SERV");
  std::promise<std::string> rest;
  OnPipeline([&] {
    // Read completes with what is there, so 3 bytes in a buffer of 64 are enough. An exact read of
    // that size would go on waiting.
    connection->Read(
        Buffer(64), [&](const Buffer& b, unsigned n, IoStatus) { rest.set_value(std::string(b.data(), n)); });
  });
  auto more = rest.get_future();
  ASSERT_EQ(more.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(more.get(), "ER-");
}

TEST_F(ProxyClientImplTest, UnreachableProxiesFailWithoutReconnecting) {
  // Unset names are answered NXDOMAIN here: the machine's DNS may be slow or gone.
  testsupport::PrivateResolver dns;
  // The temporary peer is gone at the end of this statement. What remains is the number of a port
  // that was just in use and has no listener any more, so connecting to it is refused.
  const std::uint16_t closedPort = transporttest::LoopbackPeer().port();
  struct Case {
    std::string proxyHost;
    std::uint16_t proxyPort;
    const char* logged;
  };
  for (const Case& c : {Case{"no-such-proxy.invalid", 3128, "Cannot resolve proxy address"},
                        Case{"127.0.0.1", closedPort, "Cannot connect to proxy "}}) {
    SCOPED_TRACE(c.proxyHost);
    // Fresh for each row, so the wait below cannot be satisfied by the result of the previous one.
    ConnectOutcomes once;
    TransportServerConfig config = Through(c.proxyPort);
    config.proxyHost = c.proxyHost;
    auto connection = Make(config);
    OnPipeline([&] { connection->Connect("", 0, once.Callback()); });
    ASSERT_TRUE(once.WaitCount(1));
    OnPipeline([] {});
    EXPECT_EQ(once.Results(), std::vector<bool>{false});
    EXPECT_TRUE(log.Contains(c.logged));
  }
  // The log is not cleared between the rows, so one check after the loop covers both failures.
  EXPECT_FALSE(log.Contains("reconnecting"));
}

TEST_F(ProxyClientImplTest, DeadlineDuringAuthenticationNeverLeadsToALaterTunnel) {
  // The first connection challenges and then hangs; a second one would
  // accept at once, so a reconnect after the deadline would show.
  ScriptedProxy proxy(
      {[](Conn& c) { c.ReadRequest(), c.Send(BasicChallenge(false)), c.ReadRequest(), c.Hold(); },
       [](Conn& c) { c.ReadRequest(), c.Send(kEstablished); }});
  auto connection = Make(Through(proxy.port()));
  // The deadline is short, but the challenge is answered from the loopback, so the time runs out
  // while the proxy is holding back its reply to the second request.
  OnPipeline([&] { connection->ConnectWithTimeout("ignored", 1, outcomes.Callback(), 1000); });
  ASSERT_TRUE(outcomes.WaitCount(1));
  OnPipeline([] {});
  EXPECT_EQ(outcomes.Results(), std::vector<bool>{false});
  EXPECT_EQ(log.Count("timed out."), 1);
  // Reaching the second script would take another connection, and that script accepts at once.
  // This bound and the closed state below therefore rule out a tunnel that opens after failure was
  // reported.
  EXPECT_LE(proxy.Connections(), 1);
  EXPECT_FALSE(connection->IsOpen());
}

}  // namespace
