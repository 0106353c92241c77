/*
 * Validates an NTLM type-2 message and repairs a copy of it for the mechanism. The order of steps
 * matters: Le16 and Le32 do not check bounds, so the header size is tested first, and fields
 * pointing outside the message are emptied before TargetInfoTerminated follows their offsets.
 * Completing a short header comes later, because it can empty further fields, and the target name
 * check has to see the final result.
 */
#include "net/NtlmChallenge.h"

#include <cstdint>

namespace proxy_connect {

namespace {

constexpr std::size_t kHeaderSize = 48;
constexpr std::size_t kHeaderWithVersionSize = 56;
constexpr std::size_t kTargetNameField = 12;
constexpr std::size_t kTargetInfoField = 40;
constexpr uint32_t kFlagUnicode = 0x00000001;
constexpr uint32_t kFlagOem = 0x00000002;
constexpr uint32_t kFlagNtlm = 0x00000200;
constexpr uint32_t kFlagTargetTypes = 0x00010000 | 0x00020000;  // domain, server

// Going through unsigned char prevents sign extension: bytes 0x30, 0x82 give 0x8230.
uint16_t Le16(const std::string& b, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

uint32_t Le32(const std::string& b, std::size_t at) {
  return static_cast<uint32_t>(Le16(b, at)) | static_cast<uint32_t>(Le16(b, at + 2)) << 16;
}

// A payload field (length, maximum length, offset) that is empty or lies
// inside the message after the header.
bool FieldInside(const std::string& message, std::size_t field) {
  const uint32_t length = Le16(message, field);
  // Held in 64 bits so that the sum below cannot wrap: offset 0xFFFFFFF0 plus length 0x20 would
  // become 0x10 in 32 bits and pass.
  const uint64_t offset = Le32(message, field + 4);
  return length == 0 || (offset >= kHeaderSize && offset + length <= message.size());
}

// Empty, pointing at the end of the message.
void EmptyField(std::string& message, std::size_t field) {
  const uint32_t end = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) message[field + i] = 0;
  for (int i = 0; i < 4; ++i) message[field + 4 + i] = static_cast<char>((end >> (8 * i)) & 0xFF);
}

// Walks entries of a two-byte id, a two-byte size and that many data bytes. The field must already
// lie inside the message. An 8-byte list holding one entry with 4 data bytes fails; four more zero
// bytes would terminate it.
bool TargetInfoTerminated(const std::string& message) {
  const uint32_t length = Le16(message, kTargetInfoField);
  if (length == 0) return true;
  std::size_t at = Le32(message, kTargetInfoField + 4);
  const std::size_t end = at + length;
  while (at + 4 <= end) {
    const uint16_t id = Le16(message, at);
    const uint16_t size = Le16(message, at + 2);
    at += 4;
    if (id == 0) return true;  // the list's terminator
    if (at + size > end) return false;
    at += size;
  }
  return false;
}

}  // namespace

bool PrepareNtlmChallenge(const std::string& message, std::string& prepared, std::string& fault) {
  if (message.size() < kHeaderSize) {
    fault = "message of " + std::to_string(message.size()) + " bytes is shorter than a challenge header";
    return false;
  }
  if (message.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0 || Le32(message, 8) != 2) {
    fault = "not a challenge message";
    return false;
  }
  const uint32_t flags = Le32(message, 20);
  if ((flags & (kFlagUnicode | kFlagOem)) == 0 || (flags & kFlagNtlm) == 0) {
    fault = "flags lack a character set or NTLM";
    return false;
  }
  prepared = message;
  if (!FieldInside(prepared, kTargetNameField)) EmptyField(prepared, kTargetNameField);
  if (!FieldInside(prepared, kTargetInfoField)) EmptyField(prepared, kTargetInfoField);
  if (!TargetInfoTerminated(prepared)) {
    fault = "target information is not a terminated list";
    return false;
  }
  // A 50-byte message grows to 56 bytes here. A payload at offset 48 would then overlap the
  // version area, so its field is emptied.
  if (prepared.size() < kHeaderWithVersionSize) {
    prepared.resize(kHeaderWithVersionSize, '\0');
    for (std::size_t field : {kTargetNameField, kTargetInfoField}) {
      if (Le16(prepared, field) != 0 && Le32(prepared, field + 4) < kHeaderWithVersionSize) {
        EmptyField(prepared, field);
      }
    }
  }
  // The mechanism takes the name of an announced target type as given: it
  // must be there.
  if ((flags & kFlagTargetTypes) != 0 && Le16(prepared, kTargetNameField) == 0) {
    fault = "target type announced without a target name";
    return false;
  }
  return true;
}

}  // namespace proxy_connect
