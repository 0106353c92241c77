// The call report: empty summaries, the dead-or-alive counts on the manual
// clock, and the report file, which is written only as a private regular
// file of ours.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "support/TempDir.h"
#include "voice_engine/VoECallReport.h"
#include "voice_engine/VoEErrors.h"

namespace voicetest {
namespace {

class CallReportTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    report = webrtc::VoECallReport::GetInterface(engine);
  }
  void TearDown() override {
    report->Release();
    EngineFixture::TearDown();
  }
  webrtc::VoECallReport* report = nullptr;
  testsupport::TempDir dir;
};

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Bytes Pcmu(uint16_t seq) {
  Bytes p(12 + 160, 0xff);
  std::fill(p.begin(), p.begin() + 12, 0);
  p[0] = 0x80;
  p[2] = seq >> 8;
  p[3] = seq & 0xff;
  p[4] = seq >> 8;  // any timestamp
  p[11] = 7;
  return p;
}

TEST_F(CallReportTest, EmptySummaries) {
  const int ch = base->CreateChannel();
  webrtc::StatVal rtt{1, 2, 3};
  ASSERT_EQ(0, report->GetRoundTripTimeSummary(ch, rtt));
  EXPECT_EQ(-1, rtt.min);
  EXPECT_EQ(-1, rtt.max);
  EXPECT_EQ(-1, rtt.average);
  webrtc::EchoStatistics echo{};
  ASSERT_EQ(0, report->GetEchoMetricSummary(echo));
  for (const webrtc::StatVal& v : {echo.erl, echo.erle, echo.rerl, echo.a_nlp}) {
    EXPECT_EQ(-100, v.min);
    EXPECT_EQ(-100, v.max);
    EXPECT_EQ(-100, v.average);
  }
  int dead = -1, alive = -1;
  ASSERT_EQ(0, report->GetDeadOrAliveSummary(ch, dead, alive));
  EXPECT_EQ(0, dead);
  EXPECT_EQ(0, alive);
  EXPECT_EQ(-1, report->GetRoundTripTimeSummary(ch + 1, rtt));
  EXPECT_EQ(webrtc::kVoEChannelNotValid, base->LastError());
}

// Two-second periods: packets in the first and third, none in the second.
TEST_F(CallReportTest, DeadOrAliveSummaryCountsBoth) {
  const int ch = base->CreateChannel();
  ASSERT_EQ(0, base->StartReceive(ch));
  ASSERT_EQ(0, network->SetPeriodicDeadOrAliveStatus(ch, true, 2));
  uint16_t seq = 1;
  for (int period = 0; period < 3; ++period) {
    if (period != 1) { ASSERT_EQ(0, network->ReceivedRTPPacket(ch, Pcmu(seq++).data(), 172)); }
    clock->AdvanceMs(2000);
  }
  int dead = 0, alive = 0;
  ASSERT_EQ(0, report->GetDeadOrAliveSummary(ch, dead, alive));
  EXPECT_EQ(1, dead);
  EXPECT_EQ(2, alive);
  ASSERT_EQ(0, report->ResetCallReportStatistics(ch));
  clock->AdvanceMs(2000);
  ASSERT_EQ(0, report->GetDeadOrAliveSummary(ch, dead, alive));
  EXPECT_EQ(1, dead);
  EXPECT_EQ(0, alive);
}

// Stepped 10 ms at a time: a sample every 2 s of the clock, within 100 ms.
TEST_F(CallReportTest, DeadOrAliveComesEveryPeriod) {
  struct Recorder : webrtc::VoEConnectionObserver {
    explicit Recorder(norv::voice::ManualVoiceClock& c) : clock(c) {}
    void OnPeriodicDeadOrAlive(int, bool) override { atMs.push_back(clock.NowUs() / 1000); }
    norv::voice::ManualVoiceClock& clock;
    std::vector<int64_t> atMs;
  } observer(*clock);
  clock->AdvanceMs(370);  // the period starts when sampling is switched on
  const int ch = base->CreateChannel();
  ASSERT_EQ(0, network->RegisterDeadOrAliveObserver(ch, observer));
  ASSERT_EQ(0, network->SetPeriodicDeadOrAliveStatus(ch, true, 2));
  for (int i = 0; i < 700; ++i) clock->AdvanceMs(10);
  ASSERT_EQ(3u, observer.atMs.size());
  for (size_t n = 0; n < observer.atMs.size(); ++n)
    EXPECT_NEAR(370 + 2000 * int64_t(n + 1), observer.atMs[n], 100) << n;
  ASSERT_EQ(0, network->SetPeriodicDeadOrAliveStatus(ch, false, 2));
  for (int i = 0; i < 300; ++i) clock->AdvanceMs(10);
  EXPECT_EQ(3u, observer.atMs.size());
}

