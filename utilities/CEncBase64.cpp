/*
 * Encodes bytes in a member string sized beforehand, then copies the text into out.
 */
#include "utilities/CEncBase64.h"

#include <cstdint>

#include "platform/kit/CvlBase64.h"

bool CEncBase64::Encode(const void* bytes, size_t count, CString& out) {
  out = "";
  if (!bytes || count == 0) return false;
  // Refuses counts whose encoded size would exceed what the string can hold.
  if (count / 3 >= buffer_.max_size() / 4 - 1) return false;

  // Room for the kit encoder's terminating NUL, cut off afterwards.
  buffer_.resize(CvlBase64EncodedLength(count) + 1);
  buffer_.resize(CvlBase64Encode(static_cast<const uint8_t*>(bytes), count, &buffer_[0]));
  out = CString(buffer_);
  buffer_.clear();
  buffer_.shrink_to_fit();
  return true;
}
