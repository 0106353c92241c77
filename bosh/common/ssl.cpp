/*
 * Runs TLS through OpenSSL without a socket, moving bytes between callbacks and a BIO pair.
 * put_ssl queues ciphertext, get_ssl feeds it to the pair and hands out the plaintext, write_plain
 * encrypts, and flush_ssl carries finished records through the ring to the ciphertext sink.
 * Reading can produce records to send, and writing can need records from the peer, so these
 * methods call one another. Sinks belong in place before bytes move: without one, plaintext is
 * dropped and ciphertext waits in the ring.
 */
#include "bosh/common/ssl.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <stdexcept>

#include "bosh/common/logger.h"

namespace bosh::ssl {

namespace {

const int kTraceClass = 3;
const int kTrace1 = 6;

[[noreturn]] void internal_fault(const char* what) { throw std::logic_error(what); }

bool is_ip_literal(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// A client checks the chain and the name it expects, and names it in SNI.
bool configure_client(SSL* ssl, const std::string& host) {
  SSL_set_connect_state(ssl);
  // With no callback, OpenSSL's own verdict stands: a bad chain fails the handshake, which get_ssl
  // sees as SSL_ERROR_SSL.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  // Without an expected host, any certificate from a trusted authority would pass, so an empty one
  // is refused.
  if (host.empty()) return false;
  // An address is matched against the certificate's IP entries and returns before the SNI step,
  // since SNI carries host names only.
  if (is_ip_literal(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  if (SSL_set1_host(ssl, host.c_str()) != 1) return false;
  SSL_set_tlsext_host_name(ssl, host.c_str());
  return true;
}

std::mutex g_global_mutex;
std::shared_ptr<const context> g_global;

}  // namespace

boost::asio::mutable_buffer ring_buffer::free_region() {
  std::size_t length;
  // Equal indexes mean empty, so a write may never catch up with the read index. With read 10 and
  // write 5 the room is 4 bytes, not 5.
  if (read_ > write_) {
    length = read_ - write_ - 1;
  } else {
    // With read at 0, filling to the end would wrap write to 0 and make a full ring look empty; an
    // empty ring at 0 therefore offers 16,383 bytes.
    length = capacity - write_ - (read_ == 0 ? 1 : 0);
  }
  return boost::asio::mutable_buffer(data_.data() + write_, length);
}

void ring_buffer::commit(std::size_t n) {
  if (n > free_region().size()) internal_fault("ring_buffer: commit beyond the free region");
  write_ += n;
  if (write_ == capacity) write_ = 0;
}

boost::asio::const_buffer ring_buffer::data_region() const {
  if (empty()) return boost::asio::const_buffer(data_.data() + read_, 0);
  // Wrapped data takes two rounds: with read 16,000 and write 100, this gives 384 bytes, then 100
  // once those are consumed.
  const std::size_t length = read_ < write_ ? write_ - read_ : capacity - read_;
  return boost::asio::const_buffer(data_.data() + read_, length);
}

void ring_buffer::consume(std::size_t n) {
  if (n > data_region().size()) internal_fault("ring_buffer: consume beyond the stored data");
  read_ += n;
  if (read_ == capacity) {
    read_ = 0;
  } else if (read_ == write_) {
    // An emptied ring starts over at 0, so the next free region is one piece of 16,383 bytes
    // rather than a short tail.
    read_ = 0;
    write_ = 0;
  }
}

context::context(ssl_ctx_st* ctx) : context_(ctx) {
  if (ctx == nullptr) throw std::runtime_error("Failed to create SSL context");
}

context::~context() = default;

std::unique_ptr<codec> context::create_codec(bool client, const std::string& verify_host) const {
  SSL* ssl = SSL_new(context_);
  if (ssl == nullptr) {
    // The error queue belongs to the thread, and SSL_get_error consults it: an entry left here
    // could spoil the result of another codec on the same thread.
    ERR_clear_error();
    throw std::runtime_error("Failed to create SSL");
  }
  BIO* internal = nullptr;
  BIO* network = nullptr;
  if (BIO_new_bio_pair(&internal, 0, &network, 0) != 1 || internal == nullptr || network == nullptr) {
    BIO_free(internal);
    BIO_free(network);
    SSL_free(ssl);
    ERR_clear_error();
    throw std::runtime_error("Failed to allocate BIO pair");
  }
  // The SSL object now owns the internal end, for reading and writing alike; only the network end
  // is left for the codec to free.
  SSL_set_bio(ssl, internal, internal);
  SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
  // From here the codec owns both.
  std::unique_ptr<codec> made(new codec(ssl, network, client));
  if (client) {
    if (!configure_client(ssl, verify_host)) {
      ERR_clear_error();
      throw std::runtime_error("Failed to set the expected host");
    }
  } else {
    SSL_set_accept_state(ssl);
  }
  return made;
}

void reset_global_context(ssl_ctx_st* ctx) {
  // Declared before the lock, so it is destroyed after the unlock and the old context is never
  // torn down under the mutex.
  std::shared_ptr<const context> old;
  std::lock_guard<std::mutex> lock(g_global_mutex);
  // Moved out first, so that g_global is already null if the constructor below throws.
  old = std::move(g_global);
  g_global = std::make_shared<const context>(ctx);
}

std::shared_ptr<const context> global_context() {
  std::lock_guard<std::mutex> lock(g_global_mutex);
  return g_global;
}

codec::codec(ssl_st* ssl, bio_st* network, bool client)
    : ssl_(ssl), network_(network), client_(client), scratch_(16384) {}

codec::~codec() {
  SSL_free(ssl_);
  BIO_free(network_);
}

void codec::start_handshake() {
  const int result = client_ ? SSL_connect(ssl_) : SSL_accept(ssl_);
  (void)result;  // the outcome shows in the records that follow
  flush_ssl();
}

void codec::put_ssl(std::string_view ciphertext) {
  BOSH_LOG(kTraceClass, kTrace1, ">> codec::put_ssl buffer size: %1% data: %2%", in_buff_.size() - in_head_,
           ciphertext.size());
  if (failed_) return;
  if (peer_closed_ && !ciphertext.empty()) {
    // Nothing may follow the peer's close: a record now would be data the
    // peer said it would never send.
    BOSH_LOG(1, 1, "SSL %1%", "record after the peer's close");
    fail();
    return;
  }
  in_buff_.append(ciphertext);
  BOSH_LOG(kTraceClass, kTrace1, "codec::put_ssl new buffer size: %1%", in_buff_.size() - in_head_);
  get_ssl();
  BOSH_LOG(kTraceClass, kTrace1, "<< codec::put_ssl buffer size: %1%", in_buff_.size() - in_head_);
}

// Returns true if any queued ciphertext entered the pair, whether or not plaintext came out;
// write_plain relies on this to decide on a retry.
bool codec::get_ssl() {
  bool result = false;
  for (;;) {
    if (failed_ || peer_closed_) break;
    if (in_head_ == in_buff_.size()) {
      in_buff_.clear();
      in_head_ = 0;
      BOSH_LOG(kTraceClass, kTrace1, "get_ssl ssl pending: %1%", SSL_pending(ssl_));
      break;
    }
    // The pair takes only what fits; in_head_ marks how far it got, and the rest goes in on later
    // rounds, after SSL_read has made room.
    const int n = BIO_write(network_, in_buff_.data() + in_head_, static_cast<int>(in_buff_.size() - in_head_));
    if (n > 0) {
      in_head_ += static_cast<std::size_t>(n);
      result = true;
    } else {
      BOSH_LOG(kTraceClass, kTrace1, "get_ssl BIO full");
    }
    int r;
    while ((r = SSL_read(ssl_, scratch_.data(), static_cast<int>(scratch_.size()))) > 0) {
      if (plaintext_sink_) plaintext_sink_(std::string(scratch_.data(), static_cast<std::size_t>(r)));
      if (failed_) return result;
    }
    const int error = SSL_get_error(ssl_, r);
    bool again = false;
    switch (error) {
      case SSL_ERROR_WANT_READ:
        // SSL_read may have produced handshake replies, so they are sent before more input is fed.
        // The loop ends once in_buff_ is used up.
        flush_ssl();
        again = true;
        break;
      case SSL_ERROR_WANT_WRITE:
        // Goes round again only if the flush drained something from the pair; otherwise the same
        // result would repeat forever.
        again = flush_ssl();
        break;
      case SSL_ERROR_SSL:
        log_ssl_errors();
        fail();
        break;
      case SSL_ERROR_ZERO_RETURN:
        peer_close();
        break;
      default:
        internal_fault("codec::get_ssl: unexpected SSL_get_error result");
    }
    if (!again) break;
  }
  BOSH_LOG(4, 7, "get_ssl in_buff_.empty(): %1%", in_head_ == in_buff_.size() ? 1 : 0);
  return result;
}

// Returns true if ciphertext left the pair for the ring, which gives OpenSSL room to write; it
// does not mean the sink took it.
bool codec::flush_ssl() {
  bool result = false;
  for (;;) {
    bool read_some = false;
    for (;;) {
      const boost::asio::mutable_buffer region = out_buff_.free_region();
      if (region.size() == 0) break;
      const int n = BIO_read(network_, region.data(), static_cast<int>(region.size()));
      if (n <= 0) break;
      out_buff_.commit(static_cast<std::size_t>(n));
      result = read_some = true;
      if (static_cast<std::size_t>(n) < region.size()) break;
    }
    while (!out_buff_.empty()) {
      const boost::asio::const_buffer region = out_buff_.data_region();
      const std::size_t taken = ciphertext_sink_ ? ciphertext_sink_(region) : 0;
      if (taken > region.size()) internal_fault("codec::flush_ssl: sink took more than offered");
      out_buff_.consume(taken);
      // A refused region stays in the ring, in order, until a later flush_ssl offers it again.
      if (taken < region.size()) break;
    }
    // A ring emptied while the pair still holds ciphertext goes round again,
    // so a long flight leaves in one pass.
    if (!read_some || !out_buff_.empty() || BIO_ctrl_pending(network_) == 0) break;
  }
  BOSH_LOG(kTraceClass, kTrace1, "flush_ssl out_buff_.empty(): %1%; BIO data: %2%", out_buff_.empty() ? 1 : 0,
           BIO_ctrl_pending(network_));
  return result;
}

// A return of 0 can mean the handshake or the pair is not ready yet; OpenSSL then expects the same
// bytes to be offered again.
int codec::write_plain(boost::asio::const_buffer plain) {
  if (plain.size() == 0 || failed_) return 0;
  for (;;) {
    const int n = SSL_write(ssl_, plain.data(), static_cast<int>(plain.size()));
    if (n > 0) {
      if (static_cast<std::size_t>(n) > plain.size()) internal_fault("codec::write_plain: more written than given");
      flush_ssl();
      return n;
    }
    // Asked before flush_ssl, because the answer is only reliable directly after the call it
    // judges.
    const int error = SSL_get_error(ssl_, n);
    const bool flushed = flush_ssl();
    switch (error) {
      case SSL_ERROR_WANT_READ:
        // Retries only if queued ciphertext went in; with none, the write has to wait for the
        // peer's next records.
        if (get_ssl()) continue;
        return 0;
      case SSL_ERROR_WANT_WRITE:
        if (flushed) continue;
        return 0;
      case SSL_ERROR_SSL:
        log_ssl_errors();
        fail();
        return 0;
      case SSL_ERROR_ZERO_RETURN:
        // The stream can take nothing more: a write left waiting would hang.
        BOSH_LOG(1, 1, "SSL %1%", "write after the connection closed");
        fail();
        return 0;
      default:
        internal_fault("codec::write_plain: unexpected SSL_get_error result");
    }
  }
}

void codec::log_ssl_errors() {
  // Empties the queue even when logging is off, so old entries can't colour a later SSL_get_error.
  while (const unsigned long e = ERR_get_error()) {
    if (logger::instance().enabled(1)) {
      char text[256];
      ERR_error_string_n(e, text, sizeof text);
      BOSH_LOG(1, 1, "SSL %1%", text);
    }
  }
}

void codec::fail() {
  if (failed_) return;
  failed_ = true;
  if (error_callback_) {
    // The copy keeps the callable alive while it runs, even if it replaces the stored one. failed_
    // is already set, so a nested call to fail returns at once.
    event_callback cb = error_callback_;
    cb();
  }
}

void codec::peer_close() {
  if (peer_closed_) return;
  peer_closed_ = true;
  BOSH_LOG(1, 2, "SSL connection closed by the peer");
  // Ciphertext still queued behind the close counts as an error, so the error callback runs
  // instead of the closed one.
  if (in_head_ != in_buff_.size()) {
    BOSH_LOG(1, 1, "SSL %1%", "record after the peer's close");
    fail();
    return;
  }
  if (closed_callback_) {
    event_callback cb = closed_callback_;
    cb();
  }
}

}  // namespace bosh::ssl
