/*
 * Checks how the MUX header lies on the wire and how IoBuffers looks up channels, ages queued
 * writes and hands back one channel's writes. The header is compared with raw bytes in both
 * directions. The queue tests share a fixture that puts a settable clock behind norv::Timestamp,
 * so a buffer's age is exact and no test sleeps. They push buffers straight into the queues, then
 * compare what a call returned with what it left behind.
 */
#include "transport/IoBuffers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <sstream>

#include "log/Exception.h"
#include "transport/LogCapture.h"
#include "transport/MuxFixture.h"
#include "transport/MuxHeader.h"

namespace {

using namespace norv::transport;
using transporttest::FakeChannel;

std::atomic<std::int64_t> g_nowNs{0};
std::int64_t FakeClock() { return g_nowNs.load(); }
constexpr std::int64_t kMs = 1000000;

TEST(MuxHeaderTest, WireBytes) {
  struct Row {
    unsigned char bytes[4];
    unsigned short channel;
    unsigned short length;
  };
  // Both fields are big-endian: 0x12 0x34 is 0x1234 = 4660 and 0x01 0x00 is 256. With the bytes
  // swapped they would read 13330 and 1, so this row catches a missing conversion.
  const Row rows[] = {
      {{0x00, 0x05, 0x00, 0x03}, 5, 3},
      {{0x12, 0x34, 0x01, 0x00}, 4660, 256},
      {{0x00, 0x00, 0x00, 0x00}, 0, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 65535, 65535},
  };
  for (const Row& row : rows) {
    MuxHeader read;
    std::memcpy(&read, row.bytes, 4);
    // The channel field holds network order and its user converts it, while the length's accessors
    // convert by themselves.
    EXPECT_EQ(ntohs(read.channel), row.channel);
    EXPECT_EQ(read.GetSegmentLength(), row.length);

    MuxHeader written;
    written.channel = htons(row.channel);
    written.SetSegmentLength(row.length);
    EXPECT_EQ(std::memcmp(&written, row.bytes, 4), 0) << row.channel;
  }
  MuxHeader header;
  header.channel = htons(5);
  header.SetSegmentLength(3);
  std::ostringstream text;
  text << header;
  EXPECT_EQ(text.str(), "{MUX channel=5, segment_len=3}");
}

TEST(IoBuffersTest, LookupTellsClosedChannelsFromNumbersNeverEntered) {
  transporttest::LogCapture log;
  IoBuffers buffers;
  // Before anything is entered even channel 0 is merely closed.
  EXPECT_THROW(buffers.GetChannel(0), norv::ExceptionBase<IoBuffers::InvalidChannel>);

  buffers.AddChannel(7, std::make_shared<Channel>());
  buffers.AddChannel(3, std::make_shared<Channel>());
  EXPECT_EQ(buffers.highestChannel, 7u);
  EXPECT_TRUE(buffers.GetChannel(3));
  // Erasing the map entry leaves highestChannel at 7. So 7 still counts as a number once in use
  // and gives InvalidChannel, while 8 lies above it and gives TotallyInvalidChannel.
  buffers.channels.erase(7);
  EXPECT_THROW(buffers.GetChannel(7), norv::ExceptionBase<IoBuffers::InvalidChannel>);
  try {
    buffers.GetChannel(8);
    FAIL() << "channel 8 was never entered";
  } catch (const norv::ExceptionBase<IoBuffers::TotallyInvalidChannel>& e) {
    EXPECT_STREQ(e.what(), "Totally Invalid MUX channel");
  }
  EXPECT_TRUE(log.Contains("norv::transport::IoBuffers::GetChannel: Invalid MUX channel #8"));
  EXPECT_TRUE(log.Contains("Throwing up at "));
}

class IoBuffersCleanTest : public ::testing::Test {
 protected:
  // The clock is static, shared by the whole process, so TearDown must take the fake out again
  // before other tests run.
  void SetUp() override { norv::Timestamp::SetClock(&FakeClock); }
  void TearDown() override { norv::Timestamp::SetClock(nullptr); }

  // The buffer belongs to whatever the fixture's channel member holds at the call; a test queues
  // for another channel by reassigning that member first.
  std::shared_ptr<QueuedWriteBuffer> Queue(IoBuffers& buffers, QosClass qos, std::int64_t queuedAtMs,
                                           const std::string& tag) {
    auto buffer = std::make_shared<QueuedWriteBuffer>();
    buffer->queuedAt = norv::Timestamp(queuedAtMs * kMs);
    buffer->channel = channel;
    buffer->data = ConstBuffer(tag, true);
    buffers.outputQueues[qos].push_back(buffer);
    return buffer;
  }
  static std::vector<std::string> Tags(const IoBuffers::Queue& queue) {
    std::vector<std::string> tags;
    for (const auto& buffer : queue) tags.push_back(buffer->data.ToString());
    return tags;
  }

