// Finding the owner of a loopback TCP connection's far end through /proc.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/TcpSocketOwner.h"
#include "support/OtherUserClient.h"

namespace {

using testsupport::OtherUserClient;

// A listening socket on a free loopback port, IPv4 or IPv6.
class Listener {
 public:
  // Leaves the port at zero so that the kernel picks a free one, then reads it back. After any
  // failure ok() is false and the port must not be used.
  explicit Listener(bool ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Large enough for either family, and zeroed, which is what leaves the port at 0 for bind.
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *in;
    }
    // The order matters: getsockname replaces the requested address with the bound one, and only
    // that holds the real port. A failed socket call ends here too, since bind rejects descriptor
    // -1.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd_, 4) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // Blocks until a connection is waiting. The caller owns the returned descriptor and has to close
  // it.
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// Both addresses of one connection, as seen from the descriptor they were read from.
struct Ends {
  sockaddr_storage local{};
  sockaddr_storage remote{};
};

Ends AddressesOf(int fd) {
  Ends ends;
  socklen_t length = sizeof ends.local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &length);
  // The first call overwrote length with the size of the address it stored, so it is set back to
  // the full buffer size.
  length = sizeof ends.remote;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.remote), &length);
  return ends;
}

const sockaddr* Sa(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

// The parameter is true for IPv6 and false for IPv4.
class TcpSocketOwnerTest : public ::testing::TestWithParam<bool> {};

TEST_P(TcpSocketOwnerTest, FindsTheUidOfEachEndOfAnAcceptedConnection) {
  const bool ipv6 = GetParam();
  Listener listener(ipv6);
  if (!listener.ok()) GTEST_SKIP() << "no loopback address of this family";
  // The client runs under another uid than the test, so mixing up the two ends can't go unnoticed.
  OtherUserClient client(listener.port(), std::string(), OtherUserClient::kNobody, ipv6);
  // The connection completes in the backlog, before it is accepted.
  if (!client.WaitConnected()) {
    const OtherUserClient::Outcome outcome = client.Wait().outcome;
    if (outcome == OtherUserClient::CANNOT_CHANGE_UID) GTEST_SKIP() << "this test cannot change uid (not root)";
    FAIL() << "the child could not connect: " << outcome;
  }
  const int accepted = listener.Accept();
  ASSERT_GE(accepted, 0);
  const Ends ends = AddressesOf(accepted);

  // A start value that neither end is expected to have, so a result that was never written shows.
  uid_t peer = 12345;
  // The first address names the end whose owner is wanted, the second its far end. Swapping them
  // below asks for the test's own socket.
  EXPECT_TRUE(plat::net::TcpSocketOwner(Sa(ends.remote), Sa(ends.local), &peer));
  EXPECT_EQ(peer, OtherUserClient::kNobody);
  uid_t own = 12345;
  EXPECT_TRUE(plat::net::TcpSocketOwner(Sa(ends.local), Sa(ends.remote), &own));
  EXPECT_EQ(own, ::geteuid());

  ::close(accepted);
  // The client reports this outcome only after the accepted socket is closed, so the wait has to
  // come last.
  EXPECT_EQ(client.Wait().outcome, OtherUserClient::CLOSED_BY_SERVER);
}

INSTANTIATE_TEST_SUITE_P(Families, TcpSocketOwnerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Ipv6" : "Ipv4"; });

TEST(TcpSocketOwnerLookupTest, UnknownPairAndForeignFamilyAreNotFound) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(1);  // nothing is connected from port 1 to port 1
  // A failed lookup must leave the caller's value alone, hence a start value to compare with.
  uid_t uid = 7;
  EXPECT_FALSE(plat::net::TcpSocketOwner(reinterpret_cast<sockaddr*>(&a), reinterpret_cast<sockaddr*>(&a), &uid));
  EXPECT_EQ(uid, 7u);
  // Only the family is set: the lookup has to turn it down without finding an IP address or port
  // here.
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  EXPECT_FALSE(plat::net::TcpSocketOwner(&unix, &unix, &uid));
}

}  // namespace
