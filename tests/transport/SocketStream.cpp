/*
 * Carries a connection's reads and writes over a real loopback socket, turning asio's completions
 * into the transport's callbacks and status codes. The test connects it with a blocking call,
 * after which the operations run asynchronously on the io_context. Each exact read is counted, so
 * another thread can wait until the code under test has asked for data.
 */
#include "transport/SocketStream.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>

#include "support/HangLimit.h"

namespace transporttest {

using norv::transport::IO_CLOSED;
using norv::transport::IO_ERROR;
using norv::transport::IO_OK;

SocketStream::SocketStream(boost::asio::io_context& io)
    : ConnectionDouble(norv::transport::TRANSPORT_TCP, "TCP", "TCP socket=test"), socket_(io) {}

void SocketStream::ConnectTo(std::uint16_t port) {
  socket_.connect({boost::asio::ip::address_v4::loopback(), port});
  socket_.set_option(boost::asio::ip::tcp::no_delay(true));
}

void SocketStream::ShutdownSend() { socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }

bool SocketStream::WaitReadExactelyCalls(int calls) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, testsupport::kHangLimit, [&] { return readExactelyCalls_.load() >= calls; });
}

void SocketStream::Close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void SocketStream::Write(const norv::transport::ConstBuffer& buffer, const norv::transport::WriteCallback& callback) {
  // The handler's copy keeps this object, and so its socket, alive until the write completes.
  auto self = shared_from_this();
  boost::asio::async_write(socket_, buffer, [self, buffer, callback](const boost::system::error_code& error, std::size_t) {
    callback(buffer, error ? IO_ERROR : IO_OK);
  });
}

void SocketStream::Read(const norv::transport::Buffer& buffer, const norv::transport::ReadCallback& callback) {
  auto self = shared_from_this();
  socket_.async_read_some(buffer, [self, buffer, callback](const boost::system::error_code& error, std::size_t n) {
    callback(buffer, static_cast<unsigned>(n), error ? IO_ERROR : (n == 0 ? IO_CLOSED : IO_OK));
  });
}

void SocketStream::ReadExactely(const norv::transport::Buffer& buffer, const norv::transport::ReadCallback& callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted under the mutex although it is atomic: otherwise a waiter could check the old count,
    // miss the notification and sleep on. The count rises before the read starts, so it says
    // nothing about bytes received.
    ++readExactelyCalls_;
  }
  changed_.notify_all();
  auto self = shared_from_this();
  boost::asio::async_read(socket_, buffer, [self, buffer, callback](const boost::system::error_code& error, std::size_t n) {
    // async_read ends only with a full buffer or an error. If 4 of 10 bytes arrive before the peer
    // closes, the callback gets 4 with IO_ERROR.
    callback(buffer, static_cast<unsigned>(n), error ? IO_ERROR : (n == 0 ? IO_CLOSED : IO_OK));
  });
}

}  // namespace transporttest
