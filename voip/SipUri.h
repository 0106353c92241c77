#pragma once
// A "sip:" or "sips:" URI split as the SIP stack splits it:
//   scheme ":" [userinfo "@"] hostport *(";" param) ["?" headers]
// The userinfo ends at the first "@". Only the parameters after the
// hostport count as the URI's: ";transport=tls" in a user part or a header
// is text, not a transport. Parameter names and the transport's value
// compare without regard to letter case, %XX escapes decoded.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace norv::impl {

class SipUri {
 public:
  struct Param {
    // The text's [begin, end), the leading ";" included.
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string name;   // lower case, decoded
    std::string value;  // decoded; empty without "="
  };

  // Nothing when the text is not a sip: or sips: URI.
  static std::optional<SipUri> Parse(const std::string& text);

  const std::string& Text() const { return text_; }
  bool Secure() const { return secure_; }
  // Between the scheme (or the userinfo) and the parameters.
  std::string HostPort() const { return text_.substr(host_begin_, host_end_ - host_begin_); }
  // Where parameters end and the headers (if any) begin.
  std::size_t ParamsEnd() const { return params_end_; }
  const std::vector<Param>& Params() const { return params_; }

  // The values of every transport parameter, lower case, in order.
  std::vector<std::string> Transports() const;
  // The first transport parameter's value, lower case; empty when none.
  // The stack takes the first too.
  std::string Transport() const;
  // "sips:", or a transport of "tls".
  bool IsTls() const { return secure_ || Transport() == "tls"; }

 private:
  std::string text_;
  bool secure_ = false;
  std::size_t host_begin_ = 0;
  std::size_t host_end_ = 0;
  std::size_t params_end_ = 0;
  std::vector<Param> params_;
};

// The host a call's URI names for choosing the local address: what
// ^sips?:(.*@)?([0-9a-zA-Z._-]+) captures as its host, searched by hand
// because the regex engine recurses once per character and a long URI
// overflowed the stack. Empty when the pattern does not match.
std::string HintHost(const std::string& text);

}  // namespace norv::impl
