/*
 * Runs a TLS client session over a connection that is already open. OpenSSL works on one half of a
 * BIO pair and this code on the other: Feed writes arriving ciphertext into it and returns
 * plaintext, AsyncSend encrypts a payload, and FlushLocked carries what OpenSSL produced to the
 * inner connection. Start comes first, then Feed until it reports the handshake done; sends fail
 * before that. The mutex guards the session and both flags, and failed_, once set, is never
 * cleared.
 */
#include "vnc_server/TunnelTls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <vector>

#include "log/Log.h"
#include "net/TlsContext.h"
#include "net/detail/TlsEndpoint.h"
#include "utilities/CByteStorage.h"

namespace {
constexpr int kChunk = 16 * 1024;
}  // namespace

// One AsyncSend's ciphertext pieces: the caller's completion runs when the
// last piece is written, with SEND_FAILED if any failed. The sender holds
// one count until it has left the lock, so the completion never runs under
// it even when the inner connection completes at once.
struct TunnelTls::Pending {
  explicit Pending(SendCompletion done) : completion(std::move(done)) {}
  void Release(SendResult result) {
    // The failure is stored before the count drops, so whichever thread releases last sees it.
    // Three pieces plus the sender's own count make four releases, and the one whose fetch_sub
    // returns 1 runs the completion.
    if (result != SEND_OK) failed.store(true);
    if (remaining.fetch_sub(1) != 1) return;
    if (completion) completion(failed.load() ? SEND_FAILED : SEND_OK);
  }
  SendCompletion completion;
  std::atomic<int> remaining{1};
  std::atomic<bool> failed{false};
};

std::shared_ptr<TunnelTls> TunnelTls::Create(std::shared_ptr<IConnection> inner,
                                             const std::string& verifyHost, ssl_ctx_st* context,
                                             const std::string& what) {
  if (!inner) return nullptr;
  if (context == nullptr) context = net::TlsContext::Instance().native_handle();
  ssl_st* ssl = context ? SSL_new(context) : nullptr;
  if (ssl == nullptr) return nullptr;
  bio_st* internal = nullptr;
  bio_st* network = nullptr;
  if (BIO_new_bio_pair(&internal, 0, &network, 0) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  // Given the same BIO for reading and writing, SSL_set_bio takes over a single reference, so from
  // here SSL_free also frees the internal half; the network half must be freed separately.
  SSL_set_bio(ssl, internal, internal);
  if (!transport::detail::ConfigureTlsEndpoint(ssl, true, verifyHost)) {
    SSL_free(ssl);
    BIO_free(network);
    return nullptr;
  }
  return std::shared_ptr<TunnelTls>(new TunnelTls(std::move(inner), ssl, network, what));
}

TunnelTls::TunnelTls(std::shared_ptr<IConnection> inner, ssl_st* ssl, bio_st* network, std::string what)
    : inner_(std::move(inner)), what_(std::move(what)), ssl_(ssl), network_(network) {}

TunnelTls::~TunnelTls() {
  SSL_free(ssl_);
  BIO_free(network_);
}

bool TunnelTls::FlushLocked(const std::shared_ptr<Pending>& pending) {
  std::vector<char> buffer(kChunk);
  while (BIO_ctrl_pending(network_) > 0) {
    const int n = BIO_read(network_, buffer.data(), kChunk);
    if (n <= 0) return false;
    auto piece = std::make_shared<CByteStorage>(buffer.data(), static_cast<unsigned>(n));
    if (pending) {
      // Counted before the send, since the inner connection may complete at once.
      pending->remaining.fetch_add(1);
      inner_->AsyncSend(piece, [pending](SendResult result) { pending->Release(result); });
    } else {
      inner_->AsyncSend(piece, SendCompletion());
    }
  }
  return true;
}

bool TunnelTls::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  // WANT_READ is the normal result here: the first flight is written and OpenSSL waits for the
  // peer's answer, which arrives through Feed.
  if (result != 1 && SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) {
    failed_ = true;
    return false;
  }
  return FlushLocked(nullptr);
}

