#pragma once
// TLS inside the tunnel: a context that codecs are made from, and the codec,
// one OpenSSL connection over a memory BIO pair per session. Ciphertext
// enters with put_ssl and leaves through the ciphertext sink in chunks of at
// most 16,383 bytes (each becomes one engine payload); plaintext goes in with
// write_plain and comes out through the plaintext sink. A codec is used from
// its session's strand only and has no lock.
//
// A client codec verifies the peer's chain against the context's trusted
// authorities and the expected host name (or address), and sends the name
// as SNI; TLS 1.2 at least. The peer's close_notify ends what may be read:
// the closed callback runs once, and a record after it is an error.
// Internal faults (ring misuse, impossible OpenSSL states) throw
// std::logic_error, which the session turns into an ssl_error.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace bosh::ssl {

// Fixed ring of 16,384 bytes; one byte always stays free.
class ring_buffer {
 public:
  static constexpr std::size_t capacity = 16384;

  ring_buffer() : data_(capacity) {}

  // Contiguous room for writing at the write index (length may be 0).
  boost::asio::mutable_buffer free_region();
  void commit(std::size_t n);
  // Contiguous stored bytes at the read index (length 0 when empty).
  boost::asio::const_buffer data_region() const;
  void consume(std::size_t n);
  bool empty() const { return read_ == write_; }
  std::size_t read_index() const { return read_; }
  std::size_t write_index() const { return write_; }

 private:
  std::vector<char> data_;
  std::size_t read_ = 0;
  std::size_t write_ = 0;
};

class codec;

class context {
 public:
  // Wraps ctx without owning it; a null ctx throws
  // std::runtime_error("Failed to create SSL context").
  explicit context(ssl_ctx_st* ctx);
  ~context();
  context(const context&) = delete;
  context& operator=(const context&) = delete;

  ssl_ctx_st* native_handle() const { return context_; }

  // client: verifies verify_host (a name or an IP literal; must not be
  // empty). Throws std::runtime_error "Failed to create SSL", "Failed to
  // allocate BIO pair", or "Failed to set the expected host" for a client
  // without a usable host.
  std::unique_ptr<codec> create_codec(bool client, const std::string& verify_host) const;

 private:
  ssl_ctx_st* context_;
};

// The process-wide context, replaced whole. Holders of the old instance keep
// it alive. A null ctx throws and leaves no context installed.
void reset_global_context(ssl_ctx_st* ctx);
std::shared_ptr<const context> global_context();

class codec {
 public:
  // Returns the bytes taken: the whole region or 0.
  using ciphertext_sink = std::function<std::size_t(boost::asio::const_buffer)>;
  using plaintext_sink = std::function<void(const std::string&)>;
  using event_callback = std::function<void()>;

  ~codec();
  codec(const codec&) = delete;
  codec& operator=(const codec&) = delete;

  void set_ciphertext_sink(ciphertext_sink sink) { ciphertext_sink_ = std::move(sink); }
  void set_plaintext_sink(plaintext_sink sink) { plaintext_sink_ = std::move(sink); }
  void set_error_callback(event_callback cb) { error_callback_ = std::move(cb); }
  void set_closed_callback(event_callback cb) { closed_callback_ = std::move(cb); }

  // Client: the first flight; server: ready for it. Then flushes.
  void start_handshake();
  void put_ssl(std::string_view ciphertext);
  // Plaintext bytes TLS accepted (0 when none).
  int write_plain(boost::asio::const_buffer plain);
  bool flush_ssl();
  bool get_ssl();

  bool peer_closed() const { return peer_closed_; }

 private:
  friend class context;
  codec(ssl_st* ssl, bio_st* network, bool client);

  void log_ssl_errors();
  void fail();
  void peer_close();

  ssl_st* ssl_;
  bio_st* network_;
  bool client_;
  ring_buffer out_buff_;
  ciphertext_sink ciphertext_sink_;
  std::string in_buff_;
  std::size_t in_head_ = 0;  // consumed front of in_buff_
  std::vector<char> scratch_;
  plaintext_sink plaintext_sink_;
  event_callback error_callback_;
  event_callback closed_callback_;
  bool peer_closed_ = false;
  bool failed_ = false;
};

}  // namespace bosh::ssl
