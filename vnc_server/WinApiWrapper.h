#pragma once
// Optional system functions: a library bound at run time that may be
// missing on the machine, with a log line for each step, and the one such
// function the capture asks: whether desktop composition is on.

#include <memory>
#include <string>

namespace plat {
class DynamicLibrary;
}

namespace win_api_helpers {

// Loads the library for its lifetime. Any thread.
class WinApiWrapper {
 public:
  explicit WinApiWrapper(const std::string& name);
  ~WinApiWrapper();
  WinApiWrapper(const WinApiWrapper&) = delete;
  WinApiWrapper& operator=(const WinApiWrapper&) = delete;

  // The function's address; null when it or the library is missing.
  void* GetCall(const std::string& function);
  bool IsLoaded() const { return module_ != nullptr; }

 private:
  std::unique_ptr<plat::DynamicLibrary> module_;
  std::string name_;
};

}  // namespace win_api_helpers

// Asks through one process-wide binding of the platform's composition
// library, made on the first call; off when the library or its function is
// missing.
bool IsCompositionEnabled();

// The same question through a binding of the caller's, of the display of
// that name (empty: $DISPLAY). The function is looked up on the first call
// and kept.
class CompositionQuery {
 public:
  CompositionQuery(const std::string& library, const std::string& display = {});
  ~CompositionQuery();
  bool IsCompositionEnabled();

 private:
  win_api_helpers::WinApiWrapper wrapper_;
  std::string display_;
  bool lookedUp_ = false;
  void* function_ = nullptr;
};
