/*
 * Combines, moves and simplifies pixel regions held as sorted box lists. Union, intersection and
 * difference first settle the easy cases, such as empty, broken or single-rectangle operands, and
 * otherwise run RegionOperate, which walks both lists band by band while a combiner writes spans
 * through a Sweep. RegionOperate picks the form of the result, but for a list the caller still has
 * to set bounds. When such an operation cannot get the memory it needs it ends in RegionBreak, and
 * the broken mark then spreads to results computed from that region. Blocks come from one
 * replaceable heap.
 */
#include "reflector/Region.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/Log.h"

namespace {

// Both objects have capacity 0 and count 0, so they differ by address alone, which is what
// RegionIsBroken compares. Check OwnBlock before writing to a block: a count stored here would
// change every region that shares the object.
RegionData g_emptyData = {0, 0};
RegionData g_brokenData = {0, 0};

void* CAllocate(size_t bytes) { return std::malloc(bytes); }
void* CReallocate(void* block, size_t bytes) { return std::realloc(block, bytes); }
void CRelease(void* block) { std::free(block); }

const RegionHeap kCHeap = {CAllocate, CReallocate, CRelease};
// The exchange in RegionSetHeap pairs with the acquire load in Heap, so a thread that sees a new
// table also sees its function pointers filled in.
std::atomic<const RegionHeap*> g_heap{&kCHeap};

const RegionHeap& Heap() { return *g_heap.load(std::memory_order_acquire); }

constexpr int32_t kMinCoord = -32768;
constexpr int32_t kMaxCoord = 32767;

// Header plus boxes in one allocation: with 8 bytes for each, room for 4 boxes takes 8 + 4 * 8 =
// 40 bytes.
size_t BlockBytes(int32_t capacity) {
  return sizeof(RegionData) + sizeof(RegionBox) * static_cast<size_t>(capacity);
}

RegionBox* Boxes(RegionData* data) { return reinterpret_cast<RegionBox*>(data + 1); }

// True for a block the region has to free. Null (a single rectangle) and the two shared objects
// give false.
bool OwnBlock(const RegionData* data) { return data != nullptr && data->capacity != 0; }

bool BoxEmpty(const RegionBox& b) { return b.x1 >= b.x2 || b.y1 >= b.y2; }

// Leaves r.data pointing at the freed block, so the caller must store a new pointer before
// anything reads or frees it again.
void FreeData(Region& r) {
  if (OwnBlock(r.data)) Heap().release(r.data);
}

// Bounds collapse to zero size at their old top-left corner instead of moving to the origin.
void MakeEmpty(Region& r) {
  FreeData(r);
  r.bounds.x2 = r.bounds.x1;
  r.bounds.y2 = r.bounds.y1;
  r.data = &g_emptyData;
}

// Returns false so that a failing caller can return its result directly. It also frees the old
// block, which is needed after a failed reallocate because that leaves the block allocated.
bool RegionBreak(Region& r) {
  FreeData(r);
  r.bounds = RegionBox{};
  r.data = &g_brokenData;
  return false;
}

// Whether the region's boxes (not counting a broken one) are none.
bool Nil(const Region& r) { return r.data != nullptr && r.data->count == 0; }

bool Contains(const RegionBox& outer, const RegionBox& inner) {
  return outer.x1 <= inner.x1 && outer.y1 <= inner.y1 && outer.x2 >= inner.x2 && outer.y2 >= inner.y2;
}

// Edges are half-open, so boxes that merely touch do not overlap: x spans 0..10 and 10..20 give
// false.
bool Overlap(const RegionBox& a, const RegionBox& b) {
  return a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2;
}

// Room for n more boxes. Appending one box to a full block grows it
// geometrically: by its size up to 500 boxes, then by 250.
bool RegionReserve(Region& r, int32_t n) {
  // A single rectangle keeps its box in bounds, so that box becomes entry 0 of the new list and
  // the block gets one extra place for it.
  if (r.data == nullptr) {
    auto* data = static_cast<RegionData*>(Heap().allocate(BlockBytes(n + 1)));
    if (data == nullptr) return RegionBreak(r);
    data->capacity = n + 1;
    data->count = 1;
    Boxes(data)[0] = r.bounds;
    r.data = data;
    return true;
  }
  if (!OwnBlock(r.data)) {
    auto* data = static_cast<RegionData*>(Heap().allocate(BlockBytes(n)));
    if (data == nullptr) return RegionBreak(r);
    data->capacity = n;
    data->count = 0;
    r.data = data;
    return true;
  }
  // Growth counts from the boxes in use: a full block of 8 goes to 16, one of 600 to 850. The max
  // lets a block without boxes grow by one.
  if (n == 1) n = r.data->count > 500 ? 250 : std::max<int32_t>(r.data->count, 1);
  const int32_t capacity = r.data->count + n;
  auto* data = static_cast<RegionData*>(Heap().reallocate(r.data, BlockBytes(capacity)));
  if (data == nullptr) return RegionBreak(r);
  data->capacity = capacity;
  r.data = data;
  return true;
}

void RegionSetBounds(Region& r) {
  if (r.data == nullptr) return;
  if (!OwnBlock(r.data) || r.data->count == 0) {
    r.bounds.x2 = r.bounds.x1;
    r.bounds.y2 = r.bounds.y1;
    return;
  }
  const RegionBox* box = Boxes(r.data);
  const int32_t count = r.data->count;
  // Bands run top to bottom, so the first box gives the top and the last one the bottom. The left
  // and right edges can lie in any band and need the scan.
  RegionBox b{box[0].x1, box[0].y1, box[0].x2, box[count - 1].y2};
  for (int32_t i = 1; i < count; ++i) {
    b.x1 = std::min(b.x1, box[i].x1);
    b.x2 = std::max(b.x2, box[i].x2);
  }
  r.bounds = b;
}

// A list of boxes to read in a sweep; a single rectangle is a list of one,
// read from a copy so that the destination may overwrite its source.
struct BoxList {
  const RegionBox* begin;
  const RegionBox* end;
  RegionBox single;
};

// For a single rectangle begin and end point into the list object itself, so a BoxList must not be
// copied or outlive its scope. For the list form they point into the region's block, which has to
// stay allocated while the list is read.
void ListOf(const Region& r, BoxList& list) {
  if (r.data == nullptr) {
    list.single = r.bounds;
    list.begin = &list.single;
    list.end = &list.single + 1;
  } else {
    list.begin = Boxes(r.data);
    list.end = list.begin + r.data->count;
  }
}

// Output of a sweep: the destination and the start of the last band emitted.
struct Sweep {
  Region& dst;
  int32_t previousBand = 0;
  // Stays false after the first failed append. The destination then holds the shared broken
  // object, so nothing more may be written to it.
  bool ok = true;

