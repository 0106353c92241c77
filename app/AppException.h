#pragma once
// The plain exception with a message that the registry readers and the web
// UI bridge throw (malformed input, a registry key that can't be read).

#include <exception>
#include <string>

class app_exception : public std::exception {
 public:
  explicit app_exception(std::string message);
  const char* what() const noexcept override;

 private:
  std::string message_;
};
