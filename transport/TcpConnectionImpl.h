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

 protected:
  // Bytes of the stream that arrived before the connection was handed over
  // (with a proxy's reply); reads take them first. On the I/O thread.
  void SetEarlyBytes(const std::string& bytes) { early_ = bytes; }

 private:
  // Copies early bytes into buffer; answers how many.
  std::size_t TakeEarlyBytes(const Buffer& buffer);

  std::string early_;
};

}  // namespace norv::transport::impl
