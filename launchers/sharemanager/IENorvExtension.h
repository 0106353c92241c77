#pragma once
// The control object and the library's module: the class factory, the
// count of live objects and server locks that decides whether the library
// may be unloaded, the library's own path, and the version text kept for
// the library's life.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "launchers/sharemanager/NORVShareManager.h"

namespace norvsm {

class CNORVShareManagerModule {
 public:
  static CNORVShareManagerModule& Instance();

  void Lock() { ++locks_; }
  void Unlock() { --locks_; }
  long GetLockCount() const { return locks_; }

  void SetModulePath(const std::string& path);
  std::string ModulePath() const;

  // The class object of the control's class id, or kClassNotAvailable.
  HRESULT GetClassObject(const Guid& clsid, const Guid& iid, void** object);
  HRESULT CanUnloadNow() const { return locks_ == 0 ? kOk : kFalse; }

  // The version text of the first call that read one; read is called then.
  template <typename Read>
  std::u16string CachedVersion(Read read) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!version_) version_ = read();
    return *version_;
  }
  // What the library's unloading does: the kept version goes.
  void Term();

 private:
  CNORVShareManagerModule() = default;

  std::atomic<long> locks_{0};
  mutable std::mutex mutex_;
  std::string path_;
  std::optional<std::u16string> version_;
};

}  // namespace norvsm
