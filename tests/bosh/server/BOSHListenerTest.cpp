// The framework's tunnelled listener: opening on a free or busy port, the
// bound port, and inbound sessions handed on with the acceptor; through
// Transport::CreateListener(2) once installed.
#include <gtest/gtest.h>

#include <ace/INET_Addr.h>

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RawHttpClient.h"
#include "bosh/common/asio_thread_pool.h"
#include "bosh/common/logger.h"
#include "bosh/common/session.h"
#include "bosh/framework/BOSHListener.h"
#include "bosh/protocol/bosh.pb.h"
#include "log/LogLevel.h"
#include "net/IConnectionAcceptor.h"
#include "net/Transport.h"
#include "support/LogCapture.h"
#include "support/ThreadSignals.h"

namespace {

// Records which acceptor each inbound session was handed to.
struct Inbound {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<IConnectionAcceptor*, bosh::session>> seen;

  transport::BOSHListener::SessionHandler Handler() {
    return [this](IConnectionAcceptor* acceptor, const bosh::session& s) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(acceptor, s);
      }
      changed.notify_all();
    };
  }
  bool Wait(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, testsupport::kHangLimit, [&] { return seen.size() >= n; });
  }
};

std::string InitText() {
  bosh::Request r;
  r.set_type(bosh::Request::INIT);
  auto* init = r.mutable_init_request();
  init->set_rid(1);
  init->mutable_ver()->set_major(1);
  init->mutable_ver()->set_minor(0);
  init->set_wait(20);
  init->set_hold(1);
  std::string body;
  r.SerializeToString(&body);
  return "POST /bosh HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

IConnectionAcceptor* FakeAcceptor() { return reinterpret_cast<IConnectionAcceptor*>(0x1234); }

// What the threads of a hand-over test tell each other.
struct Handover : testsupport::ThreadSignals {
  bool entered = false;
  bool released = false;
  bool closeWaiting = false;
  bool closeReturned = false;
  bool handOverEndedAfterClose = false;
  bool ended = false;
};

class BOSHListenerTest : public ::testing::Test {
 protected:
  BOSHListenerTest() : pool_(2) { pool_.start(false); }
  ~BOSHListenerTest() override {
    {
      std::lock_guard<std::mutex> lock(inbound_.mutex);
      inbound_.seen.clear();
    }
    pool_.stop();
    pool_.join();
  }

  bosh::asio_thread_pool pool_;
  Inbound inbound_;
};

TEST_F(BOSHListenerTest, OpensOnAFreePortAndHandsSessionsToTheAcceptor) {
  transport::BOSHListener listener(pool_.io_service(), inbound_.Handler());
  EXPECT_EQ(listener.GetPort(), 0);
  ASSERT_TRUE(listener.Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), FakeAcceptor()));
  const unsigned short port = listener.GetPort();
  ASSERT_NE(port, 0);
  boshtest::RawHttpClient client(port);
  client.Send(InitText());
  ASSERT_TRUE(inbound_.Wait(1));
  EXPECT_EQ(inbound_.seen[0].first, FakeAcceptor());
  EXPECT_TRUE(static_cast<bool>(inbound_.seen[0].second));
  listener.Close();
  EXPECT_EQ(listener.GetPort(), 0);
}

TEST_F(BOSHListenerTest, BusyPortGivesTheErrorLineAndFalse) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = busy.local_endpoint().port();
  testsupport::LogCapture log;
  transport::BOSHListener listener(pool_.io_service(), inbound_.Handler());
  EXPECT_FALSE(listener.Open(ACE_INET_Addr(port, "127.0.0.1"), FakeAcceptor()));
  const std::string line = "Failed to open TCP acceptor at port 127.0.0.1:" + std::to_string(port) + " error: ";
  EXPECT_TRUE(log.Contains(line, norv::log::ERROR)) << log.Dump();
  EXPECT_EQ(listener.GetPort(), 0);
}

