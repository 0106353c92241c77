/*
 * Feeds literal HTTP responses to response_parser and checks the outcome, the number of bytes
 * taken and the fields left in http::response. The helpers reduce a parse to an Outcome, either
 * from the whole text at once or from pieces of a given size. Much of the coverage comes from
 * comparing such runs: a text must give the same result however it is cut. Parser and response are
 * separate objects that both carry state, so tests that use them again restart the parser and also
 * clear or recycle the response.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/HttpResponse.h"
#include "net/HttpResponseParser.h"

using http_client::response_parser;

namespace {

// The byte count matters as much as the verdict: it shows where a following message starts after
// success, and which byte was refused after a failure.
struct Outcome {
  int result;  // 1 true, 0 false, -1 indeterminate
  std::size_t consumed;
};

Outcome ParseAll(const std::string& text, http::response& r, response_parser& p) {
  std::size_t consumed = 0;
  boost::tribool t = p.parse(r, text.data(), text.data() + text.size(), consumed);
  // An indeterminate tribool is false in a condition both as t and as !t, so both tests are needed
  // to tell "more input needed" from a refusal.
  return {t ? 1 : (!t ? 0 : -1), consumed};
}

Outcome ParseAll(const std::string& text, http::response& r) {
  response_parser p;
  return ParseAll(text, r, p);
}

// Feeds text in pieces of the given size; returns the final outcome and the
// total number of bytes consumed.
Outcome ParseInPieces(const std::string& text, std::size_t piece, http::response& r) {
  response_parser p;
  std::size_t total = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t n = std::min(piece, text.size() - pos);
    std::size_t consumed = 0;
    boost::tribool t = p.parse(r, text.data() + pos, text.data() + pos + n, consumed);
    total += consumed;
    // The position moves by what the parser took, not by n, so bytes left over would be offered
    // again. This relies on an undecided parse taking at least one byte; otherwise the loop would
    // not end.
    pos += consumed;
    if (t) return {1, total};
    if (!t) return {0, total};
  }
  // The text ran out before the parser decided, so the response is still incomplete.
  return {-1, total};
}

}  // namespace

TEST(HttpResponseParser, MinimalResponseAtOnceAndByteWise) {
  const std::string text = "HTTP/1.1 200 OK\r\n\r\n";
  // 15 bytes of status line, its line end and the empty line's line end: 15 + 2 + 2 = 19.
  ASSERT_EQ(text.size(), 19u);
  http::response r;
  Outcome o = ParseAll(text, r);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.consumed, 19u);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.http_version_major, 1);
  EXPECT_EQ(r.http_version_minor, 1);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_TRUE(r.headers.empty());
  EXPECT_TRUE(r.body.empty());

  http::response r2;
  response_parser p;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t consumed = 0;
    boost::tribool t = p.parse(r2, &text[i], &text[i] + 1, consumed);
    ASSERT_EQ(consumed, 1u);
    // Without a Content-Length the response is complete at the line feed of the empty line, so
    // only the last of the 19 single-byte calls may return true.
    if (i + 1 < text.size()) {
      ASSERT_TRUE(boost::indeterminate(t)) << "byte " << i;
    } else {
      EXPECT_TRUE(t == true);
    }
  }
}

TEST(HttpResponseParser, ContentLengthBodyLeavesFollowingBytes) {
  http::response r;
  Outcome o = ParseAll("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nabcdefg", r);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(r.body, "abcde");
  // The count is the head plus the five announced bytes; "fg" stays with the caller.
  EXPECT_EQ(o.consumed, std::string("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n").size() + 5);
}

TEST(HttpResponseParser, FinishedParserRefusesBytesUntilReset) {
  // One response ends with its head and the other with its body, so both ways of finishing are
  // covered.
  for (const char* head : {"HTTP/1.0 200 OK\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nab"}) {
    SCOPED_TRACE(head);
    response_parser p;
    http::response r;
    ASSERT_EQ(ParseAll(head, r, p).result, 1);
    const std::string body = r.body;
    // Neither a line end taken for the end of the head again nor body bytes.
    for (const char* more : {"\n", "xyz"}) {
      // A refused call must leave the body alone, and the second attempt shows that the refusal
      // lasts until reset.
      EXPECT_EQ(ParseAll(more, r, p).result, 0) << more;
      EXPECT_EQ(r.body, body);
    }
    p.reset();
    r.clear();
    EXPECT_EQ(ParseAll(head, r, p).result, 1);
  }
}

TEST(HttpResponseParser, HeaderValuesTrimmedAndFoldedLinesJoined) {
  http::response r;
  Outcome o = ParseAll(
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate:  Basic realm=\"x\"  \r\n"
      "proxy-authenticate: NTLM\r\n"
      "X-Long: first\r\n"
      "  second\r\n"
      "\r\n",
      r);
  ASSERT_EQ(o.result, 1);
  EXPECT_EQ(r.status, 407);
  EXPECT_EQ(r.reason, "Proxy Authentication Required");
  // Lookup ignores case, so the two spellings share one entry that holds both offers in the order
  // they arrived.
  ASSERT_EQ(r.headers.count("PROXY-AUTHENTICATE"), 1u);
  const auto& offers = r.headers.at("Proxy-Authenticate");
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[0], "Basic realm=\"x\"");
  EXPECT_EQ(offers[1], "NTLM");
  EXPECT_EQ(r.headers.begin()->first, "Proxy-Authenticate");
  const auto& folded = r.headers.at("x-long");
  ASSERT_EQ(folded.size(), 2u);
  EXPECT_EQ(folded[0], "first");
  // A folded line adds a value rather than changing the one before: "first" stays, and "first" +
  // "second" follows, with the leading blanks dropped and nothing put between the parts.
  EXPECT_EQ(folded[1], "firstsecond");
  EXPECT_TRUE(r.body.empty());
}

struct Malformed {
  // Also used as the test's name suffix, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::string text;
  // The refused byte is included: in "HTTP/1.1 200" plus a carriage return, the 12 good bytes and
  // the return give 13.
  std::size_t consumed;  // where the parser stops
};

// GoogleTest finds this by argument type and prints the name instead of the contents of the row.
void PrintTo(const Malformed& m, std::ostream* os) { *os << m.name; }

class HttpResponseParserMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(HttpResponseParserMalformed, Refused) {
  http::response r;
  Outcome o = ParseAll(GetParam().text, r);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.consumed, GetParam().consumed);
}

// Twelve nines exceed a 32-bit int, but the parser stops well before that: the status row ends at
// 9 + 4 = 13, on the fourth digit. The two version rows also stop on a fourth digit, at 5 + 4 = 9
// and 7 + 4 = 11.
const std::string kBig(12, '9');

// Faults in the syntax stop at the offending byte, such as the tab at 17 + 5 = 22. A bad
// Content-Length is refused only at the end of the head: for "12ab" that is 17 bytes of status
// line, 22 of header and 2 of empty line, 41 in all. The length 16777217 is one more than 16 MiB.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpResponseParserMalformed,
    ::testing::Values(
        Malformed{"NoReason", "HTTP/1.1 200\r\n\r\n", 13},
        Malformed{"NoBlankAfterColon", "HTTP/1.1 200 OK\r\nA:b\r\n\r\n", 20},
        Malformed{"LengthWithLetters", "HTTP/1.1 200 OK\r\nContent-Length: 12ab\r\n\r\n", 41},
        Malformed{"AtSignInName", "HTTP/1.1 200 OK\r\nA@b: c\r\n\r\n", 19},
        Malformed{"HighByteInName", "HTTP/1.1 200 OK\r\nA\xc3: c\r\n\r\n", 19},
        Malformed{"LeadingEmptyLine", "\r\nHTTP/1.1 200 OK\r\n\r\n", 1},
        Malformed{"TabInValue", "HTTP/1.1 200 OK\r\nA: b\tc\r\n\r\n", 22},
        Malformed{"NegativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", 39},
        Malformed{"OverflowingLength", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 48},
        Malformed{"LengthOverBodyCap", "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n", 45},
        Malformed{"StatusOverflow", "HTTP/1.1 " + kBig + " OK\r\n\r\n", 13},
        Malformed{"VersionOverflow", "HTTP/" + kBig + ".1 200 OK\r\n\r\n", 9},
        Malformed{"MinorOverflow", "HTTP/1." + kBig + " 200 OK\r\n\r\n", 11}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

TEST(HttpResponseParser, Status407WithoutLengthHasEmptyBody) {
  http::response r;
  Outcome o =
      ParseAll("HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\nXYZ", r);
  // With no length given, the parser finishes at the empty line instead of reading on until the
  // connection closes, so "XYZ" is not taken.
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(r.status, 407);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(
      o.consumed,
      std::string("HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n").size());
}

TEST(HttpResponseParser, HeaderSectionIsCapped) {
  std::string text = "HTTP/1.1 200 OK\r\n";
  while (text.size() < 70 * 1024) text += "X-Filler: " + std::string(100, 'a') + "\r\n";
  text += "\r\n";
  http::response r;
  Outcome o = ParseAll(text, r);
  EXPECT_EQ(o.result, 0);
  // Each filler line is well formed, so only the total size can cause the refusal. The byte that
  // passes the bound is counted, hence the + 1.
  EXPECT_EQ(o.consumed, response_parser::kMaxHeaderBytes + 1);
}

// The bound falls inside the reason, a header name and a header value: the
// byte beyond it is refused wherever the text is split.
TEST(HttpResponseParser, HeaderBoundInsideATextRefusesTheByteBeyondIt) {
  const std::size_t bound = response_parser::kMaxHeaderBytes;
  // Each run of letters is as long as the bound itself and starts after a short prefix, so the
  // byte at bound + 1 always lies inside the run.
  const std::vector<std::string> texts = {
      "HTTP/1.1 200 " + std::string(bound, 'r') + "\r\n\r\n",
      "HTTP/1.1 200 OK\r\n" + std::string(bound, 'N') + ": v\r\n\r\n",
      "HTTP/1.1 200 OK\r\nN: " + std::string(bound, 'v') + "\r\n\r\n",
  };
  for (const std::string& text : texts) {
    // The whole text, blocks of 1000 bytes and single bytes must stop at the same place, so a long
    // run taken at once may not slip past the bound.
    for (std::size_t piece : {text.size(), std::size_t{1000}, std::size_t{1}}) {
      http::response r;
      Outcome o = ParseInPieces(text, piece, r);
      EXPECT_EQ(o.result, 0) << piece;
      EXPECT_EQ(o.consumed, bound + 1) << piece;
    }
  }
}

TEST(HttpResponseParser, ConfiguredBodyCapAndParserReuse) {
  response_parser p;
  p.set_max_body(10);
  http::response r;
  // An announced length of 11 is refused against a cap of 10 before any body byte arrives; exactly
  // 10 is accepted below.
  EXPECT_EQ(ParseAll("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", r, p).result, 0);
  p.reset();
  r.clear();
  Outcome o = ParseAll("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", r, p);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(r.body, "0123456789");
  // Starting over after a complete response: a second response on the same parser.
  p.state = 0;
  r.clear();
  EXPECT_EQ(ParseAll("HTTP/1.1 204 No Content\r\n\r\n", r, p).result, 1);
  EXPECT_EQ(r.status, 204);
}

TEST(HttpResponseParser, AnyChunkingGivesTheSameResult) {
  const std::string body(3000, 'b');
  // The texts cover a body with bytes after it, a reply without a length, a blank inside a header
  // name, and a body that stops after 5 of its 10 bytes and so stays indeterminate.
  const std::string texts[] = {
      "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 3000\r\n\r\n" + body + "NEXT",
      "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Connection: close\r\n\r\nNEXT",
      "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
  };
  for (const std::string& text : texts) {
    http::response whole;
    Outcome expected = ParseAll(text, whole);
    // The sizes run from single bytes to 4096, which is more than the longest text and so amounts
    // to one call.
    for (std::size_t piece : {1u, 2u, 3u, 7u, 64u, 1000u, 4096u}) {
      http::response r;
      Outcome o = ParseInPieces(text, piece, r);
      EXPECT_EQ(o.result, expected.result) << "piece " << piece;
      EXPECT_EQ(o.consumed, expected.consumed) << "piece " << piece;
      EXPECT_EQ(r.status, whole.status);
      EXPECT_EQ(r.headers, whole.headers);
      EXPECT_EQ(r.body, whole.body);
    }
  }
}

// Whole lines are taken at once from the span and split ones byte by byte:
// a response cut at any one byte gives what it gives whole and what it gives
// fed a byte at a time, faults found at the same byte.
TEST(HttpResponseParser, HeadSplitAtEveryByteParsesTheSame) {
  struct Case {
    const char* name;
    std::string text;
    int result;
  };
  const std::vector<Case> cases = {
      {"tunnel reply",
       "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Type: application/norvshare\r\nKeep-Alive: "
       "300\r\n"
       "Content-Length: 4\r\n\r\nbodyNEXT",
       1},
      {"padded, empty and repeated values, folded line",
       "HTTP/1.0 407 Proxy Authentication Required\r\nA:  a  \r\nB: \r\nb: again\r\nX: first\r\n\t "
       "second\r\n\r\n",
       1},
      {"status without digits, empty reason", "HTTP/1.1  \r\n\r\n", 1},
      {"odd bytes in reason and value", "HTTP/1.1 200 \x01\xff\r\nV: \xfe\r\n\r\n", 1},
      {"line feed inside the reason", "HTTP/1.1 200 O\nK\r\n\r\n", 1},
      {"more needed", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", -1},
      {"no blank after colon", "HTTP/1.1 200 OK\r\nA: b\r\nC:d\r\n\r\n", 0},
      {"tab in value", "HTTP/1.1 200 OK\r\nA: b\tc\r\n\r\n", 0},
      {"bare line feed after a header", "HTTP/1.1 200 OK\r\nA: b\n\r\n", 0},
      {"carriage return in reason", "HTTP/1.1 200 O\rK\r\n\r\n", 0},
      {"no reason", "HTTP/1.1 200\r\n\r\n", 0},
      {"status overflow", "HTTP/1.1 1000 OK\r\n\r\n", 0},
      {"separator in name", "HTTP/1.1 200 OK\r\nA/b: c\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    // The byte-wise parse is the reference, and its verdict is first checked against the row so
    // that a shared mistake in the outcome still shows.
    http::response bytewise;
    const Outcome by_byte = ParseInPieces(c.text, 1, bytewise);
    EXPECT_EQ(by_byte.result, c.result) << c.name;
    // Cut 0 hands the parser an empty span first, which must take nothing and decide nothing.
    for (std::size_t cut = 0; cut < c.text.size(); ++cut) {
      const std::string where = std::string(c.name) + ", cut " + std::to_string(cut);
      response_parser p;
      http::response r;
      Outcome o = ParseAll(c.text.substr(0, cut), r, p);
      // If the first part already decided the outcome, the rest is not fed, because a finished
      // parser would refuse it. Otherwise the first part must have been taken whole, and the count
      // of the second call is added to the cut to give a position in the full text.
      if (o.result == -1) {
        EXPECT_EQ(o.consumed, cut) << where;
        Outcome rest = ParseAll(c.text.substr(cut), r, p);
        o = {rest.result, cut + rest.consumed};
      }
      EXPECT_EQ(o.result, by_byte.result) << where;
      EXPECT_EQ(o.consumed, by_byte.consumed) << where;
      EXPECT_EQ(r.http_version_major, bytewise.http_version_major) << where;
      EXPECT_EQ(r.http_version_minor, bytewise.http_version_minor) << where;
      EXPECT_EQ(r.status, bytewise.status) << where;
      EXPECT_EQ(r.reason, bytewise.reason) << where;
      EXPECT_EQ(r.headers, bytewise.headers) << where;
      EXPECT_EQ(r.body, bytewise.body) << where;
    }
  }
  // The loop only compares parses with each other, so the values themselves are checked here:
  // padding is trimmed, an empty value is kept, and the folded line is joined.
  http::response r;
  ASSERT_EQ(ParseAll(cases[1].text, r).result, 1);
  EXPECT_EQ(r.headers.at("A"), std::vector<std::string>{"a"});
  EXPECT_EQ(r.headers.at("B"), (std::vector<std::string>{"", "again"}));
  EXPECT_EQ(r.headers.at("X"), (std::vector<std::string>{"first", "firstsecond"}));
  r.clear();
  ASSERT_EQ(ParseAll(cases[0].text, r).result, 1);
  EXPECT_EQ(r.body, "body");
  EXPECT_EQ(r.reason, "OK");
}

namespace {

// The second of two responses parsed into one recycled object, whose
// entries the first left (same names in the same order are filled again in
// place), ends as a fresh parse of it: the same outcome, bytes and headers.
TEST(HttpResponseParser, SecondResponseIntoARecycledObjectMatchesAFreshParse) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;
  };
  const std::string line = "HTTP/1.1 200 OK\r\n";
  const std::string four =
      line + "Connection: Keep-Alive\r\nContent-Type: a/b\r\nKeep-Alive: 300\r\nContent-Length: 2\r\n\r\nab";
  // Each second response differs from the first in a way that could let old data through. With
  // "same names" the length goes from 2 to 3, so a stale value would cut "abc" short; with "length
  // left from before" no length is sent, and the old 2 must not make the parser wait for a body.
  const std::vector<Case> cases = {
      {"same names", four,
       line + "Connection: Keep-Alive\r\nContent-Type: a/b\r\nKeep-Alive: 300\r\nContent-Length: 3\r\n\r\nabc"},
      {"fewer", four, line + "Connection: close\r\nContent-Length: 1\r\n\r\na"},
      {"other order", four, line + "Content-Length: 1\r\nConnection: close\r\n\r\na"},
      {"other spelling", four, line + "connection: close\r\nCONTENT-LENGTH: 1\r\n\r\na"},
      {"repeated name", four, line + "Connection: a\r\nConnection: b\r\nContent-Length: 0\r\n\r\n"},
      {"none", four, line + "\r\n"},
      {"continuation first", four, line + " folded\r\nContent-Length: 0\r\n\r\n"},
      {"continuation after a reused one", four, line + "Connection: a\r\n b\r\nContent-Length: 0\r\n\r\n"},
      {"length left from before", four, line + "Connection: Keep-Alive\r\n\r\n"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {c.second.size(), std::size_t{1}}) {
      response_parser p;
      http::response r;
      ASSERT_EQ(ParseAll(c.first, r, p).result, 1) << c.name;
      p.reset();
      // recycle takes the place of r.clear() here: the response still holds the first reply's
      // entries when it is handed over.
      p.recycle(r);
      std::size_t total = 0;
      int result = -1;
      for (std::size_t at = 0; at < c.second.size() && result == -1;) {
        std::size_t consumed = 0;
        const std::size_t n = std::min(piece, c.second.size() - at);
        boost::tribool t = p.parse(r, c.second.data() + at, c.second.data() + at + n, consumed);
        total += consumed;
        at += consumed;
        result = t ? 1 : (!t ? 0 : -1);
      }
      http::response fresh;
      // The expected outcome comes from a new parser and a new response, which is why the rows
      // state none.
      const Outcome expected = ParseAll(c.second, fresh);
      EXPECT_EQ(result, expected.result) << c.name << " piece " << piece;
      EXPECT_EQ(total, expected.consumed) << c.name << " piece " << piece;
      // Headers and body are compared only after a complete parse; for other outcomes the verdict
      // and the byte count have to agree.
      if (result == 1) {
        EXPECT_EQ(r.headers, fresh.headers) << c.name << " piece " << piece;
        EXPECT_EQ(r.body, fresh.body) << c.name << " piece " << piece;
      }
    }
  }
}

}  // namespace
