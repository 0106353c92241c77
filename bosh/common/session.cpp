#include "bosh/common/session.h"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>

#include "bosh/common/engine.h"
#include "bosh/common/error.h"
#include "bosh/common/handler_memory.h"
#include "bosh/common/logger.h"
#include "bosh/common/ssl.h"
#include "bosh/common/work_keeper.h"

namespace bosh {

namespace {
const int kTraceClass = 3;
const int kTrace1 = 6;
}  // namespace

// All state is touched on the engine's strand only. The engine reaches the
// body through handlers that hold a weak reference, so a body that is gone
// is never called, whichever thread dropped it.
class session::body : public std::enable_shared_from_this<body> {
 public:
  body(std::shared_ptr<engine> e) : engine_(std::move(e)), strand_(engine_->strand()) {}

  ~body() {
    if (keeper_) keeper_->forget(this);
    // Off the strand possibly: the engine is only told on its strand.
    if (engine_) {
      boost::asio::post(*strand_, [e = std::move(engine_)] {
        const Error::Code code = Error::NO_USER;
        e->terminate(code);
      });
    }
  }

  void attach() {
    std::weak_ptr<body> weak = weak_from_this();
    engine_->set_writable_handler([weak] {
      if (auto b = weak.lock()) b->send_message();
    });
    engine_->set_data_handler([weak](std::string_view data) {
      if (auto b = weak.lock()) b->handle_data(data);
    });
    engine_->set_error_handler([weak](const boost::system::error_code& e) {
      if (auto b = weak.lock()) b->handle_error(e);
    });
    engine_->set_flow_handler([weak](bool blocked) {
      if (auto b = weak.lock()) b->handle_flow(blocked);
    });
    // A pending read or write may hold the session's own owner (a
    // connection reading from it), which holds the session: once the
    // context can never complete them, they are destroyed uncalled, as a
    // context's own pending handlers are.
    keeper_ = work_keeper::of(strand_->context());
    keeper_->watch(this, [weak] {
      if (auto b = weak.lock()) b->abandon();
    });
  }

  engine::strand_type& strand() { return *strand_; }
  handler_memory& write_memory() { return write_memory_; }
  handler_memory& read_memory() { return read_memory_; }

  void start_tls(const ssl::context& tls, int handshake, const std::string& verify_host) {
    codec_ = tls.create_codec(handshake == 0, verify_host);
    codec_->set_ciphertext_sink([this](boost::asio::const_buffer region) -> std::size_t {
      if (gathering_) {
        const std::size_t room = coalesce_limit - std::min(coalesce_limit, gathered_.size());
        const std::size_t taken = std::min(room, region.size());
        gathered_.append(static_cast<const char*>(region.data()), taken);
        return taken;
      }
      if (!gathered_.empty() || !may_send()) return 0;
      engine_->send(region);
      return region.size();
    });
    codec_->set_plaintext_sink([this](const std::string& plain) { handle_plain(plain); });
    codec_->set_error_callback([this] { handle_ssl_error(); });
    codec_->set_closed_callback([this] { handle_ssl_closed(); });
    with_codec([this] { codec_->start_handshake(); });
  }

  void do_async_write(boost::asio::const_buffer data, write_handler handler) {
    if (!engine_) {
      if (handler) handler(last_error_);
      return;
    }
    send_queue_.push_back({data, std::move(handler)});
    send_message();
  }

  void do_async_read_some(boost::asio::mutable_buffer destination, read_handler handler) {
    read_queue_.push_back({destination, std::move(handler)});
    process_receive_buffer();
    if (!engine_ && !read_queue_.empty()) {
      fail_reads(last_error_);
      last_error_ = make_error(invalid_session);
    }
  }

  void abandon() {
    std::deque<pending_write> writes;
    std::deque<pending_read> reads;
    writes.swap(send_queue_);
    reads.swap(read_queue_);
  }

