// The tests' transport server keeps a bounded record of the segments it
// received: the latest ones, in order, however much a long run sends.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstddef>
#include <string>

#include "support/FakeMuxServer.h"

namespace {

using testsupport::FakeMuxServer;

// Segment i of a data channel: its number first, then filler up to the
// largest payload a segment carries.
std::string Numbered(std::size_t i) {
  std::string payload = std::to_string(i) + ":";
  payload.resize(0xFFFF, static_cast<char>('a' + i % 26));
  return payload;
}

TEST(FakeMuxServerTest, KeepsTheLatestSegmentsInOrderUpToItsBound) {
  // The segments come from a second server on the other end of a socket
  // pair.
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  FakeMuxServer server;
  FakeMuxServer sender;
  const int connection = server.Adopt(ends[0]);
  const int out = sender.Adopt(ends[1]);
  // Twice the bound, then a last small one.
  const std::size_t count = 2 * FakeMuxServer::kKeptPayloadBytes / 0xFFFF + 1;
  for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(sender.Send(out, 3, Numbered(i)));
  ASSERT_TRUE(sender.Send(out, 3, "last"));
  ASSERT_TRUE(server.WaitSegment([](const FakeMuxServer::Segment& s) { return s.payload == "last"; }));

  const auto kept = server.Segments();
  ASSERT_GT(kept.size(), 1u);
  EXPECT_LT(kept.size(), count);
  std::size_t bytes = 0;
  for (const auto& segment : kept) {
    bytes += segment.payload.size();
    EXPECT_EQ(segment.channel, 3);
    EXPECT_EQ(segment.connection, connection);
  }
  EXPECT_LE(bytes, FakeMuxServer::kKeptPayloadBytes);
  // Nothing more would have fitted: the bound is used, not undercut.
  EXPECT_GT(bytes + 0xFFFF, FakeMuxServer::kKeptPayloadBytes);
  // The newest ones, consecutive, ending with the last.
  EXPECT_EQ(kept.back().payload, "last");
  const std::size_t first = count - (kept.size() - 1);
  for (std::size_t k = 0; k + 1 < kept.size(); ++k)
    ASSERT_EQ(kept[k].payload.substr(0, kept[k].payload.find(':')), std::to_string(first + k)) << "segment " << k;
}

}  // namespace
