#pragma once
// One RTP payload format of the media model, with its FEC ("ulpfec") and
// retransmission ("rtx") companions and the list operations around them.
// Plain record owning its name and lists; the scalar fields and the two
// flags are read and written directly (who fills bindings sets hasBindings,
// who stores apt sets hasApt). Storing operations answer NULL (false) when
// memory runs out, with nothing left built. One thread at a time.

#include <cstdint>

#include "conference/media/CvlFeedbackMessage.h"
#include "conference/media/CvlProperty.h"
#include "platform/kit/CvlUInt32.h"

struct CvlAllocator;

extern const char kCvlMediaUlpFecName[];  // "ulpfec"
extern const char kCvlMediaRtxName[];     // "rtx"

struct CvlMedia {
  uint32_t payloadType;  // the wire allows 0..127
  uint32_t apt;          // the payload type an "rtx" format repairs, while hasApt
  CvlString name;
  uint32_t clockRate;  // Hz, 0: not given
  uint32_t channels;
  CvlVector_CvlUInt32 bindings;  // while hasBindings
  CvlVector_CvlFeedbackMessage feedbackMessages;
  CvlVector_CvlProperty properties;
  bool hasBindings;
  bool hasApt;
  CvlAllocator* allocator;
};

// Name from the text, empty lists, apt 0, clockRate 0, channels 1.
CvlMedia* CvlMediaConstruct(CvlMedia* m, uint32_t payloadType, const char* name, CvlAllocator* allocator);
CvlMedia* CvlMediaConstructUlpFec(CvlMedia* m, uint32_t payloadType, uint32_t clockRate, CvlAllocator* allocator);
CvlMedia* CvlMediaConstructRtx(CvlMedia* m, uint32_t payloadType, uint32_t clockRate, uint32_t apt,
                               CvlAllocator* allocator);
CvlMedia* CvlMediaConstructCopy(CvlMedia* m, const CvlMedia* source);
// On failure the destination is no usable copy but stays destroyable.
CvlMedia* CvlMediaAssign(CvlMedia* m, const CvlMedia* source);
void CvlMediaDestruct(CvlMedia* m);
// Only the payload part: name, clockRate, payloadType, channels, apt and
// hasApt; empty lists with the source's allocator.
CvlMedia* CvlMediaPayloadConstructFromMedia(CvlMedia* m, const CvlMedia* source);

uint32_t CvlMediaGetPayloadType(const CvlMedia* m);
bool CvlMediaSetProperties(CvlMedia* m, const CvlVector_CvlProperty* properties);

// The payload description is (name, clockRate, channels) alone.
bool CvlMediaPayloadEqual(const CvlMedia* a, const CvlMedia* b);
// Name (kit string order), then clockRate, then channels: a strict weak
// order consistent with CvlMediaPayloadEqual.
bool CvlMediaPayloadLess(const CvlMedia* a, const CvlMedia* b);
uint32_t CvlMediaPayloadHash(const CvlMedia* m);
// False while hasBindings is false.
bool CvlMediaHasBinding(const CvlMedia* m, uint32_t value);

// Entries compare by CvlMediaPayloadEqual.
CVL_VECTOR_DECLARE(CvlMedia);

// The first entry named exactly "ulpfec". With an output, true only when
// the copy into it was made too; the caller then destroys it. On false
// the output holds nothing to destroy.
bool CvlMediaListFindUlpFec(const CvlVector_CvlMedia* list, CvlMedia* out);
// The first entry named exactly "rtx" with hasApt set and apt equal to
// payloadType; the output as above.
bool CvlMediaListFindRtx(const CvlVector_CvlMedia* list, uint32_t payloadType, CvlMedia* out);
// Erase in place every entry named "ulpfec" or "rtx" (ASCII letters
// compared without case, as C texts); the rest keep their order.
void CvlMediaListRemoveFecAndRtx(CvlVector_CvlMedia* list);
void CvlMediaListRemoveRtx(CvlVector_CvlMedia* list);
// Appends copies: entries of oldList payload-equal to some entry of newList
// to kept, the others to removed; entries of newList equal to none of
// oldList to added. Any output may be NULL; outputs are not cleared, and an
// append that fails is skipped.
void CvlMediaListDiff(const CvlVector_CvlMedia* oldList, const CvlVector_CvlMedia* newList, CvlVector_CvlMedia* added,
                      CvlVector_CvlMedia* removed, CvlVector_CvlMedia* kept);
