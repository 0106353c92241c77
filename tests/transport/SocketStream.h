#pragma once
// A server connection over a real TCP socket on the pipeline's io_context:
// what the multiplexing engine writes segments to and reads them from.
// Used on the pipeline thread once connected.

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "transport/ConnectionDoubles.h"

namespace transporttest {

class SocketStream : public ConnectionDouble<norv::transport::NorvTransport::StreamConnection>,
                     public std::enable_shared_from_this<SocketStream> {
 public:
  explicit SocketStream(boost::asio::io_context& io);

  // Blocking connect to 127.0.0.1:port, before the pipeline uses it.
  void ConnectTo(std::uint16_t port);
  // Later writes fail (the socket stays open).
  void ShutdownSend();
  // Waits until ReadExactely has been called calls times.
  bool WaitReadExactelyCalls(int calls);
  int ReadExactelyCalls() const { return readExactelyCalls_.load(); }

  void Close() override;
  void Write(const norv::transport::ConstBuffer& buffer, const norv::transport::WriteCallback& callback) override;
  void Read(const norv::transport::Buffer& buffer, const norv::transport::ReadCallback& callback) override;
  void ReadExactely(const norv::transport::Buffer& buffer, const norv::transport::ReadCallback& callback) override;
  bool IsOpen() override { return socket_.is_open(); }

 private:
  boost::asio::ip::tcp::socket socket_;
  std::atomic<int> readExactelyCalls_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace transporttest