// A process stopped for a minute misses thirty sampling periods. Sampled one
// by one on resume they would all read as dead at once, and the call's
// dead-stream watch would hang up a call whose far end still sends: the
// gap is one sample.
TEST_F(CallReportTest, AStoppedProcessTakesTheGapAsOneSample) {
  const int ch = base->CreateChannel();
  ASSERT_EQ(0, base->StartReceive(ch));
  ASSERT_EQ(0, network->SetPeriodicDeadOrAliveStatus(ch, true, 2));
  uint16_t seq = 1;
  ASSERT_EQ(0, network->ReceivedRTPPacket(ch, Pcmu(seq++).data(), 172));
  clock->AdvanceMs(2000);
  clock->JumpMs(60'000);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(0, network->ReceivedRTPPacket(ch, Pcmu(seq++).data(), 172));
    clock->AdvanceMs(100);
  }
  int dead = 0, alive = 0;
  ASSERT_EQ(0, report->GetDeadOrAliveSummary(ch, dead, alive));
  EXPECT_EQ(1, dead) << "the gap";
  EXPECT_EQ(2, alive) << "before the stop, and after it";
}

TEST_F(CallReportTest, ReportFileIsPrivate) {
  const int ch = base->CreateChannel();
  const std::string path = dir.File("VoIP_call_report.txt");
  ASSERT_EQ(0, report->WriteReportToFile(path.c_str()));
  struct stat info{};
  ASSERT_EQ(0, stat(path.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  EXPECT_NE(std::string::npos, Read(path).find("channel " + std::to_string(ch))) << Read(path);

  // An existing file of ours, readable by others, is rewritten and closed to them.
  dir.Write("old.txt", std::string(5000, 'x'));
  chmod(dir.File("old.txt").c_str(), 0644);
  ASSERT_EQ(0, report->WriteReportToFile(dir.File("old.txt").c_str()));
  ASSERT_EQ(0, stat(dir.File("old.txt").c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 0777);
  EXPECT_EQ(std::string::npos, Read(dir.File("old.txt")).find("xxxx"));
}

// A report cut short by a full disk leaves the last one whole. The file size
// limit stands for the full disk, in a child so that the limit touches
// nothing else.
TEST_F(CallReportTest, AReportThatCannotBeWrittenKeepsTheLastOne) {
  base->CreateChannel();
  const std::string path = dir.Write("VoIP_call_report.txt", "the last call's report\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 40;  // less than a report of one channel
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    ::_exit(report->WriteReportToFile(path.c_str()) == -1 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ("the last call's report\n", Read(path));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(std::vector<std::string>{"VoIP_call_report.txt"}, names);
}

TEST_F(CallReportTest, ReportPathsThatAreNotOursFail) {
  const std::string victim = dir.Write("victim.txt", "keep me");
  const std::string link = dir.File("link.txt");
  ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
  ASSERT_EQ(0, mkdir(dir.File("folder").c_str(), 0700));
  const std::string rows[] = {link, dir.File("missing/report.txt"), dir.File("folder")};
  for (const std::string& path : rows) {
    EXPECT_EQ(-1, report->WriteReportToFile(path.c_str())) << path;
    EXPECT_EQ(webrtc::kVoEFileError, base->LastError()) << path;
  }
  EXPECT_EQ("keep me", Read(victim));
  EXPECT_EQ(-1, report->WriteReportToFile(""));
  EXPECT_EQ(-1, report->WriteReportToFile(nullptr));
}

}  // namespace
}  // namespace voicetest
