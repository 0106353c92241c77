/*
 * Checks the XML writer, which appends tags, attributes and escaped text to a growing string. A
 * start tag stays open for attributes until it is closed, then content and the end tag follow.
 * Output is compared with exact text, handed to xmllint as an independent parser, and produced on
 * an allocator that fails.
 */
#include "platform/kit/CvlXmlWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "kit/KitAllocatorFixture.h"
#include "platform/kit/CvlString.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

// Passes and returns explicit lengths, so a zero byte inside the text does not cut it short.
std::string Escaped(const std::string& text) {
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  EXPECT_TRUE(CvlXmlAppendEscaped(&out, text.data(), text.size()));
  std::string result(CvlStringCStr(&out), CvlStringLength(&out));
  CvlStringDestruct(&out);
  return result;
}

TEST(CvlXmlWriterTest, EscapesWhatMustBeEscapedAndNothingElse) {
  // A greater-than sign is escaped only where it ends ]]>, which XML forbids in text. A carriage
  // return becomes a reference because a parser would turn it into a newline. What XML cannot
  // carry is replaced byte by byte: the two bytes of the overlong form give two replacements, the
  // surrogate's three give three. The zero byte needs the explicit length 9, as a plain literal
  // would end there.
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a&b<c\"d>e'f", "a&amp;b&lt;c&quot;d>e'f"},
      {"x]]>y", "x]]&gt;y"},
      {"]]]>", "]]]&gt;"},
      {"] ]> ]>", "] ]> ]>"},
      {"tab\there\nline\rend", "tab\there\nline&#13;end"},
      {std::string("nul\0bell\x07", 9), "nul\xEF\xBF\xBD" "bell\xEF\xBF\xBD"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"broken \xC3 and \xFF", "broken \xEF\xBF\xBD and \xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"nonchar \xEF\xBF\xBF", "nonchar \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut at the end \xE2\x82", "cut at the end \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(Escaped(c.in), c.out) << c.in;
}

TEST(CvlXmlWriterTest, TagsCarryAPrefixAndItsDeclarationOnlyWithBoth) {
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  ASSERT_TRUE(CvlXmlAppendStartTag(&out, "root", "P", "http://x.invalid/ns/P.xsd"));
  // Parsers turn tabs and line breaks inside attribute values into spaces, so here they are
  // written as references, although element text keeps tab and newline as they are.
  ASSERT_TRUE(CvlXmlAppendAttr(&out, "s", "a\"b\t\n\r", 6));
  // The largest unsigned value would come out as -1 if it were printed as signed.
  ASSERT_TRUE(CvlXmlAppendAttrU32(&out, "u", 4294967295u));
  ASSERT_TRUE(CvlXmlAppendAttrI32(&out, "i", -7));
  ASSERT_TRUE(CvlXmlAppendAttrBool(&out, "b", false));
  ASSERT_TRUE(CvlXmlCloseStartTag(&out));
  // A prefix without a namespace is left out, so this gives a plain child tag and its end tag is
  // written without a prefix as well.
  ASSERT_TRUE(CvlXmlAppendStartTag(&out, "child", "P", nullptr));
  ASSERT_TRUE(CvlXmlCloseStartTag(&out));
  // Raw text goes in unescaped, with its 19 bytes counted by the caller.
  ASSERT_TRUE(CvlXmlAppendRaw(&out, "<kept a=\"1\"></kept>", 19));
  // The smallest value has no positive counterpart in 32 bits, so negating it before printing
  // would overflow.
  ASSERT_TRUE(CvlXmlAppendElementI32(&out, "i", INT32_MIN));
  ASSERT_TRUE(CvlXmlAppendElementU32(&out, "u", 0));
  ASSERT_TRUE(CvlXmlAppendElement(&out, "t", "x]]>", 4));
  ASSERT_TRUE(CvlXmlAppendEndTag(&out, "child", nullptr));
  ASSERT_TRUE(CvlXmlAppendEndTag(&out, "root", "P"));
  EXPECT_STREQ(CvlStringCStr(&out),
               "<P:root xmlns:P=\"http://x.invalid/ns/P.xsd\" s=\"a&quot;b&#9;&#10;&#13;\" u=\"4294967295\" i=\"-7\" b=\"false\">"
               "<child><kept a=\"1\"></kept><i>-2147483648</i><u>0</u><t>x]]&gt;</t></child></P:root>");
  CvlStringDestruct(&out);
}

// Every awkward text, as element text and as attribute value, is read back
// by an independent parser.
TEST(CvlXmlWriterTest, XmllintAcceptsEveryAwkwardText) {
  // Covers control bytes, broken UTF-8, comment and CDATA openers, and text that looks like
  // references. An unescaped &unknown; would be an undeclared entity and stop the parser.
  const std::string texts[] = {"a&b<c\"d>e'f", "x]]>y", std::string("\0\x01\x1F\x7F", 4), "\xC3\x28 \xED\xA0\x80",
                               "\xEF\xBF\xBE\xEF\xBF\xBF", "--> <!-- <![CDATA[", "&amp; &#0; &unknown;"};
  testsupport::TempDir dir;
  int n = 0;
  for (const std::string& text : texts) {
    CvlString out;
    CvlStringConstruct(&out, nullptr);
    ASSERT_TRUE(CvlXmlAppendStartTag(&out, "t", nullptr, nullptr));
    ASSERT_TRUE(CvlXmlAppendAttr(&out, "v", text.data(), text.size()));
    ASSERT_TRUE(CvlXmlCloseStartTag(&out));
    ASSERT_TRUE(CvlXmlAppendEscaped(&out, text.data(), text.size()));
    ASSERT_TRUE(CvlXmlAppendEndTag(&out, "t", nullptr));
    const std::string file =
        dir.Write("doc" + std::to_string(n++) + ".xml", std::string(CvlStringCStr(&out), CvlStringLength(&out)));
    CvlStringDestruct(&out);
    // With --noout xmllint only parses, and exit code 0 means that the document is well formed.
    EXPECT_EQ(testsupport::RunProgram({"xmllint", "--noout", file}), 0) << text;
  }
}

using CvlXmlWriterMemoryTest = KitAllocatorTest;

TEST_F(CvlXmlWriterMemoryTest, AStringThatCannotGrowFailsTheWrite) {
  const long made = ForEveryFailure([&] {
    CvlString out;
    CvlStringConstruct(&out, alloc_);
    // Longer than the writer's gathering buffer, so that both paths fail.
    const std::string long_value(600, 'v');
    const char* value = "a long value & more, long enough to need the string to grow more than once <>";
    // The chain stops at the first write that fails, so its result is true only when the whole
    // element was written.
    const bool ok = CvlXmlAppendStartTag(&out, "element", "p", "urn:x") &&
                    CvlXmlAppendAttr(&out, "name", value, std::strlen(value)) && CvlXmlCloseStartTag(&out) &&
                    CvlXmlAppendEscaped(&out, value, std::strlen(value)) &&
                    CvlXmlAppendElementU32(&out, "n", 4294967295u) &&
                    CvlXmlAppendEscaped(&out, long_value.data(), long_value.size()) &&
                    CvlXmlAppendEndTag(&out, "element", "p");
    // The string is destroyed after a failed write too, since it may hold the part written before.
    CvlStringDestruct(&out);
    return ok;
  });
  EXPECT_GT(made, 0);
}

}  // namespace
