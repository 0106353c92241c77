#pragma once
// Accepts inbound connections and offers each to an IConnectionAcceptor.
// Open, Close and GetPort may be called from any thread; accepts run on the
// event-loop thread.

class ACE_INET_Addr;
class IConnectionAcceptor;

class IListener {
 public:
  // Implementations close first.
  virtual ~IListener() = default;
  // False (and logged) when the listening socket can't be opened; the
  // acceptor is then forgotten.
  virtual bool Open(const ACE_INET_Addr& local, IConnectionAcceptor* acceptor) = 0;
  // Stops listening at once; connections already accepted are not affected.
  virtual void Close() = 0;
  // Bound port in host byte order.
  virtual unsigned short GetPort() = 0;
};
