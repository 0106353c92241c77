/*
 * Exercises the log engine from statement to handler. An engine makes itself the process-wide
 * instance, and its handlers determine a global level and category filter, which decide whether a
 * statement is formatted at all; a finished record then goes to each handler whose own level
 * admits it. The tests follow this path through handler changes, overrides, missing engines,
 * handlers that log or throw, and many threads. Since the engine and both globals are shared by
 * the process, each test builds its own engine and lets it end with the scope.
 */
#include "log/LogEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "log/Log.h"
#include "support/HangLimit.h"
#include "support/LogCapture.h"

using namespace norv::log;
using testsupport::RecordingHandler;

namespace {

// Counts how often it was formatted.
struct Probe {
  // Points to the test's own counter, so the count outlives the temporary Probe inside a log
  // statement.
  std::atomic<int>* count;
};
std::ostream& operator<<(std::ostream& out, const Probe& p) {
  ++*p.count;
  return out << "probe";
}

// The two helpers read the global values that a statement is tested against before anything is
// formatted.
int CurrentLevel() { return detail::g_currentLevel.load(); }
int Filter() { return detail::g_filter.load(); }

TEST(LogEngine, DisabledStatementIsNeverFormattedAndEnabledOneArrivesWhole) {
  LogEngine engine;
  auto handler = std::make_shared<RecordingHandler>("rec", DEBUG, ALL_CATEGORIES);
  engine.AddHandler(handler);
  // Adding a handler logs lines of its own at DEBUG, which would otherwise be counted below.
  handler->Clear();

  std::atomic<int> formatted{0};
  // TRACE1 is 6 and the handler stops at DEBUG, which is 5, so this is the nearest level that is
  // switched off.
  NORV_LOG(TRACE1, GENERAL) << Probe{&formatted};
  EXPECT_EQ(formatted.load(), 0);
  EXPECT_TRUE(handler->Records().empty());

  const auto before = std::chrono::system_clock::now();
  NORV_LOG(DEBUG, NETWORK | IO) << "Func: " << 42 << ' ' << Probe{&formatted};
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(formatted.load(), 1);
  const auto records = handler->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, DEBUG);
  EXPECT_EQ(records[0].category, NETWORK | IO);
  EXPECT_EQ(records[0].text, "Func: 42 probe");
  // Microsecond resolution: whole microseconds, taken during the statement.
  EXPECT_EQ(records[0].time.time_since_epoch() % std::chrono::microseconds(1), std::chrono::system_clock::duration(0));
  // The start time is cut to microseconds because the record's time is. A record taken within the
  // same microsecond would otherwise seem older than the statement. The end time needs no cut, as
  // cutting only makes the record's time earlier.
  EXPECT_GE(records[0].time, std::chrono::time_point_cast<std::chrono::microseconds>(before));
  EXPECT_LE(records[0].time, after);
}

TEST(LogEngine, CategoryOutsideFilterIsNotFormatted) {
  LogEngine engine;
  auto handler = std::make_shared<RecordingHandler>("rec", TRACE4, GENERAL);
  engine.AddHandler(handler);
  std::atomic<int> formatted{0};
  // ERROR passes the handler's level easily, so only the category can stop this statement.
  NORV_LOG(ERROR, NETWORK) << Probe{&formatted};
  EXPECT_EQ(formatted.load(), 0);
}

TEST(LogEngine, LevelIsTheHighestHandlerAndRecordsReachOnlyVerboseEnoughHandlers) {
  LogEngine engine;
  auto info = std::make_shared<RecordingHandler>("info", INFO);
  auto trace = std::make_shared<RecordingHandler>("trace", TRACE2, GENERAL | NETWORK);
  engine.AddHandler(info);
  engine.AddHandler(trace);
  // The more verbose handler wins, TRACE2 (7) over INFO (3). The filter joins the masks of both
  // handlers: trace brings only two categories, so the rest come from the default mask of info.
  EXPECT_EQ(CurrentLevel(), TRACE2);
  EXPECT_EQ(Filter(), ALL_CATEGORIES);

  info->Clear();
  trace->Clear();
  // Level 6 is within the 7 of trace but beyond the 3 of info.
  NORV_LOG(TRACE1, GENERAL) << "detail";
  EXPECT_TRUE(info->Records().empty());
  ASSERT_EQ(trace->Texts(), std::vector<std::string>{"detail"});

  // The engine does not test a handler's mask: the filter test was made when
  // the statement was built.
  NORV_LOG(ERROR, STATS) << "stats";
  EXPECT_TRUE(trace->Contains("stats"));
}

