#pragma once
// Cuts the web UI's byte stream into frames and checks that it speaks the
// web UI protocol and nothing else. A frame is the bytes up to a NUL; it must
// be one <norv>...</norv> element (a line feed or other blanks may follow
// the element) or <norv/>, or the socket-policy request. Frames are kept
// across reads, so a message split over two reads is delivered once.
//
// Anything else (an HTTP request, a WebSocket handshake, bytes before or
// after an element, an empty frame) gives one FOREIGN event as soon as its
// first wrong byte arrives; the framer then takes no more bytes, and the
// connection must be closed. A frame that starts as a <norv> element (or
// <norv/>) but takes more than kMaxMessage bytes (with its NUL) gives one
// OVERSIZED event and is dropped up to its NUL.
//
// Costs time linear in the bytes given: every byte is examined a bounded
// number of times, and the buffer is compacted once per Append.
//
// Not synchronised: one connection's reads, on the I/O thread.

#include <cstddef>
#include <string>

class UiMessageFramer {
 public:
  static constexpr std::size_t kMaxMessage = 8192;
  // At most this many bytes of a foreign frame are kept for the log.
  static constexpr std::size_t kForeignShown = 48;
  static const char kPolicyRequest[];  // "<policy-file-request/>"

  enum EventKind { NONE = 0, MESSAGE, POLICY_REQUEST, OVERSIZED, FOREIGN };
  struct Event {
    EventKind kind = NONE;
    // MESSAGE: the element's body; OVERSIZED: the dropped bytes; FOREIGN:
    // the first bytes of the frame that broke the protocol.
    std::string text;
  };

  // Ignored once a FOREIGN event was given.
  void Append(const char* data, std::size_t length);
  // The next complete event, or kind NONE when more bytes are needed.
  Event Next();

  // Bytes of an unfinished frame kept for the next read.
  std::size_t Pending() const { return buffer_.size() - start_; }
  bool IsBroken() const { return broken_; }
  // Bytes examined, copied or moved so far: what the framer's time is
  // proportional to.
  std::size_t Work() const { return work_; }

 private:
  enum FrameKind { UNDECIDED, ELEMENT, EMPTY_ELEMENT, POLICY, NOT_A_FRAME };

  FrameKind Classify() const;
  // Checks the current frame's bytes from checked_ to end; false when they
  // break the protocol.
  bool CheckFrame(FrameKind kind, std::size_t end);
  Event Foreign();
  Event Oversized(std::size_t length);
  // Ends the current frame after `length` bytes and its NUL.
  void Consume(std::size_t length);

  std::string buffer_;
  std::size_t start_ = 0;    // first byte of the current frame
  std::size_t checked_ = 0;  // bytes of the current frame already checked (none is a NUL)
  std::size_t closeAt_ = std::string::npos;  // "</norv>" in the current frame
  bool skipToNul_ = false;   // inside an oversized frame
  bool broken_ = false;
  std::size_t work_ = 0;
};
