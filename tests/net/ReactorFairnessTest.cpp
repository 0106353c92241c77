// The reactor's loop serves every source in turn: a timer that is due again
// by the time its handler returns (re-armed without delay, or a periodic
// one slower than its period) must not keep a readable socket or posted
// work waiting. The verdict counts the timer's runs, never time.

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "net/detail/ReactorLoop.h"

namespace {

using transport::detail::ReactorLoop;

// Runs past this only when the other sources were never served.
constexpr int kGiveUpAfter = 2000;

struct Record {
  std::atomic<int> timerRuns{0};
  std::atomic<int> runsWhenRead{-1};
  std::atomic<int> runsWhenPosted{-1};
};

class Reader : public ACE_Event_Handler {
 public:
  Reader(int fd, Record& record) : fd_(fd), record_(record) {}
  ACE_HANDLE get_handle() const override { return fd_; }
  int handle_input(ACE_HANDLE) override {
    char byte;
    if (::read(fd_, &byte, 1) == 1 && record_.runsWhenRead < 0) record_.runsWhenRead = record_.timerRuns.load();
    return 0;
  }

 private:
  const int fd_;
  Record& record_;
};

// Always due: each run arms it again without delay, until the others were
// served (or it gives up).
class Busy : public ACE_Event_Handler {
 public:
  explicit Busy(Record& record) : record_(record) {}
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    const int runs = ++record_.timerRuns;
    const bool served = record_.runsWhenRead >= 0 && record_.runsWhenPosted >= 0;
    if (served || runs >= kGiveUpAfter) {
      ReactorLoop::End();
      return 0;
    }
    ReactorLoop::Reactor()->schedule_timer(this, nullptr, ACE_Time_Value::zero);
    return 0;
  }

 private:
  Record& record_;
};

TEST(ReactorFairnessTest, ATimerAlwaysDueLeavesReadableSocketsAndPostedWorkServed) {
  ASSERT_TRUE(ReactorLoop::Install());
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Record record;
  Reader reader(fds[0], record);
  Busy busy(record);
  ACE_Reactor* reactor = ReactorLoop::Reactor();
  ASSERT_EQ(reactor->register_handler(&reader, ACE_Event_Handler::READ_MASK), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  ASSERT_TRUE(ReactorLoop::Post([&record] { record.runsWhenPosted = record.timerRuns.load(); }));
  ASSERT_NE(reactor->schedule_timer(&busy, nullptr, ACE_Time_Value::zero), -1);

  std::thread loop([] { ReactorLoop::Run(); });
  loop.join();
  reactor->remove_handler(&reader, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
  reactor->cancel_timer(&busy, 1);
  ::close(fds[0]);
  ::close(fds[1]);

  // Each source waits for at most one run of the timer per source ahead of
  // it, never for the timer to stop.
  EXPECT_GE(record.runsWhenRead, 0) << "the socket was never read; the timer ran " << record.timerRuns << " times";
  EXPECT_LE(record.runsWhenRead, 3);
  EXPECT_GE(record.runsWhenPosted, 0) << "the posted work never ran; the timer ran " << record.timerRuns << " times";
  EXPECT_LE(record.runsWhenPosted, 3);
  EXPECT_LT(record.timerRuns, kGiveUpAfter);
}

}  // namespace
