#pragma once
// A socket connection whose bytes pass through a TLS client session: reads,
// exact reads and writes through the TLS stream. Made only as
// SSLClientConnectionImpl or SSLClientProxyConnectionImpl. A TLS read never
// reports IO_CLOSED: a peer that ends the session makes it fail. Every
// read and write callback is called, also after Close.
//
// Threads: the pipeline thread of the io_context given at construction; at
// most one read and one write outstanding. Ownership as SocketConnectionImpl.

#include <memory>
#include <string>

#include "transport/SocketConnectionImpl.h"
#include "transport/StreamConnection.h"

namespace norv::transport::impl {

class SSLConnectionImpl : public SocketConnectionImpl, public virtual NorvTransport::StreamConnection {
 public:
  ~SSLConnectionImpl() override;

  void Write(const ConstBuffer& buffer, const WriteCallback& callback) override;
  void Read(const Buffer& buffer, const ReadCallback& callback) override;
  void ReadExactely(const Buffer& buffer, const ReadCallback& callback) override;
  // What the session holds decrypted; throws std::runtime_error when it
  // fails to hand over bytes it said it held.
  bool TakeHeld(const Buffer& buffer) override;
  TransportType GetType() override { return TRANSPORT_TLS; }

  // The TLS stream over the socket; defined in transport/detail/TlsIo.h.
  struct Tls;

 protected:
  SSLConnectionImpl(std::shared_ptr<boost::asio::io_context> io, std::string name);

  std::unique_ptr<Tls> ssl_stream_;
};

}  // namespace norv::transport::impl