  bool Append(int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    if (!ok) return false;
    // Growing may move the block, so the box address is taken from dst.data again afterwards.
    if (dst.data->count == dst.data->capacity && !RegionReserve(dst, 1)) return ok = false;
    Boxes(dst.data)[dst.data->count++] = RegionBox{x1, y1, x2, y2};
    return true;
  }

  // Merges the band that starts at current into the previous one when both
  // touch vertically and have the same spans.
  void RegionCoalesce(int32_t current) {
    if (!ok) return;
    const int32_t count = dst.data->count;
    if (current == count) return;  // nothing emitted
    RegionBox* box = Boxes(dst.data);
    const int32_t size = count - current;
    // Spans are compared only when both bands have the same number of boxes. For example, rows
    // 0..10 and 10..20 with equal spans become one band 0..20: the earlier boxes get the new y2
    // and the count drops back to current. previousBand stays put, so a third matching band can
    // merge as well.
    if (current - previousBand == size && box[previousBand].y2 == box[current].y1) {
      bool same = true;
      for (int32_t i = 0; i < size && same; ++i) {
        same = box[previousBand + i].x1 == box[current + i].x1 &&
               box[previousBand + i].x2 == box[current + i].x2;
      }
      if (same) {
        const int16_t y2 = box[current].y2;
        for (int32_t i = 0; i < size; ++i) box[previousBand + i].y2 = y2;
        dst.data->count = current;
        return;
      }
    }
    previousBand = current;
  }

