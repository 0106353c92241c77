// The library's entry points: libNORVShareManager.so exports these four
// names and nothing else (see exports.map).

#include <dlfcn.h>

#include "launchers/sharemanager/ControlRegistry.h"
#include "launchers/sharemanager/IENorvExtension.h"

namespace {

// The library's own full path, as the registration and the control's
// hosted page name it.
__attribute__((constructor)) void Attach() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&Attach), &info) != 0 && info.dli_fname != nullptr)
    norvsm::CNORVShareManagerModule::Instance().SetModulePath(info.dli_fname);
}

__attribute__((destructor)) void Detach() { norvsm::CNORVShareManagerModule::Instance().Term(); }

}  // namespace

extern "C" {

norvsm::HRESULT DllCanUnloadNow() { return norvsm::CNORVShareManagerModule::Instance().CanUnloadNow(); }

norvsm::HRESULT DllGetClassObject(const norvsm::Guid* clsid, const norvsm::Guid* iid, void** object) {
  if (clsid == nullptr || iid == nullptr) return norvsm::kPointer;
  return norvsm::CNORVShareManagerModule::Instance().GetClassObject(*clsid, *iid, object);
}

norvsm::HRESULT DllRegisterServer() {
  const std::string path = norvsm::CNORVShareManagerModule::Instance().ModulePath();
  if (path.empty()) return norvsm::kFail;
  return norvsm::RegisterControl(path);
}

norvsm::HRESULT DllUnregisterServer() { return norvsm::UnregisterControl(); }

}  // extern "C"
