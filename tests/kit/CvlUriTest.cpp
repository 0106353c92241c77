/*
 * Parses URIs into scheme, user, host, port and parameters, edits and copies them, and writes them
 * back as text. The strings and parameters of a URI come from the allocator passed to the parser,
 * here the fixture's. Each test destroys its URIs, and this also holds after a parse that failed.
 */
#include "platform/kit/CvlUri.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/KitAllocatorFixture.h"

namespace {

class CvlUriTest : public KitAllocatorTest {
 protected:
  // Builds the text in a string on the test allocator and releases it before returning, so the
  // helper leaves no block behind.
  std::string Text(const CvlUri& uri) {
    CvlString s;
    CvlStringConstruct(&s, alloc_);
    EXPECT_TRUE(CvlUriToText(&uri, &s));
    std::string out = CvlStringCStr(&s);
    CvlStringDestruct(&s);
    return out;
  }
};

TEST_F(CvlUriTest, ParsesItsPartsAndWritesTheSameText) {
  struct Row {
    const char* text;
    const char* scheme;
    const char* user;
    const char* host;
    uint32_t port;
    size_t parameters;
  };
  // A missing port reads as 0 and is not written back. The user keeps its password part, the IPv6
  // host loses its brackets until it is written, and norv-token= counts as a parameter whose empty
  // value keeps its equals sign.
  const Row rows[] = {
      {"sip:alice@example.com:5061;transport=tls", "sip", "alice", "example.com", 5061, 1},
      {"scip:u@h:5060;transport=tcp", "scip", "u", "h", 5060, 1},
      {"scip:h", "scip", "", "h", 0, 0},
      {"scip:conf-7@focus.example;transport=TLS;tag=8a3f;lr", "scip", "conf-7", "focus.example", 0, 3},
      {"scip:[2001:db8::1]:5060;transport=udp", "scip", "", "2001:db8::1", 5060, 1},
      {"sip:user:secret@192.0.2.1:65535", "sip", "user:secret", "192.0.2.1", 65535, 0},
      {"scip:h:1;norv-token=", "scip", "", "h", 1, 1},
  };
  for (const Row& row : rows) {
    CvlUri uri;
    ASSERT_TRUE(CvlUriParse(row.text, &uri, alloc_)) << row.text;
    EXPECT_STREQ(CvlStringCStr(&uri.scheme), row.scheme);
    EXPECT_STREQ(CvlStringCStr(&uri.user), row.user);
    EXPECT_STREQ(CvlStringCStr(&uri.host), row.host);
    EXPECT_EQ(uri.port, row.port) << row.text;
    EXPECT_EQ(CvlVector_CvlUriParameterSize(&uri.parameters), row.parameters) << row.text;
    EXPECT_EQ(Text(uri), row.text);
    char printed[128];
    ASSERT_TRUE(CvlUriPrint(&uri, printed, sizeof printed));
    EXPECT_STREQ(printed, row.text);
    // Even the shortest row, scip:h, needs 7 bytes with its terminator.
    char small[5];
    EXPECT_FALSE(CvlUriPrint(&uri, small, sizeof small));
    CvlUriDestruct(&uri);
  }
}

TEST_F(CvlUriTest, RejectsWhatIsNotAUri) {
  // Ports run from 1 to 65535 here, so 0 and 65536 both fail, as does a number followed by other
  // characters. An empty user, host, port or parameter name is refused once its separator is
  // present.
  const char* bad[] = {"no uri here", "", "scip:", ":h", "1scip:h", "scip:u@", "scip:@h", "scip:h:",
                       "scip:h:0", "scip:h:65536", "scip:h:50a", "scip:h;", "scip:h;=v", "scip:h h",
                       "scip:[::1", "scip:[zz]", "scip:h:5060x;transport=tcp", "scip:<h>"};
  for (const char* text : bad) {
    CvlUri uri;
    EXPECT_FALSE(CvlUriParse(text, &uri, alloc_)) << text;
    // After a failed parse the URI is empty but usable: it writes as no text and can be destroyed.
    EXPECT_EQ(Text(uri), "");
    CvlUriDestruct(&uri);
  }
}

TEST_F(CvlUriTest, TransportParameterUserAndTokenCanBeAskedChangedAndAdded) {
  CvlUri uri;
  ASSERT_TRUE(CvlUriParse("scip:u@h:5060;Transport=tcp", &uri, alloc_));
  // Parameter names match without regard to case, so transport finds Transport.
  const CvlUriParameter* transport = CvlUriFindParameter(&uri, "transport");
  ASSERT_NE(transport, nullptr);
  EXPECT_STREQ(CvlStringCStr(&transport->value), "tcp");
  EXPECT_EQ(CvlUriFindParameter(&uri, "tag"), nullptr);
  CvlUriClearUser(&uri);
  ASSERT_TRUE(CvlUriAddParameter(&uri, "norv-token", "abc"));
  // Adding a name that exists replaces its value in place. The entry keeps its position and its
  // first spelling, hence Transport=TLS ahead of norv-token in the text below.
  ASSERT_TRUE(CvlUriAddParameter(&uri, "transport", "TLS"));
  // A null value writes the bare name without an equals sign.
  ASSERT_TRUE(CvlUriAddParameter(&uri, "lr", nullptr));
  EXPECT_EQ(Text(uri), "scip:h:5060;Transport=TLS;norv-token=abc;lr");

  CvlUri copy;
  ASSERT_NE(CvlUriConstructCopy(&copy, &uri), nullptr);
  EXPECT_TRUE(CvlUriEqual(&copy, &uri));
  // Changes the copy alone: lr gains a value there while the source keeps the bare lr, so the two
  // must differ.
  CvlUriAddParameter(&copy, "lr", "1");
  EXPECT_FALSE(CvlUriEqual(&copy, &uri));
  CvlUriDestruct(&copy);
  CvlUriDestruct(&uri);

  // A missing transport parameter is there to see.
  ASSERT_TRUE(CvlUriParse("scip:u@h:5060", &uri, alloc_));
  EXPECT_EQ(CvlUriFindParameter(&uri, "transport"), nullptr);
  CvlUriDestruct(&uri);
}

TEST_F(CvlUriTest, BuildsTheScipAddress) {
  CvlUri uri;
  ASSERT_NE(CvlUriConstructScip(&uri, "7", "c", 5062, "TCP", alloc_), nullptr);
  EXPECT_EQ(Text(uri), "scip:7@c:5062;transport=TCP");
  CvlUriDestruct(&uri);
  // Without a user the at sign is left out too.
  ASSERT_NE(CvlUriConstructScip(&uri, nullptr, "c", 5061, "TLS", alloc_), nullptr);
  EXPECT_EQ(Text(uri), "scip:c:5061;transport=TLS");
  CvlUriDestruct(&uri);
}

TEST_F(CvlUriTest, FailedAllocationsLeaveNothingBehind) {
  ForEveryFailure([&] {
    CvlUri uri;
    const bool ok = CvlUriParse("scip:conf@focus.example:5061;transport=TLS;tag=a1b2c3d4", &uri, alloc_);
    bool copied = false;
    if (ok) {
      CvlUri copy;
      copied = CvlUriConstructCopy(&copy, &uri) != nullptr;
      // A copy that failed to construct is not destroyed, whereas uri is destroyed whether or not
      // its parse succeeded.
      if (copied) CvlUriDestruct(&copy);
    }
    CvlUriDestruct(&uri);
    return ok && copied;
  });
}

}  // namespace
