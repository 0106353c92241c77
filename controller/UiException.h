#pragma once
// What malformed web UI input raises: app_exception, a plain exception with
// a message text ("missing tag: x", "wrong id:x", "wrong type:x").

#include <exception>
#include <string>

class app_exception : public std::exception {
 public:
  explicit app_exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};
