#pragma once
// Log lines of the HTTP clients. Texts use positional placeholders ("%1%");
// a line whose text cannot be formatted is dropped. Each class is written at
// a fixed level: error ERROR, failure WARN, progress INFO, detail TRACE1.
// Any thread.
#include <boost/format.hpp>
#include <string>

namespace http_client {

enum class LogClass { Error, Failure, Progress, Detail };

class HttpLog {
 public:
  static bool Enabled(LogClass c);
  static void Write(LogClass c, const std::string& text);

  template <class... Args>
  static void Line(LogClass c, const char* text, const Args&... args) {
    if (!Enabled(c)) return;
    std::string line;
    try {
      boost::format f(text);
      (void)(f % ... % args);
      line = f.str();
    } catch (const std::exception&) {
      return;
    }
    Write(c, line);
  }
};

}  // namespace http_client
