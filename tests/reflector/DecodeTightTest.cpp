// Tight rectangles from a host, scripted: control bytes and stream resets,
// fills, the copy, palette and gradient filters, inflation, JPEG images
// (with the bad-image dump), the safe handling of bad data, and a round
// trip through this project's own Tight encoder.

#include <gtest/gtest.h>
#include <zlib.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <thread>

#include "reflector/EncodeCache.h"
#include "tests/reflector/EncodedStreamReader.h"
#include "tests/reflector/EncoderFixture.h"
#include "tests/reflector/HostFixture.h"
#include "support/HangLimit.h"
#include "support/SmallDisk.h"

using namespace reflector_test;

namespace {

// A zlib stream that lives across rectangles, as a host's would.
class Deflater {
 public:
  // The stream state outlives a single Compress call, so one Deflater stands for one of the host's
  // zlib streams across several rectangles. A second Deflater starts with a new zlib header, which
  // a decoder in the middle of the old stream cannot follow.
  Deflater() { deflateInit(&z_, 6); }
  ~Deflater() { deflateEnd(&z_); }
  HostBytes Compress(const HostBytes& in) {
    // Deflate can make small input larger, so the buffer has slack: 24 bytes in gives 88 bytes of
    // room. Compress calls deflate once, so the output has to fit in one go.
    HostBytes out(in.size() + 64 + in.size() / 100);
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    // A sync flush brings out all pending data up to a byte boundary without ending the stream.
    // The receiver can inflate this rectangle completely, and the next call goes on with the same
    // history.
    deflate(&z_, Z_SYNC_FLUSH);
    out.resize(out.size() - z_.avail_out);
    return out;
  }

 private:
  // Zeroed members leave the allocator pointers null, which makes deflateInit use zlib's own
  // allocator.
  z_stream z_{};
};

// Smooth over the small rectangles (JPEG keeps it close); wraps around
// over the wide ones, which only lossless filters see.
std::uint32_t SmoothColour(int x, int y) {
  // The mask wraps each component: red at x = 98 is 60 + 196 = 256, which becomes 0. Within 64 x
  // 32 nothing wraps, as red ends at 186, green at 133 and blue goes down to 106.
  return std::uint32_t((60 + x * 2) & 0xFF) << 16 | std::uint32_t((40 + y * 3) & 0xFF) << 8 |
         std::uint32_t((200 - x - y) & 0xFF);
}

// Tight sends a 24-bit pixel as three bytes, red first, so 0x0A0B0C becomes 0A 0B 0C and the top
// byte of the word is dropped.
HostBytes Rgb(std::uint32_t pixel) {
  return HostBytes{static_cast<std::uint8_t>(pixel >> 16), static_cast<std::uint8_t>(pixel >> 8),
                   static_cast<std::uint8_t>(pixel)};
}

// Compact length and data.
HostBytes Sized(const HostBytes& data) {
  // For filtered data of 12 bytes or more, and for JPEG. Shorter filtered data goes without a
  // length, so callers must append it directly.
  HostBytes b = CompactLength(data.size());
  AppendBytes(b, data);
  return b;
}

// Sends scripted Tight rectangles to a 64 x 48 host session. SendTight supplies the headers, so a
// test writes just the bytes from the control byte on.
class DecodeTightFixture : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    host = Active(64, 48);
  }
  // One update of one Tight rectangle.
  void SendTight(int x, int y, int w, int h, const HostBytes& data) {
    HostBytes b = UpdateHeader(1);
    // 7 is the encoding number of Tight.
    AppendBytes(b, RectHeader(x, y, w, h, 7));
    AppendBytes(b, data);
    Send(host, b);
  }
  // After a rectangle, the connection is in step: a fill lands.
  void ExpectInStep() {
    // If the rectangle before had left bytes unread or taken too many, this update's header would
    // be read from the wrong place. The fill uses the bottom right pixel and no reset bits, so it
    // leaves the zlib streams as they were.
    HostBytes fill{0x80};
    AppendBytes(fill, Rgb(0x0A0B0C));
    SendTight(63, 47, 1, 1, fill);
    EXPECT_FALSE(Closing(host));
    EXPECT_EQ(Pixel(63, 47), 0x0A0B0Cu);
  }
  void FillAll(std::uint32_t pixel) {
    // The session lock is held while the pixels are written directly. The whole allocation is
    // filled, including what lies beyond the visible size, so a pixel the decoder paints differs
    // from one it leaves alone.
    auto lock = reflector->Enter();
    std::fill_n(Fb().Pixels(), std::size_t(Fb().allocWidth) * Fb().allocHeight, pixel);
  }

  Host host;
};

