// CONNECT tunnels through real proxies started by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "HttpLogCapture.h"
#include "HttpTestPeers.h"
#include "net/HttpBase64.h"
#include "net/ProxyAuthProvider.h"
#include "net/ProxyAuthStateTable.h"
#include "net/ProxyConnectContext.h"
#include "support/HangLimit.h"
#include "support/KerberosRealm.h"
#include "support/ProxyFixture.h"

using namespace proxy_connect;
using testsupport::KerberosRealm;
using testsupport::ProxyFixture;

namespace {

struct TunnelRun {
  int fd = -1;                          // open tunnel, or -1
  int result = -1;                      // last result
  int connections = 0;                  // connections made to the proxy
  std::vector<int> request_connection;  // connection number each request went over
  std::vector<std::string> requests;
};

// Drives a context as its users do: connect, send, feed every chunk, follow
// the result (reconnecting once when the proxy closes).
TunnelRun OpenTunnel(int proxy_port, context& c) {
  TunnelRun run;
  auto connect_and_send = [&]() {
    if (run.fd >= 0) close(run.fd);
    run.fd = nettest::ConnectLoopback(proxy_port);
    ++run.connections;
    return run.fd >= 0 && !c.request.empty() && nettest::SendAll(run.fd, c.request);
  };
  auto send = [&]() {
    run.requests.push_back(c.request);
    run.request_connection.push_back(run.connections);
  };
  send();
  if (!connect_and_send()) return run;
  run.request_connection.back() = run.connections;
  char buf[8192];
  for (int guard = 0; guard < 20; ++guard) {
    ssize_t n = recv(run.fd, buf, sizeof(buf), 0);
    if (n <= 0) {
      if (c.result == RESULT_CONTINUE && c.reconnects_left != 0) {
        c.Reset();
        send();
        if (!connect_and_send()) break;
        run.request_connection.back() = run.connections;
        continue;
      }
      break;
    }
    run.result = c.HandleProxyResponse(buf, static_cast<std::size_t>(n));
    if (run.result == RESULT_INCOMPLETE) continue;
    if (run.result == RESULT_CONNECTED) return run;
    if (run.result == RESULT_FAILED) break;
    if (c.must_close && c.reconnects_left != 0) {
      c.Reset();
      send();
      if (!connect_and_send()) break;
      run.request_connection.back() = run.connections;
    } else {
      send();
      if (!nettest::SendAll(run.fd, c.request)) break;
    }
  }
  if (run.fd >= 0) close(run.fd);
  run.fd = -1;
  return run;
}

void ExpectEcho(int fd) {
  ASSERT_TRUE(nettest::SendAll(fd, "ping through the tunnel"));
  std::string got;
  char buf[256];
  while (got.size() < 23) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "ping through the tunnel");
}

class ProxyTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override { AuthStateTable::Instance().ClearForTest(); }
  void TearDown() override { AuthStateTable::Instance().ClearForTest(); }
  nettest::EchoServer echo_;
};

}  // namespace

TEST_F(ProxyTunnelTest, SquidBasic) {
  if (!ProxyFixture::Available(ProxyFixture::Kind::Squid)) GTEST_SKIP() << "squid not installed";
  ProxyFixture::Options o;
  ProxyFixture squid(o);
  ASSERT_TRUE(squid.ok()) << squid.error();

  auto c = CreateContext("127.0.0.1", std::to_string(echo_.port()), "127.0.0.1", o.user, o.password);
  ASSERT_TRUE(c);
  TunnelRun run = OpenTunnel(squid.port(), *c);
  ASSERT_EQ(run.result, RESULT_CONNECTED) << squid.Logs();
  EXPECT_EQ(AuthStateTable::Instance().Get("127.0.0.1"), AUTH_SCHEME_BASIC);
  ExpectEcho(run.fd);
  close(run.fd);

  // Wrong password: refused after a bounded number of rounds.
  AuthStateTable::Instance().ClearForTest();
  auto wrong = CreateContext("127.0.0.1", std::to_string(echo_.port()), "127.0.0.1", o.user, "wrong");
  ASSERT_TRUE(wrong);
  TunnelRun refused = OpenTunnel(squid.port(), *wrong);
  EXPECT_EQ(refused.fd, -1);
  EXPECT_LE(refused.requests.size(), 4u);
}

