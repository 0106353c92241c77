#pragma once
// Regions: sets of pixels as y-x banded lists of non-overlapping boxes with
// signed 16-bit coordinates, kept per viewer for the changed, copied and
// requested areas.
//
// A region has four forms: a single rectangle (data null, the region is
// exactly bounds), empty (data is the shared empty object), broken (data is
// the shared broken object, bounds all zero: memory ran out; it counts as
// empty and turns every later union, intersection and difference it takes
// part in broken too) and a list (an own block of at least two boxes after
// any finished operation). Lists keep bands ordered top to bottom, boxes
// within a band ordered left to right, neither overlapping nor touching, and
// never two vertically touching bands with the same spans.
//
// Blocks live on the C heap (or the heap set with RegionSetHeap). The
// operations take no lock and build no log text; a region is used by one
// thread at a time (the reflector's lock guards them).

#include <cstddef>
#include <cstdint>

struct RegionBox {
  int16_t x1 = 0;  // inclusive
  int16_t y1 = 0;
  int16_t x2 = 0;  // exclusive
  int16_t y2 = 0;
};
inline bool operator==(const RegionBox& a, const RegionBox& b) {
  return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}
inline bool operator!=(const RegionBox& a, const RegionBox& b) { return !(a == b); }

// One heap block: the header, then capacity boxes. A block of capacity 0 is
// one of the two shared objects and is never freed.
struct RegionData {
  int32_t capacity;
  int32_t count;
};

struct Region {
  RegionBox bounds;
  RegionData* data = nullptr;
};

// The heap that region blocks come from. Tests replace it to inject
// allocation failures; the functions must be safe to call from any thread.
struct RegionHeap {
  void* (*allocate)(size_t bytes);
  void* (*reallocate)(void* block, size_t bytes);
  void (*release)(void* block);
};
// Installs heap (null: the C heap) and returns the previous one. Only while
// no region operation runs.
const RegionHeap* RegionSetHeap(const RegionHeap* heap);

// A single rectangle; an empty box gives the empty form.
void RegionInit(Region& region, const RegionBox& box);
// Empty, with room for capacity boxes. When the room cannot be had the
// region is plainly empty and grows on demand.
void RegionInitEmpty(Region& region, int capacity);
// Frees the region's own block and leaves it empty.
void RegionRelease(Region& region);

bool RegionIsEmpty(const Region& region);  // empty or broken
bool RegionIsBroken(const Region& region);
// 1 for the single-rectangle form, else the boxes in the list.
int RegionBoxCount(const Region& region);
// The boxes, RegionBoxCount of them; for the single-rectangle form, &bounds.
const RegionBox* RegionBoxes(const Region& region);

// Each returns false when memory ran out or an operand was broken: the
// destination is then broken. The destination may be either source.
bool RegionCopy(Region& dst, const Region& src);
bool RegionIntersect(Region& dst, const Region& a, const Region& b);
bool RegionUnion(Region& dst, const Region& a, const Region& b);
bool RegionSubtract(Region& dst, const Region& minuend, const Region& subtrahend);

// Moves the region by (dx, dy), clipped to the 16-bit coordinate range;
// boxes that end up wholly outside are dropped.
void RegionTranslate(Region& region, int32_t dx, int32_t dy);

// Replaces nearby boxes by their gap or bounding box where that adds fewer
// than threshold pixels (or, across bands, under 1% of the two boxes' area);
// logs "Joined rectangles: %d -> %d, overhead %d" at trace level when it
// joined any, and leaves a list whose boxes are out of order unchanged with
// the warning "Bad rectangle order in regions - not packing".
void RegionPack(Region& region, int32_t threshold);

// Keeps a list at no more than maxBoxes boxes: past that it is replaced by
// the cells of a grid (16 pixels or more, as coarse as needed) that its boxes
// touch, a superset of its pixels within its bounds, of at most maxBoxes / 2
// boxes. The cost is linear in its boxes and cells. Left as it is when the
// new block cannot be had.
void RegionLimitBoxes(Region& region, int32_t maxBoxes);