TEST_F(DecodeTightFixture, FillPaintsTheRectangle) {
  HostBytes data{0x80};
  AppendBytes(data, Rgb(0x123456));
  SendTight(2, 3, 4, 5, data);
  // The rectangle covers x 2 to 5 and y 3 to 7. The last two checks look one pixel past its right
  // and bottom edges.
  EXPECT_EQ(Pixel(2, 3), 0x123456u);
  EXPECT_EQ(Pixel(5, 7), 0x123456u);
  EXPECT_EQ(Pixel(6, 7), 0u);
  EXPECT_EQ(Pixel(5, 8), 0u);
}

TEST_F(DecodeTightFixture, ResetBitsStartAStreamAfresh) {
  // Stream 0 is used, then reset by a fill's control byte 0x8F, then used
  // with a new zlib stream: without the reset the second would not inflate.
  HostBytes pixels;
  // Eight pixels make 24 bytes, above the 12-byte limit, so the data really goes through stream 0.
  for (int i = 0; i < 8; ++i) AppendBytes(pixels, Rgb(0x010101u * (i + 1)));
  Deflater first;
  HostBytes data{0x00};
  AppendBytes(data, Sized(first.Compress(pixels)));
  SendTight(0, 0, 4, 2, data);
  ASSERT_FALSE(Closing(host));
  // The high four bits, 8, mean fill; the low four each reset one of the four zlib streams.
  HostBytes fill{0x8F};
  AppendBytes(fill, Rgb(0x999999));
  SendTight(10, 10, 2, 2, fill);
  Deflater second;
  data = HostBytes{0x00};
  AppendBytes(data, Sized(second.Compress(pixels)));
  SendTight(0, 4, 4, 2, data);
  EXPECT_FALSE(Closing(host));
  // Pixel (3,5) is the eighth of the rectangle at (0,4), so it shows that the second stream
  // inflated to its end.
  EXPECT_EQ(Pixel(3, 5), 0x080808u);
  EXPECT_EQ(Pixel(11, 11), 0x999999u);
}

TEST_F(DecodeTightFixture, SmallCopyDataIsReadUncompressedLargerIsInflated) {
  HostBytes data{0x00};
  AppendBytes(data, Rgb(0xA1A2A3));
  AppendBytes(data, Rgb(0xB1B2B3));
  SendTight(0, 0, 2, 1, data);  // 6 bytes, no length
  EXPECT_EQ(Pixel(0, 0), 0xA1A2A3u);
  EXPECT_EQ(Pixel(1, 0), 0xB1B2B3u);
  HostBytes pixels;
  // Four pixels are exactly 12 bytes, the smallest size that is sent compressed with a length.
  for (std::uint32_t p : {0x010203u, 0x040506u, 0x070809u, 0x0A0B0Cu}) AppendBytes(pixels, Rgb(p));
  Deflater z;
  data = HostBytes{0x10};  // stream 1
  AppendBytes(data, Sized(z.Compress(pixels)));
  SendTight(4, 4, 2, 2, data);
  EXPECT_EQ(Pixel(4, 4), 0x010203u);
  EXPECT_EQ(Pixel(5, 5), 0x0A0B0Cu);
  ExpectInStep();
}

