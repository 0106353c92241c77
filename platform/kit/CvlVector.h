/*
 * Keeps a growable array of records whose copying, destruction and comparison go through a table
 * of function pointers. CVL_VECTOR_DEFINE builds that table for an entry type and hands it to the
 * templates in cvl_vector. Copies are added by AppendCopies, which fills free room at the end, or
 * by InsertCopies, which opens a gap and lets Relocate grow the storage. In both, end moves only
 * once the new entries are complete, so a failed copy can be undone without touching the old ones.
 * A list has to be constructed before its other operations and destructed last; pointers to
 * entries go stale whenever the storage moves.
 */
#pragma once
// CvlVector_<T>: a contiguous list of records stored by value, with its
// allocator. The template does the work; CVL_VECTOR_DECLARE(T) and
// CVL_VECTOR_DEFINE(T, unit) give each entry type its C-style operation
// family (CvlVector_<T>PushBack, ...), whose assertion reports carry the
// operation's name and the record's source unit.
//
// An entry type T provides T##ConstructCopy (NULL when out of memory),
// T##Assign (NULL likewise), T##Destruct and T##Equal (field by field).
// Entries are relocated bitwise when the storage moves: a record never
// points into itself. Copies of entries are made only where the list gains
// entries, so only those steps can fail for want of memory; a failed step
// leaves the list as it was (a grown storage may stay).
//
// Growth: PushBack into a full list doubles its capacity (2 when it has no
// storage); Insert into a full list takes twice the entry count (2 when
// empty); InsertN and InsertRange without room take the larger of twice the
// capacity (twice n when there is no storage) and count + n.
//
// Records and lists carry no locks: one thread at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/kit/CvlAllocator.h"
#include "platform/kit/CvlAssert.h"

// Entries live in [begin, end), and [end, storageEnd) is raw memory that holds no constructed
// entry. A list without storage has all three pointers NULL, which makes both its count and its
// capacity 0.
template <typename T>
struct CvlVector {
  // Storage is allocated and freed through this one allocator, so it has to outlive the list. Two
  // lists may exchange their pointers directly only when their allocators are the same; Swap
  // checks this.
  CvlAllocator* allocator;
  T* begin;
  T* end;
  T* storageEnd;
};

// The templates reach an entry's behaviour through this table alone. CVL_VECTOR_DEFINE fills it by
// position, so the order of the fields here and of the initializers there must change together.
template <typename T>
struct CvlVectorEntryOps {
  // Builds an entry in raw memory, so the target must not hold a live entry, whereas assign
  // replaces an entry that is already constructed.
  T* (*constructCopy)(T* entry, const T* source);
  T* (*assign)(T* entry, const T* source);
  void (*destruct)(T* entry);
  bool (*equal)(const T* a, const T* b);
  // Passed to CVL_ASSERT beside the operation's name when a position or range is checked.
  const char* unit;
};

