#pragma once
// The connection-framework conformance suite. Every strategy runs the same
// tests: an executable per strategy instantiates them (the framework object
// is made once per process) with the strategy's case.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/IOThread.h"
#include "net/Transport.h"
#include "net_conformance/ConformanceSupport.h"

class IListener;

namespace conformance {

struct StrategyCase {
  const char* name;
  int ioThreadStrategy;  // IOThread::REACTOR or IOThread::PROACTOR
  // A local Close is followed by ConnectionClosed.
  bool localCloseReported;
  // Send writes directly (else it refuses and writes nothing).
  bool directSendWrites;
  // A closed listener can be opened again.
  bool listenerReopens;
  // Test hook for the connect and handshake limits of the strategy (30 s).
  void (*setLimits)(int connectMs, int handshakeMs);
};

inline void PrintTo(const StrategyCase& strategy, std::ostream* out) { *out << strategy.name; }

class FrameworkTest : public ::testing::TestWithParam<StrategyCase> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Opens a listener of the kind on 127.0.0.1:0; null (and a failure) when
  // it can't.
  std::shared_ptr<IListener> Listen(int kind, IConnectionAcceptor* acceptor, unsigned short& port);

  // An outbound TCP connection through the framework to a plain peer: the
  // recorder holds the open connection, peerFd the peer's socket.
  struct Link {
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<IConnection> connection;
    int peerFd = -1;
  };
  Link ConnectTcp(std::shared_ptr<Recorder> recorder = nullptr);
  void CloseLink(Link& link);
  // A whole outbound connection that carries a line and closes: proof that
  // the loop serves while something asked for earlier still waits.
  void ServeOneConnection();

  // Waits until the event loop has run everything handed to it before now
  // (a zero-delay timer).
  bool Barrier();

  LogCapture log;
  std::shared_ptr<IOThread> io;
  transport::Transport* transport = nullptr;
};

// Makes a server-side TLS context from PEM files and installs it for the
// framework's TLS listeners.
void InstallListenerCertificate(const std::string& certPath, const std::string& keyPath);

}  // namespace conformance