TEST_F(DecodeTightFixture, TwoColourPaletteReadsOneBitPerPixelRowByRow) {
  // 10 x 2: two bytes a row, four in all, read uncompressed.
  HostBytes data{0x40, 0x01, 0x01};
  // Control byte 0x40 says that a filter byte follows, and filter 1 is the palette. The next byte
  // is the palette size less one, so 1 announces these two colours.
  AppendBytes(data, Rgb(0x111111));
  AppendBytes(data, Rgb(0xEEEEEE));
  // The highest bit is the leftmost pixel, and each row starts on a new byte. A0 40 sets pixels 0,
  // 2 and 9 of the first row, with six bits of padding; 01 80 sets pixels 7 and 8 of the second.
  AppendBytes(data, HostBytes{0xA0, 0x40, 0x01, 0x80});
  SendTight(0, 0, 10, 2, data);
  const std::uint32_t a = 0x111111, b = 0xEEEEEE;
  const std::vector<std::uint32_t> row0{b, a, b, a, a, a, a, a, a, b};
  const std::vector<std::uint32_t> row1{a, a, a, a, a, a, a, b, b, a};
  for (int x = 0; x < 10; ++x) {
    EXPECT_EQ(Pixel(x, 0), row0[x]) << x;
    EXPECT_EQ(Pixel(x, 1), row1[x]) << x;
  }
  ExpectInStep();
}

TEST_F(DecodeTightFixture, PaletteOfManyColoursReadsOneBytePerPixel) {
  HostBytes data{0x60, 0x01, 0x03};  // stream 2, palette of 4
  for (std::uint32_t p : {0x000010u, 0x002000u, 0x300000u, 0x404040u}) AppendBytes(data, Rgb(p));
  HostBytes indices;
  // Rows are 8 wide, so each repeats 0 to 3 twice: column 11 has index 3, and so has the last
  // pixel, 63 % 4.
  for (int i = 0; i < 64; ++i) indices.push_back(static_cast<std::uint8_t>(i % 4));
  Deflater z;
  AppendBytes(data, Sized(z.Compress(indices)));
  SendTight(8, 8, 8, 8, data);
  EXPECT_EQ(Pixel(8, 8), 0x000010u);
  EXPECT_EQ(Pixel(11, 8), 0x404040u);
  EXPECT_EQ(Pixel(15, 15), 0x404040u);
  ExpectInStep();
}

// One rectangle body that must end the session, with a piece of the log line that gives the
// reason.
struct BadTightCase {
  const char* name;
  HostBytes data;
  const char* line;
};
// Found by GoogleTest through the type's namespace, so a failure shows the case name and not the
// raw bytes of the struct.
void PrintTo(const BadTightCase& c, std::ostream* out) { *out << c.name; }

class DecodeTightBad : public DecodeTightFixture, public ::testing::WithParamInterface<BadTightCase> {};

TEST_P(DecodeTightBad, ClosesTheHostSlot) {
  const BadTightCase& c = GetParam();
  // The table's data is sized for this 4 x 2 rectangle: 24 bytes as plain pixels, 8 as byte
  // indices, 2 as one-bit rows.
  SendTight(0, 0, 4, 2, c.data);
  EXPECT_TRUE(Closing(host));
  EXPECT_TRUE(log.Contains(c.line)) << log.Dump();
}

HostBytes Concat(std::initializer_list<HostBytes> parts) {
  HostBytes out;
  for (const auto& p : parts) AppendBytes(out, p);
  return out;
}

// A0 lies above the highest control value, 9 for JPEG, and filter numbers end at 2. In
// IndexBeyondTwoColours the size byte 0 means one colour, and bit 0x80 gives the first pixel index
// 1. NotZlib has a correct length, but its four bytes do not form a zlib header.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTightBad,
    ::testing::Values(
        BadTightCase{"SubEncodingA0", {0xA0}, "Invalid sub-encoding in Tight-encoded data"},
        BadTightCase{"FilterThree", {0x40, 0x03}, "Unrecognized filter ID in the Tight decoder"},
        // A palette of 3 whose data (8 bytes, uncompressed) names colour 7.
        BadTightCase{"IndexBeyondPalette",
                     Concat({{0x40, 0x01, 0x02}, Rgb(1), Rgb(2), Rgb(3), {0, 1, 2, 7, 0, 1, 2, 0}}),
                     "Palette index 7 beyond the palette of 3 colours"},
        BadTightCase{"IndexBeyondTwoColours", Concat({{0x40, 0x01, 0x00}, Rgb(1), {0x80, 0x00}}),
                     "Palette index 1 beyond the palette of 1 colours"},
        BadTightCase{"NotZlib", Concat({{0x00}, CompactLength(4), {1, 2, 3, 4}}), "inflate() failed"}),
    [](const ::testing::TestParamInfo<BadTightCase>& info) { return std::string(info.param.name); });

