#pragma once
// Cuts the web UI's byte stream into events: each <norv>...</norv> element
// (or <norv/>) with the NUL after it, the socket-policy request, and an
// oversized message. Bytes are kept across reads, so a message split over
// two reads is delivered once; bytes in front of an element are skipped.
// A message (element and its NUL) may take kMaxMessage bytes; a longer one,
// or more than kMaxMessage bytes without a complete element, gives one
// OVERSIZED event and is dropped up to the next NUL.
//
// Not synchronised: one connection's reads, on the I/O thread.

#include <cstddef>
#include <string>

class UiMessageFramer {
 public:
  static constexpr std::size_t kMaxMessage = 8192;
  static const char kPolicyRequest[];  // "<policy-file-request/>"

  enum EventKind { NONE = 0, MESSAGE, POLICY_REQUEST, OVERSIZED };
  struct Event {
    EventKind kind = NONE;
    std::string text;  // MESSAGE: the element's body; OVERSIZED: the dropped bytes
  };

  void Append(const char* data, std::size_t length);
  // The next complete event, or kind NONE when more bytes are needed.
  Event Next();

  std::size_t Pending() const { return buffer_.size(); }

 private:
  Event Oversized(std::size_t dropUpTo);

  std::string buffer_;
  bool skipToNul_ = false;  // after an oversized message
};