namespace cvl_vector {

template <typename T>
size_t Count(const CvlVector<T>* x) {
  return static_cast<size_t>(x->end - x->begin);
}

template <typename T>
size_t Capacity(const CvlVector<T>* x) {
  return static_cast<size_t>(x->storageEnd - x->begin);
}

// Releases the memory without destructing entries. Callers have either destroyed them already or
// moved them bitwise to other storage. The size given back is the full capacity in bytes, the same
// number that Relocate asked for, not the part in use.
template <typename T>
void FreeStorage(CvlVector<T>* x) {
  CvlFree(x->allocator, x->begin, Capacity(x) * sizeof(T));
}

// Moves the entries into new storage of capacity entries (>= count).
template <typename T>
bool Relocate(CvlVector<T>* x, size_t capacity) {
  // Keeps the multiplication below from wrapping, which would give a small block for a huge
  // capacity.
  if (capacity > SIZE_MAX / sizeof(T)) return false;
  T* storage = static_cast<T*>(CvlAlloc(x->allocator, capacity * sizeof(T)));
  // Up to here x is unchanged, so a failed allocation leaves the list and the pointers into it
  // valid.
  if (!storage) return false;
  const size_t count = Count(x);
  // The entries move as bytes, with no copy constructed and no original destructed: the old block
  // is simply freed afterwards. The count test keeps a NULL begin away from memcpy when the list
  // has no storage yet.
  if (count) std::memcpy(static_cast<void*>(storage), static_cast<const void*>(x->begin), count * sizeof(T));
  FreeStorage(x);
  x->begin = storage;
  x->end = storage + count;
  x->storageEnd = storage + capacity;
  return true;
}

// Destroys the last entry first, the reverse of the order in which they were made. An empty range
// does nothing, so two NULL pointers are accepted.
template <typename T>
void DestroyBackwards(T* first, T* last, const CvlVectorEntryOps<T>& ops) {
  while (last != first) ops.destruct(--last);
}

// Allocates nothing and cannot fail: storage comes with the first entry or Reserve. A NULL
// allocator selects the default one. Whatever x held before is overwritten without being released,
// so x must be raw memory or already destructed.
template <typename T>
CvlVector<T>* Construct(CvlVector<T>* x, CvlAllocator* allocator) {
  x->allocator = allocator ? allocator : CvlAllocatorDefault();
  x->begin = x->end = x->storageEnd = nullptr;
  return x;
}

template <typename T>
void Destruct(CvlVector<T>* x, const CvlVectorEntryOps<T>& ops) {
  DestroyBackwards(x->begin, x->end, ops);
  FreeStorage(x);
  // Leaves an empty list that keeps its allocator, so the failure paths of the constructors below
  // hand back an x that owns nothing.
  x->begin = x->end = x->storageEnd = nullptr;
}

// Keeps the storage, so refilling up to the old capacity needs no allocation for the list itself.
template <typename T>
void Clear(CvlVector<T>* x, const CvlVectorEntryOps<T>& ops) {
  DestroyBackwards(x->begin, x->end, ops);
  x->end = x->begin;
}

// Gives exactly the capacity asked for, without doubling, and does not shrink. A request of 0 is
// met at once, even by a list without storage, so Relocate is not asked for an empty block from
// here.
template <typename T>
bool Reserve(CvlVector<T>* x, size_t capacity) {
  return capacity <= Capacity(x) || Relocate(x, capacity);
}

// Copies [first, first + n) (or n copies of *first when single) to the end.
// The source may lie inside x: it is read before the storage is freed and
// after relocation only through its new address.
template <typename T>
bool AppendCopies(CvlVector<T>* x, const T* first, size_t n, bool single, const CvlVectorEntryOps<T>& ops) {
  // The room must be there already: this function neither checks nor grows the capacity. Callers
  // reserve first or have compared the counts.
  T* cursor = x->end;
  for (size_t i = 0; i < n; ++i, ++cursor) {
    if (!ops.constructCopy(cursor, single ? first : first + i)) {
      // Destroys just the copies made so far, from the old end up to the slot that failed. That
      // slot holds no entry and is left out, and end has not moved yet.
      DestroyBackwards(x->end, cursor, ops);
      return false;
    }
  }
  x->end = cursor;
  return true;
}

// Inserts n copies before position at, growing to capacity when there is no
// room. Bitwise shifts keep the step all-or-nothing.
template <typename T>
T* InsertCopies(CvlVector<T>* x, size_t at, const T* first, size_t n, bool single, size_t capacity,
                const CvlVectorEntryOps<T>& ops) {
  // Works in three steps: copy aside a source that lies in this list, make room, then fill the
  // gap. With 3 entries, at = 1 and n = 2, the entries at 1 and 2 move to 3 and 4, the copies go
  // to 1 and 2, and the count becomes 5.
  const size_t count = Count(x);
  // Since count is at most SIZE_MAX / sizeof(T), the subtraction cannot wrap. Passing this test
  // means that count + n and its size in bytes fit in size_t, which the capacity comparison and
  // the shift below rely on.
  if (n > SIZE_MAX / sizeof(T) - count) return nullptr;
  // A source inside the list is copied aside: the shift would move it.
  const bool inside = first >= x->begin && first < x->end;
  CvlVector<T> aside;
  if (inside) {
    Construct(&aside, x->allocator);
    // Repeating a single value needs just one copy aside, because the loop below reads the same
    // source n times. A failure here comes before x has been changed.
    if (!Reserve(&aside, single ? 1 : n) || !AppendCopies(&aside, first, single ? 1 : n, false, ops)) {
      Destruct(&aside, ops);
      return nullptr;
    }
    // From now on the source is independent of x, so neither freeing the old storage nor shifting
    // the tail can disturb it.
    first = aside.begin;
  }
  T* result = nullptr;
  // The capacity is used only when the present room is too small, and it must then be at least
  // count + n. After a relocation the old entry pointers are stale, which is why the position
  // comes in as an index.
  if (count + n <= Capacity(x) || Relocate(x, capacity)) {
    T* gap = x->begin + at;
    // The ranges overlap when the tail is longer than the gap, hence memmove. Afterwards the gap
    // still contains old bytes, but these are no longer entries: they get overwritten by
    // construction and must not be assigned to or destructed.
    std::memmove(static_cast<void*>(gap + n), static_cast<const void*>(gap), (count - at) * sizeof(T));
    size_t made = 0;
    for (; made < n; ++made) {
      if (!ops.constructCopy(gap + made, single ? first : first + made)) break;
    }
    if (made == n) {
      x->end += n;
      result = gap;
    } else {
      // Removes the finished copies, then slides the tail back over the gap. As end was not moved,
      // the list has its old entries in their old order again, although perhaps in larger storage.
      DestroyBackwards(gap, gap + made, ops);
      std::memmove(static_cast<void*>(gap), static_cast<const void*>(gap + n), (count - at) * sizeof(T));
    }
  }
  if (inside) Destruct(&aside, ops);
  return result;
}

// On failure x is left empty and without storage, and NULL is returned. With n = 0 the value is
// not read, so it may be NULL.
template <typename T>
CvlVector<T>* ConstructN(CvlVector<T>* x, size_t n, const T* value, CvlAllocator* allocator,
                         const CvlVectorEntryOps<T>& ops) {
  Construct(x, allocator);
  if (n == 0) return x;
  if (Reserve(x, n) && AppendCopies(x, value, n, true, ops)) return x;
  Destruct(x, ops);
  return nullptr;
}

// The range may be empty, and then no storage is taken. Both pointers must belong to the same
// array, since their difference gives the count.
template <typename T>
CvlVector<T>* ConstructRange(CvlVector<T>* x, const T* first, const T* last, CvlAllocator* allocator,
                             const CvlVectorEntryOps<T>& ops, const char* function) {
  CVL_ASSERT(first <= last, function, ops.unit);
  Construct(x, allocator);
  const size_t n = static_cast<size_t>(last - first);
  if (n == 0) return x;
  if (Reserve(x, n) && AppendCopies(x, first, n, false, ops)) return x;
  Destruct(x, ops);
  return nullptr;
}

template <typename T>
CvlVector<T>* ConstructCopy(CvlVector<T>* x, const CvlVector<T>* source, const CvlVectorEntryOps<T>& ops) {
  // The copy shares the source's allocator, unlike Assign, which keeps the allocator of its
  // target. The storage fits the count exactly; spare capacity of the source is not carried over.
  Construct(x, source->allocator);
  const size_t n = Count(source);
  if (n == 0) return x;
  if (Reserve(x, n) && AppendCopies(x, source->begin, n, false, ops)) return x;
  Destruct(x, ops);
  return nullptr;
}

// Chooses between two ways. When the source does not fit, a complete copy is built in new storage
// and takes the place of the old list; when it fits, the present storage and entries are reused.
template <typename T>
CvlVector<T>* Assign(CvlVector<T>* x, const CvlVector<T>* source, const CvlVectorEntryOps<T>& ops) {
  if (x == source) return x;
  const size_t n = Count(source);
  if (n > Capacity(x)) {
    // Build the copy first so that a failure leaves x untouched.
    CvlVector<T> fresh;
    Construct(&fresh, x->allocator);
    if (!Reserve(&fresh, n) || !AppendCopies(&fresh, source->begin, n, false, ops)) {
      Destruct(&fresh, ops);
      return nullptr;
    }
    // The old entries go only after the copy is complete. The plain structure copy that follows
    // hands the storage of fresh to x, so fresh must not be destructed.
    Destruct(x, ops);
    *x = fresh;
    return x;
  }
  // Entries present on both sides are assigned, a surplus in x is destroyed and a shortage is
  // filled with new copies. With 5 entries in x and 3 in the source, 3 are assigned and 2
  // destroyed; with 2 and 4, given room for 4, 2 are assigned and 2 appended.
  const size_t common = n < Count(x) ? n : Count(x);
  for (size_t i = 0; i < common; ++i) {
    if (!ops.assign(x->begin + i, source->begin + i)) return nullptr;
  }
  DestroyBackwards(x->begin + common, x->end, ops);
  // Has to come before AppendCopies, which starts building at end.
  x->end = x->begin + common;
  return AppendCopies(x, source->begin + common, n - common, false, ops) ? x : nullptr;
}

// With one shared allocator the lists trade their pointers and cannot fail. Otherwise both need
// new storage, and pointers to entries on either side become stale.
template <typename T>
bool Swap(CvlVector<T>* a, CvlVector<T>* b) {
  if (a->allocator == b->allocator) {
    CvlVector<T> t = *a;
    *a = *b;
    *b = t;
    return true;
  }
  // Each side keeps storage from its own allocator; the entries move across.
  CvlVector<T> newA, newB;
  Construct(&newA, a->allocator);
  Construct(&newB, b->allocator);
  // Both blocks are obtained before an entry moves, so a failure of either one leaves a and b as
  // they were.
  if (!Reserve(&newA, Count(b)) || !Reserve(&newB, Count(a))) {
    FreeStorage(&newA);
    FreeStorage(&newB);
    return false;
  }
  if (Count(b)) std::memcpy(static_cast<void*>(newA.begin), static_cast<const void*>(b->begin), Count(b) * sizeof(T));
  if (Count(a)) std::memcpy(static_cast<void*>(newB.begin), static_cast<const void*>(a->begin), Count(a) * sizeof(T));
  newA.end = newA.begin + Count(b);
  newB.end = newB.begin + Count(a);
  // Frees the blocks without destructing: the entries now live in the new storage, and destructing
  // the old bytes would release what they still own.
  FreeStorage(a);
  FreeStorage(b);
  *a = newA;
  *b = newB;
  return true;
}

// Order matters: entries are compared pairwise by index after the counts match. Capacity and
// allocator play no part.
template <typename T>
bool Equal(const CvlVector<T>* a, const CvlVector<T>* b, const CvlVectorEntryOps<T>& ops) {
  if (Count(a) != Count(b)) return false;
  for (size_t i = 0; i < Count(a); ++i) {
    if (!ops.equal(a->begin + i, b->begin + i)) return false;
  }
  return true;
}

// Shrinking destroys the tail, keeps the storage and does not read value. Growing appends copies
// of value, which may itself be an entry of x.
template <typename T>
bool Resize(CvlVector<T>* x, size_t n, const T* value, const CvlVectorEntryOps<T>& ops) {
  const size_t count = Count(x);
  if (n <= count) {
    DestroyBackwards(x->begin + n, x->end, ops);
    x->end = x->begin + n;
    return true;
  }
  // The last argument is a capacity, used only when the n entries do not fit. Going from a full
  // list of 4 to 6 entries asks for storage for 10.
  return InsertCopies(x, count, value, n - count, true, count + n, ops) != nullptr;
}

// A value that lies in x is fine on both paths: with free room nothing moves, and in a full list
// InsertCopies copies it aside before growing.
template <typename T>
bool PushBack(CvlVector<T>* x, const T* value, const CvlVectorEntryOps<T>& ops) {
  const size_t capacity = Capacity(x);
  if (Count(x) < capacity) return AppendCopies(x, value, 1, true, ops);
  return InsertCopies(x, Count(x), value, 1, true, capacity ? capacity * 2 : 2, ops) != nullptr;
}

// Returns the new entry, or NULL when memory runs out. Use the returned pointer afterwards, as pos
// is stale if the storage grew. A pos equal to end appends.
template <typename T>
T* Insert(CvlVector<T>* x, T* pos, const T* value, const CvlVectorEntryOps<T>& ops, const char* function) {
  CVL_ASSERT((pos >= x->begin) && (pos <= x->end), function, ops.unit);
  const size_t count = Count(x);
  return InsertCopies(x, static_cast<size_t>(pos - x->begin), value, 1, true, count ? count * 2 : 2, ops);
}

template <typename T>
size_t GrownCapacity(const CvlVector<T>* x, size_t n) {
  const size_t capacity = Capacity(x);
  // With capacity 4 and 4 entries, n = 1 gives 8 and n = 10 gives 14; without storage, n = 3 gives
  // 6. Should these sums wrap for a huge n, InsertCopies refuses that n before using the result.
  const size_t doubled = capacity ? capacity * 2 : n * 2;
  return doubled > Count(x) + n ? doubled : Count(x) + n;
}

template <typename T>
bool InsertN(CvlVector<T>* x, T* pos, size_t n, const T* value, const CvlVectorEntryOps<T>& ops,
             const char* function) {
  CVL_ASSERT((pos >= x->begin) && (pos <= x->end), function, ops.unit);
  // Inserting nothing succeeds at once, after the position has been checked and without growing
  // the storage.
  if (n == 0) return true;
  return InsertCopies(x, static_cast<size_t>(pos - x->begin), value, n, true, GrownCapacity(x, n), ops) != nullptr;
}

// The range may be part of x itself; InsertCopies recognizes this by its first entry and copies
// the whole range aside.
template <typename T>
bool InsertRange(CvlVector<T>* x, T* pos, const T* first, const T* last, const CvlVectorEntryOps<T>& ops,
                 const char* function) {
  CVL_ASSERT((pos >= x->begin) && (pos <= x->end), function, ops.unit);
  CVL_ASSERT(first <= last, function, ops.unit);
  const size_t n = static_cast<size_t>(last - first);
  if (n == 0) return true;
  return InsertCopies(x, static_cast<size_t>(pos - x->begin), first, n, false, GrownCapacity(x, n), ops) !=
         nullptr;
}

// Needs a real entry: end is not accepted, unlike in Insert. The result points at the entry that
// followed, or at the new end when the last one was erased, so a loop can go on from it.
template <typename T>
T* Erase(CvlVector<T>* x, T* pos, const CvlVectorEntryOps<T>& ops, const char* function) {
  CVL_ASSERT((pos >= x->begin) && (pos < x->end), function, ops.unit);
  ops.destruct(pos);
  // Closes the gap by moving bytes. The last slot keeps a stale duplicate of the final entry,
  // which must not be destructed; lowering end excludes it.
  std::memmove(static_cast<void*>(pos), static_cast<const void*>(pos + 1),
               static_cast<size_t>(x->end - pos - 1) * sizeof(T));
  --x->end;
  return pos;
}

// An empty range is allowed, also at end. Erasing [1, 3) from 6 entries destroys two, moves three
// down to index 1 and leaves 4. The capacity stays.
template <typename T>
T* EraseRange(CvlVector<T>* x, T* first, T* last, const CvlVectorEntryOps<T>& ops, const char* function) {
  CVL_ASSERT(first <= last, function, ops.unit);
  CVL_ASSERT((first >= x->begin) && (first <= x->end) && (last >= x->begin) && (last <= x->end), function,
             ops.unit);
  DestroyBackwards(first, last, ops);
  std::memmove(static_cast<void*>(first), static_cast<const void*>(last),
               static_cast<size_t>(x->end - last) * sizeof(T));
  x->end -= last - first;
  return first;
}

}  // namespace cvl_vector