TEST(LogEngine, SetLogLevelByNameOrForAllAndReportsTheNewLevel) {
  LogEngine engine;
  auto file = std::make_shared<RecordingHandler>("file", DEBUG);
  auto other = std::make_shared<RecordingHandler>("other", INFO);
  engine.AddHandler(file);
  engine.AddHandler(other);

  file->Clear();
  engine.SetLogLevel(TRACE3, "file");
  EXPECT_EQ(file->level(), TRACE3);
  EXPECT_EQ(other->level(), INFO);
  EXPECT_EQ(CurrentLevel(), TRACE3);
  const auto texts = file->Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "norv::log::LogEngine::SetLogLevel: Changing log-level for \"file\"");
  // 1023 is 0x3FF, the sum of the ten category bits from 1 to 512.
  EXPECT_EQ(texts[1],
            "Log-level is now TRACE3 and filter is "
            "GENERAL|SECURITY|TRANSFER|AUTH|IO|NETWORK|THREADS|IPC|STATS|FUNCTION_CALL (1023)");

  file->Clear();
  // An empty name means every handler, and the logged line then calls the target "all".
  engine.SetLogLevel(DEBUG, "");
  EXPECT_EQ(file->level(), DEBUG);
  EXPECT_EQ(other->level(), DEBUG);
  EXPECT_TRUE(file->Contains("Changing log-level for \"all\""));
  EXPECT_TRUE(file->Contains("Log-level is now DEBUG and filter is GENERAL|"));

  // Below DEBUG the change is not reported.
  file->Clear();
  engine.SetLogLevel(INFO, "");
  EXPECT_EQ(CurrentLevel(), INFO);
  EXPECT_FALSE(file->Contains("Log-level is now"));
}

TEST(LogEngine, AddAndRemoveAreLoggedAfterTheFirstHandler) {
  LogEngine engine;
  EXPECT_EQ(CurrentLevel(), 0);
  EXPECT_EQ(Filter(), 0);
  auto first = std::make_shared<RecordingHandler>("first", DEBUG);
  engine.AddHandler(first);
  EXPECT_FALSE(first->Contains("Added log-handler"));  // nothing was enabled yet
  EXPECT_TRUE(first->Contains("Log-level is now DEBUG"));

  engine.AddHandler(std::make_shared<RecordingHandler>("second", TRACE4, IO));
  EXPECT_TRUE(first->Contains("Added log-handler \"second\"."));
  EXPECT_EQ(CurrentLevel(), TRACE4);
  EXPECT_EQ(Filter(), ALL_CATEGORIES);

  first->Clear();
  // An unknown name is passed over without an exception and without a log line.
  engine.RemoveHandler("nobody");
  EXPECT_TRUE(first->Records().empty());
  engine.RemoveHandler("second");
  EXPECT_TRUE(first->Contains("Removed log-handler \"second\"."));
  // The level falls back to the most verbose handler that remains, here DEBUG from the first one.
  EXPECT_EQ(CurrentLevel(), DEBUG);

  engine.RemoveHandler("first");
  EXPECT_EQ(CurrentLevel(), 0);
  EXPECT_EQ(Filter(), 0);
}

TEST(LogEngine, GetLogHandlerThrowsAfterLoggingWhereItThrew) {
  LogEngine engine;
  // TRACE1 is the level of the line written on a throw; with a less verbose handler nothing would
  // be recorded here.
  auto handler = std::make_shared<RecordingHandler>("rec", TRACE1);
  engine.AddHandler(handler);
  EXPECT_EQ(engine.GetLogHandler("rec"), handler);
  handler->Clear();
  try {
    engine.GetLogHandler("x");
    FAIL() << "no exception";
  } catch (const norv::ExceptionBase<LogEventHandler>& e) {
    EXPECT_STREQ(e.what(), "Handler x not found");
  }
  const auto records = handler->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, TRACE1);
  EXPECT_EQ(records[0].category, GENERAL);
  const std::string& text = records[0].text;
  EXPECT_EQ(text.rfind("Throwing up at norv::log::LogEngine::GetLogHandler in file \"", 0), 0u) << text;
  EXPECT_NE(text.find("LogEngine.cpp\":"), std::string::npos) << text;
  // 21 is the length of the expected ending, which follows the line number, a part that varies
  // with the source.
  EXPECT_EQ(text.substr(text.size() - 21), ": Handler x not found") << text;

  // The file path lookup swallows the same failure.
  EXPECT_EQ(engine.GetLogFilePath(), "");
}

