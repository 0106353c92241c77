/*
 * Produces the client's authentication tokens for a proxy through a GSSAPI function table that
 * Load obtains. GetProxyAuthProvider hands out one shared provider once it has loaded. A caller
 * then acquires credentials, passes them to InitializeContext for each token of the exchange, and
 * finally gives both handles back to DeleteContext and FreeCredentials. The handles carry raw
 * GSSAPI pointers in their value members, and results are SEC_ codes on success or the GSSAPI
 * major status cast to int on failure.
 */
#include "net/NegotiateAuthProvider.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>

#include "log/Log.h"
#include "net/NtlmChallenge.h"
#include "platform/Gssapi.h"

namespace proxy_connect {

using plat::gss::ForeignAllocations;
using plat::gss::kKerberosOid;
using plat::gss::kNtlmOid;
using plat::gss::kSpnegoOid;

NegotiateAuthProvider::NegotiateAuthProvider() = default;
NegotiateAuthProvider::~NegotiateAuthProvider() = default;

bool NegotiateAuthProvider::Load() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A success is kept, so later calls return here; a failure leaves api_ null, and the next call
  // asks Library again.
  if (api_) return true;
  bool missing = false;
  api_ = plat::gss::Library(nullptr, &missing);
  if (!api_) {
    LogError(missing ? "[INIT SECT LIB] libgssapi_krb5.so.2 load messed up ..."
                     : "[INIT SECT LIB] InitSecurityInterface failed");
    return false;
  }
  return true;
}

std::string NegotiateAuthProvider::StatusText(unsigned major, unsigned minor) const {
  return plat::gss::StatusText(*api_, major, minor);
}

int NegotiateAuthProvider::AcquireKerberos(CredHandle& out) {
  OM_uint32 minor = 0;
  // Kerberos alone first: its failure names the reason (no ticket cache, no
  // ticket); SPNEGO's would only say it found nothing to negotiate.
  gss_OID_set_desc kerberos = {1, &kKerberosOid};
  // The probe only tests whether a Kerberos credential can be had and is released at once. The
  // credential handed to the caller is a second one, acquired for SPNEGO.
  gss_cred_id_t probe = GSS_C_NO_CREDENTIAL;
  OM_uint32 major = api_->acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &kerberos, GSS_C_INITIATE,
                                       &probe, nullptr, nullptr);
  if (GSS_ERROR(major)) {
    LogWarning("[PROXY AUTHENTICATION][Negotiate] no Kerberos ticket: %s", StatusText(major, minor).c_str());
    return static_cast<int>(major);
  }
  api_->release_cred(&minor, &probe);
  gss_OID_set_desc spnego = {1, &kSpnegoOid};
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  major = api_->acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &spnego, GSS_C_INITIATE, &cred, nullptr,
                             nullptr);
  if (!GSS_ERROR(major)) {
    // Only Kerberos goes into a Negotiate header: the proxy's NTLM, when it
    // has one, is answered under its own scheme word.
    major = api_->set_neg_mechs(&minor, cred, &kerberos);
    if (GSS_ERROR(major)) api_->release_cred(&minor, &cred);
  }
  if (GSS_ERROR(major)) {
    LogWarning("[PROXY AUTHENTICATION][Negotiate] no Kerberos credentials: %s",
               StatusText(major, minor).c_str());
    return static_cast<int>(major);
  }
  // Set only after both the acquisition and the restriction to Kerberos have succeeded, so a
  // failure leaves the caller's handle untouched.
  out.value = cred;
  return SEC_E_OK;
}

int NegotiateAuthProvider::AcquireOutboundCredentials(AuthMechanism mechanism, const std::string& user,
                                                      const std::string& password, CredHandle& out) {
  if (!api_) {
    LogError("[InitCredentials] no SSPI");
    return -1;
  }
  ForeignAllocations foreign;
  if (mechanism == AuthMechanism::Kerberos) return AcquireKerberos(out);
  OM_uint32 minor = 0;
  gss_OID_set_desc mechs = {1, &kNtlmOid};
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  OM_uint32 major;
  // An explicit credential needs both parts. With a user but an empty password, the else branch
  // asks for the mechanism's default credential and the user name is not used.
  if (!user.empty() && !password.empty()) {
    gss_buffer_desc name_buffer = {user.size(), const_cast<char*>(user.data())};
    gss_name_t name = GSS_C_NO_NAME;
    major = api_->import_name(&minor, &name_buffer, api_->nt_user_name, &name);
    if (GSS_ERROR(major)) return static_cast<int>(major);
    gss_buffer_desc secret = {password.size(), const_cast<char*>(password.data())};
    major = api_->acquire_cred_with_password(&minor, name, &secret, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
                                             &cred, nullptr, nullptr);
    // Released before the status is checked, so the imported name is freed whether or not the
    // acquisition succeeded.
    api_->release_name(&minor, &name);
  } else {
    major = api_->acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &cred,
                               nullptr, nullptr);
  }
  if (GSS_ERROR(major)) return static_cast<int>(major ? major : 1);
  out.value = cred;
  return SEC_E_OK;
}

