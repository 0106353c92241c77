// The hub addresses a START command may name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/HubParameters.h"
#include "controller/HubParameterCheck.h"

namespace {

TEST(HubParameterCheckTest, Hosts) {
  // The 253-character name and the 254-character one refused below pin the longest host accepted.
  // IPv6 passes with or without brackets.
  for (const std::string& host :
       std::vector<std::string>{"hub.example.com", "HUB-1.example.com", "localhost", "192.0.2.7", "::1",
                                "2001:db8::7", "[2001:db8::7]", std::string(253, 'a')}) {
    EXPECT_TRUE(IsValidHubHost(host)) << host;
  }
  // Brackets must close and hold an IPv6 address, so "[]" and a bracketed name fail. A path, user
  // part or port fails as well.
  for (const std::string& host : std::vector<std::string>{
           "", "hub example.com", "hub.example.com/x", "user@hub.example.com", "hub.example.com:443",
           "hub_1.example", "[2001:db8::7", "[]", "[hub.example.com]", "2001:db8::zz", "hub\n.example.com",
           std::string(254, 'a')}) {
    EXPECT_FALSE(IsValidHubHost(host)) << host;
  }
}

TEST(HubParameterCheckTest, Ports) {
  for (const char* port : {"1", "443", "65535", "08080"}) EXPECT_TRUE(IsValidHubPort(port)) << port;
  // 0 and 65536 lie just outside the range. Signs, spaces and the letter o in "8o" fail, while the
  // leading zero of "08080" above passes.
  for (const char* port : {"", "0", "65536", "99999", "-1", "+80", " 80", "80 ", "8o", "123456"}) {
    EXPECT_FALSE(IsValidHubPort(port)) << port;
  }
}

TEST(HubParameterCheckTest, NamesTheFirstInvalidFieldAndAllowsAbsentOptionalOnes) {
  HubParameters hub;
  hub.hubhost = "hub.example.com";
  hub.hubport = "443";
  EXPECT_EQ(FindInvalidHubParameter(hub), "");
  hub.bosh_hubhost = "bosh.example.com";
  hub.bosh_hubport = "8443";
  hub.ssl_hubhost = "ssl.example.com";
  hub.ssl_hubport = "443";
  EXPECT_EQ(FindInvalidHubParameter(hub), "");

  struct Row {
    // A pointer to member lets one loop overwrite a different field per row.
    std::string HubParameters::*field;
    const char* value;
    const char* name;
  };
  for (const Row& row :
       {Row{&HubParameters::hubhost, "", "hubhost"}, Row{&HubParameters::hubport, "", "hubport"},
        Row{&HubParameters::ssl_hubhost, "a/b", "ssl_hubhost"},
        Row{&HubParameters::ssl_hubport, "0", "ssl_hubport"},
        Row{&HubParameters::bosh_hubhost, "x@y", "bosh_hubhost"},
        Row{&HubParameters::bosh_hubport, "70000", "bosh_hubport"}}) {
    // A fresh copy of the valid settings leaves exactly one bad field, so the expected name is
    // unambiguous.
    HubParameters bad = hub;
    bad.*row.field = row.value;
    EXPECT_EQ(FindInvalidHubParameter(bad), row.name);
  }
}

}  // namespace
