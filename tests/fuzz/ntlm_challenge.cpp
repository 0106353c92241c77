// A proxy's NTLM challenge as the client treats it: checked first, and only
// an accepted one goes on to the system's NTLM mechanism (when installed)
// after a first step of our own. Nothing a proxy sends may crash the client.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/NegotiateAuthProvider.h"
#include "net/NtlmChallenge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string challenge(reinterpret_cast<const char*>(data), size);
  std::string fault;
  std::string prepared;
  if (!proxy_connect::PrepareNtlmChallenge(challenge, prepared, fault)) {
    if (fault.empty()) __builtin_trap();
    return 0;
  }
  static proxy_connect::NegotiateAuthProvider provider;
  static const bool loaded = provider.Load();
  if (!loaded) return 0;
  // Once, as the client does per proxy identity: each acquisition costs the
  // mechanism memory it keeps.
  static proxy_connect::CredHandle credentials;
  static const bool acquired = provider.AcquireOutboundCredentials(proxy_connect::AuthMechanism::Ntlm, "DOMAIN\\user", "password", credentials) == 0;
  if (!acquired) return 0;
  proxy_connect::CtxHandle first;
  std::string token;
  const int started = provider.InitializeContext(proxy_connect::AuthMechanism::Ntlm, credentials, nullptr, "HTTP@proxy.example.test", nullptr, first,
                                                 token);
  if (started == proxy_connect::ProxyAuthProvider::SEC_I_CONTINUE_NEEDED) {
    proxy_connect::CtxHandle next;
    provider.InitializeContext(proxy_connect::AuthMechanism::Ntlm, credentials, &first, "HTTP@proxy.example.test", &challenge, next, token);
    if (next.value != first.value) provider.DeleteContext(next);
  }
  provider.DeleteContext(first);
  return 0;
}
