#include "utilities/CEncBase64.h"

#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool CEncBase64::Encode(const void* bytes, size_t count, CString& out) {
  out = "";
  if (!bytes || count == 0) return false;
  if (count / 3 >= buffer_.max_size() / 4 - 1) return false;

  const auto* in = static_cast<const unsigned char*>(bytes);
  buffer_.resize((count + 2) / 3 * 4);
  char* to = &buffer_[0];
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *to++ = kAlphabet[(group >> 18) & 0x3F];
    *to++ = kAlphabet[(group >> 12) & 0x3F];
    *to++ = kAlphabet[(group >> 6) & 0x3F];
    *to++ = kAlphabet[group & 0x3F];
  }
  if (i < count) {
    const bool two = count - i == 2;
    const std::uint32_t group = (in[i] << 16) | (two ? in[i + 1] << 8 : 0);
    *to++ = kAlphabet[(group >> 18) & 0x3F];
    *to++ = kAlphabet[(group >> 12) & 0x3F];
    *to++ = two ? kAlphabet[(group >> 6) & 0x3F] : '=';
    *to++ = '=';
  }
  out = CString(buffer_);
  buffer_.clear();
  buffer_.shrink_to_fit();
  return true;
}
