/*
 * Runs real threads through create, start, join and destruct, and checks what the started function
 * saw from inside its thread. The test's Seen is handed over as the thread's argument and read
 * after the join, so it needs no lock.
 */
#include "platform/kit/CvlThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

namespace {

struct Seen {
  std::string name;
  int calls = 0;
};

void Record(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  // Zeroed so that a failed lookup leaves an empty string, which matches no row.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  seen->name = name;
  ++seen->calls;
}

TEST(CvlThreadTest, RunsTheFunctionOnceUnderItsName) {
  struct Row {
    const char* name;
    const char* seen;
  };
  const Row rows[] = {
      {"Sockets/Timers", "Sockets/Timers"},
      {"DeleteRemotes", "DeleteRemotes"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},  // Linux keeps 15 bytes
  };
  for (const Row& row : rows) {
    Seen seen;
    CvlThread thread;
    ASSERT_NE(CvlThreadCreate(&thread, row.name, 0, Record, &seen), nullptr);
    ASSERT_TRUE(CvlThreadStart(&thread));
    EXPECT_FALSE(CvlThreadStart(&thread));  // once only
    CvlThreadJoin(&thread);
    // Still one call, although start was tried twice.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.name, row.seen);
    CvlThreadDestruct(&thread);
  }
}

TEST(CvlThreadTest, PriorityIsAHintInTheNormalRange) {
  EXPECT_EQ(CvlThreadPriorityMin(), 0);
  EXPECT_EQ(CvlThreadPriorityMax(), 0);
  Seen seen;
  CvlThread thread;
  ASSERT_NE(CvlThreadCreate(&thread, "hinted", 5, Record, &seen), nullptr);
  // 5 lies outside the reported range of 0 to 0, yet it is accepted and handed back unchanged.
  EXPECT_EQ(CvlThreadPriority(&thread), 5);
  // Never started: destruct does not wait for anything.
  CvlThreadDestruct(&thread);
  EXPECT_EQ(seen.calls, 0);
}

}  // namespace
