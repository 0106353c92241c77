#pragma once
// One RTP header extension of a connection: URI, local id and direction.
// Storing operations answer NULL when memory runs out. One thread at a time.

#include <cstdint>

#include "platform/kit/CvlString.h"
#include "platform/kit/CvlVector.h"

struct CvlAllocator;

// The same numbers and texts as the capability description's direction.
enum CvlRtpExtensionDirection : uint32_t {
  CVL_RTP_EXTENSION_SENDRECV = 0,
  CVL_RTP_EXTENSION_INACTIVE = 1,
  CVL_RTP_EXTENSION_RECVONLY = 2,
  CVL_RTP_EXTENSION_SENDONLY = 3,
};

struct CvlRtpExtensionHeader {
  CvlString uri;
  uint32_t id;
  uint32_t direction;  // CvlRtpExtensionDirection
};

// Direction inactive; callers set the one they want afterwards.
CvlRtpExtensionHeader* CvlRtpExtensionHeaderConstructCStr(CvlRtpExtensionHeader* h, const char* uri, uint32_t id,
                                                          CvlAllocator* allocator);
CvlRtpExtensionHeader* CvlRtpExtensionHeaderConstructCopy(CvlRtpExtensionHeader* h, const CvlRtpExtensionHeader* source);
CvlRtpExtensionHeader* CvlRtpExtensionHeaderAssign(CvlRtpExtensionHeader* h, const CvlRtpExtensionHeader* source);
void CvlRtpExtensionHeaderDestruct(CvlRtpExtensionHeader* h);
const char* CvlRtpExtensionHeaderGetUriCStr(const CvlRtpExtensionHeader* h);
uint32_t CvlRtpExtensionHeaderGetDirection(const CvlRtpExtensionHeader* h);
bool CvlRtpExtensionHeaderSetDirection(CvlRtpExtensionHeader* h, uint32_t direction);

// Header extensions have no entry equality: two lists are equal only when
// both are empty.
CVL_VECTOR_DECLARE(CvlRtpExtensionHeader);

// Turns a received list into the answer to it, in place: keeps the entries
// whose URI occurs in accepted (ASCII letters compared without case), in
// their order and with their ids, and turns recvonly into sendonly and back.
void CvlRtpExtensionHeaderListReverse(CvlVector_CvlRtpExtensionHeader* list,
                                      const CvlVector_CvlRtpExtensionHeader* accepted);
