/*
 * Builds multipart/form-data uploads with CBindStatusCallback and compares the result byte for
 * byte. Each golden row is written as a file into a fresh folder and handed over with a fixed
 * boundary, and the body must equal the text put together by FieldPart and FilePart. The other
 * tests cover the headers, the boundary chosen when none is given, and refused input, which shows
 * either as an exception from the constructor or as false from BuildBody.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "log/BindStatusCallback.h"
#include "log/Exception.h"
#include "support/TempDir.h"

using norv::http::CBindStatusCallback;

namespace {

// Passed as the fourth constructor argument, this makes the body predictable; without that
// argument the boundary differs from object to object.
const std::string kBoundary = std::string(27, '-') + "123456";
const std::string kDisposition = "Content-Disposition: form-data; name=";

struct GoldenCase {
  const char* label;
  CBindStatusCallback::Fields fields;
  std::string fileName;  // written into the test folder
  std::string content;
  bool relative;  // the path handed over has no '/'
  std::string expected;
};

// ctest lists the case by its name.
void PrintTo(const GoldenCase& row, std::ostream* out) { *out << row.label; }

// The delimiter after the content carries two extra dashes, which close the whole body, so this
// part has to come last in an expected text.
std::string FilePart(const std::string& name, const std::string& content) {
  return "--" + kBoundary + "\r\n" + kDisposition + "\"filedata\"; filename=\"" + name + "\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary + "--";
}

// Ends with a line break but no delimiter, because the following part brings its own. That lets
// the expected parts simply be added together.
std::string FieldPart(const std::string& name, const std::string& value) {
  return "--" + kBoundary + "\r\n" + kDisposition + "\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

class GoldenBody : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenBody, IsByteExact) {
  const GoldenCase& c = GetParam();
  testsupport::TempDir dir;
  const std::string path = dir.Write(c.fileName, c.content);
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the result is checked; a failed check would otherwise leave later tests in this folder.
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  if (c.relative) {
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }

  CBindStatusCallback callback(c.relative ? c.fileName : path, c.fields, {}, kBoundary);
  std::string body;
  // Must run before changing back, since a name without a folder is looked up in the current
  // directory.
  const bool built = callback.BuildBody(body);
  if (c.relative) {
    ASSERT_EQ(chdir(previous), 0);
  }
  ASSERT_TRUE(built);
  EXPECT_EQ(body, c.expected);
}

// The length of 8 is needed to get past the zero byte in third place. The line break and two
// dashes look like the start of a delimiter and must still come through unchanged.
const std::string kBinary("\x1f\x8b\0\r\n--x", 8);

INSTANTIATE_TEST_SUITE_P(
    Bodies, GoldenBody,
    ::testing::Values(
        GoldenCase{"FieldsInByteOrder",
                   {{"email", "me@example.org"}, {"content_type", "gzip"}},
                   "client.log_1700000000.z",
                   kBinary,
                   false,
                   FieldPart("content_type", "gzip") + FieldPart("email", "me@example.org") +
                       FilePart("client.log_1700000000.z", kBinary)},
        GoldenCase{"AttendeeNameBeforeSession",
                   {{"session", "s1"}, {"attendee_name", "Ann"}},
                   "a.z",
                   "x",
                   false,
                   FieldPart("attendee_name", "Ann") + FieldPart("session", "s1") + FilePart("a.z", "x")},
        GoldenCase{"NoFieldsStartsWithFilePart", {}, "only.z", "abc", false, FilePart("only.z", "abc")},
        GoldenCase{"EmptyFileIsAnEmptyPart", {}, "empty.z", "", false, FilePart("empty.z", "")},
        GoldenCase{"PathWithoutSeparatorIsTheName", {}, "plain.z", "p", true, FilePart("plain.z", "p")}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.label); });

TEST(BindStatusCallback, HeadersNameTheBoundary) {
  CBindStatusCallback callback("/x", {}, {}, kBoundary);
  EXPECT_EQ(callback.AdditionalHeaders(),
            "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\nAccept: */*\r\n");
}

TEST(BindStatusCallback, BoundaryIsTheFixedPrefixAndRandomDigits) {
  CBindStatusCallback first("/x", {}, {});
  CBindStatusCallback second("/x", {}, {});
  const std::string prefix(27, '-');
  for (const std::string& b : {first.boundary(), second.boundary()}) {
    // More than 35 characters, so at least nine digits follow the 27 dashes.
    ASSERT_GT(b.size(), prefix.size() + 8);
    EXPECT_EQ(b.substr(0, 27), prefix);
    EXPECT_EQ(b.find_first_not_of("0123456789", 27), std::string::npos) << b;
  }
  EXPECT_NE(first.boundary(), second.boundary());
}

TEST(BindStatusCallback, EmptyPathThrows) {
  try {
    CBindStatusCallback callback("", {}, {});
    FAIL() << "no exception";
  } catch (const norv::ExceptionBase<norv::http::http_exception>& e) {
    EXPECT_STREQ(e.what(), "Upload failed. No file to send");
  }
}

// The file exists, so only the fields can cause the refusal. The value holds a complete delimiter
// line and would begin a part of its own; a quote or a line break in a name would end the quoted
// name or its header line early.
TEST(BindStatusCallback, RefusesBodiesThatCouldBeForged) {
  testsupport::TempDir dir;
  const std::string path = dir.Write("f.z", "data");
  const CBindStatusCallback::Fields refused[] = {
      {{"email", "a\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"x\""}},
      {{"bad\"name", "v"}},
      {{"bad\r\nname", "v"}},
  };
  for (const auto& fields : refused) {
    CBindStatusCallback callback(path, fields, {}, kBoundary);
    std::string body;
    EXPECT_FALSE(callback.BuildBody(body)) << fields.begin()->first;
  }
  // The constructor accepts a path to a file that does not exist; the failure shows only when the
  // body is built.
  CBindStatusCallback missing(dir.File("gone.z"), {}, {}, kBoundary);
  std::string body;
  EXPECT_FALSE(missing.BuildBody(body));
}

}  // namespace
