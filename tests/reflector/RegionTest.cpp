/*
 * Exercises the box-list regions of reflector/Region.h by building them from plain box lists and
 * comparing results with three separate references: a pixel bitmap, pixman's 16-bit regions and
 * hand-written tables. FormFault checks the internal form as well, since two regions can cover the
 * same pixels while one breaks the banding rules. The property tests draw random boxes from fixed
 * seeds, while the table tests pin limits such as 16-bit clipping and packing cost. The memory
 * tests route allocation through CountingHeap, which counts live blocks and can refuse one chosen
 * request. Their regions must be released before the live count is compared with zero.
 */
#include <gtest/gtest.h>
#include <pixman.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "reflector/Region.h"
#include "support/LogCapture.h"

// Boxes in failure messages.
void PrintTo(const RegionBox& b, std::ostream* out) {
  *out << "(" << b.x1 << "," << b.y1 << ")-(" << b.x2 << "," << b.y2 << ")";
}

namespace {

// Also serves as the comparison key in the table tests, where both sides go through it so that a
// mismatch prints as readable coordinates.
std::string Describe(const std::vector<RegionBox>& boxes) {
  std::ostringstream out;
  for (const RegionBox& b : boxes) out << "(" << b.x1 << "," << b.y1 << ")-(" << b.x2 << "," << b.y2 << ") ";
  return out.str();
}

// Copies the boxes out, so the result stays valid after the region is changed; the translate test
// relies on this when it keeps the list from before the move. A count of zero gives an empty
// vector.
std::vector<RegionBox> BoxesOf(const Region& r) {
  const RegionBox* b = RegionBoxes(r);
  return std::vector<RegionBox>(b, b + RegionBoxCount(r));
}

// A region that frees its block at the end of the test.
struct OwnedRegion {
  // The region is released exactly once, by the destructor. Tests pass this member directly to the
  // Region functions, which may replace its block in the meantime.
  Region r;
  OwnedRegion() { RegionInitEmpty(r, 0); }
  explicit OwnedRegion(const RegionBox& box) { RegionInit(r, box); }
  explicit OwnedRegion(const std::vector<RegionBox>& boxes) {
    RegionInitEmpty(r, 0);
    for (const RegionBox& b : boxes) {
      // The piece is never released, so a region made from one box must own no block. The live
      // count returning to zero in the heap tests depends on that.
      Region piece;
      RegionInit(piece, b);
      // The result is ignored on purpose of form: a failed union leaves r broken, and later unions
      // with a broken operand keep it broken, so the failure is still visible once the loop ends.
      RegionUnion(r, r, piece);
    }
  }
  // A copy would hold the same data pointer, and both destructors would release it.
  OwnedRegion(const OwnedRegion&) = delete;
  OwnedRegion& operator=(const OwnedRegion&) = delete;
  ~OwnedRegion() { RegionRelease(r); }
};

// Checks the forms and the banding invariants; empty when they hold.
std::string FormFault(const Region& r) {
  // Three forms are accepted: a null data pointer means one box held in bounds, capacity 0 means a
  // shared object without boxes, and otherwise data is an owned list. The result is a text rather
  // than a bool so that a failing assertion names the broken rule.
  if (r.data == nullptr)
    return r.bounds.x1 < r.bounds.x2 && r.bounds.y1 < r.bounds.y2 ? "" : "empty single box";
  if (r.data->capacity == 0) return r.data->count == 0 ? "" : "shared object with boxes";
  // An owned list with one box is a fault because that region must use the single-box form, and
  // one with none must use the shared object.
  if (r.data->count < 2) return "list of fewer than two boxes";
  const std::vector<RegionBox> boxes = BoxesOf(r);
  RegionBox bounds = boxes[0];
  // Placeholder only: line by line, previousBand is set from band before it is used as an index.
  size_t previousBand = boxes.size();
  size_t band = 0;
  for (size_t i = 0; i < boxes.size(); ++i) {
    const RegionBox& b = boxes[i];
    if (b.x1 >= b.x2 || b.y1 >= b.y2) return "empty box";
    // The top edge needs no update. Boxes are ordered by y1, so the first box already has the
    // smallest one, and a later box that starts higher is reported as out of order below.
    bounds.x1 = std::min(bounds.x1, b.x1);
    bounds.x2 = std::max(bounds.x2, b.x2);
    bounds.y2 = std::max(bounds.y2, b.y2);
    if (i == 0) continue;
    const RegionBox& prev = boxes[i - 1];
    if (b.y1 == prev.y1) {
      if (b.y2 != prev.y2) return "band of mixed heights";
      // Equality counts as a fault too, because right edges are exclusive: spans 0-10 and 10-20
      // leave no gap and have to be stored as 0-20.
      if (prev.x2 >= b.x1) return "boxes overlap or touch in a band";
      continue;
    }
    // Equality is allowed here, since bands may touch; whether they should have been merged is
    // decided next.
    if (b.y1 < prev.y2) return "bands overlap or out of order";
    previousBand = band;
    band = i;
    // Runs at the first box of a new band. Two touching bands are a fault only if they have
    // equally many boxes with identical x spans. For example, (0,0)-(10,10) above (0,10)-(10,20)
    // must be one box, but with a lower span of 0-9 both bands stay.
    if (boxes[previousBand].y2 == b.y1) {
      size_t end = band;
      while (end < boxes.size() && boxes[end].y1 == b.y1) ++end;
      if (end - band == band - previousBand) {
        bool same = true;
        for (size_t k = 0; k < end - band; ++k) {
          same = same && boxes[previousBand + k].x1 == boxes[band + k].x1 &&
                 boxes[previousBand + k].x2 == boxes[band + k].x2;
        }
        if (same) return "touching bands not coalesced";
      }
    }
  }
  if (!(bounds == r.bounds)) return "bounds are not the bounding box";
  return "";
}

// Pixels covered, in a window of coordinates [kLow, kLow + kSide).
constexpr int kLow = -48;
// The window is [-48, 128) on both axes. Paint does no range check, so test data must stay inside
// it: the translate test reaches at most 59 + 20 + 40 = 119 and at least -40.
constexpr int kSide = 176;
using Bitmap = std::vector<bool>;

// Sets pixels straight from the boxes, overlaps included, without using any region code, which is
// what makes the bitmap an independent reference. The offset is applied in int; pixel (0,0) lands
// at index 48 * 176 + 48 = 8496.
Bitmap Paint(const std::vector<RegionBox>& boxes, int dx = 0, int dy = 0) {
  Bitmap map(kSide * kSide, false);
  for (const RegionBox& b : boxes) {
    for (int y = b.y1 + dy; y < b.y2 + dy; ++y)
      for (int x = b.x1 + dx; x < b.x2 + dx; ++x) map[(y - kLow) * kSide + (x - kLow)] = true;
  }
  return map;
}

// Both maps must have the same size, because b is indexed by the length of a. Maps from Paint do.
Bitmap Combine(const Bitmap& a, const Bitmap& b, const std::function<bool(bool, bool)>& op) {
  Bitmap out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = op(a[i], b[i]);
  return out;
}

// pixman's 16-bit region, the independent banded implementation.
struct PixmanRegion {
  pixman_region16_t r;
  explicit PixmanRegion(const std::vector<RegionBox>& boxes) {
    pixman_region_init(&r);
    // pixman takes an origin with width and height, not two corners, hence the subtractions.
    for (const RegionBox& b : boxes) pixman_region_union_rect(&r, &r, b.x1, b.y1, b.x2 - b.x1, b.y2 - b.y1);
  }
  PixmanRegion() { pixman_region_init(&r); }
  ~PixmanRegion() { pixman_region_fini(&r); }
  std::vector<RegionBox> Boxes() const {
    int n = 0;
    // The returned pointer refers to storage inside the region, so the boxes are copied out before
    // the region can change.
    const pixman_box16_t* b = pixman_region_rectangles(const_cast<pixman_region16_t*>(&r), &n);
    std::vector<RegionBox> out;
    for (int i = 0; i < n; ++i) out.push_back(RegionBox{b[i].x1, b[i].y1, b[i].x2, b[i].y2});
    return out;
  }
};

// Sizes start at 1, so no box is empty, but the count may be 0, which brings in empty regions.
// span must be at least 3 for the size range to be valid. With span 48 the origin is at most 47
// and the size at most 16, so no edge exceeds 63.
std::vector<RegionBox> RandomBoxes(std::mt19937& rng, int maxBoxes, int span) {
  std::uniform_int_distribution<int> count(0, maxBoxes);
  std::uniform_int_distribution<int> pos(0, span - 1);
  std::uniform_int_distribution<int> size(1, span / 3);
  std::vector<RegionBox> boxes(count(rng));
  for (RegionBox& b : boxes) {
    b.x1 = static_cast<int16_t>(pos(rng));
    b.y1 = static_cast<int16_t>(pos(rng));
    b.x2 = static_cast<int16_t>(b.x1 + size(rng));
    b.y2 = static_cast<int16_t>(b.y1 + size(rng));
  }
  return boxes;
}

enum class Op { kUnion, kIntersect, kSubtract };
const char* Name(Op op) {
  return op == Op::kUnion ? "union" : op == Op::kIntersect ? "intersect" : "subtract";
}

// Forwards the success flag of the chosen operation. dst may be the same object as a or b, which
// the in-place checks make use of.
bool Apply(Op op, Region& dst, const Region& a, const Region& b) {
  switch (op) {
    case Op::kUnion:
      return RegionUnion(dst, a, b);
    case Op::kIntersect:
      return RegionIntersect(dst, a, b);
    case Op::kSubtract:
      return RegionSubtract(dst, a, b);
  }
  return false;
}

void ApplyPixman(Op op, PixmanRegion& dst, PixmanRegion& a, PixmanRegion& b) {
  switch (op) {
    case Op::kUnion:
      pixman_region_union(&dst.r, &a.r, &b.r);
      break;
    case Op::kIntersect:
      pixman_region_intersect(&dst.r, &a.r, &b.r);
      break;
    case Op::kSubtract:
      pixman_region_subtract(&dst.r, &a.r, &b.r);
      break;
  }
}

// The per-pixel definition of the operations; subtraction is the one where operand order matters.
bool Truth(Op op, bool a, bool b) {
  return op == Op::kUnion ? (a || b) : op == Op::kIntersect ? (a && b) : (a && !b);
}

// Random box sets, combined every way (into a third region and in place
// into either operand), against the bitmap and pixman's box lists.
TEST(RegionProperty, SetOperationsMatchBitmapAndPixmanBoxForBox) {
  // A fixed seed repeats the same rounds on a rerun, so a reported failure can be reproduced.
  std::mt19937 rng(20261214);
  for (int round = 0; round < 3000; ++round) {
    const int span = round % 3 == 0 ? 12 : 48;  // small spans touch and coalesce often
    // Some rounds limit an operand to one box, so that empty and single-box forms meet full lists.
    // The periods 3, 7 and 5 differ, so these cases also occur in varying combinations.
    const std::vector<RegionBox> boxesA = RandomBoxes(rng, round % 7 == 0 ? 1 : 9, span);
    const std::vector<RegionBox> boxesB = RandomBoxes(rng, round % 5 == 0 ? 1 : 9, span);
    const OwnedRegion a(boxesA);
    const OwnedRegion b(boxesB);
    PixmanRegion pa(boxesA);
    PixmanRegion pb(boxesB);
    // Comparing lists and not just pixels works because the banded form is canonical: a given set
    // of pixels has one list of boxes. The inputs are checked first, so a later mismatch points at
    // the operation and not at the construction.
    ASSERT_EQ(BoxesOf(a.r), pa.Boxes()) << "built from " << Describe(boxesA);
    ASSERT_EQ(FormFault(a.r), "") << Describe(BoxesOf(a.r));
    const Bitmap mapA = Paint(boxesA);
    const Bitmap mapB = Paint(boxesB);
    ASSERT_EQ(Paint(BoxesOf(a.r)), mapA);

    for (Op op : {Op::kUnion, Op::kIntersect, Op::kSubtract}) {
      PixmanRegion expected;
      ApplyPixman(op, expected, pa, pb);
      const Bitmap truth = Combine(mapA, mapB, [op](bool x, bool y) { return Truth(op, x, y); });
      // A fatal assertion in here returns from the lambda only, so the other destination variants
      // still run. The trace adds the operation and both inputs to the message.
      const auto check = [&](const Region& got, const char* how) {
        SCOPED_TRACE(std::string(Name(op)) + " " + how + " of " + Describe(boxesA) + "and " +
                     Describe(boxesB));
        ASSERT_EQ(FormFault(got), "") << Describe(BoxesOf(got));
        ASSERT_EQ(BoxesOf(got), expected.Boxes());
        ASSERT_EQ(Paint(BoxesOf(got)), truth);
      };
      OwnedRegion third;
      ASSERT_TRUE(Apply(op, third.r, a.r, b.r));
      check(third.r, "into a third region");
      OwnedRegion intoA(boxesA);
      // With the destination also being an operand, the operation has to finish reading the old
      // boxes before it overwrites them; the result must equal the one from a separate
      // destination.
      ASSERT_TRUE(Apply(op, intoA.r, intoA.r, b.r));
      check(intoA.r, "in place of the first operand");
      OwnedRegion intoB(boxesB);
      ASSERT_TRUE(Apply(op, intoB.r, a.r, intoB.r));
      check(intoB.r, "in place of the second operand");
      // A destination that already holds a block is reused.
      OwnedRegion reused(boxesB);
      ASSERT_TRUE(Apply(op, reused.r, a.r, b.r));
      check(reused.r, "into a region that held boxes");
    }
  }
}

TEST(RegionProperty, TranslateAndPackKeepThePixelsTheyPromise) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> shift(-40, 40);
  std::uniform_int_distribution<int> threshold(0, 64);
  for (int round = 0; round < 2000; ++round) {
    const std::vector<RegionBox> boxes = RandomBoxes(rng, 10, round % 2 ? 16 : 60);
    const int dx = shift(rng);
    const int dy = shift(rng);
    OwnedRegion moved(boxes);
    const std::vector<RegionBox> before = BoxesOf(moved.r);
    RegionTranslate(moved.r, dx, dy);
    // The expected pixels come from the original boxes shifted while painting. These shifts stay
    // far from the 16-bit limits, so nothing is clipped and the box count asserted below must not
    // change.
    ASSERT_EQ(Paint(BoxesOf(moved.r)), Paint(boxes, dx, dy)) << Describe(boxes) << " by " << dx << "," << dy;
    ASSERT_EQ(FormFault(moved.r), "");
    ASSERT_EQ(RegionBoxCount(moved.r), static_cast<int>(before.size()));

    OwnedRegion packed(boxes);
    const RegionBox bounds = packed.r.bounds;
    RegionPack(packed.r, threshold(rng));
    ASSERT_EQ(FormFault(packed.r), "") << Describe(boxes);
    ASSERT_LE(RegionBoxCount(packed.r), static_cast<int>(before.size()));
    // Packing only adds pixels, and only inside the old bounds.
    const Bitmap old = Paint(boxes);
    const Bitmap now = Paint(BoxesOf(packed.r));
    // An implication per pixel: one that was covered must still be covered, while newly covered
    // ones are allowed.
    for (size_t i = 0; i < old.size(); ++i) ASSERT_TRUE(!old[i] || now[i]) << Describe(boxes);
    if (!RegionIsEmpty(packed.r)) {
      // Adding the packed pixels to the filled bounds must change nothing, which is true only if
      // no pixel lies outside the old bounds.
      ASSERT_EQ(Paint(std::vector<RegionBox>{bounds}),
                Combine(now, Paint(std::vector<RegionBox>{bounds}), [](bool x, bool y) { return x || y; }))
          << Describe(boxes);
    }
  }
}