  std::shared_ptr<FakeChannel> channel =
      std::make_shared<FakeChannel>(std::weak_ptr<transporttest::FakeMuxControl>(), 9, QOS_VOIP_RTP);
};

TEST_F(IoBuffersCleanTest, DropsRealTimeBuffersOlderThanTheLimitOnly) {
  transporttest::LogCapture log;
  IoBuffers buffers;
  // One hour, so that the stamps an hour back come out as 0 and not negative.
  g_nowNs = 3600 * 1000 * kMs;
  const std::int64_t now = g_nowNs / kMs;
  // The limit itself still passes: an age of 1001 ms is dropped, 1000 ms is kept.
  Queue(buffers, QOS_VOIP_RTP, now - 1001, "voip-old");
  Queue(buffers, QOS_VOIP_RTP, now - 1000, "voip-limit");
  Queue(buffers, QOS_VIDEO_RTP, now - 5, "video-new");
  // The old buffer sits behind a newer one, so Clean has to look past the first young entry. The
  // next one has an age of -50 ms and must stay.
  Queue(buffers, QOS_VIDEO_RTP, now - 2000, "video-old");
  Queue(buffers, QOS_VIDEO_RTP, now + 50, "video-future");
  Queue(buffers, QOS_NORMAL, now - 3600 * 1000, "normal-hour");
  Queue(buffers, QOS_SIGNALING, now - 3600 * 1000, "signaling-hour");
  Queue(buffers, QOS_BULK, now - 3600 * 1000, "bulk-hour");

  const IoBuffers::Dropped dropped = buffers.Clean(1000);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0]->data.ToString(), "voip-old");
  EXPECT_EQ(dropped[1]->data.ToString(), "video-old");
  EXPECT_EQ(Tags(buffers.outputQueues[QOS_VOIP_RTP]), std::vector<std::string>{"voip-limit"});
  EXPECT_EQ(Tags(buffers.outputQueues[QOS_VIDEO_RTP]), (std::vector<std::string>{"video-new", "video-future"}));
  for (QosClass qos : {QOS_SIGNALING, QOS_NORMAL, QOS_BULK}) EXPECT_EQ(buffers.outputQueues[qos].size(), 1u);

  // The total of 5 is the two voice and three video buffers; the three in the other classes are
  // not counted.
  EXPECT_EQ(log.Count("norv::transport::IoBuffers::Clean: Dropped 2 [UDP] data-packages out of a total of 5"), 1);
  EXPECT_EQ(log.Count("norv::transport::IoBuffers::Expire::operator (): Dropping one old queued data-package from "
                      "{Connection \"MUX[9]-->test MUX\"}"),
            2);

  // Nothing to drop: no summary line.
  const int before = log.Count("[UDP] data-packages");
  EXPECT_TRUE(buffers.Clean(1000).empty());
  EXPECT_EQ(log.Count("[UDP] data-packages"), before);
}

TEST_F(IoBuffersCleanTest, TakeQueuedWritesRemovesOneChannelFromEveryClass) {
  IoBuffers buffers;
  auto other = channel;
  channel = std::make_shared<FakeChannel>(std::weak_ptr<transporttest::FakeMuxControl>(), 4, QOS_BULK);
  const auto closing = channel.get();
  Queue(buffers, QOS_SIGNALING, 0, "closing-signaling");
  Queue(buffers, QOS_BULK, 0, "closing-bulk-1");
  Queue(buffers, QOS_BULK, 0, "closing-bulk-2");
  channel = other;
  Queue(buffers, QOS_BULK, 0, "other-bulk");
  Queue(buffers, QOS_NORMAL, 0, "other-normal");

  const IoBuffers::Dropped taken = buffers.TakeQueuedWrites(closing);
  std::vector<std::string> tags;
  for (const auto& buffer : taken) tags.push_back(buffer->data.ToString());
  // Signaling comes before bulk, and within a class the queue order holds.
  EXPECT_EQ(tags, (std::vector<std::string>{"closing-signaling", "closing-bulk-1", "closing-bulk-2"}));
  EXPECT_EQ(Tags(buffers.outputQueues[QOS_BULK]), std::vector<std::string>{"other-bulk"});
  EXPECT_EQ(Tags(buffers.outputQueues[QOS_NORMAL]), std::vector<std::string>{"other-normal"});
  EXPECT_TRUE(buffers.outputQueues[QOS_SIGNALING].empty());
}

}  // namespace
