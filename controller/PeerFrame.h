#pragma once
// The frames the client and its web-UI peer (norv-webhost, or a test's fake)
// exchange over their socket pair: a 4-byte big-endian length, then a type
// byte, a 4-byte call id, a 4-byte field count and each field as a 4-byte
// length and its bytes. Fields are UTF-8; calls carry <invoke> documents.
//
// Frames from the client: kLoad, kNavigate, kCall and kFindMovie are answered
// with kOk / kFailed / kResult of the same id; kBackground (id: colour),
// kWindowed, kSilent and kDropTarget (id: 0/1), kStop and kResize (width,
// height) are not answered. Each kFlashCall of the peer gets one answer of
// its id: kReturnValue (field: the result, absent when there is none) or
// kFailed (field: why) when the client could not handle it.
// Frames from the peer: kHello (field: its window id, decimal) once it is
// up, or kUnavailable (field: why); kFlashCall (the movie's <invoke>),
// kScriptCall (name, arguments, argc, "1" when the last was a string),
// kDocumentComplete (url).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "controller/InvokeXml.h"

namespace norv::webui {

enum class FrameType : char {
  kLoad = 'L',
  kNavigate = 'N',
  kCall = 'C',
  kFindMovie = 'F',
  kBackground = 'G',
  kWindowed = 'W',
  kSilent = 'S',
  kDropTarget = 'P',
  kStop = 'T',
  kResize = 'Z',
  kReturnValue = 'V',
  kOk = 'A',
  kFailed = 'E',
  kResult = 'R',
  kHello = 'H',
  kUnavailable = 'U',
  kFlashCall = 'I',
  kScriptCall = 'J',
  kDocumentComplete = 'D',
};

struct Frame {
  FrameType type = FrameType::kOk;
  std::uint32_t id = 0;
  std::vector<std::string> fields;

  const std::string& Field(std::size_t i) const;
};

// Bigger frames are a broken peer: refused when written, fatal when read.
constexpr std::size_t kMaxFrameBytes = kMaxInvokeBytes + 64 * 1024;
constexpr std::size_t kMaxFrameFields = 8;

// Empty when the frame is too big or has too many fields.
std::string EncodeFrame(const Frame& frame);

// Cuts frames out of a byte stream as it arrives.
class FrameReader {
 public:
  enum class Result { kFrame, kNeedMore, kMalformed };
  void Append(const char* data, std::size_t size) { buffer_.append(data, size); }
  // kMalformed is final: the stream can't be resynchronised.
  Result Next(Frame& frame);

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
  bool broken_ = false;
};

}  // namespace norv::webui