TEST(Region, TouchingSpansJoinAndTouchingBandsCoalesce) {
  const OwnedRegion side({RegionBox{0, 0, 10, 10}, RegionBox{10, 0, 20, 10}});
  // Null data shows that the two boxes really became the single-box form, not a list whose bounds
  // merely happen to match.
  EXPECT_EQ(side.r.data, nullptr);
  EXPECT_EQ(side.r.bounds, (RegionBox{0, 0, 20, 10}));
  const OwnedRegion stacked({RegionBox{0, 0, 10, 10}, RegionBox{0, 10, 10, 20}});
  EXPECT_EQ(stacked.r.data, nullptr);
  EXPECT_EQ(stacked.r.bounds, (RegionBox{0, 0, 10, 20}));
}

TEST(Region, OperandWithItselfGivesACopyOrNothing) {
  OwnedRegion r({RegionBox{0, 0, 10, 10}, RegionBox{20, 5, 30, 30}});
  const std::vector<RegionBox> boxes = BoxesOf(r.r);
  OwnedRegion out;
  ASSERT_TRUE(RegionUnion(out.r, r.r, r.r));
  EXPECT_EQ(BoxesOf(out.r), boxes);
  EXPECT_NE(out.r.data, r.r.data);  // an independent copy
  ASSERT_TRUE(RegionIntersect(out.r, r.r, r.r));
  EXPECT_EQ(BoxesOf(out.r), boxes);
  ASSERT_TRUE(RegionSubtract(out.r, r.r, r.r));
  EXPECT_TRUE(RegionIsEmpty(out.r));
  // Both an empty result and a failed operation read as empty, so this check is needed to tell
  // them apart.
  EXPECT_FALSE(RegionIsBroken(out.r));
}

