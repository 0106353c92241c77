#include "bosh/server/listener.h"

#include <openssl/rand.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "bosh/common/log_text.h"
#include "bosh/common/logger.h"
#include "bosh/common/parse_message.h"
#include "bosh/common/payload_wire.h"
#include "bosh/protocol/bosh.pb.h"
#include "bosh/server/http_server.h"
#include "bosh/server/tunnel.h"

namespace bosh::server {

namespace {

constexpr std::size_t kSidBytes = 8;

void send_error(const http::reply_handler& reply, Error::Code code) {
  if (reply) reply(tunnel::terminate_reply(code));
}

bool openssl_random(unsigned char* out, std::size_t size) { return RAND_bytes(out, static_cast<int>(size)) == 1; }

}  // namespace

// Connections and tunnels reach the body through weak references only, so
// the body goes with the last handle whatever still runs.
class listener::body : public std::enable_shared_from_this<body> {
 public:
  body(boost::asio::io_context& io, accept_handler handler, std::shared_ptr<const ssl::context> tls, options opts)
      : io_(io), strand_(io), ssl_context_(std::move(tls)), accept_handler_(std::move(handler)), options_(std::move(opts)) {
    if (!options_.random) options_.random = openssl_random;
  }

  void open(const std::string& address, const std::string& port) {
    std::weak_ptr<body> weak = weak_from_this();
    server_ = std::make_shared<http::server>(io_, address, port,
                                             [weak](http::request& request, http::reply_handler& reply) {
                                               if (auto b = weak.lock()) {
                                                 b->handle_request(request, reply);
                                               } else {
                                                 send_error(reply, Error::EXPIRED);
                                               }
                                             });
    server_->start();
  }

  void close() {
    if (server_) server_->close();
  }

  boost::asio::ip::tcp::endpoint local_endpoint() const { return server_->local_endpoint(); }

 private:
  // Bodies that do not parse, and requests that name no sub-message their
  // type allows, get 400 rather than an answer that never comes.
  void handle_request(http::request& http_request, http::reply_handler& reply) {
    // A payload request as the client lays it out is read where it lies and
    // goes on with its body.
    payload_wire::request_view view;
    if (payload_wire::read_request(http_request.body, view)) {
      BOSH_LOG(2, 5, "%1%", log_text(payload_wire::request_message(view)));
      std::shared_ptr<tunnel> t = find_tunnel(view.sid);
      if (!t) {
        send_error(reply, Error::EXPIRED);
        return;
      }
      tunnel::payload_request request;
      request.rid = view.rid;
      request.ctrl = view.ctrl;
      request.has_payload = view.has_payload;
      request.payload_at =
          view.has_payload ? static_cast<std::size_t>(view.payload.data() - http_request.body.data()) : 0;
      request.payload_size = view.payload.size();
      request.body = std::move(http_request.body);
      t->handle_payload(std::move(request), std::move(reply));
      return;
    }
    Request request;
    if (!parse_message(request, http_request.body)) {
      BOSH_LOG(1, 1, "Could not parse request %1%", log_size(http_request.body.size()));
      reply(http::reply::stock_reply(400));
      return;
    }
    BOSH_LOG(2, 5, "%1%", log_text(request));
    auto self = shared_from_this();
    if (request.type() == Request::INIT && request.has_init_request()) {
      boost::asio::dispatch(strand_,
                            [self, r = request.init_request(), reply] { self->process_init_request(r, reply); });
    } else if (request.type() != Request::TERMINATE && request.has_payload_request()) {
      PayloadRequest& message = *request.mutable_payload_request();
      std::shared_ptr<tunnel> t = find_tunnel(message.sid());
      if (!t) {
        send_error(reply, Error::EXPIRED);
        return;
      }
      tunnel::payload_request taken;
      taken.rid = message.rid();
      taken.ctrl = message.has_ctrl() ? message.ctrl().action() : 0;
      taken.has_payload = message.has_payload();
      taken.body = std::move(*message.mutable_payload());
      taken.payload_size = taken.body.size();
      t->handle_payload(std::move(taken), std::move(reply));
    } else if (request.has_terminate_request()) {
      std::shared_ptr<tunnel> t = find_tunnel(request.terminate_request().sid());
      if (!t) {
        send_error(reply, Error::EXPIRED);
        return;
      }
      t->handle_terminate(std::move(*request.mutable_terminate_request()), std::move(reply));
    } else {
      reply(http::reply::stock_reply(400));
    }
  }

  // The tunnel a request's SID names, looked up from the connection's
  // strand under the table's lock: the request then goes through one
  // hand-over (onto the tunnel's strand), not two. Requests and reply
  // handlers are moved along rather than copied: the one carries the
  // payload, the other's copies would each allocate.
  std::shared_ptr<tunnel> find_tunnel(std::string_view sid) {
    std::lock_guard<std::mutex> lock(tunnels_mutex_);
    auto it = tunnels_.find(sid);
    return it == tunnels_.end() ? nullptr : it->second;
  }

  void process_init_request(const InitRequest& request, const http::reply_handler& reply) {
    if (tunnels_.size() >= options_.max_tunnels) {
      send_error(reply, Error::DENIED);
      return;
    }
    std::string sid;
    if (!generate_sid(sid)) {
      BOSH_LOG(1, 2, "%1%", "No random bytes for a session identifier");
      send_error(reply, Error::DENIED);
      return;
    }
    std::weak_ptr<body> weak = weak_from_this();
    auto t = std::make_shared<tunnel>(
        io_,
        [weak](const std::string& closed) {
          if (auto b = weak.lock()) boost::asio::dispatch(b->strand_, [b, closed] { b->erase_tunnel(closed); });
        },
        sid, ssl_context_);
    {
      std::lock_guard<std::mutex> lock(tunnels_mutex_);
      tunnels_[sid] = t;
    }
    t->set_accept_handler(accept_handler_);
    t->handle_init(request, reply);
  }

  void erase_tunnel(const std::string& sid) {
    std::shared_ptr<tunnel> gone;
    std::lock_guard<std::mutex> lock(tunnels_mutex_);
    auto it = tunnels_.find(sid);
    if (it == tunnels_.end()) return;
    // Destroyed once the lock is released.
    gone = std::move(it->second);
    tunnels_.erase(it);
  }

  // The SID is the tunnel's only secret: random bytes, checked, unique among
  // the open tunnels.
  bool generate_sid(std::string& sid) {
    unsigned char bytes[kSidBytes];
    do {
      if (!options_.random(bytes, sizeof bytes)) return false;
      sid.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
    } while (tunnels_.count(sid) != 0);
    return true;
  }

  boost::asio::io_context& io_;
  boost::asio::io_context::strand strand_;
  std::shared_ptr<const ssl::context> ssl_context_;
  accept_handler accept_handler_;
  options options_;
  // Changed only on strand_, always under tunnels_mutex_; looked up from
  // the connections' strands under it.
  std::mutex tunnels_mutex_;
  std::map<std::string, std::shared_ptr<tunnel>, std::less<>> tunnels_;
  std::shared_ptr<http::server> server_;
};

listener::listener(boost::asio::io_context& io, const std::string& address, const std::string& port,
                   accept_handler handler, std::shared_ptr<const ssl::context> tls, options opts)
    : body_(std::make_shared<body>(io, std::move(handler), std::move(tls), std::move(opts))) {
  body_->open(address, port);
}

listener::~listener() { body_->close(); }

boost::asio::ip::tcp::endpoint listener::local_endpoint() const { return body_->local_endpoint(); }

}  // namespace bosh::server
