/*
 * Turns the tunnel's error values into text for boost::system. Each of the two category classes
 * hands its own table to TextOf, which takes the value as the index, and the accessors at the end
 * return the one constant object of each class. A text depends on nothing but the category and the
 * value.
 */
#include "bosh/common/error.h"

#include <iterator>
#include <string>

namespace bosh {

namespace {

// N comes from the array itself, so the bound follows when a table grows.
template <size_t N>
std::string TextOf(const char* const (&texts)[N], int value) {
  // Negative values and those past the table still get a text: with the nine library texts, 8
  // gives "SSL error" and 9 gives "Unknown".
  if (value < 0 || value >= static_cast<int>(N)) return "Unknown";
  return texts[value];
}

class error_category_impl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "BOSH Library"; }
  std::string message(int value) const override {
    // Entry n must describe the library_error of value n, so a new error takes the same place in
    // both.
    static const char* const texts[] = {"None",
                                        "Session reset due to protocol error",
                                        "Session timed out",
                                        "Pending async call canceled by the user",
                                        "Invalid session",
                                        "HTTP error returned by proxy or non-BOSH party",
                                        "Receive buffer overflow",
                                        "Proxy authentication required",
                                        "SSL error"};
    return TextOf(texts, value);
  }
};

class protocol_error_category_impl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "BOSH Protocol"; }
  std::string message(int value) const override {
    // Indexed by the protocol code, 0 to 12; a text inserted in the middle would shift every later
    // one.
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
    return TextOf(texts, value);
  }
};

// Constant-initialised (no user-provided constructor state), so both exist
// before any code runs and are never duplicated.
const error_category_impl library_category;
const protocol_error_category_impl protocol_category;

}  // namespace

const boost::system::error_category& get_error_category() { return library_category; }
const boost::system::error_category& get_protocol_error_category() { return protocol_category; }

}  // namespace bosh
