// Host allow-lists from the settings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/DomainList.h"

namespace {

using plat::http::HostInDomains;
using plat::http::ParseDomainList;

TEST(DomainListTest, SplitsAtBlanksCommasAndSemicolons) {
  // Each clean-up shows in one entry: capitals turn to lower case, "*.hubs.test" loses its "*.",
  // and ".other.net." loses the dot at either end. The trailing " ;," adds no empty entry.
  EXPECT_EQ(ParseDomainList(" Example.COM,meet.example.org;  *.hubs.test\t.other.net. ;,"),
            (std::vector<std::string>{"example.com", "meet.example.org", "hubs.test", "other.net"}));
  EXPECT_TRUE(ParseDomainList("").empty());
  EXPECT_TRUE(ParseDomainList(" ,; ").empty());
}

TEST(DomainListTest, HostsOfTheDomainsAndTheirSubdomainsOnly) {
  // These entries skip ParseDomainList, so the match itself must cope with capitals and "*.".
  const std::vector<std::string> domains{"example.com", "*.Hubs.Test", "192.0.2.7", "[2001:db8::7]"};
  // A domain counts only after a dot: "evilexample.com" ends in "example.com" yet is out.
  // Addresses match whole, so "1.192.0.2.7" is out.
  struct Row {
    const char* host;
    bool in;
  } rows[] = {
      {"example.com", true},       {"EU.Hub.Example.com", true}, {"example.com.", true},
      {"hubs.test", true},         {"a.hubs.test", true},        {"192.0.2.7", true},
      {"2001:db8::7", true},       {"[2001:db8::7]", true},      {"evilexample.com", false},
      {"example.com.evil", false}, {"com", false},               {"", false},
      {".example.com", false},     {"*.example.com", false},     {"1.192.0.2.7", false},
      {"2.7", false},
  };
  for (const Row& row : rows) EXPECT_EQ(HostInDomains(row.host, domains), row.in) << row.host;
  EXPECT_FALSE(HostInDomains("example.com", {}));
}

}  // namespace