TunnelTls::FeedResult TunnelTls::Feed(const char* data, unsigned length) {
  FeedResult out;
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_) {
    out.failed = true;
    return out;
  }
  std::vector<char> buffer(kChunk);
  unsigned at = 0;
  int stuck = 0;
  // The pair's buffer is bounded: write a piece, then let TLS take it.
  while (!failed_) {
    if (at < length) {
      const int n = BIO_write(network_, data + at, static_cast<int>(length - at));
      // A write may take only part of the data, and the rest waits for the next pass. Only
      // refusals in a row count: the third ends the session, so the loop cannot spin.
      if (n > 0) {
        at += static_cast<unsigned>(n);
        stuck = 0;
      } else if (++stuck > 2) {
        // TLS takes nothing more: a peer that breaks the protocol.
        failed_ = true;
        break;
      }
    }
    ERR_clear_error();
    if (!ready_) {
      const int result = SSL_do_handshake(ssl_);
      if (result == 1) {
        ready_ = out.ready = true;
      } else if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) {
        const long verify = SSL_get_verify_result(ssl_);
        LogWarning("[SCREEN SHARE] %s failed: %s%s%s", what_.c_str(),
                   transport::detail::OpenSslErrors().c_str(), verify != X509_V_OK ? " / " : "",
                   verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "");
        failed_ = true;
        break;
      }
    }
    // Also runs in the pass that completes the handshake, as application bytes may follow right
    // behind it. Reading on until WANT_READ makes room in the pair for the next write.
    while (ready_) {
      const int n = SSL_read(ssl_, buffer.data(), kChunk);
      if (n > 0) {
        out.plain.append(buffer.data(), static_cast<std::size_t>(n));
        continue;
      }
      // A peer's orderly close ends here too; plain keeps what was decrypted before it, so a
      // failed result can still carry bytes.
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) failed_ = true;
      break;
    }
    if (!FlushLocked(nullptr)) failed_ = true;
    if (at >= length) break;
  }
  out.failed = failed_;
  return out;
}

bool TunnelTls::IsReady() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_ && !failed_;
}

bool TunnelTls::Send(const char* data, unsigned length) {
  AsyncSend(std::make_shared<CByteStorage>(data, length), SendCompletion());
  return IsReady();
}

void TunnelTls::AsyncSend(const SendPayload& payload, const SendCompletion& completion) {
  auto pending = std::make_shared<Pending>(completion);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_ || failed_ || !payload) {
      pending->failed.store(true);
    } else {
      const char* data = payload->Data();
      const unsigned length = payload->Length();
      unsigned at = 0;
      while (at < length) {
        ERR_clear_error();
        // On WANT_WRITE the position does not move, so after the flush the retry passes the same
        // pointer and length, as OpenSSL requires.
        const int n = SSL_write(ssl_, data + at, static_cast<int>(length - at));
        if (n > 0) {
          at += static_cast<unsigned>(n);
        } else if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_WRITE) {
          failed_ = true;
          pending->failed.store(true);
          break;
        }
        // The pair's buffer is full (or the record done): move it out.
        if (!FlushLocked(pending)) {
          failed_ = true;
          pending->failed.store(true);
          break;
        }
      }
    }
  }
  // Drops the sender's own count now that the lock is released. SEND_OK cannot hide an earlier
  // failure, because the failed flag stays set; on a ready session a payload of length zero makes
  // no pieces and completes here.
  pending->Release(SEND_OK);
}

void TunnelTls::SuspendReceive() { inner_->SuspendReceive(); }
void TunnelTls::ResumeReceive() { inner_->ResumeReceive(); }
void TunnelTls::Close() { inner_->Close(); }
const ACE_INET_Addr& TunnelTls::GetRemoteAddress() const { return inner_->GetRemoteAddress(); }
const ACE_INET_Addr& TunnelTls::GetLocalAddress() const { return inner_->GetLocalAddress(); }
