/*
 * Reads seed files into strings and derives altered copies from them, entirely in memory. Corpus
 * loads a folder, and Mutations passes its strings in turn to Mutate, which draws from one shared
 * generator, so results depend on the seeds' order as well as their bytes.
 */
#pragma once
// A fuzz target's seed corpus and a fixed-seed mutation of it, for replaying
// the target inside a test program.
#include <dirent.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fuzzcorpus {

// A folder that can't be opened gives an empty list, from which Mutations also returns nothing.
// Entries come in readdir's order, which is not sorted.
inline std::vector<std::string> Corpus(const std::string& folder) {
  std::vector<std::string> out;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(folder + "/" + entry->d_name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    out.push_back(bytes.str());
  }
  closedir(dir);
  return out;
}

// Mutations that reach the tokenizer's and the matcher's corners; extra adds
// pieces of the document kind's own.
inline std::string Mutate(std::string s, std::mt19937& random, const std::vector<std::string>& extra = {}) {
  static const char* const pieces[] = {
      "<",        ">",         "&",         "&amp;", "\"",     "'", "/",    "<ack>1</ack>", "<!--",
      "-->",      "]]>",       "<x/>",      "&#0;",  "&#x41;", ":", "\xC3", "<!DOCTYPE p>", "=",
      " a=\"1\"", "</packet>", "<request>", "\r\n"};
  const size_t count = sizeof pieces / sizeof *pieces;
  const int edits = 1 + random() % 3;
  for (int i = 0; i < edits; ++i) {
    // May equal the size, so pieces can be appended; the cases that read or write s[at] check for
    // that first.
    const size_t at = s.empty() ? 0 : random() % (s.size() + 1);
    switch (random() % 4) {
      case 0:
        if (at < s.size()) s[at] = static_cast<char>(random());
        break;
      case 1:
        s.erase(at, random() % 8);
        break;
      case 2: {
        // Indexes past the 22 built-in pieces select from extra: k = 22 takes extra[0].
        const size_t k = random() % (count + extra.size());
        s.insert(at, k < count ? std::string(pieces[k]) : extra[k - count]);
        break;
      }
      default:
        if (at < s.size()) s.insert(at, s.substr(at, random() % 16));
        break;
    }
  }
  return s;
}

inline std::vector<std::string> Mutations(const std::vector<std::string>& corpus, size_t count,
                                          const std::vector<std::string>& extra = {}) {
  std::mt19937 random(20261215);
  std::vector<std::string> out;
  // Seeds are reused round robin: with 3, i = 4 mutates corpus[1]. The empty check prevents a
  // modulo by zero.
  for (size_t i = 0; i < count && !corpus.empty(); ++i)
    out.push_back(Mutate(corpus[i % corpus.size()], random, extra));
  return out;
}

}  // namespace fuzzcorpus
