/*
 * Checks the text that an http::request puts on the wire and the header map behind it. The tests
 * fill in method, uri, headers and body and compare what Wire returns with the literal HTTP/1.0
 * text. Wire reads the request in both of its output forms, so a test that goes through it also
 * checks that the two agree.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/HttpRequest.h"

namespace {
// The wire text from the views; the two-part form must give the same.
std::string Wire(http::request& r) {
  std::string out;
  for (auto b : r.to_buffers()) out.append(b.data(), b.size());
  std::string parts;
  // The order matters: head_end has to append to what head_lines wrote, and the body belongs to
  // neither, so it is added last.
  r.head_lines(parts);
  r.head_end(parts);
  parts += r.body;
  EXPECT_EQ(parts, out);
  return out;
}
}  // namespace

TEST(HttpRequest, WireTextSortsHeadersAndAddsContentLength) {
  http::request r;
  r.method = "POST";
  r.uri = "/bosh";
  http::add_header(r.headers, "Host", "h:1");
  http::add_header(r.headers, "Content-Type", "text/xml");
  http::add_header(r.headers, "Connection", "Keep-Alive");
  r.body = "<body/>";
  EXPECT_EQ(Wire(r),
            "POST /bosh HTTP/1.0\r\n"
            "Connection: Keep-Alive\r\n"
            "Content-Type: text/xml\r\n"
            "Host: h:1\r\n"
            "Content-Length: 7\r\n"
            "\r\n"
            "<body/>");
}

TEST(HttpRequest, ContentLengthRules) {
  struct Row {
    const char* name;  // header given by the caller, or none
    std::string body;
    std::string expected_headers;
  };
  // An empty body with no given length gets no Content-Length line, and a given Content-Length is
  // not generated a second time.
  const Row rows[] = {
      {nullptr, "", ""},
      {"Content-Length", "abc", "Content-Length: 3\r\n"},
      // The presence test is case-sensitive: a second, generated line.
      {"content-length", "abc", "content-length: 3\r\nContent-Length: 3\r\n"},
  };
  for (const Row& row : rows) {
    http::request r;
    r.method = "POST";
    r.uri = "/bosh";
    if (row.name) http::add_header(r.headers, row.name, "3");
    r.body = row.body;
    EXPECT_EQ(Wire(r), "POST /bosh HTTP/1.0\r\n" + row.expected_headers + "\r\n" + row.body);
  }
}

TEST(HttpHeaderMap, NamesDifferingInCaseMergeUnderFirstSpelling) {
  http::header_map m;
  http::add_header(m, "X-Thing", "1");
  http::add_header(m, "x-thing", "2");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->first, "X-Thing");
  EXPECT_EQ(m.begin()->second, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(http::find_header_value("X-THING", m), "1");
  EXPECT_EQ(http::find_header_value("Absent", m), "");

  http::request r;
  r.method = "GET";
  r.uri = "/";
  // One name with two values goes out as two lines, both in the spelling that was added first.
  r.headers = m;
  EXPECT_EQ(Wire(r), "GET / HTTP/1.0\r\nX-Thing: 1\r\nX-Thing: 2\r\n\r\n");
}
