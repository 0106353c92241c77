/*
 * Builds, copies, compares and destroys the in-memory records of a presence, from single notes and
 * contacts up to tuples and the presence that holds them. Constructors fill storage the caller
 * provides and answer NULL with nothing left to destruct when they fail. Assignments build a
 * complete copy beside the target before the old contents go. Adding operations build a temporary
 * element, push it into the presence's list and then destroy the temporary, so the lists have to
 * hold copies of their own. The simple getters accept a null record, while the operations that
 * change a record need a constructed one.
 */
#include "conference/media/CvlPresence.h"

#include <cstring>

#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlStringVector.h"
#include "platform/kit/CvlUri.h"

namespace {

// Resolves a NULL allocator before it is stored, so copies made later from the record's allocator
// field draw on the same default.
CvlAllocator* Chosen(CvlAllocator* allocator) { return allocator ? allocator : CvlAllocatorDefault(); }

// Assignment through a full copy: on failure the record stays as it was.
// Records hold no pointers into themselves, so the copy moves bitwise.
template <typename T>
T* ReplaceWithCopy(T* x, const T* source, T* (*copy)(T*, const T*), void (*destruct)(T*)) {
  // Self-assignment has nothing to change; going on would build a needless copy and could fail for
  // want of memory.
  if (x == source) return x;
  T built;
  // The copy constructors undo their own partial work, so built needs no destruct when this fails.
  if (!copy(&built, source)) return nullptr;
  destruct(x);
  // Ownership moves with the bytes: x now holds the buffers, and destructing built as well would
  // release them twice.
  std::memcpy(static_cast<void*>(x), &built, sizeof(T));
  return x;
}

// A null text gives a constructed empty string, so after success there is a string to destruct in
// either case.
bool StringFrom(CvlString* s, const CvlString* text, CvlAllocator* allocator) {
  return text ? CvlStringConstructBytes(s, text->data, text->length, allocator) != nullptr
              : CvlStringConstruct(s, allocator) != nullptr;
}

// One note per text, in order, all in the one language.
bool NotesFromTexts(CvlVector_CvlPresenceNote* notes, const CvlVector_CvlString* texts, CvlPresenceLanguage language,
                    CvlAllocator* allocator) {
  // Constructed before anything can fail, so callers may destruct the list whether the answer is
  // true or false.
  CvlVector_CvlPresenceNoteConstruct(notes, allocator);
  if (!texts) return true;
  // Asks for room for all the texts first, so a shortage here ends the call before any text is
  // copied.
  if (!CvlVector_CvlPresenceNoteReserve(notes, CvlVector_CvlStringSize(texts))) return false;
  for (const CvlString* t = texts->begin; t != texts->end; ++t) {
    CvlPresenceNote note;
    if (!CvlPresenceNoteConstruct(&note, t, language, allocator)) return false;
    const bool added = CvlVector_CvlPresenceNotePushBack(notes, &note);
    // The temporary is released before the result is tested, so neither outcome leaks it.
    CvlPresenceNoteDestruct(&note);
    // Notes pushed so far stay in the list, and the caller drops them by destructing it.
    if (!added) return false;
  }
  return true;
}

}  // namespace

// Notes -------------------------------------------------------------------

CvlPresenceNote* CvlPresenceNoteConstruct(CvlPresenceNote* x, const CvlString* text, CvlPresenceLanguage language,
                                          CvlAllocator* allocator) {
  allocator = Chosen(allocator);
  // The text is the one step that can fail and comes first, so a NULL answer leaves nothing to
  // release.
  if (!StringFrom(&x->text, text, allocator)) return nullptr;
  x->language = language;
  x->allocator = allocator;
  return x;
}

// The copy draws on the source's allocator; the caller has no say in it.
CvlPresenceNote* CvlPresenceNoteConstructCopy(CvlPresenceNote* x, const CvlPresenceNote* source) {
  return CvlPresenceNoteConstruct(x, &source->text, source->language, source->allocator);
}

// The whole record is replaced, so x also takes over the source's allocator.
CvlPresenceNote* CvlPresenceNoteAssign(CvlPresenceNote* x, const CvlPresenceNote* source) {
  return ReplaceWithCopy(x, source, CvlPresenceNoteConstructCopy, CvlPresenceNoteDestruct);
}

void CvlPresenceNoteDestruct(CvlPresenceNote* x) { CvlStringDestruct(&x->text); }

