// Framebuffer update assembly: what a viewer receives for its requests, in
// ordinary and Tight mode, read back from the wire.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "reflector/ClientIO.h"
#include "reflector/ScreenSharingStats.h"
#include "tests/reflector/ViewerFixture.h"

using namespace reflector_test;

namespace {

// Tests here follow one path: connect, send the viewer's messages, change the framebuffer, call
// UpdateComplete, then read back what was written. An update counts as in flight until
// RunCompletions is called, which stands for the finished write and lets the next update go out.
class UpdateAssembly : public ViewerFixture {
 protected:
  // The pixels of a raw rectangle, as the framebuffer holds them.
  Bytes RawPixels(int x0, int y0, int w, int h) {
    // Read from the live framebuffer, so compare before changing it again. Bytes go out lowest
    // first: 0x00112233 becomes 33 22 11 00.
    Bytes out;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) {
        const std::uint32_t p = Pixel(x, y);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(p >> (8 * i)));
      }
    return out;
  }
  std::vector<int> Encodings(const WireUpdate& u) {
    std::vector<int> e;
    for (const auto& r : u.rects) e.push_back(r.enc);
    return e;
  }
  // The statistics are one shared instance that outlives a test, so tests compare with a value
  // taken earlier, not with a fixed number.
  std::int64_t Counter(ScreenSharingStats::Counter c) {
    return static_cast<std::int64_t>(ScreenSharingStats::Instance().Get(c).Get());
  }
};

TEST_F(UpdateAssembly, FullRequestSendsTheWholeScreenRaw) {
  Viewer v = Connect();
  Send(v, RequestMsg(false, 0, 0, 64, 48));
  auto updates = Updates(v);
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_EQ(updates[0].count, 1);
  const WireRect& r = updates[0].rects[0];
  EXPECT_EQ(std::make_tuple(r.x, r.y, r.w, r.h, r.enc), std::make_tuple(0, 0, 64, 48, 0));
  EXPECT_EQ(r.data, RawPixels(0, 0, 64, 48));
  // The completion travels with the last write, once.
  auto sent = v.peer->SentCalls();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().withCompletion);
  EXPECT_EQ(v.peer->RunCompletions(), 1);
  EXPECT_EQ(callbacks->Events().back(), "UpdateSent 1 0");
}

TEST_F(UpdateAssembly, IncrementalRequestWaitsForTheNextChange) {
  Viewer v = Connect();
  const auto pendingBefore = Counter(ScreenSharingStats::PendingUpdateRequests);
  Send(v, RequestMsg(true, 0, 0, 64, 48));
  // No change is waiting, so the request is kept: the counter goes up by one and the change
  // further down is sent without a new request.
  EXPECT_TRUE(Take(v).empty());
  EXPECT_EQ(Counter(ScreenSharingStats::PendingUpdateRequests), pendingBefore + 1);
  EXPECT_TRUE(log.Contains("Won't send update: update_in_progess(0)"));
  Paint(9);
  Change(10, 20, 5, 4);
  fb->UpdateComplete();
  auto updates = Updates(v);
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_EQ(updates[0].rects.size(), 1u);
  EXPECT_EQ(updates[0].rects[0].data, RawPixels(10, 20, 5, 4));
}

TEST_F(UpdateAssembly, OneUpdateInFlightAndARequestDuringTheFlushIsServedAfter) {
  Viewer v = Connect();
  Send(v, RequestMsg(false, 0, 0, 64, 48));
  ASSERT_EQ(Updates(v).size(), 1u);
  // The second request and its change both arrive while the first update is unflushed. They must
  // be remembered, because running the completion is what sends them; no further message comes
  // from the viewer.
  Send(v, RequestMsg(true, 0, 0, 64, 48));
  Change(0, 0, 8, 8);
  fb->UpdateComplete();
  EXPECT_TRUE(Take(v).empty());  // the first is not flushed yet
  EXPECT_EQ(v.peer->RunCompletions(), 1);
  auto updates = Updates(v);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].rects[0].w, 8);
}

struct ClipCase {
  const char* name;
  // Unsigned ints hold the full 16-bit range that a request can carry, which includes values above
  // 32767. The expected box is given as left, top, right, bottom with the last two exclusive.
  unsigned x, y, w, h;
  RegionBox expected;
};
void PrintTo(const ClipCase& c, std::ostream* out) { *out << c.name; }

