#pragma once
// One media source of an endpoint (a camera, a microphone), and lists of
// sources: their sort by id and the comparison of an old list with a new
// one. Source lists come from peers (roster, capability documents), so the
// sort keeps its recursion depth within log2(n) and its time within
// O(n log n) whatever the order or the duplicates. Storing operations
// answer NULL (false) when memory runs out. One thread at a time.

#include <cstddef>
#include <cstdint>

#include "conference/media/CvlMediaType.h"
#include "conference/media/CvlProperty.h"

struct CvlAllocator;

struct CvlMediaSource {
  uint32_t id;  // sort and comparison key of source lists
  uint32_t secondaryId;
  bool hasSecondaryId;
  CvlString name;
  uint32_t mediaType;  // CvlMediaType
  bool enabled;
  CvlVector_CvlProperty properties;
  CvlString label;  // carried, copied and compared, never interpreted
  CvlAllocator* allocator;
};

// Empty name, label and properties, no secondary id, not enabled.
CvlMediaSource* CvlMediaSourceConstruct(CvlMediaSource* s, uint32_t mediaType, uint32_t id, CvlAllocator* allocator);
// NULL with nothing left allocated when a member cannot be copied.
CvlMediaSource* CvlMediaSourceConstructCopy(CvlMediaSource* s, const CvlMediaSource* source);
// NULL when a member cannot be assigned; the destination stays destroyable.
CvlMediaSource* CvlMediaSourceAssign(CvlMediaSource* s, const CvlMediaSource* source);
void CvlMediaSourceDestruct(CvlMediaSource* s);
// Every field but the allocator; secondaryId only while hasSecondaryId.
bool CvlMediaSourceEqual(const CvlMediaSource* a, const CvlMediaSource* b);
// Exchanges every field, allocators included.
void CvlMediaSourceSwap(CvlMediaSource* a, CvlMediaSource* b);

// List equality compares the ids position by position, nothing else.
CVL_VECTOR_DECLARE(CvlMediaSource);

// Ascending id (unsigned); the order of equal ids is unspecified.
void CvlMediaSourceListSortById(CvlMediaSource* first, CvlMediaSource* last);
// The same sort, answering the deepest recursion it reached (0 when it
// did not recurse), for checks of its bound.
size_t CvlMediaSourceListSortByIdDepth(CvlMediaSource* first, CvlMediaSource* last);

// Compares by id: old sources missing from newList are appended to removed,
// sources present in both but not CvlMediaSourceEqual to changed (the old
// version), new ones to added. Outputs are appended to, not cleared. With
// newList NULL, removed becomes a copy of oldList and the others are left
// alone. False when memory runs out (the outputs may then hold part of the
// result).
bool CvlMediaSourceListCompare(const CvlVector_CvlMediaSource* oldList, const CvlVector_CvlMediaSource* newList,
                               CvlVector_CvlMediaSource* removed, CvlVector_CvlMediaSource* changed,
                               CvlVector_CvlMediaSource* added);