// Allocators do not count: notes with the same text and language are equal wherever their memory
// came from.
bool CvlPresenceNoteEqual(const CvlPresenceNote* a, const CvlPresenceNote* b) {
  return a->language == b->language && CvlStringEqual(&a->text, &b->text);
}

// The pointer leads into the note and is valid only as long as the note lives.
const CvlString* CvlPresenceNoteGetText(const CvlPresenceNote* x) { return x ? &x->text : nullptr; }
CvlPresenceLanguage CvlPresenceNoteGetLanguage(const CvlPresenceNote* x) {
  return x ? x->language : CVL_PRESENCE_LANGUAGE_UNSPECIFIED;
}

CVL_VECTOR_DEFINE(CvlPresenceNote, "CvlPresence")

// Contacts ----------------------------------------------------------------

CvlPresenceContact* CvlPresenceContactConstruct(CvlPresenceContact* x, const char* uri, uint32_t priority,
                                                CvlAllocator* allocator) {
  allocator = Chosen(allocator);
  // A null uri is stored as an empty string.
  if (!CvlStringConstructCStr(&x->uri, uri ? uri : "", allocator)) return nullptr;
  x->priority = priority;
  x->allocator = allocator;
  return x;
}

CvlPresenceContact* CvlPresenceContactConstructCopy(CvlPresenceContact* x, const CvlPresenceContact* source) {
  // Copies by data and length, so the length comes from the source record and is not measured
  // again.
  if (!CvlStringConstructBytes(&x->uri, source->uri.data, source->uri.length, source->allocator)) return nullptr;
  x->priority = source->priority;
  x->allocator = source->allocator;
  return x;
}

CvlPresenceContact* CvlPresenceContactAssign(CvlPresenceContact* x, const CvlPresenceContact* source) {
  return ReplaceWithCopy(x, source, CvlPresenceContactConstructCopy, CvlPresenceContactDestruct);
}

void CvlPresenceContactDestruct(CvlPresenceContact* x) { CvlStringDestruct(&x->uri); }

bool CvlPresenceContactEqual(const CvlPresenceContact* a, const CvlPresenceContact* b) {
  return a->priority == b->priority && CvlStringEqual(&a->uri, &b->uri);
}

const CvlString* CvlPresenceContactGetUri(const CvlPresenceContact* x) { return x ? &x->uri : nullptr; }
uint32_t CvlPresenceContactGetPriority(const CvlPresenceContact* x) { return x ? x->priority : 0; }

// Tuples ------------------------------------------------------------------

CvlPresenceTuple* CvlPresenceTupleConstruct(CvlPresenceTuple* x, bool open, const CvlPresenceContact* contact,
                                            const CvlVector_CvlPresenceNote* notes, const char* id,
                                            const CvlString* timestamp, CvlAllocator* allocator) {
  allocator = Chosen(allocator);
  x->open = open;
  x->allocator = allocator;
  // The contact is rebuilt from its text and priority, so it uses the tuple's allocator even when
  // the given contact has another one.
  if (!CvlPresenceContactConstruct(&x->contact, contact ? CvlStringCStr(&contact->uri) : "",
                                   contact ? contact->priority : 0, allocator))
    return nullptr;
  // The list must exist before the assignment below, and it can then be destructed even if that
  // assignment fails.
  CvlVector_CvlPresenceNoteConstruct(&x->notes, allocator);
  // A failure of the notes stops before the timestamp is constructed, and a failed timestamp holds
  // nothing, so the cleanup for both leaves the timestamp out.
  const bool built = (!notes || CvlVector_CvlPresenceNoteAssign(&x->notes, notes)) &&
                     StringFrom(&x->timestamp, timestamp, allocator);
  if (!built) {
    CvlVector_CvlPresenceNoteDestruct(&x->notes);
    CvlPresenceContactDestruct(&x->contact);
    return nullptr;
  }
  // The timestamp exists by now, so this path releases one member more than the one above.
  if (!CvlStringConstructCStr(&x->id, id ? id : "", allocator)) {
    CvlStringDestruct(&x->timestamp);
    CvlVector_CvlPresenceNoteDestruct(&x->notes);
    CvlPresenceContactDestruct(&x->contact);
    return nullptr;
  }
  return x;
}

