// Region data as the resources carry it, and outlines on real windows.

#include <gtest/gtest.h>

#include <ostream>

#include "platform/Resources.h"
#include "platform/Shape.h"
#include "support/XTestSupport.h"

namespace {

using plat::Rect;
using plat::ui::Region;

// Builds the 32-byte header: eight 32-bit values, low byte first. The fourth is the byte size of
// the rectangles, 16 for each, and the last four, the bounds, stay zero.
std::vector<std::uint8_t> Header(std::uint32_t size, std::uint32_t type, std::uint32_t count) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t v : {size, type, count, count * 16, 0u, 0u, 0u, 0u}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return out;
}

TEST(RegionData, RoundTripsRectangles) {
  const Region region{Rect{3, 0, 177, 1}, Rect{1, 1, 179, 3}, Rect{0, 3, 180, 167}};
  const auto data = plat::ui::RegionToData(region);
  // 32 bytes of header and three rectangles of four 32-bit edges: 80 bytes.
  ASSERT_EQ(data.size(), 32u + 3 * 16);
  const auto back = plat::ui::RegionFromData(data.data(), data.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, region);
}

struct BadData {
  const char* name;
  std::vector<std::uint8_t> bytes;
};
// Without this GoogleTest would print the struct as raw bytes. It finds the function through the
// argument's namespace, so it has to stay beside the type.
void PrintTo(const BadData& c, std::ostream* out) { *out << c.name; }

class RegionDataRefused : public testing::TestWithParam<BadData> {};

TEST_P(RegionDataRefused, GivesNothing) {
  const auto& bytes = GetParam().bytes;
  EXPECT_FALSE(plat::ui::RegionFromData(bytes.data(), bytes.size()));
}

// Appends the edges low byte first; four values make one rectangle, and calls can be nested to
// append more. The cast to unsigned comes before the shift so that a negative edge is split by its
// bit pattern.
std::vector<std::uint8_t> WithRect(std::vector<std::uint8_t> header, std::vector<std::int32_t> rect) {
  for (std::int32_t v : rect) {
    for (int i = 0; i < 4; ++i)
      header.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
  }
  return header;
}

// The cases with a whole header break one rule at a time, so a refusal points to the check
// concerned. For the overflowing count, 0xFFFFFFFF * 16 wraps to 0xFFFFFFF0 in 32 bits, and adding
// the 32 header bytes wraps again to 16, which a 32-bit length check would accept. 70000 is beyond
// 32767, the largest signed 16-bit coordinate.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegionDataRefused,
    testing::Values(BadData{"ShorterThanItsHeader", std::vector<std::uint8_t>(31, 0)},
                    BadData{"WrongHeaderSize", WithRect(Header(40, 1, 1), {0, 0, 1, 1})},
                    BadData{"NotARectangleList", WithRect(Header(32, 2, 1), {0, 0, 1, 1})},
                    BadData{"MoreRectanglesThanBytes", WithRect(Header(32, 1, 2), {0, 0, 1, 1})},
                    BadData{"CountThatWouldOverflow", Header(32, 1, 0xFFFFFFFFu)},
                    BadData{"BeyondSixteenBitCoordinates", WithRect(Header(32, 1, 1), {0, 0, 70000, 1})}),
    [](const testing::TestParamInfo<BadData>& info) { return std::string(info.param.name); });

TEST(RegionData, DropsEmptyRectangles) {
  // The first rectangle has left and right both at 5, so it has no width. The count of 2 is still
  // right for the bytes; only the resulting region is shorter.
  const auto data = WithRect(WithRect(Header(32, 1, 2), {5, 5, 5, 9}), {0, 0, 2, 2});
  const auto region = plat::ui::RegionFromData(data.data(), data.size());
  ASSERT_TRUE(region);
  EXPECT_EQ(*region, (Region{Rect{0, 0, 2, 2}}));
}

// A region resource's id with the width and height its outline has to span.
struct Outline {
  int id;
  int width;
  int height;
};
void PrintTo(const Outline& c, std::ostream* out) { *out << c.id; }

class ResourceOutline : public testing::TestWithParam<Outline> {};

TEST_P(ResourceOutline, SpansItsPictureWithRoundedCorners) {
  const auto bytes = plat::res::Get("BINARY", GetParam().id);
  ASSERT_TRUE(bytes);
  const auto region = plat::ui::RegionFromData(bytes.data, bytes.size);
  ASSERT_TRUE(region);
  // The union grows from the first rectangle, so the region must hold at least one.
  Rect bounds = region->front();
  for (const Rect& r : *region) plat::UnionRect(bounds, bounds, r);
  EXPECT_EQ(bounds, (Rect{0, 0, GetParam().width, GetParam().height}));
  // The corners are cut off.
  for (const Rect& r : *region) {
    // Only rectangles touching the top edge matter here: a square corner would show as one that
    // starts at left 0.
    if (r.top == 0) {
      EXPECT_GT(r.left, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialogs, ResourceOutline,
                         testing::Values(Outline{140, 180, 170}, Outline{141, 180, 235},
                                         Outline{319, 140, 23}),
                         [](const testing::TestParamInfo<Outline>& info) {
                           return "Region" + std::to_string(info.param.id);
                         });

class WindowShapeTest : public xtest::XServerTest {};

TEST_F(WindowShapeTest, ShapeOfAWindowIsItsRectanglesAndClearingGivesItsWholeRectangleBack) {
  // Answers every message with 0. It is declared before the window and outlives it, as the window
  // is destroyed before the test returns.
  struct Nothing : plat::ui::WindowHandler {
    std::optional<std::intptr_t> OnMessage(plat::ui::WindowId, plat::ui::Message&) override { return 0; }
  } handler;
  plat::ui::WindowSpec spec;
  spec.rect = Rect{10, 10, 110, 60};
  spec.style = plat::ui::kStylePopup | plat::ui::kStyleVisible;
  const auto window = plat::ui::Create(spec, &handler);
  ASSERT_NE(window, 0u);
  // Shape coordinates count from the window's own corner, not the screen's: the window at 10,10 to
  // 110,60 is 100 by 50. The top row is 2 pixels short at both ends.
  const Region region{Rect{2, 0, 98, 1}, Rect{0, 1, 100, 50}};
  plat::ui::SetShape(window, region);
  EXPECT_EQ(plat::ui::WindowShape(window), region);
  // An empty region means "no shape", not a window with nothing visible.
  plat::ui::SetShape(window, {});
  EXPECT_EQ(plat::ui::WindowShape(window), (Region{Rect{0, 0, 100, 50}}));
  plat::ui::Destroy(window);
}

}  // namespace