TEST_F(DecodeTightFixture, AShortInflationPaintsBlackNotStaleMemory) {
  // White can come neither from the data sent nor from the black that fills the gap, so a white
  // pixel inside the rectangle would be one left unpainted.
  FillAll(0xFFFFFF);
  // 24 bytes expected (4 x 2), 9 sent: three pixels, then black.
  HostBytes some;
  for (int i = 0; i < 3; ++i) AppendBytes(some, Rgb(0x102030));
  Deflater z;
  HostBytes data{0x00};
  AppendBytes(data, Sized(z.Compress(some)));
  SendTight(0, 0, 4, 2, data);
  // Too little data is logged but does not end the session, unlike data that inflate rejects.
  EXPECT_FALSE(Closing(host));
  EXPECT_TRUE(log.Contains("Decompressed data size is less than expected"));
  EXPECT_EQ(Pixel(2, 0), 0x102030u);
  EXPECT_EQ(Pixel(3, 0), 0u);
  EXPECT_EQ(Pixel(3, 1), 0u);
  EXPECT_EQ(Pixel(4, 0), 0xFFFFFFu);
}

// The gradient filter as a host applies it: each byte is the component
// minus its prediction from the left, upper and upper-left neighbours.
HostBytes GradientResiduals(const std::vector<std::uint32_t>& pixels, int w, int h) {
  HostBytes out;
  // Component 0 is red, 1 green and 2 blue. Neighbours outside the rectangle count as 0, so the
  // first pixel is sent as it is.
  auto component = [&](int x, int y, int c) -> int {
    if (x < 0 || y < 0) return 0;
    return (pixels[std::size_t(y) * w + x] >> (16 - 8 * c)) & 0xFF;
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        // Left 200, above 100 and upper left 20 give 280, which is clamped to 255. The decoder
        // must clamp in the same way or each later pixel drifts.
        const int prediction =
            std::clamp(component(x - 1, y, c) + component(x, y - 1, c) - component(x - 1, y - 1, c), 0, 255);
        // The difference wraps modulo 256: component 10 with prediction 20 is sent as 246, and the
        // decoder's 20 + 246 = 266 wraps back to 10.
        out.push_back(static_cast<std::uint8_t>(component(x, y, c) - prediction));
      }
  return out;
}

struct GradientCase {
  const char* name;
  int w, h;
};
void PrintTo(const GradientCase& c, std::ostream* out) { *out << c.name; }

class DecodeTightGradient : public HostFixture, public ::testing::WithParamInterface<GradientCase> {};

TEST_P(DecodeTightGradient, MatchesTheHostsPicture) {
  const GradientCase& c = GetParam();
  Host host = Active(static_cast<unsigned>(c.w), static_cast<unsigned>(c.h));
  std::mt19937 random(7);
  std::vector<std::uint32_t> pixels(std::size_t(c.w) * c.h);
  // A random pixel in each 50th column breaks the smooth slope, so that predictions also go wrong
  // by large amounts. The fixed seed keeps the picture the same from run to run.
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x)
      pixels[std::size_t(y) * c.w + x] = (x % 50 == 0) ? (random() & 0xFFFFFF) : (SmoothColour(x, y) & 0xFFFFFF);
  Deflater z;
  HostBytes data{0x40, 0x02};
  const HostBytes residuals = GradientResiduals(pixels, c.w, c.h);
  // The 3 x 1 case has 9 residual bytes and is sent plain; the others are compressed with a
  // length.
  AppendBytes(data, residuals.size() < 12 ? residuals : Sized(z.Compress(residuals)));
  HostBytes b = UpdateHeader(1);
  AppendBytes(b, RectHeader(0, 0, c.w, c.h, 7));
  AppendBytes(b, data);
  Send(host, b);
  ASSERT_FALSE(Closing(host)) << log.Dump();
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x) ASSERT_EQ(Pixel(x, y), pixels[std::size_t(y) * c.w + x]) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeTightGradient,
                         ::testing::Values(GradientCase{"Tiny", 3, 1}, GradientCase{"Square", 40, 40},
                                           GradientCase{"WiderThan2048", 3000, 3}),
                         [](const ::testing::TestParamInfo<GradientCase>& info) {
                           return std::string(info.param.name);
                         });

