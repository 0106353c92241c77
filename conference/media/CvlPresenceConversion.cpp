/*
 * Converts a presence between the media model's records and the presence package's records, in
 * both directions. Each direction handles the entity, then the presence's own notes, then the
 * tuples, and builds lists aside with the destination's allocator before handing them over.
 * Helpers convert one note list or one tuple at a time; a failed step is logged through Dropped
 * and the conversion goes on with the rest. Converting to the package also changes the source,
 * whose tuples take the new time text.
 */
#include "conference/media/CvlPresenceConversion.h"

#include <cstring>

#include "conference/CvlPresencePackage.h"
#include "conference/cmcp/CvlPresencePackageDocument.h"
#include "conference/media/CvlPresence.h"
#include "platform/kit/CvlLocalTime.h"
#include "platform/kit/CvlLog.h"

namespace {

// The one language tag that is mapped, and the same constant serves both directions, so writing
// and reading agree.
const char kEnglish[] = "en";

CvlLogCategory* PresenceLog() {
  // The function static registers the category once, on the first logged line.
  static CvlLogCategory* category =
      CvlLogRegisterCategory("CvlPresence", "presence conversions of the media model");
  return category;
}

// A NULL id prints as an empty text, for elements that have no id to show.
void Dropped(const char* what, const CvlString* id) {
  CvlLogFormat(PresenceLog(), CVL_LOG_WARNING, "%s %s left out: out of memory", what, id ? CvlStringCStr(id) : "");
}

// Package notes of generic ones, in order; a note that cannot be built is
// left out.
void ToPackageNotes(const CvlVector_CvlPresenceNote* notes, CvlVector_CvlPresencePackageNote* out) {
  for (const CvlPresenceNote* n = notes->begin; n != notes->end; ++n) {
    CvlPresencePackageNote note;
    CvlPresencePackageNoteConstruct(&note, out->allocator);
    // Only English notes get a tag; for an unspecified language none is set.
    bool built = CvlPresencePackageNoteSetValue(&note, &n->text) != nullptr &&
                 (n->language != CVL_PRESENCE_LANGUAGE_ENGLISH || CvlPresencePackageNoteSetLangCStr(&note, kEnglish));
    // A note that failed earlier is not pushed. Whichever step failed, it is logged once and the
    // note is still destructed below.
    built = built && CvlVector_CvlPresencePackageNotePushBack(out, &note);
    if (!built) Dropped("Note", nullptr);
    CvlPresencePackageNoteDestruct(&note);
  }
}

void FromPackageNotes(const CvlVector_CvlPresencePackageNote* notes, CvlVector_CvlPresenceNote* out) {
  if (!notes) return;
  for (const CvlPresencePackageNote* n = notes->begin; n != notes->end; ++n) {
    const char* lang = CvlPresencePackageNoteGetLangCStr(n);
    // The match is exact: "en" reads as English, while "EN", "en-US" or no tag reads as
    // unspecified, so such a tag is lost if the note is converted back.
    const CvlPresenceLanguage language = lang && std::strcmp(lang, kEnglish) == 0 ? CVL_PRESENCE_LANGUAGE_ENGLISH
                                                                                 : CVL_PRESENCE_LANGUAGE_UNSPECIFIED;
    CvlPresenceNote note;
    if (!CvlPresenceNoteConstruct(&note, &n->value, language, out->allocator)) {
      Dropped("Note", nullptr);
      // Skips the destruct below, since a note whose constructor failed owns nothing.
      continue;
    }
    if (!CvlVector_CvlPresenceNotePushBack(out, &note)) Dropped("Note", nullptr);
    CvlPresenceNoteDestruct(&note);
  }
}

// On true, out is constructed and the caller must destruct it; on false, nothing is left in it to
// release.
bool BuildPackageTuple(const CvlPresenceTuple* t, const char* stamp, CvlPresencePackageTuple* out,
                       CvlAllocator* allocator) {
  CvlPresencePackageStatus status;
  CvlPresencePackageStatusConstruct(&status, allocator);
  // Open is written as 1 and closed as 0, and BuildGenericTuple reads the same values back.
  CvlPresencePackageStatusSetBasic(&status, t->open ? 1u : 0u);
  const bool constructed = CvlPresencePackageTupleConstruct(out, &status, &t->id, allocator) != nullptr;
  // Released before the result is tested, so the early return does not leak it.
  CvlPresencePackageStatusDestruct(&status);
  if (!constructed) return false;
  CvlPresencePackageContact contact;
  CvlPresencePackageContactConstruct(&contact, allocator);
  CvlPresencePackageContactSetPriority(&contact, t->contact.priority);
  bool built = CvlPresencePackageContactSetValue(&contact, &t->contact.uri) != nullptr &&
               CvlPresencePackageTupleSetContact(out, &contact) != nullptr;
  CvlPresencePackageContactDestruct(&contact);
  // With no notes the package tuple is given no list at all, not an empty one.
  if (built && CvlVector_CvlPresenceNoteSize(&t->notes) > 0) {
    CvlVector_CvlPresencePackageNote notes;
    CvlVector_CvlPresencePackageNoteConstruct(&notes, allocator);
    // Single notes may be left out here without harm to the tuple; it fails only if the list as a
    // whole cannot be set.
    ToPackageNotes(&t->notes, &notes);
    built = CvlPresencePackageTupleSetNotes(out, &notes) != nullptr;
    CvlVector_CvlPresencePackageNoteDestruct(&notes);
  }
  built = built && CvlPresencePackageTupleSetTimestampCStr(out, stamp) != nullptr;
  // The failures after construction all end here, so out is undone in one place.
  if (!built) CvlPresencePackageTupleDestruct(out);
  return built;
}

bool BuildGenericTuple(const CvlPresencePackageTuple* t, CvlPresenceTuple* out, CvlAllocator* allocator) {
  const uint32_t* basic = CvlPresencePackageStatusGetBasic(&t->status);
  const CvlPresencePackageContact* c = CvlPresencePackageTupleGetContact(t);
  const uint32_t* priority = CvlPresencePackageContactGetPriority(c);
  CvlPresenceContact contact;
  if (!CvlPresenceContactConstruct(&contact, "", priority ? *priority : 0, allocator)) return false;
  CvlVector_CvlPresenceNote notes;
  CvlVector_CvlPresenceNoteConstruct(&notes, allocator);
  FromPackageNotes(CvlPresencePackageTupleGetNotes(t), &notes);
  // Only a basic value of 1 reads as open; a missing value or another number reads as closed.
  bool built = (!c || CvlStringAssignBytes(&contact.uri, c->value.data, c->value.length)) &&
               CvlPresenceTupleConstruct(out, basic && *basic == 1u, &contact, &notes, "",
                                         CvlPresencePackageTupleGetTimestamp(t), allocator) != nullptr;
  // The id is stored by its recorded length after construction with an empty one. If that fails,
  // the finished tuple has to be destructed here, because the caller does not touch out after
  // false.
  if (built && !CvlStringAssignBytes(&out->id, t->id.data, t->id.length)) {
    CvlPresenceTupleDestruct(out);
    built = false;
  }
  CvlVector_CvlPresenceNoteDestruct(&notes);
  CvlPresenceContactDestruct(&contact);
  return built;
}

}  // namespace

