#pragma once
// The client end of one tunnelled session: every payload of the session is
// one HTTP POST whose body is a bosh::Request, every reply a bosh::Response.
// It opens the session with INIT, keeps polls held at the server so the
// server can push at any time, numbers requests with consecutive RIDs,
// handles replies strictly in RID order, resends a failed request on its own
// connection within a budget, and ends with one TERMINATE. Everything runs on
// the engine's strand, which its HTTP connections share.
//
// The server's session parameters are accepted only within bounds
// (1 <= requests <= max_requests(), 0 <= hold < requests, a sid of 1 to 64
// bytes); anything else, and a TERMINATE with code 0 in answer to INIT,
// fails the INIT with session_reset.
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bosh/client/connection_options.h"
#include "bosh/common/engine.h"
#include "bosh/common/kept_handler.h"
#include "bosh/common/payload_wire.h"
#include "net/HttpProxyOptions.h"

namespace bosh {
class work_keeper;
}

namespace http {
struct request;
struct response;
}  // namespace http

namespace http_client {
class i_connection;
}

namespace bosh::client {

class engine : public bosh::engine, public std::enable_shared_from_this<engine> {
 public:
  using init_handler = std::function<void(const boost::system::error_code&)>;

  engine(boost::asio::io_context& io, const connection_options& options,
         const http_client::http_proxy_options& proxy, const std::string& host, const std::string& port,
         std::int64_t initial_rid, const std::string& route_host, const std::string& route_port, bool ask_tls);
  ~engine() override;

  // Once, right after construction; the handler runs once on the strand.
  void send_init(init_handler handler);

  void set_writable_handler(writable_handler h) override { writable_ = std::move(h); }
  void set_data_handler(data_handler h) override { data_ = std::move(h); }
  void set_error_handler(error_handler h) override { error_ = std::move(h); }
  void set_flow_handler(flow_handler h) override { flow_ = std::move(h); }
  void control_flow(bool block) override;
  bool can_send() override;
  void send(boost::asio::const_buffer data) override;
  void terminate(const Error::Code& code) override;
  std::shared_ptr<strand_type> strand() override { return strand_; }

  // The largest `requests` an INIT reply may carry.
  int max_requests() const;

 private:
  using response_ptr = std::shared_ptr<http::response>;
  using request_ptr = std::shared_ptr<http::request>;

  void add_connection();
  // A request with the template's head, its body to be filled.
  request_ptr take_request();
  // One carrying the envelope, which is cleared.
  request_ptr make_request();
  void send_request(std::int64_t rid);
  void resend_init(http_client::i_connection* connection, request_ptr request, init_handler handler,
                   int retries_left);
  void handle_init_http_reply(http_client::i_connection* connection, request_ptr request, init_handler handler,
                              int retries_left, const boost::system::error_code& error, const response_ptr& reply);
  boost::system::error_code check_init_response(http::response& reply);
  void issue(http_client::i_connection* connection, request_ptr request, std::int64_t rid, int retries_left);
  // Before a request is handed to a connection.
  void carry();
  // Opened first in a request's completion. When the completion ends, by
  // return or by exception, an engine that carries nothing more leaves the
  // keeper and may end there.
  class completion_scope {
   public:
    explicit completion_scope(engine& e);
    ~completion_scope();
    completion_scope(const completion_scope&) = delete;
    completion_scope& operator=(const completion_scope&) = delete;

   private:
    engine& engine_;
  };
  void complete_request(std::size_t index, const boost::system::error_code& error, const response_ptr& reply);
  void handle_http_reply(http_client::i_connection* connection, request_ptr request, std::int64_t rid,
                         int retries_left, const boost::system::error_code& error, const response_ptr& reply);
  void process_replies();
  void handle_response(http::response& reply);
  void send_poll();
  void send_polls();
  void send_terminate();
  void fail(const boost::system::error_code& error);
  void clear_handlers();
  void decode_body(http::response& reply);

  std::shared_ptr<strand_type> strand_;
  connection_options options_;
  http_client::http_proxy_options proxy_;
  std::string host_;
  std::string port_;
  std::string route_host_;
  std::string route_port_;
  int requests_ = 1;
  int spare_ = 1;
  std::string sid_;
  std::int64_t next_rid_;
  std::int64_t expected_rid_;
  kept_handler<writable_handler> writable_;
  kept_handler<flow_handler> flow_;
  kept_handler<data_handler> data_;
  kept_handler<error_handler> error_;
  Request envelope_;
  Response incoming_;
  bool parsing_ = false;
  // Requests whose replies came, to be filled again.
  std::vector<request_ptr> spare_requests_;
  bool use_url_moniker_;
  std::vector<std::shared_ptr<http_client::i_connection>> connections_;
  // The request a connection carries (one at a time), by the connection's
  // place in connections_: its completion then holds two plain values, which
  // a std::function keeps without allocating.
  struct in_flight {
    request_ptr request;
    std::int64_t rid = 0;
    int retries_left = 0;
  };
  std::vector<in_flight> in_flight_;
  // While a request is outstanding the io_context's keeper holds the
  // engine, so its completions may reach it by plain pointer; a context
  // that will never run them lets go of it.
  std::shared_ptr<work_keeper> keeper_;
  int carrying_ = 0;
  bool kept_ = false;
  std::deque<http_client::i_connection*> free_;
  request_ptr template_;
  std::deque<response_ptr> window_;
  Error::Code termination_code_ = Error::DENIED;
  bool termination_sent_ = false;
  bool base64_;
  pending_flow pending_;
  bool ask_tls_;
};

}  // namespace bosh::client
