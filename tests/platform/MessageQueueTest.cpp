#include "platform/MessageQueue.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "support/HangLimit.h"

namespace {

using namespace plat::ui;
using namespace std::chrono_literals;

struct CountedPayload : Payload {
  explicit CountedPayload(std::atomic<int>& freed) : freed_(freed) {}
  ~CountedPayload() override { ++freed_; }
  std::atomic<int>& freed_;
};

// Records what arrives, on the window's thread; answers id * 10.
class Recorder : public WindowHandler {
 public:
  std::optional<std::intptr_t> OnMessage(WindowId, Message& m) override {
    ids.push_back(m.id);
    threads.push_back(std::this_thread::get_id());
    if (onMessage) onMessage(m);
    return static_cast<std::intptr_t>(m.id) * 10;
  }
  std::vector<std::uint32_t> ids;
  std::vector<std::thread::id> threads;
  std::function<void(Message&)> onMessage;
};

Message Msg(std::uint32_t id) {
  Message m;
  m.id = id;
  return m;
}

TEST(MessageQueueTest, PostsFromAnotherThreadArriveInOrderOnTheOwningThread) {
  Recorder r;
  const WindowId w = Create(&r);
  std::thread poster([w] {
    for (std::uint32_t id = 1; id <= 3; ++id) EXPECT_TRUE(Post(w, Msg(kMsgUser + id)));
    EXPECT_TRUE(PostQuitTo(w, 7));
  });
  EXPECT_EQ(RunLoop(), 7);
  poster.join();
  EXPECT_EQ(r.ids, (std::vector<std::uint32_t>{kMsgUser + 1, kMsgUser + 2, kMsgUser + 3}));
  for (auto id : r.threads) EXPECT_EQ(id, std::this_thread::get_id());
  Destroy(w);
}

TEST(MessageQueueTest, PayloadsOfUndeliverableMessagesAreFreed) {
  std::atomic<int> freed{0};
  Recorder r;
  const WindowId w = Create(&r);
  // Queued while the window lived, dropped when it went before dispatch.
  Message queued = Msg(kMsgUser);
  queued.payload = std::make_unique<CountedPayload>(freed);
  ASSERT_TRUE(Post(w, std::move(queued)));
  EXPECT_EQ(freed.load(), 0);
  Destroy(w);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(freed.load(), 1);
  // Refused at once.
  Message refused = Msg(kMsgUser);
  refused.payload = std::make_unique<CountedPayload>(freed);
  EXPECT_FALSE(Post(w, std::move(refused)));
  PostQuit(0);
  RunLoop();
  EXPECT_EQ(freed.load(), 2);
  EXPECT_TRUE(r.ids.empty());
}

TEST(MessageQueueTest, SendReturnsTheHandlersResult) {
  Recorder r;
  const WindowId w = Create(&r);
  // On the own thread the handler runs at once, no loop needed.
  EXPECT_EQ(Send(w, Msg(5)), std::optional<std::intptr_t>(50));
  auto answer = std::async(std::launch::async, [w] {
    auto result = Send(w, Msg(6), testsupport::kHangLimit);
    PostQuitTo(w, 0);
    return result;
  });
  RunLoop();
  EXPECT_EQ(answer.get(), std::optional<std::intptr_t>(60));
  Destroy(w);
  EXPECT_EQ(Send(w, Msg(7)), std::nullopt);
}

TEST(MessageQueueTest, SendTimesOutWhenTheOwnerDoesNotServe) {
  Recorder r;
  const WindowId w = Create(&r);
  auto answer = std::async(std::launch::async, [w] { return Send(w, Msg(8), 50ms); });
  EXPECT_EQ(answer.get(), std::nullopt);
  // Handled later, its result dropped.
  PostQuit(0);
  RunLoop();
  EXPECT_EQ(r.ids, std::vector<std::uint32_t>{8});
  Destroy(w);
}

TEST(MessageQueueTest, SendToAThreadThatEndsIsAnswered) {
  std::promise<WindowId> created;
  std::promise<void> release;
  Recorder r;
  std::thread owner([&] {
    created.set_value(Create(&r));
    release.get_future().wait();
    // Ends without a loop; the waiting sender must not hang.
  });
  const WindowId w = created.get_future().get();
  auto answer = std::async(std::launch::async, [w] { return Send(w, Msg(9)); });
  release.set_value();
  owner.join();
  ASSERT_EQ(answer.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::nullopt);
  Destroy(w);
}

TEST(MessageQueueTest, DestroyAnswersSendersWaitingOnTheWindow) {
  std::atomic<int> freed{0};
  Recorder r;
  const WindowId w = Create(&r);
  auto answer = std::async(std::launch::async, [w, &freed] {
    Message m = Msg(kMsgUser);
    m.payload = std::make_unique<CountedPayload>(freed);
    return Send(w, std::move(m));  // no time-out: only Destroy can end it
  });
  // Whether the send is queued yet or not, it must end with no answer.
  Destroy(w);
  ASSERT_EQ(answer.wait_for(testsupport::kHangLimit), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::nullopt);
  EXPECT_EQ(freed.load(), 1);
  PostQuit(0);
  RunLoop();
  EXPECT_TRUE(r.ids.empty());
}

TEST(MessageQueueTest, QuitEndsTheInnermostLoop) {
  Recorder r;
  const WindowId w = Create(&r);
  std::vector<int> codes;
  r.onMessage = [&](Message& m) {
    if (m.id != kMsgUser) return;
    Post(w, Msg(kMsgUser + 1));
    PostQuit(1);
    codes.push_back(RunLoop());  // a modal loop
    PostQuit(2);
  };
  Post(w, Msg(kMsgUser));
  codes.push_back(RunLoop());
  EXPECT_EQ(codes, (std::vector<int>{1, 2}));
  EXPECT_EQ(r.ids, (std::vector<std::uint32_t>{kMsgUser, kMsgUser + 1}));
  Destroy(w);
}

// A wait's loop: it serves messages until its condition holds, leaving the
// rest to the loop around it; a quit ends it with the quit's code, taken
// from the queue; a passed deadline ends it with nothing.
TEST(MessageQueueTest, RunLoopUntilEndsOnItsConditionAQuitOrItsDeadline) {
  Recorder r;
  const WindowId w = Create(&r);
  const auto far = std::chrono::steady_clock::now() + 2 * testsupport::kHangLimit;
  Post(w, Msg(kMsgUser));
  Post(w, Msg(kMsgUser + 1));
  EXPECT_EQ(RunLoopUntil([&] { return !r.ids.empty(); }, far), std::nullopt);
  EXPECT_EQ(r.ids, (std::vector<std::uint32_t>{kMsgUser}));

  PostQuit(7);
  EXPECT_TRUE(QuitQueued());
  EXPECT_EQ(RunLoopUntil([] { return false; }, far), std::optional<int>(7));
  EXPECT_FALSE(QuitQueued());
  EXPECT_EQ(r.ids, (std::vector<std::uint32_t>{kMsgUser, kMsgUser + 1}));

  EXPECT_EQ(RunLoopUntil([] { return false; }, std::chrono::steady_clock::now()), std::nullopt);
  Destroy(w);
}

TEST(MessageQueueTest, TimerRepeatsUntilKilled) {
  Recorder r;
  const WindowId w = Create(&r);
  int ticks = 0;
  r.onMessage = [&](Message& m) {
    if (m.id != kMsgTimer) return;
    EXPECT_EQ(m.wparam, 3u);
    if (++ticks == 3) {
      KillTimer(w, 3);
      PostQuit(0);
    }
  };
  SetTimer(w, 3, 1ms);
  RunLoop();
  EXPECT_EQ(ticks, 3);
  Destroy(w);
}

TEST(MessageQueueTest, RegisteredMessagesAreStablePerName) {
  const auto a = RegisterMessage("TestQueueA");
  const auto b = RegisterMessage("TestQueueB");
  EXPECT_GE(a, kFirstRegisteredMessage);
  EXPECT_NE(a, b);
  std::uint32_t fromOther = 0;
  std::thread([&] { fromOther = RegisterMessage("TestQueueA"); }).join();
  EXPECT_EQ(fromOther, a);
}

TEST(MessageQueueTest, WatchedDescriptorRunsOnTheLoop) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  bool called = false;
  WatchFd(fd, [&] {
    std::uint64_t v;
    EXPECT_EQ(read(fd, &v, sizeof v), 8);
    called = true;
    UnwatchFd(fd);
    PostQuit(0);
  });
  std::thread writer([fd] {
    const std::uint64_t one = 1;
    EXPECT_EQ(write(fd, &one, sizeof one), 8);
  });
  RunLoop();
  writer.join();
  EXPECT_TRUE(called);
  close(fd);
}