class RequestClipping : public ViewerFixture, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(RequestClipping, BoxStaysInsideTheFramebuffer) {
  Resize(1280, 1024);
  Viewer v = Connect();
  const ClipCase& c = GetParam();
  Send(v, RequestMsg(false, c.x, c.y, c.w, c.h));
  EXPECT_EQ(State(v)->requestBox, c.expected);
  std::vector<WireUpdate> updates;
  ASSERT_TRUE(ReadUpdates(Take(v), 32, &updates));
  for (const auto& u : updates)
    for (const auto& r : u.rects) {
      EXPECT_LE(r.x + r.w, 1280);
      EXPECT_LE(r.y + r.h, 1024);
    }
}

// 1000 + 65000 = 66000 wraps to 464 in 16 bits, so the sum has to be formed in a wider type before
// it is clipped to 1280 x 1024. A box that starts past the corner clamps on both sides and comes
// out empty at 1280, 1024.
INSTANTIATE_TEST_SUITE_P(
    Boxes, RequestClipping,
    ::testing::Values(ClipCase{"PastTheCorner", 1200, 1000, 200, 200, {1200, 1000, 1280, 1024}},
                      ClipCase{"SumOverflows16Bits", 1000, 1000, 65000, 65000, {1000, 1000, 1280, 1024}},
                      ClipCase{"CoordinatesAbove32767", 40000, 50000, 100, 100, {1280, 1024, 1280, 1024}},
                      ClipCase{"Inside", 10, 20, 30, 40, {10, 20, 40, 60}}),
    [](const ::testing::TestParamInfo<ClipCase>& info) { return std::string(info.param.name); });

TEST_F(UpdateAssembly, SecondMoveWithAnotherOffsetBecomesAChange) {
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({1, 0}));
  // Move takes the destination, the size and then the source. This one shifts by (0, 10) and the
  // next by (0, 20); copyRegion holds boxes of one offset, so the second is kept as a plain change
  // in pendingRegion.
  Move(0, 10, 16, 8, 0, 0);
  Move(20, 20, 16, 8, 20, 0);
  CL_SLOT* s = State(v);
  ASSERT_EQ(RegionBoxCount(s->copyRegion), 1);
  EXPECT_EQ(RegionBoxes(s->copyRegion)[0], (RegionBox{0, 10, 16, 18}));
  ASSERT_EQ(RegionBoxCount(s->pendingRegion), 1);
  EXPECT_EQ(RegionBoxes(s->pendingRegion)[0], (RegionBox{20, 20, 36, 28}));
}

TEST_F(UpdateAssembly, MoveAfterAChangeIsAChange) {
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({1, 0}));
  // The change and the move do not touch, yet the move is still recorded as a change, since one is
  // already pending; hence two boxes in pendingRegion.
  Change(40, 40, 4, 4);
  Move(0, 10, 16, 8, 0, 0);
  EXPECT_TRUE(RegionIsEmpty(State(v)->copyRegion));
  EXPECT_EQ(RegionBoxCount(State(v)->pendingRegion), 2);
}

struct MoveCase {
  const char* name;
  int dy;
  bool lastFirst;
};
void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.name; }

class CopyOrder : public ViewerFixture, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(CopyOrder, NoSourceIsOverwrittenBeforeItIsCopied) {
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({1, 0}));
  // With dy = 10 the boxes at rows 15, 23 and 31 read from 5, 13 and 21. The second source, rows
  // 13 to 16, shares rows with the first destination, 15 to 18, so a downward move sends the
  // lowest box first; upwards the order turns round.
  const int dy = GetParam().dy;
  // Three separate boxes in three bands, all moved by dy.
  for (int i = 0; i < 3; ++i) Move(i * 20, 15 + i * 8, 4, 4, i * 20, 15 + i * 8 - dy);
  Send(v, RequestMsg(true, 0, 0, 64, 48));
  auto updates = Updates(v);
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_EQ(updates[0].count, 3);
  std::vector<int> ys;
  for (const auto& r : updates[0].rects) {
    EXPECT_EQ(r.enc, 1);
    // A CopyRect body is the source x and y as big-endian 16-bit numbers, so src_y starts at byte
    // 2.
    EXPECT_EQ(int(Get16(r.data.data() + 2)), r.y - dy);  // src_y
    ys.push_back(r.y);
  }
  EXPECT_EQ(ys, GetParam().lastFirst ? (std::vector<int>{31, 23, 15}) : (std::vector<int>{15, 23, 31}));
}

