// The schema-driven reader on generated tables: what every written form
// reads back as, how children and attributes are matched, the token limits,
// the failure texts, stream mode, and what a failure leaves behind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conference/CvlProtocol.h"
#include "conference/CvlRecordTest.h"
#include "conference/TestStream.h"
#include "kit/KitAllocatorFixture.h"
#include "log/LogEngine.h"
#include "platform/kit/CvlXsdParser.h"
#include "support/LogCapture.h"

namespace {

// Drives the generated parse functions with XML text and checks the records they build, mostly by
// comparing them with the source record or by writing them back and comparing the text. ReadStream
// and WriteStream are the two ends of that round trip, while Failures captures the log so that a
// case can demand the exact message of a failed parse. The memory and stream-mode tests run on the
// KitAllocatorTest fixture and hand its alloc_ to the parser, so that failed requests and live
// blocks can be observed. In stream mode one CvlXsdStreamParser lives through many documents, and
// Collect turns each finished record into text. A record returned by a parse function belongs to
// the test and is freed with its Delete; records built on the stack get Destruct instead.
std::string Text(const CvlString* s) { return std::string(CvlStringCStr(s), CvlStringLength(s)); }

// A stream named "n" labelled "L", everything optional filled.
bool FillStream(CvlTestStream* s, const char* text, CvlAllocator* allocator) {
  if (!CvlTestStreamConstructCStr(s, "n", "L", allocator)) {
    // A failed construct is followed by the default one, so the caller holds a constructed record
    // whether this returns true or false.
    CvlTestStreamConstructDefault(s, allocator);
    return false;
  }
  return FillTestStream(s, text, allocator);
}

std::string WriteStream(const CvlTestStream* s, bool withNamespace, bool compact) {
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. After a failure the text gathered so far is still returned and then differs in the
  // caller's comparison.
  EXPECT_TRUE(CvlTestStreamSerializeDocument(s, withNamespace, compact, &out));
  const std::string text = Text(&out);
  CvlStringDestruct(&out);
  return text;
}

// Passes the length explicitly, so an empty text reaches the parser as zero bytes. The result is
// null on failure, otherwise the caller must release it with CvlTestStreamDelete.
CvlTestStream* ReadStream(const std::string& text, CvlAllocator* allocator = CvlAllocatorDefault()) {
  return CvlTestStreamParse(text.data(), text.size(), allocator);
}

// The failure logged by the last parse, without the category.
class Failures {
 public:
  // Drains the capture, so each call reports just what was logged since the previous one. Lines
  // without the mark are dropped, and a message that contains a line break stays one entry.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    for (const std::string& line : log_.handler().TakeLines()) {
      const std::string mark = "CvlXsdParser: ";
      const size_t at = line.find(mark);
      if (at != std::string::npos) out.push_back(line.substr(at + mark.size()));
    }
    return out;
  }
  // Capturing lasts as long as this object, so a test must create its Failures before the first
  // parse it wants to examine.
  testsupport::LogCapture log_;
};

TEST(CvlReaderTest, EveryWrittenFormReadsBackEqualAndWritesTheSameText) {
  // The second text holds what XML would change or refuse if it were written raw: a literal \r or
  // \r\n is read back as \n, and "]]>" may not stand in content. It survives only if the writer
  // escapes it. The empty text checks that a value that is present but empty is not read as
  // absent.
  for (const char* text : {"plain", "a&<\"'> ]]> \t\r\n\r", ""}) {
    CvlTestStream full;
    ASSERT_TRUE(FillStream(&full, text, nullptr));
    CvlTestStream minimal;
    ASSERT_TRUE(CvlTestStreamConstructCStr(&minimal, "n", "L", nullptr));
    // Two records in four layouts give eight round trips for each text. The minimal record covers
    // the optional members being absent.
    for (const CvlTestStream* s : {&full, &minimal})
      for (bool withNamespace : {false, true})
        for (bool compact : {false, true}) {
          const std::string written = WriteStream(s, withNamespace, compact);
          CvlTestStream* read = ReadStream(written);
          ASSERT_NE(read, nullptr) << written;
          EXPECT_TRUE(CvlTestStreamEqual(read, s)) << written;
          // Writing the read record again checks the result without relying on CvlTestStreamEqual
          // alone.
          EXPECT_EQ(WriteStream(read, withNamespace, compact), written);
          CvlTestStreamDelete(read);
        }
    CvlTestStreamDestruct(&minimal);
    CvlTestStreamDestruct(&full);
  }
}