TEST_F(BOSHListenerTest, TransportMakesTunnelledListenersOnceInstalled) {
  transport::Transport transport(0);
  transport::InstallBoshListeners(inbound_.Handler());
  std::shared_ptr<IListener> listener = transport.CreateListener(2);
  transport::Transport::SetBoshListenerFactory(nullptr);
  ASSERT_TRUE(listener);
  transport.StartServiceThreads(false);
  ASSERT_TRUE(listener->Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), FakeAcceptor()));
  boshtest::RawHttpClient client(listener->GetPort());
  client.Send(InitText());
  EXPECT_TRUE(inbound_.Wait(1));
  listener->Close();
  {
    std::lock_guard<std::mutex> lock(inbound_.mutex);
    inbound_.seen.clear();
  }
  transport.StopService();
  transport.JoinServiceThreads();
  // The transport routed the tunnel's log; other tests expect it silent.
  bosh::logger::instance().install(nullptr, 0);
}

// Close has released the port when it returns: an Open on the same port
// right after it succeeds, every time, also once the pool has stopped.
TEST_F(BOSHListenerTest, ReopenOnTheSamePortRightAfterCloseSucceeds) {
  transport::BOSHListener listener(pool_.io_service(), inbound_.Handler());
  ASSERT_TRUE(listener.Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), FakeAcceptor()));
  const unsigned short port = listener.GetPort();
  for (int i = 0; i < 50; ++i) {
    listener.Close();
    ASSERT_TRUE(listener.Open(ACE_INET_Addr(port, "127.0.0.1"), FakeAcceptor())) << "reopen " << i;
  }
  pool_.stop();
  pool_.join();
  listener.Close();
  ASSERT_TRUE(listener.Open(ACE_INET_Addr(port, "127.0.0.1"), FakeAcceptor())) << "with the pool stopped";
  listener.Close();
}

// An owner frees its acceptor once Close has returned: a session being
// handed to that acceptor on a pool thread must be through by then.
TEST_F(BOSHListenerTest, CloseFromAnotherThreadWaitsForASessionInHandOver) {
  auto handover = std::make_shared<Handover>();
  transport::BOSHListener::SetCloseWaitHookForTest(
      [handover] { handover->Set([&] { handover->closeWaiting = true; }); });
  transport::BOSHListener listener(
      pool_.io_service(), [handover](IConnectionAcceptor*, const bosh::session&) {
        std::unique_lock<std::mutex> lock(handover->mutex);
        handover->entered = true;
        handover->changed.notify_all();
        handover->changed.wait_for(lock, testsupport::kHangLimit, [&] { return handover->released; });
        // Where the connection would go on to use the acceptor.
        handover->handOverEndedAfterClose = handover->closeReturned;
        handover->ended = true;
        handover->changed.notify_all();
      });
  ASSERT_TRUE(listener.Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), FakeAcceptor()));
  boshtest::RawHttpClient client(listener.GetPort());
  client.Send(InitText());
  ASSERT_TRUE(handover->Wait([&] { return handover->entered; }));

  std::thread closer([&] {
    listener.Close();
    handover->Set([&] { handover->closeReturned = true; });
  });
  // Close either waits for the hand-over or has returned already; only then
  // may the hand-over go on.
  const bool progressed = handover->Wait([&] { return handover->closeWaiting || handover->closeReturned; });
  handover->Set([&] { handover->released = true; });
  closer.join();
  transport::BOSHListener::SetCloseWaitHookForTest(nullptr);

  ASSERT_TRUE(progressed);
  ASSERT_TRUE(handover->Wait([&] { return handover->ended; }));
  std::lock_guard<std::mutex> lock(handover->mutex);
  EXPECT_TRUE(handover->closeWaiting);
  EXPECT_FALSE(handover->handOverEndedAfterClose);
}

// The last owner may let the listener go inside the hand-over itself, where
// no wait for the hand-over could end.
TEST_F(BOSHListenerTest, AHandOverMayDropItsOwnListener) {
  auto listener = std::make_shared<std::shared_ptr<transport::BOSHListener>>();
  auto handed = std::make_shared<Handover>();
  *listener = std::make_shared<transport::BOSHListener>(
      pool_.io_service(), [listener, handed](IConnectionAcceptor*, const bosh::session&) {
        listener->reset();
        handed->Set([&] { handed->entered = true; });
      });
  ASSERT_TRUE((*listener)->Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), FakeAcceptor()));
  boshtest::RawHttpClient client((*listener)->GetPort());
  client.Send(InitText());
  EXPECT_TRUE(handed->Wait([&] { return handed->entered; }));
}

}  // namespace
