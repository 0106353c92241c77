#pragma once
// The security provider behind NTLM and Kerberos (Negotiate) proxy
// authentication: credentials and a context that yields one token per step.
// One process-wide provider, loaded on first need; when it cannot load or has
// no credentials the step fails and the proxy's next scheme remains the
// fallback. Implementations are thread-safe.
#include <memory>
#include <string>

namespace proxy_connect {

struct CredHandle {
  void* value = nullptr;
};
struct CtxHandle {
  void* value = nullptr;
};

// NTLM: raw NTLMSSP tokens, sent with the scheme word "NTLM". Kerberos:
// SPNEGO tokens that carry only Kerberos, from the user's ticket cache,
// sent with the scheme word "Negotiate".
enum class AuthMechanism { Ntlm, Kerberos };

class ProxyAuthProvider {
 public:
  static constexpr int SEC_E_OK = 0;
  static constexpr int SEC_I_CONTINUE_NEEDED = 0x90312;

  virtual ~ProxyAuthProvider() = default;

  // Idempotent; false (with "[INIT SECT LIB] ..." logged) when the mechanism is absent.
  virtual bool Load() = 0;
  // NTLM: user "DOMAIN\user" and password; an empty user takes the
  // provider's own default credentials. Kerberos: the ticket cache's
  // credentials (user and password play no part). Returns SEC_E_OK or a
  // failure status; a Kerberos failure is logged with its reason.
  virtual int AcquireOutboundCredentials(AuthMechanism mechanism, const std::string& user,
                                         const std::string& password, CredHandle& out) = 0;
  // existing is null on the first step. Returns SEC_E_OK, SEC_I_CONTINUE_NEEDED
  // or a failure status (for Kerberos logged with its reason); out_token gets
  // the raw token to send.
  virtual int InitializeContext(AuthMechanism mechanism, CredHandle& credentials, CtxHandle* existing,
                                const std::string& target, const std::string* input_token, CtxHandle& out,
                                std::string& out_token) = 0;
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
