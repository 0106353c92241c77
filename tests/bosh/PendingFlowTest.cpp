// The pending flow action every engine keeps: opposite requests cancel,
// repeats count once, and an action goes out at once when a payload can.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "FakeEngine.h"

namespace {

using Action = bosh::pending_flow::action;
using boshtest::FakeEngine;

struct FlowCase {
  const char* name;
  bool sendable;
  std::vector<bool> requests;
  // ctrl of each payload: those sent at once, then two ordinary sends.
  std::vector<Action> expected;
};
void PrintTo(const FlowCase& row, std::ostream* os) { *os << row.name; }

const FlowCase kCases[] = {
    {"BlockThenAllowWhileNothingCanGoCancel", false, {true, false}, {bosh::pending_flow::none, bosh::pending_flow::none}},
    {"RepeatedBlockCountsOnce", false, {true, true}, {bosh::pending_flow::block, bosh::pending_flow::none}},
    {"AllowWhileSendableGoesAtOnce", true, {false},
     {bosh::pending_flow::allow, bosh::pending_flow::none, bosh::pending_flow::none}},
};

class PendingFlowTest : public ::testing::TestWithParam<FlowCase> {};

TEST_P(PendingFlowTest, AttachesTheExpectedActions) {
  const FlowCase& c = GetParam();
  boost::asio::io_context io;
  FakeEngine engine(io);
  engine.SetSendableDirect(c.sendable);
  for (bool b : c.requests) engine.control_flow(b);
  const std::string payload = "p";
  engine.send(boost::asio::buffer(payload));
  engine.send(boost::asio::buffer(payload));
  std::vector<Action> got;
  for (const auto& s : engine.SentPayloads()) got.push_back(s.ctrl);
  EXPECT_EQ(got, c.expected);
  // What went out at once was an empty payload.
  if (c.expected.size() == 3) {
    EXPECT_EQ(engine.SentPayloads()[0].bytes, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PendingFlowTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