// Belongs in a header, after the entry type. T is pasted into names, so it must be a single
// identifier, such as a typedef, and not a qualified or template name. The last declaration has no
// semicolon; the use supplies it.
#define CVL_VECTOR_DECLARE(T)                                                                             \
  typedef CvlVector<T> CvlVector_##T;                                                                     \
  CvlVector_##T* CvlVector_##T##Construct(CvlVector_##T* x, CvlAllocator* allocator);                    \
  CvlVector_##T* CvlVector_##T##ConstructN(CvlVector_##T* x, size_t count, const T* value,              \
                                           CvlAllocator* allocator);                                       \
  CvlVector_##T* CvlVector_##T##ConstructRange(CvlVector_##T* x, const T* first, const T* last,         \
                                               CvlAllocator* allocator);                                   \
  CvlVector_##T* CvlVector_##T##ConstructCopy(CvlVector_##T* x, const CvlVector_##T* source);           \
  void CvlVector_##T##Destruct(CvlVector_##T* x);                                                          \
  CvlVector_##T* CvlVector_##T##Assign(CvlVector_##T* x, const CvlVector_##T* source);                  \
  bool CvlVector_##T##Swap(CvlVector_##T* x, CvlVector_##T* other);                                       \
  bool CvlVector_##T##Equal(const CvlVector_##T* x, const CvlVector_##T* other);                          \
  void CvlVector_##T##Clear(CvlVector_##T* x);                                                             \
  bool CvlVector_##T##Reserve(CvlVector_##T* x, size_t capacity);                                         \
  bool CvlVector_##T##Resize(CvlVector_##T* x, size_t count, const T* value);                             \
  bool CvlVector_##T##PushBack(CvlVector_##T* x, const T* value);                                         \
  T* CvlVector_##T##Insert(CvlVector_##T* x, T* pos, const T* value);                                     \
  bool CvlVector_##T##InsertN(CvlVector_##T* x, T* pos, size_t count, const T* value);                    \
  bool CvlVector_##T##InsertRange(CvlVector_##T* x, T* pos, const T* first, const T* last);               \
  T* CvlVector_##T##Erase(CvlVector_##T* x, T* pos);                                                       \
  T* CvlVector_##T##EraseRange(CvlVector_##T* x, T* first, T* last);                                      \
  size_t CvlVector_##T##Size(const CvlVector_##T* x);                                                      \
  size_t CvlVector_##T##Capacity(const CvlVector_##T* x);                                                  \
  /* The entry at index, NULL past the end. */                                                             \
  T* CvlVector_##T##At(const CvlVector_##T* x, size_t index)

