#pragma once
// The hand-over channel between two starts of the client in one login
// session: the running instance publishes an endpoint under a class name, a
// second start finds it and hands over its command line as UTF-16 text.
//
// The endpoint is a Unix socket in the private per-user folder; only peers of
// our own uid are served or spoken to, and a found instance counts only when
// it belongs to our login session.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace plat::proc {

class HandOverEndpoint {
 public:
  // Runs on the endpoint's own thread, one text at a time. The result is
  // what the sender learns (true: taken).
  using OnCopyData = std::function<bool(const std::u16string& text)>;

  // Null when the socket can't be made (no private folder, a live endpoint
  // of the same name already published). Serves until destroyed.
  static std::unique_ptr<HandOverEndpoint> Publish(std::string_view className, OnCopyData onCopyData);

  ~HandOverEndpoint();
  HandOverEndpoint(const HandOverEndpoint&) = delete;
  HandOverEndpoint& operator=(const HandOverEndpoint&) = delete;

  const std::string& Path() const;

  class Impl;

 private:
  explicit HandOverEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct FoundInstance {
  bool found = false;
  pid_t pid = 0;
};

// The socket path for a class name in the current private folder; empty
// when there is no private folder.
std::string HandOverPath(std::string_view className);

// An endpoint of that name published by a process of our uid and session.
FoundInstance FindInstance(std::string_view className);

// Hands the text to the endpoint and waits for its answer. False when there
// is no endpoint of ours, it refuses, or the time-out passes.
bool SendCopyData(std::string_view className, const std::u16string& text, std::chrono::milliseconds timeout);

}  // namespace plat::proc