TEST(Region, IntersectionOfBoundsThatOnlyTouchIsEmpty) {
  const OwnedRegion a({RegionBox{0, 0, 10, 10}, RegionBox{0, 20, 10, 30}});
  const OwnedRegion b(RegionBox{10, 0, 20, 30});
  // Starts with a box so that the test notices if the early result for disjoint bounds forgets to
  // replace the old contents. The bounds share only x = 10, which is exclusive on the left side
  // and therefore covers no common pixel.
  OwnedRegion out(RegionBox{1, 1, 2, 2});
  ASSERT_TRUE(RegionIntersect(out.r, a.r, b.r));
  EXPECT_TRUE(RegionIsEmpty(out.r));
  EXPECT_EQ(RegionBoxCount(out.r), 0);
}

// A heap that counts what it hands out and can fail the n-th request.
struct CountingHeap {
  // The counters are static because RegionHeap holds plain function pointers that carry no object.
  // RegionHeapTest resets them before a test.
  static inline long live = 0;
  static inline long requests = 0;
  static inline long failAt = -1;  // request number that fails; -1 none
  static inline std::vector<size_t> sizes;

  // The old value is compared, so requests are numbered from 0, and a refused request is counted
  // as well. Because the number only grows, a given failAt refuses one request until the counter
  // is reset; -1 never matches.
  static bool Fail() { return requests++ == failAt; }
  static void* Allocate(size_t bytes) {
    if (Fail()) return nullptr;
    ++live;
    sizes.push_back(bytes);
    return std::malloc(bytes);
  }
  static void* Reallocate(void* block, size_t bytes) {
    // On refusal the old block stays allocated and still belongs to the caller, as with realloc.
    // The live count is untouched either way, since one block is exchanged for one.
    if (Fail()) return nullptr;
    sizes.push_back(bytes);
    return std::realloc(block, bytes);
  }
  static void Release(void* block) {
    --live;
    std::free(block);
  }
  static constexpr RegionHeap kHeap = {Allocate, Reallocate, Release};
};