TEST(LogEngine, OverrideLogLevelChangesOnlyTheCurrentLevel) {
  LogEngine engine;
  auto handler = std::make_shared<RecordingHandler>("rec", DEBUG);
  engine.AddHandler(handler);
  // Called without an object, as it sets only the global level; no handler learns of it.
  LogEngine::OverrideLogLevel(TRACE3);
  EXPECT_EQ(CurrentLevel(), TRACE3);
  EXPECT_EQ(handler->level(), DEBUG);
  handler->Clear();
  std::atomic<int> formatted{0};
  NORV_LOG(TRACE2, GENERAL) << Probe{&formatted};
  EXPECT_EQ(formatted.load(), 1);              // built ...
  EXPECT_TRUE(handler->Records().empty());     // ... but above the handler's level
  engine.SetLogLevel(DEBUG, "rec");            // the next change recomputes
  EXPECT_EQ(CurrentLevel(), DEBUG);
}

TEST(LogEngine, WithoutEngineEverythingIsDropped) {
  {
    LogEngine engine;
    engine.AddHandler(std::make_shared<RecordingHandler>("rec", TRACE4));
    // The constructor has registered the engine, with no further call needed. The inner block ends
    // it, so that the rest of the test runs without one.
    EXPECT_EQ(LogEngine::Instance(), &engine);
    EXPECT_EQ(CurrentLevel(), TRACE4);
  }
  EXPECT_EQ(LogEngine::Instance(), nullptr);
  EXPECT_EQ(CurrentLevel(), 0);
  EXPECT_EQ(Filter(), 0);
  std::atomic<int> formatted{0};
  // FATAL is level 0 and so still passes a current level of 0. It is the empty filter that keeps
  // this statement from being formatted.
  NORV_LOG(FATAL, ALL_CATEGORIES) << Probe{&formatted};
  EXPECT_EQ(formatted.load(), 0);
  // A statement built directly finds no engine and is dropped quietly.
  LogMessage message(FATAL, GENERAL);
  message.stream() << "nobody listens";
  message.Commit();
  message.Commit();
}

// Logs from inside its own Write, as a forwarding handler might on failure.
class ReenteringHandler : public RecordingHandler {
 public:
  using RecordingHandler::RecordingHandler;
  // The record is stored first, then one line is logged through each front end. Both are errors
  // and would pass the level test, so only the engine's guard against nested records can stop
  // them.
  void Write(const LogRecord& record) override {
    RecordingHandler::Write(record);
    NORV_LOG(ERROR, GENERAL) << "from inside Write";
    LogError("printf from inside Write");
  }
};

TEST(LogEngine, HandlerLoggingFromItsOwnWriteNeitherDeadlocksNorRecurses) {
  LogEngine engine;
  auto reentering = std::make_shared<ReenteringHandler>("re", DEBUG);
  auto witness = std::make_shared<RecordingHandler>("witness", DEBUG);
  engine.AddHandler(reentering);
  engine.AddHandler(witness);
  reentering->Clear();
  witness->Clear();

  auto done = std::async(std::launch::async, [] { NORV_LOG(INFO, GENERAL) << "outer"; });
  // The limit turns a blocked Write into a failed assertion with a message of its own.
  ASSERT_EQ(done.wait_for(testsupport::kHangLimit), std::future_status::ready) << "deadlock";
  done.get();
  // The inner lines are missing from both handlers: a record logged during a Write is dropped, not
  // kept for later.
  EXPECT_EQ(reentering->Texts(), std::vector<std::string>{"outer"});
  EXPECT_EQ(witness->Texts(), std::vector<std::string>{"outer"});

  // The depth guard is released again: the next record arrives normally.
  NORV_LOG(INFO, GENERAL) << "next";
  EXPECT_EQ(witness->Texts(), (std::vector<std::string>{"outer", "next"}));
}

