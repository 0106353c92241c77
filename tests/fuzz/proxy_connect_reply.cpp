// A proxy's replies to CONNECT, round after round, with a provider that
// answers every NTLM step: whatever the proxy sends, the context gives a
// result and never a request with credentials it should not carry.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/ProxyAuthProvider.h"
#include "net/ProxyAuthStateTable.h"
#include "net/ProxyConnectContext.h"

namespace {

class AnsweringProvider : public proxy_connect::ProxyAuthProvider {
 public:
  bool Load() override { return true; }
  int AcquireOutboundCredentials(proxy_connect::AuthMechanism, const std::string&, const std::string&,
                                 proxy_connect::CredHandle& out) override {
    out.value = this;
    return SEC_E_OK;
  }
  int InitializeContext(proxy_connect::AuthMechanism, proxy_connect::CredHandle&, proxy_connect::CtxHandle*,
                        const std::string&,
                        const std::string* input, proxy_connect::CtxHandle& out, std::string& token) override {
    out.value = &context_;
    token = input ? "TYPE3" : "TYPE1";
    return input ? SEC_E_OK : SEC_I_CONTINUE_NEEDED;
  }
  void DeleteContext(proxy_connect::CtxHandle& context) override { context.value = nullptr; }
  void FreeCredentials(proxy_connect::CredHandle& credentials) override { credentials.value = nullptr; }
  std::string SamCompatibleUserName(const std::string& user) override { return user; }

 private:
  int context_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = [] {
    proxy_connect::SetProxyAuthProviderForTest(std::make_shared<AnsweringProvider>());
    return true;
  }();
  (void)installed;
  proxy_connect::AuthStateTable::Instance().ClearForTest();
  auto context = proxy_connect::CreateContext("hub.example.test", "443", "proxy.example.test", "user", "pw");
  if (!context) __builtin_trap();
  // The input is the proxy's side of the conversation, in chunks cut at NUL.
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  while (at <= input.size()) {
    const std::size_t cut = std::min(input.find('\0', at), input.size());
    const int result = context->HandleProxyResponse(input.data() + at, cut - at);
    if (result == proxy_connect::RESULT_CONNECTED || result == proxy_connect::RESULT_FAILED) break;
    if (result == proxy_connect::RESULT_CONTINUE && context->request.empty()) __builtin_trap();
    at = cut + 1;
  }
  return 0;
}
