/*
 * Checks picture loading against an independent decoder and at its edges. The parameterized test
 * loads an embedded picture, writes the same resource bytes to a temporary file, has ImageMagick
 * decode that file, and compares the two results pixel by pixel in premultiplied form. The plain
 * tests cover failed lookups, the size and corners of one picture, separate storage for two loads,
 * and loading by file path, including damaged and missing files.
 */
#include "gui/fancygui/LoadBitmapFromResource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/Resources.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// ImageMagick's own decode of a PNG file: straight RGBA bytes.
std::string DecodeWithImageMagick(const std::string& file, std::size_t pixels) {
  // The final "-" sends the pixels to standard output, four bytes each in the order R, G, B, A.
  testsupport::ChildProcess stream({"stream", "-map", "rgba", "-storage-type", "char", file, "-"});
  // A failed start, or too few bytes within 30 seconds, gives an empty string, which the caller's
  // size assertion turns into a test failure.
  if (!stream.ok() || !stream.ReadAtLeast(pixels * 4, 30s)) return {};
  return stream.output().substr(0, pixels * 4);
}

// Shifts 24, 16, 8 and 0 pick alpha, red, green and blue: Channel(0xFF202020, 16) is 0x20.
int Channel(std::uint32_t argb, int shift) { return static_cast<int>((argb >> shift) & 0xFF); }

struct Case {
  const char* name;
  int id;
  std::uint32_t background;
};

// Case names, not bytes, in test output.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LoadBitmapFromResourceTest : public testing::TestWithParam<Case> {};

