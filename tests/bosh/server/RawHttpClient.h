#pragma once
// A blocking loopback client for byte-exact exchanges with the BOSH server:
// sends raw text and reads whole HTTP answers or NUL-ended policy answers.
// Reads give up after the hang limit, so a missing answer fails instead of
// hanging.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "support/HangLimit.h"

namespace boshtest {

struct RawAnswer {
  std::string head;  // status line and headers, up to the blank line
  std::string body;
  bool ok = false;
};

class RawHttpClient {
 public:
  // receive_buffer: SO_RCVBUF, set before connecting so that the window
  // stays that small; 0 leaves the kernel's.
  explicit RawHttpClient(unsigned short port, int receive_buffer = 0) : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    if (receive_buffer > 0) socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  void Send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  // One HTTP answer, its body by Content-Length.
  RawAnswer ReadAnswer() {
    RawAnswer a;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return a;
    }
    a.head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    std::size_t length = 0;
    const auto at = a.head.find("Content-Length: ");
    if (at != std::string::npos) length = std::stoul(a.head.substr(at + 16));
    while (pending_.size() < length) {
      if (!Fill()) return a;
    }
    a.body = pending_.substr(0, length);
    pending_.erase(0, length);
    a.ok = true;
    return a;
  }

  // Bytes up to and including the first NUL.
  std::string ReadUntilNul() {
    std::size_t end;
    while ((end = pending_.find('\0')) == std::string::npos) {
      if (!Fill()) return std::string();
    }
    std::string out = pending_.substr(0, end + 1);
    pending_.erase(0, end + 1);
    return out;
  }

  // Whether the server closed the connection (or the hang limit passed)
  // before sending anything more.
  bool NothingMoreBeforeClose() {
    if (!pending_.empty()) return false;
    return !Fill() && pending_.empty();
  }

  void ShutdownSend() { socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }
  // Ends a Send blocked on another thread.
  void Shutdown() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  }

 private:
  // Waited for with poll: a blocking read that times out is only retried
  // by asio, without a limit.
  bool Fill() {
    pollfd readable{socket_.native_handle(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(testsupport::kHangLimit.count() * 1000)) != 1) return false;
    char chunk[8192];
    boost::system::error_code e;
    const std::size_t n = socket_.read_some(boost::asio::buffer(chunk), e);
    if (e) return false;
    pending_.append(chunk, n);
    return true;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;
};

}  // namespace boshtest