  // The boxes [begin, end) of one band, cut to rows [y1, y2).
  void RegionAppendBand(const RegionBox* begin, const RegionBox* end, int16_t y1, int16_t y2) {
    const int32_t start = dst.data->count;
    for (const RegionBox* b = begin; b != end; ++b) Append(b->x1, y1, b->x2, y2);
    RegionCoalesce(start);
  }
};

// Boxes of one band share y1, so the first box with another y1 starts the next band.
const RegionBox* BandEnd(const RegionBox* band, const RegionBox* end) {
  const RegionBox* b = band;
  while (b != end && b->y1 == band->y1) ++b;
  return b;
}

using Combiner = void (*)(Sweep&, const RegionBox*, const RegionBox*, const RegionBox*, const RegionBox*,
                          int16_t, int16_t);

// Steps past whichever span ends first, as the other may still meet a later one. With a = 0..10,
// 20..30 and b = 5..25 it emits 5..10, then 20..25.
void IntersectBands(Sweep& out, const RegionBox* a, const RegionBox* aEnd, const RegionBox* b,
                    const RegionBox* bEnd, int16_t top, int16_t bottom) {
  while (a != aEnd && b != bEnd) {
    const int16_t x1 = std::max(a->x1, b->x1);
    const int16_t x2 = std::min(a->x2, b->x2);
    if (x1 < x2) out.Append(x1, top, x2, bottom);
    if (a->x2 < b->x2) {
      ++a;
    } else if (b->x2 < a->x2) {
      ++b;
    } else {
      ++a;
      ++b;
    }
  }
}

// Takes spans from both bands in order of x1 and holds one open span back until a gap shows that
// it is complete.
void UnionBands(Sweep& out, const RegionBox* a, const RegionBox* aEnd, const RegionBox* b,
                const RegionBox* bEnd, int16_t top, int16_t bottom) {
  bool open = false;
  int16_t x1 = 0;
  int16_t x2 = 0;
  while (a != aEnd || b != bEnd) {
    const RegionBox* next;
    if (b == bEnd || (a != aEnd && a->x1 < b->x1)) {
      next = a++;
    } else {
      next = b++;
    }
    // Equality counts as joined, so 0..5 and 5..8 come out as 0..8. This keeps boxes within a band
    // from touching.
    if (open && next->x1 <= x2) {
      x2 = std::max(x2, next->x2);
      continue;
    }
    if (open) out.Append(x1, top, x2, bottom);
    open = true;
    x1 = next->x1;
    x2 = next->x2;
  }
  if (open) out.Append(x1, top, x2, bottom);
}

// x1 is the start of what is left of the minuend span. Taking 2..4 and 6..12 out of 0..10 emits
// 0..2 and 4..6; x1 then reaches 12, past the end, so no tail follows.
void SubtractBands(Sweep& out, const RegionBox* m, const RegionBox* mEnd, const RegionBox* s,
                   const RegionBox* sEnd, int16_t top, int16_t bottom) {
  for (; m != mEnd; ++m) {
    int16_t x1 = m->x1;
    while (s != sEnd && s->x2 <= x1) ++s;
    // Cut every subtrahend span that overlaps this minuend span out of it.
    const RegionBox* cut = s;
    while (cut != sEnd && cut->x1 < m->x2) {
      if (cut->x1 > x1) out.Append(x1, top, cut->x1, bottom);
      x1 = std::max(x1, cut->x2);
      if (cut->x2 > m->x2) break;  // it reaches into the next minuend span
      ++cut;
    }
    if (x1 < m->x2) out.Append(x1, top, m->x2, bottom);
    // The next minuend span resumes at this subtrahend span, since one that reached past the
    // current span may cut the next one too.
    s = cut;
  }
}

// The band sweep behind intersection, union and difference. The combiner
// handles rows where both regions have boxes; keepOnly1/keepOnly2 say
// whether rows covered by one side alone are kept.
bool RegionOperate(Region& dst, const Region& r1, const Region& r2, Combiner combine, bool keepOnly1,
                   bool keepOnly2) {
  // Both operands need at least one box, because the first box of each is read before the loop
  // tests for the end. The callers deal with empty and broken operands first.
  BoxList list1;
  BoxList list2;
  ListOf(r1, list1);
  ListOf(r2, list2);
  const int32_t n1 = static_cast<int32_t>(list1.end - list1.begin);
  const int32_t n2 = static_cast<int32_t>(list2.end - list2.begin);

  // A destination that is also a source keeps its block until the sweep
  // ends (a single rectangle is read from the copy in its list).
  RegionData* setAside = nullptr;
  if ((&dst == &r1 || &dst == &r2) && OwnBlock(dst.data)) {
    // The source list still points into this block. Detaching it makes the sweep write to a fresh
    // block instead of over boxes it has yet to read.
    setAside = dst.data;
    dst.data = &g_emptyData;
  } else if (dst.data == nullptr || !OwnBlock(dst.data)) {
    dst.data = &g_emptyData;
  } else {
    dst.data->count = 0;
  }

  const auto releaseSetAside = [&] {
    if (setAside != nullptr) Heap().release(setAside);
  };
  // A first estimate that avoids most regrowth. It is no upper limit, since Append grows the block
  // when the result needs more.
  const int32_t need = 2 * std::max(n1, n2);
  if (dst.data->capacity < need && !RegionReserve(dst, need)) {
    releaseSetAside();
    return false;
  }

  Sweep out{dst};
  const RegionBox* b1 = list1.begin;
  const RegionBox* b2 = list2.begin;
  // ybot is the row up to which output is settled. For bands 0..10 and 5..15 the first pass emits
  // rows 0..5 from the first region alone, combines rows 5..10 and sets ybot to 10; rows 10..15
  // are left for keepRest.
  int16_t ybot = std::min(b1->y1, b2->y1);
  while (b1 != list1.end && b2 != list2.end && out.ok) {
    const RegionBox* e1 = BandEnd(b1, list1.end);
    const RegionBox* e2 = BandEnd(b2, list2.end);
    int16_t ytop;
    if (b1->y1 < b2->y1) {
      if (keepOnly1) {
        // Part of this band may have been handled in an earlier pass, so it starts no higher than
        // ybot.
        const int16_t top = std::max(b1->y1, ybot);
        const int16_t bottom = std::min(b1->y2, b2->y1);
        if (top < bottom) out.RegionAppendBand(b1, e1, top, bottom);
      }
      ytop = b2->y1;
    } else if (b2->y1 < b1->y1) {
      if (keepOnly2) {
        const int16_t top = std::max(b2->y1, ybot);
        const int16_t bottom = std::min(b2->y2, b1->y1);
        if (top < bottom) out.RegionAppendBand(b2, e2, top, bottom);
      }
      ytop = b1->y1;
    } else {
      ytop = b1->y1;
    }
    ybot = std::min(b1->y2, b2->y2);
    // False when the two bands share no rows: for 0..5 and 10..20, ytop is 10 and ybot 5, and the
    // pass just steps past the upper band.
    if (ybot > ytop) {
      const int32_t start = dst.data->count;
      combine(out, b1, e1, b2, e2, ytop, ybot);
      out.RegionCoalesce(start);
    }
    // A band is left behind once its last row is settled. The taller one stays for the next pass,
    // and both advance when they end on the same row.
    if (b1->y2 == ybot) b1 = e1;
    if (b2->y2 == ybot) b2 = e2;
  }

  // Rows below the other region's last band.
  const auto keepRest = [&](const RegionBox* band, const RegionBox* end) {
    const RegionBox* bandEnd = BandEnd(band, end);
    // The first remaining band may be partly used and may continue the last band emitted, so it is
    // trimmed and coalesced. Later bands are copied as they are, because the source list was
    // already coalesced.
    out.RegionAppendBand(band, bandEnd, std::max(band->y1, ybot), band->y2);
    for (const RegionBox* b = bandEnd; b != end && out.ok; ++b) out.Append(b->x1, b->y1, b->x2, b->y2);
  };
  if (out.ok && b1 != list1.end && keepOnly1) {
    keepRest(b1, list1.end);
  } else if (out.ok && b2 != list2.end && keepOnly2) {
    keepRest(b2, list2.end);
  }

  // keepRest may still read from the old block, so it is released only here.
  releaseSetAside();
  if (!out.ok) return false;  // the destination is broken already

  RegionData* data = dst.data;
  if (data->count == 0) {
    MakeEmpty(dst);
  } else if (data->count == 1) {
    // One box becomes the single-rectangle form. The box is copied into bounds before its block is
    // released.
    dst.bounds = Boxes(data)[0];
    Heap().release(data);
    dst.data = nullptr;
  } else if (data->count < data->capacity / 2 && data->capacity > 50) {
    // Gives back unused room in larger blocks: 40 boxes in a block of 100 shrink to a block of 40,
    // while a block of 50 or less keeps its size.
    auto* smaller = static_cast<RegionData*>(Heap().reallocate(data, BlockBytes(data->count)));
    if (smaller != nullptr) {  // a failed shrink keeps the larger block
      smaller->capacity = smaller->count;
      dst.data = smaller;
    }
  }
  return true;
}

}  // namespace

