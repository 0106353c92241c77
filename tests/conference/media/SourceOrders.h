#pragma once
// Orders of source ids for the sort's tests and benchmark: random, sorted,
// reverse, organ-pipe, one built against a middle-pivot quicksort (each
// middle entry is the largest of its range), and lists of equal or few
// distinct ids.

#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace media_test {

struct SourceIds {
  std::string name;
  std::vector<uint32_t> ids;
};

// The order a quicksort that takes the middle entry as its pivot and goes
// on with the entries before it handles worst: whatever lies in the middle
// of each remaining range is the largest left.
inline std::vector<uint32_t> MiddlePivotKiller(size_t n) {
  std::vector<size_t> at(n);
  std::iota(at.begin(), at.end(), 0);
  std::vector<uint32_t> ids(n);
  for (size_t m = n; m >= 2; --m) {
    std::swap(at[m / 2], at[m - 1]);
    ids[at[m - 1]] = static_cast<uint32_t>(m - 1);
  }
  if (n) ids[at[0]] = 0;
  return ids;
}

inline std::vector<SourceIds> SourceOrders(size_t n) {
  std::vector<SourceIds> orders;
  std::vector<uint32_t> sorted(n);
  std::iota(sorted.begin(), sorted.end(), 0u);
  orders.push_back({"sorted", sorted});
  orders.push_back({"reverse", {sorted.rbegin(), sorted.rend()}});
  std::vector<uint32_t> pipe(n);
  for (size_t i = 0; i < n; ++i) pipe[i] = static_cast<uint32_t>(i < n / 2 ? i : n - 1 - i);
  orders.push_back({"organ pipe", pipe});
  std::vector<uint32_t> shuffled = sorted;
  std::mt19937 random(20261215);
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  orders.push_back({"random", shuffled});
  orders.push_back({"against a middle pivot", MiddlePivotKiller(n)});
  orders.push_back({"all equal", std::vector<uint32_t>(n, 7)});
  std::vector<uint32_t> few(n);
  for (size_t i = 0; i < n; ++i) few[i] = i % 3 == 0 ? 0 : (i % 3 == 1 ? 0xFFFFFFFFu : 1);
  orders.push_back({"three ids, the extremes among them", few});
  return orders;
}

}  // namespace media_test
