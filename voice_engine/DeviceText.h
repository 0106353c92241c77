#pragma once
// Device names and ids into the engine's 128-byte buffers.

#include <string>

namespace norv::voice {

// NUL-terminated; a text too long is cut before a UTF-8 character that
// would not fit whole. A null buffer is left alone.
void CopyDeviceText(char out[128], const std::string& text);

}  // namespace norv::voice
