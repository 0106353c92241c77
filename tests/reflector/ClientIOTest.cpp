// The viewer protocol, driven with scripted viewer bytes: handshake,
// messages, pixel formats and encodings, input, and refused input.

#include "reflector/ClientIO.h"

#include <gtest/gtest.h>

#include "reflector/ScreenSharingStats.h"
#include "tests/reflector/ViewerFixture.h"

using namespace reflector_test;

namespace {

class ClientIOTest : public ViewerFixture {};

// The server speaks first, with 12 version bytes, then answers the viewer's version with a 4-byte
// security type. ServerInit therefore starts at offset 16 of everything sent. Although the viewer
// names 3.8, the reply keeps the 3.3 form, where the server picks the security type itself. The
// picture size leads ServerInit in network order: 1280 is 05 00 and 1024 is 04 00.
TEST_F(ClientIOTest, HandshakeSendsVersionSecurityAndServerInit) {
  Resize(1280, 1024);
  auto peer = std::make_shared<InputPeer>(true);
  auto slot = reflector->NewClientSlot(peer);
  EXPECT_EQ(peer->AllBytes(), Bytes({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '3', '\n'}));
  const Bytes version{'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'};
  slot->OnData(version.data(), version.size());
  Bytes all = peer->AllBytes();
  EXPECT_EQ(Bytes(all.begin() + 12, all.end()), Bytes({0, 0, 0, 1}));
  EXPECT_TRUE(log.Contains("Client supports RFB 003.008"));
  const std::uint8_t clientInit = 1;
  slot->OnData(&clientInit, 1);
  all = peer->AllBytes();
  const Bytes serverInit{0x05, 0x00, 0x04, 0x00, 0x20, 0x18, 0x00, 0x01, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                         0xFF, 0x10, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x3F};
  EXPECT_EQ(Bytes(all.begin() + 16, all.end()), serverInit);
  EXPECT_FALSE(log.Contains("Non-shared session"));
  Viewer v{peer, slot};
  ASSERT_NE(State(v), nullptr);
  EXPECT_TRUE(State(v)->Has(CL_SLOT::kConnected));
}

// In RFB a ClientInit byte of 0 asks for the desktop alone. Here that only logs a warning: the
// first viewer must stay open when the second one asks for the same.
TEST_F(ClientIOTest, AnyVersionIsAcceptedAndNonSharedStaysShared) {
  Viewer first = Connect(true, 0);
  EXPECT_TRUE(log.Contains("Non-shared session requested by 1 (sessId = " + std::to_string(reflector->Id()) + ")",
                           norv::log::WARN));
  Viewer second = Connect(true, 0);
  EXPECT_FALSE(Closing(first));
  EXPECT_FALSE(Closing(second));
  EXPECT_TRUE(State(second)->Has(CL_SLOT::kConnected));
}

// A viewer's version text is logged escaped: it cannot break the line or
// forge another.
TEST_F(ClientIOTest, AVersionWithControlsIsLoggedEscaped) {
  auto peer = std::make_shared<InputPeer>(true);
  auto slot = reflector->NewClientSlot(peer);
  // Exactly 12 bytes, the fixed length of an RFB version message. The backslash is escaped as
  // well, so text typed by a viewer cannot pass for an escape written by the logger.
  const Bytes version{'R', 'F', 'B', '\n', 'E', 'R', 'R', '\\', 0, 0x1B, 0xFF, '\n'};
  slot->OnData(version.data(), version.size());
  EXPECT_TRUE(log.Contains("Client supports RFB\\x0AERR\\x5C\\x00\\x1B\\xFF")) << log.Dump();
  for (const std::string& text : log.Texts()) EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

// The preferred encoding is the first in the viewer's order that is supported: 16 is passed over
// and 7 taken. Levels are offsets: -250 is compression -256 + 6 = 6, and -30 is JPEG quality -32 +
// 2 = 2. The later -255 would mean compression 1, but does not replace the 6.
TEST_F(ClientIOTest, SetEncodingsChoosesPreferredLevelsAndPseudoEncodings) {
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({16, 7, 5, 0, -250, -255, -30, -224}));
  CL_SLOT* s = State(v);
  EXPECT_EQ(s->preferredEncoding, 7);
  for (int e = 0; e < CL_SLOT::kEncodings; ++e) EXPECT_EQ(s->encodings[e], e == 0 || e == 5 || e == 7) << e;
  EXPECT_EQ(s->compressLevel, 6);
  EXPECT_EQ(s->jpegQuality, 2);
  EXPECT_TRUE(s->Has(CL_SLOT::kLastRectOk));
  EXPECT_TRUE(s->InTightMode());
  EXPECT_TRUE(log.Contains("Using Tight encoding for client 1"));

  // Each SetEncodings replaces the previous one rather than adding to it. An empty list therefore
  // returns to raw, compression 6, no JPEG quality (-1) and no LastRect.
  Send(v, SetEncodingsMsg({}));
  EXPECT_EQ(s->preferredEncoding, 0);
  EXPECT_EQ(s->compressLevel, 6);
  EXPECT_EQ(s->jpegQuality, -1);
  EXPECT_FALSE(s->Has(CL_SLOT::kLastRectOk));
  EXPECT_TRUE(log.Contains("Using raw encoding for client 1", norv::log::WARN));
}

// Once the viewer drops encoding 1 the waiting copy can no longer be sent as a copy, so its area
// has to become an ordinary change or the viewer would keep stale pixels there. The box holds
// edges, not sizes: 20 x 10 at (0, 10) ends at (20, 20).
TEST_F(ClientIOTest, DroppingCopyRectMergesTheCopyRegionIntoChanges) {
  Viewer v = Connect();
  Send(v, SetEncodingsMsg({5, 1}));
  Move(0, 10, 20, 10, 0, 0);
  CL_SLOT* s = State(v);
  ASSERT_FALSE(RegionIsEmpty(s->copyRegion));
  Send(v, SetEncodingsMsg({5}));
  EXPECT_TRUE(RegionIsEmpty(s->copyRegion));
  ASSERT_EQ(RegionBoxCount(s->pendingRegion), 1);
  EXPECT_EQ(RegionBoxes(s->pendingRegion)[0], (RegionBox{0, 10, 20, 20}));
}

// Format ids are given out in order of first use, and equal formats share one. The framebuffer's
// own format needs no table or cursor translation, yet it still gets an id, 2, while b keeps 0.
TEST_F(ClientIOTest, EqualFormatsShareAnIdAndTheOwnFormatDropsTheTable) {
  Viewer a = Connect(), b = Connect(), c = Connect();
  Send(a, SetPixelFormatMsg(Rgb565()));
  Send(b, SetPixelFormatMsg(Rgb565()));
  Send(c, SetPixelFormatMsg(Bgr233()));
  EXPECT_EQ(State(a)->formatId, 0);
  EXPECT_EQ(State(b)->formatId, 0);
  EXPECT_EQ(State(c)->formatId, 1);
  EXPECT_TRUE(State(c)->Has(CL_SLOT::kBgr233));
  EXPECT_NE(State(a)->transTable, nullptr);
  EXPECT_TRUE(static_cast<bool>(State(a)->translateCursor));

  Send(a, SetPixelFormatMsg(FrameBufferPixelFormat()));
  EXPECT_EQ(State(a)->transTable, nullptr);
  EXPECT_FALSE(static_cast<bool>(State(a)->translateCursor));
  EXPECT_EQ(State(a)->translateRect.pixelBytes(), 4);
  EXPECT_EQ(State(a)->formatId, 2);
}

struct BadFormat {
  const char* name;
  PIXEL_FORMAT format;
};
void PrintTo(const BadFormat& c, std::ostream* out) { *out << c.name; }

class RefusedPixelFormat : public ViewerFixture, public ::testing::WithParamInterface<BadFormat> {};

// The slot is marked as closing at the bad message and its later bytes are ignored, so the request
// that follows yields nothing. The other viewer must still be able to change its format and get a
// 16-bit update.
TEST_P(RefusedPixelFormat, ClosesOnlyThatViewer) {
  Viewer bad = Connect(), good = Connect();
  Send(bad, SetPixelFormatMsg(GetParam().format));
  EXPECT_TRUE(Closing(bad));
  EXPECT_TRUE(log.Contains("Unsupported pixel format", norv::log::ERROR));
  EXPECT_EQ(owner->Removed(), 1u);
  // Nothing more is read from it.
  Send(bad, RequestMsg(false, 0, 0, 64, 48));
  EXPECT_TRUE(Take(bad).empty());
  Send(good, SetPixelFormatMsg(Rgb565()));
  Send(good, RequestMsg(false, 0, 0, 64, 48));
  EXPECT_FALSE(Closing(good));
  EXPECT_EQ(Updates(good, 16).size(), 1u);
}

// DepthAboveBpp claims 24 significant bits in a 16-bit pixel. ShiftBeyondBpp moves red wholly out
// of its 16 bits, and Shift32 equals the full width of a 32-bit word, a shift that C++ leaves
// undefined for such a type.
INSTANTIATE_TEST_SUITE_P(
    Formats, RefusedPixelFormat,
    ::testing::Values(BadFormat{"Bpp24", Format(24, 24, false, 255, 255, 255, 16, 8, 0)},
                      BadFormat{"Bpp0", Format(0, 0, false, 255, 255, 255, 16, 8, 0)},
                      BadFormat{"DepthAboveBpp", Format(16, 24, false, 31, 63, 31, 11, 5, 0)},
                      BadFormat{"ShiftBeyondBpp", Format(16, 16, false, 31, 63, 31, 16, 5, 0)},
                      BadFormat{"Shift32", Format(32, 24, false, 255, 255, 255, 32, 8, 0)}),
    [](const ::testing::TestParamInfo<BadFormat>& info) { return std::string(info.param.name); });

// The counts are keyed by format id, compression level and JPEG quality: -247 gives 9 and -27
// gives 5. A viewer must leave its old key before joining the new one, so repeating the message
// keeps the count at 1. A new pixel format moves the viewer as well, from format id 0 to 1.
TEST_F(ClientIOTest, SetEncodingsTwiceMovesTheCacheCount) {
  Viewer v = Connect();
  Send(v, SetPixelFormatMsg(Rgb565()));
  Send(v, SetEncodingsMsg({7, -224, -247, -27}));
  EXPECT_EQ(tight->counts[std::make_tuple(0, 9, 5)], 1);
  Send(v, SetEncodingsMsg({7, -224, -247, -27}));
  EXPECT_EQ(tight->counts[std::make_tuple(0, 9, 5)], 1);
  Send(v, SetEncodingsMsg({7, -224, -254, -27}));
  EXPECT_EQ(tight->counts[std::make_tuple(0, 9, 5)], 0);
  EXPECT_EQ(tight->counts[std::make_tuple(0, 2, 5)], 1);
  Send(v, SetPixelFormatMsg(Bgr233()));
  EXPECT_EQ(tight->counts[std::make_tuple(0, 2, 5)], 0);
  EXPECT_EQ(tight->counts[std::make_tuple(1, 2, 5)], 1);
}

// The second Close() on the same slot must not lower the count again, or the entry that b still
// uses would drop to 0.
TEST_F(ClientIOTest, AClosedViewerLeavesTheCacheCountOnce) {
  Viewer a = Connect(), b = Connect();
  for (Viewer* v : {&a, &b}) {
    Send(*v, SetPixelFormatMsg(Rgb565()));
    Send(*v, SetEncodingsMsg({7, -224, -247, -27}));
  }
  EXPECT_EQ(tight->counts[std::make_tuple(0, 9, 5)], 2);
  a.slot->Close();
  a.slot->Close();
  EXPECT_EQ(tight->counts[std::make_tuple(0, 9, 5)], 1);
}

// Positions are limited to the last pixel, width - 1 and height - 1, so 5000, 5000 becomes 1279,
// 1023. The host is sent the clamped position too, in network order: 04 FF and 03 FF.
TEST_F(ClientIOTest, PointerIsClampedAndPassedToHandlerAndHost) {
  Resize(1280, 1024);
  Viewer v = Connect();
  Send(v, PointerMsg(3, 5000, 5000));
  Send(v, PointerMsg(0, 10, 20));
  Send(v, KeyMsg(true, 0xFF0D));
  EXPECT_EQ(input->events, (std::vector<std::string>{"ptr 3 1279 1023", "ptr 0 10 20", "key 1 0 65293"}));
  ASSERT_EQ(host->hostInput.size(), 3u);
  EXPECT_EQ(host->hostInput[0], Bytes({5, 3, 0x04, 0xFF, 0x03, 0xFF}));
  EXPECT_EQ(host->hostInput[2], Bytes({4, 1, 0, 0, 0, 0, 0xFF, 0x0D}));
}

// Dropped input still has to be read to its full length, or the update request after it would be
// parsed from the wrong byte.
TEST_F(ClientIOTest, InputOfAPeerThatRefusesInputIsDropped) {
  Viewer v = Connect(false);
  Send(v, PointerMsg(1, 10, 10));
  Send(v, KeyMsg(true, 0x61));
  Send(v, RequestMsg(false, 0, 0, 8, 8));
  EXPECT_TRUE(input->events.empty());
  EXPECT_TRUE(host->hostInput.empty());
  EXPECT_EQ(Updates(v).size(), 1u);  // the message loop goes on
}

// Both messages arrive in one piece. The pointer event is recognised only if exactly the announced
// 100 bytes of text are skipped.
TEST_F(ClientIOTest, CutTextIsConsumedAndTheNextMessageRead) {
  Viewer v = Connect();
  Bytes bytes = CutTextMsg(100, 100);
  const Bytes pointer = PointerMsg(0, 1, 2);
  bytes.insert(bytes.end(), pointer.begin(), pointer.end());
  Send(v, bytes);
  EXPECT_EQ(input->events, (std::vector<std::string>{"ptr 0 1 2"}));
}

// The announced length does not fit in an int, so the text is skipped in reads of at most
// kSkipChunk bytes. cutTextLength goes down only as whole reads complete: after 3 chunks and 7
// bytes it has dropped by 3 chunks, and the 7 wait in an unfinished read.
TEST_F(ClientIOTest, HugeCutTextIsSkippedInBoundedReads) {
  Viewer v = Connect();
  Send(v, CutTextMsg(0xFFFFFFFFu, 0));
  CL_SLOT* s = State(v);
  ASSERT_NE(s, nullptr);
  EXPECT_LE(s->bytesToRead, static_cast<int>(ClientIO::kSkipChunk));
  const Bytes chunk(3 * ClientIO::kSkipChunk + 7, 'y');
  Send(v, chunk);
  EXPECT_EQ(s->cutTextLength, 0xFFFFFFFFu - chunk.size() + (chunk.size() % ClientIO::kSkipChunk));
  EXPECT_FALSE(Closing(v));
  EXPECT_TRUE(input->events.empty());
}

TEST_F(ClientIOTest, FixColourMapEntriesAreSkipped) {
  Viewer v = Connect();
  // The last two bytes announce 2 entries of 6 bytes each, so 12 bytes follow and must be skipped
  // before the pointer message.
  Bytes bytes{1, 0, 0, 0, 0, 2};
  bytes.resize(bytes.size() + 12, 7);
  const Bytes pointer = PointerMsg(0, 3, 4);
  bytes.insert(bytes.end(), pointer.begin(), pointer.end());
  Send(v, bytes);
  EXPECT_EQ(input->events, (std::vector<std::string>{"ptr 0 3 4"}));
  EXPECT_TRUE(log.Contains("Ignoring FixColourMapEntries message from 1", norv::log::WARN));
}

// The bad message only marks the slot as closing; the explicit Close() then takes it out, and its
// id is reported once. The other viewer's input must still get through.
TEST_F(ClientIOTest, UnknownMessageTypeClosesTheSlot) {
  Viewer v = Connect(), other = Connect();
  Send(v, Bytes{7, 5, 0, 0, 0, 0});
  EXPECT_TRUE(Closing(v));
  EXPECT_TRUE(log.Contains("Unknown client message type 7 from 1 (sessId = " + std::to_string(reflector->Id()) + ")",
                           norv::log::ERROR));
  v.slot->Close();
  EXPECT_EQ(callbacks->Removed(), std::vector<int>{1});
  EXPECT_TRUE(log.Contains("Closing client connection 1"));
  Send(other, PointerMsg(0, 1, 1));
  EXPECT_EQ(input->events.size(), 1u);
}

}  // namespace