  void close(Error::Code code) {
    if (!engine_) return;
    std::shared_ptr<engine> e = std::move(engine_);
    e->terminate(code);
    const auto canceled = make_error(operation_canceled);
    fail_writes(canceled);
    fail_reads(canceled);
  }

 private:
  struct pending_write {
    boost::asio::const_buffer data;
    write_handler handler;
  };
  struct pending_read {
    boost::asio::mutable_buffer destination;
    read_handler handler;
  };

  std::size_t buffered() const { return receive_buffer_.size() - receive_head_; }

  void send_message() {
    if (codec_ || tls_failed_) {
      send_tls();
      return;
    }
    while (!send_queue_.empty()) {
      if (!may_send()) {
        BOSH_LOG(kTraceClass, kTrace1, "send_message send_queue_.size(): %1%", send_queue_.size());
        return;
      }
      // The writes that fit go in one request; the handlers run once it is
      // out, each in its turn. An empty write stays a request of its own.
      std::size_t count = 1;
      std::size_t bytes = send_queue_.front().data.size();
      while (bytes > 0 && count < send_queue_.size() && send_queue_[count].data.size() > 0 &&
             bytes + send_queue_[count].data.size() <= coalesce_limit)
        bytes += send_queue_[count++].data.size();
      if (count == 1) {
        engine_->send(send_queue_.front().data);
      } else {
        gathered_.clear();
        for (std::size_t i = 0; i < count; ++i)
          gathered_.append(static_cast<const char*>(send_queue_[i].data.data()), send_queue_[i].data.size());
        engine_->send(boost::asio::buffer(gathered_));
        gathered_.clear();
      }
      complete_writes(count);
    }
  }

  void complete_writes(std::size_t count) {
    std::deque<pending_write> done;
    for (; count > 0 && !send_queue_.empty(); --count) {
      done.push_back(std::move(send_queue_.front()));
      send_queue_.pop_front();
    }
    for (pending_write& w : done)
      if (w.handler) w.handler(make_error(none));
  }

  bool may_send() const { return !peer_blocked_ && engine_ && engine_->can_send(); }

  // Ciphertext still waiting goes first; then queued writes are encrypted
  // while TLS takes them. A write completes once TLS has taken all of it,
  // and TLS takes nothing while the peer blocks sending: its buffers would
  // otherwise report written what the peer has refused.
  //
  // The ciphertext of what TLS takes in one pass is gathered and leaves as
  // one request (up to coalesce_limit); the writes it carries complete once
  // TLS has taken them, as before. Ciphertext gathered when the engine could
  // no longer send (a flow request went out meanwhile) waits for the next
  // pass, and nothing overtakes it. A pass started from inside the gathering
  // leaves the queue to the running one.
  void send_tls() {
    if (gathering_) return;
    for (;;) {
      std::size_t completed = 0;
      with_codec([this, &completed] {
        if (!may_send()) return;
        struct gather_scope {
          bool& flag;
          ~gather_scope() { flag = false; }
        } scope{gathering_};
        gathering_ = true;
        codec_->flush_ssl();
        while (completed < send_queue_.size() && !tls_failed_ && gathered_.size() < coalesce_limit) {
          pending_write& w = send_queue_[completed];
          if (w.data.size() > 0) {
            const int n = codec_->write_plain(w.data);
            if (n < 0 || tls_failed_) return;
            w.data += static_cast<std::size_t>(n);
            if (w.data.size() > 0) {
              BOSH_LOG(kTraceClass, kTrace1, "Partial send buffer write to SSL");
              return;
            }
          }
          ++completed;
        }
      });
      // A failure has answered every write already.
      if (tls_failed_) {
        gathered_.clear();
        return;
      }
      if (!gathered_.empty() && may_send()) {
        engine_->send(boost::asio::buffer(gathered_));
        gathered_.clear();
      }
      complete_writes(completed);
      if (completed == 0 || send_queue_.empty() || !may_send()) break;
    }
    if (!send_queue_.empty())
      BOSH_LOG(kTraceClass, kTrace1, "send_message send_queue_.size(): %1%", send_queue_.size());
  }

