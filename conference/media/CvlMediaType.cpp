/*
 * Converts media types to text and back through one table, where an entry's position is the type's
 * number.
 */
#include "conference/media/CvlMediaType.h"

#include "platform/kit/CvlString.h"

namespace {
// Keep the order of CvlMediaType: index 1, "audio", is CVL_MEDIA_TYPE_AUDIO.
const char* const kTexts[] = {"video", "audio", "application", "text", "message"};
constexpr uint32_t kCount = sizeof(kTexts) / sizeof(kTexts[0]);
}  // namespace

const char* CvlMediaTypeToString(uint32_t type) { return type < kCount ? kTexts[type] : "unknown"; }

CvlMediaType CvlMediaTypeFromString(const char* text) {
  if (!text) return CVL_MEDIA_TYPE_UNKNOWN;
  for (uint32_t i = 0; i < kCount; ++i) {
    if (CvlStrCaseCmpAscii(text, kTexts[i]) == 0) return static_cast<CvlMediaType>(i);
  }
  return CVL_MEDIA_TYPE_UNKNOWN;
}