HostBytes EncodeJpeg(int w, int h) { return MakeJpeg(w, h, SmoothColour); }

// Control byte 0x90 means JPEG. The length is sent whatever the size, so even a 3-byte image
// carries one.
HostBytes JpegData(const HostBytes& image) {
  HostBytes data{0x90};
  AppendBytes(data, CompactLength(image.size()));
  AppendBytes(data, image);
  return data;
}

// Counts names that begin with "badjpeg_", since rfind from position 0 can match only at the
// start. A folder that cannot be opened counts as 0.
int DumpedFilesIn(const std::string& folder) {
  int count = 0;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) count += std::string(entry->d_name).rfind("badjpeg_", 0) == 0;
    ::closedir(dir);
  }
  return count;
}

TEST_F(DecodeTightFixture, AJpegImageIsDecodedAndOfferedToTheCache) {
  SendTight(0, 0, 64, 32, JpegData(EncodeJpeg(64, 32)));
  ASSERT_FALSE(Closing(host));
  int worst = 0;
  // JPEG is lossy, so the test takes the largest error over all pixels and components and allows
  // 12 of 255.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x)
      for (int shift : {0, 8, 16})
        worst = std::max(worst, std::abs(int((Pixel(x, y) >> shift) & 0xFF) - int((SmoothColour(x, y) >> shift) & 0xFF)));
  EXPECT_LE(worst, 12);
  // The cache check asks for the same 64 x 32 rectangle at the origin; the braces set x and y to
  // 0.
  ASSERT_NE(Tight().GetCache(), nullptr);
  FB_RECT r{};
  r.w = 64;
  r.h = 32;
  EXPECT_NE(Tight().GetCache()->FindJpeg(r, 5, 1), nullptr);
  ExpectInStep();
}

TEST_F(DecodeTightFixture, AJpegOfTheWrongSizeIsSkippedAndDumped) {
  // The image is 16 rows shorter than its rectangle. It is refused as a whole: even pixel (0,0),
  // which it does cover, stays black.
  SendTight(0, 0, 64, 48, JpegData(EncodeJpeg(64, 32)));
  EXPECT_FALSE(Closing(host));
  EXPECT_TRUE(log.Contains("Tight Encoding: Bad JPEG data received."));
  EXPECT_TRUE(log.Contains("Jpeg decode failed: Tight Encoding: Bad JPEG data received.. Ignoring rectangle. Slot 0"));
  EXPECT_TRUE(log.Contains("Bad jpeg image is dumped here: " + dumps.path() + "/badjpeg_"));
  EXPECT_EQ(DumpedFilesIn(dumps.path()), 1);
  EXPECT_EQ(Pixel(0, 0), 0u);
  ExpectInStep();
}

TEST_F(DecodeTightFixture, DumpsAreBoundedAndNeedTheirFolder) {
  // The old session is closed and a new one built because the changed configuration has to be in
  // place when Build runs.
  CloseAll(*reflector);
  // The number of dumped files is kept per process, not per session, so earlier tests count too.
  // Adding 2 to it leaves room for two more, whatever ran before.
  config.maxBadJpegDumps = DecodeTight::DumpedFiles() + 2;
  Build();
  host = Active(64, 48);
  // The start marker followed by junk is a bad image each time: the first two are dumped and the
  // other two are logged as not dumped.
  for (int i = 0; i < 4; ++i) SendTight(0, 0, 8, 8, JpegData(HostBytes{0xFF, 0xD8, 1, 2, 3}));
  EXPECT_FALSE(Closing(host));
  EXPECT_EQ(DumpedFilesIn(dumps.path()), 2);
  EXPECT_TRUE(log.Contains("Bad jpeg image not dumped: "));

  CloseAll(*reflector);
  // The dump limit is already used up here, yet the missing folder must still be reported.
  config.badJpegFolder = dumps.path() + "/missing";
  Build();
  host = Active(64, 48);
  SendTight(0, 0, 8, 8, JpegData(HostBytes{1, 2, 3}));
  EXPECT_TRUE(log.Contains("The path '" + dumps.path() +
                           "/missing' is not present. This path must be present in order to dump bad jpeg images."));
}

