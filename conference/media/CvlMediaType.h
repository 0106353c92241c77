#pragma once
// The media type of a connection or source, with its text form. Received
// texts outside the table read as CVL_MEDIA_TYPE_UNKNOWN.

#include <cstdint>

enum CvlMediaType : uint32_t {
  CVL_MEDIA_TYPE_VIDEO = 0,
  CVL_MEDIA_TYPE_AUDIO = 1,
  CVL_MEDIA_TYPE_APPLICATION = 2,
  CVL_MEDIA_TYPE_TEXT = 3,
  CVL_MEDIA_TYPE_MESSAGE = 4,
  CVL_MEDIA_TYPE_UNKNOWN = 5,
};

// "video", "audio", "application", "text", "message"; "unknown" for any
// other value, so a received type can be logged or written back safely.
const char* CvlMediaTypeToString(uint32_t type);
// The first table entry equal to the text ignoring the case of ASCII
// letters, else CVL_MEDIA_TYPE_UNKNOWN (NULL and "" included).
CvlMediaType CvlMediaTypeFromString(const char* text);
