#pragma once
// Bytes of packet stream frames for tests: "LM", reserved, flag, big-endian
// length, payload.
#include <cstdint>
#include <string>

inline std::string Header(uint32_t length, uint8_t flag = 0, uint8_t reserved = 0) {
  return std::string{'L', 'M', static_cast<char>(reserved), static_cast<char>(flag), static_cast<char>(length >> 24),
                     static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length)};
}

inline std::string Frame(const std::string& payload, uint8_t flag = 0) {
  return Header(static_cast<uint32_t>(payload.size()), flag) + payload;
}