const RegionHeap* RegionSetHeap(const RegionHeap* heap) {
  // The C heap is reported as null, so passing the returned value back restores the earlier
  // setting. Blocks are released through the heap installed at that moment, so regions that own
  // blocks should not be carried over to a heap that cannot release them.
  const RegionHeap* previous = g_heap.exchange(heap != nullptr ? heap : &kCHeap, std::memory_order_acq_rel);
  return previous == &kCHeap ? nullptr : previous;
}

// Overwrites data without freeing it, so a region that owns a block must go through RegionRelease
// first. The same holds for RegionInitEmpty.
void RegionInit(Region& region, const RegionBox& box) {
  region.bounds = box;
  region.data = nullptr;
  if (BoxEmpty(box)) region.data = &g_emptyData;
}

// On success the region owns a block with count 0. That is why emptiness is tested by count and
// not by comparing with the shared object.
void RegionInitEmpty(Region& region, int capacity) {
  region.bounds = RegionBox{};
  region.data = &g_emptyData;
  if (capacity <= 0) return;
  auto* data = static_cast<RegionData*>(Heap().allocate(BlockBytes(capacity)));
  if (data == nullptr) return;
  data->capacity = capacity;
  data->count = 0;
  region.data = data;
}

void RegionRelease(Region& region) { MakeEmpty(region); }

