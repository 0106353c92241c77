/*
 * Manages media source records and works out how one list of them differs from another. The
 * comparison copies both lists, sorts the copies by id and walks them side by side, sorting each
 * source into removed, changed or added. Two notions of equality are in play: lists compare ids
 * alone, while the walk uses the full field comparison to detect a change. The sort is a quicksort
 * that hands short ranges to insertion sort and badly splitting ones to heap sort.
 */
#include "conference/media/CvlMediaSource.h"

#include "platform/kit/CvlAllocator.h"

CvlMediaSource* CvlMediaSourceConstruct(CvlMediaSource* s, uint32_t mediaType, uint32_t id, CvlAllocator* allocator) {
  s->allocator = allocator ? allocator : CvlAllocatorDefault();
  CvlStringConstruct(&s->name, s->allocator);
  CvlStringConstruct(&s->label, s->allocator);
  CvlVector_CvlPropertyConstruct(&s->properties, s->allocator);
  s->id = id;
  s->secondaryId = 0;
  s->hasSecondaryId = false;
  s->mediaType = mediaType;
  s->enabled = false;
  return s;
}

namespace {
void CopyScalars(CvlMediaSource* s, const CvlMediaSource* source) {
  s->allocator = source->allocator;
  s->mediaType = source->mediaType;
  s->id = source->id;
  s->secondaryId = source->secondaryId;
  s->enabled = source->enabled;
  s->hasSecondaryId = source->hasSecondaryId;
}
}  // namespace

CvlMediaSource* CvlMediaSourceConstructCopy(CvlMediaSource* s, const CvlMediaSource* source) {
  if (!CvlStringConstructCopy(&s->name, &source->name)) return nullptr;
  if (!CvlStringConstructCopy(&s->label, &source->label)) {
    CvlStringDestruct(&s->name);
    return nullptr;
  }
  if (!CvlVector_CvlPropertyConstructCopy(&s->properties, &source->properties)) {
    CvlStringDestruct(&s->label);
    CvlStringDestruct(&s->name);
    return nullptr;
  }
  CopyScalars(s, source);
  return s;
}

CvlMediaSource* CvlMediaSourceAssign(CvlMediaSource* s, const CvlMediaSource* source) {
  if (s == source) return s;
  // The members are assigned one after another, so a failure can leave a new name beside an old
  // label; the caller should then only destroy or reassign the record. The scalars, id included,
  // change only after all three succeeded.
  if (!CvlStringAssign(&s->name, &source->name) || !CvlStringAssign(&s->label, &source->label) ||
      !CvlVector_CvlPropertyAssign(&s->properties, &source->properties)) {
    return nullptr;
  }
  CopyScalars(s, source);
  return s;
}

void CvlMediaSourceDestruct(CvlMediaSource* s) {
  CvlStringDestruct(&s->name);
  CvlStringDestruct(&s->label);
  CvlVector_CvlPropertyDestruct(&s->properties);
}

bool CvlMediaSourceEqual(const CvlMediaSource* a, const CvlMediaSource* b) {
  return a->id == b->id && a->hasSecondaryId == b->hasSecondaryId &&
         (!a->hasSecondaryId || a->secondaryId == b->secondaryId) && a->mediaType == b->mediaType &&
         a->enabled == b->enabled && CvlStringEqual(&a->name, &b->name) && CvlStringEqual(&a->label, &b->label) &&
         CvlVector_CvlPropertyEqual(&a->properties, &b->properties);
}

void CvlMediaSourceSwap(CvlMediaSource* a, CvlMediaSource* b) {
  // Records never point into themselves, so they move bitwise.
  const CvlMediaSource t = *a;
  *a = *b;
  *b = t;
}

namespace {
bool CvlMediaSourceIdEqual(const CvlMediaSource* a, const CvlMediaSource* b) { return a->id == b->id; }
}  // namespace

// The list family compares entries with <T>Equal; source lists compare ids
// only, so the list's entry equality is the id equality.
#define CvlMediaSourceEqual CvlMediaSourceIdEqual
// While this expands, CvlMediaSourceEqual means the id comparison. The #undef must follow
// directly: otherwise CvlMediaSourceListCompare below would compare ids it already knows to be
// equal and never report a change.
CVL_VECTOR_DEFINE(CvlMediaSource, "CvlMediaSource")
#undef CvlMediaSourceEqual

