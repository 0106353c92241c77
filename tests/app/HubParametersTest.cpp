/*
 * Parses literal query strings into a HubParameters and compares the fields with expected values:
 * plain parsing, exact key matching, and the exception for an absent key. Every string goes into a
 * fresh object, so no field carries over from an earlier case. The tables hold inputs beside their
 * outcomes, and SCOPED_TRACE names the failing row.
 */
#include "app/HubParameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(HubParametersTest, ParsesEveryField) {
  HubParameters hub;
  hub.use_ssl = false;
  hub.Parse(
      "hubhost=hub.example.org&hubport=80&ssl_hubhost=tls.example.org&ssl_hubport=443&bosh_hubhost=bosh.example.org"
      "&bosh_hubport=8080&appid=a1&hostid=h1&sharer=Jane%20Doe");
  EXPECT_EQ("hub.example.org", hub.hubhost);
  EXPECT_EQ("80", hub.hubport);
  EXPECT_EQ("tls.example.org", hub.ssl_hubhost);
  EXPECT_EQ("443", hub.ssl_hubport);
  EXPECT_EQ("bosh.example.org", hub.bosh_hubhost);
  EXPECT_EQ("8080", hub.bosh_hubport);
  EXPECT_EQ("a1", hub.appid);
  EXPECT_EQ("h1", hub.hostid);
  // Values are stored as they came: the %20 is not decoded into a space.
  EXPECT_EQ("Jane%20Doe", hub.sharer);
  EXPECT_TRUE(hub.has_ssl_port);
  // Belongs to the ini file, not to the command.
  EXPECT_FALSE(hub.use_ssl);
}

TEST(HubParametersTest, KeysMatchExactly) {
  struct Case {
    const char* name;
    const char* param;
    const char* hubhost;
    const char* hubport;
    const char* sslHubhost;
    bool hasSslPort;
  };
  // In the third row a plain substring search for hubport= would hit xhubport=9 first and give 9;
  // the expected 1 needs the match to start at a key boundary.
  const Case cases[] = {
      {"only the required keys", "hubhost=h&hubport=1&appid=a&hostid=x", "h", "1", "", false},
      {"a longer key first never lends its value", "ssl_hubhost=s&hubhost=h&hubport=1&appid=a&hostid=x", "h", "1",
       "s", false},
      {"a prefixed key is another key", "xhubport=9&hubport=1&hubhost=h&appid=a&hostid=x", "h", "1", "", false},
      {"the first of two wins", "hubhost=h1&hubhost=h2&hubport=1&appid=a&hostid=x", "h1", "1", "", false},
      {"a value keeps its equals signs", "hubhost=h=2&hubport=1&appid=a&hostid=x", "h=2", "1", "", false},
      {"an empty TLS port is no TLS port", "hubhost=h&hubport=1&ssl_hubport=&appid=a&hostid=x", "h", "1", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubParameters hub;
    hub.Parse(c.param);
    EXPECT_EQ(c.hubhost, hub.hubhost);
    EXPECT_EQ(c.hubport, hub.hubport);
    EXPECT_EQ(c.sslHubhost, hub.ssl_hubhost);
    EXPECT_EQ(c.hasSslPort, hub.has_ssl_port);
  }
}

TEST(HubParametersTest, AMissingRequiredKeyThrowsItsName) {
  struct Case {
    const char* param;
    const char* missing;
  };
  // With the empty string all four required keys are absent and hubhost is the one reported, so
  // the order of the checks is visible to callers.
  const Case cases[] = {
      {"hubhost=h&hubport=1&appid=a", "hostid"},
      // Present only inside a longer key.
      {"ssl_hubhost=s&hubport=1&appid=a&hostid=x", "hubhost"},
      {"hubhost=h&hubport=1&myappid=a&hostid=x", "appid"},
      {"", "hubhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    HubParameters hub;
    try {
      hub.Parse(c.param);
      ADD_FAILURE() << "no exception";
    } catch (const std::string& key) {
      EXPECT_EQ(c.missing, key);
    }
  }
}

}  // namespace