bool RegionIsEmpty(const Region& region) { return Nil(region); }

bool RegionIsBroken(const Region& region) { return region.data == &g_brokenData; }

int RegionBoxCount(const Region& region) { return region.data == nullptr ? 1 : region.data->count; }

const RegionBox* RegionBoxes(const Region& region) {
  return region.data == nullptr ? &region.bounds : Boxes(region.data);
}

bool RegionCopy(Region& dst, const Region& src) {
  if (&dst == &src) return !RegionIsBroken(dst);
  if (Nil(src) && !RegionIsBroken(src)) {
    // An empty source may own a block: the copy is the shared empty object,
    // never a block of no boxes that nothing would free.
    MakeEmpty(dst);
    return true;
  }
  dst.bounds = src.bounds;
  // A single rectangle or the broken object needs no allocation, as copying the pointer is enough.
  // A broken source makes the copy broken and the result false.
  if (!OwnBlock(src.data)) {
    FreeData(dst);
    dst.data = src.data;
    return !RegionIsBroken(dst);
  }
  // The destination's own block is reused when it has room enough, which saves an allocation.
  if (!OwnBlock(dst.data) || dst.data->capacity < src.data->count) {
    FreeData(dst);
    auto* data = static_cast<RegionData*>(Heap().allocate(BlockBytes(src.data->count)));
    if (data == nullptr) {
      // The old block was freed above. Clearing the pointer keeps RegionBreak from freeing it a
      // second time.
      dst.data = nullptr;
      return RegionBreak(dst);
    }
    data->capacity = src.data->count;
    dst.data = data;
  }
  dst.data->count = src.data->count;
  std::memmove(Boxes(dst.data), Boxes(src.data), sizeof(RegionBox) * static_cast<size_t>(src.data->count));
  return true;
}

bool RegionIntersect(Region& dst, const Region& a, const Region& b) {
  if (Nil(a) || Nil(b) || !Overlap(a.bounds, b.bounds)) {
    // Read before MakeEmpty, because dst may be one of the operands and would lose its broken
    // mark.
    const bool broken = RegionIsBroken(a) || RegionIsBroken(b);
    MakeEmpty(dst);
    if (broken) return RegionBreak(dst);
    return true;
  }
  if (a.data == nullptr && b.data == nullptr) {
    // Two overlapping rectangles meet in exactly one rectangle, so no sweep is needed. If dst is
    // an operand here it owns no block, and its bounds are read before they are assigned.
    FreeData(dst);
    dst.bounds = RegionBox{std::max(a.bounds.x1, b.bounds.x1), std::max(a.bounds.y1, b.bounds.y1),
                           std::min(a.bounds.x2, b.bounds.x2), std::min(a.bounds.y2, b.bounds.y2)};
    dst.data = nullptr;
    return true;
  }
  // A rectangle that covers the other operand's bounds cuts nothing away, so the result is a copy
  // of that operand.
  if (b.data == nullptr && Contains(b.bounds, a.bounds)) return RegionCopy(dst, a);
  if (a.data == nullptr && Contains(a.bounds, b.bounds)) return RegionCopy(dst, b);
  if (&a == &b) return RegionCopy(dst, a);
  if (!RegionOperate(dst, a, b, IntersectBands, false, false)) return false;
  RegionSetBounds(dst);
  return true;
}