TEST(CvlReaderTest, DerivedRecordsReadTheirBaseContentAndInheritedAttributes) {
  CvlProtocolDialogId id;
  CvlProtocolDialogIdConstruct(&id, 1, nullptr);
  CvlProtocolDialogIdSetRemote(&id, 2);
  CvlProtocolHeaderInfo header;
  CvlProtocolHeaderInfoConstruct(&header, &id, nullptr);
  CvlProtocolHeaderInfoSetIsFocus(&header, true);
  CvlProtocolAuthenticationInfo auth;
  CvlProtocolAuthenticationInfoConstructCStr(&auth, "s&<", nullptr);
  CvlProtocolAuthenticationInfoSetAlgorithmCStr(&auth, "md5");
  CvlProtocolHeaderInfoSetAuthinfo(&header, &auth);
  CvlTestCommand command;
  ASSERT_TRUE(CvlTestCommandConstruct(&command, &header, 3, nullptr));
  CvlTestCommandSetNoteCStr(&command, "n");
  CvlTestCommandSetMode(&command, 1);
  CvlProtocolShowParameters show;
  CvlProtocolShowParametersConstruct(&show, nullptr);
  CvlProtocolResolution size;
  // The width is negative and the height is the largest int32, while the bandwidth below is the
  // largest 32-bit unsigned value. A conversion that mixed up signedness or saturated too early
  // would show here.
  CvlProtocolResolutionConstruct(&size, -1, 2147483647, nullptr);
  CvlProtocolShowParametersSetMinWindowSize(&show, &size);
  CvlProtocolShowParametersSetBandwidth(&show, 0xFFFFFFFFu);
  CvlProtocolShowParametersSetUnparsedAttrCStr(&show, "u");
  CvlTestCommandSetShow(&command, &show);
  for (bool withNamespace : {false, true})
    for (bool compact : {false, true}) {
      CvlString out;
      // One string serves both documents of a pass. It has to be cleared before the header is
      // written, or the second parse would see two documents in a row.
      CvlStringConstruct(&out, nullptr);
      ASSERT_TRUE(CvlTestCommandSerializeDocument(&command, withNamespace, compact, &out));
      CvlTestCommand* read = CvlTestCommandParseCStr(CvlStringCStr(&out), CvlAllocatorDefault());
      ASSERT_NE(read, nullptr) << Text(&out);
      EXPECT_TRUE(CvlTestCommandEqual(read, &command)) << Text(&out);
      CvlTestCommandDelete(read);
      // The header document alone.
      CvlStringClear(&out);
      ASSERT_TRUE(CvlProtocolHeaderInfoSerializeDocument(&header, withNamespace, compact, &out));
      CvlProtocolHeaderInfo* h = CvlProtocolHeaderInfoParseCStr(CvlStringCStr(&out), CvlAllocatorDefault());
      ASSERT_NE(h, nullptr) << Text(&out);
      EXPECT_TRUE(CvlProtocolHeaderInfoEqual(h, &header));
      // The reader must hand back the characters themselves, not the references the writer used
      // for & and <.
      EXPECT_STREQ(CvlProtocolAuthenticationInfoGetValueCStr(CvlProtocolHeaderInfoGetAuthinfo(h)), "s&<");
      CvlProtocolHeaderInfoDelete(h);
      CvlStringDestruct(&out);
    }
  // These records live on the stack, so they are destructed and not deleted; the ones from the
  // parser were deleted inside the loop.
  CvlProtocolResolutionDestruct(&size);
  CvlProtocolShowParametersDestruct(&show);
  CvlTestCommandDestruct(&command);
  CvlProtocolAuthenticationInfoDestruct(&auth);
  CvlProtocolHeaderInfoDestruct(&header);
  CvlProtocolDialogIdDestruct(&id);
}