namespace {

using Source = CvlMediaSource;

// Ranges up to this length go to insertion sort. Longer ones have at least 17 entries, so the
// three pivot samples are distinct entries.
constexpr ptrdiff_t kInsertionLimit = 16;

void InsertionSort(Source* first, Source* last) {
  for (Source* i = first + 1; i < last; ++i) {
    for (Source* j = i; j > first && j->id < (j - 1)->id; --j) CvlMediaSourceSwap(j, j - 1);
  }
}

// Expects both subtrees of root to be max-heaps already. Ids 1, 5, 9 with root 0: the larger child
// is 9 at index 2, the swap gives 9, 5, 1, and the next child index 5 is past the count, so it
// stops.
void SiftDown(Source* base, ptrdiff_t root, ptrdiff_t count) {
  for (;;) {
    ptrdiff_t child = 2 * root + 1;
    if (child >= count) return;
    if (child + 1 < count && base[child].id < base[child + 1].id) ++child;
    if (!(base[root].id < base[child].id)) return;
    CvlMediaSourceSwap(base + root, base + child);
    root = child;
  }
}

void HeapSort(Source* first, Source* last) {
  const ptrdiff_t count = last - first;
  // Starts at the last entry that has a child: for 17 entries that is index 7, whose children are
  // 15 and 16. Going backwards makes the subtrees heaps before their parent is sifted.
  for (ptrdiff_t i = count / 2; i-- > 0;) SiftDown(first, i, count);
  for (ptrdiff_t end = count - 1; end > 0; --end) {
    CvlMediaSourceSwap(first, first + end);
    SiftDown(first, 0, end);
  }
}

// Puts the smallest of the three samples first and the largest last and
// answers the middle one's id: the outer two then stop both scans of the
// partition, and the split leaves entries on both sides.
uint32_t MedianOfThree(Source* first, Source* middle, Source* back) {
  if (middle->id < first->id) CvlMediaSourceSwap(middle, first);
  if (back->id < middle->id) CvlMediaSourceSwap(back, middle);
  if (middle->id < first->id) CvlMediaSourceSwap(middle, first);
  return middle->id;
}

// Quicksort with two scans that both stop on ids equal to the pivot, so
// runs of equal ids split evenly. It recurses into the smaller part and
// loops on the larger, which bounds the depth by log2(n); once a range has
// been split more than 2·log2(n) times it is heap-sorted instead, which
// bounds the time on orders built against the pivot choice.
void Sort(Source* first, Source* last, size_t depth, unsigned budget, size_t* deepest) {
  if (depth > *deepest) *deepest = depth;
  while (last - first > kInsertionLimit) {
    if (budget == 0) {
      HeapSort(first, last);
      return;
    }
    // Both parts inherit the reduced budget, so it counts the splits along one path, not over the
    // whole sort. For 1000 entries it starts at 2 * 9 = 18.
    --budget;
    const uint32_t pivot = MedianOfThree(first, first + (last - first) / 2, last - 1);
    Source* i = first;
    Source* j = last - 1;
    for (;;) {
      while (i->id < pivot) ++i;
      while (pivot < j->id) --j;
      // The scans need no bounds checks: the samples stop the first pass, and swapped entries stop
      // later ones. With 17 equal ids, eight swaps bring i and j together at index 8, so split is
      // 9 and the parts hold 9 and 8 entries.
      if (i >= j) break;
      CvlMediaSourceSwap(i++, j--);
    }
    Source* split = j + 1;  // [first, split) <= pivot <= [split, last)
    if (split - first < last - split) {
      Sort(first, split, depth + 1, budget, deepest);
      first = split;
    } else {
      Sort(split, last, depth + 1, budget, deepest);
      last = split;
    }
  }
  InsertionSort(first, last);
}

unsigned Log2(size_t n) {
  unsigned l = 0;
  while (n >>= 1) ++l;
  return l;
}

bool AppendCopy(CvlVector_CvlMediaSource* list, const Source* s) { return CvlVector_CvlMediaSourcePushBack(list, s); }

}  // namespace

void CvlMediaSourceListSortById(CvlMediaSource* first, CvlMediaSource* last) {
  CvlMediaSourceListSortByIdDepth(first, last);
}

size_t CvlMediaSourceListSortByIdDepth(CvlMediaSource* first, CvlMediaSource* last) {
  size_t deepest = 0;
  // Empty and one-entry ranges are already sorted and answer 0.
  if (last - first > 1) Sort(first, last, 0, 2 * Log2(static_cast<size_t>(last - first)), &deepest);
  return deepest;
}

bool CvlMediaSourceListCompare(const CvlVector_CvlMediaSource* oldList, const CvlVector_CvlMediaSource* newList,
                               CvlVector_CvlMediaSource* removed, CvlVector_CvlMediaSource* changed,
                               CvlVector_CvlMediaSource* added) {
  // Here removed is assigned, not appended to, so what it held before is replaced.
  if (!newList) return CvlVector_CvlMediaSourceAssign(removed, oldList) != nullptr;
  CvlVector_CvlMediaSource a, b;
  if (!CvlVector_CvlMediaSourceConstructCopy(&a, oldList)) return false;
  if (!CvlVector_CvlMediaSourceConstructCopy(&b, newList)) {
    CvlVector_CvlMediaSourceDestruct(&a);
    return false;
  }
  CvlMediaSourceListSortById(a.begin, a.end);
  CvlMediaSourceListSortById(b.begin, b.end);
  const size_t na = CvlVector_CvlMediaSourceSize(&a);
  const size_t nb = CvlVector_CvlMediaSourceSize(&b);
  // Room for the worst case is reserved before the walk. If that fails, ok skips the loops and
  // control still reaches the release of both copies.
  bool ok = CvlVector_CvlMediaSourceReserve(removed, CvlVector_CvlMediaSourceSize(removed) + na) &&
            CvlVector_CvlMediaSourceReserve(changed, CvlVector_CvlMediaSourceSize(changed) + (na > nb ? na : nb)) &&
            CvlVector_CvlMediaSourceReserve(added, CvlVector_CvlMediaSourceSize(added) + nb);
  const Source* i = a.begin;
  const Source* j = b.begin;
  // Old ids 1, 3, 4 against new 2, 3: 1 is removed, 2 added, the 3s are compared, and 4 falls to
  // the tail loop as removed. Duplicates pair off one to one, so old 5, 5 against new 5 leaves one
  // 5 removed.
  while (ok && i != a.end && j != b.end) {
    if (i->id < j->id) {
      ok = AppendCopy(removed, i++);
    } else if (j->id < i->id) {
      ok = AppendCopy(added, j++);
    } else {
      if (!CvlMediaSourceEqual(i, j)) ok = AppendCopy(changed, i);
      ++i;
      ++j;
    }
  }
  for (; ok && i != a.end; ++i) ok = AppendCopy(removed, i);
  for (; ok && j != b.end; ++j) ok = AppendCopy(added, j);
  CvlVector_CvlMediaSourceDestruct(&a);
  CvlVector_CvlMediaSourceDestruct(&b);
  return ok;
}
