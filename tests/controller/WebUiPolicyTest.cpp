// The socket-policy answer names only the web UI's domains and ports.

#include <gtest/gtest.h>

#include "controller/WebUiPolicy.h"
#include "support/TempDir.h"
#include "utilities/IniFile.h"

namespace {

// What the answer starts with whatever the domains are; the tests append the access rules and the
// closing tag.
const char kHead[] =
    "<?xml version=\"1.0\"?>"
    "<!DOCTYPE cross-domain-policy SYSTEM \"/xml/dtds/cross-domain-policy.dtd\">"
    "<cross-domain-policy><site-control permitted-cross-domain-policies=\"master-only\"/>";

TEST(WebUiPolicyTest, AllowsEachDomainOnTheCommandPortRange) {
  // The capital E comes out in lower case, the leading wildcard label stays, and the rules keep
  // the order given.
  const WebUiPolicy policy({"meet.example.com", "*.Example.org"}, 4949, 4969);
  EXPECT_EQ(policy.Answer(), std::string(kHead) +
                                 "<allow-access-from domain=\"meet.example.com\" to-ports=\"4949-4969\" />"
                                 "<allow-access-from domain=\"*.example.org\" to-ports=\"4949-4969\" />"
                                 "</cross-domain-policy>\n");
}

TEST(WebUiPolicyTest, WithoutDomainsAllowsNothing) {
  EXPECT_EQ(WebUiPolicy({}, 4949, 4969).Answer(), std::string(kHead) + "</cross-domain-policy>\n");
}

TEST(WebUiPolicyTest, DropsEntriesThatAreNoDomain) {
  // A bare wildcard would admit every site, and the quote in the second entry would close the
  // attribute and bring in its own port list. The next two have an empty label, in the middle or
  // at the start.
  const WebUiPolicy policy({"*", "a\" to-ports=\"*", "x..y", ".lead", "ok-1.example.com"}, 1, 2);
  ASSERT_EQ(policy.domains().size(), 1u);
  EXPECT_EQ(policy.domains()[0], "ok-1.example.com");
}

TEST(WebUiPolicyTest, HostOfUrl) {
  // User info, port, path and query all fall away, leaving the host in lower case.
  EXPECT_EQ(WebUiPolicy::HostOfUrl("https://user:pw@Meet.Example.com:8443/r?x=1"), "meet.example.com");
  EXPECT_EQ(WebUiPolicy::HostOfUrl("http://example.com"), "example.com");
  // Another scheme, or none at all, gives an empty host.
  EXPECT_EQ(WebUiPolicy::HostOfUrl("ftp://example.com/"), "");
  EXPECT_EQ(WebUiPolicy::HostOfUrl("example.com"), "");
}

TEST(WebUiPolicyTest, DomainsComeFromTheSecuritySectionElseFromTheLaunchUrl) {
  testsupport::TempDir dir;
  iniFile with;
  // Commas and semicolons both separate names, and the blanks around them are dropped.
  with.SetPath(dir.Write("with.ini", "[Security]\nweb_ui_domains = a.example.com, b.example.com;c.example.com\n"));
  with.Load();
  EXPECT_EQ(WebUiPolicy::DomainsFromIni(with, "https://launch.example.net/x"),
            (std::vector<std::string>{"a.example.com", "b.example.com", "c.example.com"}));

  iniFile without;
  without.SetPath(dir.Write("without.ini", "[Security]\nuse_ssl = yes\n"));
  without.Load();
  // The section is there but lacks the key, which is enough to fall back to the launch URL's host.
  EXPECT_EQ(WebUiPolicy::DomainsFromIni(without, "https://launch.example.net/x"),
            (std::vector<std::string>{"launch.example.net"}));
  // With neither source the list is empty, and such a policy allows nothing.
  EXPECT_TRUE(WebUiPolicy::DomainsFromIni(without, "").empty());
}

}  // namespace