// A dump folder without room: each image is refused whole, and no cut file
// stays behind to escape the bound on the number of dumps.
TEST_F(DecodeTightFixture, ADumpThatFindsTheDiskFullLeavesNoFile) {
  CloseAll(*reflector);
  config.maxBadJpegDumps = DecodeTight::DumpedFiles() + 2;
  Build();
  host = Active(64, 48);
  HostBytes image{0xFF, 0xD8};
  // After the start marker there is just filler, so nothing can be decoded and each image goes to
  // the dump.
  image.resize(20000, 0x5A);
  const testsupport::SmallDiskOutcome outcome =
      testsupport::RunOnFullDisk(dumps.path(), [&](std::string& report) {
        for (int i = 0; i < 4; ++i) SendTight(0, 0, 8, 8, JpegData(image));
        const int files = DumpedFilesIn(dumps.path());
        const int failures = log.Count("Failed to write bad jpeg image to '" + dumps.path() + "'. {errno " +
                                       std::to_string(ENOSPC) + ": No space left on device}");
        report = std::to_string(files) + " files left, " + std::to_string(failures) + " failures logged\n" +
                 log.Dump();
        // Four failures under a limit of two show that a failed write does not use up the limit;
        // otherwise the third image would be turned away before any write.
        return files == 0 && failures == 4 && !Closing(host);
      });
  if (!outcome.ran) GTEST_SKIP() << "no mount namespace here: " << outcome.why;
  EXPECT_TRUE(outcome.passed) << outcome.why;
}

TEST_F(DecodeTightFixture, ATruncatedJpegNeverPaintsStaleMemory) {
  const HostBytes image = EncodeJpeg(64, 32);
  FillAll(0xFFFFFF);
  // Cut in the middle of the scan data, after the start-of-scan marker.
  std::size_t scan = 0;
  while (scan + 1 < image.size() && !(image[scan] == 0xFF && image[scan + 1] == 0xDA)) ++scan;
  // Without a start-of-scan marker the loop stops at the last byte, and the cut below would prove
  // nothing.
  ASSERT_LT(scan + 1, image.size());
  const std::size_t cut = scan + (image.size() - scan) / 2;
  // The length sent is that of the cut image, so the rectangle itself is complete and just the
  // JPEG inside it ends early.
  SendTight(0, 0, 64, 32, JpegData(HostBytes(image.begin(), image.begin() + static_cast<long>(cut))));
  EXPECT_FALSE(Closing(host));
  // Decoded as far as the data goes; the rest is what libjpeg makes of no
  // data, but every pixel was written.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_NE(Pixel(x, y), 0xFFFFFFu) << x << "," << y << log.Dump();
  EXPECT_EQ(Pixel(63, 32), 0xFFFFFFu);
  ExpectInStep();
}

// Images that send the library back to an earlier marker once the data is
// spent, or past the stand-in end-of-image marker: each is a bad image, read
// in bounded time, and the connection reads on.
struct MalformedJpeg {
  const char* name;
  HostBytes image;
};
void PrintTo(const MalformedJpeg& c, std::ostream* out) { *out << c.name; }

class DecodeTightMalformedJpeg : public DecodeTightFixture, public ::testing::WithParamInterface<MalformedJpeg> {};

