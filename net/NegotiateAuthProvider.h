#pragma once
// NTLM and Kerberos through the system's GSSAPI library (loaded at run
// time). NTLM: its NTLMSSP mechanism, raw NTLMSSP tokens, NTLMv2, with the
// configured proxy user and password or the mechanism's own credential file.
// Kerberos: SPNEGO limited to Kerberos, with the ticket of the user's
// credential cache (KRB5CCNAME) for the service HTTP@<proxy>.
#include <mutex>

#include "net/ProxyAuthProvider.h"

namespace plat::gss {
struct Api;
}

namespace proxy_connect {

class NegotiateAuthProvider : public ProxyAuthProvider {
 public:
  NegotiateAuthProvider();
  ~NegotiateAuthProvider() override;

  bool Load() override;
  int AcquireOutboundCredentials(AuthMechanism mechanism, const std::string& user,
                                 const std::string& password, CredHandle& out) override;
  int InitializeContext(AuthMechanism mechanism, CredHandle& credentials, CtxHandle* existing,
                        const std::string& target, const std::string* input_token, CtxHandle& out,
                        std::string& out_token) override;
  void DeleteContext(CtxHandle& context) override;
  void FreeCredentials(CredHandle& credentials) override;
  std::string SamCompatibleUserName(const std::string& configured_user) override;

 private:
  int AcquireKerberos(CredHandle& out);
  std::string StatusText(unsigned major, unsigned minor) const;
  std::mutex mutex_;
  const plat::gss::Api* api_ = nullptr;  // set once Load succeeded; read without the lock afterwards
};

}  // namespace proxy_connect