TEST(CvlReaderTest, NamesMatchWithOrWithoutPrefixButOnlyInTheirOwnLetterCase) {
  // The four documents use no prefix, a prefix on the root, a default namespace, and a prefix on a
  // child. The URIs are arbitrary, so the match rests on the local name. The upper-case XMLNS:q
  // must be skipped like a normal declaration, because headerInfo refuses undeclared attributes.
  const std::string body = "<dialogId><local>7</local></dialogId>";
  for (const std::string& text : std::vector<std::string>{
           "<headerInfo>" + body + "</headerInfo>",
           "<p:headerInfo xmlns:p=\"urn:x\">" + body + "</p:headerInfo>",
           "<headerInfo xmlns=\"urn:x\" XMLNS:q=\"urn:y\">" + body + "</headerInfo>",
           std::string("<headerInfo><p:dialogId xmlns:p=\"urn:x\"><local>7</local></p:dialogId></headerInfo>"),
       }) {
    CvlProtocolHeaderInfo* h = CvlProtocolHeaderInfoParseCStr(text.c_str(), CvlAllocatorDefault());
    ASSERT_NE(h, nullptr) << text;
    EXPECT_EQ(*CvlProtocolDialogIdGetLocal(&h->dialogId), 7u);
    // The getter of an optional attribute returns a pointer, and null means that the attribute was
    // not in the document. That differs from a present attribute whose value is false.
    EXPECT_EQ(CvlProtocolHeaderInfoGetIsFocus(h), nullptr);
    CvlProtocolHeaderInfoDelete(h);
  }
  Failures failures;
  EXPECT_EQ(CvlProtocolHeaderInfoParseCStr(("<HeaderInfo>" + body + "</HeaderInfo>").c_str(), CvlAllocatorDefault()),
            nullptr);
  EXPECT_EQ(failures.Take(), std::vector<std::string>{"Could not find element HeaderInfo in schema"});
  // The Take above emptied the capture, so the check below sees just these two calls: one without
  // text and one without an allocator.
  EXPECT_EQ(CvlProtocolHeaderInfoParseCStr(nullptr, CvlAllocatorDefault()), nullptr);
  EXPECT_EQ(CvlProtocolHeaderInfoParseCStr("<headerInfo/>", nullptr), nullptr);
  EXPECT_TRUE(failures.Take().empty()) << "missing arguments are not logged";
}

TEST(CvlReaderTest, ValuesConvertByTheBuiltInRules) {
  // Malformed values do not fail the parse. A boolean is true only for the word "true" in any
  // letter case, so "1", "yes" and "true " with its trailing space are false. Numbers take their
  // base from the prefix, as in C: "0x10" is 16 and "010" is 8. Reading stops at the first foreign
  // character, so "12ab" is 12 and "abc" is 0. "4294967296" saturates at 4294967295, whereas "-1"
  // wraps to that same value.
  const struct {
    const char* focus;
    bool focusValue;
    const char* local;
    uint32_t localValue;
  } cases[] = {
      {"TRUE", true, "0x10", 16},      {"True", true, "010", 8},     {"1", false, "12ab", 12},
      {"yes", false, "", 0},           {"", false, "abc", 0},        {"true ", false, "4294967296", 4294967295u},
      {"tRuE", true, "-1", 4294967295u}, {"false", false, " +7", 7}, {"true", true, "0x", 0},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("<headerInfo isFocus=\"") + c.focus + "\"><dialogId><local>" + c.local +
                             "</local></dialogId></headerInfo>";
    CvlProtocolHeaderInfo* h = CvlProtocolHeaderInfoParseCStr(text.c_str(), CvlAllocatorDefault());
    ASSERT_NE(h, nullptr) << text;
    // Dereferenced without a null check because the attribute is in each document. Even isFocus=""
    // counts as present and reads as false.
    EXPECT_EQ(*CvlProtocolHeaderInfoGetIsFocus(h), c.focusValue) << c.focus;
    EXPECT_EQ(*CvlProtocolDialogIdGetLocal(&h->dialogId), c.localValue) << c.local;
    CvlProtocolHeaderInfoDelete(h);
  }
  // Signed: saturated at both ends.
  const struct {
    const char* text;
    int32_t value;
  } signedCases[] = {{"2147483648", 2147483647}, {"-2147483649", INT32_MIN}, {"-0x10", -16}, {"-010", -8}};
  // The sign is applied after the prefix has chosen the base, so "-0x10" is minus 16 and "-010" is
  // minus 8. 2147483648 lies one above the range and is clamped to 2147483647.
  for (const auto& c : signedCases) {
    // The primary choice has no element of its own.
    const std::string inline_ = std::string("<stream label=\"L\"><nm>n</nm><sz><w>") + c.text + "</w><h>0</h></sz></stream>";
    CvlTestStream* s = ReadStream(inline_);
    ASSERT_NE(s, nullptr) << inline_;
    EXPECT_EQ(CvlTestCategoryGetSize(CvlTestStreamGetPrimary(s))->width, c.value) << c.text;
    CvlTestStreamDelete(s);
  }
}

