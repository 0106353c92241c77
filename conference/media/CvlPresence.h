#pragma once
// The media model's presence: one presentity (entity URI text) with its
// tuples (open or closed, a contact, notes, a time text, an id) and notes.
// Each record owns its strings and lists, all from the presence's
// allocator. Storing operations answer NULL when memory runs out, the
// record then as it was. One thread at a time.

#include <cstdint>

#include "platform/kit/CvlString.h"
#include "platform/kit/CvlStringVector.h"
#include "platform/kit/CvlVector.h"

struct CvlAllocator;
struct CvlUri;

enum CvlPresenceLanguage : uint32_t {
  CVL_PRESENCE_LANGUAGE_UNSPECIFIED = 0,
  CVL_PRESENCE_LANGUAGE_ENGLISH = 1,  // the tag "en"
};

struct CvlPresenceNote {
  CvlString text;
  CvlPresenceLanguage language;
  CvlAllocator* allocator;
};

struct CvlPresenceContact {
  CvlString uri;
  uint32_t priority;
  CvlAllocator* allocator;
};

CvlPresenceNote* CvlPresenceNoteConstruct(CvlPresenceNote* x, const CvlString* text, CvlPresenceLanguage language,
                                          CvlAllocator* allocator);
CvlPresenceNote* CvlPresenceNoteConstructCopy(CvlPresenceNote* x, const CvlPresenceNote* source);
CvlPresenceNote* CvlPresenceNoteAssign(CvlPresenceNote* x, const CvlPresenceNote* source);
void CvlPresenceNoteDestruct(CvlPresenceNote* x);
bool CvlPresenceNoteEqual(const CvlPresenceNote* a, const CvlPresenceNote* b);
const CvlString* CvlPresenceNoteGetText(const CvlPresenceNote* x);
CvlPresenceLanguage CvlPresenceNoteGetLanguage(const CvlPresenceNote* x);

CVL_VECTOR_DECLARE(CvlPresenceNote);

CvlPresenceContact* CvlPresenceContactConstruct(CvlPresenceContact* x, const char* uri, uint32_t priority,
                                                CvlAllocator* allocator);
CvlPresenceContact* CvlPresenceContactConstructCopy(CvlPresenceContact* x, const CvlPresenceContact* source);
CvlPresenceContact* CvlPresenceContactAssign(CvlPresenceContact* x, const CvlPresenceContact* source);
void CvlPresenceContactDestruct(CvlPresenceContact* x);
bool CvlPresenceContactEqual(const CvlPresenceContact* a, const CvlPresenceContact* b);
const CvlString* CvlPresenceContactGetUri(const CvlPresenceContact* x);
uint32_t CvlPresenceContactGetPriority(const CvlPresenceContact* x);

struct CvlPresenceTuple {
  bool open;  // the basic status; false: closed
  CvlPresenceContact contact;
  CvlVector_CvlPresenceNote notes;
  CvlString timestamp;  // may be empty
  CvlString id;
  CvlAllocator* allocator;
};

// The contact and the notes are copied; a NULL timestamp leaves it empty.
CvlPresenceTuple* CvlPresenceTupleConstruct(CvlPresenceTuple* x, bool open, const CvlPresenceContact* contact,
                                            const CvlVector_CvlPresenceNote* notes, const char* id,
                                            const CvlString* timestamp, CvlAllocator* allocator);
CvlPresenceTuple* CvlPresenceTupleConstructCopy(CvlPresenceTuple* x, const CvlPresenceTuple* source);
CvlPresenceTuple* CvlPresenceTupleAssign(CvlPresenceTuple* x, const CvlPresenceTuple* source);
void CvlPresenceTupleDestruct(CvlPresenceTuple* x);
bool CvlPresenceTupleEqual(const CvlPresenceTuple* a, const CvlPresenceTuple* b);
bool CvlPresenceTupleIsOpen(const CvlPresenceTuple* x);
const CvlPresenceContact* CvlPresenceTupleGetContact(const CvlPresenceTuple* x);
const CvlVector_CvlPresenceNote* CvlPresenceTupleGetNotes(const CvlPresenceTuple* x);
const CvlString* CvlPresenceTupleGetTimestamp(const CvlPresenceTuple* x);
const CvlString* CvlPresenceTupleGetId(const CvlPresenceTuple* x);
// The stored text, or NULL when it could not be stored.
const char* CvlPresenceTupleSetTimestampCStr(CvlPresenceTuple* x, const char* timestamp);

CVL_VECTOR_DECLARE(CvlPresenceTuple);

struct CvlPresence {
  CvlVector_CvlPresenceTuple tuples;
  CvlVector_CvlPresenceNote notes;
  CvlString entity;
  CvlAllocator* allocator;
};

// Empty lists and entity.
CvlPresence* CvlPresenceConstruct(CvlPresence* x, CvlAllocator* allocator);
// The entity is the URI's text form.
CvlPresence* CvlPresenceConstructFromUri(CvlPresence* x, const CvlUri* uri, CvlAllocator* allocator);
CvlPresence* CvlPresenceConstructCopy(CvlPresence* x, const CvlPresence* source);
CvlPresence* CvlPresenceAssign(CvlPresence* x, const CvlPresence* source);
void CvlPresenceDestruct(CvlPresence* x);
// Equal tuples, notes and entity, and the same allocator.
bool CvlPresenceEqual(const CvlPresence* a, const CvlPresence* b);

CvlVector_CvlPresenceTuple* CvlPresenceGetTuples(const CvlPresence* x);
const CvlString* CvlPresenceGetEntity(const CvlPresence* x);
const char* CvlPresenceGetEntityCStr(const CvlPresence* x);
CvlPresence* CvlPresenceAddNote(CvlPresence* x, const CvlString* text, CvlPresenceLanguage language);
CvlPresence* CvlPresenceAddNoteCStr(CvlPresence* x, const char* text, CvlPresenceLanguage language);
// One note per text, all in the one language, in place of the notes.
CvlPresence* CvlPresenceSetNotes(CvlPresence* x, const CvlVector_CvlString* texts, CvlPresenceLanguage language);
// Appends a tuple with an empty timestamp; texts may be NULL (no notes).
CvlPresence* CvlPresenceAddTuple(CvlPresence* x, const CvlString* id, bool open, const CvlString* contactUri,
                                 uint32_t priority, const CvlVector_CvlString* texts, CvlPresenceLanguage language);
