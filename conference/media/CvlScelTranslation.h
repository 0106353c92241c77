#pragma once
// Session capabilities to and from SCEL, and below them connections, sources
// and a connection's parts (components with their SRTP settings
// and ICE candidates, payload formats, feedback messages, SRTP master keys,
// RTP header extensions) between the media model and the SCEL records. Generic to SCEL: a failed
// entry is left out by the caller. SCEL to generic: a failure fails the
// caller. Results use the allocator given and belong to the caller; key
// texts and bytes held on the way are wiped before they are freed.

#include <cstdint>

#include "conference/CvlScel.h"
#include "conference/media/CvlComponent.h"
#include "conference/media/CvlConnection.h"
#include "conference/media/CvlMedia.h"
#include "conference/media/CvlMediaKey.h"
#include "conference/media/CvlMediaKeyList.h"
#include "conference/media/CvlMediaSource.h"
#include "conference/media/CvlRtpExtensionHeader.h"
#include "conference/media/CvlScelAddressTranslation.h"
#include "conference/media/CvlSessionCapabilities.h"

struct CvlAllocator;
struct CvlTransportAddress;
struct CvlTransportManager;

// Salt and key as Base64 texts; the MKI group only with hasMki; rate, window
// and lifetime only when not 0. NULL when storage fails.
CvlScelMasterKey* CvlScelMasterKeyConstructFromGeneric(CvlScelMasterKey* x, const CvlMediaKey* key,
                                                       CvlAllocator* allocator);
// Every key that translates, in order; keys is NULL for no keys at all.
CvlScelSrtp* CvlScelSrtpConstructFromGeneric(CvlScelSrtp* x, const CvlMediaKeyList* keys, CvlAllocator* allocator);

// Salt and key decoded strictly; absent numbers read as 0. NULL, nothing left
// allocated, for a text that is not Base64 or when storage fails.
CvlMediaKey* CvlMediaKeyConstructFromScel(CvlMediaKey* key, const CvlScelMasterKey* x, CvlAllocator* allocator);
// NULL at the first key that fails (the list then holds the keys before it;
// the caller destroys it).
CvlMediaKeyList* CvlMediaKeyListConstructFromScel(CvlMediaKeyList* list, const CvlScelSrtp* x,
                                                  CvlAllocator* allocator);

// Both keep 1, 2 and 3 and turn every other value into 0 (sendrecv).
CvlScelDirection CvlRtpExtensionDirectionToScel(uint32_t direction);
uint32_t CvlRtpExtensionDirectionFromScel(CvlScelDirection direction);
// The direction is always written.
CvlScelRtpExtensionHeader* CvlScelRtpExtensionHeaderConstructFromGeneric(CvlScelRtpExtensionHeader* x,
                                                                         const CvlRtpExtensionHeader* h,
                                                                         CvlAllocator* allocator);
// Without a direction attribute the direction stays inactive.
CvlRtpExtensionHeader* CvlRtpExtensionHeaderConstructFromScel(CvlRtpExtensionHeader* h,
                                                              const CvlScelRtpExtensionHeader* x,
                                                              CvlAllocator* allocator);

// Attributes always written (possibly none). NULL when storage fails.
CvlScelFeedbackMessage* CvlScelFeedbackMessageConstructFromGeneric(CvlScelFeedbackMessage* x,
                                                                   const CvlFeedbackMessage* m,
                                                                   CvlAllocator* allocator);
CvlFeedbackMessage* CvlFeedbackMessageConstructFromScel(CvlFeedbackMessage* m, const CvlScelFeedbackMessage* x,
                                                        CvlAllocator* allocator);