TEST(CvlReaderTest, AnEnumerationTextOutsideTheListReadsAsAValueOutsideIt) {
  // An unlisted text does not fail the parse; the reader stores 0xFFFFFFFF for it, both in an
  // attribute and in an element.
  CvlTestStream* s = ReadStream("<stream label=\"L\" direction=\"SENDRECV\"><nm>n</nm><md>nothing</md></stream>");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(*CvlTestStreamGetDirection(s), 0xFFFFFFFFu);
  EXPECT_EQ(*CvlTestStreamGetMode(s), 0xFFFFFFFFu);
  EXPECT_STREQ(CvlTestDirectionToString(*CvlTestStreamGetMode(s)), "ERROR!");
  // The writer puts out an empty value for such a number, not the "ERROR!" of the ToString
  // function, so the original text does not survive a round trip.
  EXPECT_EQ(WriteStream(s, false, true), "<stream label=\"L\" direction=\"\"><nm>n</nm><md></md></stream>");
  CvlTestStreamDelete(s);
}

// Each document: what it reads as (written back compact), or the one failure
// it logs.
TEST(CvlReaderTest, ChildrenAndAttributesMatchTheContentModel) {
  // Each case sets either out or failure. The result is compared in written form, which normalises
  // it: attributes come out in schema order and numbers in decimal, so port="0x10" returns as
  // port="16". A changed order or an added zero value in out is therefore intended.
  const struct {
    const char* in;
    const char* out;  // NULL: the parse fails with the text below
    // The message uses the schema's name for a member, which can differ from the tag: a missing nm
    // is reported as "name". It appears when another child arrives in its place, whereas reaching
    // the end of the element without it gives an empty nm and no failure.
    const char* failure;
  } cases[] = {
      // An unknown child after the required ones is kept, in its rebuilt form.
      {"<stream label=\"L\"><nm>n</nm><foo xmlns:p=\"u\" a='&lt;\"' b=\"&gt;\">x&amp;y<p:e/></foo></stream>",
       "<stream label=\"L\"><nm>n</nm><foo a=\"&lt;&quot;\" b=\">\">x&amp;y<p:e></p:e></foo></stream>", nullptr},
      // Before a required child it fails, naming the required one.
      {"<stream label=\"L\"><foo/><nm>n</nm></stream>", nullptr, "Occurrences of name < 1"},
      // Without a wildcard an unknown child has no place.
      {"<headerInfo><dialogId><local>1</local><foo/></dialogId></headerInfo>", nullptr,
       "Could not find element foo in schema"},
      // Once the wildcard took a child, a known one after it is kept raw too.
      {"<stream label=\"L\"><nm>n</nm><foo/><t>x</t></stream>",
       "<stream label=\"L\"><nm>n</nm><foo></foo><t>x</t></stream>", nullptr},
      // Sequences go forward only: a known child out of order goes to the wildcard.
      {"<stream label=\"L\"><nm>n</nm><t>x</t><md>recvonly</md></stream>",
       "<stream label=\"L\"><nm>n</nm><t>x</t><md>recvonly</md></stream>", nullptr},
      // Too many occurrences go to the wildcard, or fail without one.
      {"<stream label=\"L\"><nm>n</nm><nm>m</nm></stream>",
       "<stream label=\"L\"><nm>n</nm><nm>m</nm></stream>", nullptr},
      {"<headerInfo><dialogId><local>1</local><local>2</local></dialogId></headerInfo>", nullptr,
       "Could not find element local in schema"},
      // A required child missing at the end reads as its zero value.
      {"<stream label=\"L\"></stream>", "<stream label=\"L\"><nm></nm></stream>", nullptr},
      // A group starts at its first required particle; one missing at its end reads as zero.
      {"<stream label=\"L\"><nm>n</nm><len>4</len></stream>", "<stream label=\"L\"><nm>n</nm><len>4</len></stream>",
       nullptr},
      {"<stream label=\"L\"><nm>n</nm><mki>4</mki><t>x</t></stream>",
       "<stream label=\"L\"><nm>n</nm><mki>4</mki><len>0</len><t>x</t></stream>", nullptr},
      // Choices: members in any order, one holder each, a wildcard member last.
      {"<stream label=\"L\"><nm>n</nm><b>x</b><mode>recvonly</mode><q r=\"1\"/><mode>inactive</mode><t>y</t></stream>",
       "<stream label=\"L\"><nm>n</nm><b>x</b><mode>recvonly</mode><q r=\"1\"></q><mode>inactive</mode><t>y</t>"
       "</stream>",
       nullptr},
      // The single choice takes one member only.
      {"<stream label=\"L\"><nm>n</nm><sz><w>1</w></sz></stream>",
       "<stream label=\"L\"><nm>n</nm><sz><w>1</w><h>0</h></sz></stream>", nullptr},
      // Character data of a complex element is ignored; comments and PIs too.
      {"<stream label=\"L\"> <!-- c --><?pi x?><nm>a<!-- c -->b&#x41;&#66;</nm> text </stream>",
       "<stream label=\"L\"><nm>abAB</nm></stream>", nullptr},
      // Attributes: any order, the last undeclared one kept, xmlns skipped.
      {"<stream port=\"0x10\" foo=\"1\" xmlnsx=\"s\" bar=\"&quot;2\" label=\"L\"><nm>n</nm></stream>",
       "<stream label=\"L\" port=\"16\" unparsedAttr=\"&quot;2\"><nm>n</nm></stream>", nullptr},
      {"<headerInfo foo=\"1\"><dialogId><local>1</local></dialogId></headerInfo>", nullptr,
       "Attribute \"foo\" NOT FOUND."},
      {"<headerInfo><dialogId><local a=\"1\">1</local></dialogId></headerInfo>", nullptr,
       "Attribute \"a\" NOT FOUND."},
      {"<stream><nm>n</nm></stream>", nullptr, "Missing attributes for element <stream>:\n  \"label\""},
      {"<command><dialogId><local>1</local></dialogId></command>", nullptr,
       "Missing attributes for element <command>:\n  \"seq\""},
      // A simple element holds no elements.
      {"<stream label=\"L\"><nm>n<b/></nm></stream>", nullptr, "Could not find element b in schema"},
      {"<other/>", nullptr, "Could not find element other in schema"},
  };
  // Created once for all cases; the Take in each pass keeps the messages of one case out of the
  // next.
  Failures failures;
  for (const auto& c : cases) {
    const std::string in = c.in;
    // Serves the three record types as a plain success flag. The record is already deleted when
    // the checks below run, so this pointer may be compared with null but not dereferenced.
    void* read = nullptr;
    // Filled for stream documents only. The command and header cases in the table all expect a
    // failure; one that expects success would need its own serialize call here.
    std::string written;
    // The root tag picks the parse function, and "<other" goes to the stream parser to show an
    // unknown root. A case with a new root would fall through to the header parser.
    if (in.rfind("<stream", 0) == 0 || in.rfind("<other", 0) == 0) {
      CvlTestStream* s = ReadStream(in);
      if (s) written = WriteStream(s, false, true);
      read = s;
      CvlTestStreamDelete(s);
    } else if (in.rfind("<command", 0) == 0) {
      CvlTestCommand* command = CvlTestCommandParseCStr(c.in, CvlAllocatorDefault());
      read = command;
      CvlTestCommandDelete(command);
    } else {
      CvlProtocolHeaderInfo* h = CvlProtocolHeaderInfoParseCStr(c.in, CvlAllocatorDefault());
      read = h;
      CvlProtocolHeaderInfoDelete(h);
    }
    const std::vector<std::string> logged = failures.Take();
    if (c.out) {
      EXPECT_NE(read, nullptr) << c.in << "\n" << (logged.empty() ? "" : logged[0]);
      EXPECT_EQ(written, c.out) << c.in;
      EXPECT_TRUE(logged.empty()) << c.in;
    } else {
      EXPECT_EQ(read, nullptr) << c.in;
      // Comparing the whole vector also demands that a failure is logged exactly once, with no
      // follow-up message.
      EXPECT_EQ(logged, std::vector<std::string>{c.failure}) << c.in;
    }
  }
}