bool RegionUnion(Region& dst, const Region& a, const Region& b) {
  if (&a == &b) return RegionCopy(dst, a);
  if (Nil(a)) {
    // The broken object also has count 0 and so passes the Nil test. Without this check, union
    // with a broken region would quietly give the other operand.
    if (RegionIsBroken(a)) return RegionBreak(dst);
    return RegionCopy(dst, b);
  }
  if (Nil(b)) {
    if (RegionIsBroken(b)) return RegionBreak(dst);
    return RegionCopy(dst, a);
  }
  if (a.data == nullptr && Contains(a.bounds, b.bounds)) return RegionCopy(dst, a);
  if (b.data == nullptr && Contains(b.bounds, a.bounds)) return RegionCopy(dst, b);
  // Worked out before the sweep because dst may be an operand, and the sweep sets dst.bounds when
  // the result is one box. A union spans exactly the box around both bounds, so no scan is needed
  // afterwards.
  const RegionBox bounds{std::min(a.bounds.x1, b.bounds.x1), std::min(a.bounds.y1, b.bounds.y1),
                         std::max(a.bounds.x2, b.bounds.x2), std::max(a.bounds.y2, b.bounds.y2)};
  if (!RegionOperate(dst, a, b, UnionBands, true, true)) return false;
  dst.bounds = bounds;
  return true;
}

bool RegionSubtract(Region& dst, const Region& minuend, const Region& subtrahend) {
  if (Nil(minuend) || Nil(subtrahend) || !Overlap(minuend.bounds, subtrahend.bounds)) {
    // Only the subtrahend needs a check here, since RegionCopy passes on a broken minuend.
    if (RegionIsBroken(subtrahend)) return RegionBreak(dst);
    return RegionCopy(dst, minuend);
  }
  if (&minuend == &subtrahend) {
    MakeEmpty(dst);
    return true;
  }
  if (!RegionOperate(dst, minuend, subtrahend, SubtractBands, true, false)) return false;
  // A difference can lose its outer edges, so the bounds are measured again from the boxes left.
  RegionSetBounds(dst);
  return true;
}

void RegionTranslate(Region& region, int32_t dx, int32_t dy) {
  if (Nil(region)) return;  // empty and broken stay as they are
  const auto outside = [](int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
    // A box that keeps no pixel inside the range once clamped.
    return x2 <= kMinCoord || y2 <= kMinCoord || x1 >= kMaxCoord || y1 >= kMaxCoord;
  };
  // In 64 bits: offsets near the 32-bit limits are the caller's to give.
  const int64_t x1 = int64_t{region.bounds.x1} + dx;
  const int64_t y1 = int64_t{region.bounds.y1} + dy;
  const int64_t x2 = int64_t{region.bounds.x2} + dx;
  const int64_t y2 = int64_t{region.bounds.y2} + dy;
  RegionBox* box = region.data == nullptr ? &region.bounds : Boxes(region.data);
  const int32_t count = RegionBoxCount(region);
  // When the moved bounds fit, each box inside them fits too, and the 16-bit casts lose nothing.
  // For a single rectangle the loop moves bounds itself.
  if (x1 >= kMinCoord && y1 >= kMinCoord && x2 <= kMaxCoord && y2 <= kMaxCoord) {
    for (int32_t i = 0; i < count; ++i) {
      box[i].x1 = static_cast<int16_t>(box[i].x1 + dx);
      box[i].y1 = static_cast<int16_t>(box[i].y1 + dy);
      box[i].x2 = static_cast<int16_t>(box[i].x2 + dx);
      box[i].y2 = static_cast<int16_t>(box[i].y2 + dy);
    }
    if (region.data != nullptr) RegionSetBounds(region);
    return;
  }
  if (outside(x1, y1, x2, y2)) {
    MakeEmpty(region);
    return;
  }
  // Cuts an edge to the range: x from 32000 to 32700 moved by 100 becomes 32100 to 32767.
  const auto clamp = [](int64_t v) {
    return static_cast<int16_t>(std::clamp<int64_t>(v, kMinCoord, kMaxCoord));
  };
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i) {
    const int64_t bx1 = int64_t{box[i].x1} + dx;
    const int64_t by1 = int64_t{box[i].y1} + dy;
    const int64_t bx2 = int64_t{box[i].x2} + dx;
    const int64_t by2 = int64_t{box[i].y2} + dy;
    if (outside(bx1, by1, bx2, by2)) continue;
    // kept does not run ahead of i, so the list is compacted in place without overwriting boxes
    // still to be read.
    box[kept++] = RegionBox{clamp(bx1), clamp(by1), clamp(bx2), clamp(by2)};
  }
  if (region.data == nullptr) return;  // the single rectangle was kept, clamped
  region.data->count = kept;
  if (kept == 0) {
    MakeEmpty(region);
  } else if (kept == 1) {
    // Copied out first because FreeData releases the block that box points into.
    const RegionBox only = box[0];
    FreeData(region);
    region.bounds = only;
    region.data = nullptr;
  } else {
    RegionSetBounds(region);
  }
}

