/*
 * Manages the record of one media format and the searches, filters and comparison over lists of
 * such formats. Two formats count as the same payload when name, clock rate and channels agree;
 * the ordering, the hash and the list diff all build on that rule, and the payload type number
 * plays no part in it. Retransmission entries are tied to the format they serve through apt.
 */
#include "conference/media/CvlMedia.h"

#include "conference/media/CvlListKeepIf.h"

const char kCvlMediaUlpFecName[] = "ulpfec";
const char kCvlMediaRtxName[] = "rtx";

namespace {

// Has no failure to report, so callers run it after the name, the one step that can fail, and need
// no cleanup.
void ConstructEmptyLists(CvlMedia* m, CvlAllocator* allocator) {
  CvlVector_CvlUInt32Construct(&m->bindings, allocator);
  CvlVector_CvlFeedbackMessageConstruct(&m->feedbackMessages, allocator);
  CvlVector_CvlPropertyConstruct(&m->properties, allocator);
}

void CopyScalars(CvlMedia* m, const CvlMedia* source) {
  m->allocator = source->allocator;
  m->clockRate = source->clockRate;
  m->payloadType = source->payloadType;
  m->hasBindings = source->hasBindings;
  m->channels = source->channels;
  m->apt = source->apt;
  m->hasApt = source->hasApt;
}

bool NameIs(const CvlMedia* m, const char* name) { return CvlStringCompareCStr(&m->name, name) == 0; }

// Used by the removing filters, so an entry named "RTX" goes as well as "rtx".
bool NameIsCaseless(const CvlMedia* m, const char* name) {
  return CvlStrCaseCmpAscii(CvlStringCStr(&m->name), name) == 0;
}

// A NULL out turns the search into a plain yes or no. Otherwise out must be unconstructed memory,
// which the caller destructs after success. False can therefore also mean that the copy failed.
bool CopyOut(const CvlMedia* found, CvlMedia* out) { return !out || CvlMediaConstructCopy(out, found); }

bool ContainsPayload(const CvlVector_CvlMedia* list, const CvlMedia* m) {
  for (const CvlMedia* e = list->begin; e != list->end; ++e) {
    if (CvlMediaPayloadEqual(e, m)) return true;
  }
  return false;
}

void AppendCopy(CvlVector_CvlMedia* list, const CvlMedia* m) {
  if (list) CvlVector_CvlMediaPushBack(list, m);  // a failed append is skipped
}

}  // namespace

CvlMedia* CvlMediaConstruct(CvlMedia* m, uint32_t payloadType, const char* name, CvlAllocator* allocator) {
  if (!CvlStringConstructCStr(&m->name, name, allocator)) return nullptr;
  ConstructEmptyLists(m, allocator);
  m->payloadType = payloadType;
  m->apt = 0;
  m->clockRate = 0;
  m->channels = 1;
  m->hasBindings = false;
  m->hasApt = false;
  m->allocator = m->name.allocator;
  return m;
}

CvlMedia* CvlMediaConstructUlpFec(CvlMedia* m, uint32_t payloadType, uint32_t clockRate, CvlAllocator* allocator) {
  if (!CvlMediaConstruct(m, payloadType, kCvlMediaUlpFecName, allocator)) return nullptr;
  m->clockRate = clockRate;
  return m;
}

CvlMedia* CvlMediaConstructRtx(CvlMedia* m, uint32_t payloadType, uint32_t clockRate, uint32_t apt,
                               CvlAllocator* allocator) {
  if (!CvlMediaConstruct(m, payloadType, kCvlMediaRtxName, allocator)) return nullptr;
  m->clockRate = clockRate;
  m->apt = apt;
  m->hasApt = true;
  return m;
}

// Each failure destroys what was built before it, in reverse order, so a caller never has to
// destruct a failed copy.
CvlMedia* CvlMediaConstructCopy(CvlMedia* m, const CvlMedia* source) {
  if (!CvlStringConstructCopy(&m->name, &source->name)) return nullptr;
  if (!CvlVector_CvlFeedbackMessageConstructCopy(&m->feedbackMessages, &source->feedbackMessages)) {
    CvlStringDestruct(&m->name);
    return nullptr;
  }
  if (!CvlVector_CvlUInt32ConstructCopy(&m->bindings, &source->bindings)) {
    CvlVector_CvlFeedbackMessageDestruct(&m->feedbackMessages);
    CvlStringDestruct(&m->name);
    return nullptr;
  }
  if (!CvlVector_CvlPropertyConstructCopy(&m->properties, &source->properties)) {
    CvlVector_CvlUInt32Destruct(&m->bindings);
    CvlVector_CvlFeedbackMessageDestruct(&m->feedbackMessages);
    CvlStringDestruct(&m->name);
    return nullptr;
  }
  CopyScalars(m, source);
  return m;
}

CvlMedia* CvlMediaAssign(CvlMedia* m, const CvlMedia* source) {
  if (m == source) return m;
  if (!CvlStringAssign(&m->name, &source->name) ||
      !CvlVector_CvlFeedbackMessageAssign(&m->feedbackMessages, &source->feedbackMessages) ||
      !CvlVector_CvlUInt32Assign(&m->bindings, &source->bindings) ||
      !CvlVector_CvlPropertyAssign(&m->properties, &source->properties)) {
    // Parts assigned before the failure keep the source's values while the scalars are still the
    // old ones.
    return nullptr;
  }
  CopyScalars(m, source);
  return m;
}