// Belongs in exactly one source file per entry type, because the functions have external linkage.
// The four entry functions must be declared before it. The expansion ends with a function body, so
// its use needs no semicolon.
#define CVL_VECTOR_DEFINE(T, UNIT)                                                                        \
  static const CvlVectorEntryOps<T> CvlVector_##T##Ops = {T##ConstructCopy, T##Assign, T##Destruct,       \
                                                          T##Equal, UNIT};                                 \
  CvlVector_##T* CvlVector_##T##Construct(CvlVector_##T* x, CvlAllocator* allocator) {                   \
    return cvl_vector::Construct(x, allocator);                                                            \
  }                                                                                                        \
  CvlVector_##T* CvlVector_##T##ConstructN(CvlVector_##T* x, size_t count, const T* value,              \
                                           CvlAllocator* allocator) {                                      \
    return cvl_vector::ConstructN(x, count, value, allocator, CvlVector_##T##Ops);                         \
  }                                                                                                        \
  CvlVector_##T* CvlVector_##T##ConstructRange(CvlVector_##T* x, const T* first, const T* last,         \
                                               CvlAllocator* allocator) {                                  \
    return cvl_vector::ConstructRange(x, first, last, allocator, CvlVector_##T##Ops,                       \
                                      "CvlVector_" #T "ConstructRange");                                   \
  }                                                                                                        \
  CvlVector_##T* CvlVector_##T##ConstructCopy(CvlVector_##T* x, const CvlVector_##T* source) {          \
    return cvl_vector::ConstructCopy(x, source, CvlVector_##T##Ops);                                       \
  }                                                                                                        \
  void CvlVector_##T##Destruct(CvlVector_##T* x) { cvl_vector::Destruct(x, CvlVector_##T##Ops); }        \
  CvlVector_##T* CvlVector_##T##Assign(CvlVector_##T* x, const CvlVector_##T* source) {                 \
    return cvl_vector::Assign(x, source, CvlVector_##T##Ops);                                              \
  }                                                                                                        \
  bool CvlVector_##T##Swap(CvlVector_##T* x, CvlVector_##T* other) { return cvl_vector::Swap(x, other); } \
  bool CvlVector_##T##Equal(const CvlVector_##T* x, const CvlVector_##T* other) {                         \
    return cvl_vector::Equal(x, other, CvlVector_##T##Ops);                                                \
  }                                                                                                        \
  void CvlVector_##T##Clear(CvlVector_##T* x) { cvl_vector::Clear(x, CvlVector_##T##Ops); }              \
  bool CvlVector_##T##Reserve(CvlVector_##T* x, size_t capacity) { return cvl_vector::Reserve(x, capacity); } \
  bool CvlVector_##T##Resize(CvlVector_##T* x, size_t count, const T* value) {                            \
    return cvl_vector::Resize(x, count, value, CvlVector_##T##Ops);                                        \
  }                                                                                                        \
  bool CvlVector_##T##PushBack(CvlVector_##T* x, const T* value) {                                        \
    return cvl_vector::PushBack(x, value, CvlVector_##T##Ops);                                             \
  }                                                                                                        \
  T* CvlVector_##T##Insert(CvlVector_##T* x, T* pos, const T* value) {                                    \
    return cvl_vector::Insert(x, pos, value, CvlVector_##T##Ops, "CvlVector_" #T "Insert");               \
  }                                                                                                        \
  bool CvlVector_##T##InsertN(CvlVector_##T* x, T* pos, size_t count, const T* value) {                   \
    return cvl_vector::InsertN(x, pos, count, value, CvlVector_##T##Ops, "CvlVector_" #T "InsertN");      \
  }                                                                                                        \
  bool CvlVector_##T##InsertRange(CvlVector_##T* x, T* pos, const T* first, const T* last) {              \
    return cvl_vector::InsertRange(x, pos, first, last, CvlVector_##T##Ops, "CvlVector_" #T "InsertRange"); \
  }                                                                                                        \
  T* CvlVector_##T##Erase(CvlVector_##T* x, T* pos) {                                                      \
    return cvl_vector::Erase(x, pos, CvlVector_##T##Ops, "CvlVector_" #T "Erase");                         \
  }                                                                                                        \
  T* CvlVector_##T##EraseRange(CvlVector_##T* x, T* first, T* last) {                                      \
    return cvl_vector::EraseRange(x, first, last, CvlVector_##T##Ops, "CvlVector_" #T "EraseRange");       \
  }                                                                                                        \
  size_t CvlVector_##T##Size(const CvlVector_##T* x) { return cvl_vector::Count(x); }                      \
  size_t CvlVector_##T##Capacity(const CvlVector_##T* x) { return cvl_vector::Capacity(x); }               \
  T* CvlVector_##T##At(const CvlVector_##T* x, size_t index) {                                             \
    return index < cvl_vector::Count(x) ? x->begin + index : nullptr;                                      \
  }
