#include "net/HttpConnection.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <iterator>
#include <mutex>

#include "bosh/common/handler_memory.h"
#include "bosh/common/sole_owner.h"
#include "net/DetachedResolve.h"
#include "net/HttpBase64.h"
#include "net/HttpErrorCategory.h"
#include "net/HttpLog.h"
#include "net/ProxyAuthContext.h"
#include "net/ProxyConnectContext.h"
#include "net/detail/ProxyTls.h"
#include "platform/Text.h"
#include "utilities/ConstBufferRange.h"

namespace http_client {

namespace {
std::mutex g_hookMutex;
connection::resolve_hook g_resolveHook;

connection::resolve_hook ResolveHook() {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  return g_resolveHook;
}
}  // namespace

void connection::SetResolveHookForTest(resolve_hook hook) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_resolveHook = std::move(hook);
}

connection::connection(boost::asio::io_context& io, const std::string& host, const std::string& port)
    : i_connection(io, host, port), socket_(io), read_buffer_(kReadBufferSize) {}

connection::connection(std::shared_ptr<strand_type> strand, const std::string& host, const std::string& port)
    : i_connection(std::move(strand), host, port),
      socket_(strand_->context()),
      read_buffer_(kReadBufferSize) {}

connection::~connection() = default;

void connection::set_proxy(const http_proxy_options& options) {
  proxy_ = options;
  proxy_enabled_ = !options.host.empty();
  host_port_ = proxy_connect::UriHost(host_) + ":" + port_;
  if (proxy_enabled_ && socket_.is_open()) {
    close_socket();
    // The requests in flight went to the old peer and will not be answered.
    send_error(boost::asio::error::connection_aborted);
  }
}

void connection::send_request(std::shared_ptr<http::request> request, response_handler handler,
                              int timeout_ms) {
  if (proxy_enabled_ && (!proxy_connect::IsValidHost(proxy_connect::UriHost(host_)) || !proxy_connect::IsValidPort(port_))) {
    // The host and port are written into the request target and Host header.
    HttpLog::Line(LogClass::Failure, " HTTP Connection refused target %1% ", host_port_);
    boost::asio::post(
        *strand_, [handler = std::move(handler)] { handler(boost::asio::error::invalid_argument, nullptr); });
    return;
  }
  pending_entry entry;
  entry.handler = std::move(handler);
  if (proxy_enabled_) entry.request = request;
  if (timeout_ms >= 1) {
    entry.timer = std::make_shared<boost::asio::steady_timer>(strand_->context());
    entry.timer->expires_after(std::chrono::milliseconds(timeout_ms));
    auto self = shared_from_this();
    std::weak_ptr<boost::asio::steady_timer> timer = entry.timer;
    entry.timer->async_wait(boost::asio::bind_executor(
        *strand_,
        [self, timer](const boost::system::error_code& ec) { self->response_time_out(ec, timer.lock()); }));
  }
  pending_.push_back(std::move(entry));
  // The socket is already open while its connect is in flight.
  if (socket_.is_open() && !connecting_) {
    send_request_int(std::move(request));
    return;
  }
  waiting_.push_back(std::move(request));
  connect();
}

void connection::connect() {
  if (connecting_) return;
  connecting_ = true;
  const std::string& host = proxy_enabled_ ? proxy_.host : host_;
  const std::string& port = proxy_enabled_ ? proxy_.port : port_;
  const std::size_t generation = generation_;
  auto self = shared_from_this();
  if (resolve_hook hook = ResolveHook()) {
    std::vector<tcp::endpoint> endpoints;
    for (const auto& a : hook(host, port))
      endpoints.emplace_back(boost::asio::ip::make_address_v4(a.first), a.second);
    boost::asio::post(*strand_, [self, endpoints, generation] {
      self->handle_resolve(boost::system::error_code(), endpoints, generation);
    });
    return;
  }
  // On a thread of its own, not on the context's one resolver thread, where
  // a name the resolver held kept every later look-up of the context
  // waiting, and the context's end joined it.
  net::DetachedResolve<tcp>(
      strand_->context(), tcp::v4(), host, port, tcp::resolver::address_configured,
      [self, generation](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
        std::vector<tcp::endpoint> endpoints;
        for (const auto& r : results) endpoints.push_back(r.endpoint());
        boost::asio::post(*self->strand_, [self, ec, endpoints = std::move(endpoints), generation]() mutable {
          self->handle_resolve(ec, std::move(endpoints), generation);
        });
      });
}