CvlPresenceTuple* CvlPresenceTupleConstructCopy(CvlPresenceTuple* x, const CvlPresenceTuple* source) {
  // The id starts empty because this constructor takes it as a C string; the real one is stored
  // below with its recorded length.
  if (!CvlPresenceTupleConstruct(x, source->open, &source->contact, &source->notes, "", &source->timestamp,
                                 source->allocator))
    return nullptr;
  if (CvlStringAssignBytes(&x->id, source->id.data, source->id.length)) return x;
  // Every member is constructed by now, so the ordinary destructor undoes the whole tuple.
  CvlPresenceTupleDestruct(x);
  return nullptr;
}

CvlPresenceTuple* CvlPresenceTupleAssign(CvlPresenceTuple* x, const CvlPresenceTuple* source) {
  return ReplaceWithCopy(x, source, CvlPresenceTupleConstructCopy, CvlPresenceTupleDestruct);
}

// Releases what the members own; the storage of the tuple itself stays with the caller.
void CvlPresenceTupleDestruct(CvlPresenceTuple* x) {
  CvlPresenceContactDestruct(&x->contact);
  CvlVector_CvlPresenceNoteDestruct(&x->notes);
  CvlStringDestruct(&x->timestamp);
  CvlStringDestruct(&x->id);
}

// The timestamp counts, so tuples that differ only in when they were stamped are unequal.
bool CvlPresenceTupleEqual(const CvlPresenceTuple* a, const CvlPresenceTuple* b) {
  return a->open == b->open && CvlPresenceContactEqual(&a->contact, &b->contact) &&
         CvlVector_CvlPresenceNoteEqual(&a->notes, &b->notes) && CvlStringEqual(&a->id, &b->id) &&
         CvlStringEqual(&a->timestamp, &b->timestamp);
}

// A null tuple reads as closed.
bool CvlPresenceTupleIsOpen(const CvlPresenceTuple* x) { return x && x->open; }
const CvlPresenceContact* CvlPresenceTupleGetContact(const CvlPresenceTuple* x) { return x ? &x->contact : nullptr; }
const CvlVector_CvlPresenceNote* CvlPresenceTupleGetNotes(const CvlPresenceTuple* x) {
  return x ? &x->notes : nullptr;
}
const CvlString* CvlPresenceTupleGetTimestamp(const CvlPresenceTuple* x) { return x ? &x->timestamp : nullptr; }
const CvlString* CvlPresenceTupleGetId(const CvlPresenceTuple* x) { return x ? &x->id : nullptr; }

// A null timestamp clears the text. The answer points into the tuple, so a later change of the
// timestamp can make it invalid.
const char* CvlPresenceTupleSetTimestampCStr(CvlPresenceTuple* x, const char* timestamp) {
  return CvlStringAssignCStr(&x->timestamp, timestamp ? timestamp : "") ? CvlStringCStr(&x->timestamp) : nullptr;
}

CVL_VECTOR_DEFINE(CvlPresenceTuple, "CvlPresence")

// The presence --------------------------------------------------------------

CvlPresence* CvlPresenceConstruct(CvlPresence* x, CvlAllocator* allocator) {
  allocator = Chosen(allocator);
  CvlVector_CvlPresenceTupleConstruct(&x->tuples, allocator);
  CvlVector_CvlPresenceNoteConstruct(&x->notes, allocator);
  CvlStringConstruct(&x->entity, allocator);
  x->allocator = allocator;
  return x;
}

CvlPresence* CvlPresenceConstructFromUri(CvlPresence* x, const CvlUri* uri, CvlAllocator* allocator) {
  CvlPresenceConstruct(x, allocator);
  // Without a uri the entity stays empty and the call still succeeds; only a failed conversion to
  // text undoes the presence.
  if (!uri || CvlUriToText(uri, &x->entity)) return x;
  CvlPresenceDestruct(x);
  return nullptr;
}

CvlPresence* CvlPresenceConstructCopy(CvlPresence* x, const CvlPresence* source) {
  // Starting from an empty presence makes every member destructible, so a failure at any of the
  // three steps below can share one cleanup.
  CvlPresenceConstruct(x, source->allocator);
  if (CvlVector_CvlPresenceTupleAssign(&x->tuples, &source->tuples) &&
      CvlVector_CvlPresenceNoteAssign(&x->notes, &source->notes) &&
      CvlStringAssignBytes(&x->entity, source->entity.data, source->entity.length))
    return x;
  CvlPresenceDestruct(x);
  return nullptr;
}

CvlPresence* CvlPresenceAssign(CvlPresence* x, const CvlPresence* source) {
  return ReplaceWithCopy(x, source, CvlPresenceConstructCopy, CvlPresenceDestruct);
}

