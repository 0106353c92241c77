#include "transport/TcpConnectionImpl.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <exception>
#include <vector>

#include "log/Log.h"
#include "transport/detail/SocketIo.h"

namespace norv::transport::impl {

namespace {
constexpr char kClass[] = "norv::transport::impl::TcpConnectionImpl::";
}

TcpConnectionImpl::TcpConnectionImpl(std::shared_ptr<boost::asio::io_context> io, std::string name)
    : SocketConnectionImpl(std::move(io), std::move(name)) {}

void TcpConnectionImpl::Write(const ConstBuffer& buffer, const WriteCallback& callback) {
  NORV_LOG(norv::log::TRACE4, norv::log::GENERAL)
      << kClass << "Write: Writing " << buffer.size() << " bytes on connection " << ToString();
  auto self = shared_from_this();
  boost::asio::async_write(io_->socket, buffer,
                           [self, callback, buffer](const boost::system::error_code& error, std::size_t n) {
                             Handlers::WriteHandler(self, error, n, callback, buffer);
                           });
}

std::size_t TcpConnectionImpl::TakeEarlyBytes(const Buffer& buffer) {
  const std::size_t n = buffer.CopyFrom(early_.data(), std::min(early_.size(), buffer.size()));
  early_.erase(0, n);
  return n;
}

void TcpConnectionImpl::Read(const Buffer& buffer, const ReadCallback& callback) {
  NORV_LOG(norv::log::TRACE4, norv::log::GENERAL)
      << kClass << "Read: Reading up to " << buffer.size() << " bytes on connection " << ToString();
  auto self = shared_from_this();
  if (!early_.empty() && buffer.size() > 0) {
    const std::size_t n = TakeEarlyBytes(buffer);
    boost::asio::post(io_->socket.get_executor(), [self, callback, buffer, n] {
      Handlers::ReadHandler(self, boost::system::error_code(), n, callback, buffer);
    });
    return;
  }
  io_->socket.async_read_some(buffer, [self, callback, buffer](const boost::system::error_code& error, std::size_t n) {
    Handlers::ReadHandler(self, error, n, callback, buffer);
  });
}

void TcpConnectionImpl::ReadExactely(const Buffer& buffer, const ReadCallback& callback) {
  NORV_LOG(norv::log::TRACE4, norv::log::GENERAL)
      << kClass << "ReadExactely: Reading exactely " << buffer.size() << " bytes on connection " << ToString();
  auto self = shared_from_this();
  const std::size_t early = early_.empty() ? 0 : TakeEarlyBytes(buffer);
  if (early == buffer.size() && early > 0) {
    boost::asio::post(io_->socket.get_executor(), [self, callback, buffer, early] {
      Handlers::ReadHandler(self, boost::system::error_code(), early, callback, buffer);
    });
    return;
  }
  // What the early bytes did not fill comes from the socket.
  std::vector<boost::asio::mutable_buffer> rest;
  std::size_t skip = early;
  for (const auto& piece : buffer) {
    if (skip >= piece.size()) {
      skip -= piece.size();
      continue;
    }
    rest.push_back(piece + skip);
    skip = 0;
  }
  boost::asio::async_read(io_->socket, rest,
                          [self, callback, buffer, early](const boost::system::error_code& error, std::size_t n) {
                            Handlers::ReadHandler(self, error, early + n, callback, buffer);
                          });
}

void TcpConnectionImpl::OnSetOptionsAfterrConnect() {
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << kClass << "OnSetOptionsAfterrConnect: Disabeling the TCP output delay option";
  boost::system::error_code ignored;
  io_->socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  if (IsLogEnabled(norv::log::DEBUG, norv::log::GENERAL)) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL) << kClass << "OnSetOptionsAfterrConnect: TCP buffer sizes: "
                                                   << GetSocketBufferSizes() << " on " << *this;
  }
}

std::string TcpConnectionImpl::GetSocketBufferSizes() {
  std::string text;
  try {
    boost::asio::socket_base::send_buffer_size send;
    io_->socket.get_option(send);
    text = "send_buffer_size=" + std::to_string(send.value());
    boost::asio::socket_base::receive_buffer_size receive;
    io_->socket.get_option(receive);
    text += " receive_buffer_size=" + std::to_string(receive.value());
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
        << kClass << "GetSocketBufferSizes: Caught exception while getting buffer size: " << e.what();
  }
  return text;
}

}  // namespace norv::transport::impl