void RegionPack(Region& region, int32_t threshold) {
  if (region.data == nullptr || region.data->count < 2) return;
  const RegionBox* box = Boxes(region.data);
  const int32_t count = region.data->count;

  Region joins;
  RegionInitEmpty(joins, 16);
  const auto area = [](const RegionBox& b) { return int64_t{b.x2 - b.x1} * (b.y2 - b.y1); };
  // piece is a single rectangle or empty and owns no block, so it needs no release. The result of
  // the union can be ignored: a failure leaves joins broken, later unions keep it so, and it is
  // checked before joins is used.
  const auto addJoin = [&](const RegionBox& b) {
    Region piece;
    RegionInit(piece, b);
    RegionUnion(joins, joins, piece);
  };
  int64_t overhead = 0;
  // p is the box that the next one is measured against: the previous box, or the bounding box of a
  // join across bands.
  RegionBox p = box[0];
  for (int32_t i = 1; i < count; ++i) {
    const RegionBox& c = box[i];
    if (c.y1 == p.y1 && c.y2 == p.y2) {
      if (p.x2 > c.x1) {
        LogWarning("Bad rectangle order in regions - not packing");
        RegionRelease(joins);
        return;
      }
      // Pixels in the gap between two neighbours of one band: a gap 3 wide in a band 8 high costs
      // 24. Adding the gap alone is enough, as the final union fuses it with the boxes on both
      // sides.
      const int64_t cost = int64_t{c.y2 - c.y1} * (c.x1 - p.x2);
      if (cost < threshold) {
        addJoin(RegionBox{p.x2, p.y1, c.x1, p.y2});
        overhead += cost;
      }
      p = c;
      continue;
    }
    const RegionBox joined{std::min(p.x1, c.x1), std::min(p.y1, c.y1), std::max(p.x2, c.x2),
                           std::max(p.y2, c.y2)};
    const int64_t cost = area(joined) - area(p) - area(c);
    // Two boxes of 200 by 10, stacked and shifted by 1, have a bounding box of 201 * 20 = 4020
    // pixels against 4000, so the cost is 20. That is under 1% (40), and they join even with a
    // threshold of 0.
    if (cost < threshold || cost < (area(p) + area(c)) / 100) {
      addJoin(joined);
      overhead += cost;
      p = joined;
    } else {
      p = c;
    }
  }
  // A join or a union that ran out of memory would break the region and
  // lose its changes: it is better sent unpacked.
  if (overhead != 0 && !RegionIsBroken(joins)) {
    // The union goes to a separate region so that a failure leaves the caller's region untouched.
    Region packed;
    RegionInit(packed, RegionBox{});
    if (RegionUnion(packed, region, joins)) {
      FreeData(region);
      // Hands the block over to region, so packed must not be released on this path.
      region = packed;
      if (IsLogEnabled(norv::log::TRACE1, norv::log::GENERAL)) {
        LogTrace("Joined rectangles: %d -> %d, overhead %lld", count, RegionBoxCount(region),
                 static_cast<long long>(overhead));
      }
    } else {
      RegionRelease(packed);
    }
  }
  RegionRelease(joins);
}

