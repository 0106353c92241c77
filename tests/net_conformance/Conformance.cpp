/*
 * Runs each test against a live IO thread and real loopback sockets. SetUp starts the loop and
 * fetches the transport that the other fixture methods use, so none of them works before it.
 * ConnectTcp pairs a framework connection with a raw peer descriptor in a Link, which the caller
 * hands back to CloseLink.
 */
#include "net_conformance/Conformance.h"

#include <ace/INET_Addr.h>
#include <ace/Time_Value.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <future>

#include "net/IConnector.h"
#include "net/IListener.h"
#include "net/ListenerTlsContext.h"
#include "net/TimeoutHandler.h"
#include "net/Timer.h"
#include "net/TimerFactory.h"

namespace conformance {

void FrameworkTest::SetUp() {
  ::signal(SIGPIPE, SIG_IGN);
  GetParam().setLimits(30000, 30000);
  io = StartIOThread(GetParam().ioThreadStrategy);
  transport = transport::Transport::Instance();
  ASSERT_NE(transport, nullptr);
  // The loop runs on another thread, so its log line is the start signal; rewording that message
  // makes every SetUp fail.
  ASSERT_TRUE(log.WaitFor("Run main IO loop"));
}

void FrameworkTest::TearDown() {
  // GoogleTest calls TearDown even after a fatal failure in SetUp, so io may be null here.
  if (io) io->Stop();
  io.reset();
}

std::shared_ptr<IListener> FrameworkTest::Listen(int kind, IConnectionAcceptor* acceptor,
                                                 unsigned short& port) {
  std::shared_ptr<IListener> listener = transport->CreateListener(kind);
  if (!listener) {
    ADD_FAILURE() << "no listener of kind " << kind;
    return nullptr;
  }
  // Port 0 lets the system pick a free port, which is known only after Open succeeds.
  if (!listener->Open(ACE_INET_Addr(static_cast<unsigned short>(0), "127.0.0.1"), acceptor)) {
    ADD_FAILURE() << "listener did not open\n" << log.Dump();
    return nullptr;
  }
  port = listener->GetPort();
  return listener;
}

FrameworkTest::Link FrameworkTest::ConnectTcp(std::shared_ptr<Recorder> recorder) {
  Link link;
  link.recorder = recorder ? recorder : std::make_shared<Recorder>();
  unsigned short port = 0;
  const int listener = ListenLoopback(port);
  if (listener < 0) {
    ADD_FAILURE() << "no loopback listener";
    return link;
  }
  transport->GetTCPConnector()->Connect(link.recorder, "127.0.0.1:" + std::to_string(port), "");
  link.peerFd = AcceptOne(listener);
  ::close(listener);
  EXPECT_GE(link.peerFd, 0);
  // A failed expectation does not return, so callers must check link.connection for null.
  EXPECT_TRUE(link.recorder->WaitUntil([](const Recorder& r) { return r.activates() == 1; })) << log.Dump();
  link.connection = link.recorder->connection();
  return link;
}

void FrameworkTest::CloseLink(Link& link) {
  if (link.connection) link.connection->Close();
  if (link.peerFd >= 0) ::close(link.peerFd);
  // Makes a second CloseLink skip a descriptor number that may since have been reused.
  link.peerFd = -1;
}

void FrameworkTest::ServeOneConnection() {
  Link link = ConnectTcp();
  ASSERT_TRUE(link.connection);
  link.connection->AsyncSend(Payload("served\n"), [](SendResult) {});
  EXPECT_EQ(RecvUpTo(link.peerFd, 7), "served\n");
  CloseLink(link);
}

bool FrameworkTest::Barrier() {
  // Shared with the handler, so a timer firing after the wait gave up still finds a live promise.
  auto fired = std::make_shared<std::promise<void>>();
  auto handler = std::make_shared<TimeoutHandler>([fired] { fired->set_value(); });
  std::shared_ptr<Timer> timer = transport->GetTimerFactory()->Schedule(ACE_Time_Value::zero, handler);
  if (!timer) return false;
  return fired->get_future().wait_for(kWait) == std::future_status::ready;
}

// A failed ASSERT leaves only this function; the caller carries on.
void InstallListenerCertificate(const std::string& certPath, const std::string& keyPath) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(context, certPath.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(context, keyPath.c_str(), SSL_FILETYPE_PEM), 1);
  transport::ListenerTlsContext::Set(context);
  SSL_CTX_free(context);
}

}  // namespace conformance