// Feedback messages and properties always written, bindings and apt while
// their flags say so, the clock rate when not 0, channels above 1. A payload
// type of 128 or more (it may have come from a peer) is refused and logged:
// NULL, nothing constructed.
CvlScelMedia* CvlScelMediaConstructFromGeneric(CvlScelMedia* x, const CvlMedia* m, CvlAllocator* allocator);
// Every format that translates, appended to list (constructed by the caller).
void CvlScelMediaListConstructFromGeneric(CvlVector_CvlScelMedia* list, const CvlVector_CvlMedia* media,
                                          CvlAllocator* allocator);
// The payload type is taken without a bound; NULL when any part fails.
CvlMedia* CvlMediaConstructFromScel(CvlMedia* m, const CvlScelMedia* x, CvlAllocator* allocator);
// NULL for a NULL SCEL list or at the first format that fails (the list then
// holds the formats before it; the caller destroys it).
CvlVector_CvlMedia* CvlMediaListConstructFromScel(const CvlVector_CvlScelMedia* x, CvlVector_CvlMedia* list,
                                                  CvlAllocator* allocator);

// Methods required; mode while given; lengths when not 0. NULL when storage
// fails, also for the mode.
CvlScelEncryption* CvlScelEncryptionConstructFromGeneric(CvlScelEncryption* x, const CvlEncryption* e,
                                                         CvlAllocator* allocator);
CvlScelAuthentication* CvlScelAuthenticationConstructFromGeneric(CvlScelAuthentication* x,
                                                                 const CvlAuthentication* a,
                                                                 CvlAllocator* allocator);
CvlEncryption* CvlEncryptionConstructFromScel(CvlEncryption* e, const CvlScelEncryption* x, CvlAllocator* allocator);
CvlAuthentication* CvlAuthenticationConstructFromScel(CvlAuthentication* a, const CvlScelAuthentication* x,
                                                      CvlAllocator* allocator);

// Type "RTP" for id 0, "RTCP/AVPF" for 1; a candidate that fails is left out.
// NULL when the component, its encryption or authentication cannot be built.
CvlScelComponent* CvlScelComponentConstructFromGeneric(CvlScelComponent* x, const CvlComponent* c,
                                                       CvlAllocator* allocator);
// The type matched exactly; a candidate that fails is skipped. NULL for any
// other type or when a part fails.
CvlComponent* CvlComponentConstructFromScel(CvlComponent* c, const CvlScelComponent* x,
                                            CvlTransportManager* manager, CvlAllocator* allocator);

// A connection whose media type is none of the five known ones is refused
// (NULL), as is one whose record or keys cannot be built; a part that fails
// is left out of its list.
CvlScelConnection* CvlScelConnectionConstructFromGeneric(CvlScelConnection* x, const CvlConnection* c,
                                                         CvlAllocator* allocator);
// NULL when the media type is none of the five known ones or storage fails.
CvlScelSource* CvlScelSourceConstructFromGeneric(CvlScelSource* x, const CvlMediaSource* s, CvlAllocator* allocator);
// Connections, sources and extension names while their flags say so (failed
// entries left out), the bandwidth always. NULL only when the empty
// capabilities cannot be built.
CvlScelCapabilities* CvlScelCapabilitiesConstructFromGeneric(CvlScelCapabilities* x, const CvlSessionCapabilities* c,
                                                             CvlAllocator* allocator);

// NULL, nothing left allocated, when any part fails (candidates that cannot
// be taken are skipped).
CvlConnection* CvlConnectionConstructFromScel(CvlConnection* c, const CvlScelConnection* x,
                                              CvlTransportManager* manager, CvlAllocator* allocator);
CvlMediaSource* CvlMediaSourceConstructFromScel(CvlMediaSource* s, const CvlScelSource* x, CvlAllocator* allocator);
// valid set, focus left false; NULL, nothing left allocated, when any
// connection, source or extension name fails.
CvlSessionCapabilities* CvlSessionCapabilitiesConstructFromScel(CvlSessionCapabilities* c,
                                                                const CvlScelCapabilities* x,
                                                                CvlTransportManager* manager,
                                                                CvlAllocator* allocator);