void connection::handle_resolve(const boost::system::error_code& error, std::vector<tcp::endpoint> endpoints,
                                std::size_t generation) {
  if (generation != generation_) return;
  if (!error && endpoints.empty()) {
    connecting_ = false;
    send_error(boost::asio::error::host_not_found);
    return;
  }
  if (error) {
    connecting_ = false;
    send_error(error);
    return;
  }
  handle_connect(std::move(endpoints), 0, boost::asio::error::not_connected, generation);
}

void connection::handle_connect(std::vector<tcp::endpoint> endpoints, std::size_t next,
                                const boost::system::error_code& error, std::size_t generation) {
  if (generation != generation_) return;
  if (next > 0 && !error) {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    if (ec)
      HttpLog::Line(LogClass::Failure, " HTTP Connection set_option %1% : %2% ", ec.value(), ec.message());
    if (proxy_enabled_ && proxy_.tls) {
      start_proxy_tls(generation);
      return;
    }
    connected();
    return;
  }
  if (next >= endpoints.size()) {
    connecting_ = false;
    close_socket();
    send_error(error);
    return;
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
  tcp::endpoint target = endpoints[next];
  auto self = shared_from_this();
  socket_.async_connect(
      target, boost::asio::bind_executor(*strand_, [self, endpoints = std::move(endpoints), next,
                                                    generation](const boost::system::error_code& ec) mutable {
        self->handle_connect(std::move(endpoints), next + 1, ec, generation);
      }));
}

void connection::start_proxy_tls(std::size_t generation) {
  // The requests carry the proxy's login: only to the proxy the setting names.
  tls_ = transport::detail::MakeProxyTls(socket_, proxy_.host);
  if (!tls_) {
    HttpLog::Line(LogClass::Error, " HTTP Connection cannot check the proxy's certificate against %1% ",
                  proxy_.host);
    close_socket();
    send_error(boost::asio::error::invalid_argument);
    return;
  }
  auto self = shared_from_this();
  tls_->async_handshake(boost::asio::ssl::stream_base::client,
                        boost::asio::bind_executor(
                            *strand_, [self, tls = tls_, generation](const boost::system::error_code& ec) {
                              self->handle_proxy_handshake(ec, generation);
                            }));
}

void connection::handle_proxy_handshake(const boost::system::error_code& error, std::size_t generation) {
  if (generation != generation_) return;
  if (error) {
    const std::string proxy = "https://" + proxy_connect::UriHost(proxy_.host) + ":" + proxy_.port;
    HttpLog::Line(LogClass::Error, " HTTP Connection %1%; the proxy connection ends ",
                  transport::detail::ProxyTlsFailure(proxy, proxy_.host, tls_.get(), error));
    close_socket();
    send_error(error);
    return;
  }
  connected();
}

void connection::connected() {
  connecting_ = false;
  HttpLog::Line(LogClass::Progress, " HTTP Connection connected ");
  start_read();
  while (!waiting_.empty()) {
    auto request = std::move(waiting_.front());
    waiting_.pop_front();
    send_request_int(std::move(request));
  }
}

void connection::prepare_for_proxy(http::request& request) {
  http::add_header(request.headers, "Host", host_port_);
  const std::string prefix = "http://" + host_port_;
  if (request.uri.find(prefix) == std::string::npos) request.uri = prefix + request.uri;
  http::add_header(request.headers, "Connection", "Keep-Alive");
  http::add_header(request.headers, "Keep-Alive", std::to_string(300));
  std::string token;
  if (!proxy_.user.empty() || !proxy_.password.empty())
    http::add_header(request.headers, "Proxy-Authorization",
                     "Basic " + Base64Encode(proxy_.user + ":" + proxy_.password));
  else if (proxy_negotiate_ && proxy_connect::KerberosProxyToken(proxy_.host, token))
    http::add_header(request.headers, "Proxy-Authorization", "Negotiate " + token);
}

// A proxy that asks for Negotiate of a client with no login configured gets
// the request again with the user's Kerberos ticket, and every later one
// carries its own token. Only the one request in flight is sent again, so
// that responses stay in the order of the requests; once only, so that a
// proxy refusing the ticket gets its 407 delivered.
bool connection::resend_with_kerberos(const http::response& response, bool keeps_open) {
  if (!proxy_enabled_ || proxy_negotiate_ || !proxy_.user.empty() || !proxy_.password.empty()) return false;
  if (pending_.size() != 1 || !pending_.front().request || writing_ || !outgoing_.empty()) return false;
  auto offers = response.headers.find("Proxy-Authenticate");
  if (offers == response.headers.end()) return false;
  const bool negotiate = std::any_of(offers->second.begin(), offers->second.end(), [](const std::string& v) {
    return plat::text::AsciiLower(v.substr(0, 9)) == "negotiate";
  });
  std::string token;
  if (!negotiate || !proxy_connect::KerberosProxyToken(proxy_.host, token)) return false;
  proxy_negotiate_ = true;
  HttpLog::Line(LogClass::Progress, " HTTP Connection proxy asks for Negotiate: requests carry the Kerberos ticket ");
  std::shared_ptr<http::request> request = pending_.front().request;
  for (const char* name : {"Host", "Connection", "Keep-Alive", "Proxy-Authorization"}) request->headers.erase(name);
  if (keeps_open) {
    send_request_int(std::move(request));
  } else {
    close_socket();
    waiting_.push_back(std::move(request));
    connect();
  }
  return true;
}

void connection::send_request_int(std::shared_ptr<http::request> request) {
  if (proxy_enabled_) prepare_for_proxy(*request);
  outgoing_.push_back(std::move(request));
  write_next();
}

void connection::write_next() {
  // One write at a time, so pipelined requests never interleave on the wire.
  while (!writing_ && !outgoing_.empty() && socket_.is_open()) {
    // The request and its pieces stay here until its write is over: one
    // write at a time, and a closed socket's write touches them no more.
    writing_request_ = std::move(outgoing_.front());
    outgoing_.pop_front();
    // Requests on one connection mostly differ in their bodies alone: the
    // head's lines are formed again only when the method, target or headers
    // change. The head goes out in one piece, since the kernel copies each
    // gathered piece on its own.
    http::request& request = *writing_request_;
    if (!head_known_ || request.method != head_method_ || request.uri != head_uri_ ||
        request.headers != head_headers_) {
      head_method_ = request.method;
      head_uri_ = request.uri;
      head_headers_ = request.headers;
      head_lines_.clear();
      request.head_lines(head_lines_);
      head_known_ = true;
    }
    head_text_.assign(head_lines_);
    request.head_end(head_text_);
    write_buffers_.clear();
    write_buffers_.emplace_back(head_text_.data(), head_text_.size());
    if (!request.body.empty()) write_buffers_.emplace_back(request.body.data(), request.body.size());
    write_from_ = 0;
    if (!write_at_once()) {
      writing_ = true;
      write_some();
      return;
    }
    writing_request_.reset();
  }
}

// A request the socket takes whole in one non-blocking send needs no
// operation and no hand-over for its completion. The rest of one it takes
// in part, and one it refuses (full, or failed), go the asynchronous way,
// which waits for room or reports the failure through the handlers.
bool connection::write_at_once() {
  // A TLS session's record may be half on the wire when the socket is full:
  // its writes go the asynchronous way only.
  if (tls_) return false;
  boost::system::error_code error;
  if (!socket_.non_blocking()) socket_.non_blocking(true, error);
  if (error) return false;
  std::size_t written = socket_.write_some(
      ConstBufferRange{write_buffers_.data(), write_buffers_.data() + write_buffers_.size()}, error);
  if (error) return false;
  while (write_from_ < write_buffers_.size() && written >= write_buffers_[write_from_].size())
    written -= write_buffers_[write_from_++].size();
  if (write_from_ == write_buffers_.size()) return true;
  write_buffers_[write_from_] += written;
  return false;
}

// A request goes out piece by piece, each step checking that its socket is
// still the one it began on: a composed write would carry on into the next
// socket opened on the same object, and the peer there would receive the
// tail of a request as the head of a new one.
void connection::write_some() {
  const std::size_t generation = generation_;
  // The unwritten rest of the request's pieces.
  const ConstBufferRange rest{write_buffers_.data() + write_from_, write_buffers_.data() + write_buffers_.size()};
  auto done = boost::asio::bind_executor(
      *strand_,
      bosh::with_memory(write_memory_, [self = shared_from_this(), tls = tls_, generation](
                                           const boost::system::error_code& ec, std::size_t written) {
        if (generation != self->generation_) return;
        auto& pieces = self->write_buffers_;
        std::size_t& from = self->write_from_;
        while (from < pieces.size() && written >= pieces[from].size()) written -= pieces[from++].size();
        if (!ec && from < pieces.size()) {
          pieces[from] += written;
          self->write_some();
          return;
        }
        self->handle_write(ec, generation);
      }));
  if (tls_) {
    tls_->async_write_some(rest, std::move(done));
  } else {
    socket_.async_write_some(rest, std::move(done));
  }
}

void connection::handle_write(const boost::system::error_code& error, std::size_t generation) {
  if (generation != generation_) return;
  writing_ = false;
  writing_request_.reset();
  if (error) {
    HttpLog::Line(LogClass::Failure, " HTTP Connection Error Write %1% : %2% ", error.value(),
                  error.message());
    close_socket();
    send_error(error);
    return;
  }
  write_next();
}

void connection::start_read() {
  // Over TLS a wait on the socket says nothing of what the session holds.
  if (drained_ && !tls_) {
    wait_then_read();
    return;
  }
  auto self = shared_from_this();
  const std::size_t generation = generation_;
  auto read = boost::asio::bind_executor(
      *strand_, bosh::with_memory(read_memory_, [self, tls = tls_, generation](
                                                    const boost::system::error_code& ec, std::size_t bytes) {
        self->handle_read(ec, bytes, generation);
      }));
  if (tls_) {
    tls_->async_read_some(boost::asio::buffer(read_buffer_), std::move(read));
  } else {
    socket_.async_read_some(boost::asio::buffer(read_buffer_), std::move(read));
  }
}

void connection::wait_then_read() {
  auto self = shared_from_this();
  const std::size_t generation = generation_;
  socket_.async_wait(
      tcp::socket::wait_read,
      boost::asio::bind_executor(
          *strand_, bosh::with_memory(read_memory_, [self, generation](const boost::system::error_code& ec) {
            if (ec || generation != self->generation_) {
              self->handle_read(ec, 0, generation);
              return;
            }
            boost::system::error_code error;
            if (!self->socket_.non_blocking()) self->socket_.non_blocking(true, error);
            const std::size_t bytes =
                error ? 0 : self->socket_.read_some(boost::asio::buffer(self->read_buffer_), error);
            if (error == boost::asio::error::would_block) {
              self->wait_then_read();
              return;
            }
            self->handle_read(error, bytes, generation);
          })));
}

void connection::handle_read(const boost::system::error_code& error, std::size_t bytes,
                             std::size_t generation) {
  if (generation != generation_) return;
  if (error) {
    HttpLog::Line(LogClass::Failure, " HTTP Connection Error READ  %1% : %2% ", error.value(),
                  error.message());
    close_socket();
    send_error(error);
    return;
  }
  drained_ = bytes < read_buffer_.size();
  // Only a request whose write had begun when these bytes came can be
  // answered by them: one a handler below sends is not, whatever a server
  // that answered a request twice has put behind its first answer.
  std::size_t answerable = pending_.size() - std::min(pending_.size(), waiting_.size() + outgoing_.size());
  const char* p = read_buffer_.data();
  const char* end = p + bytes;
  while (p != end) {
    if (!current_response_) current_response_ = next_response();
    std::size_t consumed = 0;
    boost::tribool done = parser_.parse(*current_response_, p, end, consumed);
    p += consumed;
    if (boost::indeterminate(done)) break;
    std::shared_ptr<http::response> response = std::move(current_response_);
    last_response_ = response;
    parser_.reset();
    if (!done) {
      // The stream is out of step; nothing after this can be matched.
      HttpLog::Line(LogClass::Failure, " HTTP Connection malformed response ");
      close_socket();
      send_error(boost::system::error_code(FAILED_TO_PARSE, protocol_error_category()));
      return;
    }
    // An interim answer goes before the final one, asked for or not (a
    // front server's "100 Continue" to a POST): it answers nothing.
    if (response->status >= 100 && response->status < 200 && response->status != 101) {
      HttpLog::Line(LogClass::Progress, " HTTP Connection interim response %1% skipped ", response->status);
      continue;
    }
    if (answerable == 0) {
      HttpLog::Line(LogClass::Failure, " HTTP Connection response %1% to no request dropped ", response->status);
      if (!keeps_open(*response)) {
        // Nothing written after it can be answered on this socket any more.
        close_socket();
        send_error(boost::asio::error::connection_reset);
        return;
      }
      continue;
    }
    --answerable;
    if (response->status == 407 && resend_with_kerberos(*response, keeps_open(*response))) {
      if (!socket_.is_open() || connecting_) return;
      continue;
    }
    const boost::system::error_code code =
        response->status == 407 ? boost::system::error_code(PROXY_AUTH_REQUIRED, library_error_category())
                                : boost::system::error_code();
    if (!keeps_open(*response)) {
      HttpLog::Line(LogClass::Failure, " Forced HTTP Connection closing  ");
      // Closed before the handler runs, so that what it sends next goes out
      // on a new socket rather than on this one the peer is closing.
      close_socket();
      std::deque<pending_entry> unanswered;
      if (!pending_.empty()) {
        unanswered.assign(std::make_move_iterator(pending_.begin() + 1), std::make_move_iterator(pending_.end()));
        pending_.erase(pending_.begin() + 1, pending_.end());
      }
      deliver_front(code, response);
      // Requests already written on this socket can no longer be answered.
      fail_entries(unanswered, boost::asio::error::connection_reset);
      return;
    }
    deliver_front(code, response);
    if (generation != generation_) return;  // a handler closed the socket
  }
  if (socket_.is_open()) start_read();
}

// An HTTP/1.0 peer (tinyproxy answers so) closes after every response
// unless it says it keeps the connection.
bool connection::keeps_open(const http::response& response) {
  const std::string connection_value =
      plat::text::AsciiLower(http::find_header_value("Connection", response.headers));
  const bool old_peer = response.http_version_major == 1 && response.http_version_minor == 0;
  return connection_value.find("close") == std::string::npos &&
         (!old_peer || connection_value.find("keep-alive") != std::string::npos);
}

// The response handed out last is filled again once its taker let it go,
// its storage kept; made afresh otherwise.
std::shared_ptr<http::response> connection::next_response() {
  if (bosh::sole_owner(last_response_)) {
    std::shared_ptr<http::response> reused = std::move(last_response_);
    parser_.recycle(*reused);
    return reused;
  }
  return std::make_shared<http::response>();
}

void connection::response_time_out(const boost::system::error_code& error,
                                   const std::shared_ptr<boost::asio::steady_timer>& timer) {
  if (error == boost::asio::error::operation_aborted) return;
  // A timer that expired while its request's outcome was being delivered
  // can no longer be cancelled: its request is answered and fails nothing.
  if (!timer || std::none_of(pending_.begin(), pending_.end(),
                             [&timer](const pending_entry& entry) { return entry.timer == timer; }))
    return;
  close_socket();
  send_error(boost::system::error_code(SESSION_TIMED_OUT, library_error_category()));
}

void connection::deliver_front(const boost::system::error_code& error,
                               const std::shared_ptr<http::response>& response) {
  if (pending_.empty()) return;
  pending_entry entry = std::move(pending_.front());
  pending_.pop_front();
  if (entry.timer) entry.timer->cancel();
  entry.request.reset();  // its sender may fill it again once it holds it alone
  entry.handler(error, response);
}

void connection::send_error(const boost::system::error_code& error) {
  // Taken out first: a handler may send a new request, which must not fail with these.
  std::deque<pending_entry> failed;
  failed.swap(pending_);
  waiting_.clear();
  fail_entries(failed, error);
}

void connection::fail_entries(std::deque<pending_entry>& entries, const boost::system::error_code& error) {
  for (pending_entry& entry : entries) {
    if (entry.timer) entry.timer->cancel();
    entry.request.reset();
    entry.handler(error, nullptr);
  }
}

void connection::close_socket() {
  ++generation_;
  drained_ = true;
  connecting_ = false;
  writing_ = false;
  outgoing_.clear();
  writing_request_.reset();
  current_response_ = std::make_shared<http::response>();
  parser_.reset();
  tls_.reset();
  boost::system::error_code ec;
  if (socket_.is_open()) {
    socket_.close(ec);
    if (ec) HttpLog::Line(LogClass::Failure, " HTTP Connection close %1% : %2% ", ec.value(), ec.message());
  }
}

}  // namespace http_client