INSTANTIATE_TEST_SUITE_P(Moves, CopyOrder,
                         ::testing::Values(MoveCase{"Down", 10, true}, MoveCase{"Up", -10, false}),
                         [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

TEST_F(UpdateAssembly, MoveWhoseSourceIsOutsideTheRequestIsSentAsAChange) {
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({1, 0}));
  // Source rows 0 to 7 lie outside the requested rows 20 to 47 while the destination is inside, so
  // the pixels have to be sent raw in place of a CopyRect.
  Move(0, 30, 8, 8, 0, 0);
  Send(v, RequestMsg(true, 0, 20, 64, 28));
  auto updates = Updates(v);
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_EQ(updates[0].rects.size(), 1u);
  EXPECT_EQ(updates[0].rects[0].enc, 0);
  EXPECT_EQ(updates[0].rects[0].data, RawPixels(0, 30, 8, 8));
}

TEST_F(UpdateAssembly, ItemsComeInOrderWithTheCompletionOnTheLast) {
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({0, -239, -232}));
  Send(v, RequestMsg(true, 0, 0, 64, 48));
  std::vector<std::uint8_t> cursor(4 * 10 * 2 + 2 * 2, 0x5A);
  fb->SetCursorShape(cursor.data(), static_cast<int>(cursor.size()), 10, 2, 1, 1);
  fb->SetCursorPos(30, 40);
  Change(0, 0, 4, 4);
  Change(40, 30, 4, 4);
  fb->UpdateComplete();
  auto sent = v.peer->SentCalls();
  auto updates = Updates(v);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].count, 4);
  // Changed pixels come first, then the cursor shape (-239), then its position (-232), which is
  // carried in the rectangle's own x and y. The count of 4 includes the last two.
  EXPECT_EQ(Encodings(updates[0]), (std::vector<int>{0, 0, -239, -232}));
  EXPECT_EQ(updates[0].rects[2].data, cursor);  // stored image, own format
  EXPECT_EQ(std::make_tuple(updates[0].rects[3].x, updates[0].rects[3].y), std::make_tuple(30, 40));
  int withCompletion = 0;
  for (const auto& s : sent) withCompletion += s.withCompletion ? 1 : 0;
  EXPECT_EQ(withCompletion, 1);
  EXPECT_TRUE(sent.back().withCompletion);
}

