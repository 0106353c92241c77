#pragma once
// The system's GSSAPI library (MIT Kerberos, with whatever mechanisms are
// installed beside it: Kerberos, NTLMSSP), loaded at run time once for the
// process and never unloaded: its mechanisms keep state an unload would
// strand. Any thread.

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <string>

namespace plat::gss {

struct Api {
  decltype(&gss_import_name) import_name = nullptr;
  decltype(&gss_release_name) release_name = nullptr;
  decltype(&gss_acquire_cred) acquire_cred = nullptr;
  decltype(&gss_acquire_cred_with_password) acquire_cred_with_password = nullptr;
  decltype(&gss_release_cred) release_cred = nullptr;
  decltype(&gss_init_sec_context) init_sec_context = nullptr;
  decltype(&gss_delete_sec_context) delete_sec_context = nullptr;
  decltype(&gss_release_buffer) release_buffer = nullptr;
  decltype(&gss_display_status) display_status = nullptr;
  decltype(&gss_set_neg_mechs) set_neg_mechs = nullptr;
  gss_OID nt_user_name = nullptr;
  gss_OID nt_hostbased_service = nullptr;
};

// The library, or null when it is not installed (*missing set) or lacks a
// function; *reason then says which.
const Api* Library(std::string* reason = nullptr, bool* missing = nullptr);

// The mechanism's own words for a status ("No Kerberos credentials
// available", "Ticket expired"): names, never keys.
std::string StatusText(const Api& api, OM_uint32 major, OM_uint32 minor);

// 1.2.840.113554.1.2.2, Kerberos 5.
extern gss_OID_desc kKerberosOid;
// 1.3.6.1.5.5.2, SPNEGO: what a Negotiate header carries.
extern gss_OID_desc kSpnegoOid;
// 1.3.6.1.4.1.311.2.2.10, the NTLMSSP mechanism.
extern gss_OID_desc kNtlmOid;

// While one lives on a thread, leak checking of our own code overlooks what
// the mechanisms allocate: the NTLM one keeps digest objects it never frees.
class ForeignAllocations {
 public:
  ForeignAllocations();
  ~ForeignAllocations();
  ForeignAllocations(const ForeignAllocations&) = delete;
  ForeignAllocations& operator=(const ForeignAllocations&) = delete;
};

}  // namespace plat::gss
