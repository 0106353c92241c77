/*
 * Adds reads and writes to the connected socket, around a stock of received bytes that the read
 * paths share. SetEarlyBytes and the receives of ReadAhead fill that stock. Read and ReadExactely
 * draw on it before they turn to the stream, which keeps the bytes in order, and TakeHeld draws on
 * it alone. A read served from the stock still completes through a posted handler, while TakeHeld
 * answers on the spot. The stock has no lock, so its users must stay on the I/O thread.
 */
#include "transport/TcpConnectionImpl.h"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "log/Log.h"
#include "transport/detail/SocketIo.h"

namespace norv::transport::impl {

namespace {
constexpr char kClass[] = "norv::transport::impl::TcpConnectionImpl::";
// What one receive of an exact read may take from the socket.
constexpr std::size_t kReadAhead = 64 * 1024;
}  // namespace

TcpConnectionImpl::TcpConnectionImpl(std::shared_ptr<boost::asio::io_context> io, std::string name)
    : SocketConnectionImpl(std::move(io), std::move(name)) {}

// One Write must complete before the next starts: async_write may need several socket writes, and
// a second call could put its bytes between them.
void TcpConnectionImpl::Write(const ConstBuffer& buffer, const WriteCallback& callback) {
  NORV_LOG(norv::log::TRACE4, norv::log::GENERAL)
      << kClass << "Write: Writing " << buffer.size() << " bytes on connection " << ToString();
  auto self = shared_from_this();
  // The handler holds the one copy of the buffer; asio writes from a view
  // of its pieces.
  ConstBuffer held(buffer);
  // Taken before held moves into the handler; the pieces must still point at the same bytes after
  // that move.
  const ConstBufferRange pieces = held.Pieces();
  boost::asio::async_write(io_->stream, pieces,
                           [self, callback, held = std::move(held)](const boost::system::error_code& error,
                                                                    std::size_t n) {
                             Handlers::WriteHandler(self, error, n, callback, held);
                           });
}

// Replaces whatever was held, so it belongs before the first read. The array may end up smaller
// than kReadAhead; ReadAhead enlarges it once these bytes are used up.
void TcpConnectionImpl::SetEarlyBytes(const std::string& bytes) {
  held_.assign(bytes.begin(), bytes.end());
  heldStart_ = 0;
  heldEnd_ = bytes.size();
}

// Stops when either side runs out, so a result that leaves buffer unfilled means nothing is held
// any more. ReadExactely and ReadAhead rely on that.
std::size_t TcpConnectionImpl::TakeHeldBytes(const Buffer& buffer, std::size_t offset) {
  std::size_t taken = 0;
  for (const auto& piece : buffer) {
    if (heldStart_ == heldEnd_) break;
    // With pieces of 10 and 20 bytes and offset 15, the first piece is skipped, offset becomes 5,
    // and up to 15 bytes go into the second.
    if (offset >= piece.size()) {
      offset -= piece.size();
      continue;
    }
    const std::size_t n = std::min(piece.size() - offset, heldEnd_ - heldStart_);
    std::memcpy(static_cast<char*>(piece.data()) + offset, held_.data() + heldStart_, n);
    heldStart_ += n;
    taken += n;
    offset = 0;
  }
  if (heldStart_ == heldEnd_) heldStart_ = heldEnd_ = 0;
  return taken;
}

bool TcpConnectionImpl::TakeHeld(const Buffer& buffer) {
  // Checked first because TakeHeldBytes would also move a part, and false must mean that nothing
  // was taken.
  if (heldEnd_ - heldStart_ < buffer.size()) return false;
  TakeHeldBytes(buffer, 0);
  return true;
}

void TcpConnectionImpl::Read(const Buffer& buffer, const ReadCallback& callback) {
  NORV_LOG(norv::log::TRACE4, norv::log::GENERAL)
      << kClass << "Read: Reading up to " << buffer.size() << " bytes on connection " << ToString();
  auto self = shared_from_this();
  // Held bytes complete the read even when they are fewer than asked for. Posting keeps callback
  // from running inside this call.
  if (heldStart_ < heldEnd_ && buffer.size() > 0) {
    const std::size_t n = TakeHeldBytes(buffer, 0);
    boost::asio::post(io_->socket.get_executor(), [self, callback, buffer, n] {
      Handlers::ReadHandler(self, boost::system::error_code(), n, callback, buffer);
    });
    return;
  }
  io_->stream.async_read_some(
      buffer, [self, callback, buffer](const boost::system::error_code& error, std::size_t n) {
        Handlers::ReadHandler(self, error, n, callback, buffer);
      });
}

void TcpConnectionImpl::ReadExactely(const Buffer& buffer, const ReadCallback& callback) {
  NORV_LOG(norv::log::TRACE4, norv::log::GENERAL) << kClass << "ReadExactely: Reading exactely "
                                                  << buffer.size() << " bytes on connection " << ToString();
  if (buffer.size() == 0) {
    auto self = shared_from_this();
    boost::asio::post(io_->socket.get_executor(), [self, callback, buffer] {
      Handlers::ReadHandler(self, boost::system::error_code(), 0, callback, buffer);
    });
    return;
  }
  // With 30 bytes held and 100 wanted, 30 are copied now and ReadAhead goes on from there; with
  // 100 or more held, no receive is needed.
  const std::size_t held = TakeHeldBytes(buffer, 0);
  if (held == buffer.size()) {
    auto self = shared_from_this();
    boost::asio::post(io_->socket.get_executor(), [self, callback, buffer, held] {
      Handlers::ReadHandler(self, boost::system::error_code(), held, callback, buffer);
    });
    return;
  }
  ReadAhead(buffer, held, callback);
}

void TcpConnectionImpl::ReadAhead(const Buffer& buffer, std::size_t done, const ReadCallback& callback) {
  // Nothing is held here: whatever was held has gone into buffer.
  if (held_.size() < kReadAhead) held_.resize(kReadAhead);
  auto self = std::static_pointer_cast<TcpConnectionImpl>(shared_from_this());
  // The receive writes into held_, so no other read may start before it completes.
  io_->stream.async_read_some(
      boost::asio::buffer(held_.data(), held_.size()),
      [self, callback, buffer, done](const boost::system::error_code& error, std::size_t n) {
        self->heldStart_ = 0;
        self->heldEnd_ = n;
        // If 70 bytes are missing and 200 arrive, 70 finish the read and 130 stay held for the
        // next one.
        const std::size_t total = done + self->TakeHeldBytes(buffer, done);
        if (!error && total < buffer.size()) {
          self->ReadAhead(buffer, total, callback);
          return;
        }
        Handlers::ReadHandler(self, error, total, callback, buffer);
      });
}

void TcpConnectionImpl::OnSetOptionsAfterrConnect() {
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << kClass << "OnSetOptionsAfterrConnect: Disabeling the TCP output delay option";
  boost::system::error_code ignored;
  // The error is dropped because this also runs after a failed connect, where a throwing call
  // could raise.
  io_->socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  if (IsLogEnabled(norv::log::DEBUG, norv::log::GENERAL)) {
    NORV_LOG(norv::log::DEBUG, norv::log::GENERAL)
        << kClass << "OnSetOptionsAfterrConnect: TCP buffer sizes: " << GetSocketBufferSizes() << " on "
        << *this;
  }
}

// get_option throws on failure; the text then has what was gathered so far, which is nothing or
// the send size alone.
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
