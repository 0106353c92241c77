#pragma once
// NTLM through the system's GSSAPI library (loaded at run time) and its
// NTLMSSP mechanism: raw NTLMSSP tokens, NTLMv2. Credentials come from the
// configured proxy user and password, or the mechanism's own credential file.
#include <memory>
#include <mutex>

#include "net/ProxyAuthProvider.h"

namespace proxy_connect {

class NegotiateAuthProvider : public ProxyAuthProvider {
 public:
  NegotiateAuthProvider();
  ~NegotiateAuthProvider() override;

  bool Load() override;
  int AcquireOutboundCredentials(const std::string& user, const std::string& password,
                                 CredHandle& out) override;
  int InitializeContext(CredHandle& credentials, CtxHandle* existing, const std::string& target,
                        const std::string* input_token, CtxHandle& out, std::string& out_token) override;
  void DeleteContext(CtxHandle& context) override;
  void FreeCredentials(CredHandle& credentials) override;
  std::string SamCompatibleUserName(const std::string& configured_user) override;

 private:
  struct Api;
  std::mutex mutex_;
  std::unique_ptr<Api> api_;  // set once Load succeeded; read without the lock afterwards
};

}  // namespace proxy_connect