TEST_F(UpdateAssembly, CursorIsTranslatedForA16BitViewer) {
  Viewer v = Connect();
  Send(v, SetPixelFormatMsg(Rgb565()));
  Send(v, SetEncodingsMsg({0, -239}));
  std::vector<std::uint8_t> cursor(4 * 3 * 1 + 1, 0xFF);  // white, mask byte 0xFF
  fb->SetCursorShape(cursor.data(), static_cast<int>(cursor.size()), 3, 1, 0, 0);
  Send(v, RequestMsg(true, 0, 0, 64, 48));
  auto updates = Updates(v, 16);
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_EQ(updates[0].rects.size(), 1u);
  // Three pixels of two bytes and the mask byte, seven in all: the pixels shrink from twelve bytes
  // to six and the mask is passed through.
  EXPECT_EQ(updates[0].rects[0].data, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(UpdateAssembly, ForcedUpdateSendsTheCursorPositionOnlyToViewersThatTakeIt) {
  Viewer with = Connect(), without = Connect();
  Send(with, SetEncodingsMsg({0, -232}));
  Send(with, RequestMsg(true, 0, 0, 64, 48));
  Send(without, RequestMsg(true, 0, 0, 64, 48));
  // Neither viewer has a change waiting, so the forced update has just the cursor position to
  // offer, and the viewer that did not ask for -232 gets nothing.
  with.slot->ForceUpdate();
  without.slot->ForceUpdate();
  auto updates = Updates(with);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(Encodings(updates[0]), std::vector<int>{-232});
  EXPECT_TRUE(Take(without).empty());
}

// A 32-bit raw and CopyRect viewer's picture, built from what it reads.
class ViewerPicture {
 public:
  ViewerPicture(int w, int h) : w_(w), pixels_(std::size_t(w) * h) {}
  void Apply(const std::vector<WireUpdate>& updates) {
    for (const WireUpdate& u : updates)
      for (const WireRect& r : u.rects) {
        if (r.enc == 0) {
          for (int i = 0; i < r.w * r.h; ++i)
            at(r.x + i % r.w, r.y + i / r.w) = Get32Le(r.data.data() + 4 * i);
        } else if (r.enc == 1) {
          const int sx = Get16(r.data.data()), sy = Get16(r.data.data() + 2);
          // The source is read in full before writing, so a rectangle that overlaps its own source
          // still copies the old pixels. Between rectangles there is no such help: a later one
          // sees what an earlier one wrote, as a viewer would.
          std::vector<std::uint32_t> copy;
          for (int y = 0; y < r.h; ++y)
            for (int x = 0; x < r.w; ++x) copy.push_back(at(sx + x, sy + y));
          for (int i = 0; i < r.w * r.h; ++i) at(r.x + i % r.w, r.y + i / r.w) = copy[std::size_t(i)];
        }
      }
  }
  std::uint32_t& at(int x, int y) { return pixels_[std::size_t(y) * w_ + x]; }

 private:
  static std::uint32_t Get32Le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  }
  int w_;
  std::vector<std::uint32_t> pixels_;
};

// Compares the viewer's resulting picture with the framebuffer, not the form of the updates, so a
// test holds whichever mix of raw and CopyRect was chosen.
class ViewerModel : public UpdateAssembly {
 protected:
  // Serves one request and applies what came; the first difference from
  // the framebuffer, or empty.
  std::string Serve(Viewer& v, ViewerPicture& picture, bool incremental) {
    Send(v, RequestMsg(incremental, 0, 0, std::uint16_t(Fb().width), std::uint16_t(Fb().height)));
    const Bytes bytes = Take(v);
    std::vector<WireUpdate> updates;
    if (!ReadUpdates(bytes, 32, &updates)) return "unreadable stream";
    // 0xFFFF announces an open-ended update closed by a marker, so there is no count to check
    // against it.
    for (const WireUpdate& u : updates)
      if (u.count != 0xFFFF && u.count != int(u.rects.size())) return "count " + std::to_string(u.count) + " for " +
                                                                         std::to_string(u.rects.size()) + " rectangles";
    picture.Apply(updates);
    // Until the completions run the update counts as in flight, and the next request would wait.
    v.peer->RunCompletions();
    for (int y = 0; y < Fb().height; ++y)
      for (int x = 0; x < Fb().width; ++x)
        if (picture.at(x, y) != Pixel(x, y)) return "pixel " + std::to_string(x) + "," + std::to_string(y);
    return "";
  }
  FB_INFO& Fb() { return reflector->GetFbInfo(); }
  // Moves pixels in the framebuffer as a capture would see them moved.
  void MovePixels(int x, int y, int w, int h, int srcX, int srcY) {
    FB_INFO& info = Fb();
    // The pixels are copied out first because source and destination may overlap, and the
    // framebuffer is changed before Move reports it.
    std::vector<std::uint32_t> copy;
    for (int row = 0; row < h; ++row)
      for (int col = 0; col < w; ++col) copy.push_back(Pixel(srcX + col, srcY + row));
    for (int i = 0; i < w * h; ++i) info.Pixels()[(y + i / w) * info.allocWidth + x + i % w] = copy[std::size_t(i)];
    Move(x, y, w, h, srcX, srcY);
  }
};

TEST_F(ViewerModel, TheSameAreaMovedTwiceByOneOffsetShowsTheFramebuffer) {
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({1, 0}));
  ViewerPicture picture(64, 48);
  ASSERT_EQ(Serve(v, picture, false), "");
  MovePixels(0, 4, 30, 20, 0, 0);
  // Both moves shift by 4 rows, but their boxes cannot simply be joined: after the second, row 8
  // holds what began in row 0, while one copy by 4 over the union would fetch the old row 4.
  MovePixels(0, 8, 30, 20, 0, 4);
  EXPECT_EQ(Serve(v, picture, true), "");
}

// Overlapping moves of one offset whose boxes the viewer copies one after
// the other: no box reads what an earlier one wrote.
TEST_F(ViewerModel, BoxesOfOneMoveNeverReadWhatAnEarlierBoxWrote) {
  Resize(128, 48);
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({1, 0}));
  ViewerPicture picture(128, 48);
  ASSERT_EQ(Serve(v, picture, false), "");
  // One band of two boxes moved left and down: the right box goes first,
  // onto the left box's source.
  MovePixels(0, 10, 10, 10, 35, 5);
  // It writes columns 40 to 49 of rows 10 to 19, and the first box reads columns 35 to 44 of rows
  // 5 to 14. Copied first, this box would spoil the shared columns 40 to 44 of rows 10 to 14.
  MovePixels(40, 10, 10, 10, 75, 5);
  EXPECT_EQ(Serve(v, picture, true), "");
}

struct FloodCase {
  const char* name;
  bool moves;
};
void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class ViewerFlood : public ViewerModel, public ::testing::WithParamInterface<FloodCase> {};

