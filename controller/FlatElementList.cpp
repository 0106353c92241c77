/*
 * Splits a flat run of elements into a key-to-value map in one forward scan, without building a
 * tree. For example, "<a>1</a><b/>" stores "1" under a and an empty value under b.
 */
#include "controller/FlatElementList.h"

void ParseFlatElementList(const std::string& text, std::map<std::string, std::string>& out) {
  std::string::size_type at = 0;
  while (at < text.size()) {
    const std::string::size_type open = text.find('<', at);
    if (open == std::string::npos) return;
    const std::string::size_type close = text.find('>', open + 1);
    if (close == std::string::npos) return;
    std::string key = text.substr(open + 1, close - open - 1);
    at = close + 1;
    if (key.empty() || key[0] == '/') continue;  // "<>" or a closing tag without its element
    if (key.back() == '/') {
      key.pop_back();
      if (!key.empty()) out[key].clear();
      continue;
    }
    const std::string end = "</" + key + ">";
    const std::string::size_type valueEnd = text.find(end, at);
    // The scan resumes just after the opening tag, so "<a><b>1</b>" still stores b.
    if (valueEnd == std::string::npos) continue;  // no closing tag: the text after it is still scanned
    out[key] = text.substr(at, valueEnd - at);
    at = valueEnd + end.size();
  }
}
