/*
 * Masks secrets in message text line by line: RedactCredentials splits at line feeds, RedactLine
 * picks a rule by the name before the first colon, and the helpers match names and find where the
 * secret starts. Line ends are put back as they were, and lines without a colon pass unchanged.
 */
#include "net/HttpRedact.h"

#include <strings.h>

namespace http_client {

namespace {

const char kMask[] = "***";

bool NameIs(const std::string& line, std::size_t colon, const char* name) {
  std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos || start > colon) start = colon;
  // Blanks before the colon are dropped too, so "Authorization : x" still matches.
  std::string n = line.substr(start, colon - start);
  while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.pop_back();
  return strcasecmp(n.c_str(), name) == 0;
}

// value: the text after the colon. Keeps the scheme word and masks the rest.
std::string MaskAfterScheme(const std::string& value) {
  // For " Basic abc" start is 1, end 6 and rest 7, giving " Basic ***".
  std::size_t start = value.find_first_not_of(" \t");
  if (start == std::string::npos) return value;
  std::size_t end = value.find_first_of(" \t", start);
  if (end == std::string::npos) return value;  // scheme word alone carries no secret
  std::size_t rest = value.find_first_not_of(" \t", end);
  if (rest == std::string::npos) return value;
  return value.substr(0, rest) + kMask;
}

bool IsTokenScheme(const std::string& value) {
  std::size_t start = value.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  return strncasecmp(value.c_str() + start, "NTLM", 4) == 0 ||
         strncasecmp(value.c_str() + start, "Negotiate", 9) == 0;
}

std::string RedactLine(const std::string& line) {
  std::size_t colon = line.find(':');
  if (colon == std::string::npos) return line;
  std::string value = line.substr(colon + 1);
  // The CR is set aside so that it is neither masked nor counted as part of the value, and goes
  // back after the mask.
  std::string cr;
  if (!value.empty() && value.back() == '\r') {
    cr = "\r";
    value.pop_back();
  }
  if (NameIs(line, colon, "Proxy-Authorization") || NameIs(line, colon, "Authorization")) {
    std::string masked = MaskAfterScheme(value);
    // A value without a scheme word is masked whole.
    if (masked == value && value.find_first_not_of(" \t") != std::string::npos)
      masked = std::string(" ") + kMask;
    return line.substr(0, colon + 1) + masked + cr;
  }
  if (NameIs(line, colon, "X-norv-room-access-key") && value.find_first_not_of(" \t") != std::string::npos)
    return line.substr(0, colon + 1) + " " + kMask + cr;
  // Other challenges, such as Basic with a realm, stay readable.
  if ((NameIs(line, colon, "Proxy-Authenticate") || NameIs(line, colon, "WWW-Authenticate")) &&
      IsTokenScheme(value))
    return line.substr(0, colon + 1) + MaskAfterScheme(value) + cr;
  return line;
}

}  // namespace

std::string RedactCredentials(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // pos may equal the size: text ending in a line feed gets one last empty line, which adds
  // nothing.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      out += RedactLine(text.substr(pos));
      break;
    }
    out += RedactLine(text.substr(pos, nl - pos));
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

}  // namespace http_client