// A timer due again by the time its handler returns (a short interval on a
// busy machine) leaves the watched descriptors their turn.
TEST(MessageQueueTest, ATimerAlwaysDueDoesNotStarveWatchedDescriptors) {
  Recorder r;
  const WindowId w = Create(&r);
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  bool called = false;
  WatchFd(fd, [&] {
    std::uint64_t v;
    EXPECT_EQ(read(fd, &v, sizeof v), 8);
    called = true;
    UnwatchFd(fd);
    PostQuit(0);
  });
  const auto hung = std::chrono::steady_clock::now() + testsupport::kHangLimit;
  r.onMessage = [&](Message& m) {
    if (m.id != kMsgTimer) return;
    // Readable only once the timer runs.
    const std::uint64_t one = 1;
    EXPECT_EQ(write(fd, &one, sizeof one), 8);
    std::this_thread::sleep_for(3ms);
    if (std::chrono::steady_clock::now() > hung) PostQuit(0);
  };
  SetTimer(w, 1, 1ms);
  RunLoop();
  KillTimer(w, 1);
  UnwatchFd(fd);
  EXPECT_TRUE(called);
  Destroy(w);
  close(fd);
}

// Input already read ahead into user space (as Xlib does) is handled
// although the descriptor never becomes readable.
TEST(MessageQueueTest, BufferedInputRunsWithoutTheDescriptorBecomingReadable) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  int buffered = 2;
  int handled = 0;
  WatchFd(
      fd,
      [&] {
        --buffered;
        if (++handled == 2) {
          UnwatchFd(fd);
          PostQuit(0);
        }
      },
      [&] { return buffered > 0; });
  RunLoop();
  EXPECT_EQ(handled, 2);
  close(fd);
}