// Every pixel against ImageMagick: with background 0 the colour and alpha
// (0 where alpha is 0); with an opaque background the picture composed onto
// it, fully opaque.
TEST_P(LoadBitmapFromResourceTest, PixelsMatchImageMagicksDecode) {
  const Case c = GetParam();
  const auto bitmap = LoadBitmapFromResource(c.id, "PNG", c.background);
  ASSERT_TRUE(bitmap);
  const plat::res::Bytes bytes = plat::res::Get("PNG", c.id);
  testsupport::TempDir dir;
  const std::string file =
      dir.Write("picture.png", std::string(reinterpret_cast<const char*>(bytes.data), bytes.size));
  // Widened before multiplying, so the product is computed in size_t and not in int.
  const std::size_t count = static_cast<std::size_t>(bitmap->width) * bitmap->height;
  const std::string rgba = DecodeWithImageMagick(file, count);
  ASSERT_EQ(rgba.size(), count * 4) << "ImageMagick's stream could not decode the picture";

  int transparent = 0, partial = 0, mismatches = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto* px = reinterpret_cast<const unsigned char*>(rgba.data() + i * 4);
    int r = px[0], g = px[1], b = px[2], a = px[3];
    if (a == 0) ++transparent;
    if (a > 0 && a < 255) ++partial;
    if (c.background != 0) {
      // Straight colour over the opaque background.
      const int under[3] = {Channel(c.background, 16), Channel(c.background, 8), Channel(c.background, 0)};
      // Adding 127 before dividing by 255 rounds to the nearest value: 200 at alpha 128 over 32
      // gives (25600 + 4064 + 127) / 255 = 116.
      r = (r * a + under[0] * (255 - a) + 127) / 255;
      g = (g * a + under[1] * (255 - a) + 127) / 255;
      b = (b * a + under[2] * (255 - a) + 127) / 255;
      // Set only after the three blends, which still need the picture's own alpha. With 255 the
      // premultiplication below leaves the colours unchanged.
      a = 255;
    }
    // Compared premultiplied, as the bitmap holds it: straight colours of
    // nearly transparent pixels carry little precision.
    const std::uint32_t got = bitmap->pixels[i];
    const int want[4] = {a, (r * a + 127) / 255, (g * a + 127) / 255, (b * a + 127) / 255};
    bool same = true;
    // k runs through alpha, red, green and blue, matching the order of want. A difference of one
    // per channel is accepted, since two decoders may round differently.
    for (int k = 0; k < 4; ++k) same = same && std::abs(Channel(got, 24 - 8 * k) - want[k]) <= 1;
    // Every mismatch is counted, but only the first five are printed, so a wholly wrong picture
    // doesn't flood the output.
    if (!same && ++mismatches <= 5) {
      ADD_FAILURE() << "pixel " << i % bitmap->width << "," << i / bitmap->width << ": got " << std::hex << got
                    << " want a=" << a << " r=" << want[1] << " g=" << want[2] << " b=" << want[3];
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The pictures have transparent and half-transparent parts to show.
  EXPECT_GT(transparent, 0);
  // Both counts use the alpha from before blending, so they hold for the opaque backgrounds too.
  EXPECT_GT(partial, 0);
}

INSTANTIATE_TEST_SUITE_P(Pictures, LoadBitmapFromResourceTest,
                         testing::Values(Case{"BarKeepsAlpha", 179, 0}, Case{"BarOnDarkGrey", 179, 0xFF202020},
                                         Case{"MouseKeepsAlpha", 199, 0}, Case{"MouseOnRed", 199, 0xFFFF0000}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(LoadBitmapFromResource, UnknownIdOrTypeGivesNoBitmapOfSizeZero) {
  // An unknown id, a known id under another type, and id zero.
  for (const auto& [id, type] : {std::pair<int, const char*>{4242, "PNG"}, {179, "WAVE"}, {0, "PNG"}}) {
    const auto bitmap = LoadBitmapFromResource(id, type, 0);
    EXPECT_FALSE(bitmap) << id << " " << type;
    // The pointer is null here, so the size helpers have to accept null and answer 0.
    EXPECT_EQ(GetBitmapWidth(bitmap.get()), 0);
    EXPECT_EQ(GetBitmapHeight(bitmap.get()), 0);
  }
}

TEST(LoadBitmapFromResource, TheBarBackgroundHasItsSizeAndTransparentCorners) {
  const auto bar = LoadBitmapFromResource(179, "PNG", 0);
  ASSERT_TRUE(bar);
  EXPECT_EQ(GetBitmapWidth(bar.get()), 498);
  EXPECT_EQ(GetBitmapHeight(bar.get()), 120);
  EXPECT_EQ(bar->At(0, 119), 0u);          // beside the tab
  EXPECT_EQ(bar->At(250, 30) >> 24, 0xFFu);  // on the bar
}

TEST(LoadBitmapFromResource, TwoLoadsAreIndependent) {
  auto first = LoadBitmapFromResource(199, "PNG", 0);
  auto second = LoadBitmapFromResource(199, "PNG", 0);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->pixels, second->pixels);
  // A copy, taken before the first bitmap is overwritten; if the two shared pixels, the second
  // would no longer match it.
  const auto before = second->pixels;
  for (auto& pixel : first->pixels) pixel = 0xFF00FF00;
  EXPECT_EQ(second->pixels, before);
}

TEST(LoadBitmapFromResource, FromAFileAndNotFromGarbage) {
  testsupport::TempDir dir;
  const plat::res::Bytes bytes = plat::res::Get("PNG", 199);
  ASSERT_TRUE(bytes);
  const std::string png(reinterpret_cast<const char*>(bytes.data), bytes.size);
  const auto fromFile = LoadBitmapFromResource(dir.Write("mouse.png", png), "PNG", 0);
  const auto fromResource = LoadBitmapFromResource(199, "PNG", 0);
  ASSERT_TRUE(fromFile && fromResource);
  EXPECT_EQ(fromFile->pixels, fromResource->pixels);
  // The first half keeps the start of a valid PNG, so this checks that a truncated picture is
  // refused rather than returned partly filled.
  EXPECT_FALSE(LoadBitmapFromResource(dir.Write("cut.png", png.substr(0, png.size() / 2)), "PNG", 0));
  EXPECT_FALSE(LoadBitmapFromResource(dir.Write("text.png", "not a picture"), "PNG", 0));
  EXPECT_FALSE(LoadBitmapFromResource(dir.File("missing.png"), "PNG", 0));
}

}  // namespace
