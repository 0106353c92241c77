// The client's fuzz target over its seeds: each seed is a whole session
// with a server that answers as the seed says, checked as the target checks
// it (a failed check aborts).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "conference/FuzzCorpus.h"

extern "C" int BoshClientFuzzOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(BoshClientSeeds, EverySeedRunsAsTheTargetChecksIt) {
  const std::vector<std::string> corpus = fuzzcorpus::Corpus(NORV_BOSH_CLIENT_CORPUS_DIR);
  ASSERT_FALSE(corpus.empty());
  for (const std::string& input : corpus)
    BoshClientFuzzOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

}  // namespace
