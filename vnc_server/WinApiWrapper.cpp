/*
 * Looks up functions in a library loaded at run time and, on top of that, tells whether
 * composition is on for a display. A wrapper tries to open its library once, at construction; a
 * missing library or symbol then shows as a null address. The query owns such a wrapper and
 * answers false while it has no address to call.
 */
#include "vnc_server/WinApiWrapper.h"

#include <mutex>

#include "log/Log.h"
#include "platform/Composition.h"
#include "platform/DynamicLibrary.h"

namespace win_api_helpers {

namespace {

// operation must be a string literal, as it is joined to its neighbours at compile time.
#define WRAPPER_LOG(level, operation) \
  NORV_LOG(level, norv::log::GENERAL) << "win_api_helpers::WinApiWrapper::" operation ": "

}  // namespace

WinApiWrapper::WinApiWrapper(const std::string& name) : name_(name) {
  WRAPPER_LOG(norv::log::INFO, "WinApiWrapper") << "Loading " << name_ << " dll";
  if (name_.empty()) return;
  module_ = plat::DynamicLibrary::Open(name_);
  WRAPPER_LOG(norv::log::INFO, "WinApiWrapper") << name_ << " dll " << (module_ ? " loaded" : " not loaded");
}

WinApiWrapper::~WinApiWrapper() {
  WRAPPER_LOG(norv::log::INFO, "~WinApiWrapper") << name_ << " unloaded";
}

void* WinApiWrapper::GetCall(const std::string& function) {
  if (!module_ || function.empty()) {
    WRAPPER_LOG(norv::log::WARN, "GetCall") << name_ << " dll not loaded";
    return nullptr;
  }
  void* address = module_->Symbol(function);
  if (address != nullptr) {
    WRAPPER_LOG(norv::log::DEBUG, "GetCall") << function << " found in " << name_;
  } else {
    WRAPPER_LOG(norv::log::WARN, "GetCall") << function << " not found in " << name_;
  }
  return address;
}

}  // namespace win_api_helpers

CompositionQuery::CompositionQuery(const std::string& library, const std::string& display)
    : wrapper_(library), display_(display) {}

CompositionQuery::~CompositionQuery() = default;

bool CompositionQuery::IsCompositionEnabled() {
  if (!wrapper_.IsLoaded()) return false;
  if (!lookedUp_) {
    // Set before the lookup, so a missing symbol is searched for only once; the composition state
    // itself is asked anew on each call.
    lookedUp_ = true;
    function_ = wrapper_.GetCall(plat::composition::kOwnerFunction);
  }
  if (function_ == nullptr) return false;
  return plat::composition::IsManaged(reinterpret_cast<plat::composition::OwnerFunction>(function_), display_);
}

bool IsCompositionEnabled() {
  // Lives until the process ends; the capture task is its only caller,
  // the lock only guards against a second one.
  static std::mutex lock;
  // Initialising a local static is thread-safe in C++, so this may precede the lock, which
  // protects the query's cached lookup.
  static CompositionQuery* query = new CompositionQuery(plat::composition::kLibrary);
  std::lock_guard<std::mutex> guard(lock);
  return query->IsCompositionEnabled();
}
