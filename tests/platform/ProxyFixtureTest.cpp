// The test proxy starts on a machine whose DNS is slow or gone and whose
// hosts file does not name the machine, as on a fresh CI machine: it must
// neither wait for that DNS nor be killed and started again while it waits.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "support/PrivateResolver.h"
#include "support/ProxyFixture.h"
#include "support/TempDir.h"

namespace {

using testsupport::PrivateResolver;
using testsupport::ProxyFixture;

TEST(ProxyFixtureTest, SquidStartsWithoutAskingTheMachinesDns) {
  if (!ProxyFixture::Available(ProxyFixture::Kind::Squid)) GTEST_SKIP() << "squid not installed";
  std::string why;
  if (!PrivateResolver::Available(&why)) GTEST_SKIP() << why;
  PrivateResolver dns;
  ASSERT_TRUE(dns.ok()) << dns.error();
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // A DNS server that never answers for the machine's name.
  dns.Set(host, PrivateResolver::Held());
  testsupport::TempDir files;
  const std::string hosts = files.Write("hosts", "127.0.0.1 localhost\n::1 localhost\n");
  ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
  ProxyFixture::Options options;
  options.basic = false;
  ProxyFixture proxy(options);
  ::umount("/etc/hosts");
  EXPECT_TRUE(proxy.ok()) << proxy.error();
  EXPECT_EQ(dns.Queries(host, 1) + dns.Queries(host, 28), 0);
}

}  // namespace