// Tens of thousands of separate one-pixel changes or moves in one update:
// the region the viewer keeps stays bounded, the count written is the count
// sent, and the picture is the framebuffer's.
TEST_P(ViewerFlood, KeepsABoundedRegionAndAWellFormedStream) {
  Resize(600, 480);
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({1, 0}));
  ViewerPicture picture(600, 480);
  ASSERT_EQ(Serve(v, picture, false), "");
  int recorded = 0;
  // Steps of two leave a gap round each pixel, so neighbouring boxes cannot join by touching. 300
  // pixels on each of 240 rows allow 72000, enough for the 70000 wanted.
  for (int y = 1; y < 480 && recorded < 70000; y += 2)
    for (int x = 0; x < 600 && recorded < 70000; x += 2, ++recorded) {
      if (GetParam().moves) {
        // The source is the even row above, which the loop never writes, and each move has the
        // same offset of one row.
        MovePixels(x, y, 1, 1, x, y - 1);
      } else {
        auto lock = reflector->Enter();
        // Flipping bits guarantees a value that differs from the one the viewer already shows, so
        // a lost change is seen at the end.
        Fb().Pixels()[y * Fb().allocWidth + x] ^= 0x5A5A5A;
        Change(x, y, 1, 1);
      }
    }
  ASSERT_EQ(recorded, 70000);
  // 70000 boxes have to be folded into at most 1024 over both regions; folding may send more
  // pixels than changed but must not miss one.
  EXPECT_LE(RegionBoxCount(State(v)->pendingRegion) + RegionBoxCount(State(v)->copyRegion), 1024);
  EXPECT_EQ(Serve(v, picture, true), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ViewerFlood,
                         ::testing::Values(FloodCase{"Changes", false}, FloodCase{"Moves", true}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

// A viewer that asks for part of the screen gets the rest of what changed
// when it asks for that part, moves outside included as changes.
TEST_F(ViewerModel, ChangesOutsideARequestWaitForOneThatCoversThem) {
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({1, 0}));
  ViewerPicture picture(64, 48);
  ASSERT_EQ(Serve(v, picture, false), "");
  const auto fill = [&](int x0, int y0, int w, int h, std::uint32_t colour) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) Fb().Pixels()[y * Fb().allocWidth + x] = colour;
    Change(x0, y0, w, h);
  };
  fill(0, 0, 4, 4, 0x112233);
  fill(40, 40, 4, 4, 0x445566);
  MovePixels(50, 10, 8, 8, 30, 20);
  // Covers the first fill alone; the fill at 40,40 and the move to 50,10 lie outside and must stay
  // recorded for the full-size request that Serve sends at the end.
  Send(v, RequestMsg(true, 0, 0, 20, 20));
  auto updates = Updates(v);
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_EQ(updates[0].rects.size(), 1u);
  EXPECT_EQ(std::make_tuple(updates[0].rects[0].x, updates[0].rects[0].y), std::make_tuple(0, 0));
  picture.Apply(updates);
  v.peer->RunCompletions();
  EXPECT_EQ(Serve(v, picture, true), "");
}

// Encoding 7 together with -224 lets an update be sent in parts: the header says 0xFFFF
// rectangles, kUpdateOpen is set while more may follow, and a last rectangle of encoding -224
// closes it. SendUpdateIfRequested with true sends a part and leaves the update open.
class TightAssembly : public UpdateAssembly {};

// A viewer that leaves Tight mode while a part-sent update is open gets the
// marker that closes it, and exact counts from then on.
TEST_F(TightAssembly, LeavingTightModeClosesTheOpenUpdate) {
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({7, -224}));
  Send(v, RequestMsg(true, 0, 0, 64, 48));
  Change(0, 0, 8, 8);
  clientIO->SendUpdateIfRequested(*State(v), true);
  ASSERT_TRUE(State(v)->Has(CL_SLOT::kUpdateOpen));
  // The new list drops 7 and -224, so the marker must go out under the old rules before the
  // viewer's mode changes. The completion run below belongs to the update closed here.
  Send(v, SetEncodingsMsg({0}));
  EXPECT_FALSE(State(v)->Has(CL_SLOT::kUpdateOpen));
  EXPECT_EQ(v.peer->RunCompletions(), 1);
  Change(20, 20, 8, 8);
  fb->UpdateComplete();
  Send(v, RequestMsg(true, 0, 0, 64, 48));
  auto updates = Updates(v);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].count, 0xFFFF);
  EXPECT_EQ(Encodings(updates[0]), (std::vector<int>{7, -224}));
  EXPECT_EQ(updates[1].count, 1);
  EXPECT_EQ(Encodings(updates[1]), (std::vector<int>{0}));
}

