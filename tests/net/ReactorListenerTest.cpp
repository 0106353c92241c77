// The reactor's listeners, plain TCP and TLS, closing while a connection is
// on its way to their acceptor on the I/O thread.

#include <ace/INET_Addr.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/IOThread.h"
#include "net/ListenerTlsContext.h"
#include "net/TCPListener.h"
#include "net/TLSListener.h"
#include "net/detail/ReactorAcceptor.h"
#include "net_conformance/ConformanceSupport.h"
#include "support/TestTlsContexts.h"
#include "support/ThreadSignals.h"

namespace {

using namespace conformance;
using transport::ListenerTlsContext;
using transport::detail::ReactorAcceptor;

// What the threads of a test tell each other; outlives the acceptor, which
// the closing thread frees.
struct Handover : testsupport::ThreadSignals {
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

// Waits until fd is ready for events; false at the hang limit.
bool WaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) > 0;
}

// A loopback client; over TLS when given a context. Its session reads and
// writes through memory, so the handshake moves on only when the test
// carries the bytes, however the threads are scheduled.
class Client {
 public:
  explicit Client(SSL_CTX* tls) : tls_(tls) {}
  ~Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const { return fd_; }

  // Connected, and over TLS with the handshake done.
  bool Connect(unsigned short port) { return StartHandshake(port) && FinishHandshake(); }

  // Sends the first handshake message and waits for the server's answer,
  // which stays unread: the server then waits for the client's last flight.
  bool StartHandshake(unsigned short port) {
    fd_ = ConnectLoopback(port);
    if (fd_ < 0) return false;
    if (tls_ == nullptr) return true;
    ssl_ = SSL_new(tls_);
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl_);
    return Step() == SSL_ERROR_WANT_READ && WaitReady(fd_, POLLIN);
  }

  bool FinishHandshake() {
    if (ssl_ == nullptr) return fd_ >= 0;
    char buffer[4096];
    for (;;) {
      if (!WaitReady(fd_, POLLIN)) return false;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      BIO_write(SSL_get_rbio(ssl_), buffer, static_cast<int>(n));
      const int error = Step();
      if (error == SSL_ERROR_NONE) return true;
      if (error != SSL_ERROR_WANT_READ) return false;
    }
  }

 private:
  // One handshake step; what it wrote goes out. The session's error code.
  int Step() {
    const int result = SSL_do_handshake(ssl_);
    const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
    char buffer[4096];
    int n;
    while ((n = BIO_read(SSL_get_wbio(ssl_), buffer, sizeof buffer)) > 0) {
      if (!SendAll(fd_, std::string(buffer, static_cast<size_t>(n)))) return SSL_ERROR_SYSCALL;
    }
    return error;
  }

  SSL_CTX* tls_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

class ReactorListenerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ListenerTlsContext::Set(tls_.server());
    io_ = StartIOThread(IOThread::REACTOR);
    ASSERT_TRUE(io_);
  }
  void TearDown() override {
    ReactorAcceptor::SetCloseWaitHookForTest(nullptr);
    if (io_) io_->Stop();
    ListenerTlsContext::Set(nullptr);
  }

  testsupport::TestTlsContexts tls_;
  std::shared_ptr<IOThread> io_;
};

struct ListenerKind {
  const char* name;
  bool tls;
};

class ReactorListenerTest : public ReactorListenerFixture,
                            public ::testing::WithParamInterface<ListenerKind> {
 protected:
  std::shared_ptr<IListener> MakeListener() const {
    if (GetParam().tls) return std::make_shared<TLSListener>();
    return std::make_shared<TCPListener>();
  }
  SSL_CTX* ClientContext() const { return GetParam().tls ? tls_.client() : nullptr; }
};

bool OpenOnLoopback(IListener& listener, IConnectionAcceptor* acceptor) {
  return listener.Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), acceptor);
}

TEST_P(ReactorListenerTest, CloseFromAnotherThreadWaitsForTheAcceptInHandOver) {
  auto handover = std::make_shared<Handover>();
  auto acceptor = std::make_unique<HoldingAcceptor>(handover);
  ReactorAcceptor::SetCloseWaitHookForTest(
      [handover] { handover->Set([&] { handover->closeWaiting = true; }); });
  std::shared_ptr<IListener> listener = MakeListener();
  ASSERT_TRUE(OpenOnLoopback(*listener, acceptor.get()));
  const unsigned short port = listener->GetPort();
  Client client(ClientContext());
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(handover->Wait([&] { return handover->entered; }));

  std::thread closer([&] {
    listener->Close();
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
  EXPECT_TRUE(WaitPeerClosed(client.fd()));
  EXPECT_EQ(ConnectLoopback(port), -1);
}

// The last owner may let the listener go inside the acceptor's own call,
// where no wait for the hand-over can end.
class ListenerDroppingAcceptor : public IConnectionAcceptor {
 public:
  std::shared_ptr<IConnectionHandler> Accept(const std::shared_ptr<IConnection>&) override {
    listener.reset();
    handover.Set([&] { ++handover.accepts; });
    return nullptr;
  }
  void Activate(const std::shared_ptr<IConnectionHandler>&, const std::shared_ptr<IConnection>&) override {}

  std::shared_ptr<IListener> listener;
  Handover handover;
};

TEST_P(ReactorListenerTest, AcceptorMayCloseItsListenerFromItsOwnCall) {
  ListenerDroppingAcceptor acceptor;
  acceptor.listener = MakeListener();
  ASSERT_TRUE(OpenOnLoopback(*acceptor.listener, &acceptor));
  const unsigned short port = acceptor.listener->GetPort();
  Client client(ClientContext());
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(acceptor.handover.Wait([&] { return acceptor.handover.accepts > 0; }));
  EXPECT_TRUE(WaitPeerClosed(client.fd()));
  EXPECT_EQ(ConnectLoopback(port), -1);
  std::lock_guard<std::mutex> lock(acceptor.handover.mutex);
  EXPECT_EQ(acceptor.handover.accepts, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReactorListenerTest,
                         ::testing::Values(ListenerKind{"TCP", false}, ListenerKind{"TLS", true}),
                         [](const ::testing::TestParamInfo<ListenerKind>& info) { return info.param.name; });

class TLSListenerTest : public ReactorListenerFixture {};

// A handshake still running when Close returns finishes later on the I/O
// thread: by then the owner may have freed the acceptor.
TEST_F(TLSListenerTest, HandshakeFinishingAfterCloseIsDroppedWithoutTheAcceptor) {
  auto handover = std::make_shared<Handover>();
  handover->released = true;
  auto acceptor = std::make_unique<HoldingAcceptor>(handover);
  TLSListener listener;
  ASSERT_TRUE(OpenOnLoopback(listener, acceptor.get()));
  const unsigned short port = listener.GetPort();
  Client client(tls_.client());
  ASSERT_TRUE(client.StartHandshake(port));

  listener.Close();
  acceptor.reset();
  ASSERT_TRUE(client.FinishHandshake());

  EXPECT_TRUE(WaitPeerClosed(client.fd()));
  std::lock_guard<std::mutex> lock(handover->mutex);
  EXPECT_EQ(handover->accepts, 0);
  EXPECT_EQ(ConnectLoopback(port), -1);
}

}  // namespace
