#include "platform/KerberosTicket.h"

#include <gssapi/gssapi.h>

#include <memory>
#include <mutex>

#include "platform/DynamicLibrary.h"
#include "platform/ProxyEnvironment.h"

namespace plat::krb {

namespace {

// 1.2.840.113554.1.2.2, Kerberos 5.
gss_OID_desc kKerberosOid = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};

struct Gss {
  // Never unloaded: the mechanisms keep state that an unload would strand.
  std::unique_ptr<DynamicLibrary> library;
  decltype(&gss_import_name) import_name = nullptr;
  decltype(&gss_release_name) release_name = nullptr;
  decltype(&gss_init_sec_context) init_sec_context = nullptr;
  decltype(&gss_delete_sec_context) delete_sec_context = nullptr;
  decltype(&gss_release_buffer) release_buffer = nullptr;
  decltype(&gss_display_status) display_status = nullptr;
  gss_OID nt_hostbased_service = nullptr;
};

const Gss* Load(std::string* reason) {
  static std::once_flag once;
  static Gss* gss = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    auto loaded = new Gss;
    loaded->library = DynamicLibrary::Open("libgssapi_krb5.so.2", &failure);
    if (!loaded->library) {
      delete loaded;
      return;
    }
    const DynamicLibrary& l = *loaded->library;
    loaded->import_name = l.Function<decltype(&gss_import_name)>("gss_import_name");
    loaded->release_name = l.Function<decltype(&gss_release_name)>("gss_release_name");
    loaded->init_sec_context = l.Function<decltype(&gss_init_sec_context)>("gss_init_sec_context");
    loaded->delete_sec_context = l.Function<decltype(&gss_delete_sec_context)>("gss_delete_sec_context");
    loaded->release_buffer = l.Function<decltype(&gss_release_buffer)>("gss_release_buffer");
    loaded->display_status = l.Function<decltype(&gss_display_status)>("gss_display_status");
    auto* hostbased = static_cast<gss_OID*>(l.Symbol("GSS_C_NT_HOSTBASED_SERVICE"));
    if (!loaded->import_name || !loaded->release_name || !loaded->init_sec_context ||
        !loaded->delete_sec_context || !loaded->release_buffer || !loaded->display_status || !hostbased) {
      failure = "the GSSAPI library lacks a function";
      delete loaded;
      return;
    }
    loaded->nt_hostbased_service = *hostbased;
    gss = loaded;
  });
  if (!gss && reason) *reason = failure;
  return gss;
}

std::string StatusText(const Gss& gss, OM_uint32 major, OM_uint32 minor) {
  std::string text;
  OM_uint32 ignored = 0;
  OM_uint32 more = 0;
  const bool use_minor = minor != 0;
  do {
    gss_buffer_desc part = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(gss.display_status(&ignored, use_minor ? minor : major,
                                     use_minor ? GSS_C_MECH_CODE : GSS_C_GSS_CODE, GSS_C_NO_OID, &more, &part)))
      break;
    if (!text.empty()) text += "; ";
    text.append(static_cast<const char*>(part.value), part.length);
    gss.release_buffer(&ignored, &part);
  } while (more != 0);
  return text;
}

}  // namespace

bool CanAuthenticateTo(const std::string& host, std::string* reason) {
  const Gss* gss = Load(reason);
  if (!gss || host.empty()) return false;
  OM_uint32 minor = 0;
  const std::string service = "HTTP@" + host;
  gss_buffer_desc service_buffer = {service.size(), const_cast<char*>(service.data())};
  gss_name_t name = GSS_C_NO_NAME;
  OM_uint32 major = gss->import_name(&minor, &service_buffer, gss->nt_hostbased_service, &name);
  if (GSS_ERROR(major)) {
    if (reason) *reason = StatusText(*gss, major, minor);
    return false;
  }
  // The first token alone: it needs the service's ticket, and the context
  // it starts is dropped at once.
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
  major = gss->init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &context, name, &kKerberosOid, 0, 0,
                                GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &token, nullptr, nullptr);
  OM_uint32 ignored = 0;
  if (GSS_ERROR(major) && reason) *reason = StatusText(*gss, major, minor);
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
