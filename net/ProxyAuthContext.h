#pragma once
// Authentication state of one proxy CONNECT context: chooses Kerberos
// (Negotiate), NTLM or Basic from the proxy's offers, in that order, and
// produces the next CONNECT request. Used by its context's user from one
// thread or strand at a time.
#include <memory>
#include <string>

namespace http {
struct response;
}

namespace proxy_connect {

struct CtxHandle;
struct CredHandle;
enum class AuthMechanism;

enum AuthState { INITIAL_NOT_AUTHENTICATED = 0, NEGOTIATE_SENT = 1, CHALLENGE_SENT = 2, AUTHENTICATED = 3 };

const char* AuthStateText(int state);

// The CONNECT request for host:port, with "Basic" credentials when both
// user and password are given, else with "<scheme> <token>" when a token is
// given.
std::string BuildConnectRequest(const std::string& host, const std::string& port, const std::string& user,
                                const std::string& password, bool basic, const std::string& token,
                                const char* scheme = "NTLM");

// A first Kerberos token (Base64) for the proxy's service HTTP@<proxy host>,
// made afresh, for a plain request through a proxy that asks for Negotiate:
// one token suffices and needs no exchange before it. False without a usable
// ticket, the reason logged as a WARN line.
bool KerberosProxyToken(const std::string& proxy, std::string& token);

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
  // True once after a step that leaves a refused Kerberos exchange for
  // another scheme: its request goes over a fresh connection.
  bool take_fresh_connection() {
    const bool fresh = fresh_connection_;
    fresh_connection_ = false;
    return fresh;
  }

 private:
  bool initial_request(std::string& request);
  bool handle_407(std::string& request, const http::response& reply);
  bool basic_request(std::string& request);
  bool init_negotiate(std::string& request);
  bool continue_negotiate(const std::string& challenge, std::string& token);
  bool handle_auth_required(const std::string* input, std::string& token);
  bool init_kerberos(std::string& request);
  bool continue_kerberos(const std::string* offer, std::string& request);
  bool kerberos_token(const std::string* input, std::string& token);
  bool make_token(AuthMechanism mechanism, CredHandle& credentials, const std::string* input, std::string& token);
  void log_request(const std::string& request) const;

  std::shared_ptr<CtxHandle> security_context_;
  // The exchange under way is Kerberos: its credentials, held as long as
  // its context.
  bool kerberos_ = false;
  std::shared_ptr<CredHandle> kerberos_credentials_;
  // Kerberos was tried in this context and gave no token or was refused:
  // not offered again, so the proxy's next scheme is reached.
  bool kerberos_failed_ = false;
  bool fresh_connection_ = false;
  // A request of this context carried the Basic login: a 407 that offers
  // Basic again refused it.
  bool basic_sent_ = false;
  // The proxy refused this context's NTLM answer: not tried again here.
  bool ntlm_failed_ = false;
  int state_ = INITIAL_NOT_AUTHENTICATED;
  std::string host_;
  std::string port_;
  std::string proxy_;
  std::string user_;
  std::string password_;
  int rounds_ = 0;
};

}  // namespace proxy_connect
