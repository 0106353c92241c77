// The reactor's plain TCP listener closing while an accepted socket is being
// handed to its acceptor on the I/O thread.

#include <ace/INET_Addr.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "net/IOThread.h"
#include "net/TCPListener.h"
#include "net/detail/ReactorAcceptor.h"
#include "net_conformance/ConformanceSupport.h"

namespace {

using namespace conformance;
using transport::detail::ReactorAcceptor;

// What the threads of a test tell each other; outlives the acceptor, which
// the closing thread frees.
struct Handover {
  template <typename Pred>
  bool Wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, pred);
  }
  template <typename Change>
  void Set(Change change) {
    std::lock_guard<std::mutex> lock(mutex);
    change();
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  int accepts = 0;
  bool entered = false;
  bool released = false;
  bool closeWaiting = false;
  bool closeReturned = false;
  bool acceptEndedAfterClose = false;
};

// Holds the hand-over inside Accept until the test releases it, then refuses.
class HoldingAcceptor : public IConnectionAcceptor {
 public:
  explicit HoldingAcceptor(std::shared_ptr<Handover> handover) : handover_(std::move(handover)) {}

  std::shared_ptr<IConnectionHandler> Accept(const std::shared_ptr<IConnection>&) override {
    Handover& handover = *handover_;
    std::unique_lock<std::mutex> lock(handover.mutex);
    ++handover.accepts;
    handover.entered = true;
    handover.changed.notify_all();
    handover.changed.wait_for(lock, kWait, [&] { return handover.released; });
    lock.unlock();
    // Reads this acceptor again: freed memory if Close has let its owner go.
    handover_->Set([this] { handover_->acceptEndedAfterClose = handover_->closeReturned; });
    return nullptr;
  }
  void Activate(const std::shared_ptr<IConnectionHandler>&, const std::shared_ptr<IConnection>&) override {}

 private:
  std::shared_ptr<Handover> handover_;
};

class TCPListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    io_ = StartIOThread(IOThread::REACTOR);
    ASSERT_TRUE(io_);
  }
  void TearDown() override {
    ReactorAcceptor::SetCloseWaitHookForTest(nullptr);
    if (io_) io_->Stop();
  }

  std::shared_ptr<IOThread> io_;
};

TEST_F(TCPListenerTest, CloseFromAnotherThreadWaitsForTheAcceptInHandOver) {
  auto handover = std::make_shared<Handover>();
  auto acceptor = std::make_unique<HoldingAcceptor>(handover);
  ReactorAcceptor::SetCloseWaitHookForTest(
      [handover] { handover->Set([&] { handover->closeWaiting = true; }); });
  TCPListener listener;
  ASSERT_TRUE(listener.Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), acceptor.get()));
  const unsigned short port = listener.GetPort();
  const int peer = ConnectLoopback(port);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(handover->Wait([&] { return handover->entered; }));

  std::thread closer([&] {
    listener.Close();
    acceptor.reset();  // what an owner does once its listener is closed
    handover->Set([&] { handover->closeReturned = true; });
  });
  // Close either waits for the accept in progress or has returned already;
  // only then may the accept go on.
  const bool progressed = handover->Wait([&] { return handover->closeWaiting || handover->closeReturned; });
  handover->Set([&] { handover->released = true; });
  closer.join();

  ASSERT_TRUE(progressed);
  std::lock_guard<std::mutex> lock(handover->mutex);
  EXPECT_TRUE(handover->closeWaiting);
  EXPECT_FALSE(handover->acceptEndedAfterClose);
  EXPECT_EQ(handover->accepts, 1);
  EXPECT_TRUE(WaitPeerClosed(peer));
  ::close(peer);
  EXPECT_EQ(ConnectLoopback(port), -1);
}

// The last owner may let the listener go inside the acceptor's own call,
// where no wait for the hand-over can end.
class ListenerDroppingAcceptor : public IConnectionAcceptor {
 public:
  std::shared_ptr<IConnectionHandler> Accept(const std::shared_ptr<IConnection>&) override {
    ++accepts;
    listener.reset();
    done.set_value();
    return nullptr;
  }
  void Activate(const std::shared_ptr<IConnectionHandler>&, const std::shared_ptr<IConnection>&) override {}

  std::shared_ptr<TCPListener> listener;
  std::promise<void> done;
  int accepts = 0;  // I/O thread, then read after done
};

TEST_F(TCPListenerTest, AcceptorMayCloseItsListenerFromItsOwnCall) {
  ListenerDroppingAcceptor acceptor;
  std::future<void> done = acceptor.done.get_future();
  acceptor.listener = std::make_shared<TCPListener>();
  ASSERT_TRUE(acceptor.listener->Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), &acceptor));
  const unsigned short port = acceptor.listener->GetPort();
  const int peer = ConnectLoopback(port);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(WaitPeerClosed(peer));
  ::close(peer);
  EXPECT_EQ(ConnectLoopback(port), -1);
  EXPECT_EQ(acceptor.accepts, 1);
}

}  // namespace
