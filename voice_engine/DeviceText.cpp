#include "voice_engine/DeviceText.h"

#include <cstring>

namespace norv::voice {

void CopyDeviceText(char out[128], const std::string& text) {
  if (!out) return;
  size_t length = text.size() < 127 ? text.size() : 127;
  if (length < text.size()) {
    // Back off continuation bytes to the start of the character cut in two.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

}  // namespace norv::voice
