/*
 * Loads the system GSSAPI library on first use and turns its status codes into text. The first
 * call to Library opens the library, fills a table of function pointers and publishes it only when
 * each entry was found. Later calls return the same table or report the same failure, without
 * trying again. StatusText works through a table obtained that way.
 */
#include "platform/Gssapi.h"

#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/DynamicLibrary.h"

// GCC announces AddressSanitizer with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define NORV_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORV_LEAK_CHECKED 1
#endif
#endif
#if defined(NORV_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

namespace plat::gss {

// The count is the bytes of the identifier without the literal's terminating NUL. The cast only
// fits the C struct's field: the literal must not be written to.
gss_OID_desc kKerberosOid = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
gss_OID_desc kSpnegoOid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc kNtlmOid = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

#if defined(NORV_LEAK_CHECKED)
// LeakSanitizer counts these calls per thread, so objects may nest, but each must end on the
// thread that made it.
ForeignAllocations::ForeignAllocations() { __lsan_disable(); }
ForeignAllocations::~ForeignAllocations() { __lsan_enable(); }
#else
ForeignAllocations::ForeignAllocations() = default;
ForeignAllocations::~ForeignAllocations() = default;
#endif

const Api* Library(std::string* reason, bool* missing) {
  static std::once_flag once;
  // These are written only inside call_once, so reading them afterwards needs no lock.
  static const Api* api = nullptr;
  static std::string failure;
  static bool notInstalled = false;
  std::call_once(once, [] {
    ForeignAllocations foreign;
    // Held for the life of the process.
    DynamicLibrary* library = DynamicLibrary::Open("libgssapi_krb5.so.2", &failure).release();
    if (!library) {
      notInstalled = true;
      return;
    }
    auto loaded = std::make_unique<Api>();
    bool ok = true;
    auto get = [&](auto& function, const char* name) {
      function = library->Function<std::remove_reference_t<decltype(function)>>(name);
      // One missing function leaves this false for good, though the remaining look-ups still run.
      ok = ok && function;
    };
    get(loaded->import_name, "gss_import_name");
    get(loaded->release_name, "gss_release_name");
    get(loaded->acquire_cred, "gss_acquire_cred");
    get(loaded->acquire_cred_with_password, "gss_acquire_cred_with_password");
    get(loaded->release_cred, "gss_release_cred");
    get(loaded->init_sec_context, "gss_init_sec_context");
    get(loaded->delete_sec_context, "gss_delete_sec_context");
    get(loaded->release_buffer, "gss_release_buffer");
    get(loaded->display_status, "gss_display_status");
    get(loaded->set_neg_mechs, "gss_set_neg_mechs");
    // The symbol is a variable holding the identifier's pointer, so its address is checked here
    // and dereferenced below.
    auto* userName = static_cast<gss_OID*>(library->Symbol("GSS_C_NT_USER_NAME"));
    auto* hostbased = static_cast<gss_OID*>(library->Symbol("GSS_C_NT_HOSTBASED_SERVICE"));
    if (!ok || !userName || !hostbased) {
      failure = "the GSSAPI library lacks a function";
      return;
    }
    loaded->nt_user_name = *userName;
    loaded->nt_hostbased_service = *hostbased;
    api = loaded.release();
  });
  // On success neither output is written, so a caller must go by the returned pointer.
  if (!api) {
    if (reason) *reason = failure;
    if (missing) *missing = notInstalled;
  }
  return api;
}

std::string StatusText(const Api& api, OM_uint32 major, OM_uint32 minor) {
  std::string text;
  OM_uint32 ignored = 0;
  OM_uint32 more = 0;
  // A nonzero minor code replaces the major one.
  const bool useMinor = minor != 0;
  // One status may have several messages: more carries the library's position between calls and is
  // 0 after the last. A failing call ends the loop with the text gathered so far, perhaps none.
  do {
    gss_buffer_desc part = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(api.display_status(&ignored, useMinor ? minor : major,
                                     useMinor ? GSS_C_MECH_CODE : GSS_C_GSS_CODE, GSS_C_NO_OID, &more,
                                     &part)))
      break;
    if (!text.empty()) text += "; ";
    text.append(static_cast<const char*>(part.value), part.length);
    api.release_buffer(&ignored, &part);
  } while (more != 0);
  return text;
}

}  // namespace plat::gss
