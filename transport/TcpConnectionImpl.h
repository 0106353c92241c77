#pragma once
// A plain TCP connection to a transport server: the socket connection with
// reads, exact reads and writes, and TCP_NODELAY set after connecting.
// Threads and ownership as SocketConnectionImpl.

#include <string>
#include <vector>

#include "transport/SocketConnectionImpl.h"
#include "transport/StreamConnection.h"

namespace norv::transport::impl {

class TcpConnectionImpl : public SocketConnectionImpl, public virtual NorvTransport::StreamConnection {
 public:
  TcpConnectionImpl(std::shared_ptr<boost::asio::io_context> io, std::string name);

  void Write(const ConstBuffer& buffer, const WriteCallback& callback) override;
  void Read(const Buffer& buffer, const ReadCallback& callback) override;
  void ReadExactely(const Buffer& buffer, const ReadCallback& callback) override;
  bool TakeHeld(const Buffer& buffer) override;
  TransportType GetType() override { return TRANSPORT_TCP; }
  void OnSetOptionsAfterrConnect() override;

  // "send_buffer_size=<n> receive_buffer_size=<n>"
  std::string GetSocketBufferSizes();

 protected:
  // Bytes of the stream that arrived before the connection was handed over
  // (with a proxy's reply); reads take them first. On the I/O thread.
  void SetEarlyBytes(const std::string& bytes);

 private:
  // Moves held bytes into buffer from its byte offset on; answers how many.
  std::size_t TakeHeldBytes(const Buffer& buffer, std::size_t offset);
  // An exact read that has done bytes of buffer: one receive of whatever the
  // socket holds (up to the read-ahead size), so that a burst of small
  // segments costs one system call rather than two per segment.
  void ReadAhead(const Buffer& buffer, std::size_t done, const ReadCallback& callback);

  // Bytes taken from the socket that no read has asked for yet, from the
  // early bytes or an exact read's receive: [heldStart_, heldEnd_) of held_.
  std::vector<char> held_;
  std::size_t heldStart_ = 0;
  std::size_t heldEnd_ = 0;
};

}  // namespace norv::transport::impl