void CvlMediaDestruct(CvlMedia* m) {
  CvlStringDestruct(&m->name);
  CvlVector_CvlFeedbackMessageDestruct(&m->feedbackMessages);
  CvlVector_CvlUInt32Destruct(&m->bindings);
  CvlVector_CvlPropertyDestruct(&m->properties);
}

// Copies what identifies the format and leaves bindings, feedback and properties empty.
// hasBindings is cleared to match, and the result still equals the source under
// CvlMediaPayloadEqual.
CvlMedia* CvlMediaPayloadConstructFromMedia(CvlMedia* m, const CvlMedia* source) {
  if (!CvlStringConstructCopy(&m->name, &source->name)) return nullptr;
  ConstructEmptyLists(m, source->allocator);
  m->allocator = source->allocator;
  m->clockRate = source->clockRate;
  m->payloadType = source->payloadType;
  m->channels = source->channels;
  m->apt = source->apt;
  m->hasApt = source->hasApt;
  m->hasBindings = false;
  return m;
}

uint32_t CvlMediaGetPayloadType(const CvlMedia* m) { return m->payloadType; }

bool CvlMediaSetProperties(CvlMedia* m, const CvlVector_CvlProperty* properties) {
  return CvlVector_CvlPropertyAssign(&m->properties, properties) != nullptr;
}

// "opus" at 48000 with 2 channels is the same payload whether numbered 96 or 111. Properties and
// apt are ignored too, so two "rtx" entries with equal rate and channels are equal even when they
// serve different formats.
bool CvlMediaPayloadEqual(const CvlMedia* a, const CvlMedia* b) {
  return CvlStringEqual(&a->name, &b->name) && a->clockRate == b->clockRate && a->channels == b->channels;
}

bool CvlMediaPayloadLess(const CvlMedia* a, const CvlMedia* b) {
  const int byName = CvlStringCompare(&a->name, &b->name);
  if (byName != 0) return byName < 0;
  if (a->clockRate != b->clockRate) return a->clockRate < b->clockRate;
  // Equality and the hash count channels, so the order must as well.
  return a->channels < b->channels;
}

// Uses exactly the fields of CvlMediaPayloadEqual, so equal payloads hash alike. The sum may
// collide, as 8000 with 2 channels and 8001 with 1 do under one name, so a match still needs the
// equality check.
uint32_t CvlMediaPayloadHash(const CvlMedia* m) { return CvlStringHash(&m->name) + m->clockRate + m->channels; }

bool CvlMediaHasBinding(const CvlMedia* m, uint32_t value) {
  // While the flag is clear, values left in the list do not count.
  if (!m->hasBindings) return false;
  for (const CvlUInt32* b = m->bindings.begin; b != m->bindings.end; ++b) {
    if (*b == value) return true;
  }
  return false;
}

namespace {
bool CvlMediaEqual(const CvlMedia* a, const CvlMedia* b) { return CvlMediaPayloadEqual(a, b); }
}  // namespace

CVL_VECTOR_DEFINE(CvlMedia, "CvlMedia")

bool CvlMediaListFindUlpFec(const CvlVector_CvlMedia* list, CvlMedia* out) {
  for (const CvlMedia* e = list->begin; e != list->end; ++e) {
    if (NameIs(e, kCvlMediaUlpFecName)) return CopyOut(e, out);
  }
  return false;
}

bool CvlMediaListFindRtx(const CvlVector_CvlMedia* list, uint32_t payloadType, CvlMedia* out) {
  for (const CvlMedia* e = list->begin; e != list->end; ++e) {
    // hasApt is tested because apt starts at 0, which is also a valid payload type; without it an
    // entry lacking apt would match a search for 0.
    if (NameIs(e, kCvlMediaRtxName) && e->hasApt && e->apt == payloadType) return CopyOut(e, out);
  }
  return false;
}

void CvlMediaListRemoveFecAndRtx(CvlVector_CvlMedia* list) {
  CvlListKeepIf(list, CvlVector_CvlMediaErase, [](const CvlMedia* m) {
    return !NameIsCaseless(m, kCvlMediaUlpFecName) && !NameIsCaseless(m, kCvlMediaRtxName);
  });
}

void CvlMediaListRemoveRtx(CvlVector_CvlMedia* list) {
  CvlListKeepIf(list, CvlVector_CvlMediaErase, [](const CvlMedia* m) { return !NameIsCaseless(m, kCvlMediaRtxName); });
}

// Appends copies without clearing the outputs, any of which may be NULL. With old A, B and new B,
// C, added gets C, removed gets A and kept gets B. The outputs must not be the input lists, since
// those are walked while appending.
void CvlMediaListDiff(const CvlVector_CvlMedia* oldList, const CvlVector_CvlMedia* newList, CvlVector_CvlMedia* added,
                      CvlVector_CvlMedia* removed, CvlVector_CvlMedia* kept) {
  if (removed || kept) {
    for (const CvlMedia* a = oldList->begin; a != oldList->end; ++a) {
      // Kept entries are copied from the old list, so they carry its payload type numbers and
      // properties, not those of the new list.
      AppendCopy(ContainsPayload(newList, a) ? kept : removed, a);
    }
  }
  if (added) {
    for (const CvlMedia* b = newList->begin; b != newList->end; ++b) {
      if (!ContainsPayload(oldList, b)) AppendCopy(added, b);
    }
  }
}
