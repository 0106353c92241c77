#include "bosh/server/tunnel.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "bosh/common/error.h"
#include "bosh/common/log_text.h"
#include "bosh/common/logger.h"
#include "bosh/common/payload_wire.h"
#include "bosh/common/session.h"
#include "bosh/common/sole_owner.h"

namespace bosh::server {

namespace {

// RFC 7230 token bytes.
bool is_token_byte(char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

std::size_t token_end(const std::string& text, std::size_t from) {
  while (from < text.size() && is_token_byte(text[from])) ++from;
  return from;
}

// The INIT's content type goes into the head of every reply of the tunnel:
// type/subtype tokens, then at most parameters of printable text, so no
// byte of it can end a header line.
bool is_content_type(const std::string& text) {
  constexpr std::size_t kLongest = 256;
  if (text.size() > kLongest) return false;
  const std::size_t slash = token_end(text, 0);
  if (slash == 0 || slash >= text.size() || text[slash] != '/') return false;
  const std::size_t end = token_end(text, slash + 1);
  if (end == slash + 1) return false;
  std::size_t at = end;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  if (at < text.size() && text[at] != ';') return false;
  for (; at < text.size(); ++at) {
    if (text[at] != '\t' && (text[at] < 0x20 || text[at] >= 0x7f)) return false;
  }
  return true;
}

}  // namespace

tunnel::tunnel(boost::asio::io_context& io, unregister_function unregister, std::string sid,
               std::shared_ptr<const ssl::context> tls)
    : io_(io),
      strand_(std::make_shared<strand_type>(io)),
      unregister_(std::move(unregister)),
      sid_(std::move(sid)),
      ssl_context_(std::move(tls)),
      wait_timer_(io),
      inactivity_timer_(io) {
  BOSH_LOG(4, 7, "constructing new tunnel");
}

tunnel::~tunnel() { BOSH_LOG(4, 7, "destroying tunnel"); }

std::shared_ptr<http::reply> tunnel::terminate_reply(Error::Code code) {
  Response response;
  response.set_type(Response::TERMINATE);
  response.mutable_terminate_response()->set_code(code);
  BOSH_LOG(2, 4, "%1%", log_text(response));
  auto reply = std::make_shared<http::reply>();
  reply->status = 200;
  response.SerializeToString(&reply->content);
  return reply;
}

void tunnel::set_accept_handler(accept_handler h) { accept_handler_ = std::move(h); }

void tunnel::handle_init(const InitRequest& request, http::reply_handler reply) {
  boost::asio::dispatch(*strand_, [self = shared_from_this(), request, reply = std::move(reply)] {
    self->process_init(request, reply);
  });
}

// The request is moved along rather than copied: it carries the payload.
void tunnel::handle_payload(payload_request request, http::reply_handler reply) {
  boost::asio::dispatch(*strand_,
                        [self = shared_from_this(), request = std::move(request), reply = std::move(reply)]() mutable {
                          self->process_payload(request, std::move(reply));
                        });
}

void tunnel::handle_terminate(TerminateRequest request, http::reply_handler reply) {
  boost::asio::dispatch(*strand_,
                        [self = shared_from_this(), request = std::move(request), reply = std::move(reply)]() mutable {
                          self->process_terminate(request, std::move(reply));
                        });
}

// Out-of-range wait, hold and inactivity are clamped: a negative hold would
// never stop draining and a wait of zero would answer every request at once.
void tunnel::process_init(const InitRequest& request, const http::reply_handler& reply) {
  const bool rid_ok = request.rid() >= 0 && request.rid() <= max_rid;
  last_rid_ = rid_ok ? request.rid() : 0;
  const int major = request.ver().major();
  const int minor = request.ver().minor();
  if (major > 1 || (major == 1 && minor > 0)) {
    version_major_ = 1;
    version_minor_ = 0;
  } else {
    version_major_ = major;
    version_minor_ = minor;
  }
  wait_ = std::clamp(request.wait(), 1, max_wait);
  inactivity_ = std::clamp(request.wait() / 2, 1, max_inactivity);
  hold_ = std::clamp(request.hold(), 0, max_hold);
  requests_ = std::max(2 * hold_, hold_ + 1);
  const bool content_ok = !request.has_content() || is_content_type(request.content());
  if (content_ok && request.has_content()) content_ = request.content();
  hold_request(reply, true);
  if (!rid_ok || !content_ok) {
    BOSH_LOG(1, 2, "INIT refused: %1%", !rid_ok ? "RID out of range" : "content type not of the form type/subtype");
    close(Error::BAD_PACKET, true);
    return;
  }
  if (request.ssl() && ssl_context_ == nullptr) {
    close(Error::SSL_NOT_SUPPORTED, true);
    return;
  }
  ssl_on_ = request.ssl();
  accept_session();
}

void tunnel::accept_session() {
  Response response;
  response.set_type(Response::INIT);
  InitResponse* init = response.mutable_init_response();
  init->set_sid(sid_);
  init->mutable_ver()->set_major(version_major_);
  init->mutable_ver()->set_minor(version_minor_);
  init->set_wait(wait_);
  init->set_hold(hold_);
  init->set_polling(0);
  init->set_inactivity(inactivity_);
  init->set_requests(requests_);
  init->set_maxpause(max_inactivity);
  send_reply(make_reply(response), false);

  session s;
  try {
    s = session(shared_from_this(), ssl_on_ ? ssl_context_.get() : nullptr, 1);
  } catch (const std::exception& e) {
    BOSH_LOG(1, 2, "Could not create the session: %1%", e.what());
    close(Error::SHUTDOWN, false);
    return;
  }
  if (accept_handler_) {
    accept_handler handler = accept_handler_;
    handler(s);
  }
}

// The reply handler is moved on to where it is held: its copies allocate.
void tunnel::process_payload(const payload_request& request, http::reply_handler reply) {
  // Deferred handlers live in the tunnel itself, so they need not hold it.
  if (answer_closed(request.rid, reply)) return;
  if (defer_early(request.rid, reply, [&] {
        return [this, request](http::reply_handler r) { process_payload(request, std::move(r)); };
      }))
    return;
  BOSH_LOG(2, 5, "%1%",
           log_text(payload_wire::request_message(
                        {request.rid, sid_, request.has_payload, request.payload(), request.ctrl})
                        .payload_request()));
  if (!check_sequence(request.rid, reply)) return;
  if (flow_handler_ && request.ctrl != 0) {
    flow_handler_(request.ctrl == FlowControl::BLOCK_SENDING);
  }
  hold_request(std::move(reply), false);
  if (writable_handler_) {
    writable_handler_();
  }
  drain_held(-1);
  // A flow action that found nothing held rides on this request at once:
  // kept for the wait, it would hold up a peer that waits for it.
  if (pending_flow_.pending() != pending_flow::none && !held_.empty()) send(boost::asio::const_buffer());
  if (request.has_payload && data_handler_) {
    data_handler_(request.payload());
  }
  run_deferred();
}

void tunnel::process_terminate(const TerminateRequest& request, http::reply_handler reply) {
  if (answer_closed(request.rid(), reply)) return;
  if (defer_early(request.rid(), reply, [&] {
        return [this, request](http::reply_handler r) { process_terminate(request, std::move(r)); };
      }))
    return;
  BOSH_LOG(2, 5, "%1%", log_text(request));
  if (!check_sequence(request.rid(), reply)) return;
  hold_request(std::move(reply), false);
  drain_held(1);
  close(Error::SHUTDOWN_ACK, true);
}

// Requests that were on their way while the tunnel closed get a definite
// answer instead of being held by a tunnel that will never answer them.
bool tunnel::answer_closed(std::int64_t rid, const http::reply_handler& reply) {
  if (!closed_) return false;
  auto it = sent_.find(rid);
  if (it != sent_.end()) {
    if (reply) reply(it->second);
    return true;
  }
  auto answer = terminate_reply(Error::EXPIRED);
  if (!content_.empty()) http::add_header(answer->headers, "Content-Type", content_);
  if (reply) reply(answer);
  return true;
}

bool tunnel::check_sequence(std::int64_t rid, const http::reply_handler& reply) {
  if (rid <= last_rid_) {
    auto it = sent_.find(rid);
    if (it != sent_.end()) {
      // The repeat itself gets its first copy's answer. Held, it would take
      // the place of a later RID's request, whose answer it would then get
      // while that request got this one: the peer would read them swapped.
      if (reply) reply(it->second);
      return false;
    }
    hold_request(reply, true);
    close(Error::BAD_PACKET, true);
    return false;
  }
  if (rid > last_rid_ + 1 || rid > max_rid) {
    hold_request(reply, true);
    close(Error::BAD_PACKET, true);
    return false;
  }
  last_rid_ = rid;
  return true;
}

void tunnel::run_deferred() {
  std::map<std::int64_t, early> ready;
  ready.swap(deferred_);
  for (auto& entry : ready) entry.second.again(std::move(entry.second.reply));
}

// Neither stored for the RID nor carrying pending flow control: those go
// with the answer to the repeat, which is processed in its turn.
void tunnel::answer_replaced(const http::reply_handler& reply) {
  BOSH_LOG(2, 4, "%1%", log_text(payload_wire::response_message({})));
  auto answer = std::make_shared<http::reply>();
  answer->status = 200;
  payload_wire::write_response(answer->content, nullptr, 0);
  if (!content_.empty()) http::add_header(answer->headers, "Content-Type", content_);
  reply(answer);
}

void tunnel::hold_request(http::reply_handler reply, bool quiet) {
  if (unsent_) {
    // A reply formed while nothing was held answers this request.
    std::shared_ptr<http::reply> r = std::move(unsent_);
    if (reply) reply(r);
    return;
  }
  held_.push_back(responder{std::move(reply), std::chrono::steady_clock::now() + std::chrono::seconds(wait_)});
  arm_wait();
  if (!quiet && held_.size() == 1 && writable_handler_) {
    writable_handler_();
  }
}

void tunnel::arm_wait() {
  if (wait_armed_ || held_.empty() || closed_) return;
  wait_armed_ = true;
  wait_timer_.expires_at(held_.front().deadline);
  wait_timer_.async_wait(boost::asio::bind_executor(
      *strand_, [self = shared_from_this()](const boost::system::error_code& e) { self->on_wait_timeout(e); }));
}

void tunnel::on_wait_timeout(const boost::system::error_code& error) {
  wait_armed_ = false;
  if (error == boost::asio::error::operation_aborted) return;
  const auto now = std::chrono::steady_clock::now();
  while (!held_.empty() && held_.front().deadline <= now) send(boost::asio::const_buffer());
  arm_wait();
}

void tunnel::arm_inactivity() {
  if (inactivity_armed_ || closed_) return;
  inactivity_armed_ = true;
  inactivity_timer_.expires_at(idle_since_ + std::chrono::seconds(inactivity_));
  inactivity_timer_.async_wait(boost::asio::bind_executor(
      *strand_, [self = shared_from_this()](const boost::system::error_code& e) { self->on_inactivity(e); }));
}

void tunnel::on_inactivity(const boost::system::error_code& error) {
  inactivity_armed_ = false;
  if (error == boost::asio::error::operation_aborted) return;
  // A held request keeps the session alive; the timer starts again once
  // none is held.
  if (!error_handler_ || !held_.empty()) return;
  if (std::chrono::steady_clock::now() < idle_since_ + std::chrono::seconds(inactivity_)) {
    arm_inactivity();
    return;
  }
  BOSH_LOG(4, 7, "%1%", "Session expired due to inactivity");
  close(Error::EXPIRED, true);
}

void tunnel::drain_held(int n) {
  if (n < 0) n = hold_;
  const int held = static_cast<int>(held_.size());
  BOSH_LOG(4, 7, "%1% responses must remain, %2% are held => will reply to %3%", n, held, std::max(held - n, 0));
  while (static_cast<int>(held_.size()) > n) send(boost::asio::const_buffer());
}

std::shared_ptr<http::reply> tunnel::make_reply(const Response& response) const {
  BOSH_LOG(2, 4, "%1%", log_text(response));
  auto reply = std::make_shared<http::reply>();
  reply->status = 200;
  response.SerializeToString(&reply->content);
  return reply;
}

// Written straight into the reply's body: the payload is copied once.
void tunnel::send(boost::asio::const_buffer data) {
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  const payload_wire::action ctrl = pending_flow_.take_value();
  BOSH_LOG(2, 4, "%1%", log_text(payload_wire::response_message({!bytes.empty(), bytes, ctrl})));
  std::shared_ptr<http::reply> reply = recycled_reply();
  payload_wire::write_response(reply->content, data.size() > 0 ? &bytes : nullptr, ctrl);
  send_reply(reply, false);
}

// The store's entries are filled again rather than made for every reply.
void tunnel::store_sent(std::int64_t rid, const std::shared_ptr<http::reply>& reply) {
  auto it = sent_.find(rid);
  if (it != sent_.end()) {
    it->second = reply;
    return;
  }
  if (spare_sent_.empty()) {
    sent_.emplace(rid, reply);
    return;
  }
  auto node = std::move(spare_sent_.back());
  spare_sent_.pop_back();
  node.key() = rid;
  node.mapped() = reply;
  sent_.insert(std::move(node));
}

// A payload reply that left the retransmission store and that nothing else
// holds any more is filled again, its body's storage kept.
std::shared_ptr<http::reply> tunnel::recycled_reply() {
  for (auto it = spare_replies_.begin(); it != spare_replies_.end(); ++it) {
    if (!sole_owner(*it)) continue;
    std::shared_ptr<http::reply> reply = std::move(*it);
    spare_replies_.erase(it);
    return reply;
  }
  auto reply = std::make_shared<http::reply>();
  reply->status = 200;
  return reply;
}

void tunnel::send_reply(const std::shared_ptr<http::reply>& reply, bool resend) {
  reply->status = 200;
  if (!content_.empty() && reply->headers.find("Content-Type") == reply->headers.end()) {
    http::add_header(reply->headers, "Content-Type", content_);
  }
  http::reply_handler answer;
  const bool taken = !held_.empty();
  if (taken) {
    answer = std::move(held_.front().reply_handler);
    held_.pop_front();
    if (held_.empty()) {
      idle_since_ = std::chrono::steady_clock::now();
      arm_inactivity();
    }
  } else {
    BOSH_LOG(1, 0, "Internal error occured at (%s:%d). Please contact the customer support.", __FILE__, __LINE__);
  }
  if (!resend) {
    const std::int64_t rid = last_rid_ - static_cast<std::int64_t>(held_.size());
    store_sent(rid, reply);
    const auto kept = sent_.upper_bound(last_rid_ - requests_);
    while (sent_.begin() != kept) {
      auto node = sent_.extract(sent_.begin());
      // Every reply stored here has this tunnel's status and headers.
      if (spare_replies_.size() < spare_reply_limit) spare_replies_.push_back(std::move(node.mapped()));
      node.mapped().reset();
      if (spare_sent_.size() < spare_reply_limit) spare_sent_.push_back(std::move(node));
    }
  }
  if (!taken) {
    unsent_ = reply;
    return;
  }
  if (answer) answer(reply);
}

void tunnel::control_flow(bool block) {
  if (pending_flow_.request(block)) drain_held(static_cast<int>(held_.size()) - 1);
}

void tunnel::terminate(const Error::Code& code) { close(code, false); }

void tunnel::close(Error::Code code, bool notify) {
  if (closed_) return;
  closed_ = true;
  send_terminate(code);
  // Early requests will never have their turn now. Dropped unanswered, each
  // would hold back every later answer of its connection, which answers in
  // request order.
  std::map<std::int64_t, early> waiting;
  waiting.swap(deferred_);
  for (auto& entry : waiting) answer_closed(entry.first, entry.second.reply);
  wait_timer_.cancel();
  inactivity_timer_.cancel();
  kept_handler<error_handler> handler = std::move(error_handler_);
  writable_handler_ = nullptr;
  flow_handler_ = nullptr;
  data_handler_ = nullptr;
  error_handler_ = nullptr;
  if (notify && handler) handler(make_protocol_error(code));
  if (unregister_) unregister_(sid_);
}

void tunnel::send_terminate(Error::Code code) {
  drain_held(1);
  std::shared_ptr<http::reply> reply = terminate_reply(code);
  if (!held_.empty()) {
    send_reply(reply, false);
  } else {
    ++last_rid_;
    reply->status = 200;
    if (!content_.empty()) http::add_header(reply->headers, "Content-Type", content_);
    store_sent(last_rid_, reply);
  }
}

}  // namespace bosh::server
