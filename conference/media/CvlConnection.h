#pragma once
// How one media stream of a call is carried: identity, media type, RTP
// profile, ICE credentials, transport components, receive formats, RTCP
// feedback, header extensions and the SRTP master keys (owned, through the
// connection's allocator, only while keys were set). Users write username,
// password, lite and the flags directly: who stores the user name or
// password sets hasUsername or hasPassword. Storing operations answer NULL
// (false) when memory runs out, with nothing left built (construct, copy)
// or a destroyable record (assign, setters). One thread at a time.

#include <cstdint>

#include "conference/media/CvlComponent.h"
#include "conference/media/CvlFeedbackMessage.h"
#include "conference/media/CvlMedia.h"
#include "conference/media/CvlMediaType.h"
#include "conference/media/CvlRtpExtensionHeader.h"

struct CvlAllocator;
struct CvlMediaKeyList;

enum CvlConnectionProfile : uint32_t { CVL_PROFILE_AVP = 1, CVL_PROFILE_AVPF = 2 };

struct CvlConnection {
  uint32_t id;
  uint32_t mediaType;  // CvlMediaType
  CvlString username;  // ICE user name fragment
  CvlString password;  // ICE password
  bool lite;
  uint32_t profile;  // CvlConnectionProfile
  CvlVector_CvlComponent components;
  CvlVector_CvlMedia receiveMedia;
  CvlVector_CvlFeedbackMessage feedbackMessages;
  CvlVector_CvlRtpExtensionHeader extensionHeaders;
  CvlMediaKeyList* mediaKeys;  // owned, or NULL
  bool useOldAbaFeedback;
  bool extensionHeadersEnabled;
  bool hasExtensionHeaders;
  bool hasFeedbackMessages;
  bool hasReceiveMedia;
  bool hasUsername;
  bool hasPassword;
  CvlAllocator* allocator;
};

// Empty lists and strings, no keys, extensionHeadersEnabled set and every
// other flag clear.
CvlConnection* CvlConnectionConstruct(CvlConnection* c, uint32_t id, uint32_t mediaType, uint32_t profile,
                                      CvlAllocator* allocator);
CvlConnection* CvlConnectionConstructCopy(CvlConnection* c, const CvlConnection* source);
// Keys follow the source: dropped when it has none.
CvlConnection* CvlConnectionAssign(CvlConnection* c, const CvlConnection* source);
void CvlConnectionDestruct(CvlConnection* c);

// The first component with the id, or NULL.
CvlComponent* CvlConnectionFindComponent(const CvlConnection* c, uint32_t id);
bool CvlConnectionSetComponents(CvlConnection* c, const CvlVector_CvlComponent* components);
bool CvlConnectionAddComponent(CvlConnection* c, const CvlComponent* component);
bool CvlConnectionClearComponents(CvlConnection* c);
// Each sets its has-flag on success.
bool CvlConnectionSetMedia(CvlConnection* c, const CvlVector_CvlMedia* media);
bool CvlConnectionSetFeedbackMessages(CvlConnection* c, const CvlVector_CvlFeedbackMessage* messages);
bool CvlConnectionSetExtensionHeaders(CvlConnection* c, const CvlVector_CvlRtpExtensionHeader* headers);
// Stores a copy of keys: the given list on success. NULL when it cannot be
// stored; the connection then holds no keys at all rather than some.
const CvlMediaKeyList* CvlConnectionSetMediaKeys(CvlConnection* c, const CvlMediaKeyList* keys);
CvlMediaKeyList* CvlConnectionGetMediaKeys(const CvlConnection* c);

// Equal id, lite, media type, profile, the seven flags, user name and
// password, header extensions and feedback (equal only when empty), receive
// formats (payload equality) and components. Keys take no part.
bool CvlConnectionEqual(const CvlConnection* a, const CvlConnection* b);

CVL_VECTOR_DECLARE(CvlConnection);