TEST_F(TightAssembly, PartsStayOpenUntilTheLastRectCloses) {
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({7, -224}));
  Send(v, RequestMsg(true, 0, 0, 64, 48));
  AIO_SLOT* slot = State(v);
  Change(0, 0, 8, 8);
  clientIO->SendUpdateIfRequested(*slot, true);
  Change(20, 20, 8, 8);
  clientIO->SendUpdateIfRequested(*slot, true);
  EXPECT_TRUE(State(v)->Has(CL_SLOT::kUpdateOpen));
  // The parts already written carry no completion; it waits for the marker, so the three parts
  // count as a single sent update.
  EXPECT_EQ(v.peer->PendingCompletions(), 0u);
  Change(40, 40, 8, 8);
  fb->UpdateComplete();
  Bytes bytes = Take(v);
  std::vector<WireUpdate> updates;
  ASSERT_TRUE(ReadUpdates(bytes, 32, &updates));
  ASSERT_EQ(updates.size(), 1u);  // one header for all three parts
  EXPECT_EQ(updates[0].count, 0xFFFF);
  EXPECT_EQ(Encodings(updates[0]), (std::vector<int>{7, 7, 7, -224}));
  // The marker is a bare 12-byte rectangle header: four zero 16-bit fields, then -224 as
  // 0xFFFFFF20 in big-endian order.
  EXPECT_EQ(Bytes(bytes.end() - 12, bytes.end()), Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x20}));
  EXPECT_FALSE(State(v)->Has(CL_SLOT::kUpdateOpen));
  EXPECT_EQ(v.peer->updateSent, 1);
  EXPECT_EQ(v.peer->RunCompletions(), 1);
  EXPECT_EQ(callbacks->Events().back(), "UpdateSent 1 0");
}

TEST_F(TightAssembly, SizeChangeClosesAnOpenUpdateBeforeItsOwnUpdate) {
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({7, -224, -223}));
  Send(v, RequestMsg(true, 0, 0, 64, 48));
  Change(0, 0, 8, 8);
  clientIO->SendUpdateIfRequested(*State(v), true);
  // The open update has to end with its marker first, so that the size rectangle does not join
  // pixels sent for the old size. The new size then waits for the next request and travels alone.
  Resize(32, 16);
  fb->UpdateComplete();
  auto updates = Updates(v);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(Encodings(updates[0]), (std::vector<int>{7, -224}));
  EXPECT_EQ(v.peer->RunCompletions(), 1);
  Send(v, RequestMsg(true, 0, 0, 64, 48));
  updates = Updates(v);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].count, 1);
  EXPECT_EQ(Encodings(updates[0]), std::vector<int>{-223});
}

TEST_F(TightAssembly, TightWithoutLastRectFallsBackToAnExactCount) {
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({7, 0}));
  Send(v, RequestMsg(false, 0, 0, 64, 48));
  auto updates = Updates(v);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].count, 1);
  EXPECT_EQ(Encodings(updates[0]), std::vector<int>{0});
  // Without -224 the viewer cannot take an open-ended update, so the Tight encoder is not even
  // called.
  EXPECT_EQ(tight->encoded, 0);
}

TEST_F(TightAssembly, FailingEncoderFallsBackToRawWithAnExactStream) {
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({7, -224}));
  // The encoder fails after Tight was agreed, so the stream still ends with the marker, but the
  // screen goes raw and nothing of the failed attempt may be left in it.
  tight->fail = true;
  Send(v, RequestMsg(false, 0, 0, 64, 48));
  auto updates = Updates(v);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(Encodings(updates[0]), (std::vector<int>{0, -224}));
  EXPECT_EQ(updates[0].rects[0].data, RawPixels(0, 0, 64, 48));
  EXPECT_EQ(v.peer->RunCompletions(), 1);
  EXPECT_EQ(v.peer->RunCompletions(), 0);
}

class HextileAssembly : public UpdateAssembly {
 protected:
  // Set in the constructor because gtest runs that before SetUp and the test body.
  HextileAssembly() { withHextile = true; }
};

