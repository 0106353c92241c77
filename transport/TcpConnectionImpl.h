#pragma once
// A plain TCP connection to a transport server: the socket connection with
// reads, exact reads and writes, and TCP_NODELAY set after connecting.
// Threads and ownership as SocketConnectionImpl.

#include <string>

#include "transport/SocketConnectionImpl.h"
#include "transport/StreamConnection.h"

namespace norv::transport::impl {

class TcpConnectionImpl : public SocketConnectionImpl, public virtual NorvTransport::StreamConnection {
 public:
  TcpConnectionImpl(std::shared_ptr<boost::asio::io_context> io, std::string name);

  void Write(const ConstBuffer& buffer, const WriteCallback& callback) override;
  void Read(const Buffer& buffer, const ReadCallback& callback) override;
  void ReadExactely(const Buffer& buffer, const ReadCallback& callback) override;
  TransportType GetType() override { return TRANSPORT_TCP; }
  void OnSetOptionsAfterrConnect() override;

  // "send_buffer_size=<n> receive_buffer_size=<n>"
  std::string GetSocketBufferSizes();
};

}  // namespace norv::transport::impl
