/*
 * Wraps a dlopen handle in an object that owns it.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

namespace plat {

std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(const std::string& name, std::string* error) {
  // Local: the library's names must not resolve anything of ours.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves the library's undefined functions at load, so a missing one fails here and
  // not at a later call.
  if (handle == nullptr) {
    if (error != nullptr) {
      const char* reason = ::dlerror();
      *error = reason != nullptr ? reason : "unknown";
    }
    return nullptr;
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

// Addresses got from Symbol() must not be used after this.
DynamicLibrary::~DynamicLibrary() { ::dlclose(handle_); }

void* DynamicLibrary::Symbol(const std::string& name) const {
  if (name.empty()) return nullptr;
  return ::dlsym(handle_, name.c_str());
}

}  // namespace plat
