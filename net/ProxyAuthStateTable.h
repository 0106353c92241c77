#pragma once
// Per proxy (host text, compared exactly) the authentication scheme last
// chosen, so later tunnels through that proxy authenticate from their first
// request. Process-wide; any thread.
#include <map>
#include <mutex>
#include <string>

namespace proxy_connect {

// Negotiate: Kerberos, answered under the scheme word "Negotiate".
enum AuthScheme { AUTH_SCHEME_NONE = 0, AUTH_SCHEME_BASIC = 1, AUTH_SCHEME_NTLM = 8, AUTH_SCHEME_NEGOTIATE = 16 };

class AuthStateTable {
 public:
  static AuthStateTable& Instance();

  int Get(const std::string& proxy) const;
  void Set(const std::string& proxy, int scheme);
  void ClearForTest();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> schemes_;
};

}  // namespace proxy_connect
