#include "net/HttpErrorCategory.h"

#include <string>

namespace http_client {

namespace {

class LibraryCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "BOSH Library"; }
  std::string message(int value) const override {
    static const char* const texts[] = {"None",
                                        "Session reset due to protocol error",
                                        "Session timed out",
                                        "Pending async call canceled by the user",
                                        "Invalid session",
                                        "HTTP error returned by proxy or non-BOSH party",
                                        "Receive buffer overflow",
                                        "Proxy authentication required",
                                        "SSL error"};
    if (value < 0 || value >= static_cast<int>(sizeof(texts) / sizeof(texts[0]))) return "Unknown";
    return texts[value];
  }
};

class ProtocolCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "BOSH Protocol"; }
  std::string message(int value) const override {
    static const char* const texts[] = {"Success",
                                        "Access denied",
                                        "Unknown destination",
                                        "Cannot connect to destination",
                                        "Party shutdown",
                                        "Party shutdown acknowledge",
                                        "Session expired due to inactivity",
                                        "Implicit close due to no user reference to the session.",
                                        "Failed to parse packet",
                                        "Message unexpected in this state",
                                        "Party version is not supported",
                                        "Party did not control flow",
                                        "SSL is not supported"};
    if (value < 0 || value >= static_cast<int>(sizeof(texts) / sizeof(texts[0]))) return "Unknown";
    return texts[value];
  }
};

}  // namespace

const boost::system::error_category& library_error_category() {
  static const LibraryCategory category;
  return category;
}

const boost::system::error_category& protocol_error_category() {
  static const ProtocolCategory category;
  return category;
}

}  // namespace http_client
