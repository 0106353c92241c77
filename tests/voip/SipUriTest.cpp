// The one reader of a SIP URI's transport: the session's TLS decision and
// the pipe adapter's target read it alike, and as the SIP stack itself does.

#include <gtest/gtest.h>
#include <sofia-sip/url.h>

#include <cstring>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "voip/SipPipeAdapter.h"
#include "platform/Text.h"
#include "voip/SipSessionImpl.h"
#include "voip/SipUri.h"

namespace {

using norv::impl::HintHost;
using norv::impl::SipPipeAdapter;
using norv::impl::SipUri;
using Session = norv::impl::SipImpl::SipSessionImpl;
using Target = SipPipeAdapter::Target;

// The stack's own reading of the first transport parameter, lower case;
// nothing when it cannot read the URI.
std::optional<std::string> StackTransport(const std::string& text) {
  std::string buffer = text;
  url_t url;
  std::memset(&url, 0, sizeof url);
  if (url_d(&url, &buffer[0]) != 0) return std::nullopt;
  if (url.url_params == nullptr) return "";
  char value[64] = "";
  if (url_param(url.url_params, "transport", value, sizeof value) == 0) return "";
  return plat::text::AsciiLower(value);
}

TEST(SipUriTest, TheSessionAndThePipeAdapterReadOneTransport) {
  struct Row {
    const char* uri;
    std::vector<std::string> transports;
    bool tls;
    std::optional<Target> target;
  };
  const Row rows[] = {
      {"sip:room@h.example;transport=tcp", {"tcp"}, false, Target{"h.example", 5060, false}},
      {"sip:room@h.example;Transport=TLS", {"tls"}, true, Target{"h.example", 5061, true}},
      {"SIPS:room@h.example", {}, true, Target{"h.example", 5061, true}},
      {"sip:room@h.example", {}, false, std::nullopt},
      {"sip:room@h.example;transport=udp", {"udp"}, false, std::nullopt},
      // Two transports: the first counts for both readers, as for the stack.
      {"sip:room@h.example;transport=tcp;transport=tls", {"tcp", "tls"}, false, Target{"h.example", 5060, false}},
      {"sip:room@h.example;transport=tls;transport=tcp", {"tls", "tcp"}, true, Target{"h.example", 5061, true}},
      // Text of the user part, of a header or of another value is no parameter.
      {"sip:alice;transport=tls@h.example", {}, false, std::nullopt},
      {"sip:room;FN=ber1@h.example;transport=TLS", {"tls"}, true, Target{"h.example", 5061, true}},
      {"sip:room@h.example;transport=tcp?X=;transport=tls", {"tcp"}, false, Target{"h.example", 5060, false}},
      {"sip:room@h.example;transport=tlsx", {"tlsx"}, false, std::nullopt},
      {"sip:room@h.example;xtransport=tls", {}, false, std::nullopt},
      {"sip:room@h.example:5070;lr;TRANSPORT=tcp;maddr=192.0.2.1", {"tcp"}, false, Target{"h.example", 5070, false}},
      {"sip:room@[2001:db8::1]:5062;transport=t%6Cs", {"tls"}, true, Target{"2001:db8::1", 5062, true}},
      {"sip:room@h.example;transport", {""}, false, std::nullopt},
      {"sip:room@h.example:0;transport=tcp", {"tcp"}, false, std::nullopt},
      {"sip:room@h.example:;transport=tcp", {"tcp"}, false, std::nullopt},
      {"sip:room@[2001:db8::1;transport=tcp", {"tcp"}, false, std::nullopt},
      {"tel:+4930123;transport=tls", {}, false, std::nullopt},
      {"", {}, false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    const std::optional<SipUri> uri = SipUri::Parse(row.uri);
    EXPECT_EQ(row.transports, uri ? uri->Transports() : std::vector<std::string>{});
    EXPECT_EQ(row.tls, Session::IsTlsTarget(row.uri));
    const std::optional<Target> target = SipPipeAdapter::TargetOf(row.uri);
    ASSERT_EQ(row.target.has_value(), target.has_value());
    if (target) {
      EXPECT_EQ(row.target->host, target->host);
      EXPECT_EQ(row.target->port, target->port);
      EXPECT_EQ(row.target->tls, target->tls);
      // The adapter connects the way the session set itself up.
      EXPECT_EQ(Session::IsTlsTarget(row.uri), target->tls);
    }
    const std::optional<std::string> stack = StackTransport(row.uri);
    if (uri && stack) {
      EXPECT_EQ(*stack, uri->Transport());
    }
  }
}

// The host of the local-address hint is what this pattern captures; the
// pattern itself cannot be run on long texts.
std::string PatternHost(const std::string& text) {
  static const std::regex kUri(R"(^sip[s]?:(.*@)?([0-9a-zA-Z\.\-\_]+)(:(\d+))?)");
  std::smatch match;
  return std::regex_search(text, match, kUri) ? match[2].str() : "";
}

TEST(SipUriTest, TheHintsHostIsWhatTheAddressPatternCaptures) {
  const std::vector<std::string> fixed = {
      "sip:room@10.0.0.1:5060",   "sips:u@h.example.org;transport=tls", "sip:a@b@c.d",   "sip:a@b@",
      "sip:a@@b",                 "sip:@host",                           "sip:a@\nb@c",   "sip:a\r@b",
      "sip:",                     "sip:;x",                              "SIP:a@b",       "tel:+123",
      "sips:10.1.2.3",            "sip:user:pw@h_1-2.x:99",              "xsip:a@b",      "sip:a@ b@c",
  };
  for (const std::string& text : fixed) EXPECT_EQ(PatternHost(text), HintHost(text)) << text;
  // Short random texts over the characters that steer the pattern.
  const std::string alphabet = "sip:@a1._- \r\n;%";
  std::mt19937 random(20261217);
  for (int round = 0; round < 20000; ++round) {
    std::string text = round % 3 == 0 ? "sip:" : round % 3 == 1 ? "sips:" : "";
    const int length = static_cast<int>(random() % 14);
    for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    ASSERT_EQ(PatternHost(text), HintHost(text)) << '"' << text << '"';
  }
}

TEST(SipUriTest, ALongUriStillNamesItsHost) {
  const std::string user(1 << 20, 'u');
  EXPECT_EQ("192.0.2.9", HintHost("sip:" + user + "@192.0.2.9:5060"));
  EXPECT_EQ(user, HintHost("sip:" + user));
}

}  // namespace

