/*
 * A call record collects named values from several threads and prints them as "name=value" pairs
 * sorted by name. Set replaces a value and raises the changed mark, Append joins with a semicolon
 * and leaves the mark alone, and AddSample keeps a maximum and an average per name. The tests read
 * the record through its stream form or through CopyTo, and the threaded one reads the mark while
 * others write.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "voip/CallInfo.h"

namespace {

using norv::CallInfo;

std::string Printed(const CallInfo& info) {
  std::ostringstream out;
  out << info;
  return out.str();
}

TEST(CallInfoTest, EdgeTable) {
  struct Row {
    const char* name;
    std::function<void(CallInfo&)> fill;
    std::string printed;
    // Appending alone does not raise the mark, so a record filled only that way still reads as
    // unchanged.
    bool changed;
  };
  const std::vector<Row> rows = {
      {"new record", [](CallInfo&) {}, "", false},
      {"append twice joins with a semicolon",
       [](CallInfo& c) {
         c.Append("RecordingDevice", "Mic A");
         c.Append("RecordingDevice", "Mic B");
       },
       "RecordingDevice=Mic A;Mic B", false},
      {"append to an empty value gives the value alone",
       [](CallInfo& c) {
         c.Set("RtpTransport", "");
         c.Append("RtpTransport", "UDP");
       },
       "RtpTransport=UDP", true},
      {"set replaces",
       [](CallInfo& c) {
         c.Set("CallId", "a");
         c.Set("CallId", "b");
       },
       "CallId=b", true},
      {"keys in byte order, not in order of setting",
       [](CallInfo& c) {
         // Capitals sort before small letters in byte order, so B comes out ahead of a.
         c.Set("b", "2");
         c.Set("a", "1");
         c.Set("B", "0");
       },
       "B=0; a=1; b=2", true},
      {"flags and numbers in their stream form",
       [](CallInfo& c) {
         c.Set("t", true);
         c.Set("f", false);
         c.Set("n", -42);
         c.Set("u", 4000000000u);
         c.Set("l", static_cast<int64_t>(1) << 40);
         c.Set("d", 0.25);
         c.Set("c", "text");
       },
       "c=text; d=0.25; f=0; l=1099511627776; n=-42; t=1; u=4000000000", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CallInfo info;
    row.fill(info);
    EXPECT_EQ(row.printed, Printed(info));
    EXPECT_EQ(row.changed, info.IsChanged());
  }
}

TEST(CallInfoTest, CopyToEmptiesTheTargetFirst) {
  CallInfo info;
  info.Set("SipUri", "sip:room@example.org");
  CallInfo::Values out = {{"stale", "x"}, {"SipUri", "old"}};
  info.CopyTo(out);
  EXPECT_EQ((CallInfo::Values{{"SipUri", "sip:room@example.org"}}), out);
}

// Each writer has its own key, so the final values are predictable although the threads interleave
// freely.
TEST(CallInfoTest, FourThreadsWriteAndReadAtOnce) {
  CallInfo info;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) info.Set("Jitter", i);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) info.Append("RtpTransport", i % 2 ? "UDP" : "MUX");
  });
  threads.emplace_back([&] {
    CallInfo::Values copy;
    for (int i = 0; i < kRounds; ++i) {
      info.CopyTo(copy);
      Printed(info);
    }
  });
  // The push step reads the mark without the record's lock.
  threads.emplace_back([&] {
    int seen = 0;
    for (int i = 0; i < kRounds * 10; ++i) seen += info.IsChanged();
    EXPECT_GE(seen, 0);
  });
  for (auto& thread : threads) thread.join();

  CallInfo::Values values;
  info.CopyTo(values);
  EXPECT_EQ(std::to_string(kRounds - 1), values["Jitter"]);
  // Every append survived: kRounds entries joined by kRounds - 1 semicolons.
  EXPECT_EQ(static_cast<size_t>(kRounds * 4 - 1), values["RtpTransport"].size());
  EXPECT_TRUE(info.IsChanged());
}

}  // namespace

namespace {

// The average is cut towards zero: 17 / 3 gives 5, 1 / 2 gives 0 and -10 / 2 gives -5. Two samples
// of 2147483647 must still average to that value, so the sum needs more than 32 bits.
TEST(CallInfoTest, SamplesPublishTheirMaximumAndIntegerAverage) {
  struct Case {
    std::vector<int> samples;
    std::string max, avg;
  };
  for (const Case& c : std::vector<Case>{{{5}, "5", "5"},
                                         {{-3, -7}, "-3", "-5"},
                                         {{10, 3, 4}, "10", "5"},
                                         {{0, 1}, "1", "0"},
                                         {{2147483647, 2147483647}, "2147483647", "2147483647"}}) {
    CallInfo info;
    // Only the -max and -avg names are published; neither the bare name nor a minimum appears.
    for (int sample : c.samples) info.AddSample("Jitter", sample);
    CallInfo::Values values;
    info.CopyTo(values);
    EXPECT_EQ(c.max, values["Jitter-max"]);
    EXPECT_EQ(c.avg, values["Jitter-avg"]);
    EXPECT_EQ(0u, values.count("Jitter"));
    EXPECT_EQ(0u, values.count("Jitter-min"));
    EXPECT_TRUE(info.IsChanged());
  }
  CallInfo info;
  // Samples of A and B alternate to show separate sums: A averages 4 and 6 to 5, B stays at 8.
  info.AddSample("A", 4);
  info.AddSample("B", 8);
  info.AddSample("A", 6);
  CallInfo::Values values;
  info.CopyTo(values);
  EXPECT_EQ("5", values["A-avg"]);
  EXPECT_EQ("8", values["B-avg"]);
}

}  // namespace