TEST_F(HextileAssembly, FailingEncoderLeavesNoWrongCountOrHalfRectangle) {
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({5, 0}));
  Change(0, 0, 4, 4);
  Change(30, 30, 4, 4);
  hextile->fail = true;
  Send(v, RequestMsg(true, 0, 0, 64, 48));
  auto updates = Updates(v);
  ASSERT_EQ(updates.size(), 1u);
  // Both rectangles fall back to raw and the count matches them; a header left behind by the
  // failed encoder would make the stream unreadable.
  EXPECT_EQ(updates[0].count, 2);
  EXPECT_EQ(Encodings(updates[0]), (std::vector<int>{0, 0}));
  EXPECT_EQ(v.peer->RunCompletions(), 1);
  // One failure does not switch the encoder off for good: the next update goes through it again.
  hextile->fail = false;
  Send(v, RequestMsg(true, 0, 0, 64, 48));
  Change(8, 8, 4, 4);
  fb->UpdateComplete();
  updates = Updates(v);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(Encodings(updates[0]), std::vector<int>{7});  // the stand-in's rectangle
}

TEST_F(UpdateAssembly, DesktopSizeGoesAloneToViewersThatTakeIt) {
  Resize(1280, 1024);
  Viewer with = Connect(), without = Connect();
  Send(with, SetEncodingsMsg({0, -223}));
  Send(with, RequestMsg(true, 0, 0, 1280, 1024));
  Send(without, RequestMsg(true, 0, 0, 1280, 1024));
  Resize(1024, 768);
  fb->UpdateComplete();

  auto updates = Updates(with);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].count, 1);
  ASSERT_EQ(updates[0].rects.size(), 1u);
  const WireRect& r = updates[0].rects[0];
  EXPECT_EQ(std::make_tuple(r.x, r.y, r.w, r.h, r.enc), std::make_tuple(0, 0, 1024, 768, -223));
  EXPECT_EQ(with.peer->sizes, (std::vector<std::pair<int, int>>{{1024, 768}}));
  EXPECT_EQ(with.peer->RunCompletions(), 1);
  Send(with, RequestMsg(true, 0, 0, 1024, 768));
  updates = Updates(with);
  ASSERT_EQ(updates.size(), 1u);
  // After a size change even an incremental request brings the whole screen. Adding up the areas
  // shows it: a missing or a doubled part would change the sum.
  int pixels = 0;
  for (const auto& rect : updates[0].rects) pixels += rect.w * rect.h;
  EXPECT_EQ(pixels, 1024 * 768);

  updates = Updates(without);
  ASSERT_EQ(updates.size(), 1u);
  pixels = 0;
  for (const auto& rect : updates[0].rects) {
    EXPECT_EQ(rect.enc, 0);
    EXPECT_LE(rect.x + rect.w, 1024);
    EXPECT_LE(rect.y + rect.h, 768);
    pixels += rect.w * rect.h;
  }
  EXPECT_EQ(pixels, 1024 * 768);
}

// A viewer that cannot take a size change is never sent a rectangle beyond
// the size it was told, whatever box it asks for.
TEST_F(UpdateAssembly, AGrownScreenStaysInsideTheSizeAViewerWasTold) {
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({0}));
  Send(v, RequestMsg(false, 0, 0, 64, 48));
  Take(v);
  v.peer->RunCompletions();
  Resize(100, 80);
  fb->UpdateComplete();
  // The first round is incremental and the second is not, as both kinds have to respect the 64 x
  // 48 the viewer knows even though the box asks for 200 x 200.
  for (int round = 0; round < 2; ++round) {
    Change(0, 0, 100, 80);
    Send(v, RequestMsg(round == 0, 0, 0, 200, 200));
    const auto updates = Updates(v);
    ASSERT_FALSE(updates.empty()) << "round " << round;
    for (const auto& u : updates)
      for (const auto& r : u.rects) {
        EXPECT_LE(r.x + r.w, 64) << "round " << round;
        EXPECT_LE(r.y + r.h, 48) << "round " << round;
      }
    v.peer->RunCompletions();
  }
}

