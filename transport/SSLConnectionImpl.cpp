/*
 * Moves a connection's bytes through its TLS stream and turns asio's results into IoStatus values.
 * Write, Read and ReadExactely each start one asynchronous operation whose lambda holds the
 * connection and the buffer until it completes, then calls the user's callback under Guarded.
 * TakeHeld is the synchronous way in: it serves a read from plaintext the session already holds,
 * or answers false and takes nothing. The subclass constructor fills ssl_stream_, and the
 * handshake must be done before the first read or write.
 */
#include "transport/SSLConnectionImpl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "log/Log.h"
#include "transport/detail/TlsIo.h"

namespace norv::transport::impl {

namespace {

constexpr char kClass[] = "norv::transport::impl::SSLConnectionImpl::";
// Longer dumps are cut: a trace line must stay readable and bounded.
constexpr std::size_t kDumpLimit = 4096;

// Renders the pieces as one text, with bytes that are not printable as hex escapes: a newline
// becomes \x0a, so the dump stays on one line.
template <typename Sequence>
std::string Dump(const Sequence& pieces) {
  std::string text;
  std::size_t total = 0;
  for (const auto& piece : pieces) {
    const auto* bytes = static_cast<const unsigned char*>(piece.data());
    for (std::size_t i = 0; i < piece.size(); ++i, ++total) {
      // Past the limit only the count goes on, which the closing note needs: 5000 bytes give 4096
      // rendered ones and "... (904 more bytes)".
      if (total >= kDumpLimit) continue;
      const unsigned char c = bytes[i];
      if (std::isprint(c)) {
        text.push_back(static_cast<char>(c));
      } else {
        // Room for four characters such as \x0a and the terminating zero.
        char escaped[5];
        std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
        text += escaped;
      }
    }
  }
  if (total > kDumpLimit) text += "... (" + std::to_string(total - kDumpLimit) + " more bytes)";
  return text;
}

// Runs a user's callback from a completion handler. A std::exception is logged here, as it would
// otherwise leave through the io_context's run call and disturb the other connections served
// there.
template <typename Call>
void Guarded(const char* handler, const char* failure, Call call) {
  try {
    call();
  } catch (const std::exception& e) {
    NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kClass << handler << ": " << failure << e.what();
  }
}

}  // namespace

SSLConnectionImpl::SSLConnectionImpl(std::shared_ptr<boost::asio::io_context> io, std::string name)
    : SocketConnectionImpl(std::move(io), std::move(name)) {}

SSLConnectionImpl::~SSLConnectionImpl() = default;

void SSLConnectionImpl::Write(const ConstBuffer& buffer, const WriteCallback& callback) {
  auto self = std::static_pointer_cast<SSLConnectionImpl>(shared_from_this());
  // The handler holds the one copy of the buffer; asio writes from a view
  // of its pieces.
  ConstBuffer held(buffer);
  // Taken before held is moved into the handler, so it must refer to storage that the move leaves
  // in place.
  const ConstBufferRange pieces = held.Pieces();
  boost::asio::async_write(
      ssl_stream_->stream, pieces,
      [self, buffer = std::move(held), callback](const boost::system::error_code& error, std::size_t) {
        IoStatus status = IO_OK;
        if (error) {
          NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kClass << "async_write_handler: Write operation failed";
          status = IO_ERROR;
        } else {
          NORV_LOG(norv::log::TRACE4, norv::log::GENERAL)
              << kClass << "async_write_handler: Buffer sent successfully";
          NORV_LOG(norv::log::TRACE4, norv::log::GENERAL) << kClass << "async_write_handler: Sent: " << Dump(buffer);
        }
        Guarded("async_write_handler", "Write callback failed: ", [&] {
          if (callback) callback(buffer, status);
        });
      });
}

void SSLConnectionImpl::Read(const Buffer& buffer, const ReadCallback& callback) {
  // One read fills one piece only, the first with room: pieces of 0, 10 and 20 bytes give a read
  // of at most 10. Without such a piece the target stays empty.
  boost::asio::mutable_buffer target;
  for (const auto& piece : buffer) {
    if (piece.size() > 0) {
      target = piece;
      break;
    }
  }
  auto self = std::static_pointer_cast<SSLConnectionImpl>(shared_from_this());
  ssl_stream_->stream.async_read_some(
      target, [self, buffer, callback](const boost::system::error_code& error, std::size_t read) {
        IoStatus status = IO_OK;
        if (error) {
          NORV_LOG(norv::log::ERROR, norv::log::GENERAL) << kClass << "async_read_some_handler: Read operation failed";
          status = IO_ERROR;
        } else {
          NORV_LOG(norv::log::TRACE4, norv::log::GENERAL)
              << kClass << "async_read_some_handler: Buffer read successfully";
        }
        Guarded("async_read_some_handler", "Read callback failed: ", [&] {
          // The whole buffer goes back to the user; read counts from the start of the piece that
          // was filled.
          if (callback) callback(buffer, static_cast<unsigned int>(read), status);
        });
      });
}

void SSLConnectionImpl::ReadExactely(const Buffer& buffer, const ReadCallback& callback) {
  auto self = std::static_pointer_cast<SSLConnectionImpl>(shared_from_this());
  // Completes only when the buffer is full or an error comes, so with IO_ERROR the count may still
  // tell of bytes that arrived before the failure.
  boost::asio::async_read(
      ssl_stream_->stream, buffer, [self, buffer, callback](const boost::system::error_code& error, std::size_t read) {
        IoStatus status = IO_OK;
        if (error) {
          NORV_LOG(norv::log::ERROR, norv::log::GENERAL)
              << kClass << "async_read_handler: Read (exactly) operation failed";
          status = IO_ERROR;
        } else {
          NORV_LOG(norv::log::TRACE4, norv::log::GENERAL)
              << kClass << "async_read_handler: Buffer read (exactly) successfully";
          NORV_LOG(norv::log::TRACE4, norv::log::GENERAL)
              << kClass << "async_read_handler: Buffer contents: " << Dump(buffer);
        }
        Guarded("async_read_handler", "Read (exactly) callback failed: ", [&] {
          if (callback) callback(buffer, static_cast<unsigned int>(read), status);
        });
      });
}

bool SSLConnectionImpl::TakeHeld(const Buffer& buffer) {
  // Plaintext of a record the session has already decrypted is read
  // without the socket; asking for no more than that never makes the
  // session read or write a record.
  if (!ssl_stream_ || !IsOpen()) return false;
  SSL* ssl = ssl_stream_->stream.native_handle();
  const int pending = SSL_pending(ssl);
  // All or nothing: with 10 bytes pending and 16 wanted, none is taken, and the caller can still
  // read all 16 the asynchronous way.
  if (pending <= 0 || static_cast<std::size_t>(pending) < buffer.size()) return false;
  for (const auto& piece : buffer) {
    auto* at = static_cast<char*>(piece.data());
    std::size_t left = piece.size();
    while (left > 0) {
      // One call may return fewer bytes than asked for, hence the loop. The cast cannot overflow,
      // as left is within pending, itself an int.
      const int n = SSL_read(ssl, at, static_cast<int>(left));
      if (n <= 0) {
        // Bytes may already be taken: the stream is out of step.
        ERR_clear_error();
        // Answering false would claim that nothing was taken. OpenSSL's error queue belongs to the
        // thread, so it is emptied first, or a later call could find the old entry.
        throw std::runtime_error("TLS session refused bytes it held");
      }
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  return true;
}

}  // namespace norv::transport::impl
