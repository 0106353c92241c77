#pragma once
// One HTTP response as the response parser fills it.
#include <string>

#include "net/HttpHeaderMap.h"

namespace http {

struct response {
  int http_version_major = 0;
  int http_version_minor = 0;
  std::string reason;
  int status = 0;
  header_map headers;
  std::string body;

  void clear() { *this = response(); }
};

}  // namespace http