// Puts depth nested a elements inside the root, so the document is one level deeper than the
// argument: Nested(127) reaches 128 open elements and reads, Nested(128) reaches 129 and fails.
// The schema has no such child, so the limit is tested on content kept by the wildcard.
std::string Nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "<a>";
    close = "</a>" + close;
  }
  return "<stream label=\"L\"><nm>n</nm>" + open + close + "</stream>";
}

TEST(CvlReaderTest, TokensAreBoundedAndOnlyPredefinedReferencesExist) {
  // 10240 characters is the longest token accepted, for content and attribute values alike, and
  // one more fails. In the case with references, 10230 letters, ten ampersands and the y make
  // 10241 characters after decoding, so splitting the text into pieces does not avoid the limit.
  const std::string big(10240, 'x');
  const struct {
    std::string in;
    // Columns count from 1. The text up to and including <nm> is 22 characters long, so a bad
    // reference right after it is at column 23. In an attribute value the position given is the
    // start of the tag, hence column 1. An unclosed document fails at the position after its last
    // character, 29 for 28 characters.
    const char* failure;  // NULL: reads
  } cases[] = {
      {"<stream label=\"L\"><nm>" + big + "</nm></stream>", nullptr},
      {"<stream label=\"L\"><nm>" + big + "y</nm></stream>", "Maximum content length exceeded"},
      {"<stream label=\"L\"><nm>" + big.substr(10) + "&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;y</nm></stream>",
       "Maximum content length exceeded"},
      {"<stream label=\"" + big + "\"><nm>n</nm></stream>", nullptr},
      {"<stream label=\"" + big + "y\"><nm>n</nm></stream>", "Maximum content length exceeded"},
      {"<stream label=\"L\"><!--" + big + "y--><nm>n</nm></stream>", "Maximum content length exceeded"},
      {"<stream label=\"L\"><nm>n</nm><" + std::string(64, 'e') + "/></stream>", nullptr},
      {"<stream label=\"L\"><nm>n</nm><" + std::string(65, 'e') + "/></stream>", "Maximum name length exceeded"},
      {Nested(127), nullptr},
      {Nested(128), "Maximum depth exceeded"},
      {"<!DOCTYPE stream [<!ENTITY e \"x\">]><stream label=\"&e;\"><nm>n</nm></stream>", "DOCTYPE is not allowed"},
      {"<stream label=\"&e;\"><nm>n</nm></stream>", "Syntax Error: Line 1, Column 1. undefined entity"},
      {"<stream label=\"L\"><nm>&" + std::string(33, 'e') + ";</nm></stream>",
       "Syntax Error: Line 1, Column 23. undefined entity"},
      {"<stream label=\"L\"><nm>&#0;</nm></stream>", "Syntax Error: Line 1, Column 23. reference to invalid character number"},
      {"<stream label=\"L\"><nm>n</nm>", "Syntax Error: Line 1, Column 29. no element found"},
      {"", "Syntax Error: Line 1, Column 1. no element found"},
  };
  Failures failures;
  for (const auto& c : cases) {
    CvlTestStream* s = ReadStream(c.in);
    const std::vector<std::string> logged = failures.Take();
    if (!c.failure) {
      EXPECT_NE(s, nullptr) << c.in.substr(0, 80) << (logged.empty() ? "" : logged[0]);
    } else {
      EXPECT_EQ(s, nullptr) << c.in.substr(0, 80);
      EXPECT_EQ(logged, std::vector<std::string>{c.failure}) << c.in.substr(0, 80);
    }
    // Runs for the failed cases too, where s is null.
    CvlTestStreamDelete(s);
  }
}

