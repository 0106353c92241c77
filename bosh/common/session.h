#pragma once
// One tunnelled byte stream, read and written like a socket. Copies share
// one body; every operation posts to the engine's strand and returns, and
// every handler runs on that strand, never inside the call that started it.
// Writes are not copied: the caller keeps a write's bytes, and a read's
// destination, alive until its handler has run.
//
// Receive-side flow control: the peer is asked to stop at 262,144 buffered
// bytes and to resume at 131,072; at 1,048,576 the session fails with
// receive_buffer_overflow and ends with BUFF_OVERFLOW. After close(), writes
// fail with invalid_session and reads get what is buffered, then
// invalid_session; dropping the last copy of an open session ends it with
// NO_USER.
//
// With a TLS context the bytes cross the tunnel inside TLS (the session is
// the client or the server end). A TLS failure fails everything pending with
// ssl_error and ends the session with SHUTDOWN; the peer's close_notify ends
// the read side: reads get what is buffered, then the protocol's SHUTDOWN,
// while writes go on.
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "bosh/protocol/bosh.pb.h"

namespace bosh {

class engine;

namespace ssl {
class context;
}

class session {
 public:
  using write_handler = std::function<void(boost::system::error_code)>;
  using read_handler = std::function<void(std::size_t, boost::system::error_code)>;

  static constexpr std::size_t block_threshold = 0x40000;
  static constexpr std::size_t allow_threshold = 0x20000;
  static constexpr std::size_t overflow_limit = 0x100000;
  // Writes queued while the tunnel had no request free leave together in
  // its next one, up to this many bytes: the tunnel sends about one request
  // per round trip, so one write each would cap it at a write per round trip
  // on a long path. Well below what the block threshold leaves the peer.
  static constexpr std::size_t coalesce_limit = 0x10000;

  // An empty session: what a failed connect delivers; not to be used.
  session() = default;
  // Called on the engine's strand. handshake: 0 client, 1 server (used only
  // with a TLS context); a client verifies verify_host. A codec that cannot
  // be made throws std::runtime_error (see ssl::context::create_codec).
  session(std::shared_ptr<engine> e, const ssl::context* tls, int handshake,
          const std::string& verify_host = std::string());

  void async_write(boost::asio::const_buffer data, write_handler handler);
  void async_read_some(boost::asio::mutable_buffer destination, read_handler handler);
  void close(Error::Code code);

  explicit operator bool() const { return static_cast<bool>(body_); }

  class body;

 private:
  std::shared_ptr<body> body_;
};

}  // namespace bosh