TEST_P(DecodeTightMalformedJpeg, IsABadImageAndTheSessionGoesOn) {
  const HostBytes data = JpegData(GetParam().image);
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // The decode runs on its own thread so that this one can notice when it does not return; a plain
  // call would hang the whole test program.
  std::thread decode([&] {
    SendTight(0, 0, 8, 8, data);
    done.set_value();
  });
  if (finished.wait_for(testsupport::kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the decode never ended";
    std::abort();  // the decoding thread holds the session for good
  }
  // The promise is set before the thread has ended. Joining first makes sure it is gone before the
  // session and log are read here.
  decode.join();
  EXPECT_FALSE(Closing(host));
  EXPECT_TRUE(log.Contains("Ignoring rectangle. Slot 0")) << log.Dump();
  ExpectInStep();
}

// A quantisation table segment of declared length 0x43 = 67: two length bytes, the table number
// and 64 entries. Just 20 entries follow, and their value 0xFF can also be read as filler before a
// marker.
HostBytes CutDqt() {
  HostBytes b{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  b.insert(b.end(), 20, 0xFF);
  return b;
}

HostBytes HeaderThenFiller() {
  HostBytes b = MakeJpeg(8, 8, SmoothColour);
  std::size_t scan = 0;
  while (scan + 1 < b.size() && !(b[scan] == 0xFF && b[scan + 1] == 0xDA)) ++scan;
  // The cut falls before the start-of-scan marker, so the tables and frame header stay. The 0xFF
  // bytes added next promise a marker whose code never comes.
  b.resize(scan);
  b.insert(b.end(), 16, 0xFF);
  return b;
}

// Each image ends at a different point of marker reading: in filler where a marker code is due,
// before a segment's length, inside a table, after complete headers, or straight after the start
// marker.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTightMalformedJpeg,
    ::testing::Values(MalformedJpeg{"FillBytesAfterStart", HostBytes{0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                     0xFF, 0xFF}},
                      MalformedJpeg{"HuffmanMarkerWithoutLength", HostBytes{0xFF, 0xD8, 0xFF, 0xC4}},
                      MalformedJpeg{"QuantTableCutInFillBytes", CutDqt()},
                      MalformedJpeg{"TablesThenFillBytes", HeaderThenFiller()},
                      MalformedJpeg{"StartOnly", HostBytes{0xFF, 0xD8}}),
    [](const ::testing::TestParamInfo<MalformedJpeg>& info) { return std::string(info.param.name); });

// This project's Tight encoder, as a viewer in the framebuffer's own format
// would get it, decodes to the encoder's picture.
struct RoundTripCase {
  const char* name;
  int jpegQuality;
  double minPsnr;  // 99: exact
};
void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }

class DecodeTightRoundTrip : public HostFixture, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(DecodeTightRoundTrip, EncoderOutputDecodesToThePicture) {
  const RoundTripCase& c = GetParam();
  testsupport::EncoderFrame frame(320, 200);
  std::mt19937 random(3);
  frame.Desktop(random, 1);
  testsupport::BoundViewer viewer(frame, FrameBufferPixelFormat());
  EncodeTight encoder(frame.Source(), 9, /*useCache=*/false, /*jpegOnly=*/false);
  TightStreams streams;
  const TightViewer tight{viewer.output, 0, 6, c.jpegQuality, true, streams};
  HostBytes rects;
  ASSERT_TRUE(encoder.EncodeRect(tight, frame.Whole(), rects));
  Host host = Active(320, 200);
  // The encoder may split the picture into several rectangles, so their number is not known here.
  // 65535 stands for an open count, and the rectangle of encoding -224 below ends the update.
  HostBytes update = UpdateHeader(65535);
  AppendBytes(update, rects);
  AppendBytes(update, RectHeader(0, 0, 0, 0, -224));
  Send(host, update);
  ASSERT_FALSE(Closing(host)) << log.Dump();
  std::vector<std::uint8_t> got(320 * 200 * 4), want(320 * 200 * 4);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 320; ++x) {
      const std::uint32_t g = Pixel(x, y), w = frame.at(x, y);
      // All four bytes of the pixel are copied, so the exact comparison at the end covers the
      // unused top byte too.
      std::memcpy(&got[(y * 320 + x) * 4], &g, 4);
      std::memcpy(&want[(y * 320 + x) * 4], &w, 4);
    }
  // The loss is measured against the encoder's source picture, so the JPEG case needs just 25
  // where the lossless one needs 99.
  EXPECT_GE(testsupport::Psnr(got, want), c.minPsnr);
  // An independent reader of the same bytes sees exactly what the host side
  // painted, JPEG included.
  testsupport::EncodedStreamReader reader(FrameBufferPixelFormat(), 320, 200);
  // The reader gets the bare rectangles without update header or end marker. It must match exactly
  // even for JPEG, since both sides decode the same bytes and the loss happened in the encoder.
  ASSERT_TRUE(reader.Read(rects)) << reader.error();
  EXPECT_TRUE(reader.picture() == got);
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeTightRoundTrip,
                         ::testing::Values(RoundTripCase{"Lossless", -1, 99}, RoundTripCase{"Jpeg8", 8, 25}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
