// The tests' transport server keeps a bounded record of the segments it
// received: the latest ones, in order, however much a long run sends.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "support/FakeMuxServer.h"

namespace {

using testsupport::FakeMuxServer;

int ConnectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Segment i of a data channel: its number first, then filler up to the
// largest payload a segment carries.
std::string Numbered(std::size_t i) {
  std::string payload = std::to_string(i) + ":";
  payload.resize(0xFFFF, static_cast<char>('a' + i % 26));
  return payload;
}

TEST(FakeMuxServerTest, KeepsTheLatestSegmentsInOrderUpToItsBound) {
  FakeMuxServer server;
  const int fd = ConnectTo(server.port());
  ASSERT_GE(fd, 0);
  // Twice the bound, then a last small one.
  const std::size_t count = 2 * FakeMuxServer::kKeptPayloadBytes / 0xFFFF + 1;
  for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(SendAll(fd, FakeMuxServer::Frame(3, Numbered(i))));
  ASSERT_TRUE(SendAll(fd, FakeMuxServer::Frame(3, "last")));
  ASSERT_TRUE(server.WaitSegment([](const FakeMuxServer::Segment& s) { return s.payload == "last"; }));

  const auto kept = server.Segments();
  ASSERT_GT(kept.size(), 1u);
  EXPECT_LT(kept.size(), count);
  std::size_t bytes = 0;
  for (const auto& segment : kept) {
    bytes += segment.payload.size();
    EXPECT_EQ(segment.channel, 3);
    EXPECT_EQ(segment.connection, 0);
  }
  EXPECT_LE(bytes, FakeMuxServer::kKeptPayloadBytes);
  // Nothing more would have fitted: the bound is used, not undercut.
  EXPECT_GT(bytes + 0xFFFF, FakeMuxServer::kKeptPayloadBytes);
  // The newest ones, consecutive, ending with the last.
  EXPECT_EQ(kept.back().payload, "last");
  const std::size_t first = count - (kept.size() - 1);
  for (std::size_t k = 0; k + 1 < kept.size(); ++k)
    ASSERT_EQ(kept[k].payload.substr(0, kept[k].payload.find(':')), std::to_string(first + k)) << "segment " << k;
  ::close(fd);
}

}  // namespace