// Past this many turns of the busy source the others were starved.
constexpr int kGiveUpAfter = 2000;

// A handler that posts its own next message (a chain of work, or posts
// from another thread coming faster than they are handled) keeps the queue
// never empty: the descriptors and the timers still get their turn.
TEST(MessageQueueTest, AMessageThatPostsItsNextLeavesDescriptorsAndTimersServed) {
  Recorder r;
  const WindowId w = Create(&r);
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  int posted = 0;
  int postedWhenRead = -1;
  int postedWhenTimer = -1;
  WatchFd(fd, [&] {
    std::uint64_t v;
    EXPECT_EQ(read(fd, &v, sizeof v), 8);
    if (postedWhenRead < 0) postedWhenRead = posted;
  });
  r.onMessage = [&](Message& m) {
    if (m.id == kMsgTimer && postedWhenTimer < 0) postedWhenTimer = posted;
    if (m.id != kMsgUser) return;
    ++posted;
    if ((postedWhenRead >= 0 && postedWhenTimer >= 0) || posted >= kGiveUpAfter) {
      PostQuit(0);
      return;
    }
    Post(w, Msg(kMsgUser));
  };
  const std::uint64_t one = 1;
  ASSERT_EQ(write(fd, &one, sizeof one), 8);
  SetTimer(w, 1, 0ms);  // due at once
  Post(w, Msg(kMsgUser));
  RunLoop();
  KillTimer(w, 1);
  UnwatchFd(fd);
  EXPECT_GE(postedWhenRead, 0) << "the descriptor was never read";
  EXPECT_LE(postedWhenRead, 2);
  EXPECT_GE(postedWhenTimer, 0) << "the timer never fired";
  EXPECT_LE(postedWhenTimer, 2);
  Destroy(w);
  close(fd);
}