class RegionHeapTest : public testing::Test {
 protected:
  // Counters are reset before the heap is installed, so the first request a test makes is number
  // 0. Regions local to the test body are released before TearDown runs, while this heap is still
  // in place.
  void SetUp() override {
    CountingHeap::live = CountingHeap::requests = 0;
    CountingHeap::failAt = -1;
    CountingHeap::sizes.clear();
    RegionSetHeap(&CountingHeap::kHeap);
  }
  void TearDown() override { RegionSetHeap(nullptr); }
};

// K vertical strips in one band crossed by K horizontal stripes make K x K
// boxes from inputs of K boxes each: the block must grow during the sweep.
std::vector<RegionBox> Strips(int k, bool vertical) {
  // Strip i covers 3i to 3i + 2, leaving a gap of one so that neighbours do not merge. For k = 30
  // the strips are 90 long, and crossing both directions gives 900 boxes of 2 x 2.
  std::vector<RegionBox> boxes;
  for (int i = 0; i < k; ++i) {
    const int16_t a = static_cast<int16_t>(3 * i);
    boxes.push_back(vertical ? RegionBox{a, 0, static_cast<int16_t>(a + 2), static_cast<int16_t>(3 * k)}
                             : RegionBox{0, a, static_cast<int16_t>(3 * k), static_cast<int16_t>(a + 2)});
  }
  return boxes;
}

struct GrowthRow {
  const char* name;
  int strips;
  int capacity;  // after the sweep
};
// GoogleTest finds this by argument lookup and prints the row's name instead of its raw bytes.
void PrintTo(const GrowthRow& row, std::ostream* out) { *out << row.name; }

class RegionGrowth : public RegionHeapTest, public testing::WithParamInterface<GrowthRow> {};

