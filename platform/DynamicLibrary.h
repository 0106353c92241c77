#pragma once
// A shared library bound at run time (dlopen), for optional system
// functions that may be missing on the machine. Any thread.

#include <memory>
#include <string>

namespace plat {

class DynamicLibrary {
 public:
  // name as dlopen takes it ("libGL.so.1"); null when it can't be loaded,
  // with the loader's reason in *error.
  static std::unique_ptr<DynamicLibrary> Open(const std::string& name, std::string* error = nullptr);
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The function's address; null when the library has none of that name.
  void* Symbol(const std::string& name) const;

  // The address as a function of type F.
  template <typename F>
  F Function(const std::string& name) const {
    return reinterpret_cast<F>(Symbol(name));
  }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace plat