TEST(CvlReaderTest, ADocumentAboveTheSizeLimitFails) {
  // Built from many elements of 39 characters, so that no single token comes near its own limit
  // and only the total size can stop the parse. The loop ends once the text is past the limit,
  // even before the closing tag is added.
  std::string text = "<stream label=\"L\"><nm>n</nm>";
  while (text.size() <= kCvlXsdDefaultMaxDocument) text += "<t>0123456789abcdef0123456789abcdef</t>";
  text += "</stream>";
  Failures failures;
  EXPECT_EQ(ReadStream(text), nullptr);
  EXPECT_EQ(failures.Take(), std::vector<std::string>{"Maximum document size exceeded"});
}

using CvlReaderMemoryTest = KitAllocatorTest;

// Whichever allocation fails, the parse gives nothing, says "Error in mem
// alloc." (or cannot store a value), and leaves no block behind.
TEST_F(CvlReaderMemoryTest, EveryFailedAllocationFailsTheParseAndFreesEverything) {
  // Built without alloc_, so that the source record neither takes part in the failure sweep nor
  // counts as a live block.
  CvlTestStream full;
  ASSERT_TRUE(FillStream(&full, "a text long enough for a block of its own", nullptr));
  for (bool compact : {false, true}) {
    const std::string text = WriteStream(&full, true, compact);
    // Declared inside the loop so that the counts below start from zero for each layout.
    testsupport::LogCapture log;
    const long made = ForEveryFailure([&] {
      CvlTestStream* read = ReadStream(text, alloc_);
      const bool ok = read != nullptr;
      if (ok) {
        EXPECT_TRUE(CvlTestStreamEqual(read, &full));
      }
      // The record is freed before the lambda returns, so a block still alive after a run was left
      // by the parse and not by this test.
      CvlTestStreamDelete(read);
      return ok;
    });
    // Guards against an empty sweep: if hardly any request were made, the remaining checks would
    // prove nothing.
    EXPECT_GT(made, 30);
    EXPECT_GT(log.handler().Count("CvlXsdParser: Error in mem alloc."), 0);
    // Equal counts mean that each reader message in the log began with "Error in ". An allocation
    // failure must not be reported as a syntax or schema error.
    EXPECT_EQ(log.handler().Count("CvlXsdParser: "), log.handler().Count("CvlXsdParser: Error in ")) << log.handler().Dump();
  }
  CvlTestStreamDestruct(&full);
}

