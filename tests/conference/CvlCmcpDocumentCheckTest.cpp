// The CMCP documents against checkers written by others: the fuzz target's
// corpus and its mutations, xmllint on well-formedness and on a schema
// written by hand, and lxml on the shape of the name forms.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCorpus.h"
#include "conference/cmcp/CvlCmcpDocuments.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

// Puts the CMCP parsers and serializers in front of outside judges. A corpus seed is read from
// disk, parsed as commands or, failing that, as replies, and written back in one of four forms
// picked by two flags: with or without the namespace, long or compact. The first test runs the raw
// seeds and their mutations through the fuzz entry point declared here; the other two write the
// forms to a temporary directory and let xmllint and a Python script compare or validate them. A
// seed that parses as neither kind comes back as empty text, which the first test rules out for
// the listed names.
extern "C" int CmcpFuzzOneInput(const uint8_t* data, size_t size);

namespace {

std::string Corpus(const char* name) {
  return testsupport::ReadFile(std::string(NORV_CMCP_CORPUS_DIR) + "/" + name);
}

// The corpus document written in one form; empty when it reads as neither.
std::string Written(const std::string& text, bool withNamespace, bool compact) {
  CvlString out;
  CvlStringConstruct(&out, nullptr);
  // Replies are tried when the commands parser returns null, so a document passes through a single
  // serializer. Each branch deletes the tree it parsed.
  if (CvlCmcpCommands* c = CvlCmcpCommandsParse(text.data(), text.size(), CvlAllocatorDefault())) {
    EXPECT_TRUE(CvlCmcpCommandsSerializeDocument(c, withNamespace, compact, &out));
    CvlCmcpCommandsDelete(c);
  } else if (CvlCmcpReplies* r = CvlCmcpRepliesParse(text.data(), text.size(), CvlAllocatorDefault())) {
    EXPECT_TRUE(CvlCmcpRepliesSerializeDocument(r, withNamespace, compact, &out));
    CvlCmcpRepliesDelete(r);
  }
  std::string s(CvlStringCStr(&out), CvlStringLength(&out));
  CvlStringDestruct(&out);
  return s;
}

// The names must match the files in the corpus directory one for one; the first test compares the
// counts.
const char* const kSeeds[] = {"join", "show", "selected", "notify", "misc", "replies", "mismatch", "empty"};
// The seeds without kept unknown children where the schema has no wildcard.
const char* const kValid[] = {"join", "show", "selected", "notify", "mismatch"};

TEST(CvlCmcpDocumentCheckTest, TheCorpusAndItsMutationsPassTheFuzzTarget) {
  testsupport::LogCapture quiet;
  const std::vector<std::string> corpus = fuzzcorpus::Corpus(NORV_CMCP_CORPUS_DIR);
  // Eight names are listed, so a ninth file in the corpus fails here until it is named in kSeeds
  // and thereby reaches the other two tests.
  ASSERT_EQ(corpus.size(), sizeof kSeeds / sizeof *kSeeds);
  for (const char* seed : kSeeds) EXPECT_FALSE(Written(Corpus(seed), false, true).empty()) << seed;
  // Several fragments are half of an element, such as a closing tag alone, which gives the mutator
  // ways to unbalance a document.
  const std::vector<std::string> extra = {"<command>",
                                          "</command>",
                                          "<cJoin>",
                                          "<reply result=\"1\">",
                                          "</reply>",
                                          "<verMis id=\"a\" currentVersion=\"1\">",
                                          "<dialogId><local>1</local></dialogId>",
                                          "<gen id=\"1\" state=\"on\">",
                                          "</gen>",
                                          "<rsrc>r</rsrc>",
                                          " isFocus=\"1\""};
  for (const std::string& input : corpus)
    CmcpFuzzOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  for (const std::string& input : fuzzcorpus::Mutations(corpus, 6000, extra))
    CmcpFuzzOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(CvlCmcpDocumentCheckTest, XmllintAcceptsEveryFormAndTheLongFormConformsToTheSchema) {
  testsupport::TempDir dir;
  for (const char* seed : kSeeds)
    for (bool withNamespace : {false, true})
      for (bool compact : {false, true}) {
        // Eight seeds in four forms make 32 documents, checked here for well-formedness alone.
        const std::string text = Written(Corpus(seed), withNamespace, compact);
        EXPECT_EQ(testsupport::RunProgram({"xmllint", "--noout", dir.Write("d.xml", text)}), 0) << text;
      }
  const std::string schema = std::string(NORV_CONFERENCE_XSD_DIR) + "/CvlCmcp.xsd";
  for (const char* seed : kValid) {
    const std::string text = Written(Corpus(seed), true, false);
    EXPECT_EQ(testsupport::RunProgram({"xmllint", "--noout", "--schema", schema, dir.Write("v.xml", text)}),
              0)
        << text;
  }
  // The schema is no rubber stamp: the compact form and a misplaced child fail it.
  EXPECT_NE(testsupport::RunProgram({"xmllint", "--noout", "--schema", schema,
                                     dir.Write("c.xml", Written(Corpus("join"), true, true))}),
            0);
  std::string misplaced = Written(Corpus("show"), true, false);
  // The removed text is 19 characters long: 7 for the opening tag, 4 for auto, 8 for the closing
  // tag. The show seed has to contain it, because replace throws when find returns npos.
  misplaced.replace(misplaced.find("<state>auto</state>"), 19, "");
  misplaced.replace(misplaced.find("</conferenceShow>"), 0, "<state>auto</state>");
  EXPECT_NE(
      testsupport::RunProgram({"xmllint", "--noout", "--schema", schema, dir.Write("m.xml", misplaced)}), 0);
}

// Debian's lxml (with Debian's interpreter) reads each form: with and without the namespace the trees are the
// same once the root's prefix goes; long and compact differ in names only.
TEST(CvlCmcpDocumentCheckTest, LxmlSeesTheSameTreeInEveryForm) {
  testsupport::TempDir dir;
  // The script gets the report path first and the file stems after it. With names off, shape still
  // compares attributes, text, tails and document order.
  std::vector<std::string> args = {"/usr/bin/python3", "-c", R"(
import sys
from lxml import etree

def shape(tree, names):
    out = []
    for e in tree.iter():
        tag = etree.QName(e).localname
        out.append((tag if names else None, sorted(e.attrib.items()), (e.text or ''), (e.tail or '')))
    return out

report = open(sys.argv[1], 'w')
bad = 0
for stem in sys.argv[2:]:
    t = {k: etree.parse(stem + k) for k in ('.ln', '.lp', '.cn', '.cp')}
    if shape(t['.ln'], True) != shape(t['.lp'], True) or shape(t['.cn'], True) != shape(t['.cp'], True):
        print(stem, 'namespace changes the tree', file=report); bad += 1
    if shape(t['.ln'], False) != shape(t['.cn'], False):
        print(stem, 'long and compact differ beyond names', file=report); bad += 1
    if t['.lp'].getroot().nsmap.get('CvlCmcp') != 'http://ns.norv.invalid/ns/CvlCmcp.xsd':
        print(stem, 'no namespace declared', file=report); bad += 1
    if any(etree.QName(e).namespace for e in t['.lp'].getroot().iterdescendants()):
        print(stem, 'a child is qualified', file=report); bad += 1
sys.exit(1 if bad else 0)
)",
                                   dir.path() + "/report"};
  for (const char* seed : kSeeds) {
    const std::string text = Corpus(seed);
    const std::string stem = dir.path() + "/" + seed;
    // In the suffix, l or c means long or compact, and n or p means without or with the namespace;
    // the script looks for these same four.
    dir.Write(std::string(seed) + ".ln", Written(text, false, false));
    dir.Write(std::string(seed) + ".lp", Written(text, true, false));
    dir.Write(std::string(seed) + ".cn", Written(text, false, true));
    dir.Write(std::string(seed) + ".cp", Written(text, true, true));
    args.push_back(stem);
  }
  // The script exits with 1 after any finding, and the report is read for the failure message.
  EXPECT_EQ(testsupport::RunProgram(args), 0) << testsupport::ReadFile(dir.path() + "/report");
}

}  // namespace