// Performs one step of the exchange. A null existing begins a new context; otherwise the step
// continues that one, with input_token holding the peer's reply. SEC_E_OK means the context is
// complete, SEC_I_CONTINUE_NEEDED that another reply is expected; out_token may hold bytes to send
// in either case.
int NegotiateAuthProvider::InitializeContext(AuthMechanism mechanism, CredHandle& credentials,
                                             CtxHandle* existing, const std::string& target,
                                             const std::string* input_token, CtxHandle& out,
                                             std::string& out_token) {
  if (!api_) return -1;
  ForeignAllocations foreign;
  OM_uint32 minor = 0;
  gss_buffer_desc target_buffer = {target.size(), const_cast<char*>(target.data())};
  gss_name_t name = GSS_C_NO_NAME;
  OM_uint32 major = api_->import_name(&minor, &target_buffer, api_->nt_hostbased_service, &name);
  if (GSS_ERROR(major)) return static_cast<int>(major);
  gss_ctx_id_t ctx = existing ? static_cast<gss_ctx_id_t>(existing->value) : GSS_C_NO_CONTEXT;
  gss_buffer_desc input = GSS_C_EMPTY_BUFFER;
  // Declared at this level because input points into its storage, which must stay alive and
  // unchanged until init_sec_context returns.
  std::string challenge;
  const bool kerberos = mechanism == AuthMechanism::Kerberos;
  if (input_token && kerberos) {
    challenge = *input_token;  // the acceptor's SPNEGO reply, read by the mechanism itself
    input.length = challenge.size();
    input.value = const_cast<char*>(challenge.data());
  } else if (input_token) {
    std::string fault;
    if (!PrepareNtlmChallenge(*input_token, challenge, fault)) {
      // This return bypasses the common cleanup below, so the imported name is released here; out
      // and out_token stay as the caller passed them.
      api_->release_name(&minor, &name);
      return static_cast<int>(GSS_S_DEFECTIVE_TOKEN);
    }
    input.length = challenge.size();
    input.value = const_cast<char*>(challenge.data());
  }
  gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
  major = api_->init_sec_context(&minor, static_cast<gss_cred_id_t>(credentials.value), &ctx, name,
                                 kerberos ? &kSpnegoOid : &kNtlmOid, 0, 0, GSS_C_NO_CHANNEL_BINDINGS,
                                 input_token ? &input : GSS_C_NO_BUFFER, nullptr, &output, nullptr, nullptr);
  // Logged before release_buffer reuses minor, which StatusText needs to describe the failure.
  if (kerberos && GSS_ERROR(major)) {
    LogWarning("[PROXY AUTHENTICATION][Negotiate] no Kerberos token for %s: %s", target.c_str(),
               StatusText(major, minor).c_str());
  }
  OM_uint32 ignored = 0;
  api_->release_name(&ignored, &name);
  // Stored whatever the status, so a context left after a failure can still be deleted. When a
  // step continues existing, out normally receives the same pointer; if the two are separate
  // handles, only one of them may go to DeleteContext.
  out.value = ctx;
  // Tokens are binary and may contain zero bytes, so the copy goes by length. It must come before
  // release_buffer frees the library's memory.
  out_token.assign(static_cast<const char*>(output.value), output.length);
  if (output.value) api_->release_buffer(&minor, &output);
  if (major == GSS_S_COMPLETE) return SEC_E_OK;
  if (major == GSS_S_CONTINUE_NEEDED) return SEC_I_CONTINUE_NEEDED;
  return static_cast<int>(major);
}

void NegotiateAuthProvider::DeleteContext(CtxHandle& context) {
  if (!api_ || !context.value) return;
  ForeignAllocations foreign;
  OM_uint32 minor = 0;
  gss_ctx_id_t ctx = static_cast<gss_ctx_id_t>(context.value);
  api_->delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
  // Clearing the handle makes a second call with it return at the guard above.
  context.value = nullptr;
}

void NegotiateAuthProvider::FreeCredentials(CredHandle& credentials) {
  if (!api_ || !credentials.value) return;
  ForeignAllocations foreign;
  OM_uint32 minor = 0;
  gss_cred_id_t cred = static_cast<gss_cred_id_t>(credentials.value);
  api_->release_cred(&minor, &cred);
  // As in DeleteContext, the cleared handle turns a repeated release into a no-op.
  credentials.value = nullptr;
}

// A configured name is returned unchanged. Otherwise the account of the real uid is used, so alice
// gives WORKGROUP\alice; the result is empty when the lookup fails or the entry does not fit the
// buffer.
std::string NegotiateAuthProvider::SamCompatibleUserName(const std::string& configured_user) {
  if (!configured_user.empty()) return configured_user;
  struct passwd pw;
  struct passwd* result = nullptr;
  char buffer[1024];
  if (getpwuid_r(getuid(), &pw, buffer, sizeof(buffer), &result) == 0 && result)
    return std::string("WORKGROUP\\") + pw.pw_name;
  return std::string();
}

namespace {
std::mutex g_providerMutex;
std::shared_ptr<ProxyAuthProvider> g_provider;
}  // namespace

std::shared_ptr<ProxyAuthProvider> GetProxyAuthProvider() {
  std::shared_ptr<ProxyAuthProvider> provider;
  {
    // The lock covers only creating and copying the pointer; Load runs after it is released. The
    // local copy keeps the provider alive if SetProxyAuthProviderForTest replaces the global
    // meanwhile.
    std::lock_guard<std::mutex> lock(g_providerMutex);
    if (!g_provider) g_provider = std::make_shared<NegotiateAuthProvider>();
    provider = g_provider;
  }
  if (!provider->Load()) return nullptr;
  return provider;
}

// Passing null makes the next GetProxyAuthProvider create a NegotiateAuthProvider again.
void SetProxyAuthProviderForTest(std::shared_ptr<ProxyAuthProvider> provider) {
  std::lock_guard<std::mutex> lock(g_providerMutex);
  g_provider = std::move(provider);
}

}  // namespace proxy_connect