// Every failure after something was built frees it all (ASan and the
// counting allocator see it).
TEST_F(CvlReaderMemoryTest, AFailureHalfWayFreesEverythingBuilt) {
  EXPECT_EQ(CvlTestStreamParse(nullptr, 5, alloc_), nullptr);
  EXPECT_EQ(CvlTestStreamParseCStr(nullptr, alloc_), nullptr);
  EXPECT_EQ(CvlTestAllocatorRequests(alloc_), 0) << "no text: the allocator is not touched";
  CvlTestStream full;
  ASSERT_TRUE(FillStream(&full, "t", nullptr));
  const std::string text = WriteStream(&full, false, true);
  CvlTestStreamDestruct(&full);
  testsupport::LogCapture log;
  // Each cut is shorter than the text, so at least the last character of the closing root tag is
  // missing and the parse has to fail. Cut 0 is the empty document. Checking the live blocks after
  // each cut shows which position leaks.
  for (size_t cut = 0; cut < text.size(); cut += 7) {
    EXPECT_EQ(CvlTestStreamParse(text.data(), cut, alloc_), nullptr);
    EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), 0) << text.substr(0, cut);
  }
  // A failure deep inside, after every kind of value was opened.
  std::string broken = text;
  // Adds a late nm and a foo that repeats an attribute, which XML forbids, so the failure comes
  // when the record is nearly complete. The text must contain "</no>": if rfind found nothing,
  // replace would throw. The 5 is the length of that tag.
  broken.replace(broken.rfind("</no>"), 5, "</no><nm>late</nm><foo a=\"1\" a=\"2\"/>");
  EXPECT_EQ(CvlTestStreamParse(broken.data(), broken.size(), alloc_), nullptr);
  EXPECT_EQ(CvlTestAllocatorLiveBlocks(alloc_), 0);
}

// The callback's user data. It has to outlive the parser, which keeps its address for later calls.
struct Collected {
  std::vector<std::string> texts;
  bool refuse = false;
};

bool Collect(void* user, const CvlSchemaParticle* root, void* record) {
  auto* c = static_cast<Collected*>(user);
  EXPECT_STREQ(root->name, "stream");
  // The text is stored before the answer is given, so a refused document is counted as well.
  // Nothing here deletes the record; the callback keeps just its written form.
  c->texts.push_back(WriteStream(static_cast<CvlTestStream*>(record), false, true));
  return !c->refuse;
}

