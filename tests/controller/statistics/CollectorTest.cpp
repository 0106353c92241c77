/*
 * Drives a collector without real delays: FakeTimer replaces the schedule's timer and Sent takes
 * the reports. A test adds sources, starts the schedule through StartDefault or a START_STATISTICS
 * message, waits until the timer is armed, fires it, and compares the report and the next period.
 * The collector has a worker thread, so both doubles guard their state with a mutex and let the
 * test wait on a condition variable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/ActionRequest.h"
#include "controller/statistics/Collector.h"
#include "controller/statistics/CpuSource.h"
#include "controller/statistics/ReportTimer.h"
#include "controller/statistics/Source.h"
#include "support/ChildProcess.h"
#include "support/HangLimit.h"

using namespace std::chrono_literals;
using statistics::collector;

namespace {

constexpr auto kWait = testsupport::kHangLimit;

// The schedule's wait, driven by the test: it records every arming and
// fires the pending wait on request.
class FakeTimer : public statistics::ReportTimer {
 public:
  void Wait(std::chrono::milliseconds delay, Handler handler) override {
    Handler previous;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      previous = std::move(pending_);
      pending_ = handler;
      last_ = handler;
      delays_.push_back(delay);
    }
    cv_.notify_all();
    // Called after the lock is released, because a handler may arm the timer again and the mutex
    // is not recursive.
    if (previous) previous(true);
  }
  void Cancel() override {
    Handler previous;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      previous = std::move(pending_);
      // The move alone need not leave pending_ empty; this does, so that pending() and Fire() see
      // no wait.
      pending_ = nullptr;
    }
    if (previous) previous(true);
  }

  // Waits until the schedule was armed count times; returns the last delay.
  std::chrono::milliseconds WaitArmed(std::size_t count) {
    // count starts at 1 and covers the timer's whole life: WaitArmed(2) gives delays_[1] even when
    // a third arming is already recorded. A timeout gives -1 ms, which matches no expected period.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, kWait, [&] { return delays_.size() >= count; }))
      return std::chrono::milliseconds(-1);
    return delays_[count - 1];
  }
  std::size_t armed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delays_.size();
  }
  // Completes the wait as expired, on the calling thread. The wait is taken out before its handler
  // runs, so an arming made by the handler is kept; with nothing pending the result is false.
  bool Fire() {
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler = std::move(pending_);
      pending_ = nullptr;
    }
    if (!handler) return false;
    handler(false);
    return true;
  }
  bool pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(pending_);
  }
  // The latest handler, even once completed.
  Handler last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Handler pending_;
  Handler last_;
  std::vector<std::chrono::milliseconds> delays_;
};

class Sent {
 public:
  collector::Send Sender() {
    // The callback keeps a plain pointer to this object, which must therefore outlive the
    // collector that holds it.
    return [this](const std::string& text, int id) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back({text, id});
      cv_.notify_all();
    };
  }
  // Takes the oldest message out, so size() counts only those not yet read. On a timeout text and
  // id stay as they were.
  bool Wait(std::string& text, int& id) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, kWait, [this] { return !messages_.empty(); })) return false;
    text = messages_.front().first;
    id = messages_.front().second;
    messages_.pop_front();
    return true;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, int>> messages_;
};

class ListSource : public statistics::source {
 public:
  explicit ListSource(std::vector<std::pair<std::string, std::string>> items) : items_(std::move(items)) {}
  void Collect(const Report& report) override {
    for (const auto& [item, value] : items_) report(item, value);
  }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

std::shared_ptr<statistics::source> FixedCpu() {
  // The process reading of 50 is divided by 2 processors and reported as 25, while the system
  // reading of 30 is reported unchanged.
  return std::make_shared<statistics::cpu_source>(
      [](int& system) {
        system = 30;
        return 50;
      },
      2);
}

const std::string kCpuReport =
    "<norv><req><type>COMMAND</type><id>SYSTEM_INFO</id><param><cpu_process>25</cpu_process>"
    "<cpu_system>30</cpu_system></param></req></norv>";

struct CollectorTest : ::testing::Test {
  std::shared_ptr<FakeTimer> timer = std::make_shared<FakeTimer>();
  Sent sent;
  // Declared last so that it is destroyed first, while sent, which its callback writes to, still
  // exists.
  std::unique_ptr<collector> stats = std::make_unique<collector>(sent.Sender(), timer);
};

TEST_F(CollectorTest, FirstReportOnePeriodAfterStartDefaultThenEveryPeriod) {
  stats->AddSource("cpu", FixedCpu());
  stats->StartDefault();
  EXPECT_EQ(timer->WaitArmed(1), 15s);
  EXPECT_EQ(sent.size(), 0u);

  ASSERT_TRUE(timer->Fire());
  std::string text;
  int id = 0;
  ASSERT_TRUE(sent.Wait(text, id));
  EXPECT_EQ(text, kCpuReport);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(timer->WaitArmed(2), 15s);

  // Feeds the report to the external xmllint tool, which must be installed, to show that it is
  // well-formed XML. The output is compared with the declaration and indentation that --format
  // adds.
  testsupport::ChildProcess xmllint({"xmllint", "--format", "-"});
  ASSERT_TRUE(xmllint.ok());
  ASSERT_TRUE(xmllint.Write(text));
  xmllint.CloseInput();
  ASSERT_TRUE(xmllint.ReadUntil("</norv>\n", kWait)) << xmllint.output();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(xmllint.output().rfind("<?xml version=\"1.0\"?>\n<norv>\n  <req>\n", 0), 0u) << xmllint.output();
}

TEST_F(CollectorTest, StartStatisticsSetsThePeriodFromReportTimeout) {
  struct Row {
    std::string param;
    std::chrono::seconds period;
  };
  // Periods under 5 seconds are raised to 5, and text without a leading number or an empty param
  // counts the same. Leading blanks are skipped and trailing letters ignored, so " 12x" gives 12;
  // a number too large for int is held at the int maximum.
  const Row rows[] = {
      {"<report_timeout>30</report_timeout>", 30s},
      {"<report_timeout>2</report_timeout>", 5s},
      {"<report_timeout>abc</report_timeout>", 5s},
      {"<report_timeout></report_timeout>", 5s},
      {"<report_timeout/>", 5s},
      {"", 5s},
      {"<report_timeout> 12x</report_timeout>", 12s},
      {"<report_timeout>99999999999</report_timeout>", std::chrono::seconds(std::numeric_limits<int>::max())},
  };
  // Each row arms twice, once for the message and once after the report: the first row checks
  // armings 1 and 2, the second 3 and 4. The wait left over from one row is replaced by the next
  // row's message.
  std::size_t armed = 0;
  for (const Row& row : rows) {
    EXPECT_TRUE(stats->OnMessage("START_STATISTICS", row.param));
    EXPECT_EQ(timer->WaitArmed(++armed), row.period) << row.param;
    // The period holds for the waits after each report too.
    ASSERT_TRUE(timer->Fire());
    std::string text;
    int id = 0;
    ASSERT_TRUE(sent.Wait(text, id));
    EXPECT_EQ(timer->WaitArmed(++armed), row.period) << row.param;
  }
}

TEST_F(CollectorTest, ParamWithoutReportTimeoutIsConsumedAndChangesNothing) {
  stats->StartDefault();
  ASSERT_EQ(timer->WaitArmed(1), 15s);

  // Returns true although nothing is armed. The request that follows makes this visible: had this
  // message armed a wait too, the count below would exceed 2.
  EXPECT_TRUE(stats->OnMessage("START_STATISTICS", "<other>1</other>"));
  // Any other type counts the same; only the id decides.
  const ActionRequest request(
      "<req><type>REQUEST</type><id>START_STATISTICS</id><param><report_timeout>20</report_timeout></param></"
      "req>");
  EXPECT_TRUE(stats->OnMessage(&request));
  EXPECT_EQ(timer->WaitArmed(2), 20s);
  EXPECT_EQ(timer->armed(), 2u);  // the message without report_timeout armed nothing

  const ActionRequest other("<req><type>COMMAND</type><id>START</id><param>x</param></req>");
  EXPECT_FALSE(stats->OnMessage(&other));
  EXPECT_FALSE(stats->OnMessage(nullptr));
}

TEST_F(CollectorTest, TwoCommandsInQuickSuccessionLeaveOneWait) {
  stats->AddSource("cpu", FixedCpu());
  EXPECT_TRUE(stats->OnMessage("START_STATISTICS", "<report_timeout>30</report_timeout>"));
  EXPECT_TRUE(stats->OnMessage("START_STATISTICS", "<report_timeout>10</report_timeout>"));
  // Waiting for the second arming before firing ensures that the 10 s wait is the one completed,
  // not the 30 s wait it replaces.
  EXPECT_EQ(timer->WaitArmed(2), 10s);  // the first wait ended aborted

  ASSERT_TRUE(timer->Fire());
  EXPECT_EQ(timer->WaitArmed(3), 10s);
  // Read after the third arming, when the report of the fired wait is expected to be out already.
  // A second message would mean that the aborted wait had reported as well.
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(CollectorTest, SourcesAreReportedInNameOrderAndReplacedByName) {
  stats->AddSource("net", std::make_shared<ListSource>(std::vector<std::pair<std::string, std::string>>{
                              {"rx", "7"}, {"note", "a<b"}}));
  stats->AddSource("cpu", std::make_shared<ListSource>(
                              std::vector<std::pair<std::string, std::string>>{{"process", "99"}}));
  // Replaces the source above, so its 99 must not show up in the report. Although net was added
  // first, cpu comes first in the text; within net, rx and note keep the source's own order.
  stats->AddSource("cpu", FixedCpu());
  stats->StartDefault();
  ASSERT_EQ(timer->WaitArmed(1), 15s);
  ASSERT_TRUE(timer->Fire());
  std::string text;
  int id = 0;
  ASSERT_TRUE(sent.Wait(text, id));
  EXPECT_EQ(text,
            "<norv><req><type>COMMAND</type><id>SYSTEM_INFO</id><param><cpu_process>25</cpu_process>"
            "<cpu_system>30</cpu_system><net_rx>7</net_rx><net_note>a&lt;b</net_note></param></req></norv>");
}

TEST_F(CollectorTest, DestructorCancelsTheWaitAndLateCompletionsDoNothing) {
  stats->AddSource("cpu", FixedCpu());
  stats->StartDefault();
  ASSERT_EQ(timer->WaitArmed(1), 15s);
  // A copy taken before the destructor cancels the wait, to be called once the collector is gone.
  // It must then neither reach the destroyed object nor send anything.
  const auto late = timer->last();

  stats.reset();  // joins the worker
  EXPECT_FALSE(timer->pending());
  late(false);
  EXPECT_EQ(sent.size(), 0u);
}

TEST(CpuSource, ReportsProcessPerProcessorThenSystem) {
  // Division drops the fraction, so 150 over 4 processors gives 37. A processor count of 0 leaves
  // 50 undivided, and a negative reading is reported as 0.
  struct Row {
    int process;
    unsigned processors;
    const char* expectedProcess;
  } rows[] = {{150, 4, "37"}, {50, 0, "50"}, {-3, 2, "0"}};
  for (const Row& row : rows) {
    statistics::cpu_source source(
        [&row](int& system) {
          system = 12;
          return row.process;
        },
        row.processors);
    std::vector<std::pair<std::string, std::string>> items;
    source.Collect(
        [&](const std::string& item, const std::string& value) { items.emplace_back(item, value); });
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], std::make_pair(std::string("process"), std::string(row.expectedProcess)));
    EXPECT_EQ(items[1], std::make_pair(std::string("system"), std::string("12")));
  }
}

}  // namespace
