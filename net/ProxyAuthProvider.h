#pragma once
// The security provider behind NTLM proxy authentication: credentials and a
// context that yields one token per step. One process-wide provider, loaded
// on first need; when it cannot load or has no credentials the NTLM step
// fails and Basic remains the fallback. Implementations are thread-safe.
#include <memory>
#include <string>

namespace proxy_connect {

struct CredHandle {
  void* value = nullptr;
};
struct CtxHandle {
  void* value = nullptr;
};

class ProxyAuthProvider {
 public:
  static constexpr int SEC_E_OK = 0;
  static constexpr int SEC_I_CONTINUE_NEEDED = 0x90312;

  virtual ~ProxyAuthProvider() = default;

  // Idempotent; false (with "[INIT SECT LIB] ..." logged) when the mechanism is absent.
  virtual bool Load() = 0;
  // user "DOMAIN\user" and password; an empty user takes the provider's
  // own default credentials. Returns SEC_E_OK or a failure status.
  virtual int AcquireOutboundCredentials(const std::string& user, const std::string& password,
                                         CredHandle& out) = 0;
  // existing is null on the first step. Returns SEC_E_OK, SEC_I_CONTINUE_NEEDED
  // or a failure status; out_token gets the raw token to send.
  virtual int InitializeContext(CredHandle& credentials, CtxHandle* existing, const std::string& target,
                                const std::string* input_token, CtxHandle& out, std::string& out_token) = 0;
  virtual void DeleteContext(CtxHandle& context) = 0;
  virtual void FreeCredentials(CredHandle& credentials) = 0;
  // "DOMAIN\user" of the configured user, else "WORKGROUP\" + the login name.
  virtual std::string SamCompatibleUserName(const std::string& configured_user) = 0;
};

// The process-wide provider, loaded under a process-wide lock on first call;
// null when loading failed (the next call tries again).
std::shared_ptr<ProxyAuthProvider> GetProxyAuthProvider();

// Replaces the provider (a scripted one in tests); null returns to the
// system's GSSAPI provider.
void SetProxyAuthProviderForTest(std::shared_ptr<ProxyAuthProvider> provider);

}  // namespace proxy_connect
