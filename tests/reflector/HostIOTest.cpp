// The host side's message loop, scripted byte by byte: raw and CopyRect
// rectangles, desktop size and LastRect ending updates, cursor and opaque
// data, the tolerated messages, bad input closing the slot, take-over by a
// newer host, the placeholder picture and viewers' input.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "reflector/ScreenSharingStats.h"
#include "tests/reflector/HostFixture.h"

using namespace reflector_test;

namespace {

using R = FakeViewers::Rect;

// Brings scripted hosts through the handshake, feeds them server messages built by hand, and
// checks the framebuffer, what FakeViewers recorded and the bytes sent back. The ten-byte request
// built here is what the reflector sends after a finished update, so finding it marks the end of
// an update, while an empty Take means that the update is still open or the host was refused.
// Tests that watch viewers call AddViewer before Active, because a viewer joins when the host
// becomes active. The take-over tests run two hosts at once and depend on the order in which their
// slots are closed.
HostBytes IncrementalRequest(unsigned w, unsigned h) {
  HostBytes b{3, 1, 0, 0, 0, 0};
  Append16(b, w);
  Append16(b, h);
  return b;
}

// A pattern that differs at every pixel of a small framebuffer.
std::uint32_t PatternPixel(int x, int y) { return std::uint32_t(x * 3 + 1) << 16 | std::uint32_t(y * 5 + 2) << 8 | ((x ^ y) & 0xFF); }

class HostIOFixture : public HostFixture {
 protected:
  // A viewer that joins when the host becomes active.
  void AddViewer() {
    viewerPeer = std::make_shared<FakePeer>("Viewer");
    viewerSlot = reflector->NewClientSlot(viewerPeer);
  }
  // Writes straight into the pixels under the reflector's lock, over the full allocation and not
  // just the visible size. Since no update is involved, viewers are told nothing about it.
  void PaintPattern() {
    auto lock = reflector->Enter();
    for (int y = 0; y < Fb().allocHeight; ++y)
      for (int x = 0; x < Fb().allocWidth; ++x) Fb().Pixels()[y * Fb().allocWidth + x] = PatternPixel(x, y);
  }
  std::shared_ptr<FakePeer> viewerPeer;
  std::shared_ptr<IReflectorSlot> viewerSlot;
};

TEST_F(HostIOFixture, RawRowsLandAtTheStrideAndTheUpdateEndsWithARequest) {
  AddViewer();
  Host host = Active(64, 48);
  ASSERT_EQ(viewers->accepted.size(), 1u);
  const int viewer = viewers->accepted[0];
  // It joined with the host: its handshake gives it the size.
  EXPECT_TRUE(viewers->rects.empty());

  HostBytes update = UpdateHeader(1);
  AppendBytes(update, RectHeader(10, 20, 3, 2, 0));
  // Pixel i lands at (10 + i % 3, 20 + i / 3) with i + 1 times the base colour. For i = 3 that is
  // (10, 21) with 0x04080C, which is wrong unless the second row starts one full stride further
  // on.
  for (int i = 0; i < 6; ++i) AppendPixel(update, 0x010203u * (i + 1));
  // Sent in two pieces: the reads wait for the rest.
  Send(host, HostBytes(update.begin(), update.begin() + 20));
  // The first 20 bytes are the update header (4), the rectangle header (12) and one pixel (4), so
  // the update stops inside its first row and no request may go out yet.
  EXPECT_TRUE(Take(host).empty());
  Send(host, HostBytes(update.begin() + 20, update.end()));
  EXPECT_EQ(Pixel(10, 20), 0x010203u);
  EXPECT_EQ(Pixel(12, 20), 0x030609u);
  EXPECT_EQ(Pixel(10, 21), 0x04080Cu);
  EXPECT_EQ(Pixel(12, 21), 0x060C12u);
  // The pixels just right and left of the rectangle must keep their zero, or a row was written too
  // long or too far left.
  EXPECT_EQ(Pixel(13, 21), 0u);
  EXPECT_EQ(Pixel(9, 20), 0u);
  EXPECT_EQ(viewers->rects, (std::vector<R>{{viewer, 10, 20, 3, 2, 0}}));
  EXPECT_EQ(viewers->updates, std::vector<int>{viewer});
  EXPECT_EQ(Take(host), IncrementalRequest(64, 48));
  EXPECT_FALSE(Closing(host));
}

struct CopyCase {
  const char* name;
  int x, y, w, h, srcX, srcY;
};
void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }

