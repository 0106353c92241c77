#pragma once
// A written document cut where the XML writer appends: before each '<' and
// after each '>', for comparing the writer with plain appends of the same
// bytes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

inline std::vector<std::string> WriterPieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (c == '<' && !piece.empty()) pieces.push_back(std::move(piece)), piece.clear();
    piece += c;
    if (c == '>') pieces.push_back(std::move(piece)), piece.clear();
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

// Appends the pieces to one std::string per iteration; the bytes appended.
inline size_t AppendPieces(benchmark::State& state, const std::vector<std::string>& pieces) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const std::string& p : pieces) out.append(p);
    benchmark::DoNotOptimize(out.data());
  }
  return out.size();
}