TEST_P(RegionGrowth, DoublesUpTo500BoxesThenAdds250) {
  const GrowthRow& row = GetParam();
  {
    // The inner block makes the three regions release their memory before the live count is
    // checked.
    const OwnedRegion columns(Strips(row.strips, true));
    const OwnedRegion rows(Strips(row.strips, false));
    OwnedRegion grid;
    ASSERT_TRUE(RegionIntersect(grid.r, columns.r, rows.r));
    EXPECT_EQ(RegionBoxCount(grid.r), row.strips * row.strips);
    // For K = 40 the sweep yields 1600 boxes. Capacity goes from 80 to 160, 320 and 640 by
    // doubling, then 890, 1140, 1390 and 1640 in steps of 250. For K = 30, 480 is still at most
    // 500, so it doubles to 960 and holds 900.
    EXPECT_EQ(grid.r.data->capacity, row.capacity);
    EXPECT_EQ(FormFault(grid.r), "");
  }
  EXPECT_EQ(CountingHeap::live, 0);
}

// 2K reserved first; then doubling while at most 500 boxes, then +250.
INSTANTIATE_TEST_SUITE_P(Rows, RegionGrowth,
                         testing::Values(GrowthRow{"K30_60_120_240_480_960", 30, 960},
                                         GrowthRow{"K40_640_then_890_1140_1390_1640", 40, 1640}),
                         [](const testing::TestParamInfo<GrowthRow>& info) { return info.param.name; });

struct ShrinkRow {
  const char* name;
  int reserved;
  int boxes;
  int capacity;  // after the operation
};
void PrintTo(const ShrinkRow& row, std::ostream* out) { *out << row.name; }

class RegionShrink : public RegionHeapTest, public testing::WithParamInterface<ShrinkRow> {};

TEST_P(RegionShrink, OnlyBelowHalfAndAbove50) {
  const ShrinkRow& row = GetParam();
  {
    const OwnedRegion columns(Strips(row.boxes, true));
    OwnedRegion dst;
    // Initialising again loses no memory, because the default constructor asked for capacity 0 and
    // so received the shared object.
    RegionInitEmpty(dst.r, row.reserved);
    // The extra box lies at y 500, below the strips, whose height is at most 3 * 99 = 297. It
    // forms a band of its own and adds exactly one box.
    ASSERT_TRUE(RegionUnion(dst.r, columns.r, OwnedRegion(RegionBox{0, 500, 10, 501}).r));
    EXPECT_EQ(RegionBoxCount(dst.r), row.boxes + 1);
    EXPECT_EQ(dst.r.data->capacity, row.capacity);
  }
  EXPECT_EQ(CountingHeap::live, 0);
}

// The counts include the extra box: 10 of 200 is under half, so the block shrinks to 10; 100 of
// 200 is exactly half and stays; 10 of 50 is under half, but a capacity of 50 is not above the
// limit.
INSTANTIATE_TEST_SUITE_P(Rows, RegionShrink,
                         testing::Values(ShrinkRow{"Below_half_of_200_shrinks", 200, 9, 10},
                                         ShrinkRow{"Half_of_200_stays", 200, 99, 200},
                                         ShrinkRow{"Capacity_50_stays", 50, 9, 50}),
                         [](const testing::TestParamInfo<ShrinkRow>& info) { return info.param.name; });