void RegionLimitBoxes(Region& region, int32_t maxBoxes) {
  // With maxBoxes below 2 the limit maxBoxes / 2 would be 0, which the grid search below can never
  // reach, as it has at least one row and one column.
  if (region.data == nullptr || region.data->count <= maxBoxes || maxBoxes < 2) return;
  const RegionBox bounds = region.bounds;
  const int32_t width = bounds.x2 - bounds.x1;
  const int32_t height = bounds.y2 - bounds.y1;
  // The cell size whose worst picture (every other cell of every row) fits.
  int32_t cell = 16;
  int32_t columns = 0;
  int32_t rows = 0;
  // A row of n cells holds at most (n + 1) / 2 separate runs. For bounds of 1920 by 1080 and
  // maxBoxes 1000, cells of 16 could need 68 * 60 = 4080 boxes and cells of 32 34 * 30 = 1020;
  // cells of 64 need 17 * 15 = 255, within the limit of 500.
  for (;; cell *= 2) {
    columns = (width + cell - 1) / cell;
    rows = (height + cell - 1) / cell;
    if (int64_t{rows} * ((columns + 1) / 2) <= maxBoxes / 2) break;
  }
  std::vector<uint8_t> marked(static_cast<size_t>(columns) * rows, 0);
  const RegionBox* box = Boxes(region.data);
  for (int32_t i = 0; i < region.data->count; ++i) {
    const int32_t c1 = (box[i].x1 - bounds.x1) / cell;
    // x2 is exclusive, so the last pixel is x2 - 1. A box from 0 to 16 marks just the first cell
    // of 16, not the one after it.
    const int32_t c2 = (box[i].x2 - 1 - bounds.x1) / cell;
    const int32_t r1 = (box[i].y1 - bounds.y1) / cell;
    const int32_t r2 = (box[i].y2 - 1 - bounds.y1) / cell;
    for (int32_t r = r1; r <= r2; ++r)
      std::fill_n(marked.begin() + static_cast<long>(r) * columns + c1, c2 - c1 + 1, 1);
  }
  // Enough for the worst picture, so the boxes written below need no capacity check.
  const int32_t capacity = rows * ((columns + 1) / 2);
  auto* data = static_cast<RegionData*>(Heap().allocate(BlockBytes(capacity)));
  // The region's old block is still in place here, so returning early keeps the region as it was.
  if (data == nullptr) return;
  data->capacity = capacity;
  data->count = 0;
  RegionBox* out = Boxes(data);
  int32_t previous = -1;  // start of the last band, -1 after a row of no cells
  for (int32_t r = 0; r < rows; ++r) {
    const auto y1 = static_cast<int16_t>(bounds.y1 + r * cell);
    // The last row may stick out past the region, so it is cut at the bounds; the right edge of a
    // run is treated likewise.
    const auto y2 = static_cast<int16_t>(std::min<int32_t>(bounds.y1 + (r + 1) * cell, bounds.y2));
    const int32_t start = data->count;
    const uint8_t* row = marked.data() + static_cast<size_t>(r) * columns;
    for (int32_t c = 0; c < columns;) {
      if (!row[c]) {
        ++c;
        continue;
      }
      int32_t end = c;
      while (end < columns && row[end]) ++end;
      out[data->count++] = RegionBox{static_cast<int16_t>(bounds.x1 + c * cell), y1,
                                     static_cast<int16_t>(std::min<int32_t>(bounds.x1 + end * cell, bounds.x2)), y2};
      c = end;
    }
    const int32_t spans = data->count - start;
    if (spans == 0) {
      previous = -1;
      continue;
    }
    // The same merge rule as RegionCoalesce, applied to a block that belongs to no region yet.
    bool same = previous >= 0 && start - previous == spans && out[previous].y2 == y1;
    for (int32_t i = 0; same && i < spans; ++i)
      same = out[previous + i].x1 == out[start + i].x1 && out[previous + i].x2 == out[start + i].x2;
    if (same) {
      for (int32_t i = 0; i < spans; ++i) out[previous + i].y2 = y2;
      data->count = start;
    } else {
      previous = start;
    }
  }
  // The old boxes have been read into the grid, so their block can go now that the replacement is
  // complete.
  FreeData(region);
  if (data->count == 1) {
    region.bounds = out[0];
    region.data = nullptr;
    Heap().release(data);
    return;
  }
  region.data = data;
  RegionSetBounds(region);
}
