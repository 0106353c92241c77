/*
 * Builds, copies, compares and edits name/value string pairs, and searches and changes lists of
 * them. Construction, copying, assignment and equality rest on the cvl_name_value helpers; what is
 * added here is the pair's own allocator field, written only once the strings are in place. The
 * setters go straight to the kit string functions and leave that field alone. The list helpers
 * share one linear search based on pair equality, so they agree on what counts as the same pair.
 */
#include "conference/media/CvlStringPair.h"

#include "conference/media/CvlNameValueOps.h"

namespace {
// Takes the allocator from the built name string rather than from the constructor's argument, so
// the pair reports the one its string holds. A null p, meaning the build failed, passes through.
CvlStringPair* Built(CvlStringPair* p) {
  if (p) p->allocator = p->name.allocator;
  return p;
}
}  // namespace

CvlStringPair* CvlStringPairConstruct(CvlStringPair* p, const char* name, const char* value, CvlAllocator* allocator) {
  return Built(cvl_name_value::ConstructBytes(p, name, cvl_name_value::Length(name), value,
                                              cvl_name_value::Length(value), allocator));
}

CvlStringPair* CvlStringPairConstructDefault(CvlStringPair* p, CvlAllocator* allocator) {
  return CvlStringPairConstruct(p, "", "", allocator);
}

CvlStringPair* CvlStringPairConstructFromStrings(CvlStringPair* p, const CvlString* name, const CvlString* value,
                                                 CvlAllocator* allocator) {
  // Both source strings are dereferenced unchecked, so neither may be null. Their stored lengths
  // are used, with no scan for a terminator.
  return Built(cvl_name_value::ConstructBytes(p, name->data, name->length, value->data, value->length, allocator));
}

CvlStringPair* CvlStringPairConstructCopy(CvlStringPair* p, const CvlStringPair* source) {
  if (!cvl_name_value::ConstructCopy(p, source)) return nullptr;
  p->allocator = source->allocator;
  return p;
}

CvlStringPair* CvlStringPairAssign(CvlStringPair* p, const CvlStringPair* source) {
  if (!cvl_name_value::Assign(p, source)) return nullptr;
  // Reached only after the strings were assigned; on failure the pair keeps its old allocator
  // field.
  p->allocator = source->allocator;
  return p;
}

void CvlStringPairDestruct(CvlStringPair* p) { cvl_name_value::Destruct(p); }

bool CvlStringPairLess(const CvlStringPair* a, const CvlStringPair* b) {
  const int byName = CvlStringCompare(&a->name, &b->name);
  // The three-way result separates equal names from greater ones: ("a","2") against ("a","1")
  // gives 0, so the values decide, while ("a","9") sorts before ("b","1") on the name alone.
  return byName != 0 ? byName < 0 : CvlStringLess(&a->value, &b->value);
}

bool CvlStringPairEqual(const CvlStringPair* a, const CvlStringPair* b) { return cvl_name_value::Equal(a, b); }

const CvlString* CvlStringPairGetName(const CvlStringPair* p) { return p ? &p->name : nullptr; }
const CvlString* CvlStringPairGetValue(const CvlStringPair* p) { return p ? &p->value : nullptr; }
const char* CvlStringPairGetNameCStr(const CvlStringPair* p) { return p ? CvlStringCStr(&p->name) : nullptr; }
const char* CvlStringPairGetValueCStr(const CvlStringPair* p) { return p ? CvlStringCStr(&p->value) : nullptr; }

const CvlString* CvlStringPairSetName(CvlStringPair* p, const CvlString* name) {
  return CvlStringAssignBytes(&p->name, name->data, name->length);
}

const CvlString* CvlStringPairSetValue(CvlStringPair* p, const CvlString* value) {
  return CvlStringAssignBytes(&p->value, value->data, value->length);
}

const char* CvlStringPairSetNameCStr(CvlStringPair* p, const char* name) {
  // Hands back the pair's own copy of the text, not the argument.
  return CvlStringAssignCStr(&p->name, name) ? CvlStringCStr(&p->name) : nullptr;
}

const char* CvlStringPairSetValueCStr(CvlStringPair* p, const char* value) {
  return CvlStringAssignCStr(&p->value, value) ? CvlStringCStr(&p->value) : nullptr;
}

CVL_VECTOR_DEFINE(CvlStringPair, "CvlStringPair")

namespace {
// The result points into the list's storage, so use it before the list changes. An empty list
// gives null at once.
CvlStringPair* Find(const CvlVector_CvlStringPair* list, const CvlStringPair* pair) {
  for (CvlStringPair* e = list->begin; e != list->end; ++e) {
    if (CvlStringPairEqual(e, pair)) return e;
  }
  return nullptr;
}
}  // namespace

bool CvlVector_CvlStringPairContains(const CvlVector_CvlStringPair* list, const CvlStringPair* pair) {
  return Find(list, pair) != nullptr;
}

bool CvlVector_CvlStringPairRemove(CvlVector_CvlStringPair* list, const CvlStringPair* pair) {
  // Removing A from A, B, A leaves B, A. An absent pair is no failure.
  if (CvlStringPair* found = Find(list, pair)) CvlVector_CvlStringPairErase(list, found);
  return true;
}

bool CvlVector_CvlStringPairAddUnique(CvlVector_CvlStringPair* list, const CvlStringPair* pair) {
  // The append runs only when the search finds nothing, so false can only mean that it failed.
  return Find(list, pair) || CvlVector_CvlStringPairPushBack(list, pair);
}

CvlAllocator* CvlVector_CvlStringPairGetAllocator(const CvlVector_CvlStringPair* list) { return list->allocator; }
