#pragma once
// The hub handshake codec. The request names the application and the host;
// the response carries a code and a description. All integers are unsigned
// 16-bit big-endian.
//
//   request:  L | "IN" | 01 00 | A | appid | H | hostid   (L = 8 + A + H)
//   response: L | 01 00 | code | D | description          (L >= 8, D <= L - 6)
//
// Stateless; any thread.

#include <cstddef>
#include <string>

class CByteStorage;
class TArgumentMap;

class HandshakeGenerator {
 public:
  enum Result {
    kInvalid = -1,             // too short a frame, too long a description, no bytes
    kUnsupportedVersion = 0,   // version bytes other than 01 00
    kAccepted = 1,             // RespCode and RespDesc are set
    kNeedMore = 2,             // the frame is not complete yet
  };

  // out is emptied first. False when an id is longer than the 16-bit length
  // field can say (nothing is written then).
  static bool BuildRequest(const std::string& appId, const std::string& hostId, CByteStorage& out);

  // Parses the frame at the start of bytes[0..*length). On kAccepted
  // *length becomes the frame's size (L + 2): bytes after it belong to the
  // next protocol; on every other result it becomes 0. RespCode is the code
  // as decimal text with a NUL after it; RespDesc the description's bytes.
  static int ParseResponse(TArgumentMap& values, const char* bytes, std::size_t* length);
};
