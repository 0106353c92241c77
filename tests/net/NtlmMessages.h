#pragma once
// NTLM challenge messages built for tests.
#include <cstdint>
#include <string>

namespace nettest {

inline void PutLe(std::string& b, std::size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A challenge with a version, the target name and a target-information list
// holding one domain-name pair and the terminator.
inline std::string NtlmChallengeMessage(const std::string& target, uint32_t flags = 0x028a8205) {
  std::string m(56, '\0');
  m.replace(0, 8, std::string("NTLMSSP\0", 8));
  PutLe(m, 8, 2, 4);
  PutLe(m, 12, static_cast<uint32_t>(target.size()), 2);
  PutLe(m, 14, static_cast<uint32_t>(target.size()), 2);
  PutLe(m, 16, 56, 4);
  PutLe(m, 20, flags, 4);
  m.replace(24, 8, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  m += target;
  std::string info(4, '\0');
  PutLe(info, 0, 2, 2);  // domain name
  PutLe(info, 2, static_cast<uint32_t>(target.size()), 2);
  info += target;
  info += std::string(4, '\0');
  PutLe(m, 40, static_cast<uint32_t>(info.size()), 2);
  PutLe(m, 42, static_cast<uint32_t>(info.size()), 2);
  PutLe(m, 44, static_cast<uint32_t>(m.size()), 4);
  m += info;
  m[48] = 6;  // version 6.1, NTLM revision 15
  m[49] = 1;
  m[55] = 0x0f;
  return m;
}

// The 32-byte challenge of a proxy that once crashed the mechanism library.
inline std::string ShortNtlmChallenge() {
  static const unsigned char bytes[] = {0x4e, 0x54, 0x4c, 0x4d, 0x53, 0x53, 0x50, 0x00, 0x02, 0x00, 0x00,
                                        0x00, 0x0c, 0x00, 0x0c, 0x00, 0x30, 0x00, 0x00, 0x00, 0x05, 0x82,
                                        0x89, 0xa2, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

}  // namespace nettest
