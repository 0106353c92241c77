/*
 * Exercises the IPv4 helpers against the running machine: the route's local address and interface,
 * name lookup and UDP binding. Most expected values are asked of the system through calls such as
 * if_nametoindex and uname, not written down. A failed lookup shows as an empty optional, a failed
 * bind as -1 with the reason in errno.
 */
#include "platform/NetAddress.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "platform/SystemFacts.h"
#include "platform/UniqueFd.h"
#include "support/PrivateResolver.h"

namespace {

TEST(NetAddressTest, LocalAddressTowardLoopbackIsOnLo) {
  const auto choice = plat::net::LocalAddressToward("127.0.0.1");
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ("127.0.0.1", choice->localAddr);
  EXPECT_EQ(if_nametoindex("lo"), choice->ifIndex);
}

// Toward an address of this machine the route leaves from that address, on
// its own interface.
TEST(NetAddressTest, LocalAddressTowardOwnAddressIsItsInterface) {
  const auto listed = plat::sys::Ipv4Interfaces();
  ASSERT_TRUE(std::holds_alternative<std::vector<plat::sys::Ipv4If>>(listed));
  int checked = 0;
  for (const auto& entry : std::get<std::vector<plat::sys::Ipv4If>>(listed)) {
    if (!entry.up || entry.loopback) continue;
    const auto choice = plat::net::LocalAddressToward(entry.addr);
    ASSERT_TRUE(choice.has_value()) << entry.addr;
    EXPECT_EQ(entry.addr, choice->localAddr);
    ++checked;
  }
  // With only loopback up the loop has compared nothing, so the test reports a skip instead of an
  // empty pass.
  if (checked == 0) GTEST_SKIP() << "no interface besides loopback is up";
}

TEST(NetAddressTest, OnlyDottedQuadsAreRouted) {
  for (const char* target : {"", "localhost", "example.org", "10.1", "10.1.2", "10.1.2.3.4", "256.1.1.1"})
    EXPECT_FALSE(plat::net::LocalAddressToward(target).has_value()) << target;
}

TEST(NetAddressTest, HostNameAndResolution) {
  utsname names{};
  ASSERT_EQ(0, uname(&names));
  EXPECT_EQ(std::string(names.nodename), plat::net::HostName().value_or("<none>"));
  EXPECT_EQ("127.0.0.1", plat::net::ResolveFirstIPv4("localhost").value_or("<none>"));
  EXPECT_EQ("10.1.2.3", plat::net::ResolveFirstIPv4("10.1.2.3").value_or("<none>"));
  {
    // Answered NXDOMAIN here: the machine's DNS may be slow or gone.
    testsupport::PrivateResolver dns;
    EXPECT_FALSE(plat::net::ResolveFirstIPv4("no-such-host.invalid").has_value());
  }
  EXPECT_FALSE(plat::net::ResolveFirstIPv4("").has_value());
}

TEST(NetAddressTest, BoundUdpSocketHoldsItsPort) {
  // Port 0 lets the kernel pick a free port, which getsockname then reads back, so no fixed number
  // can clash.
  plat::UniqueFd first(plat::net::OpenBoundUdpSocket("127.0.0.1", 0));
  ASSERT_GE(first.get(), 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(0, getsockname(first.get(), reinterpret_cast<sockaddr*>(&bound), &length));
  const uint16_t port = ntohs(bound.sin_port);
  ASSERT_NE(0, port);

  // Cleared first, so that a stale value cannot satisfy the errno check.
  errno = 0;
  EXPECT_EQ(-1, plat::net::OpenBoundUdpSocket("127.0.0.1", port));
  EXPECT_EQ(EADDRINUSE, errno);
  // The second bind to this port succeeds only once the first descriptor is closed.
  first.Close();
  plat::UniqueFd again(plat::net::OpenBoundUdpSocket("127.0.0.1", port));
  EXPECT_GE(again.get(), 0);

  errno = 0;
  EXPECT_EQ(-1, plat::net::OpenBoundUdpSocket("localhost", 0));
  EXPECT_EQ(EINVAL, errno);
}

}  // namespace
