#pragma once
// Authentication state of one proxy CONNECT context: chooses Basic or NTLM
// from the proxy's offers and produces the next CONNECT request. Used by its
// context's user from one thread or strand at a time.
#include <memory>
#include <string>

namespace http {
struct response;
}

namespace proxy_connect {

struct CtxHandle;

enum AuthState { INITIAL_NOT_AUTHENTICATED = 0, NEGOTIATE_SENT = 1, CHALLENGE_SENT = 2, AUTHENTICATED = 3 };

const char* AuthStateText(int state);

// The CONNECT request for host:port, with "Basic" credentials when both
// user and password are given, else with "NTLM <token>" when a token is given.
std::string BuildConnectRequest(const std::string& host, const std::string& port, const std::string& user,
                                const std::string& password, bool basic, const std::string& ntlm_token);

class proxy_auth_context {
 public:
  // Authentication rounds (407 replies) one context answers before giving up.
  static constexpr int kMaxAuthRounds = 3;

  proxy_auth_context(const std::string& host, const std::string& port, const std::string& proxy,
                     const std::string& user, const std::string& password);
  ~proxy_auth_context();

  // The step: without a reply, the first request; with a 407 reply, the
  // request that answers it. False: no request can be made.
  bool step(std::string& request, const http::response* reply);

  int state() const { return state_; }

 private:
  bool initial_request(std::string& request);
  bool handle_407(std::string& request, const http::response& reply);
  bool basic_request(std::string& request);
  bool init_negotiate(std::string& request);
  bool continue_negotiate(const std::string& challenge, std::string& token);
  bool handle_auth_required(const std::string* input, std::string& token);
  void log_request(const std::string& request) const;

  std::shared_ptr<CtxHandle> security_context_;
  int state_ = INITIAL_NOT_AUTHENTICATED;
  std::string host_;
  std::string port_;
  std::string proxy_;
  std::string user_;
  std::string password_;
  int rounds_ = 0;
};

}  // namespace proxy_connect
