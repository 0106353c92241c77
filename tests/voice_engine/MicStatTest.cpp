/*
 * Checks the microphone level statistics: peak measurement, per-stage recording, mean and
 * deviation, and the periodic report line. MicStat keeps its state in statics, so the fixture
 * empties the stages before each test and switches recording off afterwards. Reports are observed
 * through the engine's trace callback: TraceLines stores what is printed and Reports() picks out
 * the statistics lines. Time is passed in by the tests, so no test waits for a real second.
 */
#include "voice_engine/MicStat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <webrtc/common_types.h>

#include "voice_engine/VoiceEngine.h"

namespace {

using norv::voice::MicStat;

class TraceLines : public webrtc::TraceCallback {
 public:
  void Print(webrtc::TraceLevel level, const char* message, int length) override {
    // The text is taken by its given length, not up to a terminator.
    lines.emplace_back(message, static_cast<size_t>(length));
    levels.push_back(level);
  }
  std::vector<std::string> lines;
  std::vector<webrtc::TraceLevel> levels;
};

class MicStatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webrtc::VoiceEngine::SetTraceCallback(&trace);
    webrtc::VoiceEngine::SetTraceFilter(webrtc::kTraceAll);
    MicStat::Enabled = true;
    // Taking a stage empties it, so samples left by an earlier test cannot shift this one's means.
    for (unsigned stage = 0; stage < MicStat::kStages; ++stage) MicStat::Take(stage);
  }
  void TearDown() override {
    MicStat::Enabled = false;
    // Detached here because trace is a member of the fixture and is destroyed with it.
    webrtc::VoiceEngine::SetTraceCallback(nullptr);
    webrtc::VoiceEngine::SetTraceFilter(webrtc::kTraceDefault);
  }
  std::vector<std::string> Reports() const {
    std::vector<std::string> out;
    // With every trace level let through, other lines can arrive too; the cut also drops whatever
    // precedes the tag.
    for (const auto& line : trace.lines)
      if (line.find("[NORV-STAT]") != std::string::npos) out.push_back(line.substr(line.find("[NORV-STAT]")));
    return out;
  }
  TraceLines trace;
};

TEST(MicStatPeakTest, PeakAbs) {
  // -32768 has no positive 16-bit counterpart, so its peak is expected as 32767.
  struct Row {
    std::vector<int16_t> samples;
    int peak;
  } rows[] = {
      {{-32768}, 32767}, {{1, -5, 3}, 5}, {{0, 0}, 0}, {{32767, -32767}, 32767}, {{-2, 7, -9, 4}, 9},
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.peak, MicStat::PeakAbs(row.samples.data(), static_cast<int>(row.samples.size())));
  const int16_t one = 4;
  // -1 marks input without samples, distinct from 0 for silence.
  EXPECT_EQ(-1, MicStat::PeakAbs(nullptr, 3));
  EXPECT_EQ(-1, MicStat::PeakAbs(&one, 0));
  EXPECT_EQ(-1, MicStat::PeakAbs(&one, -2));
}

TEST_F(MicStatTest, RecordCountsUpToAHundredAndIgnoresStagesFromNine) {
  // Record answers the number of values held before the call, so the first gives 0.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(i, MicStat::Record(3, 10));
  EXPECT_EQ(100, MicStat::Record(3, 5000));  // dropped
  // A stage out of range comes back as the answer.
  EXPECT_EQ(9, MicStat::Record(9, 1));
  EXPECT_EQ(42, MicStat::Record(42, 1));
  const auto stats = MicStat::Take(3);
  // Had the 5000 been kept, the mean would be 6000 / 101, or 59.
  EXPECT_EQ(10, stats.mean);
  EXPECT_EQ(0, stats.deviation);
  EXPECT_EQ(0, MicStat::Record(3, 1));  // emptied by the statistics
}

TEST_F(MicStatTest, StatisticsAreMeanAndTruncatedDeviation) {
  MicStat::Record(0, 100);
  MicStat::Record(0, 200);
  MicStat::Record(0, 300);
  const auto stats = MicStat::Take(0);
  EXPECT_EQ(200, stats.mean);
  // The squares sum to 20000; divided by 3, not 2, the root is 81.6, cut to 81.
  EXPECT_EQ(81, stats.deviation);
}

TEST_F(MicStatTest, FullScalePeaksDoNotOverflowTheDeviation) {
  // Half the blocks silent, half at full scale: the spread is half of full scale.
  for (int i = 0; i < 100; ++i) MicStat::Record(5, i % 2 ? 32767 : 0);
  const auto stats = MicStat::Take(5);
  EXPECT_EQ(16383, stats.mean);
  EXPECT_EQ(16383, stats.deviation);
}

TEST_F(MicStatTest, SwitchedOffNothingIsRecordedOrWritten) {
  MicStat::Enabled = false;
  const int16_t frame[4] = {1000, -2000, 0, 5};
  EXPECT_EQ(0, MicStat::Record(2, 77));
  MicStat::RecordFrame(0, frame, 4);
  MicStat::LogIfDue(0);
  // Five seconds after the previous call, long enough for a report if recording were on.
  MicStat::LogIfDue(5000);
  MicStat::Enabled = true;
  EXPECT_EQ(0, MicStat::Take(2).mean);
  EXPECT_EQ(0, MicStat::Take(0).mean);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(MicStatTest, ReportsOnlyAfterMoreThanASecondInStageOrder) {
  // The period starts here, whether or not an earlier one ended with a report.
  const int64_t start = 1'000'000'000;
  MicStat::LogIfDue(start);
  // The call above may itself report a period left open by an earlier test.
  trace.lines.clear();
  const int16_t frame[3] = {-300, 20, 1};
  MicStat::RecordFrame(0, frame, 3);
  // Ten times the stage number makes each value name its stage: the report prints stage 5 before
  // stage 4.
  for (unsigned stage = 1; stage < MicStat::kStages; ++stage) MicStat::Record(stage, static_cast<int>(stage) * 10);
  // Exactly 1000 ms is not yet due; 1001 is.
  MicStat::LogIfDue(start + 1000);
  EXPECT_TRUE(Reports().empty());
  MicStat::LogIfDue(start + 1001);
  ASSERT_EQ(1u, Reports().size());
  EXPECT_EQ(
      "[NORV-STAT] mic energy : 300(0) -> 10(0) -hp-> 20(0) -gain_a-> 30(0) -ec-> 50(0) -ns-> 40(0) -ecm-> 60(0) "
      "-gain-> 70(0) -> 80(0) (1001 ms)",
      Reports()[0]);
  EXPECT_EQ(webrtc::kTraceStateInfo, trace.levels.back());
  // Emptied stages read 0(0); the next period counts from the report.
  MicStat::LogIfDue(start + 2001);
  EXPECT_EQ(1u, Reports().size());
  MicStat::LogIfDue(start + 2002);
  ASSERT_EQ(2u, Reports().size());
  EXPECT_EQ(
      "[NORV-STAT] mic energy : 0(0) -> 0(0) -hp-> 0(0) -gain_a-> 0(0) -ec-> 0(0) -ns-> 0(0) -ecm-> 0(0) "
      "-gain-> 0(0) -> 0(0) (1001 ms)",
      Reports()[1]);
}

}  // namespace
