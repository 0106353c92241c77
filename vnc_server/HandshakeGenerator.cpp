/*
 * Writes the hub request and reads the hub's response, both framed by a leading length that
 * doesn't count its own two bytes. BuildRequest checks the sizes before it appends anything.
 * ParseResponse takes the buffer from its start on each call, so after kNeedMore the caller passes
 * the same bytes again with more behind them.
 */
#include "vnc_server/HandshakeGenerator.h"

#include <cstdint>

#include "log/Log.h"
#include "utilities/CByteStorage.h"
#include "utilities/TArgumentMap.h"

namespace {

void AppendU16(CByteStorage& out, std::size_t value) {
  const unsigned char bytes[2] = {static_cast<unsigned char>((value >> 8) & 0xff),
                                  static_cast<unsigned char>(value & 0xff)};
  out.Append(bytes, sizeof bytes);
}

// Going through unsigned char stops a byte of 0x80 or more from being sign-extended into the upper
// bits.
unsigned ReadU16(const char* at) {
  return (static_cast<unsigned>(static_cast<unsigned char>(at[0])) << 8) |
         static_cast<unsigned>(static_cast<unsigned char>(at[1]));
}

constexpr std::size_t kMaxField = 0xffff;

}  // namespace

bool HandshakeGenerator::BuildRequest(const std::string& appId, const std::string& hostId, CByteStorage& out) {
  out.Release();
  // The 8 is four fixed bytes plus two 2-byte length fields. Ids of 3 and 5 bytes give 16, and 18
  // bytes go out. The sum has to fit 16 bits too, so two ids that fit singly can still be refused
  // together.
  const std::size_t total = 8 + appId.size() + hostId.size();
  if (appId.size() > kMaxField || hostId.size() > kMaxField || total > kMaxField) return false;
  AppendU16(out, total);
  const unsigned char head[4] = {'I', 'N', 0x01, 0x00};
  out.Append(head, sizeof head);
  AppendU16(out, appId.size());
  out.Append(appId.data(), appId.size());
  AppendU16(out, hostId.size());
  out.Append(hostId.data(), hostId.size());
  return true;
}

int HandshakeGenerator::ParseResponse(TArgumentMap& values, const char* bytes, std::size_t* length) {
  if (bytes == nullptr || length == nullptr) {
    LogError("Internal error occured at (%s:%d). Please contact the customer support.", __FILE__, __LINE__);
    if (length != nullptr) *length = 0;
    return kInvalid;
  }
  values.Clear();
  const std::size_t available = *length;
  *length = 0;
  if (available < 2) return kNeedMore;
  const std::size_t frame = ReadU16(bytes);
  if (frame + 2 > available) return kNeedMore;
  if (frame < 8) return kInvalid;
  if (static_cast<unsigned char>(bytes[2]) != 0x01 || bytes[3] != 0x00) return kUnsupportedVersion;

  const std::string code = std::to_string(ReadU16(bytes + 4));
  values.Add("RespCode", CByteStorage(code.c_str()));
  const std::size_t description = ReadU16(bytes + 6);
  // Version, code and description length take 6 of the frame's bytes. With a frame of 10 the
  // description may have 4, ending at byte 12, the frame's end. RespCode is already stored by now,
  // hence the Clear.
  if (description > frame - 6) {
    values.Clear();
    return kInvalid;
  }
  values.Add("RespDesc", CByteStorage(bytes + 8, description));
  *length = frame + 2;
  return kAccepted;
}
