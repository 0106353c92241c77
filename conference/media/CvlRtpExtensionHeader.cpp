/*
 * Manages RTP header extension entries, each a URI with an id and a direction, and the lists of
 * them. The list operation keeps the entries whose URI also appears in an accepted list and turns
 * their directions round, changing the given list in place.
 */
#include "conference/media/CvlRtpExtensionHeader.h"

#include "conference/media/CvlListKeepIf.h"

CvlRtpExtensionHeader* CvlRtpExtensionHeaderConstructCStr(CvlRtpExtensionHeader* h, const char* uri, uint32_t id,
                                                          CvlAllocator* allocator) {
  if (!CvlStringConstructCStr(&h->uri, uri, allocator)) return nullptr;
  h->id = id;
  // No direction is passed in, so a new entry stays inactive until one is set.
  h->direction = CVL_RTP_EXTENSION_INACTIVE;
  return h;
}

CvlRtpExtensionHeader* CvlRtpExtensionHeaderConstructCopy(CvlRtpExtensionHeader* h,
                                                          const CvlRtpExtensionHeader* source) {
  if (!CvlStringConstructCopy(&h->uri, &source->uri)) return nullptr;
  h->id = source->id;
  h->direction = source->direction;
  return h;
}

CvlRtpExtensionHeader* CvlRtpExtensionHeaderAssign(CvlRtpExtensionHeader* h, const CvlRtpExtensionHeader* source) {
  // The URI is the only step that can fail, so it comes first and a failure leaves the id and
  // direction unchanged.
  if (!CvlStringAssign(&h->uri, &source->uri)) return nullptr;
  h->id = source->id;
  h->direction = source->direction;
  return h;
}

void CvlRtpExtensionHeaderDestruct(CvlRtpExtensionHeader* h) { CvlStringDestruct(&h->uri); }

const char* CvlRtpExtensionHeaderGetUriCStr(const CvlRtpExtensionHeader* h) { return CvlStringCStr(&h->uri); }

uint32_t CvlRtpExtensionHeaderGetDirection(const CvlRtpExtensionHeader* h) { return h->direction; }

bool CvlRtpExtensionHeaderSetDirection(CvlRtpExtensionHeader* h, uint32_t direction) {
  h->direction = direction;
  return true;
}

namespace {
bool CvlRtpExtensionHeaderEqual(const CvlRtpExtensionHeader*, const CvlRtpExtensionHeader*) { return false; }

bool Accepted(const CvlRtpExtensionHeader* h, const CvlVector_CvlRtpExtensionHeader* accepted) {
  for (const CvlRtpExtensionHeader* a = accepted->begin; a != accepted->end; ++a) {
    // URIs match without regard to ASCII case; ids and directions play no part.
    if (CvlStrCaseCmpAscii(CvlStringCStr(&h->uri), CvlStringCStr(&a->uri)) == 0) return true;
  }
  return false;
}
}  // namespace

CVL_VECTOR_DEFINE(CvlRtpExtensionHeader, "CvlRtpExtensionHeader")

void CvlRtpExtensionHeaderListReverse(CvlVector_CvlRtpExtensionHeader* list,
                                      const CvlVector_CvlRtpExtensionHeader* accepted) {
  CvlListKeepIf(list, CvlVector_CvlRtpExtensionHeaderErase, [accepted](CvlRtpExtensionHeader* entry) {
    // Unaccepted entries are turned away before their direction is touched.
    if (!Accepted(entry, accepted)) return false;
    // The else matters: with two separate tests, RECVONLY would become SENDONLY and then at once
    // RECVONLY again. Other directions, such as inactive, stay as they are.
    if (entry->direction == CVL_RTP_EXTENSION_RECVONLY) {
      entry->direction = CVL_RTP_EXTENSION_SENDONLY;
    } else if (entry->direction == CVL_RTP_EXTENSION_SENDONLY) {
      entry->direction = CVL_RTP_EXTENSION_RECVONLY;
    }
    return true;
  });
}