TEST_F(UpdateAssembly, OpaqueDataCarriesItsTypeAndLengthInTheHeader) {
  std::vector<ICallbackHandler::OpaqueSender> senders;
  // Keeps the sender that comes with each update request, so the test can offer data later,
  // outside the callback.
  struct Capture : FakeCallbacks {
    std::vector<ICallbackHandler::OpaqueSender>* senders;
    void UpdateRequested(int, int, OpaqueSender sender) override { senders->push_back(std::move(sender)); }
  };
  auto capture = std::make_shared<Capture>();
  capture->senders = &senders;
  reflector->SetCallbackHandler(capture);
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({0, -128}));
  Send(v, RequestMsg(true, 0, 0, 64, 48));
  ASSERT_EQ(senders.size(), 1u);
  const Bytes data(300, 0x42);
  senders[0](65538, 300, data.data());
  fb->UpdateComplete();
  Bytes bytes = Take(v);
  std::vector<WireUpdate> updates;
  ASSERT_TRUE(ReadUpdates(bytes, 32, &updates));
  ASSERT_EQ(updates.size(), 1u);
  // After the 4-byte update header comes the rectangle header: the type 65538 = 0x00010002 fills x
  // and y, the length 300 = 0x0000012C fills width and height, and -128 is 0xFFFFFF80.
  EXPECT_EQ(Bytes(bytes.begin() + 4, bytes.begin() + 16),
            Bytes({0, 1, 0, 2, 0, 0, 0x01, 0x2C, 0xFF, 0xFF, 0xFF, 0x80}));
  EXPECT_EQ(updates[0].rects[0].data, data);
  EXPECT_EQ(v.peer->RunCompletions(), 1);

  // Zero bytes still make an update whose completion runs.
  Send(v, RequestMsg(true, 0, 0, 64, 48));
  ASSERT_EQ(senders.size(), 2u);
  senders[1](3, 0, nullptr);
  fb->UpdateComplete();
  updates = Updates(v);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(Encodings(updates[0]), std::vector<int>{-128});
  EXPECT_EQ(v.peer->RunCompletions(), 1);
  EXPECT_FALSE(State(v)->updateState & CL_SLOT::kUpdateInProgress);

  // Over-long data closes the viewer; nothing is stored.
  Send(v, RequestMsg(true, 0, 0, 64, 48));
  senders[2](1, static_cast<int>(ClientIO::kMaxOpaqueBytes + 1), Bytes(ClientIO::kMaxOpaqueBytes + 1).data());
  EXPECT_TRUE(Closing(v));
  EXPECT_TRUE(log.Contains("Opaque data of 65537 bytes refused", norv::log::ERROR));
  // The handler writes into a vector of this test, so it is detached before the vector is
  // destroyed.
  reflector->SetCallbackHandler(nullptr);
}

// A viewer refused for what its owner offered reads nothing more, whether
// the offer came during its request or later.
TEST_F(UpdateAssembly, AViewerRefusedForOverLongOpaqueDataReadsNoMore) {
  for (const bool during : {true, false}) {
    SCOPED_TRACE(during ? "during the request" : "after it");
    std::vector<ICallbackHandler::OpaqueSender> senders;
    struct Capture : FakeCallbacks {
      std::vector<ICallbackHandler::OpaqueSender>* senders;
      bool during;
      void UpdateRequested(int, int, OpaqueSender sender) override {
        // Offered from inside the callback, the data are refused while the viewer's own request is
        // still being handled.
        if (during) sender(1, static_cast<int>(ClientIO::kMaxOpaqueBytes + 1), Bytes(ClientIO::kMaxOpaqueBytes + 1).data());
        senders->push_back(std::move(sender));
      }
    };
    auto capture = std::make_shared<Capture>();
    capture->senders = &senders;
    capture->during = during;
    reflector->SetCallbackHandler(capture);
    Viewer v = Connect();
    Send(v, SetEncodingsMsg({0, -128}));
    input->events.clear();
    Send(v, RequestMsg(true, 0, 0, 64, 48));
    ASSERT_EQ(senders.size(), 1u);
    // A negative length is refused just like one that is too long.
    if (!during) senders[0](1, -1, nullptr);
    ASSERT_TRUE(Closing(v));
    Send(v, PointerMsg(1, 5, 5));
    Send(v, KeyMsg(true, 0x61));
    EXPECT_TRUE(input->events.empty());
    reflector->SetCallbackHandler(nullptr);
  }
}

TEST_F(UpdateAssembly, OpaqueDataWithoutSupportIsDropped) {
  ICallbackHandler::OpaqueSender sender;
  struct Capture : FakeCallbacks {
    ICallbackHandler::OpaqueSender* sender;
    void UpdateRequested(int, int, OpaqueSender s) override { *sender = std::move(s); }
  };
  auto capture = std::make_shared<Capture>();
  capture->sender = &sender;
  reflector->SetCallbackHandler(capture);
  Viewer v = Connect();
  Send(v, RequestMsg(true, 0, 0, 64, 48));
  // The viewer did not list -128 and still gets a usable sender; the data it is given are dropped
  // without sending an update.
  ASSERT_TRUE(sender);
  sender(1, 3, "abc");
  fb->UpdateComplete();
  EXPECT_TRUE(Take(v).empty());
  v.slot->Close();
  sender(1, 3, "abc");  // after the viewer left: nothing happens
  reflector->SetCallbackHandler(nullptr);
}

}  // namespace