class HostCopyRect : public HostIOFixture, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(HostCopyRect, CopiesAsFromTheOriginalPicture) {
  const CopyCase& c = GetParam();
  Host host = Active(128, 96);
  PaintPattern();
  HostBytes update = UpdateHeader(1);
  AppendBytes(update, RectHeader(c.x, c.y, c.w, c.h, 1));
  // A CopyRect rectangle carries only its source corner as data; the size comes from the rectangle
  // header.
  Append16(update, c.srcX);
  Append16(update, c.srcY);
  Send(host, update);
  ASSERT_FALSE(Closing(host));
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 128; ++x) {
      const bool inside = x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
      // Expected values come from the pattern and not from the framebuffer, so an overlapping copy
      // that reads pixels it has already overwritten is caught. In DownOverlapping, pixel (0, 20)
      // must show row 10; copying from the top down would have replaced row 10 with row 0 by then.
      const std::uint32_t expected = inside ? PatternPixel(x - c.x + c.srcX, y - c.y + c.srcY) : PatternPixel(x, y);
      ASSERT_EQ(Pixel(x, y), expected) << "at " << x << "," << y;
    }
  EXPECT_EQ(Take(host), IncrementalRequest(128, 96));
}

// Moving down needs the rows copied from the last one up, and moving up needs the opposite. The
// two cases on the same rows shift sideways by 5 and 7 pixels, so the overlap lies within each
// row.
INSTANTIATE_TEST_SUITE_P(Table, HostCopyRect,
                         ::testing::Values(CopyCase{"DownOverlapping", 0, 10, 100, 50, 0, 0},
                                           CopyCase{"UpOverlapping", 0, 10, 100, 50, 0, 20},
                                           CopyCase{"LeftSameRows", 0, 10, 100, 50, 5, 10},
                                           CopyCase{"RightSameRows", 7, 10, 100, 50, 0, 10},
                                           CopyCase{"Apart", 100, 80, 20, 10, 3, 4}),
                         [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

// The rectangles after a desktop size belong to its update, in the new
// size; the message after the update is read as a message.
TEST_F(HostIOFixture, ADesktopSizeIsOneRectangleOfItsUpdate) {
  AddViewer();
  Host host = Active(64, 48);
  const int viewer = viewers->accepted[0];
  viewers->rects.clear();
  HostBytes update = UpdateHeader(2);
  AppendBytes(update, RectHeader(0, 0, 80, 60, -223));
  // Pixel (79, 59) exists only in the 80x60 desktop, so this rectangle is accepted only if the new
  // size is already in force within the same update.
  AppendBytes(update, RectHeader(79, 59, 1, 1, 0));
  AppendPixel(update, 0x123456);
  update.push_back(2);  // a Bell
  Send(host, update);
  EXPECT_FALSE(Closing(host));
  EXPECT_TRUE(log.Contains("New host desktop geometry: 80x60 for 0"));
  EXPECT_TRUE(log.Contains("Received Bell message from host for 0"));
  EXPECT_EQ(Fb().width, 80);
  EXPECT_EQ(Fb().height, 60);
  // The allocation may be wider than the desktop, which is why Pixel indexes by allocWidth and not
  // by width.
  EXPECT_GE(Fb().allocWidth, 80);
  EXPECT_EQ(Pixel(79, 59), 0x123456u);
  EXPECT_EQ(viewers->rects, (std::vector<R>{{viewer, 0, 0, 80, 60, -223}, {viewer, 79, 59, 1, 1, 0}}));
  EXPECT_EQ(Take(host), IncrementalRequest(80, 60));
}

TEST_F(HostIOFixture, AnOpenEndedUpdateEndsAtLastRect) {
  Host host = Active(64, 48);
  // This counter is shared by the whole process and other tests also add to it, so only the
  // difference is checked.
  const auto before = ScreenSharingStats::Instance().Get(ScreenSharingStats::IncommingUpdates).Get();
  // A count of 65535 means that the number of rectangles is not known in advance, and the update
  // runs until the LastRect marker.
  HostBytes update = UpdateHeader(65535);
  AppendBytes(update, RectHeader(1, 1, 1, 1, 0));
  AppendPixel(update, 0xABCDEF);
  AppendBytes(update, RectHeader(0, 0, 0, 0, 0));  // zero-size: ignored
  Send(host, update);
  // Neither the painted rectangle nor the empty one ends the update, so no new request has been
  // sent.
  EXPECT_TRUE(Take(host).empty());
  Send(host, RectHeader(5, 5, 9, 9, -224));
  EXPECT_EQ(Pixel(1, 1), 0xABCDEFu);
  EXPECT_EQ(Take(host), IncrementalRequest(64, 48));
  EXPECT_TRUE(log.Contains("Zero-size rectangle 0x0 at 0,0 (ignoring) for 0"));
  EXPECT_TRUE(log.Contains("LastRect marker received from the host for 0"));
  EXPECT_EQ(ScreenSharingStats::Instance().Get(ScreenSharingStats::IncommingUpdates).Get(), before + 1);
  // The marker's own box paints nothing.
  EXPECT_EQ(Pixel(5, 5), 0u);
}

TEST_F(HostIOFixture, ToleratedMessagesAreSkipped) {
  Host host = Active(64, 48);
  HostBytes messages{1, 0, 0, 0, 0, 3};  // SetColourMapEntries, 3 entries
  // Three colour entries of three 16-bit values each make 18 bytes. If the skip fell short, the
  // next filler byte would be taken for a message type.
  messages.resize(messages.size() + 18, 7);
  messages.push_back(2);  // Bell
  AppendBytes(messages, HostBytes{3, 0, 0, 0});
  Append32(messages, 100000);  // ServerCutText, read in bounded pieces
  Send(host, messages);
  // Ten pieces of 10000 bytes supply exactly the announced 100000. One byte too many or too few
  // would shift the update that follows, so its pixel shows that the reader is still in step.
  for (int i = 0; i < 10; ++i) Send(host, HostBytes(10000, 'x'));
  AppendBytes(messages = UpdateHeader(1), RectHeader(0, 0, 1, 1, 0));
  AppendPixel(messages, 0x112233);
  Send(host, messages);
  EXPECT_FALSE(Closing(host));
  EXPECT_EQ(Pixel(0, 0), 0x112233u);
  EXPECT_TRUE(log.Contains("Ignoring SetColourMapEntries message for 0"));
  EXPECT_TRUE(log.Contains("Receiving ServerCutText message from host, 100000 byte(s) for 0"));
}

TEST_F(HostIOFixture, CursorAndOpaqueDataGoToTheirConsumers) {
  AddViewer();
  Host host = Active(64, 48);
  const int viewer = viewers->accepted[0];
  HostBytes update = UpdateHeader(3);
  // For a cursor shape the rectangle's position is the hotspot and its size is that of the cursor.
  AppendBytes(update, RectHeader(1, 0, 2, 2, -239));  // hotspot (1, 0)
  for (int i = 0; i < 4; ++i) AppendPixel(update, 0x10203 * i);
  // The mask has one bit per pixel in rows padded to whole bytes, so two rows of two pixels take
  // two bytes. Together with four pixels of 4 bytes, this gives the 18 bytes expected in
  // cursorImage.
  AppendBytes(update, HostBytes{0xC0, 0x40});
  // A cursor position travels entirely in the rectangle's x and y; no data follows the header.
  AppendBytes(update, RectHeader(30, 40, 0, 0, -232));
  // Opaque data packs two 32-bit numbers into the header: x and y give 1 * 65536 + 2 = 65538, the
  // number seen in the callback event, and width and height give the length, 0 * 65536 + 5 = 5.
  AppendBytes(update, RectHeader(1, 2, 0, 5, -128));
  AppendBytes(update, HostBytes{'h', 'e', 'l', 'l', 'o'});
  Send(host, update);
  ASSERT_FALSE(Closing(host));
  EXPECT_EQ(Fb().cursorWidth, 2);
  EXPECT_EQ(Fb().cursorHeight, 2);
  EXPECT_EQ(Fb().hotX, 1);
  EXPECT_EQ(Fb().cursorImage.size(), 18u);
  EXPECT_EQ(Fb().cursorX, 30);
  EXPECT_EQ(Fb().cursorY, 40);
  EXPECT_EQ(viewers->shapes, std::vector<int>{viewer});
  EXPECT_EQ(viewers->positions, std::vector<int>{viewer});
  const auto events = callbacks->Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "ExtensionMessage 65538 5"), events.end());
  EXPECT_EQ(Take(host), IncrementalRequest(64, 48));
}