  // Runs a codec operation; a fault inside it ends the session like a TLS
  // failure, and a failed codec is freed once no codec call is on the stack.
  template <class F>
  void with_codec(F f) {
    if (!codec_ || tls_failed_) return;
    ++codec_depth_;
    try {
      f();
    } catch (const std::exception& e) {
      BOSH_LOG(1, 0, "Internal error occured at %1%", e.what());
      handle_ssl_error();
    }
    --codec_depth_;
    if (tls_failed_ && codec_depth_ == 0) codec_.reset();
  }

  void handle_ssl_error() {
    if (tls_failed_) return;
    tls_failed_ = true;
    const auto e = make_error(ssl_error);
    last_error_ = e;
    fail_writes(e);
    fail_reads(e);
    if (engine_) {
      std::shared_ptr<engine> gone = std::move(engine_);
      gone->terminate(Error::SHUTDOWN);
    }
  }

  void handle_ssl_closed() {
    read_closed_ = true;
    if (buffered() == 0) fail_reads(make_protocol_error(Error::SHUTDOWN));
  }

  void process_receive_buffer() {
    BOSH_LOG(kTraceClass, kTrace1, ">> process_receive_buffer size: %1% queue: %2%", buffered(), read_queue_.size());
    while (buffered() > 0 && !read_queue_.empty()) {
      BOSH_LOG(kTraceClass, kTrace1, "process_receive_buffer size: %1% queue: %2%", buffered(), read_queue_.size());
      pending_read r = std::move(read_queue_.front());
      read_queue_.pop_front();
      const std::size_t k = std::min(r.destination.size(), buffered());
      if (k > 0) std::memcpy(r.destination.data(), receive_buffer_.data() + receive_head_, k);
      consume(k);
      if (r.handler) r.handler(k, boost::system::error_code());
    }
    BOSH_LOG(kTraceClass, kTrace1, "<< process_receive_buffer size: %1% queue: %2%", buffered(), read_queue_.size());
    if (read_closed_ && buffered() == 0) fail_reads(make_protocol_error(Error::SHUTDOWN));
    check_flow_control();
  }

  // Reads take bytes from the front without moving the rest; the consumed
  // front is dropped only once it outweighs what is left.
  void consume(std::size_t k) {
    receive_head_ += k;
    if (receive_head_ == receive_buffer_.size()) {
      receive_buffer_.clear();
      receive_head_ = 0;
    } else if (receive_head_ >= 65536 && receive_head_ * 2 >= receive_buffer_.size()) {
      receive_buffer_.erase(0, receive_head_);
      receive_head_ = 0;
    }
  }

  void handle_data(std::string_view data) {
    BOSH_LOG(kTraceClass, kTrace1, ">> handle_data buffer size: %1% data: %2%", buffered(), data.size());
    if (codec_ || tls_failed_) {
      with_codec([&] { codec_->put_ssl(data); });
      // A finished handshake may free writes that waited for it.
      if (!send_queue_.empty()) send_message();
    } else {
      handle_plain(data);
    }
    BOSH_LOG(kTraceClass, kTrace1, "<< handle_data buffer size: %1% data: %2%", buffered(), data.size());
  }

  void handle_plain(std::string_view data) {
    // While nothing older waits in the buffer, waiting reads take the bytes
    // straight from the tunnel: copied once, not through the buffer.
    std::size_t taken = 0;
    while (buffered() == 0 && taken < data.size() && !read_queue_.empty()) {
      pending_read r = std::move(read_queue_.front());
      read_queue_.pop_front();
      const std::size_t k = std::min(r.destination.size(), data.size() - taken);
      if (k > 0) std::memcpy(r.destination.data(), data.data() + taken, k);
      taken += k;
      if (r.handler) r.handler(k, boost::system::error_code());
    }
    receive_buffer_.append(data, taken, std::string::npos);
    BOSH_LOG(kTraceClass, kTrace1, "handle_plain buffer size: %1%", buffered());
    process_receive_buffer();
  }

