// The reflector's handshake toward a host, scripted byte by byte: version
// checks, the security types, ServerInit and the desktop name, and the
// exact pixel format, encodings and first update request it sends.

#include <gtest/gtest.h>

#include "tests/reflector/HostFixture.h"

using namespace reflector_test;

namespace {

// Plays the host's half of the handshake through Send and checks the reflector's answers, the
// captured log and whether the slot is closing. A stage is reached only by sending the ones before
// it: the greeting, the four-byte security type, then ServerInit. Three tables pair a bad or
// unusual input at one stage with the log fragment it must produce, and two single tests compare
// the complete answer of a successful handshake byte for byte. Take returns only what was sent
// since the previous Take, so earlier answers are drained before a later one is checked.
struct GreetingCase {
  const char* name;
  const char* greeting;
  bool accepted;
  const char* line;  // expected log fragment
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failures
// instead of the raw bytes of the struct.
void PrintTo(const GreetingCase& c, std::ostream* out) { *out << c.name; }

class HostGreeting : public HostFixture, public ::testing::WithParamInterface<GreetingCase> {};

TEST_P(HostGreeting, IsAcceptedOrRefused) {
  const GreetingCase& c = GetParam();
  Host host = Connect();
  Send(host, std::string(c.greeting));
  EXPECT_TRUE(log.Contains(c.line)) << log.Dump();
  if (c.accepted) {
    EXPECT_FALSE(Closing(host));
    EXPECT_EQ(Take(host), HostBytes(std::begin("RFB 003.003\n"), std::end("RFB 003.003\n") - 1));
  } else {
    EXPECT_TRUE(Closing(host));
    EXPECT_TRUE(Take(host).empty());
  }
}

// Every greeting here is exactly 12 bytes long, so a refusal comes from the content and not from a
// wait for more input. A minor version of 8 is tolerated, yet the answer is still 003.003.
INSTANTIATE_TEST_SUITE_P(
    Table, HostGreeting,
    ::testing::Values(
        GreetingCase{"V33", "RFB 003.003\n", true, "Remote RFB Protocol version is 3.3 for 0 (sessId = "},
        GreetingCase{"V38WithWarning", "RFB 003.008\n", true,
                     "Protocol sub-version does not match (ignoring) for 0 (sessId = "},
        GreetingCase{"V41Refused", "RFB 004.001\n", false, "Wrong protocol version, expected 3.x for 0 (sessId = "},
        GreetingCase{"ShortDigitGroups", "RFB 03.0003\n", false, "Wrong greeting data received from host 0"},
        GreetingCase{"NoNewline", "RFB 003.003 ", false, "Wrong greeting data received from host 0"},
        GreetingCase{"NotRfb", "HTTP/1.1 200", false, "Wrong greeting data received from host 0"}),
    [](const ::testing::TestParamInfo<GreetingCase>& info) { return std::string(info.param.name); });

struct SecurityCase {
  const char* name;
  HostBytes bytes;
  const char* line;
  int level;
};
void PrintTo(const SecurityCase& c, std::ostream* out) { *out << c.name; }

class HostSecurity : public HostFixture, public ::testing::WithParamInterface<SecurityCase> {};

TEST_P(HostSecurity, ClosesTheSlot) {
  const SecurityCase& c = GetParam();
  Host host = Connect();
  Send(host, std::string("RFB 003.003\n"));
  // Drops the version reply, so that the final emptiness check covers only what follows the
  // security type.
  Take(host);
  Send(host, c.bytes);
  EXPECT_EQ(log.LevelOf(c.line), c.level) << log.Dump();
  EXPECT_TRUE(Closing(host));
  // Nothing after the version: no ClientInit.
  EXPECT_TRUE(Take(host).empty());
}

// Builds a refusal as a 3.3 host sends it: security type 0, a 32-bit length, then the text. "busy"
// becomes eight bytes 0,0,0,0,0,0,0,4 followed by its four letters.
HostBytes Failure(const std::string& reason) {
  HostBytes b{0, 0, 0, 0};
  Append32(b, static_cast<std::uint32_t>(reason.size()));
  b.insert(b.end(), reason.begin(), reason.end());
  return b;
}

// In the escaped reason the backslash itself becomes \x5C, so a host that literally sends the
// characters \x0A can't be mistaken for one that sent a line break. The case over the cap supplies
// only the length, and no text follows it.
INSTANTIATE_TEST_SUITE_P(
    Table, HostSecurity,
    ::testing::Values(
        SecurityCase{"VncAuth", {0, 0, 0, 2}, "VNC authentication requested by host 0 (sessId = ", norv::log::ERROR},
        SecurityCase{"Unknown", {0, 0, 0, 19}, "Unknown authentication scheme requested by host 0", norv::log::ERROR},
        SecurityCase{"FailedBusy", Failure("busy"), "VNC connection failed: busy for 0 (sessId = ", norv::log::ERROR},
        // A reason that would forge a line of its own is escaped.
        SecurityCase{"ReasonWithALineBreak", Failure("no\nINFO forged \\ \x01\xff"),
                     "VNC connection failed: no\\x0AINFO forged \\x5C \\x01\\xFF for 0 (sessId = ", norv::log::ERROR},
        // A reason over the cap is refused before it is read or allocated.
        SecurityCase{"ReasonOverCap", {0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF},
                     "VNC connection failed with a reason of 2147483647 bytes", norv::log::ERROR}),
    [](const ::testing::TestParamInfo<SecurityCase>& info) { return std::string(info.param.name); });

TEST_F(HostFixture, HandshakeSendsFormatEncodingsAndAFullRequest) {
  Host host = Connect();
  Send(host, std::string("RFB 003.003\n"));
  EXPECT_EQ(Take(host).size(), 12u);
  Send(host, HostBytes{0, 0, 0, 1});
  EXPECT_TRUE(log.Contains("No authentication required at host side 0"));
  // ClientInit is a single byte, and 1 asks the host to share the desktop with its other clients.
  EXPECT_EQ(Take(host), HostBytes{1});
  EXPECT_TRUE(log.Contains("Requesting shared session for 0"));
  Send(host, ServerInit(1024, 768, "a desk"));
  EXPECT_TRUE(log.Contains("Remote desktop geometry is 1024x768 for 0"));
  EXPECT_TRUE(log.Contains("Remote desktop name: a desk for 0"));
  EXPECT_EQ(Fb().name, "a desk");
  EXPECT_EQ(Fb().nameLength(), 6);

  const HostBytes sent = Take(host);
  // SetPixelFormat takes 20 bytes: type and padding, 32 bits per pixel at depth 24, little-endian,
  // true colour, a maximum of 255 per channel, shifts 16, 8 and 0, then padding. AppendPixel in
  // the fixture writes pixels in this same layout.
  HostBytes expected{0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
  AppendBytes(expected, HostBytes{2, 0, 0, 11});
  // The order is part of the expectation. Compression level 6 travels as -256 + 6 = -250 and JPEG
  // quality 5 as -32 + 5 = -27.
  for (std::int32_t e : {7, 5, 1, 0, -224, -223, -250, -27, -239, -232, -128})
    Append32(expected, static_cast<std::uint32_t>(e));
  // The request is not incremental (second byte 0) and covers the whole desktop: 4 * 256 = 1024 by
  // 3 * 256 = 768.
  AppendBytes(expected, HostBytes{3, 0, 0, 0, 0, 0, 4, 0, 3, 0});
  EXPECT_EQ(sent, expected);
  EXPECT_TRUE(log.Contains("Requesting compression level 6 for 0"));
  EXPECT_TRUE(log.Contains("Requesting JPEG quality 5 for 0"));
  EXPECT_TRUE(log.Contains("Activating new host connection for 0"));
  EXPECT_EQ(Fb().width, 1024);
  EXPECT_EQ(Fb().height, 768);
  EXPECT_EQ(Io().ActiveHost(), Aio(host));
  const auto events = callbacks->Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "HostUpdateRequested 0 0"), events.end());
}

TEST_F(HostFixture, WithoutACompressionLevelSetEncodingsHasNineEntries) {
  // SetUp has already built a reflector with level 6, so it is closed before Build replaces it
  // with one that sees the changed config.
  CloseAll(*reflector);
  config.compressLevel = -1;
  Build();
  Host host = Connect();
  Send(host, std::string("RFB 003.003\n"));
  Send(host, HostBytes{0, 0, 0, 1});
  Send(host, ServerInit(8, 8, ""));
  const HostBytes sent = Take(host);
  // Nothing was taken on the way, so this holds the entire conversation: version 12, ClientInit 1,
  // pixel format 20, encodings 4 + 9 * 4 = 40 and update request 10, 83 bytes in all.
  ASSERT_EQ(sent.size(), 12u + 1 + 20 + 40 + 10);
  HostBytes expected{2, 0, 0, 9};
  // Without a compression level the JPEG quality entry -27 is absent too, although jpegQuality is
  // still 5; hence nine entries and not ten.
  for (std::int32_t e : {7, 5, 1, 0, -224, -223, -239, -232, -128}) Append32(expected, static_cast<std::uint32_t>(e));
  EXPECT_EQ(HostBytes(sent.begin() + 33, sent.begin() + 73), expected);
  EXPECT_FALSE(log.Contains("Requesting compression level"));
}

struct ServerInitCase {
  const char* name;
  unsigned w, h;
  std::uint32_t nameLength;
  const char* line;
};
void PrintTo(const ServerInitCase& c, std::ostream* out) { *out << c.name; }

class HostServerInit : public HostFixture, public ::testing::WithParamInterface<ServerInitCase> {};

TEST_P(HostServerInit, RefusesBeforeAllocating) {
  const ServerInitCase& c = GetParam();
  Host host = Connect();
  Send(host, std::string("RFB 003.003\n"));
  Send(host, HostBytes{0, 0, 0, 1});
  HostBytes init;
  Append16(init, c.w);
  Append16(init, c.h);
  // Width and height fill 4 bytes and zeros stand in for the 16-byte pixel format, which puts the
  // name length at offset 20. No name bytes follow, so the refusal has to come from this 24-byte
  // header alone.
  init.resize(20, 0);
  Append32(init, c.nameLength);
  Send(host, init);
  EXPECT_TRUE(Closing(host));
  EXPECT_TRUE(log.Contains(c.line)) << log.Dump();
  EXPECT_EQ(Fb().Pixels(), nullptr);
  EXPECT_EQ(Io().ActiveHost(), nullptr);
}

// The lengths probe both ends: 4097 is the first value above the cap, and 0xFFFFFFF0 would be -16
// if it were read as signed. The sizes break one dimension at a time, including a width of zero.
INSTANTIATE_TEST_SUITE_P(
    Table, HostServerInit,
    ::testing::Values(ServerInitCase{"HugeName", 64, 48, 0xFFFFFFF0u, "Remote desktop name of 4294967280 bytes refused"},
                      ServerInitCase{"NameOverCap", 64, 48, HostIO::kMaxText + 1, "Remote desktop name of 4097 bytes"},
                      ServerInitCase{"DesktopTooWide", 65535, 48, 0, "Host desktop of 65535x48 is beyond 8192x8192"},
                      ServerInitCase{"DesktopTooHigh", 64, 9000, 0, "Host desktop of 64x9000 is beyond 8192x8192"},
                      ServerInitCase{"EmptyDesktop", 0, 48, 0, "Host desktop of 0x48 is beyond"}),
    [](const ::testing::TestParamInfo<ServerInitCase>& info) { return std::string(info.param.name); });

}  // namespace