struct BadCase {
  const char* name;
  HostBytes update;
  const char* line;
};
void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

// Wraps one rectangle and its data as a complete update; without data the rectangle ends at its
// header.
HostBytes Update(const HostBytes& rect, const HostBytes& data = {}) {
  HostBytes b = UpdateHeader(1);
  AppendBytes(b, rect);
  AppendBytes(b, data);
  return b;
}

class HostBadInput : public HostIOFixture, public ::testing::WithParamInterface<BadCase> {};

TEST_P(HostBadInput, ClosesTheHostSlot) {
  const BadCase& c = GetParam();
  Host host = Active(64, 48);
  HostBytes bytes = c.update;
  // Whatever follows is not read any more.
  AppendBytes(bytes, Update(RectHeader(0, 0, 1, 1, 0), HostBytes{1, 2, 3, 4}));
  Send(host, bytes);
  EXPECT_TRUE(Closing(host));
  EXPECT_TRUE(log.Contains(c.line)) << log.Dump();
  // The trailing update would have set this pixel to 0x04030201, so zero shows that reading
  // stopped at the bad message even though all the bytes arrived in one call.
  EXPECT_EQ(Pixel(0, 0), 0u);
  EXPECT_TRUE(Take(host).empty());
}

// RectWrapping guards against 16-bit arithmetic, where 65535 + 2 would become 1 and look in
// bounds. Row 48 is the first one below a desktop 48 high. CopyFromOutside has a valid target, but
// its source spans 60 to 70 on a width of 64. The opaque length is 2 * 65536 + 1 = 131073.
INSTANTIATE_TEST_SUITE_P(
    Table, HostBadInput,
    ::testing::Values(
        BadCase{"RectPastTheRightEdge", Update(RectHeader(60, 0, 10, 1, 0)),
                "Rectangle out of framebuffer bounds: 10x1 at 60,0 for 0"},
        BadCase{"RectWrapping", Update(RectHeader(65535, 0, 2, 1, 5)),
                "Rectangle out of framebuffer bounds: 2x1 at 65535,0"},
        BadCase{"RectBelow", Update(RectHeader(0, 48, 1, 1, 7)), "Rectangle out of framebuffer bounds: 1x1 at 0,48"},
        BadCase{"CopyFromOutside", Update(RectHeader(0, 0, 10, 10, 1), HostBytes{0, 60, 0, 0}),
                "CopyRect from outside of the framebuffer: 10x10 from 60,0 for 0"},
        BadCase{"UnknownEncoding", Update(RectHeader(0, 0, 1, 1, 0x11)), "Unknown encoding: 0x00000011 for 0"},
        BadCase{"UnknownMessage", HostBytes{9}, "Unknown server message type: 9 for 0"},
        BadCase{"CursorTooLarge", Update(RectHeader(0, 0, 300, 2, -239)), "Cursor shape of 300x2 refused"},
        BadCase{"OpaqueOverCap", Update(RectHeader(0, 0, 2, 1, -128)), "Opaque data of 131073 bytes refused"},
        BadCase{"DesktopTooLarge", Update(RectHeader(0, 0, 9000, 10, -223)),
                "Host desktop of 9000x10 is beyond 8192x8192"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST_F(HostIOFixture, ANewerHostTakesOver) {
  AddViewer();
  Host first = Active(64, 48);
  const int viewer = viewers->accepted[0];
  // The painted picture makes the later clearing visible; on a framebuffer that was still zero,
  // the check at (5, 5) would prove nothing.
  PaintPattern();
  viewers->rects.clear();
  Host second = Connect();
  Send(second, std::string("RFB 003.003\n"));
  Send(second, HostBytes{0, 0, 0, 1});
  Send(second, ServerInit(32, 16, "second"));
  // The first is told to go; the second waits until it has.
  EXPECT_TRUE(Closing(first));
  // The owner has been asked to drop the first peer, but the slot stays until the test closes it
  // below, as the owner would. Until then the second host is only pending.
  EXPECT_EQ(owner->Removed(), 1u);
  EXPECT_EQ(Io().PendingHost(), Aio(second));
  const HostBytes handshake = Take(second);
  // The waiting host has received the version, ClientInit, pixel format and encodings, but no
  // update request, so it has no reason to send pixels yet.
  ASSERT_EQ(handshake.size(), kHandshakeBytes);
  // Closing the first slot is what promotes the pending host, so the checks on the active host and
  // the cleared picture have to come after it.
  first.slot->Close();
  EXPECT_TRUE(log.Contains("Closing previous connection to host for 0"));
  EXPECT_EQ(Io().ActiveHost(), Aio(second));
  EXPECT_EQ(Pixel(5, 5), 0u);  // cleared
  // The request held back until now is a full one (second byte 0), because nothing of the new
  // host's picture is here yet.
  EXPECT_EQ(Take(second), (HostBytes{3, 0, 0, 0, 0, 0, 0, 32, 0, 16}));
  EXPECT_EQ(Fb().width, 32);
  // Viewers saw the cleared picture, then the new size.
  EXPECT_EQ(viewers->rects, (std::vector<R>{{viewer, 0, 0, 64, 48, 0}, {viewer, 0, 0, 32, 16, -223}}));
  // The new host feeds the picture.
  HostBytes update = Update(RectHeader(0, 0, 1, 1, 0));
  AppendPixel(update, 0x445566);
  Send(second, update);
  EXPECT_EQ(Pixel(0, 0), 0x445566u);
}

TEST_F(HostIOFixture, WhatAWaitingHostSendsIsReadOnceItIsActive) {
  Host first = Active(64, 48);
  Host second = Connect();
  Send(second, std::string("RFB 003.003\n"));
  Send(second, HostBytes{0, 0, 0, 1});
  Send(second, ServerInit(32, 16, "second"));
  ASSERT_EQ(Io().PendingHost(), Aio(second));
  Take(second);
  // While it waits, the host rings and offers its clipboard: server
  // messages, not a second desktop name.
  HostBytes early{2, 3, 0, 0, 0};
  Append32(early, 4);
  for (char c : std::string("clip")) early.push_back(static_cast<std::uint8_t>(c));
  Send(second, early);
  EXPECT_EQ(Fb().name, "second");
  EXPECT_TRUE(Take(second).empty());
  first.slot->Close();
  ASSERT_EQ(Io().ActiveHost(), Aio(second));
  EXPECT_EQ(Take(second), (HostBytes{3, 0, 0, 0, 0, 0, 0, 32, 0, 16}));
  HostBytes update = Update(RectHeader(0, 0, 1, 1, 0));
  AppendPixel(update, 0x445566);
  Send(second, update);
  EXPECT_EQ(Pixel(0, 0), 0x445566u);
  // An incremental request for 32x16 shows that the early messages were consumed whole and the
  // update after them was parsed from its first byte.
  EXPECT_EQ(Take(second), IncrementalRequest(32, 16));
  EXPECT_FALSE(Closing(second));
}

TEST_F(HostIOFixture, AHostThatFailsItsHandshakeLeavesTheActiveOne) {
  Host first = Active(64, 48);
  PaintPattern();
  Host second = Connect();
  Send(second, std::string("RFB 004.000\n"));
  ASSERT_TRUE(Closing(second));
  // Closing a slot that never got through its handshake must neither clear the picture nor touch
  // the active host, which the checks below confirm.
  second.slot->Close();
  EXPECT_EQ(Io().ActiveHost(), Aio(first));
  EXPECT_EQ(Pixel(5, 5), PatternPixel(5, 5));
  HostBytes update = Update(RectHeader(0, 0, 1, 1, 0));
  AppendPixel(update, 0x445566);
  Send(first, update);
  EXPECT_EQ(Pixel(0, 0), 0x445566u);
}

// Within 40x24 red peaks at 40 + 39 * 4 = 196 and green at 30 + 23 * 6 = 168, so no channel spills
// into the next. The gentle slope keeps JPEG losses small.
std::uint32_t Smooth(int x, int y) { return std::uint32_t(40 + x * 4) << 16 | std::uint32_t(30 + y * 6) << 8 | 128u; }

TEST_F(HostIOFixture, TheClosingHostLeavesThePlaceholderPicture) {
  const HostBytes placeholder = MakeJpeg(40, 24, Smooth);
  // The placeholder is part of the config, so the reflector from SetUp is closed and a new one
  // built with it.
  CloseAll(*reflector);
  config.clearImage = placeholder.data();
  config.clearImageLength = static_cast<int>(placeholder.size());
  Build();
  Host host = Active(64, 48);
  PaintPattern();
  host.slot->Close();
  EXPECT_EQ(Io().ActiveHost(), nullptr);
  EXPECT_EQ(Fb().width, 40);
  EXPECT_EQ(Fb().height, 24);
  for (int y = 0; y < 24; y += 5)
    for (int x = 0; x < 40; x += 7)
      for (int shift : {0, 8, 16}) {
        // JPEG is lossy, so each channel is compared on its own with a tolerance of 12; comparing
        // whole pixels would let a small error in red look huge. Sampling every fifth row and
        // seventh column is enough for a smooth picture.
        const int got = (Pixel(x, y) >> shift) & 0xFF;
        const int want = (Smooth(x, y) >> shift) & 0xFF;
        EXPECT_NEAR(got, want, 12) << "at " << x << "," << y;
      }
  EXPECT_TRUE(log.Contains("Closing connection to host for 0"));
}

TEST_F(HostIOFixture, ViewersInputGoesToTheActiveHostOnly) {
  // A pointer event: type 5, button mask 1, then x = 10 and y = 20 as 16-bit values.
  const std::uint8_t pointer[6] = {5, 1, 0, 10, 0, 20};
  {
    auto lock = reflector->Enter();
    Io().ForwardInput(pointer, sizeof pointer);  // no host: nothing
  }
  Host host = Active(64, 48);
  {
    auto lock = reflector->Enter();
    Io().ForwardInput(pointer, sizeof pointer);
  }
  // Active has already taken the handshake bytes, so what remains must be the six bytes of the
  // event, forwarded unchanged.
  EXPECT_EQ(Take(host), HostBytes(pointer, pointer + 6));
}

}  // namespace
