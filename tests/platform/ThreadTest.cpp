#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>

#include "platform/Thread.h"
#include "support/HangLimit.h"
#include "support/TempDir.h"

namespace {

std::string KernelName(pid_t tid) {
  std::string comm = testsupport::ReadFile("/proc/self/task/" + std::to_string(tid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

struct NameResult {
  pid_t tid = 0;
  std::string kernel;
  std::string ours;
};

// Names a fresh thread and reads the name back while that thread still lives.
NameResult NameInThread(const std::string& name) {
  std::promise<NameResult> result;
  std::thread worker([&] {
    plat::thread::SetCurrentName(name);
    NameResult r;
    r.tid = plat::thread::CurrentId();
    r.kernel = KernelName(r.tid);
    r.ours = plat::thread::CurrentName();
    result.set_value(r);
  });
  auto future = result.get_future();
  const bool ready = future.wait_for(testsupport::kHangLimit) == std::future_status::ready;
  worker.join();
  EXPECT_TRUE(ready);
  return future.get();
}

TEST(Thread, NameReachesTheKernel) {
  const struct {
    std::string name;
    std::string kept;
  } cases[] = {
      {"IOThread", "IOThread"},
      {"exactly15_bytes", "exactly15_bytes"},
      {"a much longer thread name", "a much longer t"},
      // 14 ASCII bytes and a 2-byte letter: the letter would be cut in half.
      {"abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},
  };
  for (const auto& c : cases) {
    const NameResult r = NameInThread(c.name);
    EXPECT_EQ(c.kept, r.kernel) << c.name;
    EXPECT_EQ(c.kept, r.ours) << c.name;
  }
}

TEST(Thread, IdIsTheKernelThreadId) {
  EXPECT_EQ(getpid(), plat::thread::CurrentId()) << "the main thread's id is the process id";
  const NameResult r = NameInThread("idcheck");
  EXPECT_NE(getpid(), r.tid);
  EXPECT_EQ("idcheck", r.kernel) << "/proc/self/task/<id> is that thread";
}

// The nice value changes for the calling thread alone. Lowering the
// priority is open to everyone; raising it needs privileges, so its outcome
// depends on who runs the test and is reported either way.
TEST(ThreadTest, NicenessIsTheCallingThreadsAlone) {
  const pid_t mainTid = plat::thread::CurrentId();
  errno = 0;
  const int mainNice = getpriority(PRIO_PROCESS, static_cast<id_t>(mainTid));
  struct Outcome {
    bool lowered = false;
    int niceAfter = 0;
    bool raised = false;
    int raiseError = 0;
    int niceAtEnd = 0;
  } outcome;
  std::thread worker([&] {
    const auto tid = static_cast<id_t>(plat::thread::CurrentId());
    int error = 0;
    outcome.lowered = plat::thread::SetCurrentNiceness(mainNice + 3, error);
    outcome.niceAfter = getpriority(PRIO_PROCESS, tid);
    outcome.raised = plat::thread::SetCurrentNiceness(mainNice, error);
    outcome.raiseError = error;
    outcome.niceAtEnd = getpriority(PRIO_PROCESS, tid);
  });
  worker.join();
  EXPECT_TRUE(outcome.lowered);
  EXPECT_EQ(mainNice + 3, outcome.niceAfter);
  if (outcome.raised)
    EXPECT_EQ(mainNice, outcome.niceAtEnd);
  else
    EXPECT_TRUE(outcome.raiseError == EACCES || outcome.raiseError == EPERM) << outcome.raiseError;
  EXPECT_EQ(mainNice, getpriority(PRIO_PROCESS, static_cast<id_t>(mainTid)));
}

}  // namespace