TEST_F(CvlReaderMemoryTest, StreamModeGivesOneCallbackPerDocumentAndStartsOverAfterAFailure) {
  Collected got;
  CvlXsdStreamParser* parser = CvlXsdStreamParserCreate(CvlTestStreamGetSchema(), alloc_, Collect, &got);
  ASSERT_NE(parser, nullptr);
  const std::string one = "<stream label=\"1\"><nm>a</nm></stream>";
  const std::string two = "<stream label=\"2\"><nm>b</nm><foo>x</foo></stream>";
  CvlXsdError error{};
  // A document in pieces, then one whole.
  for (size_t i = 0; i < one.size(); ++i) ASSERT_TRUE(CvlXsdStreamParserFeed(parser, &one[i], 1, false, &error));
  // An empty final piece ends the document, and null data is accepted with length 0. The same
  // parser then takes the next document without any reset.
  ASSERT_TRUE(CvlXsdStreamParserFeed(parser, nullptr, 0, true, &error));
  ASSERT_TRUE(CvlXsdStreamParserFeed(parser, two.data(), two.size(), true, &error));
  EXPECT_EQ(got.texts, (std::vector<std::string>{one, two}));

  // A syntax error says where; the next document reads.
  testsupport::LogCapture log;
  const std::string bad = "<stream label=\"1\">\n  <nm>a</mm></stream>";
  EXPECT_FALSE(CvlXsdStreamParserFeed(parser, bad.data(), bad.size(), true, &error));
  // Lines and columns count from 1. On the second line two spaces, <nm>, the letter a and "</"
  // fill columns 1 to 9, so the mismatched name mm starts at column 10.
  EXPECT_EQ(error.line, 2u);
  EXPECT_EQ(error.column, 10u);
  EXPECT_STREQ(error.message, "Syntax Error: Line 2, Column 10. mismatched tag");
  ASSERT_TRUE(CvlXsdStreamParserFeed(parser, one.data(), one.size(), true, &error));
  // Two documents from before and this one; the broken one gave no callback.
  EXPECT_EQ(got.texts.size(), 3u);
  // So does a document that breaks the schema, half fed.
  const std::string wrong = "<stream label=\"1\"><x/><nm>a</nm>";
  // The piece is not marked as final, yet the failure discards the half-read document. The feed
  // after it therefore starts a new one instead of continuing this one.
  EXPECT_FALSE(CvlXsdStreamParserFeed(parser, wrong.data(), wrong.size(), false, &error));
  EXPECT_STREQ(error.message, "Occurrences of name < 1");
  ASSERT_TRUE(CvlXsdStreamParserFeed(parser, two.data(), two.size(), true, &error));
  EXPECT_EQ(got.texts.size(), 4u);
  // A refusal is logged and reading goes on.
  got.refuse = true;
  // The feed still returns true: a refusal by the callback is not a parse failure.
  ASSERT_TRUE(CvlXsdStreamParserFeed(parser, one.data(), one.size(), true, &error));
  got.refuse = false;
  ASSERT_TRUE(CvlXsdStreamParserFeed(parser, two.data(), two.size(), true, &error));
  // Four from before, the refused document and the one after it.
  EXPECT_EQ(got.texts.size(), 6u);
  EXPECT_EQ(log.handler().Count("CvlXsdParser: In packet callback.", norv::log::ERROR), 1);
  // Just the mismatched tag counts here; the document that broke the schema is not reported as a
  // syntax error.
  EXPECT_EQ(log.handler().Count("CvlXsdParser: Syntax Error"), 1);
  // The size limit spans the pieces of one document.
  CvlXsdStreamParserSetMaxDocument(parser, one.size() - 1);
  EXPECT_TRUE(CvlXsdStreamParserFeed(parser, one.data(), 10, false, &error));
  // The document has 37 bytes and the limit is 36, so the first 10 bytes pass and the other 27
  // bring the total one over.
  EXPECT_FALSE(CvlXsdStreamParserFeed(parser, one.data() + 10, one.size() - 10, true, &error));
  EXPECT_STREQ(error.message, "Maximum document size exceeded");
  // A document of exactly the limit must read. This also shows that the bytes of the failed
  // document are no longer counted.
  CvlXsdStreamParserSetMaxDocument(parser, one.size());
  ASSERT_TRUE(CvlXsdStreamParserFeed(parser, one.data(), one.size(), true, &error));
  CvlXsdStreamParserDestroy(parser);
}

}  // namespace
