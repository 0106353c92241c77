#include "bosh/client/engine.h"

#include <algorithm>

#include "bosh/common/error.h"
#include "bosh/common/log_text.h"
#include "bosh/common/logger.h"
#include "bosh/common/parse_message.h"
#include "bosh/common/payload_wire.h"
#include "bosh/common/sole_owner.h"
#include "bosh/common/work_keeper.h"
#include "net/HttpClientSettings.h"
#include "net/HttpConnection.h"
#include "net/HttpRequest.h"
#include "net/HttpResponse.h"
#include "net/UrlMonikerConnection.h"
#include "utilities/Base64.h"

namespace bosh::client {

namespace {
const std::size_t kMaxSidBytes = 64;

// Worth sending again: any failure but the proxy's refusal of its login
// (the socket client's error, the URL-moniker client's 407 reply), which
// the same request would only meet again, each time one more failed logon
// against the user's account.
bool worth_resending(const boost::system::error_code& error, const std::shared_ptr<http::response>& reply) {
  return error != make_error(proxy_auth_required) && !(reply && reply->status == 407);
}

// How long a request may go unanswered. The URL-moniker client ends a
// silent transfer after the process-wide receive time-out; the socket
// client gets the same bound, or a server that takes a request and never
// answers (past its hold time, or at all) holds the connection, its socket
// and the engine for good. 0 keeps no limit, as there.
int reply_time_limit() {
  return static_cast<int>(std::clamp(http_client::URLMON_RECEIVE_TIMEOUT(), 0L, 0x7fffffffL));
}
}

connection_options::connection_options()
    : hold(static_cast<int>(std::clamp(http_client::BOSH_HTTP_CONNECTIONS() / 2, 0L, static_cast<long>(max_hold)))) {}

// What a server grants for the hold asked (requests = max(2 hold, hold + 1)),
// so no hold the options allow makes a conforming reply look too large.
int engine::max_requests() const {
  const int hold = std::clamp(options_.hold, 0, connection_options::max_hold);
  return std::max(2 * hold, hold + 1);
}

engine::engine(boost::asio::io_context& io, const connection_options& options,
               const http_client::http_proxy_options& proxy, const std::string& host, const std::string& port,
               std::int64_t initial_rid, const std::string& route_host, const std::string& route_port,
               bool ask_tls)
    : strand_(std::make_shared<strand_type>(io)),
      options_(options),
      proxy_(proxy),
      host_(host),
      port_(port),
      route_host_(route_host),
      route_port_(route_port),
      next_rid_(initial_rid),
      expected_rid_(initial_rid),
      use_url_moniker_(http_client::USE_URL_MON()),
      keeper_(work_keeper::of(io)),
      template_(std::make_shared<http::request>()),
      base64_(options.content_type == "text/plain"),
      ask_tls_(ask_tls) {
  template_->method = "POST";
  template_->uri = options_.path;
  template_->http_version_major = options_.http_version_major;
  template_->http_version_minor = options_.http_version_minor;
  if (!options_.content_type.empty()) http::add_header(template_->headers, "Content-Type", options_.content_type);
  BOSH_LOG(4, 7, "Constructing bosh::engine with initial RID %1%", initial_rid);
  add_connection();
}

engine::~engine() { BOSH_LOG(4, 7, "Destructing bosh::engine with SID %1%", log_size(sid_.size())); }

void engine::add_connection() {
  std::shared_ptr<http_client::i_connection> made;
  if (use_url_moniker_) {
    made = std::make_shared<http_client::wininet_connection>(strand_, host_, port_);
  } else {
    made = std::make_shared<http_client::connection>(strand_, host_, port_);
  }
  made->set_proxy(proxy_);
  free_.push_back(made.get());
  connections_.push_back(std::move(made));
  in_flight_.emplace_back();
  window_.push_back(nullptr);
}

// A request whose exchange is over and that nothing else holds is filled
// again: its head is the template's and its body keeps its storage.
engine::request_ptr engine::take_request() {
  request_ptr made;
  for (auto it = spare_requests_.begin(); it != spare_requests_.end(); ++it) {
    if (!sole_owner(*it)) continue;
    made = std::move(*it);
    spare_requests_.erase(it);
    break;
  }
  if (made) {
    // A proxy adds its own headers and target to what it sends.
    if (made->uri != template_->uri) made->uri = template_->uri;
    if (made->headers != template_->headers) made->headers = template_->headers;
  } else {
    made = std::make_shared<http::request>(*template_);
  }
  return made;
}

engine::request_ptr engine::make_request() {
  request_ptr made = take_request();
  BOSH_LOG(2, 4, "%1%", log_text(envelope_));
  envelope_.SerializeToString(&made->body);
  envelope_.Clear();
  if (base64_) Base64EncodeInPlace(made->body);
  return made;
}

void engine::decode_body(http::response& reply) {
  if (base64_) Base64DecodeLine(reply.body);
}

void engine::send_init(init_handler handler) {
  envelope_.set_type(Request::INIT);
  InitRequest* init = envelope_.mutable_init_request();
  init->set_rid(next_rid_++);
  init->mutable_ver()->set_major(1);
  init->mutable_ver()->set_minor(0);
  init->set_wait(options_.wait);
  init->set_hold(options_.hold);
  if (!options_.content_type.empty()) init->set_content(options_.content_type);
  if (!route_host_.empty() && !route_port_.empty()) {
    init->mutable_route()->set_host(route_host_);
    init->mutable_route()->set_port(route_port_);
  }
  if (ask_tls_) init->set_ssl(true);
  request_ptr request = make_request();
  http_client::i_connection* connection = free_.front();
  free_.pop_front();
  resend_init(connection, std::move(request), std::move(handler), options_.retransmissions);
}

void engine::resend_init(http_client::i_connection* connection, request_ptr request, init_handler handler,
                         int retries_left) {
  carry();
  connection->send_request(
      request,
      [this, connection, request, handler, retries_left](const boost::system::error_code& error,
                                                         const response_ptr& reply) {
        const completion_scope scope(*this);
        handle_init_http_reply(connection, request, handler, retries_left, error, reply);
      },
      reply_time_limit());
}

void engine::handle_init_http_reply(http_client::i_connection* connection, request_ptr request,
                                    init_handler handler, int retries_left, const boost::system::error_code& error,
                                    const response_ptr& reply) {
  BOSH_LOG(4, 7, "[BOSH] engine::handle_init_http_reply error code %1%", error.message());
  if (error && retries_left > 0 && worth_resending(error, reply)) {
    BOSH_LOG(3, 6, "RID %1%: INIT retransmissions %2%", expected_rid_, retries_left);
    resend_init(connection, std::move(request), std::move(handler), retries_left - 1);
    return;
  }
  free_.push_back(connection);
  ++expected_rid_;
  boost::system::error_code outcome = error;
  if (!error) {
    if (!reply) {
      outcome = make_error(session_reset);
    } else {
      decode_body(*reply);
      outcome = check_init_response(*reply);
    }
  }
  handler(outcome);
  if (outcome) return;
  send_polls();
}

boost::system::error_code engine::check_init_response(http::response& reply) {
  if (reply.status != 200) {
    BOSH_LOG(1, 1, "[BOSH] http_response.status : %1%", reply.status);
    return make_error(http_error);
  }
  Response response;
  if (!parse_message(response, reply.body)) {
    BOSH_LOG(1, 1, "[BOSH] resp.ParseFromString failed : %1%", log_size(reply.body.size()));
    return make_error(session_reset);
  }
  BOSH_LOG(2, 5, "%1%", log_text(response));
  switch (response.type()) {
    case Response::INIT: {
      if (!response.has_init_response()) return make_error(session_reset);
      const InitResponse& init = response.init_response();
      if (init.ver().major() != 1 || init.ver().minor() != 0) return make_error(session_reset);
      // A server may not make the client open connections without bound,
      // stop its polling, or open a session it cannot name.
      const int requests = init.requests();
      const int hold = init.hold();
      if (requests < 1 || requests > max_requests() || hold < 0 || hold >= requests || init.sid().empty() ||
          init.sid().size() > kMaxSidBytes) {
        BOSH_LOG(1, 1, "[BOSH] INIT response out of bounds: requests %1% hold %2% sid length %3%", requests, hold,
                 init.sid().size());
        return make_error(session_reset);
      }
      sid_ = init.sid();
      requests_ = requests;
      spare_ = requests - hold;
      for (int i = 1; i < requests; ++i) add_connection();
      return make_protocol_error(Error::SUCCESS);
    }
    case Response::TERMINATE:
      // Code 0 would open a session without parameters.
      if (!response.has_terminate_response() || response.terminate_response().code() == Error::SUCCESS) {
        return make_error(session_reset);
      }
      return make_protocol_error(response.terminate_response().code());
    default:
      return make_protocol_error(Error::BAD_SEQUENCE);
  }
}

void engine::control_flow(bool block) {
  if (pending_.request(block) && can_send()) send(boost::asio::const_buffer());
}

bool engine::can_send() {
  return static_cast<std::uint64_t>(next_rid_) < static_cast<std::uint64_t>(expected_rid_ + requests_) &&
         !free_.empty();
}

void engine::send(boost::asio::const_buffer data) {
  if (!can_send()) {
    // The session asks before it sends; this is the engine's own fault.
    BOSH_LOG(1, 0, "Internal error occured at %1%", "bosh::client::engine::send without a free request");
    fail(make_error(session_reset));
    return;
  }
  // Written straight into the request's body: the payload is copied once.
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  const payload_wire::action ctrl = pending_.take_value();
  BOSH_LOG(2, 4, "%1%", log_text(payload_wire::request_message({next_rid_, sid_, true, bytes, ctrl})));
  request_ptr request = take_request();
  payload_wire::write_request(request->body, next_rid_, sid_, &bytes, ctrl);
  if (base64_) Base64EncodeInPlace(request->body);
  http_client::i_connection* connection = free_.front();
  free_.pop_front();
  issue(connection, std::move(request), next_rid_++, options_.retransmissions);
}

void engine::terminate(const Error::Code& code) {
  clear_handlers();
  termination_code_ = code;
  if (can_send()) send_terminate();
}

void engine::send_request(std::int64_t rid) {
  request_ptr request = make_request();
  http_client::i_connection* connection = free_.front();
  free_.pop_front();
  issue(connection, std::move(request), rid, options_.retransmissions);
}

void engine::issue(http_client::i_connection* connection, request_ptr request, std::int64_t rid, int retries_left) {
  std::size_t index = 0;
  while (connections_[index].get() != connection) ++index;
  in_flight& slot = in_flight_[index];
  slot.request = request;
  slot.rid = rid;
  slot.retries_left = retries_left;
  carry();
  connection->send_request(
      std::move(request),
      [this, index](const boost::system::error_code& error, const response_ptr& reply) {
        complete_request(index, error, reply);
      },
      reply_time_limit());
}

void engine::complete_request(std::size_t index, const boost::system::error_code& error, const response_ptr& reply) {
  // Taken out first: the handling may issue the next request on the same
  // connection.
  in_flight done = std::move(in_flight_[index]);
  in_flight_[index] = in_flight();
  const completion_scope scope(*this);
  handle_http_reply(connections_[index].get(), std::move(done.request), done.rid, done.retries_left, error, reply);
}

void engine::carry() {
  ++carrying_;
  if (kept_) return;
  keeper_->keep(shared_from_this());
  kept_ = true;
}

engine::completion_scope::completion_scope(engine& e) : engine_(e) { --engine_.carrying_; }

engine::completion_scope::~completion_scope() {
  if (engine_.carrying_ != 0 || !engine_.kept_) return;
  engine_.kept_ = false;
  // Possibly the engine's last reference: its completion touches nothing of
  // it after this.
  const std::shared_ptr<void> last = engine_.keeper_->release(&engine_);
}

void engine::handle_http_reply(http_client::i_connection* connection, request_ptr request, std::int64_t rid,
                               int retries_left, const boost::system::error_code& error, const response_ptr& reply) {
  if (error) {
    BOSH_LOG(1, 2, "Failure receiving response to RID %1%: %2%", rid, error.message());
    if (retries_left > 0 && worth_resending(error, reply)) {
      BOSH_LOG(3, 6, "RID %1%: retransmissions %2%", rid, retries_left);
      issue(connection, std::move(request), rid, retries_left - 1);
      return;
    }
    // The connection is set aside for good and the RID's slot stays empty:
    // later replies are kept but never handled.
    fail(error);
    return;
  }
  free_.push_back(connection);
  if (spare_requests_.size() < connections_.size()) spare_requests_.push_back(std::move(request));
  response_ptr kept = reply ? reply : std::make_shared<http::response>();
  decode_body(*kept);
  BOSH_LOG(2, 5, "RID %1%, expected %2%", rid, expected_rid_);
  const std::int64_t slot = rid - expected_rid_;
  if (slot < 0 || slot >= static_cast<std::int64_t>(window_.size())) {
    BOSH_LOG(1, 0, "Internal error occured at %1%", "bosh::client::engine reply outside its window");
    fail(make_error(session_reset));
    return;
  }
  window_[static_cast<std::size_t>(slot)] = std::move(kept);
  process_replies();
}

void engine::process_replies() {
  while (!window_.empty() && window_.front()) {
    response_ptr reply = std::move(window_.front());
    window_.pop_front();
    window_.push_back(nullptr);
    BOSH_LOG(4, 7, "Processing RID %1%", expected_rid_);
    ++expected_rid_;
    handle_response(*reply);
    if (writable_) {
      if (can_send()) {
        writable_();
      }
      // A flow action that found no free request goes now, not with a
      // payload that may never come.
      if (writable_ && pending_.pending() != pending_flow::none && can_send()) send(boost::asio::const_buffer());
      if (writable_) send_polls();
    } else {
      send_terminate();
    }
  }
}

void engine::handle_response(http::response& reply) {
  if (reply.status != 200) {
    fail(make_error(http_error));
    return;
  }
  // A payload response as the server lays it out is read where it lies;
  // any other body through the message class.
  payload_wire::response_view view;
  if (payload_wire::read_response(reply.body, view)) {
    BOSH_LOG(2, 5, "%1%", log_text(payload_wire::response_message(view)));
    if (view.ctrl != 0 && flow_) flow_(view.ctrl == FlowControl::BLOCK_SENDING);
    if (view.has_payload && data_) data_(view.payload);
    return;
  }
  // The reused message keeps its payload's storage from reply to reply; a
  // reply handled from inside another's handlers gets its own.
  Response own;
  Response& response = parsing_ ? own : incoming_;
  struct in_use {
    bool& flag;
    bool was;
    ~in_use() { flag = was; }
  } scope{parsing_, parsing_};
  parsing_ = true;
  if (!parse_message(response, reply.body)) {
    fail(make_error(session_reset));
    return;
  }
  BOSH_LOG(2, 5, "%1%", log_text(response));
  boost::system::error_code failure;
  Error::Code code = Error::SUCCESS;
  switch (response.type()) {
    case Response::PAYLOAD: {
      if (!response.has_payload_response()) {
        failure = make_error(session_reset);
        code = Error::BAD_PACKET;
        break;
      }
      const PayloadResponse& payload = response.payload_response();
      if (payload.has_ctrl() && flow_) {
        flow_(payload.ctrl().action() == FlowControl::BLOCK_SENDING);
      }
      if (payload.has_payload() && data_) {
        data_(payload.payload());
      }
      return;
    }
    case Response::TERMINATE:
      if (!response.has_terminate_response()) {
        failure = make_error(session_reset);
        code = Error::BAD_PACKET;
      } else if (response.terminate_response().code() != Error::SUCCESS) {
        failure = make_protocol_error(response.terminate_response().code());
        code = Error::SHUTDOWN_ACK;
      } else {
        return;
      }
      break;
    case Response::INIT:
      failure = make_error(session_reset);
      code = Error::BAD_SEQUENCE;
      break;
    default:
      return;
  }
  fail(failure);
  terminate(code);
}

void engine::send_poll() {
  envelope_.set_type(Request::PAYLOAD);
  PayloadRequest* payload = envelope_.mutable_payload_request();
  payload->set_rid(next_rid_);
  payload->set_sid(sid_);
  send_request(next_rid_++);
}

void engine::send_polls() {
  while (free_.size() > static_cast<std::size_t>(spare_) && can_send()) send_poll();
}

void engine::send_terminate() {
  if (termination_sent_ || !can_send()) return;
  envelope_.set_type(Request::TERMINATE);
  TerminateRequest* terminate = envelope_.mutable_terminate_request();
  terminate->set_code(termination_code_);
  terminate->set_sid(sid_);
  terminate->set_rid(next_rid_);
  send_request(next_rid_++);
  termination_sent_ = true;
}

void engine::fail(const boost::system::error_code& error) {
  kept_handler<error_handler> handler = error_;
  clear_handlers();
  if (handler) handler(error);
}

void engine::clear_handlers() {
  writable_ = nullptr;
  data_ = nullptr;
  error_ = nullptr;
  flow_ = nullptr;
}

}  // namespace bosh::client