// Every allocation of a scripted sequence fails once in turn: the
// operation that hit it reports false and leaves a broken region, every
// later operation with it stays broken, and nothing leaks.
TEST_F(RegionHeapTest, InjectedFailureBreaksTheDestinationAndPropagates) {
  const std::vector<RegionBox> boxesA = {{0, 0, 10, 10}, {20, 0, 30, 10}, {5, 5, 25, 40}, {40, 40, 50, 60}};
  const std::vector<RegionBox> boxesB = {{3, 3, 8, 50}, {0, 20, 60, 22}, {45, 0, 47, 70}};
  // One run of the script covers building, combining in place, copying, translating and packing.
  // It reports the recorded results and whether a region ended up broken. Its regions are released
  // on return, so the caller can check for leaks.
  const auto script = [&](std::vector<bool>& results, bool& brokenSeen) {
    OwnedRegion a(boxesA);
    OwnedRegion b(boxesB);
    OwnedRegion c;
    results.push_back(RegionUnion(c.r, a.r, b.r));
    results.push_back(RegionSubtract(c.r, c.r, a.r));
    results.push_back(RegionIntersect(a.r, a.r, b.r));
    results.push_back(RegionCopy(b.r, c.r));
    RegionTranslate(b.r, 3, -2);
    RegionPack(a.r, 1000);
    results.push_back(RegionUnion(c.r, c.r, a.r));
    brokenSeen = RegionIsBroken(a.r) || RegionIsBroken(b.r) || RegionIsBroken(c.r);
    // A broken operand turns every later combination broken.
    for (const Region* r : {&a.r, &b.r, &c.r}) {
      if (!RegionIsBroken(*r)) continue;
      // These allocations succeed: a region is broken here only after the chosen request was
      // refused, and the counter has moved past that number. A false result below therefore comes
      // from the broken operand.
      OwnedRegion other({RegionBox{0, 0, 5, 5}, RegionBox{7, 7, 9, 9}});
      for (Op op : {Op::kUnion, Op::kIntersect}) {
        OwnedRegion out;
        EXPECT_FALSE(Apply(op, out.r, *r, other.r)) << Name(op);
        EXPECT_TRUE(RegionIsBroken(out.r)) << Name(op);
        EXPECT_FALSE(Apply(op, out.r, other.r, *r)) << Name(op);
        EXPECT_TRUE(RegionIsBroken(out.r)) << Name(op);
      }
      OwnedRegion out;
      EXPECT_FALSE(RegionSubtract(out.r, *r, other.r));
      EXPECT_TRUE(RegionIsBroken(out.r));
      // Subtracting a broken region must fail too; treating it as empty would return the other
      // operand as if the result were known.
      EXPECT_FALSE(RegionSubtract(out.r, other.r, *r));
      EXPECT_TRUE(RegionIsBroken(out.r));
      EXPECT_TRUE(RegionIsEmpty(*r));
      EXPECT_EQ(RegionBoxCount(*r), 0);
    }
  };
  std::vector<bool> clean;
  bool brokenSeen = false;
  script(clean, brokenSeen);
  ASSERT_FALSE(brokenSeen);
  ASSERT_EQ(CountingHeap::live, 0);
  // The undisturbed run measures how many requests the script makes, which sets the range of the
  // loop below.
  const long total = CountingHeap::requests;
  ASSERT_GT(total, 5);
  int brokenRuns = 0;
  for (long n = 0; n < total; ++n) {
    SCOPED_TRACE("failing request " + std::to_string(n));
    // Restarting the count makes request n the same allocation as in the undisturbed run, since
    // the script behaves identically up to the failure.
    CountingHeap::requests = 0;
    CountingHeap::failAt = n;
    std::vector<bool> results;
    script(results, brokenSeen);
    EXPECT_EQ(CountingHeap::live, 0);
    for (size_t i = 0; i < results.size(); ++i) {
      // Checked in one direction only: a false result requires a broken region at the end, but a
      // refused request need not break anything, as when packing keeps its region.
      if (!results[i]) {
        EXPECT_TRUE(brokenSeen) << "operation " << i;
      }
    }
    brokenRuns += brokenSeen;
  }
  // Guards against a loop that passes because the failures have no effect; more than half of the
  // refused requests must break a region.
  EXPECT_GT(brokenRuns, total / 2);
}

TEST_F(RegionHeapTest, FailedOperationReportsFalseAndLeavesBrokenForm) {
  const OwnedRegion a({RegionBox{0, 0, 10, 10}, RegionBox{20, 0, 30, 10}});
  const OwnedRegion b({RegionBox{5, 0, 25, 5}, RegionBox{0, 8, 30, 9}});
  OwnedRegion out;
  // Refuses the very next request, which the union must make: its result has 6 boxes in four bands
  // (1 + 2 + 1 + 2), too many for the single-box form.
  CountingHeap::failAt = CountingHeap::requests;  // the next request
  EXPECT_FALSE(RegionUnion(out.r, a.r, b.r));
  EXPECT_TRUE(RegionIsBroken(out.r));
  EXPECT_EQ(out.r.bounds, RegionBox{});
  OwnedRegion after;
  // The refused number has been used up, so this failure can only come from the broken operand.
  EXPECT_FALSE(RegionUnion(after.r, out.r, a.r));
  EXPECT_TRUE(RegionIsBroken(after.r));
  // Translation keeps the broken form as it is.
  RegionTranslate(out.r, 5, 5);
  EXPECT_TRUE(RegionIsBroken(out.r));
  EXPECT_EQ(out.r.bounds, RegionBox{});
}

struct TranslateRow {
  const char* name;
  std::vector<RegionBox> boxes;
  int dx, dy;
  std::vector<RegionBox> expected;
};
void PrintTo(const TranslateRow& row, std::ostream* out) { *out << row.name; }

class RegionTranslateRows : public testing::TestWithParam<TranslateRow> {};

TEST_P(RegionTranslateRows, MovesClipsAndDrops) {
  const TranslateRow& row = GetParam();
  // Built by unions, so the listed boxes are put in banded form before the move.
  OwnedRegion r(row.boxes);
  const bool wasSingle = r.r.data == nullptr;
  RegionTranslate(r.r, row.dx, row.dy);
  EXPECT_EQ(Describe(BoxesOf(r.r)), Describe(row.expected));
  EXPECT_EQ(FormFault(r.r), "");
  // When clipping leaves one box of several, the region must change from a list to the single-box
  // form.
  if (row.expected.size() == 1) {
    EXPECT_EQ(r.r.data, nullptr);
  }
  if (row.boxes.size() == 1) {
    EXPECT_TRUE(wasSingle);
  }
}

