// The quality report's comparison on scripted figures: the exact statistics
// text, the thresholds, the call information and the observer's changes.
#include "voip/RtpSessionQuality.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "voip/CallInfo.h"

namespace {

using norv::impl::RtpSessionQuality;
using Figures = RtpSessionQuality::Figures;

// Copies the stored entries out, so a test can compare the complete set and catch an unexpected
// key as well as a missing or wrong one.
norv::CallInfo::Values Values(const norv::CallInfo& info) {
  norv::CallInfo::Values values;
  info.CopyTo(values);
  return values;
}

// Echo figures as the engine gives them when nothing was measured.
void NoEcho(Figures& f) {
  // The list holds pointers so that the assignment writes into f itself; copies of the four values
  // would leave f unchanged.
  for (webrtc::StatVal* value : {&f.echo.erl, &f.echo.erle, &f.echo.rerl, &f.echo.a_nlp})
    value->min = value->max = value->average = -100;
}

// A report in which every section fires against a fresh state.
Figures Busy() {
  // The network rates are fractions of 16384, so 1638 prints as 10% and 820 as 5%. fractionLost is
  // a fraction of 256, so 26 also prints as 10%.
  Figures f;
  f.rtcp.rttMs = 120;
  f.rtcp.fractionLost = 26;
  f.rtcp.cumulativeLost = 7;
  // More than 16 bits can hold: 65600 is 65536 + 64, so a value cut to 16 bits would print as 64.
  f.rtcp.extendedMax = 65600;
  f.rtcp.jitterSamples = 80;
  f.rtcp.bytesSent = 16000;
  f.rtcp.packetsSent = 100;
  f.rtcp.bytesReceived = 15840;
  f.rtcp.packetsReceived = 99;
  // The order is minimum, maximum, average, as in the echo values below. The report prints the
  // average first, so this becomes 110/90/140; three different numbers make a swap visible.
  f.rtt = {90, 140, 110};
  f.network.currentBufferSize = 80;
  f.network.preferredBufferSize = 60;
  f.network.jitterPeaksFound = true;
  f.network.currentPacketLossRate = 1638;
  f.network.currentDiscardRate = 410;
  f.network.currentExpandRate = 820;
  f.network.currentPreemptiveRate = 164;
  f.network.currentAccelerateRate = 0;
  f.network.meanWaitingTimeMs = 45;
  f.network.medianWaitingTimeMs = 40;
  f.network.minWaitingTimeMs = 20;
  f.network.maxWaitingTimeMs = 95;
  f.network.consecutiveLossCount = 3;
  f.echo.erl = {5, 12, 9};
  f.echo.erle = {10, 30, 21};
  f.echo.rerl = {15, 42, 30};
  f.echo.a_nlp = {2, 8, 4};
  return f;
}

// To a fresh object, zeros are no change for the other sections, but zero echo values are. That is
// why the echo lines stand alone in the first text and the repeat at the end prints nothing.
TEST(RtpSessionQualityTest, AFirstReportOfZerosPrintsOnlyTheEchoSectionAndTellsTheObserver) {
  RtpSessionQuality quality;
  Figures zeros;
  EXPECT_EQ(
      "\n  Echo ERL      : 0/0/0 (Avg/Min/Max)"
      "\n       ERLE     : 0/0/0 (Avg/Min/Max)"
      "\n       RERL     : 0/0/0 (Avg/Min/Max)"
      "\n       A_NLP    : 0/0/0 (Avg/Min/Max)",
      quality.Compare(zeros, 8));
  norv::CallInfo info;
  // Jitter has no entry in the expected values: a jitter of zero gives no sample, while a round
  // trip or loss of zero does.
  quality.Record(zeros, info, 4);
  // Running samples and the engine's summaries, but no numbered event.
  const norv::CallInfo::Values expected{{"ERLE-avg", "0"},          {"PacketLossNetwork-avg", "0"},
                                        {"PacketLossNetwork-max", "0"}, {"PacketLossTotal-avg", "0"},
                                        {"PacketLossTotal-max", "0"},   {"RTT-avg", "0"},
                                        {"RTT-max", "0"}};
  EXPECT_EQ(expected, Values(info));
  // DelaysChanged keeps its own memory. Compare has already seen these zeros, yet the first call
  // here still reports a change and the second does not.
  EXPECT_TRUE(quality.DelaysChanged(zeros));
  EXPECT_FALSE(quality.DelaysChanged(zeros));
  EXPECT_EQ("", quality.Compare(zeros, 8));
}

TEST(RtpSessionQualityTest, EverySectionPrintsInOrderAndTheEventKeysFollow) {
  RtpSessionQuality quality;
  const Figures f = Busy();
  // Network loss is the total less the discarded share, 1638 - 410 = 1228. Each percentage is
  // rounded by itself: 9.998 gives 10, 2.502 gives 3 and 7.495 gives 7.
  EXPECT_EQ(
      "\n  Round Trip    : 120 ms - 110/90/140 (Avg/Min/Max)"
      "\n  Packet Loss   : 26(10%)/7 (Fraction/Cumulative)"
      "\n  Packet Loss   : 1638(10%)/410(3%)/1228(7%) (total/late/network) - 3 consecutive loss"
      "\n  Jitter Buffer : 80ms (60ms preferred, peaks found)"
      "\n  Waiting Time  : 45/40/20/95 ms (Mean/Median/Min/Max)"
      "\n  Packets       : 100/99 (Sent/Received)"
      "\n  Bytes         : 16000/15840 (Sent/Received)"
      "\n  Rx/Tx Status  : Sending / Receiving"
      "\n  Extended Max  : 65600"
      "\n  Jitter        : 80 samples (10 ms)"
      "\n  PLC Rate      : 820(5%)/164(1%)/0(0%) (Expand/Preemptive/Accelerate)"
      "\n  Echo ERL      : 9/5/12 (Avg/Min/Max)"
      "\n       ERLE     : 21/10/30 (Avg/Min/Max)"
      "\n       RERL     : 30/15/42 (Avg/Min/Max)"
      "\n       A_NLP    : 4/2/8 (Avg/Min/Max)",
      quality.Compare(f, 8));
  norv::CallInfo info;
  // Record is not given the samples per millisecond, so the 10 ms of jitter (80 / 8) has to come
  // from the Compare before it. The event's RTT is the RTCP figure, 120, while RTT-avg and RTT-max
  // come from the separate rtt summary.
  quality.Record(f, info, 12);
  const norv::CallInfo::Values expected{
      {"ERLE-avg", "21"},
      {"Jitter-avg", "10"},
      {"Jitter-max", "10"},
      {"PacketLossNetwork-avg", "7"},
      {"PacketLossNetwork-max", "7"},
      {"PacketLossTotal-avg", "10"},
      {"PacketLossTotal-max", "10"},
      {"RTT-avg", "110"},
      {"RTT-max", "140"},
      {"e1-ConsecutiveLossCnt", "3"},
      {"e1-CumulativeLost", "7"},
      {"e1-Jitter", "10"},
      {"e1-JitterBuffer", "80"},
      {"e1-PacketLoss", "1638(10%)|410(3%)|1228(7%) (total|late|network)"},
      {"e1-RTT", "120"},
      {"e1-RxTxStatus", "Sending|Receiving"},
      {"e1-TimeOffset", "12"},
  };
  EXPECT_EQ(expected, Values(info));
}

// The jitter buffer counts duplicates as discarded, never as lost: on a path
// that duplicates packets the discard rate passes the loss rate, and the
// network's share of the loss is none, not the difference wrapped.
TEST(RtpSessionQualityTest, DuplicatesLeaveTheNetworkLossAtNone) {
  struct Row {
    uint16_t loss, discard;
    const char* text;  // the event's total|late|network, none without loss
    const char* networkPct;
  };
  // In the second row 1638 - 2048 is -410, which an unsigned 16-bit value would show as 65126, so
  // the result must stop at 0. 2048 is exactly 12.5% of 16384 and prints as 13%, so a half rounds
  // up.
  const Row rows[] = {
      {0, 8192, "", "0"},                                                      // every packet twice
      {1638, 2048, "1638(10%)|2048(13%)|0(0%) (total|late|network)", "0"},   // late ones, and copies
      {1638, 410, "1638(10%)|410(3%)|1228(7%) (total|late|network)", "7"},  // fewer discarded than lost
  };
  for (const Row& row : rows) {
    RtpSessionQuality quality;
    Figures f = Busy();
    f.network.currentPacketLossRate = row.loss;
    f.network.currentDiscardRate = row.discard;
    // The text is ignored here, but the call must come before Record, which writes event keys for
    // the sections that this comparison found changed.
    quality.Compare(f, 8);
    norv::CallInfo info;
    quality.Record(f, info, 12);
    norv::CallInfo::Values values = Values(info);
    // Indexing adds an empty string for a missing key, so the row with "" passes when the event
    // has no such entry. It also needs values to be non-const.
    EXPECT_EQ(row.text, values["e1-PacketLoss"]) << row.loss << "/" << row.discard;
    EXPECT_EQ(row.networkPct, values["PacketLossNetwork-max"]) << row.loss << "/" << row.discard;
  }
}

TEST(RtpSessionQualityTest, FlowStopsAndStartsAreEventsOfTheirOwn) {
  RtpSessionQuality quality;
  norv::CallInfo info;
  Figures f;
  NoEcho(f);
  f.rtcp.packetsSent = 50;
  f.rtcp.packetsReceived = 50;
  // Both counts go from 0 to 50, which starts both flows and gives the first event,
  // "Sending|Receiving".
  quality.Compare(f, 8);
  quality.Record(f, info, 2);
  // The same counts again: both flows stopped.
  EXPECT_EQ(
      "\n  Packets       : 50/50 (Sent/Received)"
      "\n  Bytes         : 0/0 (Sent/Received)"
      "\n  Rx/Tx Status  : NOT Sending / NOT Receiving"
      "\n  Extended Max  : 0",
      quality.Compare(f, 8));
  quality.Record(f, info, 4);
  // Sending again while receiving stays stopped.
  f.rtcp.packetsSent = 150;
  // The status follows growth since the previous report, not the totals: sent went from 50 to 150,
  // while received is still 50.
  EXPECT_NE(std::string::npos, quality.Compare(f, 8).find("Rx/Tx Status  : Sending / NOT Receiving"));
  quality.Record(f, info, 6);
  // Nothing flips: no section, no event.
  f.rtcp.packetsSent = 250;
  // Sent grew by another 100, but neither direction changed state, so even the packet counts stay
  // unprinted.
  EXPECT_EQ("", quality.Compare(f, 8));
  quality.Record(f, info, 8);
  const auto values = Values(info);
  EXPECT_EQ("Sending|Receiving", values.at("e1-RxTxStatus"));
  EXPECT_EQ("Not Sending|Not Receiving", values.at("e2-RxTxStatus"));
  EXPECT_EQ("4", values.at("e2-TimeOffset"));
  EXPECT_EQ("Sending|Not Receiving", values.at("e3-RxTxStatus"));
  // count is used because at() would throw on a key that is absent.
  EXPECT_EQ(0u, values.count("e4-TimeOffset"));
  // The flow section alone carries no other event key.
  EXPECT_EQ(0u, values.count("e2-RTT") + values.count("e2-Jitter") + values.count("e2-JitterBuffer"));
}

// Each row drives one figure through a series of reports; a report prints
// the section only when the change from the last printed value is larger
// than the threshold.
TEST(RtpSessionQualityTest, SectionsPrintOnlyBeyondTheirThresholds) {
  // printed[i] belongs to values[i]. The loop runs over values and does not check the index into
  // printed, so both lists need the same length.
  struct Row {
    // Must match one section alone: the trailing blanks in the "Jitter" row keep it from matching
    // "Jitter Buffer".
    const char* section;
    // A plain function pointer, so the lambdas in the rows cannot capture anything.
    void (*set)(Figures&, int);
    std::vector<int> values;
    std::vector<bool> printed;
  };
  // A round trip of 120 is only 30 above 90, but prints because the last printed value was 60. A
  // buffer of 101 is exactly 50 from 51 and stays silent, while 0 is 51 away and prints. Jitter is
  // judged in milliseconds: 16 samples are 2 ms, 24 are 3 ms. A cumulative loss falling from 3 to
  // 2 prints nothing. For the rates, 81 is 0.494% of 16384 and 82 is 0.5005%, the first to round
  // to 1%.
  const std::vector<Row> rows{
      {"Round Trip", [](Figures& f, int v) { f.rtcp.rttMs = v; }, {30, 60, 90, 120, 70}, {false, true, false, true, false}},
      {"Jitter Buffer",
       [](Figures& f, int v) { f.network.currentBufferSize = static_cast<uint16_t>(v); },
       {50, 51, 80, 101, 0},
       {false, true, false, false, true}},
      {"Jitter        ", [](Figures& f, int v) { f.rtcp.jitterSamples = static_cast<unsigned>(v); },
       {16, 24, 40, 48, 0},
       {false, true, false, true, true}},
      {"Echo ERL", [](Figures& f, int v) { f.echo.erle.average = v; }, {-90, -89, -80, -78}, {false, true, false, true}},
      {"Fraction/Cumulative", [](Figures& f, int v) { f.rtcp.cumulativeLost = static_cast<unsigned>(v); },
       {0, 3, 3, 2, 4},
       {false, true, false, false, true}},
      {"total/late/network", [](Figures& f, int v) { f.network.currentPacketLossRate = static_cast<uint16_t>(v); },
       {80, 82, 246, 246, 0},
       {false, true, true, false, true}},
      {"PLC Rate", [](Figures& f, int v) { f.network.currentExpandRate = static_cast<uint16_t>(v); },
       {81, 82, 500, 0},
       {false, true, true, true}},
  };
  for (const Row& row : rows) {
    RtpSessionQuality quality;
    Figures f;
    NoEcho(f);
    // Sets the starting point for the row. With echo at -100, an average of -90 is a change of
    // exactly 10 and stays silent, while -89 prints.
    quality.Compare(f, 8);
    for (size_t i = 0; i < row.values.size(); ++i) {
      row.set(f, row.values[i]);
      const std::string text = quality.Compare(f, 8);
      EXPECT_EQ(row.printed[i], text.find(row.section) != std::string::npos)
          << row.section << " at value " << row.values[i] << ": " << text;
    }
  }
}

TEST(RtpSessionQualityTest, JitterMillisecondsUseTheReceiveCodecsClock) {
  // The zeroed struct and a copy one byte short of the array keep the name null-terminated.
  const auto codec = [](const char* name, int hz) {
    webrtc::CodecInst inst{};
    std::strncpy(inst.plname, name, sizeof inst.plname - 1);
    inst.plfreq = hz;
    return inst;
  };
  struct Case {
    webrtc::CodecInst codec;
    unsigned perMs;
    const char* jitter;
  };
  // G722 stays at 8 samples per millisecond despite its 16000 Hz, because its RTP clock is defined
  // as 8000 Hz. In whole numbers 999 / 1000 is 0, so that rate needs the fallback of 8 just as 0
  // does.
  const std::vector<Case> cases{
      {codec("PCMU", 8000), 8, "960 samples (120 ms)"},
      {codec("G722", 16000), 8, "960 samples (120 ms)"},
      {codec("L16", 16000), 16, "960 samples (60 ms)"},
      {codec("opus", 48000), 48, "960 samples (20 ms)"},
      // A rate the engine cannot name must not divide by zero.
      {codec("PCMU", 0), 8, "960 samples (120 ms)"},
      {codec("odd", 999), 8, "960 samples (120 ms)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.perMs, RtpSessionQuality::SamplesPerMs(c.codec)) << c.codec.plname << "/" << c.codec.plfreq;
    RtpSessionQuality quality;
    Figures f;
    f.rtcp.jitterSamples = 960;
    // A new object for each case makes 960 samples a change from zero, large enough to print at
    // each of the clocks.
    EXPECT_NE(std::string::npos, quality.Compare(f, RtpSessionQuality::SamplesPerMs(c.codec)).find(c.jitter))
        << c.codec.plname;
  }
}

TEST(RtpSessionQualityTest, TheJitterAverageStaysARunningAverage) {
  RtpSessionQuality quality;
  norv::CallInfo info;
  Figures f;
  // At 8 samples per millisecond the average is (10 + 20 + 30) / 3 = 20; counting the zero report
  // would give 60 / 4 = 15.
  for (unsigned samples : {80u, 160u, 0u, 240u}) {
    f.rtcp.jitterSamples = samples;
    quality.Compare(f, 8);
    quality.Record(f, info, 0);
  }
  const auto values = Values(info);
  // 10, 20 and 30 ms; the report without jitter adds no sample.
  EXPECT_EQ("20", values.at("Jitter-avg"));
  EXPECT_EQ("30", values.at("Jitter-max"));
}

TEST(RtpSessionQualityTest, TheObserverHearsOfEachNewBufferOrLossRate) {
  RtpSessionQuality quality;
  Figures f;
  struct Step {
    uint16_t buffer, loss;
    bool told;
  };
  // There is no threshold here, unlike in Compare: a step from 40 to 41 and from 120 to 121 is
  // enough. Compare is not called, so the answers rest on what DelaysChanged itself remembers.
  for (const Step& step : std::vector<Step>{{0, 0, true},
                                            {0, 0, false},
                                            {40, 0, true},
                                            {40, 0, false},
                                            {40, 120, true},
                                            {41, 121, true},
                                            {41, 121, false}}) {
    f.network.currentBufferSize = step.buffer;
    f.network.currentPacketLossRate = step.loss;
    EXPECT_EQ(step.told, quality.DelaysChanged(f)) << step.buffer << " ms, " << step.loss;
  }
}

}  // namespace
