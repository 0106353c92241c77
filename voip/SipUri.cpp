/*
 * Splits a sip: or sips: URI into offsets and decoded parameters, and picks a host out of raw
 * text. Parse keeps the text and records where host and parameters end, so that HostPort can cut
 * from it later; Transports and Transport then work on the decoded parameters. HintHost shares
 * none of this: it scans the text itself and accepts the scheme in lower case alone.
 */
#include "voip/SipUri.h"

#include <algorithm>

#include "platform/Text.h"

namespace norv::impl {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded (a "%" without two hex digits stays as it is),
// optionally lower-cased.
std::string Decoded(const std::string& text, bool lower) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      // "%2D" gives 2 * 16 + 13 = 45, a "-". The result is not scanned again, so "%2541" ends as
      // "%41".
      c = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    }
    out += lower ? plat::text::AsciiLower(c) : c;
  }
  return out;
}

}  // namespace

// For "sip:a@h;transport=TLS?x=1" the host is [6, 7) and the parameters are [7, 21).
std::optional<SipUri> SipUri::Parse(const std::string& text) {
  SipUri uri;
  std::size_t at;
  if (plat::text::AsciiStartsWithNoCase(text, "sips:")) {
    uri.secure_ = true;
    at = 5;
  } else if (plat::text::AsciiStartsWithNoCase(text, "sip:")) {
    at = 4;
  } else {
    return std::nullopt;
  }
  uri.text_ = text;
  // No "@" is allowed past the userinfo, so the first one ends it.
  const std::size_t userEnd = text.find('@', at);
  if (userEnd != std::string::npos) at = userEnd + 1;
  uri.host_begin_ = at;
  const std::size_t headers = text.find('?', at);
  uri.params_end_ = headers == std::string::npos ? text.size() : headers;
  const std::size_t firstParam = text.find(';', at);
  // A missing ";" is npos and one inside the headers lies past params_end_, so both leave the
  // parameter list empty.
  uri.host_end_ = firstParam < uri.params_end_ ? firstParam : uri.params_end_;
  for (std::size_t begin = uri.host_end_; begin < uri.params_end_;) {
    std::size_t end = text.find(';', begin + 1);
    if (end == std::string::npos || end > uri.params_end_) end = uri.params_end_;
    const std::string item = text.substr(begin + 1, end - begin - 1);
    if (!item.empty()) {
      Param param;
      param.begin = begin;
      param.end = end;
      const std::size_t equals = item.find('=');
      // Decoding follows the split, so an escaped ";" or "=" stays part of its name or value.
      // Without "=" the npos length takes the whole item as the name.
      param.name = Decoded(item.substr(0, equals), true);
      if (equals != std::string::npos) param.value = Decoded(item.substr(equals + 1), false);
      uri.params_.push_back(std::move(param));
    }
    begin = end;
  }
  return uri;
}

std::vector<std::string> SipUri::Transports() const {
  std::vector<std::string> values;
  for (const Param& param : params_) {
    if (param.name != "transport") continue;
    values.push_back(plat::text::AsciiLower(param.value));
  }
  return values;
}

std::string SipUri::Transport() const {
  const std::vector<std::string> values = Transports();
  return values.empty() ? std::string() : values.front();
}

std::string HintHost(const std::string& text) {
  std::size_t start;
  if (text.compare(0, 4, "sip:") == 0) {
    start = 4;
  } else if (text.compare(0, 5, "sips:") == 0) {
    start = 5;
  } else {
    return {};
  }
  const auto isHost = [&text](std::size_t i) {
    if (i >= text.size()) return false;
    const char c = text[i];
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '_';
  };
  // The greedy user part reaches the last "@" before a line break that a host
  // character follows; without one the host starts after the scheme.
  std::size_t host = start;
  const std::size_t lineEnd = std::min(text.find_first_of("\r\n", start), text.size());
  for (std::size_t i = lineEnd; i > start; --i) {
    // Searching backwards finds the last usable "@": "sip:a@b@" skips the final one, which no host
    // character follows, and yields "b".
    if (text[i - 1] == '@' && isHost(i)) {
      host = i;
      break;
    }
  }
  std::size_t end = host;
  while (isHost(end)) ++end;
  return text.substr(host, end - host);
}

}  // namespace norv::impl
