#pragma once
// A display that is a real X server less some extensions: it relays every
// connection to the server, and answers QueryExtension for a hidden name
// "not present" and leaves the name out of ListExtensions. All else passes
// unchanged. For servers that can't run without an extension (Xvfb
// started without XFIXES aborts when a second client leaves). Its own
// display number is one no server is on: Xvfb skips a number whose address
// is taken.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class XExtensionHider {
 public:
  // server: ":N", reached on its abstract local address.
  XExtensionHider(std::string server, std::vector<std::string> hidden);
  ~XExtensionHider();
  XExtensionHider(const XExtensionHider&) = delete;
  XExtensionHider& operator=(const XExtensionHider&) = delete;

  // Whether it listens; else error() tells why.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // ":M", the display clients connect to.
  const std::string& display() const { return display_; }

 private:
  void Run();

  std::string server_;
  std::vector<std::string> hidden_;
  std::string error_;
  std::string display_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace testsupport