class ThrowingHandler : public LogEventHandler {
 public:
  using LogEventHandler::LogEventHandler;
  void Write(const LogRecord&) override { throw std::runtime_error("sink broken"); }
};

TEST(LogEngine, AThrowingHandlerDoesNotCostTheOthersTheirRecord) {
  LogEngine engine;
  // AddHandler logs at DEBUG itself, so this handler already throws while being added, and that
  // exception must not leave AddHandler either.
  engine.AddHandler(std::make_shared<ThrowingHandler>("broken", DEBUG, ALL_CATEGORIES));
  auto witness = std::make_shared<RecordingHandler>("witness", DEBUG);
  engine.AddHandler(witness);
  witness->Clear();
  NORV_LOG(INFO, GENERAL) << "still here";
  EXPECT_EQ(witness->Texts(), std::vector<std::string>{"still here"});
}

TEST(LogEngine, ManyThreadsGiveWholeRecordsInOneGlobalOrder) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 10000;
  LogEngine engine;
  auto a = std::make_shared<RecordingHandler>("a", DEBUG);
  auto b = std::make_shared<RecordingHandler>("b", DEBUG);
  engine.AddHandler(a);
  engine.AddHandler(b);
  a->Clear();
  b->Clear();

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) {
        // Alternating between the stream and the printf front end, with the same wording, shows
        // that both share one order.
        if (i % 2 == 0) {
          NORV_LOG(INFO, GENERAL) << "thread " << t << " record " << i << " end";
        } else {
          LogInfo("thread %d record %d end", t, i);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  const auto ra = a->Texts();
  const auto rb = b->Texts();
  // 8 threads with 10000 records each make 80000, so nothing may be lost or doubled.
  ASSERT_EQ(ra.size(), static_cast<size_t>(kThreads * kRecords));
  // Both handlers saw the same sequence: one global order.
  ASSERT_EQ(ra, rb);
  // Each record is whole, and each thread's records keep their order.
  std::vector<int> next(kThreads, 0);
  // next[t] holds the record number due from thread t. If thread 3 has delivered 0 and 1, its next
  // line must carry 2, whatever other threads wrote in between.
  for (const auto& text : ra) {
    int t = -1, i = -1;
    char end[8] = {};
    // All three conversions must succeed, so a line broken up by another thread fails here.
    ASSERT_EQ(std::sscanf(text.c_str(), "thread %d record %d %3s", &t, &i, end), 3) << text;
    ASSERT_STREQ(end, "end");
    // The range is checked before t is used as an index into next.
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    ASSERT_EQ(i, next[t]) << text;
    ++next[t];
  }
}

// Engines end (as each test's does) while threads of the process go on
// logging: a thread that found an engine keeps it until its record is
// written, so an engine's memory is never used after it ended. The thread
// sanitizer (scripts/sanitize-tests) sees any use after the end.
TEST(LogEngine, AnEngineEndsWhileAnotherThreadLogs) {
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread logger([&] {
    while (!stop) {
      LogInfo("from another thread %d", written.load());
      ++written;
    }
  });
  int received = 0;
  bool hung = false;
  // One deadline covers all the rounds together, not each round anew.
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  for (int i = 0; i < 200 && !hung; ++i) {
    LogEngine engine;
    auto handler = std::make_shared<RecordingHandler>("test", INFO);
    engine.AddHandler(handler);
    // Read after the handler was added. The line in progress at this moment may have started
    // before that, but the second one counted from here must have started afterwards, so it meets
    // this engine.
    const int before = written.load();
    // Until the other thread has logged twice, at least once into this one.
    while (written.load() < before + 2 && !hung) {
      hung = std::chrono::steady_clock::now() > deadline;
      std::this_thread::yield();
    }
    // Counted while the other thread may still be logging into this engine, which ends right after
    // this line.
    received += handler->Count("from another thread ");
  }
  // The thread is stopped and joined before the assertion, because leaving the test with a
  // std::thread still joinable would terminate the process.
  stop = true;
  logger.join();
  ASSERT_FALSE(hung);
  EXPECT_GT(received, 0);
}

}  // namespace
