/*
 * Drives the client's side of an HTTP CONNECT negotiation with canned proxy replies and checks the
 * requests, results and log lines they lead to. A test creates a context, passes reply bytes in
 * through Feed, and reads the next request, the result and must_close from the context. Tokens
 * come from a scripted provider installed by the fixture, so NTLM and Kerberos exchanges have
 * predictable text. The scheme learned for a proxy lives in a singleton table that outlasts
 * contexts, so the fixture clears it around each test and loops clear it where a remembered scheme
 * would change the next case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HttpLogCapture.h"
#include "NtlmMessages.h"
#include "net/HttpBase64.h"
#include "net/ProxyAuthProvider.h"
#include "net/ProxyAuthStateTable.h"
#include "net/ProxyConnectContext.h"
#include "net/ProxyLogToSink.h"

using namespace proxy_connect;

namespace {

// Scripted provider: the first NTLM step yields "TYPE1-TOKEN", the second
// "TYPE3-RESPONSE-TO-" + the challenge it was given. Kerberos, only with a
// ticket: "KRB-AP-REQ", then "KRB-NEXT-TO-" + the acceptor's token, which
// ends the exchange when it is "REJECT".
class ScriptedProvider : public ProxyAuthProvider {
 public:
  // The three switches choose what the provider can do, and a test may flip them between contexts.
  // The members after them record what it was asked.
  bool loads = true;
  bool has_credentials = true;
  bool kerberos_ticket = false;
  std::vector<AuthMechanism> mechanisms;  // of each InitializeContext
  std::vector<std::string> inputs;
  std::vector<std::string> targets;
  int contexts_deleted = 0;
  int credentials_freed = 0;
  int credentials_acquired = 0;
  int kerberos_asked = 0;
  // Only its address is used: it serves as the context handle, and the second step checks that the
  // same handle comes back.
  int ctx_storage = 0;

  bool Load() override { return loads; }
  // Kerberos requests are counted before the ticket is looked at, so refused ones count too.
  // credentials_acquired counts only successful acquisitions for the other mechanism.
  int AcquireOutboundCredentials(AuthMechanism mechanism, const std::string&, const std::string&,
                                 CredHandle& out) override {
    if (mechanism == AuthMechanism::Kerberos) {
      ++kerberos_asked;
      if (!kerberos_ticket) return 0x70000;
      // The handles only need to be non-null and are never read through here, so an address at
      // hand will do.
      out.value = &kerberos_ticket;
      return SEC_E_OK;
    }
    if (!has_credentials) return 0x8009030e;
    ++credentials_acquired;
    out.value = this;
    return SEC_E_OK;
  }
  // A null input marks the first step of an exchange and a non-null one carries the proxy's token.
  // Wrong sequences, such as a second step without the handle from the first, return an error and
  // so fail the test that caused them.
  int InitializeContext(AuthMechanism mechanism, CredHandle&, CtxHandle* existing, const std::string& target,
                        const std::string* input, CtxHandle& out, std::string& token) override {
    targets.push_back(target);
    mechanisms.push_back(mechanism);
    out.value = &ctx_storage;
    if (mechanism == AuthMechanism::Kerberos) {
      if (!input) {
        token = "KRB-AP-REQ";
        return SEC_I_CONTINUE_NEEDED;
      }
      // Fails for a lost handle as well as for the scripted "REJECT", which lets a test play a
      // proxy that refuses the ticket with a token of its own.
      if (!existing || existing->value != &ctx_storage || *input == "REJECT") return 0xd0000;
      token = "KRB-NEXT-TO-" + *input;
      return SEC_E_OK;
    }
    if (!input) {
      // A first NTLM step must start from nothing; a context left over from an earlier exchange is
      // an error.
      if (existing) return 0x80090308;
      token = "TYPE1-TOKEN";
      return SEC_I_CONTINUE_NEEDED;
    }
    if (!existing || existing->value != &ctx_storage) return 0x80090308;
    // Reached only by challenges that came with the right handle, so an empty list proves that the
    // provider was never given one.
    inputs.push_back(*input);
    token = "TYPE3-RESPONSE-TO-" + *input;
    return SEC_E_OK;
  }
  void DeleteContext(CtxHandle& c) override {
    ++contexts_deleted;
    c.value = nullptr;
  }
  void FreeCredentials(CredHandle& c) override {
    ++credentials_freed;
    c.value = nullptr;
  }
  std::string SamCompatibleUserName(const std::string& u) override { return u; }
};

const char kUserAgent[] =
    "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)\r\n";

// The exact text expected of a request, header order included. auth_line is either empty or one
// whole line with its line end, and belongs between Content-Length and Host.
std::string ConnectText(const std::string& host, const std::string& port, const std::string& auth_line) {
  return "CONNECT " + host + ":" + port + " HTTP/1.0\r\n" + "Proxy-Connection: Keep-Alive\r\n" +
         "Connection: Keep-Alive\r\n" + kUserAgent + "Content-Length: 0\r\n" + auth_line + "Host: " + host +
         "\r\n" + "Pragma: no-cache\r\n\r\n";
}

// Passes the length along, so bytes after a zero byte are fed too. Each call stands for one piece
// read from the proxy.
int Feed(context& c, const std::string& bytes) { return c.HandleProxyResponse(bytes.data(), bytes.size()); }

// Gives each offer a header line of its own. extra has to consist of whole lines with their line
// ends. The body "deny" is four bytes long, matching the length announced, so a reply is complete
// in one Feed.
std::string Reply407(const std::vector<std::string>& offers, const std::string& extra = "") {
  std::string r = "HTTP/1.0 407 Proxy Authentication Required\r\n";
  for (const auto& o : offers) r += "Proxy-Authenticate: " + o + "\r\n";
  r += extra;
  r += "Content-Length: 4\r\n\r\ndeny";
  return r;
}

class ProxyConnectContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table belongs to the process, so a scheme remembered by an earlier test would otherwise
    // put credentials into the first request of this one.
    AuthStateTable::Instance().ClearForTest();
    provider_ = std::make_shared<ScriptedProvider>();
    // The fixture keeps its own pointer to the provider, through which the tests set the switches
    // and read the counters.
    SetProxyAuthProviderForTest(provider_);
  }
  void TearDown() override {
    SetProxyAuthProviderForTest(nullptr);
    AuthStateTable::Instance().ClearForTest();
  }
  std::shared_ptr<ScriptedProvider> provider_;
};

}  // namespace

TEST_F(ProxyConnectContextTest, FirstRequestAndConnectedInChunks) {
  auto c = CreateContext("hub.example.com", "443", "proxy.local", "", "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->request, ConnectText("hub.example.com", "443", ""));
  const std::string reply = "HTTP/1.0 200 Connection established\r\n\r\n";
  // Ten bytes end inside the status code, at "HTTP/1.0 2", so the context must keep them and
  // decide only when the empty line has arrived.
  EXPECT_EQ(Feed(*c, reply.substr(0, 10)), RESULT_INCOMPLETE);
  EXPECT_EQ(Feed(*c, reply.substr(10)), RESULT_CONNECTED);
  EXPECT_EQ(c->result, RESULT_CONNECTED);
  EXPECT_FALSE(c->must_close);
}

TEST_F(ProxyConnectContextTest, BytesAfterTheHeadBelongToTheTunnel) {
  // The length is given because the text contains a zero byte: 12 characters up to the line feed,
  // the zero and the x make 14.
  const std::string tunnel("RFB 003.008\n\0x", 14);
  // A 2xx reply to CONNECT has no body, whatever length it names: the
  // tunnel begins right after its head.
  for (const char* extra : {"", "Content-Length: 0\r\n", "Content-Length: 5\r\n", "Content-Length: 100\r\n",
                            "Content-Length: many\r\n"}) {
    auto c = CreateContext("hub.example.com", "443", "proxy.local", "", "");
    ASSERT_TRUE(c);
    // Head and tunnel bytes arrive in one piece. With "Content-Length: 5" a reader that believed
    // the header would swallow "RFB 0" and the tunnel would start in the wrong place.
    EXPECT_EQ(Feed(*c, "HTTP/1.0 200 Connection established\r\n" + std::string(extra) + "\r\n" + tunnel),
              RESULT_CONNECTED)
        << extra;
    EXPECT_EQ(c->tunnel_bytes, tunnel) << extra;
  }
}

TEST_F(ProxyConnectContextTest, BasicOfferGivesOneLineAndIsRemembered) {
  const std::string user = "a-rather-long-user-name@example.com";
  const std::string password = "and-a-long-password-too-0123456789";
  // 48 bytes encode to 64 Base64 characters, a width at which some encoders break the line. These
  // 70 bytes give 96, so such a break would show up inside the header.
  ASSERT_GT((user + ":" + password).size(), 48u);
  auto c = CreateContext("hub.example.com", "443", "proxy.local", user, password);
  ASSERT_TRUE(c);
  EXPECT_EQ(Feed(*c, Reply407({"Basic realm=\"squid\""})), RESULT_CONTINUE);
  const std::string line =
      "Proxy-Authorization: Basic " + http_client::Base64Encode(user + ":" + password) + "\r\n";
  EXPECT_EQ(c->request, ConnectText("hub.example.com", "443", line));
  EXPECT_EQ(AuthStateTable::Instance().Get("proxy.local"), AUTH_SCHEME_BASIC);
  // The table compares proxy names exactly, including their case.
  EXPECT_EQ(AuthStateTable::Instance().Get("PROXY.local"), AUTH_SCHEME_NONE);

  // A different target behind the same proxy gets the login in its first request, without a 407
  // round before it.
  auto second = CreateContext("other.example.com", "8443", "proxy.local", user, password);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->request, ConnectText("other.example.com", "8443", line));
}

TEST_F(ProxyConnectContextTest, BasicWithoutCredentialsFailsInsteadOfResending) {
  // Either half of the login may be absent: a user without a password, and a password without a
  // user. Neither is enough for Basic.
  for (const auto& creds : {std::make_pair(std::string("user"), std::string()),
                            std::make_pair(std::string(), std::string("pw"))}) {
    auto c = CreateContext("hub.example.com", "443", "proxy.local", creds.first, creds.second);
    ASSERT_TRUE(c);
    EXPECT_EQ(Feed(*c, Reply407({"Basic realm=\"x\""})), RESULT_FAILED);
    // An empty request after a failure leaves the caller nothing to send again.
    EXPECT_TRUE(c->request.empty());
  }
}

// A login the proxy refused (a wrong password, or one changed at the
// proxy since) is not sent again: each repetition counts against the
// account. The refusal is told once, plainly, whether Basic came from the
// proxy's offer or was remembered for it.
TEST_F(ProxyConnectContextTest, ARefusedBasicLoginIsNotSentAgain) {
  const std::string basic = "Proxy-Authorization: Basic " + http_client::Base64Encode("user:wrong") + "\r\n";
  struct Case {
    const char* name;
    bool remembered;
    // How often the login may go out in total. It is one in both cases, although the remembered
    // login leaves with the first request and the offered one only after a 407.
    int logins_sent;
  };
  for (const Case& row : {Case{"offered", false, 1}, Case{"remembered", true, 1}}) {
    SCOPED_TRACE(row.name);
    AuthStateTable::Instance().ClearForTest();
    if (row.remembered) AuthStateTable::Instance().Set("proxy.local", AUTH_SCHEME_BASIC);
    nettest::LogCapture capture;
    auto c = CreateContext("hub.example.com", "443", "proxy.local", "user", "wrong");
    ASSERT_TRUE(c);
    // Counts a login already in the first request; the loop adds those in the answers. Offered: 0,
    // then 1 after the first 407, and the second 407 fails. Remembered: 1 at once, and the first
    // 407 fails.
    int logins = c->request.find(basic) != std::string::npos ? 1 : 0;
    // The limit of ten rounds ends the loop for a context that would go on answering, so the count
    // fails instead of the test hanging.
    for (int round = 0; round < 10 && Feed(*c, Reply407({"Basic realm=\"x\""})) == RESULT_CONTINUE; ++round)
      if (c->request.find(basic) != std::string::npos) ++logins;
    EXPECT_EQ(c->result, RESULT_FAILED);
    EXPECT_TRUE(c->request.empty());
    EXPECT_EQ(logins, row.logins_sent);
    EXPECT_EQ(capture.Count("the proxy proxy.local refused the configured proxy user and password"), 1)
        << capture.Dump();
  }
}

// A refused Basic login still leaves the schemes the proxy offers besides
// it: one that now asks for NTLM gets it.
TEST_F(ProxyConnectContextTest, ARefusedBasicLoginLeavesTheOtherOfferedSchemes) {
  AuthStateTable::Instance().Set("proxy.local", AUTH_SCHEME_BASIC);
  auto c = CreateContext("hub.example.com", "443", "proxy.local", "dom\\user", "pw");
  ASSERT_TRUE(c);
  // The first request carried the remembered Basic login, so this 407 is its refusal as well as a
  // new offer.
  EXPECT_EQ(Feed(*c, Reply407({"NTLM", "Basic realm=\"x\""})), RESULT_CONTINUE);
  EXPECT_EQ(c->request, ConnectText("hub.example.com", "443",
                                    "Proxy-Authorization: NTLM " + http_client::Base64Encode("TYPE1-TOKEN") + "\r\n"));
}

// The proxy refuses our answer to its NTLM challenge (the password is wrong,
// or was changed since): the refusal is told once, plainly, the proxy's
// Basic still follows when it offers it, and the next tunnel acquires the
// credentials afresh instead of taking the refused ones again.
TEST_F(ProxyConnectContextTest, RefusedNtlmCredentialsAreToldOnceAndAcquiredAfresh) {
  const std::string challenge = "NTLM " + http_client::Base64Encode(nettest::NtlmChallengeMessage("D"));
  const std::string refusal = "the proxy proxy.local refused the NTLM credentials of the configured proxy user";
  struct Case {
    const char* name;
    std::vector<std::string> offers;
    int result;
    // The request expected after the refusal, empty where the negotiation ends.
    std::string next;
  };
  const Case cases[] = {
      {"NTLM only", {"NTLM"}, RESULT_FAILED, ""},
      {"NTLM and Basic",
       {"NTLM", "Basic realm=\"x\""},
       RESULT_CONTINUE,
       ConnectText("hub.example.com", "443",
                   "Proxy-Authorization: Basic " + http_client::Base64Encode("dom\\user:pw") + "\r\n")},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    AuthStateTable::Instance().ClearForTest();
    // A new provider for each row starts the acquisition counter at zero, which the counts of 1
    // and 2 below depend on.
    provider_ = std::make_shared<ScriptedProvider>();
    SetProxyAuthProviderForTest(provider_);
    nettest::LogCapture capture;
    auto c = CreateContext("hub.example.com", "443", "proxy.local", "dom\\user", "pw");
    ASSERT_TRUE(c);
    ASSERT_EQ(Feed(*c, Reply407(row.offers)), RESULT_CONTINUE);
    // The second of three replies: the first offers the schemes, this one carries the challenge,
    // and the third repeats the offers, which now means that the answer was refused.
    ASSERT_EQ(Feed(*c, Reply407({challenge})), RESULT_CONTINUE);
    EXPECT_EQ(Feed(*c, Reply407(row.offers)), row.result);
    EXPECT_EQ(c->request, row.next);
    EXPECT_EQ(capture.Count(refusal), 1) << capture.Dump();
    // The refusal has a line of its own; the general lines about unanswerable offers or unexpected
    // states must not appear beside it.
    EXPECT_FALSE(capture.Contains("could be answered")) << capture.Dump();
    EXPECT_FALSE(capture.Contains("in state")) << capture.Dump();
    EXPECT_EQ(provider_->credentials_acquired, 1);

    // Set by hand so that both rows go on alike, whatever scheme the exchange above left in the
    // table. The new context then starts with NTLM at once.
    AuthStateTable::Instance().Set("proxy.local", AUTH_SCHEME_NTLM);
    auto next = CreateContext("hub.example.com", "443", "proxy.local", "dom\\user", "pw");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->request,
              ConnectText("hub.example.com", "443",
                          "Proxy-Authorization: NTLM " + http_client::Base64Encode("TYPE1-TOKEN") + "\r\n"));
    // Two acquisitions for the same proxy and user: after a refusal the stored credentials are not
    // used again, in contrast to the test of one acquisition per identity below.
    EXPECT_EQ(provider_->credentials_acquired, 2);
  }
}

TEST_F(ProxyConnectContextTest, NtlmExchange) {
  auto c = CreateContext("hub.example.com", "443", "proxy.local", "", "");
  ASSERT_TRUE(c);
  // Negotiate is offered first, but the provider has no ticket by default, so the answer moves on
  // to NTLM and leaves Basic unused.
  EXPECT_EQ(Feed(*c, Reply407({"Negotiate", "NTLM", "Basic realm=\"x\""})), RESULT_CONTINUE);
  EXPECT_EQ(c->request,
            ConnectText("hub.example.com", "443",
                        "Proxy-Authorization: NTLM " + http_client::Base64Encode("TYPE1-TOKEN") + "\r\n"));
  EXPECT_EQ(AuthStateTable::Instance().Get("proxy.local"), AUTH_SCHEME_NTLM);
  // One entry means that Kerberos stopped at the credentials and never got as far as building a
  // context.
  ASSERT_EQ(provider_->targets.size(), 1u);
  EXPECT_EQ(provider_->targets[0], "HTTP@proxy.local");

  const std::string challenge = nettest::NtlmChallengeMessage("DOMAIN");
  EXPECT_EQ(Feed(*c, Reply407({"NTLM " + http_client::Base64Encode(challenge)})), RESULT_CONTINUE);
  ASSERT_EQ(provider_->inputs.size(), 1u);
  // The provider must receive the decoded bytes, not the Base64 text of the header.
  EXPECT_EQ(provider_->inputs[0], challenge);
  EXPECT_EQ(c->request,
            ConnectText("hub.example.com", "443",
                        "Proxy-Authorization: NTLM " +
                            http_client::Base64Encode("TYPE3-RESPONSE-TO-" + challenge) + "\r\n"));
  EXPECT_EQ(Feed(*c, "HTTP/1.1 200 Connection established\r\n\r\n"), RESULT_CONNECTED);
  c.reset();
  // Both steps worked on one security context, so destroying the connection's context deletes
  // exactly one.
  EXPECT_EQ(provider_->contexts_deleted, 1);

  // Remembered: the next context for this proxy starts with the type-1 token.
  auto next = CreateContext("hub.example.com", "443", "proxy.local", "", "");
  ASSERT_TRUE(next);
  EXPECT_NE(next->request.find("Proxy-Authorization: NTLM "), std::string::npos);
}

// A Negotiate offer is answered with Kerberos under its own scheme word;
// NTLM and Basic follow, in that order, when Kerberos gives no token or the
// proxy refuses it, and the scheme that follows a refusal goes over a fresh
// connection.
TEST_F(ProxyConnectContextTest, NegotiateIsKerberosThenTheOtherSchemes) {
  const std::vector<std::string> all = {"Negotiate", "NTLM", "Basic realm=\"x\""};
  auto line = [](const std::string& scheme, const std::string& raw) {
    return "Proxy-Authorization: " + scheme + " " + http_client::Base64Encode(raw) + "\r\n";
  };
  struct Row {
    const char* name;
    bool ticket;
    std::vector<std::string> first;   // the proxy's first 407
    std::string first_line;           // the answer's authorization line, "" when it fails
    std::vector<std::string> second;  // the proxy's answer to it, none when empty
    std::string second_line;
    bool fresh;  // the second answer goes over a fresh connection
    // What the table holds at the end of the row. A refused Negotiate stays there when no other
    // scheme follows it, while a proxy that was never answered leaves no entry.
    int remembered;
  };
  const Row rows[] = {
      {"ticket, all offered", true, all, line("Negotiate", "KRB-AP-REQ"),
       {"Negotiate " + http_client::Base64Encode("MORE")}, line("Negotiate", "KRB-NEXT-TO-MORE"), false,
       AUTH_SCHEME_NEGOTIATE},
      {"ticket refused, all offered", true, all, line("Negotiate", "KRB-AP-REQ"), all, line("NTLM", "TYPE1-TOKEN"),
       true, AUTH_SCHEME_NTLM},
      {"ticket refused with a token", true, {"Negotiate", "Basic realm=\"x\""}, line("Negotiate", "KRB-AP-REQ"),
       {"Negotiate " + http_client::Base64Encode("REJECT"), "Basic realm=\"x\""},
       line("Basic", "user:pw"), true, AUTH_SCHEME_BASIC},
      {"ticket refused, Negotiate only", true, {"Negotiate"}, line("Negotiate", "KRB-AP-REQ"), {"Negotiate"}, "",
       false, AUTH_SCHEME_NEGOTIATE},
      {"no ticket, all offered", false, all, line("NTLM", "TYPE1-TOKEN"), {}, "", false, AUTH_SCHEME_NTLM},
      {"no ticket, Negotiate and Basic", false, {"Negotiate", "Basic realm=\"x\""}, line("Basic", "user:pw"), {},
       "", false, AUTH_SCHEME_BASIC},
      {"no ticket, Negotiate only", false, {"Negotiate"}, "", {}, "", false, AUTH_SCHEME_NONE},
  };
  // In the row "ticket refused, all offered" the first 407 is answered with KRB-AP-REQ. The second
  // offers a bare Negotiate again, which counts as the refusal, so NTLM starts with must_close set
  // and replaces Negotiate in the table.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AuthStateTable::Instance().ClearForTest();
    // All rows share the fixture's provider, so only the ticket switch is set anew and the
    // recorded targets keep adding up.
    provider_->kerberos_ticket = row.ticket;
    nettest::LogCapture capture;
    auto c = CreateContext("hub.example.com", "443", "proxy.local", "user", "pw");
    ASSERT_TRUE(c);
    const int first = Feed(*c, Reply407(row.first));
    if (row.first_line.empty()) {
      EXPECT_EQ(first, RESULT_FAILED);
      EXPECT_TRUE(c->request.empty());
      EXPECT_TRUE(capture.Contains("no scheme the proxy offers (Negotiate) could be answered")) << capture.Dump();
    } else {
      ASSERT_EQ(first, RESULT_CONTINUE);
      EXPECT_EQ(c->request, ConnectText("hub.example.com", "443", row.first_line));
      // The first answer may use the connection the 407 came on; only a change of scheme after a
      // refused ticket asks for a new one.
      EXPECT_FALSE(c->must_close);
    }
    if (!row.second.empty()) {
      const int second = Feed(*c, Reply407(row.second));
      if (row.second_line.empty()) {
        EXPECT_EQ(second, RESULT_FAILED);
        // With nothing left to try, the log has to name the ticket as the reason.
        EXPECT_TRUE(capture.Contains("the proxy refused the Kerberos ticket"));
      } else {
        ASSERT_EQ(second, RESULT_CONTINUE);
        EXPECT_EQ(c->request, ConnectText("hub.example.com", "443", row.second_line));
        EXPECT_EQ(c->must_close, row.fresh);
      }
    }
    EXPECT_EQ(AuthStateTable::Instance().Get("proxy.local"), row.remembered);
  }
  ASSERT_FALSE(provider_->targets.empty());
  EXPECT_EQ(provider_->targets[0], "HTTP@proxy.local");
}

// The proxy's users name it with its port; its Kerberos service is the host
// alone, HTTP/<host>.
TEST_F(ProxyConnectContextTest, TheServiceIsTheProxyHostWithoutItsPort) {
  provider_->kerberos_ticket = true;
  // A port is removed after a name, an IPv4 address or a bracketed IPv6 address, and the brackets
  // go with it. A bare "fd00::7" has to stay whole: its last group looks like a port but belongs
  // to the address.
  const std::pair<const char*, const char*> rows[] = {{"proxy.local", "HTTP@proxy.local"},
                                                      {"proxy.local:3128", "HTTP@proxy.local"},
                                                      {"10.0.0.7:8080", "HTTP@10.0.0.7"},
                                                      {"[fd00::7]:8080", "HTTP@fd00::7"},
                                                      {"fd00::7", "HTTP@fd00::7"}};
  for (const auto& [proxy, service] : rows) {
    AuthStateTable::Instance().ClearForTest();
    // Emptied for each row, so that the single entry checked below comes from this proxy.
    provider_->targets.clear();
    auto c = CreateContext("hub.example.com", "443", proxy, "", "");
    ASSERT_TRUE(c);
    ASSERT_EQ(Feed(*c, Reply407({"Negotiate"})), RESULT_CONTINUE);
    ASSERT_EQ(provider_->targets.size(), 1u);
    EXPECT_EQ(provider_->targets[0], service) << proxy;
  }
}

TEST_F(ProxyConnectContextTest, RememberedNegotiateWaitsForATicket) {
  AuthStateTable::Instance().Set("proxy.local", AUTH_SCHEME_NEGOTIATE);
  provider_->kerberos_ticket = true;
  auto with = CreateContext("hub.example.com", "443", "proxy.local", "", "");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->request, ConnectText("hub.example.com", "443",
                                       "Proxy-Authorization: Negotiate " +
                                           http_client::Base64Encode("KRB-AP-REQ") + "\r\n"));
  // The ticket is gone but the table still says Negotiate. The second context must then send a
  // plain first request and neither fail nor fall back to another scheme unasked.
  provider_->kerberos_ticket = false;
  auto without = CreateContext("hub.example.com", "443", "proxy.local", "", "");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->request, ConnectText("hub.example.com", "443", ""));
}

// Kerberos worked through this proxy before and the ticket has expired
// since: the ticket is asked for once, and the proxy's next scheme follows
// its offers.
TEST_F(ProxyConnectContextTest, RememberedNegotiateWithoutATicketAsksForItOnce) {
  AuthStateTable::Instance().Set("proxy.local", AUTH_SCHEME_NEGOTIATE);
  provider_->kerberos_ticket = false;
  auto c = CreateContext("hub.example.com", "443", "proxy.local", "user", "pw");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->request, ConnectText("hub.example.com", "443", ""));
  ASSERT_EQ(Feed(*c, Reply407({"Negotiate", "Basic realm=\"x\""})), RESULT_CONTINUE);
  EXPECT_EQ(c->request, ConnectText("hub.example.com", "443",
                                    "Proxy-Authorization: Basic " + http_client::Base64Encode("user:pw") + "\r\n"));
  // The one request was made while the context was created. The 407 offers Negotiate again, but
  // this context already knows that there is no ticket and goes on to Basic.
  EXPECT_EQ(provider_->kerberos_asked, 1);
}

TEST_F(ProxyConnectContextTest, CredentialsAreAcquiredOncePerProxyIdentity) {
  // Each acquisition costs the mechanism memory it never returns.
  const std::string challenge = "NTLM " + http_client::Base64Encode(nettest::NtlmChallengeMessage("D"));
  for (int i = 0; i < 3; ++i) {
    auto c = CreateContext("hub.example.com", "443", "proxy.local", "dom\\user", "pw");
    ASSERT_TRUE(c);
    // After the first, NTLM is remembered: the type-1 token goes out at once.
    if (i == 0) {
      ASSERT_EQ(Feed(*c, Reply407({"NTLM"})), RESULT_CONTINUE);
    }
    ASSERT_EQ(Feed(*c, Reply407({challenge})), RESULT_CONTINUE);
  }
  // Three contexts ran a full exchange for the same proxy and user on one set of credentials.
  EXPECT_EQ(provider_->credentials_acquired, 1);
  // NTLM is remembered for this proxy, so creating the context is enough to acquire credentials
  // for the new user. The other proxy is unknown so far and needs a 407 first.
  auto other_user = CreateContext("hub.example.com", "443", "proxy.local", "dom\\other", "pw");
  ASSERT_TRUE(other_user);
  auto other_proxy = CreateContext("hub.example.com", "443", "proxy2.local", "dom\\user", "pw");
  ASSERT_TRUE(other_proxy);
  EXPECT_EQ(Feed(*other_proxy, Reply407({"NTLM"})), RESULT_CONTINUE);
  // One for the original user, one for the other user and one for the other proxy.
  EXPECT_EQ(provider_->credentials_acquired, 3);
  // The contexts of the loop are gone by now, yet nothing was freed: the credentials outlive the
  // contexts that use them.
  EXPECT_EQ(provider_->credentials_freed, 0);
}

TEST_F(ProxyConnectContextTest, MalformedChallengeFailsBeforeTheProviderSeesIt) {
  nettest::LogCapture capture;
  auto c = CreateContext("hub.example.com", "443", "proxy.local", "", "");
  ASSERT_TRUE(c);
  ASSERT_EQ(Feed(*c, Reply407({"NTLM"})), RESULT_CONTINUE);
  // The challenge is only 32 bytes long. It must be turned down by the context's own check, before
  // the mechanism code gets to parse it.
  EXPECT_EQ(Feed(*c, Reply407({"NTLM " + http_client::Base64Encode(nettest::ShortNtlmChallenge())})),
            RESULT_FAILED);
  EXPECT_TRUE(provider_->inputs.empty());
  EXPECT_TRUE(c->request.empty());
  EXPECT_TRUE(capture.Contains("[PROXY AUTHENTICATION][NTLM] refused the proxy's challenge: message of 32 bytes"));
}

// The proxy opens with a challenge although no first token was sent, so there is no exchange for
// it to continue and the negotiation ends.
TEST_F(ProxyConnectContextTest, ChallengeWithoutNegotiateFails) {
  auto c = CreateContext("hub.example.com", "443", "proxy.local", "", "");
  ASSERT_TRUE(c);
  EXPECT_EQ(Feed(*c, Reply407({"NTLM " + http_client::Base64Encode("CHALLENGE")})), RESULT_FAILED);
}

TEST_F(ProxyConnectContextTest, ProviderMissingFallsBackToBasic) {
  // Two ways for NTLM to be unavailable: first the mechanism cannot be loaded, then it loads but
  // finds no credentials. Basic takes over where it is offered; without it the context fails.
  provider_->loads = false;
  auto c = CreateContext("hub.example.com", "443", "proxy.local", "user", "pw");
  ASSERT_TRUE(c);
  EXPECT_EQ(Feed(*c, Reply407({"NTLM", "Basic realm=\"x\""})), RESULT_CONTINUE);
  EXPECT_NE(c->request.find("Proxy-Authorization: Basic "), std::string::npos);

  // The first part left Basic in the table, which would put a login into the next first request.
  AuthStateTable::Instance().ClearForTest();
  provider_->loads = true;
  provider_->has_credentials = false;
  auto only_ntlm = CreateContext("hub.example.com", "443", "proxy.local", "user", "pw");
  ASSERT_TRUE(only_ntlm);
  EXPECT_EQ(Feed(*only_ntlm, Reply407({"NTLM"})), RESULT_FAILED);
  // NTLM is remembered but cannot make a token: the first request goes out without credentials.
  auto again = CreateContext("hub.example.com", "443", "proxy.local", "user", "pw");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->request, ConnectText("hub.example.com", "443", ""));
}

TEST_F(ProxyConnectContextTest, OtherRepliesFail) {
  const std::string replies[] = {
      "HTTP/1.0 403 Forbidden\r\n\r\n",
      "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
      "HTTP/1.0 407 Proxy Authentication Required\r\nServer: x\r\n\r\n",
      "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=x\r\n\r\n",
      "garbage\r\n\r\n",
  };
  for (const auto& reply : replies) {
    // A full login is given, so each failure is due to the reply itself: another status, a 407
    // with no offer, a scheme that is not supported, or text that is not HTTP.
    auto c = CreateContext("hub.example.com", "443", "proxy.local", "u", "p");
    ASSERT_TRUE(c);
    EXPECT_EQ(Feed(*c, reply), RESULT_FAILED) << reply;
  }
}

TEST_F(ProxyConnectContextTest, MustCloseAndReset) {
  // The two headers differ in name and in case, and so do their values, so both have to be matched
  // without regard to case.
  for (const std::string header : {"Proxy-Connection: CLOSE\r\n", "connection: Close\r\n"}) {
    // Each round starts unauthenticated: a Basic login remembered from the
    // one before would be refused by this 407.
    AuthStateTable::Instance().ClearForTest();
    auto c = CreateContext("hub.example.com", "443", "proxy.local", "u", "p");
    ASSERT_TRUE(c);
    EXPECT_EQ(Feed(*c, Reply407({"Basic realm=\"x\""}, header)), RESULT_CONTINUE);
    EXPECT_TRUE(c->must_close);
    // One reconnect is allowed. Reset uses it up and clears must_close for the new connection; a
    // further Reset leaves the count at zero instead of going below it.
    EXPECT_EQ(c->reconnects_left, 1);
    c->Reset();
    EXPECT_FALSE(c->must_close);
    EXPECT_EQ(c->reconnects_left, 0);
    c->Reset();
    EXPECT_EQ(c->reconnects_left, 0);
  }
}

// Host and port are copied into the request text, so a line break in either could add header lines
// of its own. Such input is refused by returning no context, before any text is built from it.
TEST(ProxyConnectTargets, OnlyHostNamesAndPortsAreAccepted) {
  struct Row {
    std::string host, port;
    bool ok;
  };
  // Ports are digits only and from 1 to 65535, so 0, 65536, a sign and a service name all fail.
  // Hosts may not be empty or contain spaces, slashes or control characters.
  const Row rows[] = {
      {"hub.example.com", "443", true},
      {"10.1.2.3", "1", true},
      {"[::1]", "65535", true},
      {"hub.example.com\r\nX-Injected: 1", "443", false},
      {"hub.example.com", "443\r\nX-Injected: 1", false},
      {"hub example.com", "443", false},
      {"hub.example.com/path", "443", false},
      {"", "443", false},
      {"hub\x7f", "443", false},
      {"hub.example.com", "", false},
      {"hub.example.com", "https", false},
      {"hub.example.com", "0", false},
      {"hub.example.com", "65536", false},
      {"hub.example.com", "-443", false},
      {"hub.example.com", "+443", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CreateContext(row.host, row.port, "proxy.local", "", "") != nullptr, row.ok)
        << row.host << " " << row.port;
  }
  // An IPv6 address given without brackets gets them in the request.
  for (const char* host : {"::1", "[::1]", "2001:db8::5"}) {
    SCOPED_TRACE(host);
    auto c = CreateContext(host, "5900", "proxy.local", "", "");
    ASSERT_TRUE(c);
    const std::string bracketed = host[0] == '[' ? host : "[" + std::string(host) + "]";
    EXPECT_EQ(c->request, ConnectText(bracketed, "5900", ""));
  }
  // An address with an interface suffix and one with a misplaced colon are refused rather than put
  // in brackets.
  EXPECT_FALSE(CreateContext("fe80::1%eth0", "5900", "proxy.local", "", ""));
  EXPECT_FALSE(CreateContext(":::1", "5900", "proxy.local", "", ""));
  // This variant takes host and port as one string. It needs exactly one port: none at all and a
  // second one after it are both refused.
  EXPECT_FALSE(CreateContextForTls("hub.example.com", "proxy.local", "", ""));
  EXPECT_FALSE(CreateContextForTls("hub.example.com:443:1", "proxy.local", "", ""));
  auto tls = CreateContextForTls("hub.example.com:443", "proxy.local", "", "");
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->host, "hub.example.com");
  EXPECT_EQ(tls->port, "443");
}

TEST_F(ProxyConnectContextTest, NoCredentialOrTokenReachesTheLog) {
  nettest::LogCapture capture;
  const std::string basic = http_client::Base64Encode("user:pw-secret");
  auto c = CreateContext("hub.example.com", "443", "proxy.local", "user", "pw-secret");
  ASSERT_TRUE(c);
  EXPECT_EQ(Feed(*c, Reply407({"Basic realm=\"x\""})), RESULT_CONTINUE);

  // Lets the second context start without the remembered Basic, so that the log covers a whole
  // NTLM exchange as well.
  AuthStateTable::Instance().ClearForTest();
  auto n = CreateContext("hub.example.com", "443", "proxy.local", "", "");
  ASSERT_TRUE(n);
  const std::string challenge = nettest::NtlmChallengeMessage("SERVER-CHALLENGE-BYTES");
  const std::string challenge_b64 = http_client::Base64Encode(challenge);
  EXPECT_EQ(Feed(*n, Reply407({"NTLM"})), RESULT_CONTINUE);
  EXPECT_EQ(Feed(*n, Reply407({"NTLM " + challenge_b64})), RESULT_CONTINUE);

  // These lines prove that the requests were logged with the token masked. Without them the checks
  // below would also pass on an empty log.
  EXPECT_TRUE(capture.Contains("[PROXY AUTHENTICATION] - RESPONSE"));
  EXPECT_TRUE(capture.Contains("Proxy-Authorization: Basic ***"));
  EXPECT_TRUE(capture.Contains("Proxy-Authorization: NTLM ***"));
  // Each secret is looked for both as it is and in the Base64 form that travels in the header.
  for (const auto& secret : {basic, std::string("pw-secret"), challenge_b64,
                             challenge, http_client::Base64Encode("TYPE1-TOKEN"),
                             http_client::Base64Encode("TYPE3-RESPONSE-TO-" + challenge)})
    EXPECT_FALSE(capture.Contains(secret)) << secret;
}

namespace {
struct RecordingSink : IRemoteLogger {
  std::vector<std::pair<int, std::string>> lines;
  void Log(pl_log_severity severity, const std::string& text) override { lines.emplace_back(severity, text); }
};
}  // namespace

TEST(ProxyLogToSink, RoutesToSinkOrApplicationLog) {
  nettest::LogCapture capture;
  auto sink = std::make_shared<RecordingSink>();
  // With a sink the line goes there and nowhere else; the severity arrives as a number, 1 for
  // WARN.
  LogToSink(sink, IRemoteLogger::WARN, "to the sink");
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0], std::make_pair(1, std::string("to the sink")));
  EXPECT_FALSE(capture.Contains("to the sink"));

  LogToSink(nullptr, IRemoteLogger::INFO, "line-info");
  LogToSink(nullptr, IRemoteLogger::WARN, "line-warn");
  LogToSink(nullptr, IRemoteLogger::ERROR, "line-error");
  // A severity outside the enumeration is dropped: the expected list has three entries for the
  // four calls.
  LogToSink(nullptr, static_cast<IRemoteLogger::pl_log_severity>(7), "line-other");
  std::vector<std::pair<int, std::string>> got;
  // Only lines with the test's own prefix are kept, so other output in the capture cannot disturb
  // the comparison.
  for (const auto& r : capture.Records())
    if (r.text.rfind("line-", 0) == 0) got.emplace_back(r.level, r.text);
  const std::vector<std::pair<int, std::string>> expected = {
      {norv::log::INFO, "line-info"}, {norv::log::WARN, "line-warn"}, {norv::log::ERROR, "line-error"}};
  EXPECT_EQ(got, expected);
}
