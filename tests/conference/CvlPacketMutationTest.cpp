// The packet documents' seed corpus and a fixed-seed mutation of it: through
// the fuzz target (no crash, no leak, round trips hold), and against xmllint
// on well-formedness.

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzCorpus.h"
#include "conference/CvlPacket.h"
#include "platform/kit/CvlXsdParser.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> Corpus() { return fuzzcorpus::Corpus(NORV_PACKET_CORPUS_DIR); }

std::vector<std::string> Mutations(size_t count) { return fuzzcorpus::Mutations(Corpus(), count); }

void Fuzz(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

TEST(CvlPacketMutationTest, TheCorpusAndItsMutationsPassTheFuzzTarget) {
  testsupport::LogCapture quiet;
  const std::vector<std::string> corpus = Corpus();
  ASSERT_GE(corpus.size(), 5u);
  size_t read = 0;
  for (const std::string& input : corpus) {
    Fuzz(input);
    CvlPacket* p = CvlPacketParse(input.data(), input.size(), CvlAllocatorDefault());
    read += p != nullptr;
    CvlPacketDelete(p);
  }
  EXPECT_EQ(read, corpus.size() - 1) << "every seed but the undefined entity reads";
  for (const std::string& input : Mutations(4000)) Fuzz(input);
}

// Our verdict where it says something about well-formedness: a document
// that reads is well-formed, one refused by the tokenizer is not. Refusals
// of the schema stop the reading early and say nothing; DOCTYPE and the
// limits refuse more than XML does.
TEST(CvlPacketMutationTest, WellFormednessAgreesWithXmllint) {
  testsupport::LogCapture quiet;
  testsupport::TempDir dir;
  std::vector<std::string> inputs = Corpus();
  for (std::string& m : Mutations(2000)) inputs.push_back(std::move(m));
  std::vector<std::string> files;
  std::vector<int> ours;  // 1 well-formed, 0 not
  std::vector<std::string> texts;
  std::vector<std::string> args = {"sh", "-c", "cd \"$0\" && xmllint --noout \"$@\" 2> errors", dir.path()};
  for (size_t i = 0; i < inputs.size(); ++i) {
    CvlXsdError error{};
    int verdict = -1;
    CvlXsdStreamParser* parser =
        CvlXsdStreamParserCreate(CvlPacketGetSchema(), CvlAllocatorDefault(),
                                 [](void*, const CvlSchemaParticle*, void*) { return true; }, nullptr);
    if (CvlXsdStreamParserFeed(parser, inputs[i].data(), inputs[i].size(), true, &error))
      verdict = 1;
    else if (std::string(error.message).rfind("Syntax Error", 0) == 0)
      verdict = 0;
    CvlXsdStreamParserDestroy(parser);
    if (verdict < 0) continue;
    const std::string name = "d" + std::to_string(i) + ".xml";
    dir.Write(name, inputs[i]);
    files.push_back(name);
    ours.push_back(verdict);
    texts.push_back(inputs[i]);
    args.push_back(name);
  }
  ASSERT_GT(files.size(), 200u);
  size_t wellFormed = 0;
  for (int v : ours) wellFormed += v;
  EXPECT_GT(wellFormed, 20u);
  EXPECT_GT(files.size() - wellFormed, 100u);
  testsupport::RunProgram(args);
  std::ifstream errors(dir.path() + "/errors");
  std::set<std::string> refused;
  for (std::string line; std::getline(errors, line);) {
    // "dN.xml:LINE: parser error : ..."; namespace errors are no matter of
    // well-formedness, and this reader does not read namespaces.
    const std::string name = line.substr(0, line.find(':'));
    if (line.find(": parser error :") != std::string::npos && name.size() > 5 && name[0] == 'd' && name.compare(name.size() - 4, 4, ".xml") == 0) refused.insert(name);
  }
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(ours[i] == 1, refused.count(files[i]) == 0) << files[i] << ": " << texts[i];
}

}  // namespace
