#pragma once
// The server end of one BOSH session: holds its client's HTTP requests,
// answers them with what the local side sends, delivers payloads in RID
// order, keeps the replies of recent RIDs for retransmission and ends the
// session with a TERMINATE response. Towards the local side it is the
// engine of a bosh::session, handed to the accept handler once the INIT is
// accepted. Everything runs on the tunnel's strand; pending handlers hold
// the tunnel.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bosh/common/engine.h"
#include "bosh/common/kept_handler.h"
#include "bosh/common/payload_wire.h"
#include "bosh/server/http_connection.h"

namespace bosh {

class session;

namespace ssl {
class context;
}

namespace server {

class tunnel : public engine, public std::enable_shared_from_this<tunnel> {
 public:
  using accept_handler = std::function<void(const session&)>;
  // Removes the SID from the listener's table; called when the tunnel closes.
  using unregister_function = std::function<void(const std::string& sid)>;

  static constexpr int max_wait = 30;
  static constexpr int max_hold = 64;
  static constexpr int max_inactivity = 300;
  // RIDs a client may use, far above what one draws (a 31-bit start) and
  // far enough below the 64-bit limit that the window arithmetic cannot
  // overflow; an INIT, PAYLOAD or TERMINATE outside them ends with
  // BAD_PACKET.
  static constexpr std::int64_t max_rid = std::int64_t(1) << 53;

  // tls: the context of sessions whose INIT asks for TLS (null: refused);
  // the tunnel shares it.
  tunnel(boost::asio::io_context& io, unregister_function unregister, std::string sid,
         std::shared_ptr<const ssl::context> tls);
  ~tunnel() override;
  tunnel(const tunnel&) = delete;
  tunnel& operator=(const tunnel&) = delete;

  // An answer of status 200 carrying a TERMINATE response with code.
  static std::shared_ptr<http::reply> terminate_reply(Error::Code code);

  void set_accept_handler(accept_handler h);
  const std::string& sid() const { return sid_; }

  // Request entries, from any thread; each request is answered through its
  // reply handler at most once.
  void handle_init(const InitRequest& request, http::reply_handler reply);
  // A PAYLOAD request as the tunnel takes it: the payload lies in body,
  // which came with the HTTP request, so it is not copied on its way.
  struct payload_request {
    std::int64_t rid = 0;
    payload_wire::action ctrl = 0;
    bool has_payload = false;
    std::size_t payload_at = 0;
    std::size_t payload_size = 0;
    std::string body;
    std::string_view payload() const { return std::string_view(body).substr(payload_at, payload_size); }
  };
  void handle_payload(payload_request request, http::reply_handler reply);
  void handle_terminate(TerminateRequest request, http::reply_handler reply);

  void set_writable_handler(writable_handler h) override { writable_handler_ = std::move(h); }
  void set_data_handler(data_handler h) override { data_handler_ = std::move(h); }
  void set_error_handler(error_handler h) override { error_handler_ = std::move(h); }
  void set_flow_handler(flow_handler h) override { flow_handler_ = std::move(h); }
  void control_flow(bool block) override;
  bool can_send() override { return !held_.empty(); }
  void send(boost::asio::const_buffer data) override;
  void terminate(const Error::Code& code) override;
  std::shared_ptr<strand_type> strand() override { return strand_; }

 private:
  // A held request and when its wait runs out. Requests are held and
  // answered in arrival order with one wait each, so the oldest always runs
  // out first and one timer serves them all.
  struct responder {
    http::reply_handler reply_handler;
    std::chrono::steady_clock::time_point deadline;
  };

  void process_init(const InitRequest& request, const http::reply_handler& reply);
  void accept_session();
  void process_payload(const payload_request& request, http::reply_handler reply);
  void process_terminate(const TerminateRequest& request, http::reply_handler reply);
  // A request that came ahead of its turn, to be processed again.
  struct early {
    http::reply_handler reply;
    std::function<void(http::reply_handler)> again;
  };
  // Whether the request is inside the window but ahead of its turn; it is
  // then kept, its reply handler taken (again made only then, since it holds
  // a copy of the request), to be processed again. A repeat of a kept
  // request takes its place.
  template <class MakeAgain>
  bool defer_early(std::int64_t rid, http::reply_handler& reply, MakeAgain make_again) {
    if (rid > last_rid_ + 1 && rid <= last_rid_ + requests_) {
      early& place = deferred_[rid];
      if (place.reply) answer_replaced(place.reply);
      place.reply = std::move(reply);
      place.again = make_again();
      return true;
    }
    return false;
  }
  // Answers a kept request that a repeat replaced as one with nothing to
  // send: its connection answers in request order, so every later answer
  // on it would wait behind an answer that never comes.
  void answer_replaced(const http::reply_handler& reply);
  bool check_sequence(std::int64_t rid, const http::reply_handler& reply);
  // After close: a stored reply for a repeated RID, else EXPIRED. True when
  // the request was so answered.
  bool answer_closed(std::int64_t rid, const http::reply_handler& reply);
  void run_deferred();
  void hold_request(http::reply_handler reply, bool quiet);
  // The timers are set only when none runs and are left running when what
  // they guard goes away; on expiry they check what holds now. Restarting
  // them for every request would cost a timer update and a cancelled
  // completion each time.
  void arm_wait();
  void on_wait_timeout(const boost::system::error_code& error);
  void arm_inactivity();
  void on_inactivity(const boost::system::error_code& error);
  void drain_held(int n);
  std::shared_ptr<http::reply> make_reply(const Response& response) const;
  std::shared_ptr<http::reply> recycled_reply();
  void store_sent(std::int64_t rid, const std::shared_ptr<http::reply>& reply);
  void send_reply(const std::shared_ptr<http::reply>& reply, bool resend);
  void close(Error::Code code, bool notify);
  void send_terminate(Error::Code code);

  boost::asio::io_context& io_;
  std::shared_ptr<strand_type> strand_;
  unregister_function unregister_;
  std::deque<responder> held_;
  std::map<std::int64_t, early> deferred_;
  std::map<std::int64_t, std::shared_ptr<http::reply>> sent_;
  // A reply formed while nothing was held; the next held request takes it.
  std::shared_ptr<http::reply> unsent_;
  kept_handler<writable_handler> writable_handler_;
  kept_handler<flow_handler> flow_handler_;
  kept_handler<data_handler> data_handler_;
  kept_handler<error_handler> error_handler_;
  accept_handler accept_handler_;
  std::string sid_;
  std::shared_ptr<const ssl::context> ssl_context_;
  std::int64_t last_rid_ = 0;
  int version_major_ = 0;
  int version_minor_ = 0;
  int wait_ = 0;
  int inactivity_ = 0;
  int hold_ = 0;
  int requests_ = 0;
  std::string content_;
  bool ssl_on_ = false;
  bool closed_ = false;
  boost::asio::steady_timer wait_timer_;
  bool wait_armed_ = false;
  boost::asio::steady_timer inactivity_timer_;
  bool inactivity_armed_ = false;
  // When the last held request was answered.
  std::chrono::steady_clock::time_point idle_since_;
  pending_flow pending_flow_;
  // Replies that left sent_, to be filled again once nothing holds them.
  static constexpr std::size_t spare_reply_limit = 4;
  std::vector<std::shared_ptr<http::reply>> spare_replies_;
  using sent_map = std::map<std::int64_t, std::shared_ptr<http::reply>>;
  std::vector<sent_map::node_type> spare_sent_;
};

}  // namespace server
}  // namespace bosh
