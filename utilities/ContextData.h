#pragma once
// The per-thread context that travels with every posted Task: six texts and
// a text map. Each thread has at most one current context, created empty on
// first use and destroyed with the thread. Current and Install concern the
// calling thread only.

#include <array>
#include <map>
#include <string>

class ContextData {
 public:
  static constexpr std::size_t kFieldCount = 6;

  // The calling thread's context.
  static ContextData& Current();
  // Makes a copy of `context` the calling thread's context.
  static void Install(const ContextData& context);

  std::array<std::string, kFieldCount> fields;
  std::map<std::string, std::string> values;

  bool operator==(const ContextData& other) const { return fields == other.fields && values == other.values; }
};
