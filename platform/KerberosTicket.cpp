/*
 * Tests whether the user's Kerberos tickets serve an HTTP host by making a first GSSAPI token for
 * it and throwing the token away. EnvironmentProxyTicket looks up the proxy the environment gives
 * a url and puts its host through CanAuthenticateTo; without a proxy the ticket's flags usable and
 * proxy stay false and no token is tried.
 */
#include "platform/KerberosTicket.h"

#include "platform/Gssapi.h"
#include "platform/ProxyEnvironment.h"

namespace plat::krb {

bool CanAuthenticateTo(const std::string& host, std::string* reason) {
  const gss::Api* gss = gss::Library(reason);
  if (!gss || host.empty()) return false;
  OM_uint32 minor = 0;
  const std::string service = "HTTP@" + host;
  gss_buffer_desc service_buffer = {service.size(), const_cast<char*>(service.data())};
  gss_name_t name = GSS_C_NO_NAME;
  OM_uint32 major = gss->import_name(&minor, &service_buffer, gss->nt_hostbased_service, &name);
  if (GSS_ERROR(major)) {
    if (reason) *reason = gss::StatusText(*gss, major, minor);
    return false;
  }
  // The first token alone: it needs the service's ticket, and the context
  // it starts is dropped at once.
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
  // GSS_ERROR is false for GSS_S_CONTINUE_NEEDED too, so a context that still awaits the peer's
  // answer counts as success.
  major =
      gss->init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &context, name, &gss::kKerberosOid, 0, 0,
                            GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &token, nullptr, nullptr);
  OM_uint32 ignored = 0;
  // The reason is taken before the releases below, whose own status goes to ignored.
  if (GSS_ERROR(major) && reason) *reason = gss::StatusText(*gss, major, minor);
  if (token.value) gss->release_buffer(&ignored, &token);
  if (context != GSS_C_NO_CONTEXT) gss->delete_sec_context(&ignored, &context, GSS_C_NO_BUFFER);
  gss->release_name(&ignored, &name);
  return !GSS_ERROR(major);
}

ProxyTicket EnvironmentProxyTicket(const std::string& url) {
  ProxyTicket ticket;
  const std::string host = http::EnvironmentProxyHost(url, &ticket.login);
  if (host.empty()) return ticket;
  ticket.proxy = true;
  ticket.usable = CanAuthenticateTo(host, &ticket.reason);
  return ticket;
}

}  // namespace plat::krb