// Boxes are clipped to -32768..32767 and dropped when nothing is left: 32760 + 20 = 32780 becomes
// 32767, while a box starting at 20 + 32747 = 32767 has zero width. Offsets near the 32-bit limits
// check that the addition does not wrap, since 10 + INT32_MAX - 5 exceeds an int and a wrapped sum
// could land back in range.
INSTANTIATE_TEST_SUITE_P(
    Rows, RegionTranslateRows,
    testing::Values(TranslateRow{"SingleBy5Minus3", {{0, 10, 10, 20}}, 5, -3, {{5, 7, 15, 17}}},
                    TranslateRow{"ListBy5Minus3",
                                 {{0, 0, 10, 10}, {20, 0, 30, 10}, {0, 30, 5, 40}},
                                 5,
                                 -3,
                                 {{5, -3, 15, 7}, {25, -3, 35, 7}, {5, 27, 10, 37}}},
                    TranslateRow{"EmptyStaysEmpty", {}, 5, -3, {}},
                    TranslateRow{"ClipsAt32767", {{32700, 0, 32760, 10}}, 20, 0, {{32720, 0, 32767, 10}}},
                    TranslateRow{"DropsBoxesWhollyBeyond",
                                 {{32700, 0, 32710, 10}, {32750, 0, 32760, 10}, {0, 20, 32760, 30}},
                                 50,
                                 0,
                                 {{32750, 0, 32760, 10}, {50, 20, 32767, 30}}},
                    TranslateRow{"BoxStartingAtTheLimitIsDropped",
                                 {{0, 0, 10, 10}, {20, 0, 30, 10}},
                                 32747,
                                 0,
                                 {{32747, 0, 32757, 10}}},
                    TranslateRow{"ClipsAtMinus32768",
                                 {{-32760, 0, -32700, 10}, {0, 20, 5, 30}},
                                 -40,
                                 0,
                                 {{-32768, 0, -32740, 10}, {-40, 20, -35, 30}}},
                    TranslateRow{
                        "WhollyOutsideBecomesEmpty", {{0, 0, 10, 10}, {20, 0, 30, 10}}, 0, 40000, {}},
                    TranslateRow{"OffsetsNearTheUpper32BitLimit",
                                 {{-10, -10, 10, 10}, {20, 20, 30, 30}},
                                 INT32_MAX - 5,
                                 INT32_MAX,
                                 {}},
                    TranslateRow{"OffsetsNearTheLower32BitLimit", {{-10, -10, 10, 10}}, INT32_MIN + 5, INT32_MIN, {}},
                    TranslateRow{"LowerLimitOnOneAxisOnly", {{-10, -10, 10, 10}}, 0, INT32_MIN, {}}),
    [](const testing::TestParamInfo<TranslateRow>& info) { return info.param.name; });

struct PackRow {
  const char* name;
  std::vector<RegionBox> boxes;
  int threshold;
  std::vector<RegionBox> expected;
  const char* logged;  // trace line, or empty when nothing is joined
};
void PrintTo(const PackRow& row, std::ostream* out) { *out << row.name; }

class RegionPackRows : public testing::TestWithParam<PackRow> {};

TEST_P(RegionPackRows, JoinsBelowThresholdOrOnePercent) {
  const PackRow& row = GetParam();
  // Must exist before RegionPack runs, since it collects what is logged from here on.
  testsupport::LogCapture log;
  OwnedRegion r(row.boxes);
  RegionPack(r.r, row.threshold);
  EXPECT_EQ(Describe(BoxesOf(r.r)), Describe(row.expected));
  if (*row.logged != 0) {
    EXPECT_EQ(log.Texts(norv::log::TRACE1), std::vector<std::string>{row.logged});
  } else {
    EXPECT_EQ(log.Count("Joined rectangles"), 0);
  }
}

// The cost of a join is the bounding area minus the covered area: 20 * 10 - (100 + 90) = 10,
// joined at threshold 12 but not at 10. Cost 10 on area 1990 joins even at threshold 0. Cost 19 on
// that area (41 * 49 - 1990) is not under one percent when 19.9 is rounded down to 19, so there
// the threshold decides.
INSTANTIATE_TEST_SUITE_P(Rows, RegionPackRows,
                         testing::Values(PackRow{"GapCost10Threshold12",
                                                 {{0, 0, 10, 10}, {11, 0, 20, 10}},
                                                 12,
                                                 {{0, 0, 20, 10}},
                                                 "Joined rectangles: 2 -> 1, overhead 10"},
                                         PackRow{"GapCost10Threshold10",
                                                 {{0, 0, 10, 10}, {11, 0, 20, 10}},
                                                 10,
                                                 {{0, 0, 10, 10}, {11, 0, 20, 10}},
                                                 ""},
                                         PackRow{"OnePercentJoinsWhateverTheThreshold",
                                                 {{0, 0, 100, 10}, {0, 10, 99, 20}},
                                                 0,
                                                 {{0, 0, 100, 20}},
                                                 "Joined rectangles: 2 -> 1, overhead 10"},
                                         PackRow{"Cost19OfArea1990NotBelowThreshold19",
                                                 {{0, 0, 41, 30}, {0, 30, 40, 49}},
                                                 19,
                                                 {{0, 0, 41, 30}, {0, 30, 40, 49}},
                                                 ""},
                                         PackRow{"Cost19OfArea1990BelowThreshold20",
                                                 {{0, 0, 41, 30}, {0, 30, 40, 49}},
                                                 20,
                                                 {{0, 0, 41, 49}},
                                                 "Joined rectangles: 2 -> 1, overhead 19"},
                                         PackRow{"FarApartStay",
                                                 {{0, 0, 10, 10}, {200, 200, 210, 210}},
                                                 32,
                                                 {{0, 0, 10, 10}, {200, 200, 210, 210}},
                                                 ""}),
                         [](const testing::TestParamInfo<PackRow>& info) { return info.param.name; });

