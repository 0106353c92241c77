/*
 * Checks how CallbackHandler turns extension messages into OnIdle calls, and SendIdle calls back
 * into bytes. Incoming bytes go in through ExtensionMessage and show up as recorded idle times.
 * Outgoing ones need an UpdateRequested first, which hands over the send function for a client,
 * and then land in a vector of Sent. Both directions use the protobuf wire form, in which a time
 * of 150 travels as the bytes 08 96 01.
 */
#include "rfb_ex/CallbackHandler.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct Sent {
  int type;
  int length;
  std::string bytes;
};

class RecordingHandler : public RfbEx::CallbackHandler {
 public:
  void UpdateSent(int) override {}
  void RemoveClient(int) override {}
  void HostUpdateRequested(int) override {}
  void OnIdle(int time) override { idles.push_back(time); }
  void UpdateRequestReceived(int incremental, int clientId) override {
    requests.push_back({incremental, clientId});
  }

  std::vector<int> idles;
  std::vector<std::pair<int, int>> requests;
};

// The returned function copies the bytes but holds out by reference, so the vector must still
// exist whenever the handler sends.
ICallbackHandler::OpaqueSender Recorder(std::vector<Sent>& out) {
  return [&out](int type, int length, const void* bytes) {
    out.push_back({type, length, std::string(static_cast<const char*>(bytes), length)});
  };
}

TEST(RfbExCallbackHandlerTest, IdleMessageIsDecoded) {
  RecordingHandler handler;
  // 08 is field 1 as a varint; 96 01 is 0x16 + 1 * 128 = 150.
  const std::string bytes("\x08\x96\x01", 3);
  handler.ExtensionMessage(0, 3, bytes.data());
  EXPECT_EQ(handler.idles, std::vector<int>{150});
}

struct IgnoredCase {
  const char* name;
  int type;
  std::string bytes;
};
// GoogleTest finds this function by its name and prints the row's name in failures instead of its
// bytes.
void PrintTo(const IgnoredCase& row, std::ostream* os) { *os << row.name; }

class RfbExIgnoredMessageTest : public testing::TestWithParam<IgnoredCase> {};

TEST_P(RfbExIgnoredMessageTest, NothingIsCalled) {
  RecordingHandler handler;
  const IgnoredCase& row = GetParam();
  handler.ExtensionMessage(row.type, static_cast<int>(row.bytes.size()), row.bytes.data());
  EXPECT_TRUE(handler.idles.empty());
}

// 0d announces field 1 as a fixed four-byte value, not a varint. The 96 with nothing after it
// leaves its varint open, because its high bit promises another byte.
INSTANTIATE_TEST_SUITE_P(
    Rows, RfbExIgnoredMessageTest,
    testing::Values(IgnoredCase{"UnknownType", 1, std::string("\x08\x96\x01", 3)},
                    IgnoredCase{"EmptyIdle", 0, std::string()},
                    IgnoredCase{"TruncatedVarint", 0, std::string("\x08\x96", 2)},
                    IgnoredCase{"WrongWireType", 0, std::string("\x0d\x01\x02\x03\x04", 5)}),
    [](const testing::TestParamInfo<IgnoredCase>& info) { return std::string(info.param.name); });

TEST(RfbExCallbackHandlerTest, NullBytesWithLengthAreIgnored) {
  RecordingHandler handler;
  handler.ExtensionMessage(0, 3, nullptr);
  EXPECT_TRUE(handler.idles.empty());
}

TEST(RfbExCallbackHandlerTest, SendIdleGoesToTheRequestingClient) {
  RecordingHandler handler;
  std::vector<Sent> client3;
  std::vector<Sent> client4;
  handler.UpdateRequested(1, 3, Recorder(client3));
  handler.UpdateRequested(0, 4, Recorder(client4));
  EXPECT_EQ(handler.requests, (std::vector<std::pair<int, int>>{{1, 3}, {0, 4}}));

  handler.SendIdle(3, 150);
  ASSERT_EQ(client3.size(), 1u);
  EXPECT_EQ(client3[0].type, 0);
  EXPECT_EQ(client3[0].length, 3);
  EXPECT_EQ(client3[0].bytes, std::string("\x08\x96\x01", 3));
  EXPECT_TRUE(client4.empty());
}

TEST(RfbExCallbackHandlerTest, NegativeTimeTakesTenVarintBytes) {
  RecordingHandler handler;
  std::vector<Sent> sent;
  handler.UpdateRequested(0, 3, Recorder(sent));
  handler.SendIdle(3, -1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].length, 11);
  // -1 is widened to 64 bits, which at 7 bits a byte takes ten bytes: nine ff and a last 01. The
  // tag 08 makes it 11.
  EXPECT_EQ(sent[0].bytes, std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11));
}

TEST(RfbExCallbackHandlerTest, UnknownOrEmptySenderSendsNothing) {
  RecordingHandler handler;
  handler.SendIdle(7, 150);  // never asked for an update
  handler.UpdateRequested(0, 8, nullptr);
  handler.SendIdle(8, 150);  // asked without a send function
  std::vector<Sent> sent;
  handler.UpdateRequested(0, 9, Recorder(sent));
  handler.UpdateRequested(0, 9, nullptr);  // the later request replaces the function
  handler.SendIdle(9, 150);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