bool CvlPresenceToPackage(CvlPresence* presence, CvlPresencePackagePresence* package) {
  char stamp[kCvlLocalTimeSize];
  // Taken once before the loop, so all tuples carry the same time. Without a clock text the stamp
  // is empty and so are the timestamps.
  if (!CvlLocalTimeNow(stamp, sizeof stamp)) stamp[0] = '\0';
  CvlAllocator* allocator = package->allocator;
  if (!CvlPresencePackagePresenceSetEntity(package, &presence->entity)) Dropped("Entity", &presence->entity);
  if (CvlVector_CvlPresenceNoteSize(&presence->notes) > 0) {
    CvlVector_CvlPresencePackageNote notes;
    CvlVector_CvlPresencePackageNoteConstruct(&notes, allocator);
    ToPackageNotes(&presence->notes, &notes);
    if (!CvlPresencePackagePresenceSetNotes(package, &notes)) Dropped("Note list", nullptr);
    CvlVector_CvlPresencePackageNoteDestruct(&notes);
  }
  if (CvlVector_CvlPresenceTupleSize(&presence->tuples) > 0) {
    CvlVector_CvlPresencePackageTuple tuples;
    CvlVector_CvlPresencePackageTupleConstruct(&tuples, allocator);
    for (CvlPresenceTuple* t = presence->tuples.begin; t != presence->tuples.end; ++t) {
      // A failure here does not hold back the package tuple, which takes its time from stamp and
      // not from t.
      if (!CvlPresenceTupleSetTimestampCStr(t, stamp)) Dropped("Timestamp of tuple", &t->id);
      CvlPresencePackageTuple tuple;
      if (!BuildPackageTuple(t, stamp, &tuple, allocator)) {
        Dropped("Tuple", &t->id);
        // BuildPackageTuple has already undone its work, so there is no tuple to destruct.
        continue;
      }
      if (!CvlVector_CvlPresencePackageTuplePushBack(&tuples, &tuple)) Dropped("Tuple", &t->id);
      CvlPresencePackageTupleDestruct(&tuple);
    }
    if (!CvlPresencePackagePresenceSetTuples(package, &tuples)) Dropped("Tuple list", nullptr);
    CvlVector_CvlPresencePackageTupleDestruct(&tuples);
  }
  return true;
}

bool CvlPresenceFromPackage(const CvlPresencePackagePresence* package, CvlPresence* presence) {
  CvlAllocator* allocator = presence->allocator;
  if (!CvlStringAssign(&presence->entity, &package->entity)) Dropped("Entity", &package->entity);
  // Without a note list in the package this block is skipped and the presence keeps its earlier
  // notes.
  if (const CvlVector_CvlPresencePackageNote* packageNotes = CvlPresencePackagePresenceGetNotes(package)) {
    CvlVector_CvlPresenceNote notes;
    CvlVector_CvlPresenceNoteConstruct(&notes, allocator);
    FromPackageNotes(packageNotes, &notes);
    // The old notes move into the local list and are freed with it.
    CvlVector_CvlPresenceNoteSwap(&presence->notes, &notes);
    CvlVector_CvlPresenceNoteDestruct(&notes);
  }
  CvlVector_CvlPresenceTuple tuples;
  CvlVector_CvlPresenceTupleConstruct(&tuples, allocator);
  if (const CvlVector_CvlPresencePackageTuple* packageTuples = CvlPresencePackagePresenceGetTuples(package)) {
    for (const CvlPresencePackageTuple* t = packageTuples->begin; t != packageTuples->end; ++t) {
      CvlPresenceTuple tuple;
      if (!BuildGenericTuple(t, &tuple, allocator)) {
        Dropped("Tuple", &t->id);
        continue;
      }
      if (!CvlVector_CvlPresenceTuplePushBack(&tuples, &tuple)) Dropped("Tuple", &t->id);
      CvlPresenceTupleDestruct(&tuple);
    }
  }
  // The swap runs even when the package has no tuple list; the local list is then empty, which
  // clears the presence's tuples. The old ones are freed just below.
  CvlVector_CvlPresenceTupleSwap(&presence->tuples, &tuples);
  CvlVector_CvlPresenceTupleDestruct(&tuples);
  return true;
}