  void check_flow_control() {
    const std::size_t n = buffered();
    if (receive_blocked_ && n <= allow_threshold) {
      receive_blocked_ = false;
      if (engine_) engine_->control_flow(false);
    }
    if (!receive_blocked_ && n >= block_threshold) {
      receive_blocked_ = true;
      if (engine_) engine_->control_flow(true);
    }
    if (n >= overflow_limit) {
      const auto overflow = make_error(receive_buffer_overflow);
      fail_writes(overflow);
      fail_reads(overflow);
      close(Error::BUFF_OVERFLOW);
    }
  }

  void handle_flow(bool blocked) {
    BOSH_LOG(kTraceClass, kTrace1, "handle_flow peer blocks sending: %1%", blocked);
    peer_blocked_ = blocked;
    if (!blocked) send_message();
  }

  void handle_error(const boost::system::error_code& e) {
    last_error_ = e;
    engine_.reset();
    fail_writes(e);
    if (buffered() == 0 && !read_queue_.empty()) {
      fail_reads(e);
      last_error_ = make_error(invalid_session);
    }
  }

  // Each entry leaves its queue before its handler runs, so a handler that
  // starts a new operation finds the queue consistent.
  void fail_writes(const boost::system::error_code& e) {
    while (!send_queue_.empty()) {
      pending_write w = std::move(send_queue_.front());
      send_queue_.pop_front();
      if (w.handler) w.handler(e);
    }
  }
  void fail_reads(const boost::system::error_code& e) {
    while (!read_queue_.empty()) {
      pending_read r = std::move(read_queue_.front());
      read_queue_.pop_front();
      if (r.handler) r.handler(0, e);
    }
  }

  std::unique_ptr<ssl::codec> codec_;
  int codec_depth_ = 0;
  // The payload of the next request while writes are put together for it.
  std::string gathered_;
  bool gathering_ = false;
  bool tls_failed_ = false;
  bool read_closed_ = false;
  bool peer_blocked_ = false;
  bool receive_blocked_ = false;
  std::string receive_buffer_;
  std::size_t receive_head_ = 0;
  std::shared_ptr<engine> engine_;
  std::shared_ptr<engine::strand_type> strand_;
  boost::system::error_code last_error_ = make_error(invalid_session);
  std::deque<pending_write> send_queue_;
  std::deque<pending_read> read_queue_;
  std::shared_ptr<work_keeper> keeper_;
  // For the hand-over of each write and read onto the strand.
  handler_memory write_memory_;
  handler_memory read_memory_;
};

session::session(std::shared_ptr<engine> e, const ssl::context* tls, int handshake,
                 const std::string& verify_host) {
  if (!e) throw std::invalid_argument("bosh::session needs an engine");
  auto made = std::make_shared<body>(std::move(e));
  made->attach();
  if (tls != nullptr) made->start_tls(*tls, handshake, verify_host);
  body_ = std::move(made);
}

void session::async_write(boost::asio::const_buffer data, write_handler handler) {
  boost::asio::post(body_->strand(),
                    with_memory(body_->write_memory(), [b = body_, data, h = std::move(handler)]() mutable {
                      b->do_async_write(data, std::move(h));
                    }));
}

void session::async_read_some(boost::asio::mutable_buffer destination, read_handler handler) {
  boost::asio::post(body_->strand(), with_memory(body_->read_memory(),
                                                 [b = body_, destination, h = std::move(handler)]() mutable {
                                                   b->do_async_read_some(destination, std::move(h));
                                                 }));
}

void session::close(Error::Code code) {
  boost::asio::post(body_->strand(), [b = body_, code] { b->close(code); });
}

}  // namespace bosh