void CvlPresenceDestruct(CvlPresence* x) {
  CvlVector_CvlPresenceTupleDestruct(&x->tuples);
  CvlVector_CvlPresenceNoteDestruct(&x->notes);
  CvlStringDestruct(&x->entity);
}

bool CvlPresenceEqual(const CvlPresence* a, const CvlPresence* b) {
  return a->allocator == b->allocator && CvlStringEqual(&a->entity, &b->entity) &&
         CvlVector_CvlPresenceTupleEqual(&a->tuples, &b->tuples) &&
         CvlVector_CvlPresenceNoteEqual(&a->notes, &b->notes);
}

CvlVector_CvlPresenceTuple* CvlPresenceGetTuples(const CvlPresence* x) {
  // Casts const away: the caller gets the presence's own list, not a copy, and changes made
  // through it change the presence.
  return x ? const_cast<CvlVector_CvlPresenceTuple*>(&x->tuples) : nullptr;
}
const CvlString* CvlPresenceGetEntity(const CvlPresence* x) { return x ? &x->entity : nullptr; }
const char* CvlPresenceGetEntityCStr(const CvlPresence* x) { return x ? CvlStringCStr(&x->entity) : nullptr; }

// The note is finished before the list is touched, so a text that cannot be copied leaves the
// presence alone.
CvlPresence* CvlPresenceAddNote(CvlPresence* x, const CvlString* text, CvlPresenceLanguage language) {
  CvlPresenceNote note;
  if (!CvlPresenceNoteConstruct(&note, text, language, x->allocator)) return nullptr;
  const bool added = CvlVector_CvlPresenceNotePushBack(&x->notes, &note);
  CvlPresenceNoteDestruct(&note);
  return added ? x : nullptr;
}

CvlPresence* CvlPresenceAddNoteCStr(CvlPresence* x, const char* text, CvlPresenceLanguage language) {
  CvlString s;
  if (!CvlStringConstructCStr(&s, text ? text : "", x->allocator)) return nullptr;
  CvlPresence* result = CvlPresenceAddNote(x, &s, language);
  // The added note has its own copy of the text, so the temporary string can go in either case.
  CvlStringDestruct(&s);
  return result;
}

// NULL texts build an empty list, so such a call clears the notes.
CvlPresence* CvlPresenceSetNotes(CvlPresence* x, const CvlVector_CvlString* texts, CvlPresenceLanguage language) {
  CvlVector_CvlPresenceNote notes;
  const bool built = NotesFromTexts(&notes, texts, language, x->allocator);
  // After the swap the local list holds the old notes, and the destruct below frees them. Without
  // the swap it frees the unfinished new list and the presence keeps what it had.
  if (built) CvlVector_CvlPresenceNoteSwap(&x->notes, &notes);
  CvlVector_CvlPresenceNoteDestruct(&notes);
  return built ? x : nullptr;
}

CvlPresence* CvlPresenceAddTuple(CvlPresence* x, const CvlString* id, bool open, const CvlString* contactUri,
                                 uint32_t priority, const CvlVector_CvlString* texts, CvlPresenceLanguage language) {
  // Replaces a NULL id or contact URI with zero length, so the assignments below need no null
  // checks.
  static const CvlString kEmpty = {nullptr, 0, 0, nullptr};
  if (!id) id = &kEmpty;
  if (!contactUri) contactUri = &kEmpty;
  CvlVector_CvlPresenceNote notes;
  CvlPresenceContact contact;
  CvlPresenceTuple tuple;
  bool added = false;
  // The nesting follows what has been built: contact and tuple are destructed only where their
  // constructors succeeded, while notes is constructed in any case and is destructed last.
  if (NotesFromTexts(&notes, texts, language, x->allocator) &&
      CvlPresenceContactConstruct(&contact, "", priority, x->allocator)) {
    if (CvlStringAssignBytes(&contact.uri, contactUri->data, contactUri->length) &&
        CvlPresenceTupleConstruct(&tuple, open, &contact, &notes, "", nullptr, x->allocator)) {
      // The tuple was built with an empty id; the id goes in by length and before the push, as the
      // list receives the tuple as it stands then.
      added = CvlStringAssignBytes(&tuple.id, id->data, id->length) &&
              CvlVector_CvlPresenceTuplePushBack(&x->tuples, &tuple);
      CvlPresenceTupleDestruct(&tuple);
    }
    CvlPresenceContactDestruct(&contact);
  }
  CvlVector_CvlPresenceNoteDestruct(&notes);
  return added ? x : nullptr;
}
