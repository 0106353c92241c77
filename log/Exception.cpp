#include "log/Exception.h"

#include <cstring>

#include "log/LogFunctions.h"
#include "log/LogMessage.h"

namespace norv::detail {

namespace {
// "R ns::Class::Func(args) [with T = ...]" -> "ns::Class::Func": the name is
// what precedes the parameter list, back to the first blank outside <>.
std::string QualifiedName(const char* prettyFunction) {
  const std::string text(prettyFunction);
  int depth = 0;
  std::size_t open = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (c == '(' && depth == 0) {
      // "operator()" has its own pair of parentheses before the parameters.
      if (i >= 8 && text.compare(i - 8, 8, "operator") == 0 && i + 1 < text.size() && text[i + 1] == ')') {
        ++i;
        continue;
      }
      open = i;
      break;
    }
  }
  if (open == std::string::npos) return text;
  depth = 0;
  std::size_t start = 0;
  for (std::size_t i = open; i-- > 0;) {
    const char c = text[i];
    if (c == '>') {
      ++depth;
    } else if (c == '<') {
      if (depth > 0) --depth;
    } else if ((c == ' ' || c == '*' || c == '&') && depth == 0) {
      start = i + 1;
      break;
    }
  }
  return text.substr(start, open - start);
}
}  // namespace

void LogThrow(const char* prettyFunction, const char* file, int line, const std::string& message) {
  NORV_LOG(norv::log::TRACE1, norv::log::GENERAL)
      << "Throwing up at " << QualifiedName(prettyFunction) << " in file \"" << file << "\":" << line << ": "
      << message;
}

}  // namespace norv::detail
