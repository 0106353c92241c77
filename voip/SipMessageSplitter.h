#pragma once
// Cuts a SIP byte stream (RFC 3261 over a stream transport) into what can be
// passed on whole: a message with its body, or a run of keep-alive line
// ends. Bytes it cannot read as SIP (no header end within kMaxHeaderBytes,
// a bad Content-Length) switch it to passing everything on as it comes, so
// that it never holds a stream back for good. One thread at a time.

#include <cstddef>
#include <optional>
#include <string>

namespace norv::impl {

class SipMessageSplitter {
 public:
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

  void Append(const char* data, std::size_t size);
  // The next piece to pass on, or nothing until more bytes come.
  std::optional<std::string> Next();
  // True once the stream could not be read as SIP.
  bool PassingThrough() const { return passing_; }

  // The method of a request ("" for a response or no message), and the
  // value of its Call-ID header (long or compact form; "" without one).
  static std::string Method(const std::string& message);
  static std::string CallId(const std::string& message);

 private:
  std::string buffer_;
  bool passing_ = false;
};

}  // namespace norv::impl