// Whichever block the packing cannot have, the region keeps every pixel
// it had.
TEST_F(RegionHeapTest, PackThatRunsOutOfMemoryKeepsTheRegion) {
  const std::vector<RegionBox> boxes = {
      {0, 0, 10, 10}, {11, 0, 20, 10}, {30, 0, 40, 10}, {0, 20, 10, 30}, {11, 20, 20, 30}, {30, 20, 40, 30}};
  long total = 0;
  {
    OwnedRegion r(boxes);
    // Only requests made by the packing are counted, not those that built the region. The 1-wide
    // gaps cost 10 and are joined at threshold 12, the 10-wide ones cost 100 and are not.
    const long before = CountingHeap::requests;
    RegionPack(r.r, 12);
    total = CountingHeap::requests - before;
    ASSERT_LT(RegionBoxCount(r.r), 6);
  }
  ASSERT_GT(total, 0);
  for (long n = 0; n < total; ++n) {
    OwnedRegion r(boxes);
    CountingHeap::failAt = CountingHeap::requests + n;
    RegionPack(r.r, 12);
    // Switched off at once, so that a number the packing did not reach cannot refuse a request in
    // the next round's construction.
    CountingHeap::failAt = -1;
    EXPECT_FALSE(RegionIsBroken(r.r)) << "request " << n;
    EXPECT_EQ(FormFault(r.r), "") << "request " << n;
    const Bitmap kept = Paint(BoxesOf(r.r));
    const Bitmap had = Paint(boxes);
    for (size_t i = 0; i < had.size(); ++i) ASSERT_TRUE(!had[i] || kept[i]) << "request " << n;
  }
}

// Copying an empty region that owns a block makes the shared empty form.
TEST_F(RegionHeapTest, CopyOfAnEmptyRegionWithABlockOwnsNothing) {
  // Plain regions are used so that both can be released by hand before the live count is read at
  // the end of the same scope.
  Region empty;
  RegionInitEmpty(empty, 8);
  Region copy;
  RegionInit(copy, RegionBox{0, 0, 5, 5});
  EXPECT_TRUE(RegionCopy(copy, empty));
  EXPECT_TRUE(RegionIsEmpty(copy));
  EXPECT_FALSE(RegionIsBroken(copy));
  RegionRelease(copy);
  RegionRelease(empty);
  EXPECT_EQ(CountingHeap::live, 0);
}

// Past its bound a region becomes coarser, never smaller: every pixel it
// had stays, nothing leaves its bounds, and its boxes fit half the bound.
TEST(Region, LimitBoxesCoarsensASupersetWithinTheBounds) {
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    std::vector<RegionBox> boxes;
    const int n = 20 + static_cast<int>(random() % 200);
    for (int i = 0; i < n; ++i) {
      // The generator's value is unsigned, so a negative sum wraps, and the cast to 16 bits brings
      // it back. x lies in -48..119 and a box is at most 7 wide, so edges end at 126, inside
      // Paint's window.
      const auto x = static_cast<int16_t>(kLow + random() % (kSide - 8));
      const auto y = static_cast<int16_t>(kLow + random() % (kSide - 8));
      boxes.push_back(RegionBox{x, y, static_cast<int16_t>(x + 1 + random() % 7),
                                static_cast<int16_t>(y + 1 + random() % 7)});
    }
    OwnedRegion r(boxes);
    const RegionBox bounds = r.r.bounds;
    const int before = RegionBoxCount(r.r);
    const int limit = 2 + static_cast<int>(random() % 40);
    RegionLimitBoxes(r.r, limit);
    EXPECT_EQ(FormFault(r.r), "");
    // At or below the limit the region must be left alone; the limit itself is still allowed.
    if (before <= limit) {
      EXPECT_EQ(RegionBoxCount(r.r), before);
      continue;
    }
    EXPECT_LE(RegionBoxCount(r.r), limit / 2) << "round " << round;
    // The bounds must match exactly, not just contain the pixels. With limit 2 or 3 at most one
    // box may remain, which then has to be the bounds.
    EXPECT_EQ(r.r.bounds, bounds);
    const Bitmap kept = Paint(BoxesOf(r.r));
    const Bitmap had = Paint(boxes);
    for (size_t i = 0; i < had.size(); ++i) ASSERT_TRUE(!had[i] || kept[i]) << "round " << round;
  }
}

TEST(Region, PackLeavesAnOutOfOrderBandUnchangedWithOneWarning) {
  testsupport::LogCapture log;
  Region r;
  RegionInitEmpty(r, 4);
  // The boxes follow the header directly in the same block. They are written by hand because a
  // union would sort them, so count and bounds must be set by hand as well, within the capacity of
  // 4 reserved above.
  auto* boxes = reinterpret_cast<RegionBox*>(r.data + 1);
  boxes[0] = RegionBox{0, 0, 10, 10};
  boxes[1] = RegionBox{11, 0, 12, 10};  // a join (gap cost 10) the warning must discard
  boxes[2] = RegionBox{20, 20, 30, 30};
  boxes[3] = RegionBox{0, 20, 10, 30};  // out of order within its band
  r.data->count = 4;
  r.bounds = RegionBox{0, 0, 30, 30};
  const std::vector<RegionBox> before = BoxesOf(r);
  RegionPack(r, 11);
  EXPECT_EQ(Describe(BoxesOf(r)), Describe(before));
  EXPECT_EQ(log.Texts(norv::log::WARN),
            std::vector<std::string>{"Bad rectangle order in regions - not packing"});
  EXPECT_EQ(log.Count("Joined rectangles"), 0);
  RegionRelease(r);
}

}  // namespace