// Each due timer fires once a turn: one that is due again at once (a short
// interval on a busy machine) does not keep the others from firing.
TEST(MessageQueueTest, ATimerAlwaysDueDoesNotStarveTheOtherTimers) {
  Recorder r;
  const WindowId w = Create(&r);
  int busyRuns = 0;
  int busyRunsWhenOther = -1;
  r.onMessage = [&](Message& m) {
    if (m.id != kMsgTimer) return;
    if (m.wparam == 2) {
      if (busyRunsWhenOther < 0) busyRunsWhenOther = busyRuns;
      KillTimer(w, 2);
    } else if (++busyRuns >= kGiveUpAfter || busyRunsWhenOther >= 0) {
      KillTimer(w, 1);
      PostQuit(0);
    }
  };
  SetTimer(w, 1, 0ms);
  SetTimer(w, 2, 0ms);
  RunLoop();
  KillTimer(w, 1);
  KillTimer(w, 2);
  EXPECT_GE(busyRunsWhenOther, 0) << "the second timer never fired";
  EXPECT_LE(busyRunsWhenOther, 1);
  Destroy(w);
}

// Input always buffered on one watch (read ahead faster than it is
// handled) leaves the other descriptors their turn.
TEST(MessageQueueTest, InputAlwaysBufferedOnOneWatchDoesNotStarveTheOthers) {
  const int busy = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int other = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(busy, 0);
  ASSERT_GE(other, 0);
  int busyRuns = 0;
  int busyRunsWhenRead = -1;
  WatchFd(
      busy,
      [&] {
        if (++busyRuns >= kGiveUpAfter || busyRunsWhenRead >= 0) PostQuit(0);
      },
      [] { return true; });
  WatchFd(other, [&] {
    std::uint64_t v;
    EXPECT_EQ(read(other, &v, sizeof v), 8);
    if (busyRunsWhenRead < 0) busyRunsWhenRead = busyRuns;
  });
  const std::uint64_t one = 1;
  ASSERT_EQ(write(other, &one, sizeof one), 8);
  RunLoop();
  UnwatchFd(busy);
  UnwatchFd(other);
  EXPECT_GE(busyRunsWhenRead, 0) << "the other descriptor was never read";
  EXPECT_LE(busyRunsWhenRead, 2);
  close(busy);
  close(other);
}

TEST(MessageQueueTest, AdoptedWindowsUseTheirIdAndAreToldOfDestroy) {
  Recorder r;
  constexpr WindowId kId = 0x1200007;
  int destroyed = 0;
  ASSERT_TRUE(Adopt(kId, &r, [&] {
    EXPECT_FALSE(IsWindow(kId));  // nothing reaches it any more
    ++destroyed;
  }));
  EXPECT_FALSE(Adopt(kId, &r, nullptr));  // taken
  EXPECT_FALSE(Adopt(0, &r, nullptr));
  EXPECT_EQ(Send(kId, Msg(kMsgUser)), std::optional<std::intptr_t>(kMsgUser * 10));
  // Queue-only windows never take an id an X window could have.
  const WindowId plain = Create(&r);
  EXPECT_GT(plain, WindowId{0xFFFFFFFF});
  Destroy(kId);
  Destroy(kId);
  EXPECT_EQ(destroyed, 1);
  Destroy(plain);
}

}  // namespace
