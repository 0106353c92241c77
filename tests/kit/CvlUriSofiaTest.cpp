// The kit's URI parser and writer against sofia-sip's URL parser on the
// SIP-like URIs the signalling uses.

#include <gtest/gtest.h>
#include <sofia-sip/url.h>

#include <cstring>
#include <string>

#include "platform/kit/CvlUri.h"

namespace {

// Compares each part first and then the written text, so a mismatch shows whether reading or
// writing differs.
TEST(CvlUriSofiaTest, PartsAndTextAgreeWithSofia) {
  const char* uris[] = {
      "sip:alice@example.com:5061;transport=tls",
      "sip:bob@192.0.2.1",
      "sip:conference.example;lr",
      "sip:carol@[2001:db8::1]:5060;transport=udp;maddr=192.0.2.7",
      "sips:dave:secret@host.example:5061",
      "sip:7@c:5062;transport=TCP;tag=8a3f00c1",
  };
  for (const char* text : uris) {
    SCOPED_TRACE(text);
    // url_d cuts up the buffer in place and url points into it, so it needs a writable copy that
    // outlives url.
    std::string buffer = text;
    url_t url;
    std::memset(&url, 0, sizeof url);
    ASSERT_EQ(url_d(&url, &buffer[0]), 0);
    CvlUri uri;
    ASSERT_TRUE(CvlUriParse(text, &uri, nullptr));
    EXPECT_STREQ(CvlStringCStr(&uri.scheme), url.url_scheme);
    // Sofia splits off the password, while CvlUri keeps dave:secret together as the user.
    std::string user = url.url_user ? url.url_user : "";
    if (url.url_password) user += std::string(":") + url.url_password;
    EXPECT_EQ(CvlStringCStr(&uri.user), user);
    std::string host = url.url_host ? url.url_host : "";
    // Sofia keeps the brackets of an IPv6 host and CvlUri drops them: [2001:db8::1] becomes
    // 2001:db8::1.
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    EXPECT_EQ(CvlStringCStr(&uri.host), host);
    // A missing port is a null pointer in sofia and 0 in CvlUri.
    EXPECT_EQ(uri.port, url.url_port ? std::stoul(url.url_port) : 0u);
    std::string params;
    for (const CvlUriParameter* p = uri.parameters.begin; p != uri.parameters.end; ++p) {
      if (!params.empty()) params += ";";
      params += CvlStringCStr(&p->name);
      // hasValue tells a bare lr from a parameter with an empty value.
      if (p->hasValue) params += std::string("=") + CvlStringCStr(&p->value);
    }
    EXPECT_EQ(params, url.url_params ? url.url_params : "");
    // Both write the same text back.
    char sofia[256];
    ASSERT_GT(url_e(sofia, sizeof sofia, &url), 0);
    char ours[256];
    ASSERT_TRUE(CvlUriPrint(&uri, ours, sizeof ours));
    EXPECT_STREQ(ours, sofia);
    CvlUriDestruct(&uri);
  }
}

}  // namespace
