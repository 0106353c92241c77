#include "transport/TcpConnectionImpl.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <exception>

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

void TcpConnectionImpl::Read(const Buffer& buffer, const ReadCallback& callback) {
  NORV_LOG(norv::log::TRACE4, norv::log::GENERAL)
      << kClass << "Read: Reading up to " << buffer.size() << " bytes on connection " << ToString();
  auto self = shared_from_this();
  io_->socket.async_read_some(buffer, [self, callback, buffer](const boost::system::error_code& error, std::size_t n) {
    Handlers::ReadHandler(self, error, n, callback, buffer);
  });
}

void TcpConnectionImpl::ReadExactely(const Buffer& buffer, const ReadCallback& callback) {
  NORV_LOG(norv::log::TRACE4, norv::log::GENERAL)
      << kClass << "ReadExactely: Reading exactely " << buffer.size() << " bytes on connection " << ToString();
  auto self = shared_from_this();
  boost::asio::async_read(io_->socket, buffer,
                          [self, callback, buffer](const boost::system::error_code& error, std::size_t n) {
                            Handlers::ReadHandler(self, error, n, callback, buffer);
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
