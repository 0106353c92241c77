// The interface facts inside a network namespace of the test's own, with a
// veth pair of known names and MTUs. Needs `ip netns` (root or
// CAP_SYS_ADMIN); skipped cleanly where it can't be used.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <variant>

#include "platform/Fs.h"
#include "platform/ScopedEnv.h"
#include "platform/SystemFacts.h"
#include "support/NetNamespace.h"

namespace {

using Namespace = testsupport::NetNamespace;

// Started by the test below inside the namespace; does nothing elsewhere.
TEST(InterfacesNetnsChild, SeesTheVethPair) {
  const char* names = std::getenv("NORV_TEST_VETH");
  if (!names) GTEST_SKIP() << "runs only inside the test namespace";
  auto result = plat::sys::Interfaces();
  ASSERT_TRUE(std::holds_alternative<std::vector<plat::sys::IfRow>>(result));
  int seen = 0;
  for (const auto& row : std::get<std::vector<plat::sys::IfRow>>(result)) {
    if (row.name == "nzveth0" || row.name == "nzveth1") {
      ++seen;
      EXPECT_EQ(row.type, 6) << row.name;
      EXPECT_EQ(row.mtu, row.name == "nzveth0" ? 1400 : 9000) << row.name;
      EXPECT_EQ(row.phys.size(), 6u) << row.name;
      EXPECT_EQ(row.adminStatus, 1) << row.name;
      EXPECT_EQ(row.speed, 10000000000ULL) << row.name;  // veth reports 10 Gbit/s
    }
    if (row.name == "lo") {
      EXPECT_EQ(row.adminStatus, 2);  // never brought up here
    }
  }
  EXPECT_EQ(seen, 2);
}

TEST(InterfacesNetnsTest, AVethPairInANamespaceAgreesWithIpLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for ip netns";
  Namespace ns;
  if (!ns.ok()) GTEST_SKIP() << "ip netns is not usable here";
  ASSERT_EQ(ns.Exec({"ip", "link", "add", "nzveth0", "mtu", "1400", "type", "veth", "peer", "name", "nzveth1",
                     "mtu", "9000"}),
            "");
  ASSERT_EQ(ns.Exec({"ip", "link", "set", "nzveth0", "up"}), "");
  ASSERT_EQ(ns.Exec({"ip", "link", "set", "nzveth1", "up"}), "");

  platformtest::ScopedEnv env;
  env.Set("NORV_TEST_VETH", std::string("1"));
  const std::string out =
      ns.Exec({plat::fs::ModulePath(), "--gtest_filter=InterfacesNetnsChild.*:InterfacesTest.AgreesWithIpLink"});
  EXPECT_NE(out.find("[  PASSED  ] 2 tests."), std::string::npos) << out;
}

}  // namespace