// The proxy's administrator changes the user's password while the client
// runs: once squid's cached login has run out, a new tunnel with the old
// password is refused at its first request, the refusal told once and the
// password not sent again; the tunnel made with the new one passes.
TEST_F(ProxyTunnelTest, SquidBasicPasswordChangedWhileConnected) {
  if (!ProxyFixture::Available(ProxyFixture::Kind::Squid)) GTEST_SKIP() << "squid not installed";
  ProxyFixture::Options o;
  o.credentials_ttl_seconds = 1;
  ProxyFixture squid(o);
  ASSERT_TRUE(squid.ok()) << squid.error();
  const std::string port = std::to_string(echo_.port());

  auto first = CreateContext("127.0.0.1", port, "127.0.0.1", o.user, o.password);
  ASSERT_TRUE(first);
  TunnelRun open = OpenTunnel(squid.port(), *first);
  ASSERT_EQ(open.result, RESULT_CONNECTED) << squid.Logs();

  ASSERT_TRUE(squid.SetPassword(o.user, "changed-pass"));
  // The tunnel that is open carries on: a tunnel is authenticated once.
  ExpectEcho(open.fd);
  close(open.fd);

  // Tunnels with the old password pass while squid still trusts its cached
  // check, and are refused once it asks its helper again.
  const std::string old_login =
      "Proxy-Authorization: Basic " + http_client::Base64Encode(o.user + ":" + o.password) + "\r\n";
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  TunnelRun refused;
  nettest::LogCapture capture;
  for (;;) {
    auto again = CreateContext("127.0.0.1", port, "127.0.0.1", o.user, o.password);
    ASSERT_TRUE(again);
    refused = OpenTunnel(squid.port(), *again);
    if (refused.result != RESULT_CONNECTED) break;
    close(refused.fd);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "squid never asked its helper again";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(refused.result, RESULT_FAILED);
  EXPECT_EQ(refused.fd, -1);
  ASSERT_EQ(refused.requests.size(), 1u);
  EXPECT_NE(refused.requests[0].find(old_login), std::string::npos);
  EXPECT_EQ(capture.Count("the proxy 127.0.0.1 refused the configured proxy user and password"), 1)
      << capture.Dump();

  // The user puts in the new password: the next tunnel takes it.
  auto fixed = CreateContext("127.0.0.1", port, "127.0.0.1", o.user, "changed-pass");
  ASSERT_TRUE(fixed);
  TunnelRun run = OpenTunnel(squid.port(), *fixed);
  ASSERT_EQ(run.result, RESULT_CONNECTED) << squid.Logs();
  EXPECT_EQ(run.requests.size(), 1u);
  ExpectEcho(run.fd);
  close(run.fd);
}

TEST_F(ProxyTunnelTest, SquidNtlmOnOneConnection) {
  if (!ProxyFixture::Available(ProxyFixture::Kind::Squid)) GTEST_SKIP() << "squid not installed";
  ProxyFixture::Options o;
  o.ntlm = true;
  ProxyFixture squid(o);
  ASSERT_TRUE(squid.ok()) << squid.error();
  nettest::LogCapture capture;

  auto c =
      CreateContext("127.0.0.1", std::to_string(echo_.port()), "127.0.0.1", "NORVTEST\\tester", "ntlm-pass");
  ASSERT_TRUE(c);
  TunnelRun run = OpenTunnel(squid.port(), *c);
  ASSERT_EQ(run.result, RESULT_CONNECTED) << capture.Dump() << squid.Logs();
  EXPECT_EQ(AuthStateTable::Instance().Get("127.0.0.1"), AUTH_SCHEME_NTLM);
  // No credentials, then type 1, then type 3; the last two on one connection.
  ASSERT_EQ(run.requests.size(), 3u);
  EXPECT_EQ(run.requests[0].find("Proxy-Authorization"), std::string::npos);
  const std::string prefix = "Proxy-Authorization: NTLM ";
  std::string tokens[2];
  for (int i = 0; i < 2; ++i) {
    const std::string& r = run.requests[i + 1];
    std::size_t at = r.find(prefix);
    ASSERT_NE(at, std::string::npos);
    tokens[i] = r.substr(at + prefix.size(), r.find("\r\n", at) - at - prefix.size());
    std::string raw = http_client::Base64Decode(tokens[i]);
    ASSERT_GE(raw.size(), 12u);
    EXPECT_EQ(raw.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(static_cast<int>(raw[8]), i == 0 ? 1 : 3);
  }
  EXPECT_EQ(run.request_connection[1], run.request_connection[2]);
  ExpectEcho(run.fd);
  close(run.fd);
  for (const auto& t : tokens) EXPECT_FALSE(capture.Contains(t));
}

TEST_F(ProxyTunnelTest, SquidNtlmWithCredentialsFromFile) {
  if (!ProxyFixture::Available(ProxyFixture::Kind::Squid)) GTEST_SKIP() << "squid not installed";
  ProxyFixture::Options o;
  o.basic = false;
  o.ntlm = true;
  ProxyFixture squid(o);
  ASSERT_TRUE(squid.ok()) << squid.error();
  testsupport::TempDir dir;
  const std::string file = dir.Write("ntlm-users", "NORVTEST:filed-user:filed-pass\n");
  setenv("NTLM_USER_FILE", file.c_str(), 1);
  nettest::LogCapture capture;
  // No configured user: the mechanism takes its default credentials.
  auto c = CreateContext("127.0.0.1", std::to_string(echo_.port()), "127.0.0.1", "", "");
  ASSERT_TRUE(c);
  TunnelRun run = OpenTunnel(squid.port(), *c);
  unsetenv("NTLM_USER_FILE");
  ASSERT_EQ(run.result, RESULT_CONNECTED) << capture.Dump() << squid.Logs();
  ExpectEcho(run.fd);
  close(run.fd);
}

// The default NTLM credentials come from the user's file, whose login the
// proxy refuses; the user puts the right one into the file, and the next
// tunnel takes it instead of the refused credentials acquired before.
TEST_F(ProxyTunnelTest, SquidNtlmCredentialsFixedInTheirFileServeTheNextTunnel) {
  if (!ProxyFixture::Available(ProxyFixture::Kind::Squid)) GTEST_SKIP() << "squid not installed";
  ProxyFixture::Options o;
  o.basic = false;
  o.ntlm = true;
  o.ntlm_refused_users = {"old-user"};
  ProxyFixture squid(o);
  ASSERT_TRUE(squid.ok()) << squid.error();
  testsupport::TempDir dir;
  const std::string file = dir.Write("ntlm-users", "NORVTEST:old-user:old-pass\n");
  setenv("NTLM_USER_FILE", file.c_str(), 1);
  struct Unset {
    ~Unset() { unsetenv("NTLM_USER_FILE"); }
  } unset;
  // A proxy name of this run's own: the process keeps acquired credentials
  // per proxy.
  static int run_number = 0;
  const std::string proxy = "ntlm-file-" + std::to_string(++run_number) + ".invalid";
  const std::string port = std::to_string(echo_.port());
  {
    nettest::LogCapture capture;
    auto c = CreateContext("127.0.0.1", port, proxy, "", "");
    ASSERT_TRUE(c);
    TunnelRun run = OpenTunnel(squid.port(), *c);
    EXPECT_EQ(run.result, RESULT_FAILED) << capture.Dump() << squid.Logs() << squid.AccessLog();
    EXPECT_EQ(capture.Count("the proxy " + proxy + " refused the NTLM credentials of the logged-on user"), 1)
        << capture.Dump();
  }
  dir.Write("ntlm-users", "NORVTEST:new-user:new-pass\n");
  auto c = CreateContext("127.0.0.1", port, proxy, "", "");
  ASSERT_TRUE(c);
  TunnelRun run = OpenTunnel(squid.port(), *c);
  ASSERT_EQ(run.result, RESULT_CONNECTED) << squid.Logs();
  ExpectEcho(run.fd);
  close(run.fd);
  EXPECT_TRUE(squid.WaitForAccessLog("new-user")) << squid.AccessLog();
}

TEST_F(ProxyTunnelTest, TinyproxyBasicAndRefusedPort) {
  if (!ProxyFixture::Available(ProxyFixture::Kind::Tinyproxy)) GTEST_SKIP() << "tinyproxy not installed";
  ProxyFixture::Options o;
  o.kind = ProxyFixture::Kind::Tinyproxy;
  o.connect_ports = {echo_.port()};
  ProxyFixture tiny(o);
  ASSERT_TRUE(tiny.ok()) << tiny.error();

  auto c = CreateContext("127.0.0.1", std::to_string(echo_.port()), "127.0.0.1", o.user, o.password);
  ASSERT_TRUE(c);
  TunnelRun run = OpenTunnel(tiny.port(), *c);
  ASSERT_EQ(run.result, RESULT_CONNECTED) << tiny.Logs();
  ExpectEcho(run.fd);
  close(run.fd);

  // Basic is remembered, so the refusal comes at once for a port not allowed.
  nettest::EchoServer other;
  auto refused = CreateContext("127.0.0.1", std::to_string(other.port()), "127.0.0.1", o.user, o.password);
  ASSERT_TRUE(refused);
  TunnelRun no = OpenTunnel(tiny.port(), *refused);
  EXPECT_EQ(no.result, RESULT_FAILED) << tiny.Logs();
  EXPECT_EQ(no.fd, -1);
}

namespace {

// The scheme word of a request's Proxy-Authorization line, "" without one.
std::string SchemeOf(const std::string& request) {
  const std::string prefix = "Proxy-Authorization: ";
  const std::size_t at = request.find(prefix);
  if (at == std::string::npos) return "";
  const std::size_t start = at + prefix.size();
  return request.substr(start, request.find(' ', start) - start);
}

// The token or credentials of a request's Proxy-Authorization line.
std::string CredentialsOf(const std::string& request) {
  const std::string prefix = "Proxy-Authorization: ";
  const std::size_t at = request.find(prefix);
  if (at == std::string::npos) return "";
  const std::size_t start = request.find(' ', at + prefix.size()) + 1;
  return request.substr(start, request.find("\r\n", start) - start);
}

enum class Ticket { Valid, None, Expired, WrongRealm };

void PrintTo(Ticket ticket, std::ostream* out) {
  const char* names[] = {"valid ticket", "no ticket", "expired ticket", "ticket of another realm"};
  *out << names[static_cast<int>(ticket)];
}

}  // namespace

// Against a real KDC and squid's Kerberos helper: the scheme the client
// picks among the proxy's offers, and what the user meets when the ticket
// is missing, expired, of another realm or refused by the proxy. The proxy
// is named "localhost", the host of its service principal.
TEST_F(ProxyTunnelTest, SquidKerberosNegotiate) {
  if (!ProxyFixture::Available(ProxyFixture::Kind::Squid)) GTEST_SKIP() << "squid not installed";
  if (!KerberosRealm::Available()) GTEST_SKIP() << "krb5-kdc not installed";
  KerberosRealm::Options ro;
  ro.other_realm = "OTHER.TEST";
  KerberosRealm realm(ro);
  ASSERT_TRUE(realm.ok()) << realm.error();
  ASSERT_TRUE(realm.AddUser("tester", "kerberos-pass"));
  ASSERT_TRUE(realm.AddUser("tester", "other-pass", "OTHER.TEST"));
  const std::string stale = realm.StaleKeytab();
  ASSERT_FALSE(stale.empty()) << realm.Logs();

  struct Row {
    Ticket ticket;
    bool connected;
    const char* scheme;  // of the request the proxy let through
    int remembered;      // AuthStateTable after the run
    const char* log;     // a line that says why Kerberos was not used
  };
  struct Proxy {
    const char* name;
    bool ntlm;
    bool basic;
    bool stale_keytab;
    std::vector<Row> rows;
  };
  const Proxy proxies[] = {
      {"Negotiate",
       false,
       false,
       false,
       {{Ticket::Valid, true, "Negotiate", AUTH_SCHEME_NEGOTIATE, ""},
        {Ticket::None, false, "", AUTH_SCHEME_NONE, "no Kerberos ticket: No Kerberos credentials available"},
        {Ticket::WrongRealm, false, "", AUTH_SCHEME_NONE, "not found in Kerberos database"}}},
      {"Negotiate and Basic",
       false,
       true,
       false,
       {{Ticket::None, true, "Basic", AUTH_SCHEME_BASIC, "no Kerberos ticket"},
        {Ticket::Expired, true, "Basic", AUTH_SCHEME_BASIC,
         "no Kerberos token for HTTP@localhost: Ticket expired"},
        {Ticket::WrongRealm, true, "Basic", AUTH_SCHEME_BASIC, "not found in Kerberos database"}}},
      {"Negotiate, NTLM and Basic",
       true,
       true,
       false,
       {{Ticket::Valid, true, "Negotiate", AUTH_SCHEME_NEGOTIATE, ""},
        {Ticket::None, true, "NTLM", AUTH_SCHEME_NTLM, "no Kerberos ticket"}}},
      {"Negotiate and Basic, the ticket refused",
       false,
       true,
       true,
       {{Ticket::Valid, true, "Basic", AUTH_SCHEME_BASIC, "the proxy refused the Kerberos ticket"}}},
      {"Negotiate, the ticket refused",
       false,
       false,
       true,
       {{Ticket::Valid, false, "", AUTH_SCHEME_NEGOTIATE, "the proxy refused the Kerberos ticket"}}},
  };
  for (const Proxy& p : proxies) {
    SCOPED_TRACE(p.name);
    ProxyFixture::Options o;
    o.basic = p.basic;
    o.ntlm = p.ntlm;
    o.kerberos_keytab = p.stale_keytab ? stale : realm.Keytab();
    o.kerberos_principal = realm.ServicePrincipal();
    ProxyFixture squid(o);
    ASSERT_TRUE(squid.ok()) << squid.error();
    for (const Row& row : p.rows) {
      SCOPED_TRACE(::testing::PrintToString(row.ticket));
      AuthStateTable::Instance().ClearForTest();
      realm.Kdestroy();
      if (row.ticket == Ticket::Valid) {
        ASSERT_TRUE(realm.Kinit("tester", "kerberos-pass")) << realm.Logs();
      }
      if (row.ticket == Ticket::WrongRealm) {
        ASSERT_TRUE(realm.Kinit("tester@OTHER.TEST", "other-pass"));
      }
      if (row.ticket == Ticket::Expired) {
        ASSERT_TRUE(realm.Kinit("tester", "kerberos-pass", "1s"));
        ASSERT_TRUE(realm.WaitTicketsExpired());
      }
      nettest::LogCapture capture;
      auto c = CreateContext("127.0.0.1", std::to_string(echo_.port()), "localhost", o.user, o.password);
      ASSERT_TRUE(c);
      TunnelRun run = OpenTunnel(squid.port(), *c);
      ASSERT_FALSE(run.requests.empty());
      // Never a loop: at most the first request and three answers.
      EXPECT_LE(run.requests.size(), 4u);
      EXPECT_EQ(AuthStateTable::Instance().Get("localhost"), row.remembered);
      if (*row.log) {
        EXPECT_TRUE(capture.Contains(row.log)) << capture.Dump();
      }
      if (row.connected) {
        ASSERT_EQ(run.result, RESULT_CONNECTED) << capture.Dump() << squid.Logs();
        EXPECT_EQ(SchemeOf(run.requests.back()), row.scheme);
        ExpectEcho(run.fd);
        close(run.fd);
        if (std::string(row.scheme) == "Negotiate") {
          // squid logs a tunnel once it closed: the user its helper let in.
          EXPECT_TRUE(squid.WaitForAccessLog("tester@NORV.TEST")) << squid.AccessLog();
        }
      } else {
        EXPECT_EQ(run.fd, -1);
        EXPECT_EQ(run.result, RESULT_FAILED);
        EXPECT_TRUE(capture.Contains("[PROXY AUTHENTICATION] failed")) << capture.Dump();
      }
      // No ticket, token or password in the log.
      for (const auto& r : run.requests) {
        const std::string secret = CredentialsOf(r);
        if (!secret.empty()) {
          EXPECT_FALSE(capture.Contains(secret)) << SchemeOf(r);
        }
      }
      EXPECT_FALSE(capture.Contains("kerberos-pass"));
      EXPECT_FALSE(capture.Contains(o.password));
    }
  }
}

// The user's ticket runs out between two tunnels through a proxy that took
// it: the next tunnel says why once and goes on with the proxy's Basic;
// once the user has a fresh ticket, a proxy that takes only Kerberos lets
// the next tunnel through with it.
TEST_F(ProxyTunnelTest, SquidKerberosTicketExpiresBetweenTunnels) {
  if (!ProxyFixture::Available(ProxyFixture::Kind::Squid)) GTEST_SKIP() << "squid not installed";
  if (!KerberosRealm::Available()) GTEST_SKIP() << "krb5-kdc not installed";
  KerberosRealm realm;
  ASSERT_TRUE(realm.ok()) << realm.error();
  ASSERT_TRUE(realm.AddUser("tester", "kerberos-pass"));
  const std::string port = std::to_string(echo_.port());
  for (const bool basic : {true, false}) {
    SCOPED_TRACE(basic ? "Negotiate and Basic" : "Negotiate");
    AuthStateTable::Instance().ClearForTest();
    ProxyFixture::Options o;
    o.basic = basic;
    o.kerberos_keytab = realm.Keytab();
    o.kerberos_principal = realm.ServicePrincipal();
    ProxyFixture squid(o);
    ASSERT_TRUE(squid.ok()) << squid.error();

    realm.Kdestroy();
    ASSERT_TRUE(realm.Kinit("tester", "kerberos-pass")) << realm.Logs();
    auto first = CreateContext("127.0.0.1", port, "localhost", o.user, o.password);
    ASSERT_TRUE(first);
    TunnelRun taken = OpenTunnel(squid.port(), *first);
    ASSERT_EQ(taken.result, RESULT_CONNECTED) << squid.Logs();
    EXPECT_EQ(SchemeOf(taken.requests.back()), "Negotiate");
    close(taken.fd);

    // The ticket in the cache is one that has run out.
    realm.Kdestroy();
    ASSERT_TRUE(realm.Kinit("tester", "kerberos-pass", "1s")) << realm.Logs();
    ASSERT_TRUE(realm.WaitTicketsExpired());
    {
      nettest::LogCapture capture;
      auto later = CreateContext("127.0.0.1", port, "localhost", o.user, o.password);
      ASSERT_TRUE(later);
      TunnelRun run = OpenTunnel(squid.port(), *later);
      EXPECT_EQ(capture.Count("Ticket expired"), 1) << capture.Dump();
      if (basic) {
        ASSERT_EQ(run.result, RESULT_CONNECTED) << capture.Dump() << squid.Logs();
        EXPECT_EQ(SchemeOf(run.requests.back()), "Basic");
        close(run.fd);
        continue;
      }
      EXPECT_EQ(run.result, RESULT_FAILED);
      EXPECT_EQ(capture.Count("[PROXY AUTHENTICATION] failed"), 1) << capture.Dump();
    }

    realm.Kdestroy();
    ASSERT_TRUE(realm.Kinit("tester", "kerberos-pass")) << realm.Logs();
    auto renewed = CreateContext("127.0.0.1", port, "localhost", o.user, o.password);
    ASSERT_TRUE(renewed);
    TunnelRun run = OpenTunnel(squid.port(), *renewed);
    ASSERT_EQ(run.result, RESULT_CONNECTED) << squid.Logs();
    EXPECT_EQ(run.requests.size(), 1u);
    EXPECT_EQ(SchemeOf(run.requests.back()), "Negotiate");
    ExpectEcho(run.fd);
    close(run.fd);
  }
}
