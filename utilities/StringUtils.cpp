/*
 * Splits text at a delimiter set or a single character, and converts UTF-16 through the platform
 * layer.
 */
#include "utilities/StringUtils.h"

#include "platform/Text.h"

void TokenizeString(std::vector<std::string>& out, const std::string& text,
                    const std::string& delimiters) {
  // Skipping delimiters before each piece prevents empty ones: ",a,,b" split at "," gives "a" and
  // "b".
  std::string::size_type start = text.find_first_not_of(delimiters);
  while (start != std::string::npos) {
    const std::string::size_type end = text.find_first_of(delimiters, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = text.find_first_not_of(delimiters, end);
  }
}

void SplitAtChar(std::vector<std::string>& out, const std::string& text, char separator) {
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type end = text.find(separator, start);
    if (end == std::string::npos) {
      // Reached for empty text too, which gives one empty piece; "a," gives "a" and "".
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

void WideToNarrow(std::string& out, const std::u16string& text) {
  out = plat::text::Utf16ToUtf8(text);
}
